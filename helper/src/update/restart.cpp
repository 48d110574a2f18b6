/*
 * Decides whether a newer version is waiting on disk and starts it in place of the running one. A
 * restart either leaves the start to launchd through an exit code or replaces the process image
 * with the same arguments; a relaunch instead leaves a small shell behind that opens the bundle
 * once this process has ended. The version seen at start is shared state held elsewhere in the
 * module, so it has to be recorded before the bundle is swapped.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#ifdef __APPLE__
#include <crt_externs.h>
#endif

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "common/system.hpp"
#include "src/update.hpp"
#include "src/update/internal.hpp"

extern char** environ;

namespace vesparol_helper::update {

namespace system = vesparol_common::system;

namespace files = vesparol_common::files;

namespace {

// The arguments this process was started with, all but the first.
std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
#ifdef __APPLE__
    int argc = *_NSGetArgc();
    char** argv = *_NSGetArgv();
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#else
    // Linux gives the arguments as one text, each ended by a zero byte: "helper\0-v\0" yields just
    // "-v". If it cannot be read, the restart goes ahead without arguments.
    auto cmdline = files::read("/proc/self/cmdline");
    if (!cmdline) return args;
    std::string_view rest = *cmdline;
    bool first = true;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (!first) args.emplace_back(rest.substr(0, end));
        first = false;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
#endif
    return args;
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

// Makes one single-quoted shell word. A quote inside closes the word, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

// The pointers lead into the strings of `args`, which must outlive the result and stay unchanged;
// execv needs the closing null.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

std::optional<std::string> replaced(const fs::path& executable) {
    // The start version is asked for first. If no earlier call recorded it, this one does, and the
    // comparison then finds no difference.
    auto started = detail::started_as(executable);
    if (!started) return std::nullopt;
    auto now = detail::bundle_version_of(executable);
    if (!now || !newer(*started, *now)) return std::nullopt;
    return now;
}

bool due(const fs::path& executable) { return !placed().empty() || replaced(executable).has_value(); }

// Returns only when this process must end or go on by itself: 75 for launchd, 1 when the new image
// could not be started. On success execv does not return.
int restart(const fs::path& executable) {
    // Present at all, whatever its value: launchd starts the new version after exit code 75.
    if (std::getenv(constants::kServiceEnv) != nullptr) return 75;

    std::vector<std::string> args{executable.string()};
    for (auto& arg : own_arguments()) args.push_back(std::move(arg));
    std::vector<char*> argv = argv_of(args);

    // The new image starts as a fresh process would: no signal blocked by the thread that
    // asked, and SIGPIPE back at its default.
    sigset_t none, before;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &before);
    auto pipe_before = std::signal(SIGPIPE, SIG_DFL);
    ::execv(executable.c_str(), argv.data());
    // Reached only if execv failed. The error is saved before the calls that restore the signal
    // state, since they may overwrite errno.
    int err = errno;
    std::signal(SIGPIPE, pipe_before);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    log_line(log_entry(fmt::format("Could not start the updated helper: {}", files::error_text(err))));
    return 1;
}

// With an argument "-x", the environment entry VESPAROL_A=1 passed on and the bundle /X.app, the
// result is: -g --env VESPAROL_A=1 /X.app --args -x. The --args part has to come last, as `open`
// gives everything after it to the application.
std::vector<std::string> open_arguments(const fs::path& bundle, const std::optional<std::string>& argument,
                                        bool pass_env, const std::vector<std::string>& environment) {
    std::vector<std::string> args;
    if (argument) args.emplace_back("-g");
    if (pass_env) {
        for (const auto& entry : environment) {
            if (!entry.starts_with("VESPAROL_") || entry.find('=') == std::string::npos) continue;
            args.emplace_back("--env");
            args.push_back(entry);
        }
    }
    args.push_back(files::path_text(bundle));
    if (argument) {
        args.emplace_back("--args");
        args.push_back(*argument);
    }
    return args;
}

std::expected<void, std::string> relaunch(const fs::path& bundle, const std::optional<std::string>& argument) {
#ifdef __APPLE__
    constexpr bool pass_env = true;
#else
    // Here the shell and the opener inherit this process's environment as it is.
    constexpr bool pass_env = false;
#endif
    std::vector<std::string> environment = environment_entries();
    // `kill -0` sends no signal and only tests whether the process still exists, so the bundle is
    // opened after this process is gone. The caller must therefore exit soon, or the shell keeps
    // waiting.
    std::string script = fmt::format(
        "pid=\"$1\"; shift; while kill -0 \"$pid\" 2>/dev/null; do sleep 0.2; done; exec {} \"$@\"",
        shell_quoted(system::programs().open));

    // After -c and the script, "relaunch" becomes $0 and the process id $1; once shifted away,
    // "$@" holds just the opener's arguments.
    std::vector<std::string> args{"-c", script, "relaunch", std::to_string(::getpid())};
    for (auto& arg : open_arguments(bundle, argument, pass_env, environment)) args.push_back(std::move(arg));

    // The waiting shell outlives this process, which ends right after: nobody reaps it here.
    auto started = vesparol_common::proc::spawn({.program = "/bin/sh", .args = std::move(args)});
    if (!started) return std::unexpected(fmt::format("could not run /bin/sh: {}", files::error_text(started.error())));
    return {};
}

}  // namespace vesparol_helper::update
