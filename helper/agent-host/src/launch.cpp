/*
 * Turns a link into a running editor or terminal agent: `open_in_tool` parses the link, resolves
 * the repository, clones it when allowed, builds a plan and passes it to `execute`. Tools are
 * started without waiting for them, so `Opened` means that a process was spawned, not that the
 * tool came up; only `git_clone` waits for its program to end. An editor is started directly or
 * through its application bundle. A terminal agent instead gets two files in a private launch
 * folder, one with the prompt and a shell script that reads it, and a terminal window runs the
 * script.
 */
#include "agent-host/src/launch.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent-host/src/tools/programs.hpp"
#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::launch {

namespace files = vesparol_common::files;
namespace proc = vesparol_common::proc;
namespace rt = vesparol_agent_host::rt;
namespace text = vesparol_common::text;
namespace repo = vesparol_launch_core::repo;
namespace plan_ns = vesparol_launch_core::plan;

namespace {

// Ends the sentences built by `missing_tool_message`, which is why it starts in lower case.
constexpr std::string_view kProgramPathsHint =
    "or set its path under Program paths on this computer's row in Vesparol.";
constexpr std::string_view kTerminalApp = "Terminal";
// The variable whose value `launcher_script` reads from the prompt file instead of writing it into
// the script.
constexpr std::string_view kPromptVariable = "VESPAROL_PROMPT_TEXT";

// The name serves both as the argument of `open -a` and, with ".app" added, as the bundle's folder
// name, so it must match the application exactly.
std::string_view app_name(CodingTool tool) {
    switch (tool) {
        case CodingTool::cursor: return "Cursor";
        case CodingTool::vscode: return "Visual Studio Code";
        case CodingTool::zed: return "Zed";
        default: return "";
    }
}

// Only the direct start of an editor passes the plan's variables as `extra`; for a terminal agent
// the launcher script exports them itself.
std::vector<std::string> child_env(const ProgramLookup& programs, const plan_ns::EnvList& extra = {}) {
    std::vector<std::pair<std::string, std::string>> changes{{"PATH", programs.launch_path()}};
    changes.insert(changes.end(), extra.begin(), extra.end());
    return proc::environment_with(changes);
}

// Starts a program that runs on its own: nobody waits for it here, and `reaper` reaps it
// when it ends, so it never lingers as a zombie.
std::expected<void, std::string> start_unwatched(rt::Reaper& reaper, const std::string& program,
                                                 std::vector<std::string> args, const std::optional<fs::path>& cwd,
                                                 std::vector<std::string> env) {
    auto started = proc::spawn({.program = program, .args = std::move(args), .env = std::move(env), .cwd = cwd});
    if (!started) return std::unexpected(files::error_text(started.error()));
    // Ownership of the process moves to the reaper here. Since the reaper's end kills what still
    // runs, it has to outlive the started tool.
    reaper.adopt(std::move(*started));
    return {};
}

// "open -a APP FOLDER": the system's own `open`, or else the bundle's own program with
// the folder, as the helper's launch action starts bundles.
std::expected<void, std::string> open_app(std::string_view name, const fs::path& bundle, const fs::path& folder,
                                          const Tools& tools) {
    const System& system = tools.system;
    // With the system's `open` the application is found by name and `bundle` stays unused.
    if (system.system_open)
        return start_unwatched(tools.reaper, system.open, {"-a", std::string(name), folder.native()}, std::nullopt,
                               child_env(tools.programs));
    // `bundle_program` is empty by default, and calling an empty std::function throws, so this
    // check must come before the call.
    if (!system.bundle_program) return std::unexpected(std::string("this computer cannot start application bundles"));
    auto program = system.bundle_program(bundle);
    if (!program) return std::unexpected(program.error());
    return start_unwatched(tools.reaper, program->native(), {folder.native()}, folder, child_env(tools.programs));
}

// A folder for launch files: created 0700 when missing, and used only when it is a real
// directory of this user that nobody else may write. Answers it opened.
class LaunchFolder {
public:
    static std::expected<LaunchFolder, std::string> open(const fs::path& parent) {
        if (auto made = files::create_dirs(parent); !made) return std::unexpected(made.error());
        fs::path path = parent / kLaunchFolder;
        // An existing entry is accepted for now, whatever it is; the open and the ownership check
        // below decide whether it can be used.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(files::error_text(errno));
        // O_NOFOLLOW refuses a link in the folder's place and O_DIRECTORY refuses a plain file.
        // The checks below look at this descriptor, not at the path again, so they judge the same
        // folder that `write_new` later creates files in.
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(fmt::format("{}: {}", files::path_text(path), files::error_text(errno)));
        // From here the object owns the descriptor, so the early returns below close it through
        // the destructor.
        LaunchFolder folder(fd, path);
        struct stat info {};
        if (::fstat(fd, &info) != 0) return std::unexpected(files::error_text(errno));
        // Read access for others is accepted, write access is not: mode 0755 passes, 0775 fails on
        // the group's write bit.
        if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return std::unexpected(
                fmt::format("{} is not a folder of this user alone", files::path_text(path)));
        return folder;
    }
    // The moved-from object gets -1 so that its destructor doesn't close the descriptor the new
    // one now holds; returning the folder inside std::expected relies on this.
    LaunchFolder(LaunchFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    LaunchFolder(const LaunchFolder&) = delete;
    LaunchFolder& operator=(const LaunchFolder&) = delete;
    ~LaunchFolder() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Creates a new file in the folder (never following a link, never reusing a name).
    std::expected<fs::path, std::string> write_new(const std::string& name, std::string_view content,
                                                   mode_t mode) const {
        // The name is resolved relative to the checked descriptor, and O_EXCL makes an existing
        // name an error instead of overwriting that file.
        int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return std::unexpected(files::error_text(errno));
        std::size_t done = 0;
        // A single write may take only part of the content, so the loop goes on from `done`; an
        // interrupted call is repeated. Empty content skips the loop and leaves an empty file.
        while (done < content.size()) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first because close may overwrite errno.
                int err = errno;
                ::close(fd);
                return std::unexpected(files::error_text(err));
            }
            done += static_cast<std::size_t>(n);
        }
        (void)::fchmod(fd, mode);  // the creation mask may have taken bits away
        // Closing can still report a write error, so the file counts as written only after this
        // succeeds.
        if (::close(fd) != 0) return std::unexpected(files::error_text(errno));
        return path_ / name;
    }

private:
    LaunchFolder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    fs::path path_;
};

