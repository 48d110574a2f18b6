/*
 * Covers the ways a turn is ended from outside the agent: a person's stop, the watch that acts
 * when a tool server failed to start, and the limit on silence. A stop cancels the prompt first,
 * then answers the waiting cards, and the run closes its row as stopped. If the prompt ignores the
 * cancel, the run waits for cancel_wait and then closes the session. A stop counts only while a
 * run is live or a guard from prepare() is held. Tests that act in mid-prompt start the run in the
 * background and wait for a sign that it got there.
 */
#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/tests/turn/turn_support.hpp"

namespace {

using vesparol_testkit::j;
using vesparol_testkit::wait_until;

class TurnStop : public TurnTest {
protected:
    // A run whose prompt answers "cancelled" once it is cancelled.
    vesparol_agent_host::rt::JoinHandle<Outcome> start_waiting(PromptEnd end = PromptEnd::on_cancel) {
        // Waits for a total of exactly one prompt, so this works only for the first prompt of a
        // test. The check is an EXPECT because an ASSERT cannot be used in a function that returns
        // a value.
        agents->script_prompt(Script{{}, answer("cancelled"), end});
        auto running = start("hi");
        EXPECT_TRUE(wait_until([&] { return prompts().size() == 1; }));
        return running;
    }
    // The cid is made from the request id, so "12" gives "c12". With sending set, the card stands
    // for one whose answer is already on its way.
    static Json card(std::string kind, std::string request, bool sending = false) {
        Json row{{"role", "assistant"}, {"kind", std::move(kind)}, {"acp", true}, {"state", {{"request_id", request}}},
                 {"cid", "c" + request}};
        if (sending) row["sending"] = true;
        return row;
    }
    std::size_t count(Op op) const { return agents->calls(op).size(); }
};

TEST_F(TurnStop, CancelsThePromptAnswersEveryWaitingCardAndEndsStopped) {
    make_turn();
    auto running = start_waiting();
    add_row(card("approval", "12"));
    add_row(card("ask", "13"));
    add_row(card("ask", "14", true));
    // A split is marked but no update follows, so no further row is opened and the stop still
    // closes the first one.
    turn->mark_rotate();

    run(turn->stop());
    EXPECT_EQ(finish(running), Outcome::Answered);

    auto calls = agents->calls();
    std::vector<Op> ops;
    for (auto& call : calls)
        if (call.op != Op::prompt && call.op != Op::holds) ops.push_back(call.op);
    // The cancel goes out before the answers, which follow in the order of the cards. Card 14 is
    // already sending and gets no second answer, though it expires below like the others.
    EXPECT_EQ(ops, (std::vector<Op>{Op::cancel, Op::respond_permission, Op::respond_elicitation}));
    auto permission = agents->calls(Op::respond_permission).at(0);
    EXPECT_EQ(permission.session_id, kSession);
    EXPECT_EQ(permission.text, "12");
    // The permission is answered without picking an option, and the question with a cancel action,
    // so nothing is approved on the person's behalf.
    EXPECT_FALSE(permission.option_id.has_value());
    auto elicitation = agents->calls(Op::respond_elicitation).at(0);
    EXPECT_EQ(elicitation.text, "13");
    EXPECT_EQ(elicitation.answer, j(R"({"action":"cancel"})"));

    auto shown = rows();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0]["stopped"], true);
    EXPECT_FALSE(shown[0].contains("streaming"));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(shown[i]["decided"], "expired");
        EXPECT_TRUE(shown[i]["state"].is_null());
    }
    EXPECT_TRUE(turn->is_stopped());
    EXPECT_FALSE(turn->ended_well());
}

TEST_F(TurnStop, AStopOnAnIdleChatOrASecondStopRecordsNothing) {
    make_turn();
    // No run is live and no guard is held, so there is nothing to cancel and nothing to remember.
    run(turn->stop());
    EXPECT_TRUE(agents->calls(Op::cancel).empty());

    auto running = start_waiting();
    run(turn->stop());
    // The first stop already cancelled the prompt; a second cancel could hit whatever the session
    // does next.
    run(turn->stop());
    finish(running);
    EXPECT_EQ(count(Op::cancel), 1u);
    run(turn->stop());
    EXPECT_EQ(count(Op::cancel), 1u);
}

