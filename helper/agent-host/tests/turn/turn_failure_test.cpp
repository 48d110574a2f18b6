/*
 * Scripts prompts that end in an error and checks what the person is left with: a notice naming
 * the cause, the fallback answer, or nothing. A script is a list of updates followed by the
 * prompt's result, and it must be queued before the run that uses it. After the run, rows() gives
 * what the chat shows, prompts() what was sent to the agent, and closes() whether the session was
 * given up. The outcome depends on the error text and on whether the turn had already shown
 * output. A lost session adds one more path, since it may be reopened and the prompt sent again.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/tests/turn/turn_support.hpp"

namespace {

using vesparol_testkit::j;

class TurnFailure : public TurnTest {
protected:
    // Writes the brand straight into the session state, so one turn can go through several brands
    // without opening a session for each.
    void use_brand(std::string brand) {
        handle->with([&](vesparol_agent_host::session::SessionState& state) noexcept { state.live_brand = brand; });
    }
    // Counts over the whole test, so a test with several runs has to compare against a count taken
    // before the run.
    std::size_t closes() const { return agents->calls(Op::close_session).size(); }
    static Json notice(std::string text) { return Json{{"role", "notice"}, {"content", std::move(text)}}; }
};

// A failed prompt that names a cause gets that cause's notice in place of the blank row.
TEST_F(TurnFailure, NoticesNameTheCauseAndItsRemedy) {
    // Must come before the runs: the case whose error text quotes this key expects [redacted] in
    // its place.
    vesparol_agent_host::agent::register_secret("vp_abc123XYZ");
    struct Case {
        const char* brand;
        const char* failure;
        const char* notice;
        bool reset;
    };
    // The code in the text picks the notice: -32000 means sign in, -32003 means usage is spent.
    // The match on "authentication required" ignores case and needs no code. For usage limits, the
    // detail after the headline is carried over without its tags, so "Usage limit reached (429):
    // rate_limit: You have hit your limit. Try again at 5pm" adds only the last two sentences. The
    // sign-in cases also reset the session, the others keep it.
    const Case cases[] = {
        {"claude", "agent error -32000: Authentication required",
         "Claude Code is not signed in on this computer. Run claude auth login in your terminal, then try again.", true},
        {"claude", "the adapter says AUTHENTICATION REQUIRED",
         "Claude Code is not signed in on this computer. Run claude auth login in your terminal, then try again.", true},
        {"antigravity", "agent error -32000: Authentication required",
         "Antigravity runs on a Gemini API key. Add it on this computer's page in Vesparol, then try again.", true},
        // The sign-in code wins over a usage limit in the same text.
        {"codex", "agent error -32000: usage limit",
         "Codex is not signed in on this computer. Run codex login in your terminal, then try again.", true},
        {"codex", "agent error -32003: Usage limit reached (429): rate_limit: You have hit your limit. Try again at 5pm",
         "Codex has used up its usage for now, so it stopped. You have hit your limit. Try again at 5pm", false},
        {"grok", "agent error -32003: Usage limit reached",
         "Grok Build has used up its usage for now, so it stopped. Just upgraded your Grok plan? Grok Build keeps the plan it "
         "signed in with: run grok logout, then grok login, in your terminal, then try again.",
         false},
        {"claude", "agent error -32003: Usage limit reached (429): Key vp_abc123XYZ is over its limit",
         "Claude Code has used up its usage for now, so it stopped. Key [redacted] is over its limit", false},
        {"claude", "agent error -32603: Claude Code 2.0.1 does not support this model; version 2.1.0 or newer is required",
         "This model needs Claude Code 2.1.0 or newer, but the agent on this computer runs 2.0.1. Update the Claude agent "
         "adapter there, or pick another model.",
         false},
    };
    make_turn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        // One turn serves every case and the check below compares the whole list of rows, so rows
        // of the case before must go.
        run(thread->lock())->rows.clear();
        use_brand(c.brand);
        const std::size_t closes_before = closes();
        agents->script_prompt(saying({}, std::unexpected(std::string(c.failure))));
        // A notice counts as an answer, so the outcome is Answered even though the prompt failed.
        EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
        EXPECT_EQ(rows(), std::vector<Json>{notice(c.notice)});
        EXPECT_EQ(closes() - closes_before, c.reset ? 1u : 0u);
        // A sign-in failure closed the session. It is opened again under the same id here, or the
        // next case would start without one.
        if (c.reset) {
            agents->hold(kSession);
            opener->script_open(vesparol_testkit::opened_session(kSession, c.brand));
            ASSERT_TRUE(run(handle->ensure({})).has_value());
        }
    }
}

TEST_F(TurnFailure, AShownAnswerIsClosedAsFailedAboveTheNotice) {
    // The brand is left as the fixture sets it, and the expected notice shows that this is Claude
    // Code.
    make_turn();
    agents->script_prompt(saying({chunk("part")}, std::unexpected(std::string("agent error -32003: usage limit"))));
    run(turn->run("hi"));
    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["content"], "part");
    // A closed row loses the streaming key altogether; it is not set to false.
    EXPECT_FALSE(shown[0].contains("streaming"));
    // The error has nothing after "usage limit", so the notice ends after its first sentence.
    EXPECT_EQ(shown[1], notice("Claude Code has used up its usage for now, so it stopped."));
}

TEST_F(TurnFailure, AnAdapterRequirementTheRowItselfCarriesRemovesTheRow) {
    make_turn();
    const std::string said = "Claude Code 2.0.1 does not support this model; version 2.1.0 or newer is required";
    // The same sentence arrives twice, once as answer text and once as the error behind its code.
    // Keeping the row would show the raw requirement right above the notice that rewords it.
    agents->script_prompt(saying({chunk(said)}, std::unexpected("agent error -32603: " + said)));
    run(turn->run("hi"));
    EXPECT_EQ(rows(), std::vector<Json>{notice("This model needs Claude Code 2.1.0 or newer, but the agent on this computer "
                                               "runs 2.0.1. Update the Claude agent adapter there, or pick another model.")});
}

TEST_F(TurnFailure, AnUnknownFailureBeforeAnyOutputLeavesNothingAndGivesTheContextBack) {
    // The preamble is used up by the prompt that carries it, so it has to be kept before the first
    // run.
    handle->keep_preamble("P");
    make_turn();
    agents->script_prompt(saying({}, std::unexpected(std::string("boom"))));
    // With no known cause and nothing shown, the empty live row is taken out again and the outcome
    // is Quiet. The session stays open.
    EXPECT_EQ(run(turn->run("hi")), Outcome::Quiet);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(closes(), 0u);

    agents->answer_prompt(answer("end_turn"));
    run(turn->run("again"));
    // The failed prompt had taken the preamble, and the failure put it back. Otherwise the agent
    // would go on without ever having received P.
    EXPECT_EQ(prompts().back(), "<vesparol-context>\nP\n</vesparol-context>\n\nagain");
}

TEST_F(TurnFailure, AnUnknownFailureAfterOutputAddsTheFallbackAnswer) {
    make_turn();
    agents->script_prompt(saying({chunk("part")}, std::unexpected(std::string("boom"))));
    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["content"], "part");
    EXPECT_FALSE(shown[0].contains("streaming"));
    // The cid is made at run time, so only its first letter is checked before it is copied into
    // the expected row.
    const std::string cid = shown[1].value("cid", "");
    EXPECT_TRUE(cid.starts_with("h"));
    Json expected = j(R"({"role":"assistant","by":{"kind":"acp","agent":"a1","name":"Ada","machine":"m1"},
        "content":"Vesparol AI could not answer that.","cid":""})");
    expected["cid"] = cid;
    // Comparing the dumps checks the exact serialised row, which also shows that the fallback
    // carries no streaming key.
    EXPECT_EQ(shown[1].dump(), expected.dump());
}

TEST_F(TurnFailure, ABlankLiveRowBelowAnEarlierAnswerIsRemovedBeforeTheFallback) {
    make_turn();
    // The max_turn_requests answer makes the run send a continuation by itself, so the second
    // script serves that prompt within the same run.
    agents->script_prompt(saying({chunk("part")}, answer("max_turn_requests")));
    // The continuation's first update opens a row of its own, which shows nothing.
    agents->script_prompt(saying({j(R"({"sessionUpdate":"usage_update","used":10,"size":100})")},
                                 std::unexpected(std::string("boom"))));
    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
    EXPECT_EQ(turn->inner().rows.size(), 2u);
    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["content"], "part");
    EXPECT_EQ(shown[1]["content"], "Vesparol AI could not answer that.");
}

TEST_F(TurnFailure, TheFallbackAnswerAndTheClosedRowsNoteSpeakThePersonsLanguage) {
    // Turn::create takes the locale as an argument, so it is set before the turn is made.
    locale = "de";
    make_turn();
    agents->script_prompt(saying({chunk("part")}, std::unexpected(std::string("boom"))));
    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1]["content"], "Vesparol AI konnte das nicht beantworten.");
}

TEST_F(TurnFailure, ALostSessionBeforeAnyOutputIsReopenedAndThePromptRunsOnce) {
    make_turn();
    agents->script_prompt(saying({}, std::unexpected(std::string("agent is not running"))));
    agents->script_prompt(saying({}, std::unexpected(std::string("agent is not running"))));
    // The run uses two of these three failures. A second retry would take the third and show up as
    // another prompt and another open.
    agents->script_prompt(saying({}, std::unexpected(std::string("agent is not running"))));
    opener->script_open(vesparol_testkit::opened_session(kSession));
    const std::size_t opens_before = opener->opens().size();

    EXPECT_EQ(run(turn->run("hi")), Outcome::Quiet);
    EXPECT_EQ(opener->opens().size() - opens_before, 1u);
    // The first entry is the attempt that lost the session, the second is the single retry after
    // the reopen. When that fails in the same way, the run gives up quietly.
    EXPECT_EQ(prompts(), (std::vector<std::string>{"hi", "hi"}));
    EXPECT_TRUE(rows().empty());
    // Both attempts belong to one turn, so its end is reported once.
    EXPECT_EQ(api->calls("turn_ended").size(), 1u);
}

TEST_F(TurnFailure, AReopenThatFailsEndsQuietly) {
    make_turn();
    agents->script_prompt(saying({}, std::unexpected(std::string("unknown agent session"))));
    // Nothing scripted: the opener fails.
    EXPECT_EQ(run(turn->run("hi")), Outcome::Quiet);
    // Without a reopened session there is nothing to send the retry to, so the prompt went out
    // once.
    EXPECT_EQ(prompts().size(), 1u);
    EXPECT_TRUE(rows().empty());
}

TEST_F(TurnFailure, ALostSessionAfterOutputOrAContinuationIsNotRetried) {
    make_turn();
    // The same error is retried when nothing has been shown. Here "part" is already on screen, and
    // sending the prompt again could repeat work and text.
    agents->script_prompt(saying({chunk("part")}, std::unexpected(std::string("agent is not running"))));
    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
    EXPECT_EQ(prompts(), std::vector<std::string>{"hi"});
    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1]["content"], "Vesparol AI could not answer that.");
    EXPECT_EQ(closes(), 1u);

    // The failure above closed the session, so the second half clears the rows and opens it again
    // before the next run.
    run(thread->lock())->rows.clear();
    agents->hold(kSession);
    opener->script_open(vesparol_testkit::opened_session(kSession));
    ASSERT_TRUE(run(handle->ensure({})).has_value());
    const std::size_t before = prompts().size();
    // This round shows no text, yet the prompt has been answered once. The loss then hits
    // "Continue.", and neither that nor "hi" is sent again.
    agents->script_prompt(saying({}, answer("max_turn_requests")));
    agents->script_prompt(saying({}, std::unexpected(std::string("agent is not running"))));
    run(turn->run("hi"));
    const auto sent = prompts();
    // prompts() covers the whole test, so the entries sent before the second run are cut off.
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
              (std::vector<std::string>{"hi", "Continue."}));
}

TEST_F(TurnFailure, AStoppedTurnThatFailsClosesItsRowAsStoppedWithoutANotice) {
    make_turn();
    // The script sends its chunk at once, then holds the error back until the prompt is cancelled,
    // so the failure arrives after the stop.
    agents->script_prompt(Script{{Step{ms(0), chunk("part"), nullptr}},
                                 std::unexpected(std::string("agent error -32000: Authentication required")),
                                 PromptEnd::on_cancel});
    auto running = start("hi");
    // Without this wait the stop could come before the chunk, and the closed row would lack
    // "part".
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return consumer->updates() == 1; }));
    run(turn->stop());
    EXPECT_EQ(finish(running), Outcome::Answered);
    auto shown = rows();
    // The error would earn a sign-in notice in a turn nobody stopped. After a stop the row is only
    // marked as stopped.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["stopped"], true);
    EXPECT_EQ(shown[0]["content"], "part");
    EXPECT_EQ(closes(), 1u) << "the dead session is still reset";
}

}  // namespace