// Unique per launch, across threads and processes.
std::string launch_stamp() {
    // The counter separates calls that read the same clock value, and the process id separates
    // processes: the first two stamps of process 4711 end in "-4711-0" and "-4711-1".
    static std::atomic<unsigned> counter{0};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format("{}-{}-{}", ns, ::getpid(), counter.fetch_add(1));
}

// Tries the editor's command first, then its application bundle. The first error is held back and
// reported only when there is no bundle; once a bundle exists, the outcome of opening it decides.
std::optional<Failure> execute_editor(const LaunchPlan& plan, const Tools& tools) {
    std::string error;
    if (auto found = tools.programs.resolve_program(plan.program, plan.tool)) {
        auto started = start_unwatched(tools.reaper, found->native(), plan.args, plan.cwd, child_env(tools.programs, plan.env));
        if (started) return std::nullopt;
        error = fmt::format("could not start {}: {}", files::path_text(*found), started.error());
    } else {
        error = missing_tool_message(plan);
    }
    std::string_view name = app_name(plan.tool);
    fs::path bundle = fs::path(tools.system.applications) / fmt::format("{}.app", name);
    std::error_code ec;
    // The overload with `ec` doesn't throw, so a missing or unreadable bundle simply counts as
    // absent.
    if (!fs::is_directory(bundle, ec)) return Failure{error};
    auto opened = open_app(name, bundle, plan.cwd, tools);
    if (!opened) return Failure{fmt::format("could not open {}: {}", name, opened.error())};
    return std::nullopt;
}

