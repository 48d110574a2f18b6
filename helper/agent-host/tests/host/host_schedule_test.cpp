// The background tasks' schedule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "agent-host/src/host/start.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace host = vesparol_agent_host::host;
namespace rt = vesparol_agent_host::rt;
using Clock = std::chrono::steady_clock;

// When each round of a schedule began.
struct Rounds {
    // Guards `at`: rounds are noted on the runtime's side while the test polls.
    std::mutex mutex;
    std::vector<Clock::time_point> at;

    void note() {
        std::lock_guard lock(mutex);
        at.push_back(Clock::now());
    }
    // Hands out a copy made under the lock, so the caller can index it while rounds still come.
    std::vector<Clock::time_point> taken() {
        std::lock_guard lock(mutex);
        return at;
    }
};

rt::Task<void> schedule_round(Rounds* rounds, std::chrono::milliseconds hold) {
    // Noted before the hold, so differences between entries are start to start and include a
    // round's own length.
    rounds->note();
    if (hold.count() > 0) {
        auto holding = rt::sleep_for(hold);
        co_await std::move(holding);
    }
}

class HostSchedule : public ::testing::Test {
protected:
    // Runs the schedule until `count` rounds began; the first round is held `first_hold`.
    std::vector<Clock::time_point> rounds_of(std::chrono::milliseconds period, bool at_once, std::size_t count,
                                             std::chrono::milliseconds first_hold = 0ms) {
        // The callback shares ownership, since an aborted task need not have ended when this
        // function returns.
        auto rounds = std::make_shared<Rounds>();
        auto first = std::make_shared<std::atomic<bool>>(true);
        // Taken before the spawn, so a first-round delay measured from it cannot be negative.
        start_ = Clock::now();
        auto task = rt::spawn(runtime_, host::every(period, at_once, [] { return Clock::now(); },
                                                    [rounds, first, first_hold]() {
                                                        // `exchange` returns true once: round one sleeps
                                                        // `first_hold`, later rounds end at once.
                                                        const bool held = first->exchange(false);
                                                        return schedule_round(rounds.get(), held ? first_hold : 0ms);
                                                    }));
        // EXPECT, because ASSERT cannot be used in a function that returns a value. After a
        // timeout fewer rounds come back, so callers check the size before indexing.
        EXPECT_TRUE(vesparol_testkit::wait_until([&] { return rounds->taken().size() >= count; }, 10s));
        task.abort();
        return rounds->taken();
    }

    rt::Runtime runtime_;
    Clock::time_point start_;
};

TEST_F(HostSchedule, TheFirstRoundComesAtOnceOrAfterOnePeriod) {
    struct Case {
        bool at_once;
        std::chrono::milliseconds earliest;
        std::chrono::milliseconds latest;
    };
    // 150 ms is half the period, so a round that waited a period first would fail the "at once"
    // case.
    for (const Case& c : {Case{true, 0ms, 150ms}, Case{false, 300ms, 1000ms}}) {
        SCOPED_TRACE(c.at_once ? "at once" : "after a period");
        const auto rounds = rounds_of(300ms, c.at_once, 1);
        ASSERT_FALSE(rounds.empty());
        EXPECT_GE(rounds[0] - start_, c.earliest);
        EXPECT_LT(rounds[0] - start_, c.latest);
    }
}

TEST_F(HostSchedule, ARoundHeldTenPeriodsGivesOneMoreRoundThenThePeriod) {
    const auto period = 60ms;
    // Round one lasts 600 ms against a period of 60 ms. Were the missed ticks made up one by one,
    // rounds 2 and 3 would start almost together, far below the 55 ms asked for.
    const auto rounds = rounds_of(period, true, 4, 10 * period);
    ASSERT_GE(rounds.size(), 4u);
    // The missed ticks collapse into one round right after the held one...
    EXPECT_GE(rounds[1] - rounds[0], 10 * period);
    EXPECT_LT(rounds[1] - rounds[0], 15 * period);
    // ...and the schedule goes on from there, a period apart, not back to back.
    EXPECT_GE(rounds[2] - rounds[1], period - 5ms);
    EXPECT_GE(rounds[3] - rounds[2], period - 5ms);
}

}  // namespace
