/*
 * Checks what a running turn tells the workspace about itself: usage reports and heartbeats. A
 * report with the model goes out at the start, one more after each round that brought token
 * numbers, and a last one marked as ended. They are sent one after another in the background, so a
 * slow or refused report does not hold up the run, and a model report refused with 404 is parked
 * until a newer stamp arrives. The tests script the workspace's answers in the order the reports
 * are due, then compare the recorded bodies. Heartbeats go to the card once per period and stop
 * with the run.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/tests/turn/turn_workspace_support.hpp"
#include "testkit/log_capture.hpp"

namespace {

using vesparol_testkit::Answer;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using Clock = std::chrono::steady_clock;

// A fixed wall time, because it becomes part of each report's turn value, which the tests compare
// as text.
constexpr std::int64_t kWallMs = 1'700'000'000'000;

// The kickoff is cleared for these tests, so the expected reports carry an empty kickoff_id and go
// to the path of the card.
class Reports : public TurnWorkspaceTest {
protected:
    void SetUp() override {
        TurnWorkspaceTest::SetUp();
        with_session([](auto& state) {
            state.kickoff_push.clear();
            state.model = "claude-x";
        });
    }
    // Only the wall time stands still. The steady clock stays real, so waits and heartbeat periods
    // still pass.
    static vesparol_agent_host::turn::Clocks fixed_wall() {
        return vesparol_agent_host::turn::Clocks{[] { return kWallMs; }, vesparol_agent_host::chat::thread::steady_now};
    }
    std::shared_ptr<Turn> make_reporting_turn() { return make_turn(workspace_timings(), fixed_wall()); }
    // A prompt answer that brings token numbers.
    static Json tokens_answer(std::string stop_reason, int input) {
        return Json{{"stopReason", std::move(stop_reason)}, {"usage", {{"inputTokens", input}, {"outputTokens", 1}}}};
    }
    std::vector<Json> reports() const { return bodies("POST", FakeWorkspace::kUsagePath); }
    // A run that waits for its cancel; the caller stops it.
    vesparol_agent_host::rt::JoinHandle<Outcome> start_waiting() {
        agents->script_prompt(Script{{}, answer("cancelled"), PromptEnd::on_cancel});
        auto running = start("hi");
        // Expects exactly one prompt, so this has to be the first run of a test.
        EXPECT_TRUE(wait_until([&] { return prompts().size() == 1; }));
        return running;
    }
};

TEST_F(Reports, TheModelIsReportedAtTheStartWithoutWaitingForTheBillingKind) {
    // The billing kind is held back for the whole run, so the report must leave without it, with
    // billing as an empty string.
    api->hold("billing");
    make_reporting_turn();
    auto running = start_waiting();
    ASSERT_TRUE(wait_for("POST", FakeWorkspace::kUsagePath, 1));
    const auto first = sent("POST", FakeWorkspace::kUsagePath).at(0);
    EXPECT_EQ(first.path, "/v1/agent-runs/card/c1/usage");
    EXPECT_EQ(first.json(),
              j(R"({"agent_id":"a1","kickoff_id":"","turn":"s1:1700000000000","model":"claude-x","billing":"","ended":false})"));
    run(turn->stop());
    finish(running);
    api->release("billing");
}

TEST_F(Reports, EveryRoundWithTokensAndTheEndAreReportedInOrderWhileTheRunGoesOn) {
    api->answer_billing("subscription");
    // Only the first report is answered late. The others have to queue behind it, which is what
    // keeps them in order.
    workspace.script("POST", FakeWorkspace::kUsagePath, Answer::json(Json::object()).after(ms(1000)));
    // A round that ends with max_turn_requests is followed by another prompt. The second round
    // brings no token numbers and so sends no report. The input adds up over the run: 10 after the
    // first round, 10 + 20 = 30 after the third, and the closing report repeats the 30.
    agents->script_prompt(saying({}, tokens_answer("max_turn_requests", 10)));
    agents->script_prompt(saying({}, answer("max_turn_requests")));
    agents->script_prompt(saying({}, tokens_answer("end_turn", 20)));
    make_reporting_turn();
    const auto began = Clock::now();
    EXPECT_EQ(run(turn->run("hi")), Outcome::Answered);
    EXPECT_LT(Clock::now() - began, ms(1000)) << "the run does not wait for the held report";
    ASSERT_TRUE(wait_for("POST", FakeWorkspace::kUsagePath, 4));
    // Leaves time for an unwanted fifth report before the exact count is checked.
    std::this_thread::sleep_for(ms(100));
    const auto sent_reports = reports();
    ASSERT_EQ(sent_reports.size(), 4u) << "the model report, two rounds with tokens, the end";
    EXPECT_FALSE(sent_reports[0].contains("tokens"));
    EXPECT_EQ(sent_reports[1]["tokens"]["input"], 10);
    EXPECT_EQ(sent_reports[1]["ended"], false);
    EXPECT_EQ(sent_reports[2]["tokens"]["input"], 30);
    EXPECT_EQ(sent_reports[2]["ended"], false);
    EXPECT_EQ(sent_reports[3]["tokens"]["input"], 30);
    EXPECT_EQ(sent_reports[3]["ended"], true);
    for (const auto& report : sent_reports) EXPECT_EQ(report["turn"], "s1:1700000000000");
}

TEST_F(Reports, ARefusedModelReportWaitsForTheNextStampAndGoesOutOnce) {
    workspace.script("POST", FakeWorkspace::kUsagePath, vesparol_testkit::error_answer(404, "no run yet"));
    // A second refusal is scripted for the retry, to show that a parked report gets one more
    // attempt and no more.
    workspace.script("POST", FakeWorkspace::kUsagePath, vesparol_testkit::error_answer(404, "still no run"));
    // Taken before the turn exists, so it is surely older than the refusal.
    const auto before = Clock::now();
    make_reporting_turn();
    auto running = start_waiting();
    ASSERT_TRUE(wait_until([&] { return turn->inner().pending_report.has_value(); }));
    const Json parked = turn->inner().pending_report->report;
    EXPECT_EQ(parked["model"], "claude-x");

    run(turn->stamped(before));
    EXPECT_TRUE(turn->inner().pending_report.has_value()) << "a stamp older than the refusal keeps it";
    EXPECT_EQ(reports().size(), 1u);

    // This stamp is newer than the refusal, so the parked report is sent again with the same body.
    run(turn->stamped(Clock::now()));
    ASSERT_TRUE(wait_for("POST", FakeWorkspace::kUsagePath, 2));
    EXPECT_EQ(reports().at(1), parked);
    // Refused again, but a stamp was taken: nothing is parked any more.
    std::this_thread::sleep_for(ms(200));
    EXPECT_FALSE(turn->inner().pending_report.has_value());
    run(turn->stamped(Clock::now()));
    std::this_thread::sleep_for(ms(100));
    EXPECT_EQ(reports().size(), 2u);
    run(turn->stop());
    finish(running);
}

TEST_F(Reports, AFailedUsageReportIsNeitherParkedNorRetriedAndOnlyOtherThan404IsLogged) {
    vesparol_testkit::LogCapture captured;
    // Used up in order: the model report is accepted, the round's report gets the 404 and the
    // closing one the 500. Only the last may leave a log line.
    workspace.script("POST", FakeWorkspace::kUsagePath, Answer::json(Json::object()));
    workspace.script("POST", FakeWorkspace::kUsagePath, vesparol_testkit::error_answer(404, "gone"));
    workspace.script("POST", FakeWorkspace::kUsagePath, vesparol_testkit::error_answer(500, "broken"));
    agents->script_prompt(saying({}, tokens_answer("end_turn", 5)));
    make_reporting_turn();
    run(turn->run("hi"));
    ASSERT_TRUE(wait_for("POST", FakeWorkspace::kUsagePath, 3));
    ASSERT_TRUE(wait_until([&] { return !captured.lines().empty(); }));
    EXPECT_EQ(captured.lines(), (std::vector<std::string>{"agent host: a task's usage did not reach its run (500): broken"}));
    EXPECT_FALSE(turn->inner().pending_report.has_value());
    std::this_thread::sleep_for(ms(100));
    EXPECT_EQ(reports().size(), 3u);
}

TEST_F(Reports, WithoutACardOrAnAgentNothingIsReportedAndNoHeartbeatBeats) {
    // Each round lacks just one of the two ids: first the card, then the agent. Both are needed
    // for reports as well as for heartbeats.
    for (const bool card : {false, true}) {
        workspace.clear_requests();
        with_session([&](auto& state) {
            state.card_id = card ? "c1" : "";
            state.agent_id = card ? "" : "a1";
        });
        // The prompt takes 300 ms so that a heartbeat would have time to come due.
        agents->script_prompt(saying({chunk("hi")}, tokens_answer("end_turn", 5), ms(300)));
        make_reporting_turn();
        run(turn->run("hi"));
        std::this_thread::sleep_for(ms(200));
        EXPECT_TRUE(reports().empty()) << card;
        EXPECT_TRUE(sent("POST", FakeWorkspace::kHeartbeatPath).empty()) << card;
    }
}

TEST_F(Reports, ADroppedTurnsQueuedReportsStillGoOut) {
    // The first report stays unanswered, so the other two are still queued when the turn is
    // dropped.
    workspace.script_default("POST", FakeWorkspace::kUsagePath, Answer::json(Json::object()).held());
    agents->script_prompt(saying({}, tokens_answer("end_turn", 5)));
    make_reporting_turn();
    run(turn->run("hi"));
    ASSERT_TRUE(workspace.wait_for_held(1));
    std::weak_ptr<Turn> weak = turn;
    // The consumer and the fixture each hold the turn. Once both let go it must be destroyed
    // although a report is still open, so the queue may not own the turn, yet has to keep what it
    // needs to send the rest.
    consumer.reset();
    turn.reset();
    ASSERT_TRUE(wait_until([&] { return weak.expired(); })) << "only the turn's users hold it";
    // Set before the release, or the next two reports would be held in turn.
    workspace.script_default("POST", FakeWorkspace::kUsagePath, Answer::json(Json::object()));
    workspace.release();
    ASSERT_TRUE(wait_for("POST", FakeWorkspace::kUsagePath, 3));
    const auto sent_reports = reports();
    EXPECT_FALSE(sent_reports[0].contains("tokens"));
    EXPECT_EQ(sent_reports[1]["ended"], false);
    EXPECT_EQ(sent_reports[2]["ended"], true);
}

TEST_F(Reports, TheHeartbeatGoesToTheCardAPeriodAfterTheStartAndEndsWithTheRun) {
    make_reporting_turn();
    // Taken before the run starts, so the first beat cannot seem earlier than it was.
    const auto began = Clock::now();
    auto running = start_waiting();
    ASSERT_TRUE(wait_for("POST", FakeWorkspace::kHeartbeatPath, 1));
    run(turn->stop());
    finish(running);
    const auto beats = sent("POST", FakeWorkspace::kHeartbeatPath);
    for (const auto& beat : beats) {
        EXPECT_EQ(beat.path, "/v1/cards/c1/heartbeat");
        EXPECT_EQ(beat.json(), j(R"({"agent_id":"a1"})"));
        EXPECT_GE(beat.at - began, ms(100)) << "none at the start";
    }
    std::this_thread::sleep_for(ms(250));
    // Compared with the count at the end of the run, since a slow run may have beaten more than
    // once.
    EXPECT_EQ(sent("POST", FakeWorkspace::kHeartbeatPath).size(), beats.size()) << "no beat after the run";
}

// The count of beats, without the network's time in between.
class Heartbeat : public TurnTest {};

TEST_F(Heartbeat, ARunBeatsOncePerWholePeriod) {
    // The card is set here because a run without one sends no heartbeat.
    handle->with([](vesparol_agent_host::session::SessionState& state) noexcept { state.card_id = "c1"; });
    Timings timings = short_timings();
    timings.heartbeat = ms(100);
    // With a period of 100 ms, a run of 350 ms beats at 100, 200 and 300 ms. The 50 ms left over
    // are not a whole period and add none.
    agents->script_prompt(saying({chunk("working")}, answer("end_turn"), ms(350)));
    make_turn(timings);
    const auto began = Clock::now();
    run(turn->run("hi"));
    const auto lasted = std::chrono::duration_cast<ms>(Clock::now() - began).count();
    const auto beats = api->calls("heartbeat");
    // Three for a 350 ms run; more only when a loaded machine stretched the run.
    EXPECT_GE(beats.size(), 3u);
    // The bound follows the measured time: 350 ms allow 350 / 100 = 3 beats, and a run stretched
    // to 420 ms allows 4.
    EXPECT_LE(static_cast<long long>(beats.size()), lasted / 100);
    for (const auto& beat : beats) EXPECT_EQ(beat.args, (std::vector<std::string>{"c1", "a1"}));
    std::this_thread::sleep_for(ms(250));
    EXPECT_EQ(api->calls("heartbeat").size(), beats.size());
}

}  // namespace
