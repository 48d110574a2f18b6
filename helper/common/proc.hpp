#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Blocking child processes. Every child runs in a process group of its own, with pipes
// that are never inherited by other children, an exact environment when one is given,
// and both output streams drained while it runs so that a chatty child never blocks.
namespace vesparol_common::proc {

struct Command {
    // A path, or a bare name looked up in PATH (the child's PATH when `env` is given).
    std::string program{};
    std::vector<std::string> args{};
    // The child's whole environment as NAME=value entries; absent inherits ours.
    std::optional<std::vector<std::string>> env{};
    std::optional<std::filesystem::path> cwd{};
    // Bytes written to the child's standard input, which is then closed; absent gives /dev/null.
    std::optional<std::string> input{};
    bool capture_stdout = true;  // false: /dev/null
    // When set, standard output goes to this as it arrives, in pieces, instead of into
    // `Output::out`, so a large output is never held whole.
    std::function<void(std::string_view)> on_stdout{};
    bool capture_stderr = true;  // false: /dev/null
    // After this long the group gets SIGTERM, and SIGKILL after `kill_grace` more.
    std::optional<std::chrono::milliseconds> timeout{};
    std::chrono::milliseconds kill_grace{2000};
    // At the time-out the group gets SIGKILL at once, with no SIGTERM and no grace: for
    // children whose answer is worthless once late, so nothing is gained by letting them tidy.
    bool kill_at_timeout = false;
};

struct Output {
    // The exit status; -1 when a signal ended the child, or when how it ended could not be
    // learned (it was reaped behind our back).
    int exit_code = -1;
    std::optional<int> signal;     // the signal that ended the child
    bool timed_out = false;
    std::string out;
    std::string err;

    bool success() const { return exit_code == 0 && !signal && !timed_out; }
};

// Runs the command to its end. Fails only when the program could not be started,
// with "could not run {}: {}" (the program and the system's error text).
std::expected<Output, std::string> run(const Command& command);
// The same, for callers with their own wording: a program that could not be started gives
// the system's error number.
std::expected<Output, int> run_or_errno(const Command& command);

// The program that `run` would start with this process's own environment, when it is a
// regular file this process may execute: the name itself when it holds a "/", else the
// first match on PATH.
std::optional<std::string> locate(const std::string& program);

// This process's environment as NAME=value entries with each of `changes` set in order:
// an existing entry of that name replaced in place, a new one appended.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes);

// SIGPIPE is ignored process-wide, so a peer closing a pipe gives EPIPE instead of death.
void ignore_sigpipe();

}  // namespace vesparol_common::proc
