/*
 * Starts child processes, notices their exit without reaping them, and reaps each by its pid or
 * hands it to a reaper. spawn fills a State that the Child owns; wait alternates between try_wait,
 * which reaps through reap_now and record, and exited, which suspends. A mutex-guarded registry,
 * one for the whole process, lists unreaped children with their run time so that kill_children can
 * reach them from another thread. A pid has to leave that registry before a reaper gets it.
 */
#include "agent-host/src/rt/child.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares pidfd_open without C linkage markers.
extern "C" {
#include <sys/pidfd.h>
}

#include "agent-host/src/rt/children.hpp"
#include "agent-host/src/rt/reaper.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/files.hpp"

namespace vesparol_agent_host::rt {

namespace proc = vesparol_common::proc;

namespace {

// Reaps `pid` if the process has exited; none while it runs or when it cannot be reaped
// (then nobody can tell how it ended).
std::optional<std::optional<int>> reap_now(pid_t pid) {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    if (r == pid) return std::optional<int>(status);
    // The outer value is set and the inner one empty: waitpid failed, for example with ECHILD. A
    // plain std::nullopt would read as still running, and wait would loop without end.
    return std::optional<int>();
}

std::optional<Descriptor> descriptor(asio::any_io_executor& executor, proc::UniqueFd& fd) {
    if (!fd.valid()) return std::nullopt;
    // release gives up the fd, so the Descriptor is its one owner and it is not closed twice.
    return Descriptor(executor, fd.release());
}

// The children of each run time that are neither reaped nor handed to its reaper, for
// `kill_children`.
struct Live {
    std::mutex mutex;
    std::vector<std::pair<const Runtime*, pid_t>> children;
};

Live& live() {
    static Live registry;
    return registry;
}

void note_child(const Runtime* runtime, pid_t pid) {
    std::lock_guard lock(live().mutex);
    live().children.emplace_back(runtime, pid);
}

void forget_child(const Runtime* runtime, pid_t pid) {
    std::lock_guard lock(live().mutex);
    std::erase(live().children, std::pair<const Runtime*, pid_t>(runtime, pid));
}

}  // namespace

void kill_children(const Runtime& runtime) {
    {
        std::lock_guard lock(live().mutex);
        for (const auto& [owner, pid] : live().children)
            if (owner == &runtime) ::kill(-pid, SIGKILL);
    }
    runtime.cut_blocking_programs();
}

struct Child::State {
    asio::any_io_executor executor;
    Runtime* runtime = nullptr;  // when the executor is one's
    Reaper* reaper = nullptr;    // the run time's
    pid_t pid = -1;
    bool reaped = false;
    ExitStatus status;
    std::optional<Descriptor> pidfd;
    std::optional<Descriptor> in, out, err;

