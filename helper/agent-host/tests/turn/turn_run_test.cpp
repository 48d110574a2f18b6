/*
 * Runs whole turns against scripted prompts and checks their normal course. A run puts a live row
 * into the chat, sends the person's text with any waiting context in front, applies the updates,
 * drains the queue and closes the row, then reports turn_ended. The stop reason decides what
 * follows: end_turn ends well, while max_turn_requests sends a continuation until the round limit
 * is reached. The remaining tests cover a missing hold or queue, a drain that hangs, and cards
 * nobody answered.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/tests/turn/turn_support.hpp"

namespace {

using vesparol_testkit::j;

class TurnRunning : public TurnTest {};

TEST_F(TurnRunning, ComposesTheContextStreamsTheFirstRowAndEndsWell) {
    handle->keep_preamble("P");
    handle->keep_scope_update("S");
    handle->with([](vesparol_agent_host::session::SessionState& state) noexcept { state.folder = "/work/repo"; });
    make_turn();
    // The prompt stays open until the cancel below, so the live row, the busy flag and the awake
    // hold can be looked at in mid-run.
    agents->script_prompt(Script{{}, answer("end_turn"), PromptEnd::on_cancel});
    auto running = start("hi");

    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return !prompts().empty(); }));
    auto shown = rows();
    ASSERT_EQ(shown.size(), 1u);
    const Json& first = shown[0];
    const std::string cid = first.value("cid", "");
    EXPECT_TRUE(cid.starts_with("h"));
    Json expected = j(R"({"role":"assistant","streaming":true,"acp":true,"content":"","thinking":"","acp_tools":[],
        "acp_plan":null,"cid":"","by":{"kind":"acp","agent":"a1","name":"Ada","machine":"m1"}})");
    // The generated cid is copied over, so the dumps can be compared as exact text.
    expected["cid"] = cid;
    EXPECT_EQ(first.dump(), expected.dump());
    EXPECT_TRUE(handle->get().busy);
    EXPECT_EQ(api->holds_live(), 1u);

    // The cancel lets the scripted prompt answer; the answer says the turn ended well.
    run(handle->cancel());
    EXPECT_EQ(finish(running), Outcome::Answered);

    // Preamble and scope share one context block, parted by a blank line, and the person's text
    // follows after another.
    EXPECT_EQ(prompts(), std::vector<std::string>{"<vesparol-context>\nP\n\nS\n</vesparol-context>\n\nhi"});
    EXPECT_FALSE(handle->get().busy);
    EXPECT_EQ(turn->live_cid(), "");
    auto ended = api->calls("turn_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].args, std::vector<std::string>{"/work/repo"});
    // The count was recorded at the moment of the call, so zero means the hold was already
    // released when turn_ended went out.
    EXPECT_EQ(ended[0].holds_live, 0u) << "the awake hold outlived the run";
}

TEST_F(TurnRunning, HelloAndEndTurnFinishTheRowAndMarkTheTurnEndedWell) {
    make_turn();
    agents->script_prompt(saying({chunk("Hel"), chunk("lo")}, answer("end_turn")));
    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);

    auto shown = rows();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["content"], "Hello");
    // Both keys must be absent. A false value would fail these checks as well.
    EXPECT_FALSE(shown[0].contains("streaming"));
    EXPECT_FALSE(shown[0].contains("stopped"));
    EXPECT_TRUE(turn->ended_well());
    EXPECT_EQ(prompts(), std::vector<std::string>{"hi"}) << "no context block without a preamble or scope";
}

TEST_F(TurnRunning, AnEmptyAnswerGetsTheFallbackTextAndOtherStopReasonsDoNotEndWell) {
    struct Case {
        const char* stop_reason;
        bool ended_well;
    };
    // Whether a turn ended well depends on the stop reason alone: end_turn counts even when the
    // agent said nothing and the fallback text had to fill the row.
    for (const Case& c : {Case{"end_turn", true}, Case{"refusal", false}, Case{"", false}}) {
        SCOPED_TRACE(c.stop_reason);
        run(thread->lock())->rows.clear();
        if (!turn) make_turn();
        agents->script_prompt(saying({}, answer(c.stop_reason)));
        run(turn->run("hi"));
        auto shown = rows();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0]["content"], "Vesparol AI could not answer that.");
        EXPECT_EQ(turn->ended_well(), c.ended_well);
    }
}

TEST_F(TurnRunning, PerTurnLimitContinuesUpToTheRoundLimitThenShowsTheNotice) {
    make_turn();
    // Five answers are queued but four are used: the first prompt and three continuations. A
    // missing limit would show as a fifth prompt.
    for (int i = 0; i < 5; ++i) agents->script_prompt(saying({chunk("x")}, answer("max_turn_requests")));
    run(turn->run("hi"));

    EXPECT_EQ(prompts(), (std::vector<std::string>{"hi", "Continue.", "Continue.", "Continue."}));
    auto shown = rows();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), j(R"({"role":"notice","content":"The agent paused at its per-turn limit. Ask it to continue if you want more."})"));
    // Every continuation opened a row of its own below the one before.
    EXPECT_EQ(shown.size(), 5u);
    // The bound leaves out the last row, which is the notice. The other four hold one "x" each.
    for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
        EXPECT_EQ(shown[i]["content"], "x");
        EXPECT_FALSE(shown[i].contains("streaming"));
    }
}

TEST_F(TurnRunning, TheSessionsRoundLimitIsClampedToOneThroughTwenty) {
    make_turn();
    struct Case {
        std::int64_t limit;
        std::size_t prompts;
    };
    // The limit counts the first prompt too, so 1 means no continuation at all. 50 is cut to 20
    // prompts, and -3 is raised to 1, so the person's text is still sent.
    for (const Case& c : {Case{1, 1}, Case{50, 20}, Case{-3, 1}}) {
        SCOPED_TRACE(c.limit);
        handle->with([&](vesparol_agent_host::session::SessionState& state) noexcept { state.max_rounds = c.limit; });
        const std::size_t before = prompts().size();
        // One call is enough, since this answer serves every prompt that has no script of its own.
        agents->answer_prompt(answer("max_turn_requests"));
        run(turn->run("hi"));
        EXPECT_EQ(prompts().size() - before, c.prompts);
    }
}

TEST_F(TurnRunning, ARunWithoutEventQueueOrHoldStillEnds) {
    api->give_holds(false);
    make_turn();
    // With no queue there is nothing to drain, and the run has to end without waiting for one.
    turn->set_event_queue(std::nullopt);
    agents->answer_prompt(answer("end_turn"));
    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
    // The billing kind is asked beside the run, in no fixed place among its calls.
    auto ops = api->ops();
    std::erase(ops, "billing");
    EXPECT_EQ(ops, (std::vector<std::string>{"hold_awake", "turn_ended"}));
}

TEST_F(TurnRunning, AHeldBarrierEndsTheDrainAtItsLimit) {
    make_turn();
    // The drain sends a barrier through the update queue and waits for it to come out. Held back,
    // it never does, so only the drain limit lets the run finish.
    consumer->hold_barriers(true);
    agents->answer_prompt(answer("end_turn"));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
    EXPECT_GE(std::chrono::steady_clock::now() - began, short_timings().drain);
    EXPECT_EQ(consumer->barriers(), 1u);
    EXPECT_EQ(rows().at(0)["content"], "Vesparol AI could not answer that.");
}

TEST_F(TurnRunning, TheDrainWaitsForUpdatesQueuedBeforeTheAnswer) {
    make_turn();
    // Updates sent just before the answer are still applied to the row the run finishes.
    std::vector<Json> many;
    for (int i = 0; i < 50; ++i) many.push_back(chunk("a"));
    agents->script_prompt(saying(std::move(many), answer("end_turn")));
    run(turn->run("hi"));
    // A run that closed the row as soon as the prompt answered could lose the last of the fifty
    // chunks.
    EXPECT_EQ(rows().at(0)["content"], std::string(50, 'a'));
}

TEST_F(TurnRunning, CardsStillWaitingAtTheEndExpireAndArePublished) {
    make_turn();
    std::atomic<int> published{0};
    turn->set_on_publish([&] { ++published; });
    // This card still waits for an answer, the next one was decided before the run. Only the
    // waiting one may turn to expired; "apply" has to survive.
    add_row(j(R"({"role":"assistant","kind":"ask","acp":true,"state":{"request_id":"7"},"cid":"q"})"));
    add_row(j(R"({"role":"assistant","kind":"approval","acp":true,"decided":"apply","state":null,"cid":"done"})"));
    agents->answer_prompt(answer("end_turn"));
    run(turn->run("hi"));

    auto shown = rows();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]["decided"], "expired");
    EXPECT_TRUE(shown[0]["state"].is_null());
    EXPECT_EQ(shown[1]["decided"], "apply");
    EXPECT_EQ(published.load(), 2) << "once when the run began, once for the expired card";

    // The callback holds a reference to a local of this test, so it is taken out before that local
    // goes away. The second run then leaves the count at 2.
    turn->set_on_publish(nullptr);
    run(turn->run("again"));
    EXPECT_EQ(published.load(), 2);
}

TEST_F(TurnRunning, StampLeavesOutAnEmptyMachine) {
    auto bare = Turn::create(thread, handle, api, "en", "", short_timings());
    // With an empty machine name the key is left out of the stamp; it is not written as an empty
    // string.
    EXPECT_EQ(bare->stamp(), j(R"({"kind":"acp","agent":"a1","name":"Ada"})"));
}

}  // namespace