TEST_F(TurnStop, ACancelThatNeverReturnsEndsTheStopAtTheCancelTimeOut) {
    make_turn();
    // The cancel call itself hangs here, unlike the prompt that ignores a cancel in the next test.
    // The stop gives up on it after cancel_timeout and must still answer the card, or the agent
    // would keep waiting for it.
    agents->cancel_ends(Runtime::CancelEnd::never);
    auto running = start_waiting();
    add_row(card("approval", "12"));

    const auto began = std::chrono::steady_clock::now();
    run(turn->stop());
    EXPECT_GE(std::chrono::steady_clock::now() - began, short_timings().cancel_timeout);
    EXPECT_EQ(count(Op::respond_permission), 1u) << "the answers go out after the cancel gave up";
    EXPECT_EQ(finish(running), Outcome::Answered);
}

TEST_F(TurnStop, APromptThatIgnoresTheCancelEndsOneCancelWaitLaterWithTheSessionReset) {
    make_turn();
    auto running = start_waiting(PromptEnd::never);
    const auto began = std::chrono::steady_clock::now();
    run(turn->stop());
    EXPECT_EQ(finish(running), Outcome::Answered);
    EXPECT_GE(std::chrono::steady_clock::now() - began, short_timings().cancel_wait);

    auto shown = rows();
    ASSERT_EQ(shown.size(), 1u) << "no notice";
    EXPECT_EQ(shown[0]["stopped"], true);
    EXPECT_EQ(count(Op::close_session), 1u);
    // The prompt may still be running in the old session, so that session is closed and its id
    // cleared. The next turn then cannot be mixed up with it.
    EXPECT_EQ(handle->id(), "");
    EXPECT_FALSE(handle->get().busy);
}

TEST_F(TurnStop, AStopBetweenPrepareAndRunKeepsTheRunFromPrompting) {
    handle->keep_preamble("P");
    make_turn();
    // From here until the guard goes, a stop is remembered even though no run has begun.
    auto guard = turn->prepare();
    run(turn->stop());
    // No prompt is in flight yet, so there is nothing to cancel. The run below finds the
    // remembered stop, shows a stopped row and sends nothing.
    EXPECT_EQ(count(Op::cancel), 0u);

    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
    guard.release();
    EXPECT_TRUE(prompts().empty());
    auto shown = rows();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["stopped"], true);
    EXPECT_EQ(handle->get().preamble, "P") << "the context waits for the next prompt";

    agents->answer_prompt(answer("end_turn"));
    run(turn->run("again"));
    EXPECT_EQ(prompts(), std::vector<std::string>{"<vesparol-context>\nP\n</vesparol-context>\n\nagain"});
}

TEST_F(TurnStop, ADroppedGuardForgetsTheStopAndAnUnarmedStopDoesNothing) {
    make_turn();
    agents->answer_prompt(answer("end_turn"));
    {
        // The guard is dropped at the end of this block without a run, which also forgets the
        // stop, so "one" is sent as usual.
        auto guard = turn->prepare();
        run(turn->stop());
    }
    run(turn->run("one"));
    // The run is over and no guard is held, so this stop must not carry over to "two".
    run(turn->stop());
    run(turn->run("two"));
    EXPECT_EQ(prompts(), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(turn->is_stopped());
}

TEST_F(TurnStop, AStopDuringAReopenKeepsTheRetryFromPrompting) {
    make_turn();
    agents->script_prompt(saying({}, std::unexpected(std::string("agent is not running"))));
    // The reopen takes 300 ms, which leaves time to stop the turn while no prompt is in flight.
    opener->script_open(vesparol_testkit::opened_session(kSession), ms(300));
    const std::size_t opens_before = opener->opens().size();
    auto running = start("hi");
    ASSERT_TRUE(wait_until([&] { return opener->opens().size() == opens_before + 1; }));
    run(turn->stop());
    EXPECT_EQ(finish(running), Outcome::Answered);
    // The reopen was for a retry, but the stop is checked before sending, so the lost first
    // attempt stays the only prompt.
    EXPECT_EQ(prompts(), std::vector<std::string>{"hi"});
    auto shown = rows();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["stopped"], true);
}

// ---- The watch over a prompt ------------------------------------------------------------------