    // Takes the outcome of a reap. With none, status keeps its default value, yet the child counts
    // as reaped and gets no more signals.
    void record(std::optional<int> raw) {
        if (runtime) forget_child(runtime, pid);
        reaped = true;
        if (raw) status = ExitStatus::from_wait(*raw);
        pidfd.reset();
    }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
    // Without this check, self-assignment would move the state into dropped and kill the child
    // that is to be kept.
    if (this != &other) {
        Child dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Child::~Child() {
    if (!state_ || state_->reaped) return;
    ::kill(-state_->pid, SIGKILL);
    // Comes before the hand-over: once the reaper has reaped the pid, the system may give it to
    // another process, which kill_children would then hit.
    if (state_->runtime) forget_child(state_->runtime, state_->pid);
    if (state_->reaper) {
        int pidfd = state_->pidfd ? state_->pidfd->release() : -1;
        state_->reaper->watch(state_->pid, pidfd);
        return;
    }
    // With no reaper, this blocks until the killed child is gone, so that no zombie stays behind.
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void Reaper::adopt(Child child) {
    // Leaves the parameter empty, so its destructor sends no SIGKILL: an adopted child runs on,
    // unlike a dropped one. Pipe ends nobody took close when this state goes.
    auto state = std::move(child.state_);
    if (!state || state->reaped) return;
    if (state->runtime) forget_child(state->runtime, state->pid);
    int pidfd = state->pidfd ? state->pidfd->release() : -1;
    watch(state->pid, pidfd);
}

std::expected<Child, std::string> Child::spawn(asio::any_io_executor executor, const proc::SpawnRequest& request) {
    auto spawned = proc::spawn(request);
    if (!spawned) return std::unexpected(vesparol_common::files::error_text(spawned.error()));
    auto state = std::make_unique<State>();
    state->executor = executor;
    state->pid = spawned->pid;
    // On an executor of no run time both pointers stay null: the child is not registered, and the
    // destructor has to reap it itself.
    if (auto* runtime = Runtime::of(executor)) {
        state->runtime = runtime;
        state->reaper = &runtime->reaper();
        note_child(runtime, spawned->pid);
    }
    int pidfd = static_cast<int>(::pidfd_open(spawned->pid, 0));
    // Without a pidfd (a kernel before 5.3) the exit is looked for by polling instead.
    if (pidfd >= 0) state->pidfd.emplace(executor, pidfd);
    state->in = descriptor(executor, spawned->in);
    state->out = descriptor(executor, spawned->out);
    state->err = descriptor(executor, spawned->err);
    return Child(std::move(state));
}

std::optional<pid_t> Child::pid() const {
    if (state_->reaped) return std::nullopt;
    return state_->pid;
}

// exchange leaves the member empty. Moving out of the optional would leave it set, and a second
// call would return a moved-from Descriptor.
std::optional<Descriptor> Child::take_stdin() { return std::exchange(state_->in, std::nullopt); }
std::optional<Descriptor> Child::take_stdout() { return std::exchange(state_->out, std::nullopt); }
std::optional<Descriptor> Child::take_stderr() { return std::exchange(state_->err, std::nullopt); }

Task<void> Child::exited() {
    if (state_->reaped) co_return;
    if (state_->pidfd) {
        // A pidfd turns readable when its process exits; waiting for that consumes nothing, so the
        // exit status is still there for try_wait.
        auto op = state_->pidfd->async_wait(Descriptor::wait_read, asio::use_awaitable);
        co_await std::move(op);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The pause doubles up to a cap: 1, 2, 4, 8, 16, 32, then 50 ms each time.
    for (auto step = std::chrono::milliseconds(1);; step = std::min(step * 2, std::chrono::milliseconds(50))) {
        // Zeroed because waitid with WNOHANG also returns 0 while the child runs; si_pid still
        // being 0 tells that case apart. WNOWAIT leaves the zombie to be reaped later.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            co_return;
        timer.expires_after(step);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::optional<ExitStatus> Child::try_wait() {
    if (state_->reaped) return state_->status;
    auto reaped = reap_now(state_->pid);
    if (!reaped) return std::nullopt;
    state_->record(*reaped);
    return state_->status;
}

Task<ExitStatus> Child::wait() {
    // exited also returns when waitid fails, so its return proves nothing: try_wait decides in
    // each round.
    while (true) {
        if (auto status = try_wait()) co_return *status;
        auto op = exited();
        co_await std::move(op);
    }
}

bool Child::signal_group(int signal) const {
    if (state_->reaped) return false;
    return ::kill(-state_->pid, signal) == 0;
}

bool Child::kill() const {
    if (state_->reaped) return false;
    return ::kill(state_->pid, SIGKILL) == 0;
}

Task<ExitStatus> Child::terminate_group(std::chrono::milliseconds grace) {
    if (state_->reaped) co_return state_->status;
    signal_group(SIGTERM);
    // Uses exited, not wait: reaping here would free the group id and turn the SIGKILL below into
    // a no-op, sparing whatever else still runs in the group.
    auto bounded = timeout(grace, exited());
    co_await std::move(bounded);
    signal_group(SIGKILL);
    auto reaped = wait();
    co_return co_await std::move(reaped);
}

}  // namespace vesparol_agent_host::rt
