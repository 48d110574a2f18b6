/*
 * Feeds single updates to a live turn and checks what each does to its rows: where the answer
 * splits, which row a tool call belongs to, which times are stamped and when the persister is
 * woken. SetUp starts a run whose prompt stays open until it is cancelled, and say() then passes
 * updates to the turn in the test's own order. Time moves only when a test changes wall or mono,
 * so stamps and pacing can be checked as exact numbers. TearDown cancels the run if the test has
 * not already ended it.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/tests/turn/turn_support.hpp"

namespace {

using vesparol_testkit::j;
using vesparol_testkit::wait_until;

// A live run whose updates the test hands to the turn itself, one at a time, with both
// clocks under the test's hand.
class TurnRows : public TurnTest {
protected:
    // The script has no updates of its own and answers only on cancel, which keeps the run live
    // for the test. Waiting for the prompt to go out makes sure the live row is there before the
    // first say().
    void SetUp() override {
        TurnTest::SetUp();
        vesparol_agent_host::turn::Clocks clocks{
            [this] { return wall.load(); },
            [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono.load())); }};
        make_turn(short_timings(), clocks);
        agents->script_prompt(Script{{}, answer("end_turn"), PromptEnd::on_cancel});
        running.emplace(start("hi"));
        ASSERT_TRUE(wait_until([&] { return prompts().size() == 1; }));
    }
    // The run reads the clocks through this fixture, so it is finished before the base class tears
    // down.
    void TearDown() override {
        if (running) end();
        TurnTest::TearDown();
    }

    void say(Json update) { run(turn->on_update(params(std::move(update)))); }
    // Cancels through the handle and not through turn->stop(), so the turn is not marked as
    // stopped. The reset keeps TearDown from finishing the same run twice.
    void end() {
        run(handle->cancel());
        finish(*running);
        running.reset();
    }
    Json row(std::size_t i) { return rows().at(i); }
    // Returns a reference into the row it is given. With a temporary such as row(0), copy the
    // entry in the same statement, as the tests do; a kept reference would dangle.
    static const Json& entry(const Json& row, std::size_t i) { return row.at("acp_tools").at(i); }

    // Wall time in milliseconds, used for the stamps on tool calls and for last_at. The monotonic
    // value below paces the persister. Both are atomic because the clocks may be read from the run
    // while the test changes them.
    std::atomic<std::int64_t> wall{1'000};
    std::atomic<std::int64_t> mono{5'000};
    std::optional<vesparol_agent_host::rt::JoinHandle<Outcome>> running;
};

TEST_F(TurnRows, ACardBetweenChunksSplitsTheAnswerAroundIt) {
    say(chunk("A"));
    Json card = j(R"({"role":"assistant","kind":"approval","acp":true,"state":{"request_id":"12"},"cid":"card"})");
    add_row(card);
    // This only marks the split. The new row is opened by the next update, here "B", and so lands
    // below the card.
    turn->mark_rotate();
    say(chunk("B"));

    auto shown = rows();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]["content"], "A");
    EXPECT_FALSE(shown[0].contains("streaming"));
    EXPECT_EQ(shown[1], card);
    EXPECT_EQ(shown[2]["content"], "B");
    EXPECT_EQ(shown[2]["streaming"], true);
    EXPECT_EQ(turn->live_cid(), shown[2]["cid"]);
    // The turn keeps track of its own two answer rows; the card is in the chat but is not one of
    // them.
    EXPECT_EQ(turn->inner().rows.size(), 2u);
}

TEST_F(TurnRows, ARotationRemovesAnEmptyRowAndCarriesThePlanDown) {
    say(j(R"({"sessionUpdate":"plan","entries":[{"content":"step","priority":"medium","status":"pending"}]})"));
    add_row(j(R"({"role":"assistant","kind":"approval","acp":true,"state":{"request_id":"12"},"cid":"card"})"));
    // At the split the first row has no text, thinking or tool calls. It is removed, and its plan
    // moves to the row that follows, so the plan is not lost with it.
    turn->mark_rotate();
    say(chunk("B"));

    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u) << "the first row showed nothing but its plan";
    EXPECT_EQ(shown[0]["cid"], "card");
    EXPECT_EQ(shown[1]["content"], "B");
    ASSERT_TRUE(shown[1]["acp_plan"].is_array());
    EXPECT_EQ(shown[1]["acp_plan"].size(), 1u);
}

TEST_F(TurnRows, AnUpdateOfACallFromAnEarlierSegmentChangesThatRow) {
    say(tool_call("t1", "in_progress"));
    turn->mark_rotate();
    say(chunk("B"));
    wall = 1'250;
    // The call is found by its id in the row that first showed it, above the live one. It started
    // at 1000 and is closed there at 1250, while the live row keeps an empty tool list.
    say(tool_update("t1", "completed"));

    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(entry(shown[0], 0)["status"], "completed");
    EXPECT_EQ(entry(shown[0], 0)["at"], 1'000);
    EXPECT_EQ(entry(shown[0], 0)["end"], 1'250);
    EXPECT_TRUE(shown[1]["acp_tools"].empty());
}

TEST_F(TurnRows, StampsAreWrittenOnceAndACallFirstSeenFinishedTakesNoTime) {
    // The call is already finished when first seen, so start and end both take the current time,
    // 1000. The repeat at 9000 must not move either of them.
    say(tool_call("t1", "completed"));
    Json first = entry(row(0), 0);
    EXPECT_EQ(first["at"], 1'000);
    EXPECT_EQ(first["end"], 1'000);

    wall = 9'000;
    say(tool_update("t1", "completed"));
    Json again = entry(row(0), 0);
    EXPECT_EQ(again["at"], 1'000);
    EXPECT_EQ(again["end"], 1'000);
}

TEST_F(TurnRows, OlderFormSubAgentFactsMergeIntoTheCallAndKeepItsDuration) {
    say(j(R"({"sessionUpdate":"tool_call","toolCallId":"task1","title":"Task","kind":"think","status":"in_progress",
              "rawInput":{"subagent_type":"explorer"},"_meta":{"claudeCode":{"toolName":"Task"}}})"));
    wall = 4'000;
    say(j(R"({"sessionUpdate":"tool_call_update","toolCallId":"task1","status":"completed",
              "_meta":{"claudeCode":{"toolResponse":{"totalTokens":120}}}})"));
    // The call began at 1000 and first completed at 4000, which gives 3000 ms. This second
    // completion renews the tokens from 120 to 130, but measuring again would wrongly give 5000
    // ms.
    wall = 6'000;
    say(j(R"({"sessionUpdate":"tool_call_update","toolCallId":"task1","status":"completed",
              "content":[{"type":"content","content":{"type":"text","text":"done"}}],
              "_meta":{"claudeCode":{"toolResponse":{"totalTokens":130}}}})"));

    const Json sub = entry(row(0), 0)["sub"];
    EXPECT_EQ(sub["type"], "explorer");
    EXPECT_EQ(sub["tokens"], 130);
    EXPECT_EQ(sub["ms"], 3'000) << "the duration is kept from the first end";
    EXPECT_EQ(turn->inner().legacy_subagents, std::vector<std::string>{"task1"});
}

TEST_F(TurnRows, AModeUpdateChangesTheSessionsModeAndNoRow) {
    const auto before = rows();
    say(j(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})"));
    EXPECT_EQ(handle->get().mode, "plan");
    EXPECT_EQ(rows(), before);
}

TEST_F(TurnRows, SubAgentTrafficRenewsLifeButNotUsage) {
    wall = 7'000;
    Json child = params(j(R"({"sessionUpdate":"usage_update","used":5000,"size":200000})"));
    // The child id marks the update as a sub-agent's. It proves the turn is alive, so last_at
    // moves to 7000, but its token counts describe another context and must not enter this one's
    // usage.
    child["childSessionId"] = "child-1";
    run(turn->on_update(child));
    auto inner = turn->inner();
    EXPECT_EQ(inner.last_at, 7'000);
    EXPECT_FALSE(inner.usage.context.has_value());
    EXPECT_EQ(inner.usage.peak, 0u);

    say(j(R"({"sessionUpdate":"usage_update","used":5000,"size":200000})"));
    EXPECT_TRUE(turn->inner().usage.context.has_value());
}

TEST_F(TurnRows, UpdatesOfAnotherSessionAndAfterTheRunAreDropped) {
    wall = 3'000;
    run(turn->on_update(params(chunk("x"), "other")));
    EXPECT_EQ(row(0)["content"], "");
    // The wall clock stands at 3000, so a last_at still at 1000 shows that a foreign session's
    // update does not even count as a sign of life.
    EXPECT_EQ(turn->inner().last_at, 1'000);

    end();
    const auto before = rows();
    say(chunk("late"));
    EXPECT_EQ(rows(), before);
}

TEST_F(TurnRows, PersisterWakesArePacedUnlessACallSettles) {
    say(chunk("a"));
    const auto first = turn->inner().persisted_at;
    ASSERT_TRUE(first.has_value());
    // Nine steps of 50 ms bring the clock 450 ms past the first wake, which is still within the
    // pace.
    for (int i = 0; i < 9; ++i) {
        mono += 50;
        say(chunk("a"));
    }
    EXPECT_EQ(turn->inner().persisted_at, first) << "ten chunks within the pace wake the persister once";
    EXPECT_FALSE(thread->forced.load());

    mono += 10;
    // Only 10 ms later a finished call wakes the persister at once, pace or not, and sets forced.
    // The plain chunk 801 ms after that is due again by the pace alone.
    say(tool_call("t1", "completed"));
    EXPECT_NE(turn->inner().persisted_at, first);
    EXPECT_TRUE(thread->forced.load()) << "a settled call marks the thread";

    const auto settled = turn->inner().persisted_at;
    mono += 801;
    say(chunk("b"));
    EXPECT_NE(turn->inner().persisted_at, settled);
}

TEST_F(TurnRows, AFailedToolServerStartIsNotedOnce) {
    // The server name is the middle part of the call id with its percent escape decoded, so
    // vesparol%2Dsession becomes vesparol-session. A later start that is still in progress does
    // not clear the noted failure.
    say(tool_call("mcp_startup.vesparol%2Dsession.1", "failed"));
    say(tool_call("mcp_startup.vesparol%2Dsession.2", "in_progress"));
    EXPECT_EQ(turn->inner().mcp_failed, std::optional<std::string>("vesparol-session"));
}

}  // namespace
