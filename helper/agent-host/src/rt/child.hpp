#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <sys/types.h>

#include "agent-host/src/rt/asio.hpp"
#include "common/proc.hpp"
#include "common/proc_stream.hpp"

// A child process on the run time, started by common's one spawn (a process group of its
// own whose id is the child's pid, close-on-exec pipes, the exact environment).
//
// Its pipes are plain Asio descriptors: the caller reads and writes them itself, no thread
// feeds or drains them. Its exit is noticed through a pidfd without reaping it, so that,
// until the child is reaped, its pid and its group id cannot be reused: signals go to the
// group only in that time, and never once the child is reaped. Only this object reaps its
// child, by its pid; nothing here waits for any child (-1) or touches SIGCHLD.
//
// A Child is used by one task at a time and must not outlive its run time. Dropping one
// that was not reaped sends SIGKILL to its group and leaves the reaping to the run time's
// reaper, off the caller's thread (or, on an executor of no run time, reaps it at once).
namespace vesparol_agent_host::rt {

using ExitStatus = vesparol_common::proc_stream::ExitStatus;
using Descriptor = asio::posix::stream_descriptor;

class Child {
public:
    // The error is the system's text of why the program could not be started.
    static std::expected<Child, std::string> spawn(asio::any_io_executor executor,
                                                   const vesparol_common::proc::SpawnRequest& request);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // The pid (also the group's id) while the child is not reaped; none after.
    std::optional<pid_t> pid() const;

    // Our ends of the pipes that were asked for, each handed out once.
    std::optional<Descriptor> take_stdin();
    std::optional<Descriptor> take_stdout();
    std::optional<Descriptor> take_stderr();

    // Returns once the child has exited (at once when it was reaped), without reaping it.
    // Cancellable.
    Task<void> exited();
    // Reaps the child when it has exited; none while it runs. Once reaped, the same status.
    std::optional<ExitStatus> try_wait();
    // Waits for the exit and reaps. Cancellable (the child stays unreaped).
    Task<ExitStatus> wait();

    // Sends `signal` to the child's whole group; false when it was already reaped (nothing
    // is sent) or the system refused.
    bool signal_group(int signal) const;
    // SIGKILL to the child alone, while it is not reaped.
    bool kill() const;

    // SIGTERM to the group; a wait of at most `grace` for the child's exit; SIGKILL to the
    // group in every case (what the child left running in its group ends too); then reaps.
    // A child that was already reaped gets no signal and its status is returned.
    Task<ExitStatus> terminate_group(std::chrono::milliseconds grace);

private:
    friend class Reaper;
    struct State;
    explicit Child(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vesparol_agent_host::rt
