#include "agent-host/src/awake.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/proc.hpp"
#include "common/system.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::awake {

namespace proc = vesparol_common::proc;
namespace system = vesparol_common::system;
namespace text = vesparol_common::text;

namespace {

// What a finished program left in its error pipe; never waits for more.
std::string drain(rt::Descriptor* stream) {
    std::string out;
    if (!stream) return out;
    const int fd = stream->native_handle();
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return out;
    char buffer[4096];
    while (out.size() < 64 * 1024) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
        else if (got < 0 && errno == EINTR) continue;
        else break;
    }
    return out;
}

void write_to_stderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

GuardCommand caffeinate_command(pid_t pid) {
    return {system::programs().caffeinate, system::caffeinate_args(pid)};
}

GuardCommand inhibit_command(pid_t pid) {
    return {"systemd-inhibit",
            {"--what=idle", "--who=Vesparol Helper", "--why=An agent is working", "--mode=block", "tail",
             fmt::format("--pid={}", pid), "-f", "/dev/null"}};
}

#if defined(__APPLE__)
GuardCommand platform_guard_command(pid_t pid) { return caffeinate_command(pid); }
#else
GuardCommand platform_guard_command(pid_t pid) { return inhibit_command(pid); }
#endif

void ChildGuard::release() {
    // Dropping the child sends SIGKILL to its whole group and has it reaped on its run time.
    child_.reset();
}

bool ChildGuard::running() {
    if (!child_) return false;
    return !child_->try_wait().has_value();
}

namespace {

// The settling itself, as a task on the run time the program lives on.
rt::Task<Started> settle_guard(rt::asio::any_io_executor executor, GuardCommand command,
                               std::chrono::milliseconds settle) {
    proc::SpawnRequest request;
    request.program = command.program;
    request.args = command.args;
    request.pipe_stderr = true;
    auto child = rt::Child::spawn(executor, request);
    if (!child) co_return std::unexpected(fmt::format("could not start {}: {}", command.program, child.error()));
    std::optional<rt::Descriptor> errors = child->take_stderr();

    auto settling = rt::timeout(settle, child->exited());
    co_await std::move(settling);
    // Looked at once more when the time is up: an end at the last moment is still an end.
    if (auto status = child->try_wait()) {
        std::string said = text::trim(text::lossy_utf8(drain(errors ? &*errors : nullptr)));
        if (said.empty()) said = fmt::format("{} ended at once ({})", command.program, status->text());
        co_return std::unexpected(std::move(said));
    }
    co_return std::make_unique<ChildGuard>(std::move(*child));
}

}  // namespace

rt::Task<Started> start_guard(rt::asio::any_io_executor executor, GuardCommand command,
                              std::chrono::milliseconds settle) {
    const std::string program = command.program;
    // The program's pidfd and pipe belong to `executor`'s run time, whoever waits here.
    auto start = rt::spawn(executor, settle_guard(executor, std::move(command), settle));
    auto join = start.join();
    auto joined = co_await std::move(join);
    if (!joined) co_return std::unexpected(fmt::format("could not start {}: the agent host is stopping", program));
    co_return std::move(*joined);
}

rt::Task<Started> spawn_platform_guard(rt::asio::any_io_executor executor, pid_t pid, Timings timings) {
    return start_guard(std::move(executor), platform_guard_command(pid), timings.settle);
}

TurnHold::~TurnHold() {
    if (holding_ && owner_) owner_->end();
}

std::shared_ptr<KeepAwake> KeepAwake::make(Starter starter, Warn warn) {
    if (!warn) warn = write_to_stderr;
    return std::shared_ptr<KeepAwake>(new KeepAwake(std::move(starter), std::move(warn)));
}

State KeepAwake::snapshot() {
    return {holds_, guard_ && guard_->running()};
}

namespace {

// A hold counted by a begin that has not returned yet: should its task be aborted while the
// guard starts, the count goes back down.
class CountedHold {
public:
    explicit CountedHold(KeepAwake& keep) : keep_(keep) {}
    CountedHold(const CountedHold&) = delete;
    CountedHold& operator=(const CountedHold&) = delete;
    ~CountedHold() {
        if (!kept_) keep_.end();
    }
    void keep() { kept_ = true; }

private:
    KeepAwake& keep_;
    bool kept_ = false;
};

}  // namespace

