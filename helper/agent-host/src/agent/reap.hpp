#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "agent-host/src/lib.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "common/proc_stream.hpp"

// Stopping what agents left running in worktrees that were just removed: the processes an
// adapter of this host started that still name one of the folders (and everything below
// them), then the Compose stacks brought up from those folders. Nothing is reported back;
// what happens shows in the log alone.
//
// Whoever removes worktrees starts `reap_under` once the folders are gone and the sessions
// in them closed (through `AgentManager::start_reap`, which also protects the adapters).
// Every removal starts its own run; runs never coordinate, and a process that two runs find
// is signalled twice, which does no harm.
namespace vesparol_agent_host::agent::reap {

namespace fs = std::filesystem;

// The marker word every adapter's environment carries and its children inherit, as the
// process listing prints it.
inline constexpr std::string_view kMarkerWord = "VESPAROL_AGENT_HOST=1";

struct Timings {
    // The process listing, and each Compose listing.
    std::chrono::milliseconds listing{30'000};
    // One `docker compose down`.
    std::chrono::milliseconds take_down{180'000};
    // From SIGTERM to SIGKILL for victims that are still running.
    std::chrono::milliseconds stop{3'000};
    // How often the victims are looked at in between.
    std::chrono::milliseconds poll{100};
};

// One row of the process listing: the command is the command line with the process's
// environment after it.
struct Proc {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::string command;

    bool operator==(const Proc&) const = default;
};

// The program that lists processes and its arguments.
struct Listing {
    std::string program;
    std::vector<std::string> args;

    // The system programs table's `ps` and its listing arguments, as the table stands now.
    static Listing of_table();
};

// What a run works with.
struct Setup {
    // Finds `docker`, and gives every child its PATH.
    std::shared_ptr<const programs::Lookup> programs;
    // Where the run's lines go.
    LogSink log = [](std::string_view line) { log_line(line); };
    Timings timings{};
    // The process listing; none runs the table's when the run starts.
    std::optional<Listing> ps{};
    // This process: it and its ancestors are never stopped.
    std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    // The adapter processes the manager holds: never stopped either.
    std::vector<std::uint32_t> adapters{};
};

// The rows of a listing of "pid ppid command" lines; lines whose ids do not read are skipped.
std::vector<Proc> parse_ps(std::string_view listing);

// Whether the command names the folder: the folder's text (trailing slashes dropped, not
// empty) occurs ending the command or followed by a space, a quote or a slash.
bool names(std::string_view command, std::string_view folder);

// The processes to stop, ascending: every process that carries the marker word and names a
// folder, with all its descendants, but never `self`, its ancestors or an adapter (nor what
// is reached only through them).
std::vector<std::uint32_t> victims(const std::vector<Proc>& rows, const std::vector<std::string>& folders,
                                   std::uint32_t self, const std::vector<std::uint32_t>& adapters = {});

// The folders' texts that may be reaped: absolute, and neither "/" nor the home folder.
std::vector<std::string> reapable_folders(const std::vector<fs::path>& folders, const std::optional<fs::path>& home);

// The Compose project names of a listing: lines trimmed, empty ones dropped, in byte order,
// each once.
std::vector<std::string> project_names(std::string_view listing);
// A name Compose itself would give a project: lower-case ASCII letters, digits, "_" and "-",
// led by a letter or a digit.
bool valid_project_name(std::string_view name);
// Whether every line of a working-folder listing (at least one) lies at or inside one of the
// folders, trailing slashes aside.
bool all_within(std::string_view working_dirs, const std::vector<std::string>& folders);

// How one short child run ended.
struct Ran {
    enum class Kind {
        not_started,  // the program is absent or could not be started
        timed_out,    // it ran past its limit; its group was killed
        exited,
    };
    Kind kind = Kind::not_started;
    vesparol_common::proc_stream::ExitStatus status{};
    std::string out;
    std::string err;
};

// Runs a child in the system's temporary folder with `env` as its whole environment, nothing
// on its standard input, both outputs drained, for at most `limit`: then its group gets
// SIGKILL. Given up (the task aborted), the child's group is killed as well.
rt::Task<Ran> run(std::string program, std::vector<std::string> args, std::vector<std::string> env,
                  std::chrono::milliseconds limit);

// A run's standard output when it exited with 0 (lossy UTF-8). A program that exited with
// another status logs "[vesparol agent] {program} {args}: {its standard error}"; one that
// did not start or ran out of time gives none silently.
std::optional<std::string> answer_of(const Ran& ran, const std::string& program, const std::vector<std::string>& args,
                                     const LogSink& log);

// The whole reaping of removed folders: processes first, then stacks. Returns at once for no
// folder that may be reaped.
rt::Task<void> reap_under(std::vector<fs::path> folders, Setup setup);
// The two steps, on folder texts.
rt::Task<void> stop_processes(std::vector<std::string> folders, Setup setup, std::vector<std::string> env);
rt::Task<void> stop_stacks(std::vector<std::string> folders, Setup setup, std::vector<std::string> env);

}  // namespace vesparol_agent_host::agent::reap