std::optional<Failure> execute_terminal_agent(const LaunchPlan& plan, const Tools& tools) {
    auto found = tools.programs.resolve_program(plan.program, plan.tool);
    // The only failure that carries a command line; it holds all of the plan's arguments, quoted
    // for pasting into a shell.
    if (!found) return Failure{missing_tool_message(plan), shell_quote_line(plan.program, plan.args)};

    auto folder = LaunchFolder::open(tools.system.temp_folder);
    if (!folder) return Failure{fmt::format("could not prepare launcher: {}", folder.error())};
    // One stamp for both files, so that a prompt and its script can be matched by name.
    std::string stamp = launch_stamp();
    std::string_view tool = plan.tool.wire_name();
    // The plan's first argument is taken as the prompt. The file is created even without
    // arguments, because the script always reads it.
    auto prompt = folder->write_new(fmt::format("{}-{}-prompt.txt", tool, stamp),
                                    plan.args.empty() ? std::string_view() : std::string_view(plan.args.front()), 0600);
    if (!prompt) return Failure{fmt::format("could not write prompt: {}", prompt.error())};
    // The mode needs the execute bit since the terminal is given the script's path and runs it.
    // The prompt file must exist by then, as the script refers to it by path.
    auto script = folder->write_new(fmt::format("{}-{}-launch.sh", tool, stamp),
                                    launcher_script(plan, *found, *prompt), 0700);
    if (!script) return Failure{fmt::format("could not write launcher: {}", script.error())};

    const System& system = tools.system;
    // The plan's environment and working folder are not passed here: the script sets both inside
    // the new window.
    auto opened = system.system_open
                      ? start_unwatched(tools.reaper, system.open, {"-a", std::string(kTerminalApp), script->native()},
                                        std::nullopt, child_env(tools.programs))
                      : start_unwatched(tools.reaper, system.terminal, {"-e", script->native()}, std::nullopt,
                                        child_env(tools.programs));
    if (!opened) return Failure{fmt::format("could not open Terminal: {}", opened.error())};
    return std::nullopt;
}

// The code-open job runs outside any agent host and its data folder: program lookup with the
// standard seams and no private Node.js runtime.
class StandardPrograms final : public ProgramLookup {
public:
    std::optional<fs::path> resolve_program(std::string_view name, CodingTool tool) const override {
        return lookup_.resolve_program(name, tool);
    }
    std::string launch_path() const override { return lookup_.launch_path(); }

private:
    programs::Lookup lookup_;
};

}  // namespace

// Built on the first call and kept until the process ends, so the reference can be stored in
// `Tools`.
const ProgramLookup& standard_programs() {
    static const StandardPrograms lookup;
    return lookup;
}

// Text made only of the listed plain characters stays as it is; anything else goes into single
// quotes, where the shell expands nothing.
std::string shell_quote(std::string_view value) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == ':' || c == '@' || c == '_';
    };
    // `all_of` is true for empty text, so without the first test an empty argument would vanish
    // from the line instead of becoming ''.
    if (!value.empty() && std::all_of(value.begin(), value.end(), plain)) return std::string(value);
    std::string out = "'";
    for (char c : value) {
        // Single quotes have no escape inside them, so each one closes the quoting, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

std::string shell_quote_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line = shell_quote(program);
    for (const auto& arg : args) line += " " + shell_quote(arg);
    return line;
}

// The order matters: variables are exported before `exec` so the agent inherits them, and the
// folder is changed before it starts. Variable names are written unquoted and so have to be valid
// shell names.
std::string launcher_script(const LaunchPlan& plan, const fs::path& program, const fs::path& prompt_file) {
    std::string prompt = shell_quote(files::path_text(prompt_file));
    std::string script = "#!/bin/sh\n";
    for (const auto& [name, value] : plan.env) {
        // The prompt's text stays out of the script. An assignment is not split into words, so the
        // substitution needs no quotes here, but it drops trailing line feeds.
        if (name == kPromptVariable)
            script += fmt::format("{0}=$(cat {1}); export {0}\n", name, prompt);
        else
            script += fmt::format("{0}={1}; export {0}\n", name, shell_quote(value));
    }
    // If the folder can't be entered, the script ends with status 1 rather than starting the agent
    // somewhere else.
    script += fmt::format("cd {} || exit 1\n", shell_quote(files::path_text(plan.cwd)));
    // The double quotes keep a prompt with blanks or line feeds as one argument, and `exec`
    // replaces the shell with the agent. Further arguments of the plan are not passed on.
    script += fmt::format("exec {} \"$(cat {})\"\n", shell_quote(files::path_text(program)), prompt);
    return script;
}

std::string missing_tool_message(const LaunchPlan& plan) {
    switch (plan.tool) {
        case CodingTool::cursor:
            return fmt::format(
                "Cursor's `{}` command was not found. In Cursor run \"Shell Command: Install 'cursor' command in "
                "PATH\", {}",
                plan.program, kProgramPathsHint);
        case CodingTool::vscode:
            return fmt::format(
                "VS Code's `{}` command was not found. In VS Code run \"Shell Command: Install 'code' command in "
                "PATH\", {}",
                plan.program, kProgramPathsHint);
        case CodingTool::codex_cli:
            return fmt::format("`{}` was not found on this computer. Install Codex, {}", plan.program, kProgramPathsHint);
        case CodingTool::claude_code:
            return fmt::format("`{}` was not found on this computer. Install Claude Code, {}", plan.program,
                               kProgramPathsHint);
        case CodingTool::zed:
            return fmt::format("`{}` was not found on this computer. Install Zed, {}", plan.program, kProgramPathsHint);
    }
    // Reached only for a tool value that no case above names.
    return {};
}

