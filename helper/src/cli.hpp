#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/config.hpp"
#include "src/run.hpp"
#include "src/service.hpp"

// The command line `vesparol-helper`: its grammar, the start-up every command shares, the
// commands themselves and the `run` loop with its signal handling. One command runs per
// process, on the calling thread; only `run` (and `pair` going on to run) starts threads.
namespace vesparol_helper::cli {

namespace fs = std::filesystem;

// ---- what a parse gives ----

namespace apps_cmd {
struct List {
    bool operator==(const List&) const = default;
};
struct Add {
    std::string path;
    std::optional<std::string> name;
    bool operator==(const Add&) const = default;
};
struct Remove {
    std::string id;
    bool operator==(const Remove&) const = default;
};
struct Restore {
    std::string id;
    bool operator==(const Restore&) const = default;
};
}  // namespace apps_cmd
using AppsCommand = std::variant<apps_cmd::List, apps_cmd::Add, apps_cmd::Remove, apps_cmd::Restore>;

namespace agents_cmd {
struct Status {
    bool operator==(const Status&) const = default;
};
struct Link {
    std::string tool;
    bool operator==(const Link&) const = default;
};
struct Unlink {
    std::string tool;
    bool operator==(const Unlink&) const = default;
};
struct On {
    bool operator==(const On&) const = default;
};
struct Off {
    bool operator==(const Off&) const = default;
};
}  // namespace agents_cmd
using AgentsCommand =
    std::variant<agents_cmd::Status, agents_cmd::Link, agents_cmd::Unlink, agents_cmd::On, agents_cmd::Off>;

namespace service_cmd {
struct Install {
    std::optional<std::string> user;
    bool operator==(const Install&) const = default;
};
struct Uninstall {
    bool operator==(const Uninstall&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Run {
    bool operator==(const Run&) const = default;
};
}  // namespace service_cmd
using ServiceCommand = std::variant<service_cmd::Install, service_cmd::Uninstall, service_cmd::Status, service_cmd::Run>;

namespace cmd {
struct Pair {
    std::string workspace;
    std::optional<std::string> name;
    bool no_browser = false;
    bool no_run = false;
    bool operator==(const Pair&) const = default;
};
struct Run {
    bool operator==(const Run&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Apps {
    std::optional<AppsCommand> command;
    bool operator==(const Apps&) const = default;
};
struct Actions {
    bool operator==(const Actions&) const = default;
};
struct Rename {
    std::string name;
    bool operator==(const Rename&) const = default;
};
struct Unpair {
    bool operator==(const Unpair&) const = default;
};
struct Update {
    bool check = false;
    bool operator==(const Update&) const = default;
};
struct Service {
    ServiceCommand command;
    bool operator==(const Service&) const = default;
};
struct Agents {
    std::optional<AgentsCommand> command;
    bool operator==(const Agents&) const = default;
};
}  // namespace cmd
using Command = std::variant<cmd::Pair, cmd::Run, cmd::Status, cmd::Apps, cmd::Actions, cmd::Rename, cmd::Unpair,
                             cmd::Update, cmd::Service, cmd::Agents>;

// The whole command line. Values are as typed: nothing is trimmed or checked against a list.
struct Cli {
    std::optional<fs::path> home;          // --home
    std::optional<std::string> workspace;  // --workspace
    bool managed = false;                  // --managed
    Command command;

    bool operator==(const Cli&) const = default;
};

// A parse that runs no command: help or version (code 0, for standard output) or a
// refusal, or help shown in place of a refusal (code 2, for standard error). The text ends
// with a line feed.
struct Stop {
    int code = 0;
    std::string text;

    bool to_stderr() const { return code != 0; }
    bool operator==(const Stop&) const = default;
};

// Parses the whole argument list; the first element is the program's path, whose file
// name the usage lines show.
std::variant<Cli, Stop> parse(std::span<const std::string> args);

// The top-level help, as `--help` prints it, naming the program `program`.
std::string top_help(std::string_view program);

// "vesparol-helper 0.2.27 (d169d76)" and a line feed.
std::string version_text();

// The name usage lines give the program: the file name of the first argument, or
// "vesparol-helper" when there is none.
std::string program_name(std::span<const std::string> args);

// Whether a first argument chooses the command line over the tray application: a command
// of the grammar, or one of -h, -V, --help, --version, --home and --managed (not
// --workspace). Whole, case-sensitive words only: no prefixes, no "--home=FOLDER".
bool is_command_word(std::string_view word);

// ---- running commands ----

// The command line's waits, with their production values; tests shorten them.
struct Timings {
    // `pair` looks at the pairing this often, and gives up this long after it started.
    std::chrono::milliseconds pair_poll{2'000};
    std::chrono::milliseconds pair_deadline{660'000};
};

// What the commands write to and run with. The defaults are the process's own.
struct Context {
    std::ostream* out = nullptr;  // standard output when null
    std::ostream* err = nullptr;  // standard error when null
    Timings timings{};
    // The job runner's wiring for `run`; its `tick_every` is the run loop's pass interval and
    // its log sink receives the command line's log lines too.
    std::shared_ptr<const run::Wiring> wiring = run::standard_wiring();
    // The canonical path of the running program, or the system's reason why it is unknown.
    std::function<std::expected<fs::path, std::string>()> program;
    // The system the service commands work on.
    std::function<service::Host()> host;
    // SIGINT, SIGTERM and SIGHUP end `run` (130). Tests of the loop inside their own
    // process leave the process's signals alone.
    bool handle_signals = true;
    // A service run hands standard output and error to the helper log here.
    std::function<void(const fs::path& home)> take_over_output;
    // When set, a service run ends (with 0) at its next pass; a launchd run never sets it.
    std::shared_ptr<const std::atomic<bool>> end_service;

    std::ostream& output() const;
    std::ostream& errors() const;
    std::expected<fs::path, std::string> running_program() const;
    service::Host system_host() const;
};

// The command line's body: parses `args`, applies the global options, migrates an old
// home layout, runs one command and answers its exit code in 0..255.
int main(std::span<const std::string> args, const Context& context = {});

// Runs an already parsed command line from the start-up on.
int execute(const Cli& cli, const Context& context = {});

// Takes jobs from every paired workspace (or the one `workspace` names) until a signal,
// or for an interactive run until no workspace loop runs any more.
int run_all(const fs::path& home, const std::optional<std::string>& workspace, const Context& context = {});

// ---- choosing workspaces ----

using Placed = std::pair<config::Place, config::Config>;

// The places a command is about: the one --workspace names, else every place whose
// configuration reads. Otherwise the exit code, the reason already printed.
std::expected<std::vector<Placed>, int> listed(const fs::path& home, const std::optional<std::string>& workspace,
                                               const Context& context = {});

struct Chosen {
    config::Place place;
    config::Config config;
    std::string secret;
};

// The one place a command is about, with its secret; otherwise the exit code.
std::expected<Chosen, int> one(const fs::path& home, const std::optional<std::string>& workspace,
                               const Context& context = {});

// The path of the application detected under this computer configuration with exactly this id.
std::optional<std::string> listed_app_path(const fs::path& home, const config::Computer& computer,
                                           std::string_view id);

// Limits a command's result to an exit code.
int clamp_code(long long code);

}  // namespace vesparol_helper::cli