TEST_F(TurnStop, SilenceAfterAFailedToolServerStartEndsTheTurn) {
    make_turn();
    // The failed start is the only update, and the prompt ignores the cancel. Only the watch can
    // end this run, after one silence and one cancel wait.
    agents->script_prompt(Script{{Step{ms(0), tool_call("mcp_startup.vesparol%2Dsession.1", "failed"), nullptr}},
                                 answer("end_turn"), PromptEnd::never});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, short_timings().silence + short_timings().cancel_wait);

    EXPECT_EQ(count(Op::cancel), 1u);
    EXPECT_EQ(count(Op::close_session), 1u);
    EXPECT_TRUE(lines.wait_for("agent host: the turn stopped answering after vesparol-session failed to start; it was ended"));
    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_FALSE(shown[0].contains("streaming"));
    // The watch ended this turn and not the person, so the row is closed without a stopped mark
    // and a notice below says why.
    EXPECT_FALSE(shown[0].contains("stopped"));
    EXPECT_EQ(shown[1], j(R"({"role":"notice","content":"Your agent could not reach this workspace's tools just now, so it did not start. Try again in a moment."})"));
}

TEST_F(TurnStop, ARunningToolCallOrAnotherServerKeepsTheWatchQuiet) {
    struct Case {
        const char* name;
        std::vector<Json> updates;
    };
    // Each case removes one condition of the watch. In the first, a call still in progress
    // explains the silence; in the second, the server that failed is not vesparol-session.
    const std::vector<Case> cases = {
        {"running call", {tool_call("mcp_startup.vesparol%2Dsession.1", "failed"), tool_call("t1", "in_progress")}},
        {"other server", {tool_call("mcp_startup.github.1", "failed")}},
    };
    make_turn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(thread->lock())->rows.clear();
        Script script;
        for (const Json& update : c.updates) script.steps.push_back(Step{ms(0), update, nullptr});
        script.answer = answer("end_turn");
        script.end = PromptEnd::on_cancel;
        agents->script_prompt(std::move(script));
        const std::size_t cancels = count(Op::cancel);
        // The consumer counts over both cases, so the wait below is for this case's updates on top
        // of those already seen.
        const std::size_t seen = consumer->updates();
        auto running = start("hi");
        ASSERT_TRUE(wait_until([&] { return consumer->updates() >= seen + c.updates.size(); }));
        // Twice a silence and a cancel wait pass without the watch acting.
        std::this_thread::sleep_for(2 * (short_timings().silence + short_timings().cancel_wait));
        // Only the watch could have added a cancel by now. The test's own cancel comes after this
        // check, since it is needed to end the run.
        EXPECT_EQ(count(Op::cancel), cancels);
        run(handle->cancel());
        finish(running);
        EXPECT_EQ(count(Op::close_session), 0u);
    }
}

// ---- The silence limit ------------------------------------------------------------------------

class TurnSilence : public TurnStop {
protected:
    static Timings limited() {
        Timings timings = short_timings();
        // Only the silence limit is changed. It is kept short enough for the tests to outlast it
        // in real time.
        timings.silence_limit = ms(300);
        return timings;
    }
};

TEST_F(TurnSilence, AnAgentThatSaysNothingIsStoppedAsByAStop) {
    make_turn(limited());
    agents->script_prompt(Script{{}, answer("end_turn"), PromptEnd::on_cancel});
    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
    EXPECT_EQ(count(Op::cancel), 1u);
    auto shown = rows();
    ASSERT_EQ(shown.size(), 1u);
    // The turn itself cancels here, yet the row looks just as it does after a person's stop.
    EXPECT_EQ(shown[0]["stopped"], true);
    EXPECT_FALSE(turn->ended_well());
    const std::string line = "agent host: the agent gave no sign within the silence limit; the turn was stopped";
    // The log line must appear exactly once, so the limit may not fire again while the cancelled
    // run is ending.
    EXPECT_EQ(std::ranges::count(lines.lines(), line), 1);
}

TEST_F(TurnSilence, SteadyUpdatesKeepTheTurn) {
    make_turn(limited());
    std::vector<Json> updates(7, chunk("a"));
    // Seven chunks 150 ms apart take about a second, far beyond the 300 ms limit, but each gap is
    // only half of it. The limit therefore has to count from the last update and not from the
    // start of the turn.
    agents->script_prompt(saying(std::move(updates), answer("end_turn"), ms(150)));
    run(turn->run("hi"));
    EXPECT_EQ(count(Op::cancel), 0u);
    EXPECT_TRUE(turn->ended_well());
}

TEST_F(TurnSilence, ACardWaitingOnThePersonStopsTheClock) {
    make_turn(limited());
    // The card is in place before the run starts, so the silence is the person's and not the
    // agent's from the beginning.
    add_row(card("approval", "12"));
    auto running = start_waiting();
    // More than three times the limit passes without a cancel. The run is then ended through the
    // handle, which does not count as a stop.
    std::this_thread::sleep_for(ms(1'000));
    EXPECT_EQ(count(Op::cancel), 0u);
    run(handle->cancel());
    finish(running);
    EXPECT_FALSE(turn->is_stopped());
}

}  // namespace
