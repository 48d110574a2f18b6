// The heartbeats of a place's running jobs, sent from one thread.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/run/heartbeats.hpp"
#include "src/tests/run_support.hpp"

namespace {

namespace run = vesparol_helper::run;
using namespace vesparol_helper::run_testing;

// What each job's beat saw: the threads it was called on and how often.
struct Beats {
    // Guards count and threads, which the heartbeat thread fills while the test reads them.
    std::mutex mutex;
    std::map<int, int> count;
    std::set<std::thread::id> threads;
    std::atomic<bool> in_beat{false};

    // The callback holds a pointer to this object, so a Beats has to outlive the Heartbeats that
    // calls it; the tests declare it first. It sleeps before taking the lock, so of() can still be
    // read during a slow beat.
    run::Progress beat(int job, std::chrono::milliseconds takes = 0ms, bool go_on = true) {
        return [this, job, takes, go_on](std::optional<double>, std::string_view) {
            in_beat = true;
            std::this_thread::sleep_for(takes);
            std::lock_guard lock(mutex);
            ++count[job];
            threads.insert(std::this_thread::get_id());
            // Cleared after the count is raised, so once it reads false the beat has been counted.
            in_beat = false;
            return go_on;
        };
    }
    int of(int job) {
        std::lock_guard lock(mutex);
        return count[job];
    }
};

TEST(Heartbeats, SeveralJobsBeatFromOneThreadAndNoneAfterItsEnd) {
    Beats beats;
    run::Heartbeats heartbeats(20ms);
    auto a = heartbeats.start(beats.beat(1));
    auto b = heartbeats.start(beats.beat(2));
    auto c = heartbeats.start(beats.beat(3));
    ASSERT_TRUE(wait_until([&] { return beats.of(1) >= 3 && beats.of(2) >= 3 && beats.of(3) >= 3; }));
    {
        // The lock must be gone before end() is called: a beat waiting for this mutex could not
        // finish, and end() waits for the beat.
        std::lock_guard lock(beats.mutex);
        EXPECT_EQ(beats.threads.size(), 1u);
        EXPECT_FALSE(beats.threads.contains(std::this_thread::get_id()));
    }
    heartbeats.end(b);
    int ended_at = beats.of(2);
    int a_at = beats.of(1);
    // Three more beats of the first job show that the thread kept going, so an unchanged count for
    // the second means it was really dropped.
    ASSERT_TRUE(wait_until([&] { return beats.of(1) >= a_at + 3; }));
    EXPECT_EQ(beats.of(2), ended_at);
    heartbeats.end(a);
    heartbeats.end(c);
}

TEST(Heartbeats, EndWaitsForABeatOnItsWay) {
    Beats beats;
    run::Heartbeats heartbeats(10ms);
    // The beat takes 150 ms, so end() is called while it is still sleeping and has to wait until
    // it is counted as the first and only one.
    auto id = heartbeats.start(beats.beat(1, 150ms));
    ASSERT_TRUE(wait_until([&] { return beats.in_beat.load(); }));
    heartbeats.end(id);
    EXPECT_FALSE(beats.in_beat.load()) << "end returned while a heartbeat was being sent";
    int at_end = beats.of(1);
    EXPECT_EQ(at_end, 1);
    // Five intervals pass, time enough for a job that was not dropped to beat again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(beats.of(1), at_end);
}

TEST(Heartbeats, AJobTheWorkspaceEndedBeatsNoMoreWhileTheOthersGoOn) {
    Beats beats;
    run::Heartbeats heartbeats(10ms);
    // This beat returns false, which drops the job after one call, while the other job reaches
    // five.
    auto ended = heartbeats.start(beats.beat(1, 0ms, false));
    auto alive = heartbeats.start(beats.beat(2));
    ASSERT_TRUE(wait_until([&] { return beats.of(2) >= 5; }));
    EXPECT_EQ(beats.of(1), 1);
    heartbeats.end(ended);  // already dropped: ends nothing, waits for nothing
    heartbeats.end(alive);
}

}  // namespace