std::optional<std::string> git_clone(const ClonePlan& plan, const ProgramLookup& programs) {
    fs::path parent = plan.target.parent_path();
    // A bare relative target such as "repo" has an empty parent, and then there is no folder to
    // create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return fmt::format("could not create {}: {}", text::quoted(files::path_text(parent)),
                               files::error_text(ec));
    }
    proc::Command command{.program = "git"};
    // "--" keeps a remote from ever reading as an option; nothing may ask for a password.
    command.args = {"clone", "--", plan.remote, plan.target.native()};
    command.env = proc::environment_with({{"PATH", programs.launch_path()}, {"GIT_TERMINAL_PROMPT", "0"}});
    command.input = "";
    auto ran = proc::run_or_errno(command);
    // Two kinds of failure: here git could not be run at all, below it ran and failed, and its own
    // error output becomes the message.
    if (!ran) return fmt::format("could not run git clone: {}", files::error_text(ran.error()));
    if (!ran->success()) return fmt::format("git clone failed: {}", text::trim(text::lossy_utf8(ran->err)));
    return std::nullopt;
}

std::optional<Failure> execute(const LaunchPlan& plan, const Tools& tools) {
    return plan.tool.is_terminal_agent() ? execute_terminal_agent(plan, tools) : execute_editor(plan, tools);
}

Outcome open_in_tool(std::string_view link, const std::optional<std::string>& prompt, bool clone,
                     const RepoResolverConfig& resolver, const LaunchConfig& launch, const Tools& tools) {
    auto request = vesparol_launch_core::openurl::parse_default_open_url(link);
    if (!request) return Failure{fmt::format("Invalid Vesparol link: {}", request.error().message())};
    // Asked before resolving, so that a computer with no folders set up gets this advice instead
    // of a lookup error.
    if (resolver.clone_roots.empty())
        return Failure{"No folders hold your repositories on this computer yet: add them on its row in Vesparol."};

    auto resolution = repo::resolve_repository(*request, resolver, tools.probe);
    if (!resolution) {
        // This case gets its own message because the person can solve it by cloning or by changing
        // a setting.
        if (resolution.error().is<repo::RepoResolveError::CloneNotApproved>())
            return Failure{
                "The repository is not in the folders that hold your repositories here: clone it there, or turn on "
                "Clone missing repositories on this computer's row in Vesparol."};
        return Failure{fmt::format("Could not find the repository: {}", resolution.error().message())};
    }
    if (auto* planned = std::get_if<repo::Clone>(&*resolution)) {
        // Without `clone` nothing has been touched on disk yet; the answer names the remote and
        // target, and a second call with `clone` set carries it out.
        if (!clone) return CloneRequired{planned->plan.remote, files::path_text(planned->plan.target)};
        if (auto failed = git_clone(planned->plan, tools.programs)) return Failure{*failed};
        // The first resolution only described a clone to be made, so the lookup is repeated to
        // find the repository now on disk. `planned` points into the value replaced here and must
        // not be used afterwards.
        resolution = repo::resolve_repository(*request, resolver, tools.probe);
        if (!resolution)
            return Failure{fmt::format("Could not open the cloned repository: {}", resolution.error().message())};
    }

    std::optional<std::string_view> prompt_text;
    // Only a view of the caller's text; an absent prompt stays distinct from an empty one.
    if (prompt) prompt_text = *prompt;
    auto plan = plan_ns::build_launch_plan(*request, *resolution, launch, prompt_text);
    if (!plan) {
        // A missing prompt is singled out to name the tool that needs it; other planning errors
        // pass their own message on.
        if (auto* needs = std::get_if<plan_ns::LaunchError::PromptRequired>(&plan.error().value))
            return Failure{fmt::format("{} needs the task's prompt to start.", needs->tool.wire_name())};
        return Failure{fmt::format("Could not plan the launch: {}", plan.error().message())};
    }
    if (auto failed = execute(*plan, tools)) return *failed;
    return Opened{};
}

}  // namespace vesparol_agent_host::launch
