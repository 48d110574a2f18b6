// The keyed gate: places in a key's line are claimed synchronously and served in that order,
// whoever starts waiting first; a place given up before its turn is skipped.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/rt/gate.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "testkit/block_on.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace rt = vesparol_agent_host::rt;
using vesparol_testkit::block_on;
using vesparol_testkit::wait_until;

// Drives a keyed gate from the test thread and records who gets a turn, and when. The test takes
// passes itself, moves them into serve() coroutines on a Runtime, and gives a place up by
// assigning an empty Pass over the one it holds. Each served coroutine appends its id here, so the
// list is the order in which turns were granted; it is locked because the test reads it while
// coroutines may still be writing. The shared leave flag decides how long a served coroutine
// stays: preset to true it goes at once, false keeps it in place until the test sets it.
struct Order {
    std::mutex mutex;
    std::vector<int> served;
    void note(int id) {
        std::lock_guard lock(mutex);
        served.push_back(id);
    }
    std::vector<int> get() {
        std::lock_guard lock(mutex);
        return served;
    }
};

// Waits for its turn, notes it and keeps its place until `leave` is set.
rt::Task<void> serve(rt::KeyedGate::Pass pass, int id, std::shared_ptr<Order> order,
                     std::shared_ptr<std::atomic<bool>> leave) {
    // The pass is a by-value parameter, so it lives in the coroutine's frame and the place is held
    // until that frame goes, by finishing or by an abort.
    auto turn = pass.ready();
    co_await std::move(turn);
    order->note(id);
    while (!leave->load()) co_await vesparol_testkit::sleep_for(1ms);
}

TEST(KeyedGate, ServesInTheOrderPlacesWereTakenNotTheOrderOfWaiting) {
    rt::Runtime runtime;
    rt::KeyedGate gate;
    auto order = std::make_shared<Order>();
    auto leave = std::make_shared<std::atomic<bool>>(true);
    auto first = gate.take("s");
    auto second = gate.take("s");
    auto third = gate.take("s");
    // The last place starts waiting first.
    auto c = rt::spawn(runtime, serve(std::move(third), 3, order, leave));
    auto b = rt::spawn(runtime, serve(std::move(second), 2, order, leave));
    auto a = rt::spawn(runtime, serve(std::move(first), 1, order, leave));
    // Joining the third alone is enough: its turn comes only after the first two have noted their
    // ids and left.
    block_on(runtime, c.join());
    EXPECT_EQ(order->get(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(wait_until([&] { return !gate.busy("s"); })) << "the key's line is gone once nobody holds or waits";
}

TEST(KeyedGate, APlaceGivenUpBeforeItsTurnIsSkippedAndOtherKeysNeverWait) {
    rt::Runtime runtime;
    rt::KeyedGate gate;
    auto order = std::make_shared<Order>();
    auto leave = std::make_shared<std::atomic<bool>>(false);
    auto holder = gate.take("s");
    auto given_up = gate.take("s");
    auto last = gate.take("s");
    auto waiting = rt::spawn(runtime, serve(std::move(last), 3, order, leave));

    // Another key is served at once while "s" is held.
    auto other = gate.take("t");
    EXPECT_TRUE(block_on(runtime, rt::timeout(5s, other.ready())).has_value());

    given_up = rt::KeyedGate::Pass();
    EXPECT_FALSE(wait_until([&] { return waiting.is_finished(); }, 100ms)) << "the holder still holds it";
    holder = rt::KeyedGate::Pass();
    ASSERT_TRUE(wait_until([&] { return order->get().size() == 1; }));
    EXPECT_EQ(order->get(), std::vector<int>{3});
    // Must come before the join, since serve() loops until the flag is set and the join would
    // otherwise never return.
    leave->store(true);
    block_on(runtime, waiting.join());
    EXPECT_TRUE(gate.busy("t"));
    other = rt::KeyedGate::Pass();
    EXPECT_FALSE(gate.busy("s"));
    EXPECT_FALSE(gate.busy("t"));
}

TEST(KeyedGate, AnAbortedWaitLeavesTheLine) {
    rt::Runtime runtime;
    rt::KeyedGate gate;
    auto holder = gate.take("s");
    auto order = std::make_shared<Order>();
    auto leave = std::make_shared<std::atomic<bool>>(true);
    // The pass is taken while the arguments are evaluated, so 2 stands ahead of 3 whichever
    // coroutine starts first.
    auto aborted = rt::spawn(runtime, serve(gate.take("s"), 2, order, leave));
    auto after = rt::spawn(runtime, serve(gate.take("s"), 3, order, leave));
    aborted.abort();
    // The abort has to be complete before the holder leaves, or 2 could still be given the turn
    // and note itself.
    ASSERT_TRUE(wait_until([&] { return aborted.is_finished(); }));
    holder = rt::KeyedGate::Pass();
    block_on(runtime, after.join());
    EXPECT_EQ(order->get(), std::vector<int>{3});
    EXPECT_TRUE(wait_until([&] { return !gate.busy("s"); }));
}

}  // namespace
