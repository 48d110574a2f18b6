#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/proc.hpp"

// Child processes that are talked to while they run: started like the blocking runner's
// (a process group of their own, pipes never inherited by other children, an exact
// environment), but their output is read line by line as it comes and the caller decides
// when to stop them.
namespace vesparol_common::proc_stream {

using proc::UniqueFd;

// How a child ended.
struct ExitStatus {
    std::optional<int> code;    // the exit code when it exited
    std::optional<int> signal;  // the signal that ended it otherwise
    bool core_dumped = false;

    static ExitStatus from_wait(int status);
    bool success() const { return code && *code == 0; }
    // The system's usual wording: "exit status: 1", "signal: 9 (SIGKILL)", with
    // " (core dumped)" after a signal that left a core.
    std::string text() const;

    bool operator==(const ExitStatus&) const = default;
};

// "SIGKILL" for 9; "SIG" and the number for a signal without a name.
std::string signal_name(int signal);

struct Options {
    // A path, or a bare name looked up in the child's PATH (ours when `env` is absent).
    std::string program{};
    std::vector<std::string> args{};
    // The child's whole environment as NAME=value entries; absent inherits ours.
    std::optional<std::vector<std::string>> env{};
    std::optional<std::filesystem::path> cwd{};
    // Written to the child's standard input by a thread of the child object, which then
    // closes it; absent gives /dev/null. A child that never reads cannot block the caller.
    std::optional<std::string> input{};
    bool pipe_stdout = true;  // false: /dev/null
    bool pipe_stderr = true;  // false: /dev/null
};

// A started child. Its process id is also the id of its process group. Dropping a child
// that was not waited for kills its group and reaps it, so none is left behind.
class Child {
public:
    // The error is the system's text of why the program could not be started.
    static std::expected<Child, std::string> start(const Options& options);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const;
    // The read ends of the output pipes, each handed out once.
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    // nullopt while the child runs. Once it has been reaped, every later call answers the
    // same status.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    std::expected<ExitStatus, std::string> wait();
    // Sends `signal` to the child's whole group; nothing once the child was reaped, so a
    // reused id is never hit.
    void signal_group(int signal) const;

private:
    struct State;
    explicit Child(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Reads one stream line by line: a line ends at "\n", and a "\r" right before it is
// dropped; what follows the last "\n" at the end of the stream is a last line. Lines are
// the bytes as they came, valid UTF-8 or not.
class LineReader {
public:
    explicit LineReader(UniqueFd fd, std::size_t buffer_size = 8192,
                        std::chrono::milliseconds poll_every = std::chrono::milliseconds(100));

    // The next line; nullopt at the end of the stream, after a read error, or once `quit`
    // is set (looked at every `poll_every` while nothing arrives). Closes the stream when
    // it answers nullopt.
    std::optional<std::string> next(const std::atomic<bool>& quit);

private:
    UniqueFd fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // no line feed before this offset of the buffer
    std::size_t chunk_;
    std::chrono::milliseconds poll_every_;
    bool ended_ = false;
};

}  // namespace vesparol_common::proc_stream
