#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "agent-host/src/env.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/child.hpp"
#include "agent-host/src/rt/mutex.hpp"

// Keeps the computer awake while agents work: one process-wide count of the turns that want
// it, and one platform guard running while the count is above zero.
//
// Nothing here blocks a run-time worker: a guard's program is started and watched through
// its settle time on the run time, and released by a signal, its reaping left to the run
// time it lives on.
namespace vesparol_agent_host::awake {

// What keeps the computer awake while it runs.
class AwakeGuard {
public:
    virtual ~AwakeGuard() = default;
    // Ends whatever keeps the computer awake, without waiting. Called once, before the guard
    // is dropped.
    virtual void release() = 0;
    // Whether it still keeps the computer awake (a guard's program may die on its own).
    virtual bool running() = 0;
};

using Started = std::expected<std::unique_ptr<AwakeGuard>, std::string>;
using Starter = std::function<rt::Task<Started>(pid_t)>;

struct Timings {
    // A guard program that ends this soon after starting did not start.
    std::chrono::milliseconds settle = std::chrono::milliseconds(500);
};

// The program that keeps the computer awake until process `pid` ends: on macOS
// "caffeinate -i -w {pid}"; elsewhere "systemd-inhibit" blocking idle sleep around a
// "tail --pid={pid} -f /dev/null" that ends with that process.
struct GuardCommand {
    std::string program;
    std::vector<std::string> args;
};
GuardCommand caffeinate_command(pid_t pid);
GuardCommand inhibit_command(pid_t pid);
GuardCommand platform_guard_command(pid_t pid);

// A guard that owns its program's process group; dropping it releases it. Its program must
// not outlive the run time it was started on.
class ChildGuard : public AwakeGuard {
public:
    explicit ChildGuard(rt::Child child) : child_(std::move(child)) {}
    ~ChildGuard() override { release(); }
    // SIGKILL to the whole group (the stand-in's program has a child of its own); the run time
    // reaps the program.
    void release() override;
    bool running() override;

private:
    std::optional<rt::Child> child_;
};

// Starts `command` with no input and output on `executor`'s run time, where its program then
// lives, and gives its guard once it has outlived `settle`. One that ends sooner failed: its
// error output (trimmed) is the text, or its end when it wrote nothing. "could not start
// {program}: {why}" when it cannot start at all. Callable from any run time.
rt::Task<Started> start_guard(rt::asio::any_io_executor executor, GuardCommand command,
                              std::chrono::milliseconds settle);
rt::Task<Started> spawn_platform_guard(rt::asio::any_io_executor executor, pid_t pid, Timings timings = {});

// The count of holds and whether a guard is running, taken after an operation.
struct State {
    std::uint32_t holds = 0;
    bool guarded = false;

    friend bool operator==(const State&, const State&) = default;
};

class KeepAwake;

// One turn's hold: dropping it ends the hold when it was taken with holding on.
class TurnHold {
public:
    // Holds nothing (a task's result must be default-made).
    TurnHold() = default;
    TurnHold(std::shared_ptr<KeepAwake> owner, bool holding) : owner_(std::move(owner)), holding_(holding) {}
    TurnHold(TurnHold&& other) noexcept : owner_(std::move(other.owner_)), holding_(other.holding_) {
        other.holding_ = false;
    }
    TurnHold& operator=(TurnHold&&) = delete;
    TurnHold(const TurnHold&) = delete;
    TurnHold& operator=(const TurnHold&) = delete;
    ~TurnHold();

    bool holding() const { return holding_; }

private:
    std::shared_ptr<KeepAwake> owner_;
    bool holding_ = false;
};

// The counter. The first hold starts the guard, the end of the last one releases it; a
// guard that cannot start is reported once (the first failure only) and holds go on
// counting without it.
class KeepAwake : public std::enable_shared_from_this<KeepAwake> {
public:
    using Warn = std::function<void(std::string_view line)>;

    // `warn` receives the one warning with its line feed; standard error by default.
    static std::shared_ptr<KeepAwake> make(Starter starter, Warn warn = {});

    // Counts one hold (none when `hold` is false); the first one starts the guard, and the
    // call returns once it has started or failed. Begins are served one at a time, in order.
    rt::Task<State> begin(bool hold);
    // Ends one hold; the last one releases the guard. Never waits.
    State end();
    State state();
    rt::Task<TurnHold> hold_turn(bool hold);
    // A hold counted now, for a caller that cannot wait: when it is the first, the guard
    // starts in the background on `executor`, and a guard that starts after every hold
    // ended is released at once.
    TurnHold hold_at_once(const boost::asio::any_io_executor& executor);

private:
    KeepAwake(Starter starter, Warn warn) : starter_(std::move(starter)), warn_(std::move(warn)) {}
    State snapshot();
    // Starts the guard for holds counted by `hold_at_once`, unless a guard runs or no hold is left.
    static rt::Task<void> start_for_holds(std::shared_ptr<KeepAwake> self);

    Starter starter_;
    Warn warn_;
    std::atomic<bool> warned_{false};
    // Held by a begin through its guard's start; the std::mutex never is.
    rt::AsyncMutex beginning_;
    std::mutex mutex_;
    std::unique_ptr<AwakeGuard> guard_;
    std::uint32_t holds_ = 0;
};

// Takes the guard out of its slot and releases it.
void release(std::unique_ptr<AwakeGuard>& slot);

// The process-wide counter with the platform's guard, made on first use.
std::shared_ptr<KeepAwake> process();

// A turn's hold as the host environment gives it: a hold on `keep` when `settings` ask for
// keep-awake, none (and no count) otherwise.
rt::Task<std::optional<TurnHold>> hold_if_asked(env::HostSettings settings, std::shared_ptr<KeepAwake> keep);

}  // namespace vesparol_agent_host::awake
