#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-host/src/agent/reap.hpp"
#include "agent-host/src/lib.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/tools/programs.hpp"

// A quick, time-boxed look at the folder an agent session works in, before its preamble is
// asked for: its git branch against the main worktree's, the Compose stacks and the local
// servers started from it, and whether those answer HTTP. It never fails: what cannot be
// found stays empty, null or 0, and a step that ran out of time sets `partial`.
//
// Nothing a listing printed is logged or kept beyond the result: `ps` prints every
// process's environment, secrets included.
namespace vesparol_agent_host::agent::probe {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Instant = std::chrono::steady_clock::time_point;

struct Timings {
    // Each of the six first commands.
    std::chrono::milliseconds per_command{2'000};
    // The whole probe.
    std::chrono::milliseconds budget{3'000};
    // Kept back from the budget by the ahead and behind count, for the HTTP checks.
    std::chrono::milliseconds reserve{200};
    // The HTTP checks, at most.
    std::chrono::milliseconds http{1'500};
    // How long a result is reused for the same folder and kind.
    std::chrono::milliseconds cache_life{60'000};
};

// The probe's programs, found anew for every probe that the cache does not answer.
struct Tools {
    std::optional<fs::path> git;
    std::optional<fs::path> docker;
    std::optional<fs::path> lsof;
    // Always there: the system programs table's unless a test gives another.
    reap::Listing ps;
    // The children's whole environment (PATH for children), and git's, which takes no
    // optional lock.
    std::vector<std::string> env;
    std::vector<std::string> git_env;
    Timings timings{};

    // Looks `git`, `docker` and `lsof` up at once on the blocking pool of the caller's run time.
    static rt::Task<Tools> here(std::shared_ptr<const programs::Lookup> programs, Timings timings,
                                std::optional<reap::Listing> ps);
};

struct RunOutcome {
    enum class Kind {
        output,     // exited with 0: `out` holds its standard output (lossy UTF-8)
        failed,     // absent, not started, or another exit status
        timed_out,  // no exit within its time-out; its group was killed
    };
    Kind kind = Kind::failed;
    std::string out;
};

// One command with a time-out. Without a program nothing starts. A non-zero exit logs
// "[vesparol agent] {program} {args}: {standard error}".
rt::Task<RunOutcome> run(std::optional<fs::path> program, std::vector<std::string> args,
                         std::vector<std::string> env, std::chrono::milliseconds limit, LogSink log);

// The arguments of a probe's git command in `folder`: the file-system monitor off, whatever
// the repository configures, so that a status never starts the repository's hook.
std::vector<std::string> git_args(const std::string& folder, std::vector<std::string> rest);
// What `docker ps --format` prints per container: project, working folder, ports, state.
inline constexpr std::string_view kDockerTemplate =
    "{{.Label \"com.docker.compose.project\"}}\t{{.Label \"com.docker.compose.project.working_dir\"}}\t"
    "{{.Ports}}\t{{.State}}";
inline constexpr std::string_view kLsofListeners[] = {"-nP", "-iTCP", "-sTCP:LISTEN", "-Fpcn"};

// The main worktree's path and branch (empty when detached) from `git worktree list
// --porcelain`; none when the first line names no worktree.
std::optional<std::pair<std::string, std::string>> main_worktree(std::string_view listing);
// The two counts of `git rev-list --left-right --count`; 0 for what does not read.
std::pair<std::uint64_t, std::uint64_t> left_right(std::string_view counts);
// The Compose stacks of the `docker` listing that work in one of the roots, by project name.
Json stacks_from(std::string_view listing, const std::vector<std::string>& roots);
// The listening servers of the `lsof` listing whose process names one of the roots, by port;
// coding tools, editors and the helper itself left out.
Json servers_from(std::string_view lsof, std::string_view ps, const std::vector<std::string>& roots);
// A program or script name from one word of a command line.
std::string short_command(std::string_view word);

// The uncached probe.
rt::Task<Json> probe_with(fs::path cwd, std::string kind, Tools tools, LogSink log);

// Results by folder, on a monotonic clock, each reused while younger than its life.
class Cache {
public:
    explicit Cache(std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); });
    // The one of this process.
    static std::shared_ptr<Cache> process();

    // A copy of the folder's result when it is of `kind` and younger than `life`.
    std::optional<Json> find(const fs::path& folder, std::string_view kind, std::chrono::milliseconds life) const;
    // Drops every result as old as `life`, then keeps this one for the folder.
    void store(const fs::path& folder, Json result, std::chrono::milliseconds life);

private:
    struct Entry {
        Instant stored;
        Json result;
    };
    const std::function<Instant()> clock_;
    mutable std::mutex mutex_;
    std::map<fs::path, Entry> entries_;
};

struct Setup {
    std::shared_ptr<const programs::Lookup> programs;
    LogSink log = [](std::string_view line) { log_line(line); };
    Timings timings{};
    // The process listing; none runs the system programs table's.
    std::optional<reap::Listing> ps{};
    std::shared_ptr<Cache> cache = Cache::process();
};

// The probe of a folder for a session of `kind`, from the cache when it holds one.
rt::Task<Json> probe(fs::path cwd, std::string kind, Setup setup);

}  // namespace vesparol_agent_host::agent::probe
