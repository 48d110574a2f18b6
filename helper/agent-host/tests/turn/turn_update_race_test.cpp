#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "agent-host/tests/turn/turn_support.hpp"

namespace {

using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using AgentEvent = vesparol_agent_host::agent::runtime::AgentEvent;

// Updates that reach the turn while its run ends. The run's drain barrier comes to the test,
// which so holds the run just before it lets go of its live row, and the test holds the
// thread's lock to line up who gets the rows first: the lock serves its waiters in order.
class TurnUpdateAtRunEnd : public TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        // The test answers the drain's barrier itself: the drain must not end on its own.
        Timings timings = short_timings();
        timings.drain = std::chrono::minutes(10);
        make_turn(timings);
        auto [sender, receiver] = vesparol_agent_host::rt::channel<AgentEvent>();
        turn->set_event_queue(std::move(sender));
        barriers = std::move(receiver);
    }
    void TearDown() override {
        if (barrier) barrier->notify_one();
        if (running) run(running->join());
        TurnTest::TearDown();
    }

    // Starts a run whose prompt answers "end_turn" on the cancel, ends its prompt and waits
    // until the run asks for its drain, its live row still open.
    void run_to_its_drain() {
        agents->script_prompt(Script{{}, answer("end_turn"), PromptEnd::on_cancel});
        running.emplace(start("hi"));
        ASSERT_TRUE(wait_until([&] { return prompts().size() == 1; }));
        live_row = turn->live_cid();
        ASSERT_FALSE(live_row.empty());
        run(handle->cancel());
        std::optional<AgentEvent> event = run(barriers.receive());
        ASSERT_TRUE(event.has_value());
        auto* asked = std::get_if<AgentEvent::Barrier>(&event->kind);
        ASSERT_NE(asked, nullptr);
        barrier = asked->notify;
        ASSERT_EQ(turn->live_cid(), live_row) << "the run still holds its row while it drains";
    }

    // Lets the run end go on up to its wait for the thread's lock, which the test holds:
    // one more waiter in line, behind `ahead` others.
    void let_the_run_end_wait_behind(std::size_t ahead) {
        barrier->notify_one();
        barrier.reset();
        ASSERT_TRUE(wait_until([&] { return thread->lock_waiting() == ahead + 1; }));
        EXPECT_EQ(turn->live_cid(), "") << "the run let go of its row before it waits for the rows";
    }

    const Json* row_of(const std::vector<Json>& shown, const std::string& cid) {
        for (const Json& row : shown)
            if (row.value("cid", "") == cid) return &row;
        return nullptr;
    }

    vesparol_agent_host::rt::Receiver<AgentEvent> barriers;
    std::shared_ptr<vesparol_agent_host::rt::Notify> barrier;
    std::optional<vesparol_agent_host::rt::JoinHandle<Outcome>> running;
    std::string live_row;
};

TEST_F(TurnUpdateAtRunEnd, AChunkThatWaitedForTheRowsAsTheRunEndedLandsInThatRunsRow) {
    run_to_its_drain();
    auto held = run(thread->lock());
    auto late = vesparol_agent_host::rt::spawn(runtime, turn->on_update(params(chunk("late"))));
    ASSERT_TRUE(wait_until([&] { return thread->lock_waiting() == 1; }));
    let_the_run_end_wait_behind(1);
    held.unlock();
    ASSERT_TRUE(run(late.join()).has_value());
    EXPECT_EQ(finish(*running), Outcome::Answered);
    running.reset();

    auto shown = rows();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["cid"], live_row);
    EXPECT_EQ(shown[0]["content"], "late") << "the chunk reached the row before the run closed it";
    EXPECT_FALSE(shown[0].contains("streaming"));
}

TEST_F(TurnUpdateAtRunEnd, AnUpdateWhoseRunEndedBeforeItsRotationTouchesNoOtherRow) {
    // A usage update asks for the thread's record before it opens the next row: the run ends
    // in between, and no row is live when the update is placed.
    handle->with([](vesparol_agent_host::session::SessionState& state) noexcept { state.card_id = "card1"; });
    const Json notice = j(R"({"role":"notice","content":"The agent paused at its per-turn limit."})");
    add_row(notice);
    run_to_its_drain();
    turn->mark_rotate();
    auto held = run(thread->lock());
    auto late = vesparol_agent_host::rt::spawn(
        runtime, turn->on_update(params(j(R"({"sessionUpdate":"usage_update","used":5000,"size":200000})"))));
    ASSERT_TRUE(wait_until([&] { return thread->lock_waiting() == 1; }));
    let_the_run_end_wait_behind(1);
    held.unlock();
    ASSERT_TRUE(run(late.join()).has_value());
    EXPECT_EQ(finish(*running), Outcome::Answered);
    running.reset();

    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u) << "no row opened for a run that had ended";
    EXPECT_EQ(shown[0], notice) << "a row without a cid is no live row";
    const Json* finished = row_of(shown, live_row);
    ASSERT_NE(finished, nullptr);
    EXPECT_FALSE(finished->contains("streaming"));
    EXPECT_EQ(turn->live_cid(), "");
}

}  // namespace
