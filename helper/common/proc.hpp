#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

// Starting child processes, and running them to their end. Every child runs in a process group of its own, with pipes
// that are never inherited by other children, an exact environment when one is given,
// and both output streams drained while it runs so that a chatty child never blocks.
namespace vesparol_common::proc {

// A descriptor that is closed when the object goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// What `spawn` starts.
struct SpawnRequest {
    // A path, or a bare name looked up in the child's PATH (ours when `env` is absent).
    std::string program{};
    std::vector<std::string> args{};
    // The child's whole environment as NAME=value entries; absent inherits ours.
    std::optional<std::vector<std::string>> env{};
    std::optional<std::filesystem::path> cwd{};
    // Each standard stream is a pipe to us when asked for, /dev/null otherwise.
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
};

// A started child and our ends of the pipes that were asked for (the child's ends are
// already closed here). Whoever holds it must reap the child: nothing else does.
struct Spawned {
    pid_t pid = -1;
    UniqueFd in;   // writes to the child's standard input
    UniqueFd out;  // reads its standard output
    UniqueFd err;  // reads its standard error
};

// The one way this program starts a child: in a process group of its own (its pid is the
// group's id), with a clean signal mask and SIGPIPE at its default, the exact environment
// when one is given, and pipes opened close-on-exec so that no other child inherits them.
// Our ends are blocking descriptors above the three standard numbers. The error is the
// system's error number: why the program could not be found, a pipe not made, or the exec
// failed (glibc reports the exec's own failure here, so it never looks like a child exit).
std::expected<Spawned, int> spawn(const SpawnRequest& request);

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

// Why a program could not be started. The reason is the system's text alone, so a caller
// with its own wording puts its own prefix before it; `text()` is the runner's wording.
struct RunError {
    enum class Kind {
        NotFound,   // no such program (on PATH, or at the path given)
        Denied,     // the program is there but may not be run
        Other,      // no pipe, no process, or the exec failed otherwise
    };
    Kind kind = Kind::Other;
    std::string program;
    std::string reason;  // the system's text: "No such file or directory"

    // The kind and the system's text for the system's error number `err`.
    static RunError from_errno(std::string program, int err);
    // "could not run {program}: {reason}"
    std::string text() const;

    friend bool operator==(const RunError&, const RunError&) = default;
};

// Lets one thread end the commands that `run` runs on others, for work whose answer nobody
// will read once its owner has given up on it (a status check still running as the process
// leaves). While a Cutoff is set on a thread (`Cutoff::Scope`), every child that `run`
// starts there is listed with it until `run` reaps it. `cut` sends SIGKILL to the group of
// each listed child, which `run` then sees end as usual, and from then on `run` under this
// Cutoff starts no program (ECANCELED). Listing and reaping share one lock, so a group is
// signalled only while its leader is unreaped and its id cannot have been reused.
class Cutoff {
public:
    Cutoff() = default;
    Cutoff(const Cutoff&) = delete;
    Cutoff& operator=(const Cutoff&) = delete;

    void cut();
    bool is_cut() const;

    // Sets a Cutoff for the `run` calls of the current thread while it lives; the one set
    // before comes back after. The Cutoff must outlive it.
    class Scope {
    public:
        explicit Scope(Cutoff& cutoff);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Cutoff* previous_;
    };

private:
    friend struct CutoffAccess;
    mutable std::mutex mutex_;
    bool cut_ = false;             // under mutex_
    std::vector<pid_t> children_;  // under mutex_
};

// Runs the command to its end. Fails only when the program could not be started, or when
// the thread's Cutoff has been cut (ECANCELED).
std::expected<Output, RunError> run(const Command& command);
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