rt::Task<State> KeepAwake::begin(bool hold) {
    auto self = shared_from_this();
    if (!hold) co_return state();
    auto turn = co_await beginning_.lock();
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (holds_ < std::numeric_limits<std::uint32_t>::max()) ++holds_;
        first = holds_ == 1;
    }
    CountedHold counted(*this);
    if (first) {
        auto starting = starter_(::getpid());
        auto started = co_await std::move(starting);
        std::unique_ptr<AwakeGuard> unused;
        if (started) {
            std::lock_guard lock(mutex_);
            unused = std::move(guard_);
            // Every hold ended while it started (an `end` without its own hold): not needed.
            if (holds_ > 0) guard_ = std::move(*started);
            else unused = std::move(*started);
        } else if (!warned_.exchange(true)) {
            warn_(fmt::format("[vesparol] could not keep the computer awake: {}\n", started.error()));
        }
        if (unused) unused->release();
    }
    counted.keep();
    co_return state();
}

State KeepAwake::end() {
    std::unique_ptr<AwakeGuard> ended;
    State after;
    {
        std::lock_guard lock(mutex_);
        std::uint32_t before = holds_;
        if (holds_ > 0) --holds_;
        if (before <= 1) ended = std::move(guard_);
        after = snapshot();
    }
    if (ended) ended->release();
    return after;
}

State KeepAwake::state() {
    std::lock_guard lock(mutex_);
    return snapshot();
}

rt::Task<TurnHold> KeepAwake::hold_turn(bool hold) {
    auto self = shared_from_this();
    auto begin = self->begin(hold);
    co_await std::move(begin);
    co_return TurnHold(self, hold);
}

TurnHold KeepAwake::hold_at_once(const boost::asio::any_io_executor& executor) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (holds_ < std::numeric_limits<std::uint32_t>::max()) ++holds_;
        first = holds_ == 1;
    }
    if (first) rt::asio::co_spawn(executor, start_for_holds(shared_from_this()), rt::asio::detached);
    return TurnHold(shared_from_this(), true);
}

rt::Task<void> KeepAwake::start_for_holds(std::shared_ptr<KeepAwake> self) {
    // Behind every begin already under way, which may be starting the guard itself.
    auto turn = co_await self->beginning_.lock();
    {
        std::lock_guard lock(self->mutex_);
        if (self->holds_ == 0 || self->guard_) co_return;
    }
    auto starting = self->starter_(::getpid());
    auto started = co_await std::move(starting);
    std::unique_ptr<AwakeGuard> unused;
    if (started) {
        std::lock_guard lock(self->mutex_);
        if (self->holds_ > 0 && !self->guard_)
            self->guard_ = std::move(*started);
        else
            unused = std::move(*started);
    } else if (!self->warned_.exchange(true)) {
        self->warn_(fmt::format("[vesparol] could not keep the computer awake: {}\n", started.error()));
    }
    if (unused) unused->release();
}

void release(std::unique_ptr<AwakeGuard>& slot) {
    std::unique_ptr<AwakeGuard> guard = std::move(slot);
    if (guard) guard->release();
}

std::shared_ptr<KeepAwake> process() {
    // Never destroyed: holds may still end while the process exits, and the guard's program
    // ends by itself with this process. Its program lives on a small run time of its own that
    // lasts as long as the count: a guard started for one workspace's turn may be held on by
    // another workspace's turns after the first workspace's run time has stopped.
    static auto* home = new rt::Runtime(rt::RuntimeSizes{.workers = 1, .blocking_threads = 1});
    static auto* made = new std::shared_ptr<KeepAwake>(KeepAwake::make(
        [executor = home->executor()](pid_t pid) { return spawn_platform_guard(executor, pid); }));
    return *made;
}

rt::Task<std::optional<TurnHold>> hold_if_asked(env::HostSettings settings, std::shared_ptr<KeepAwake> keep) {
    if (!settings.keep_awake) co_return std::nullopt;
    auto hold = keep->hold_turn(true);
    co_return co_await std::move(hold);
}

}  // namespace vesparol_agent_host::awake

namespace vesparol_agent_host::env {

rt::Task<std::optional<awake::TurnHold>> HostEnv::hold_awake() {
    return awake::hold_if_asked(settings(), awake::process());
}

bool HostEnv::holding_awake() { return awake::process()->state().guarded; }

}  // namespace vesparol_agent_host::env
