/*
 * Exercises what happens to a permission request nobody has answered yet: a question is posted to
 * the workspace at half the time-out, and at the whole the agent is refused, the run stopped and
 * the row expired. The time-out is kept in the session state, so tests that change it do so before
 * they hand in a row with request_permission. From there the turn works in the background, and the
 * tests wait on what it leaves behind: calls recorded by the fake workspace, replies recorded by
 * the scripted agent, and the row itself. Answers from the approval card, answers from the card
 * question, a stop and the agent's exit can each end an escalation early, and the later tests pit
 * these against each other and against the time-out.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/tests/turn/turn_workspace_support.hpp"

namespace {

using vesparol_testkit::Answer;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using Clock = std::chrono::steady_clock;

// The readers here look at live state that the turn's background tasks still change, so a test
// waits for a condition before it asserts on them.
class Escalations : public TurnWorkspaceTest {
protected:
    // A run whose prompt answers "cancelled" once it is cancelled.
    vesparol_agent_host::rt::JoinHandle<Outcome> start_waiting() {
        // Counted relative to earlier prompts, so it also works in a test that has already run
        // one.
        const std::size_t before = prompts().size();
        agents->script_prompt(Script{{}, answer("cancelled"), PromptEnd::on_cancel});
        auto running = start("hi");
        // EXPECT and not ASSERT, because ASSERT returns from the function without a value and this
        // one has to hand back the running task. Waiting for the prompt makes sure the run is
        // under way before the caller raises a request.
        EXPECT_TRUE(wait_until([&] { return prompts().size() == before + 1; }));
        return running;
    }
    // The question id the first pending escalation holds; empty when there is none.
    std::string first_question() const {
        // One local copy serves both the emptiness check and the read of front(), so an escalation
        // that ends in between cannot leave front() on an empty list.
        const auto inner = turn->inner();
        return inner.escalations.empty() ? std::string() : inner.escalations.front().question_id;
    }
    // In each call text holds the request id, and option_id is empty when the request was answered
    // as cancelled instead of with one of its options.
    std::vector<Runtime::Call> answers() const { return agents->calls(Op::respond_permission); }
    std::size_t pending() const { return turn->inner().escalations.size(); }
    // The defaults name the card and question the other tests use, so answered("Reject") matches
    // the pending question and changing either id makes a record that must be ignored.
    static Json answered(std::string choice, std::string card = "c1", std::string question = "q1") {
        return Json{{"card", std::move(card)},
                    {"id", std::move(question)},
                    {"status", "answered"},
                    {"options", {"Allow once", "Always allow", "Reject"}},
                    {"answer_choice", std::move(choice)}};
    }
    // The cast cuts off fractions: 999.9 ms counts as 999, so a lower bound of 1000 is never met
    // by rounding up.
    static long long ms_between(Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration_cast<ms>(to - from).count();
    }
    // Five (400 ms) minutes: the question after 1 s, the time-out a second later, so that a
    // test acting between the two has that second even on a loaded machine.
    void leave_room_after_the_question() {
        with_session([](auto& state) { state.timeout_min = 5; });
    }
    // Long enough for a time-out of one (400 ms) minute to have come.
    static void past_the_time_out() { std::this_thread::sleep_for(ms(700)); }
};

// ---- When the question and the time-out come ----------------------------------------------

TEST_F(Escalations, AsksAtHalfTheTimeOutAndTimesOutAtTheWhole) {
    // Five minutes rather than one: with one, the question and the time-out are 200 ms apart,
    // and a loaded machine can wake both together, when the question is rightly never posted.
    leave_room_after_the_question();
    make_turn(workspace_timings());
    auto running = start_waiting();
    // Taken before the request is handed in, so the measured spans can only be longer than the
    // turn's own waits and the lower bounds hold on a slow machine.
    const auto asked = Clock::now();
    request_permission(approval("r1"));
    ASSERT_TRUE(wait_for_phase("timeout", 1));
    ASSERT_EQ(permission_calls("ask").size(), 1u);
    const auto question = permission_calls("ask").at(0).at;
    const auto timeout = permission_calls("timeout").at(0).at;
    EXPECT_GE(ms_between(asked, question), 1000);
    EXPECT_LT(question, timeout) << "the question comes before the time-out";
    EXPECT_GE(ms_between(asked, timeout), 2000);
    // The scripted prompt ends only on a cancel, so joining the run here relies on the time-out
    // having stopped it.
    finish(running);
}

TEST_F(Escalations, AQuarterMinuteAsksNoEarlierThanTheFloorAndTimesOutThen) {
    // With the 4000 ms minute set below, 0.25 gives a time-out of 1000 ms. Half of that is 500 ms,
    // under the floor of 1000 ms, so the question moves up to the same moment as the time-out.
    with_session([](auto& state) { state.timeout_min = 0.25; });
    // A minute of four seconds and a floor of one: the quarter minute and the whole stay far
    // enough apart that a crowded sanitized run cannot blur them.
    Timings timings = workspace_timings();
    timings.minute = ms(4000);
    timings.question_floor = ms(1000);
    make_turn(timings);
    auto running = start_waiting();
    const auto asked = Clock::now();
    request_permission(approval("r1"));
    ASSERT_TRUE(wait_for_phase("timeout", 1));
    const auto timeout = permission_calls("timeout").at(0).at;
    EXPECT_GE(ms_between(asked, timeout), 1000);
    EXPECT_LT(ms_between(asked, timeout), 4000) << "a quarter minute is not the whole minute";
    // Both wake together; a question that lost the race to the time-out is never posted.
    for (const auto& question : permission_calls("ask")) EXPECT_GE(ms_between(asked, question.at), 1000);
    finish(running);
}

// One turn serves the whole table while the session changes between cases, so the time-out and the
// kickoff have to be read when a request arrives, not when the turn is made.
TEST_F(Escalations, NoTimeOutNoKickoffOrNoRequestIdEscalatesNothing) {
    make_turn(workspace_timings());
    struct Case {
        const char* name;
        double minutes;
        const char* kickoff;
        Json row;
    };
    Json anonymous = approval("r3");
    // An empty state takes the request id away. Without it there is nothing to answer the agent
    // with or to clear the escalation by.
    anonymous["state"] = Json::object();
    const std::vector<Case> cases{{"no time-out", 0, "k/1", approval("r1")},
                                  {"no kickoff", 1, "", approval("r2")},
                                  {"no request id", 1, "k/1", anonymous},
                                  {"a negative time-out", -1, "k/1", approval("r4")}};
    for (const auto& one : cases) {
        with_session([&](auto& state) {
            state.timeout_min = one.minutes;
            state.kickoff_push = one.kickoff;
        });
        request_permission(one.row);
        EXPECT_EQ(pending(), 0u) << one.name;
    }
    // The checks in the loop see only what was scheduled at once. This wait covers the 400 ms of
    // the one-minute cases, so a late question or notice would show up too.
    past_the_time_out();
    EXPECT_TRUE(sent("POST", FakeWorkspace::kPermissionPath).empty());
    EXPECT_EQ(notices(), 0u);
}

TEST_F(Escalations, ADelayBeyondAnyClockNeverFiresAndClearsCleanly) {
    // 1e300 minutes of 400 ms are 4e302 ms, which no 64-bit tick count can hold. The delay has to
    // be limited before it becomes a clock value, or it could wrap into the past and fire at once.
    with_session([](auto& state) { state.timeout_min = 1e300; });
    make_turn(workspace_timings());
    request_permission(approval("r1"));
    ASSERT_EQ(pending(), 1u);
    past_the_time_out();
    EXPECT_TRUE(sent("POST", FakeWorkspace::kPermissionPath).empty());
    EXPECT_EQ(pending(), 1u);
    // Clearing drops the pending entry without touching the row, so whoever clears must also
    // record a decision, as resolve_permission does.
    run(turn->clear_escalation("r1"));
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(row_of("c-r1")->value("decided", Json()), Json()) << "clearing alone decides nothing";
}

// ---- The card question ----------------------------------------------------------------------

TEST_F(Escalations, TheQuestionNamesTheAgentInThePersonsLanguage) {
    leave_room_after_the_question();
    struct Case {
        std::string name;
        std::string locale;
        Json body;
    };
    const std::vector<Case> cases{
        {"Ada", "en",
         j(R"({"phase":"ask","question":"Ada is waiting for permission: npm test","options":["Allow once","Always allow","Reject"]})")},
        {"", "en",
         j(R"({"phase":"ask","question":"Your agent is waiting for permission: npm test","options":["Allow once","Always allow","Reject"]})")},
        {"Ada", "de",
         j(R"({"phase":"ask","question":"Ada wartet auf eine Freigabe: npm test","options":["Einmal erlauben","Immer erlauben","Ablehnen"]})")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& one = cases[i];
        with_session([&](auto& state) { state.agent_name = one.name; });
        // The locale is fixed when a turn is created, so each case builds its own turn, and the
        // row is added and scheduled by hand for it.
        auto turn_of_case = Turn::create(thread, handle, api, one.locale, "m1", workspace_timings());
        const Json row = approval("r" + std::to_string(i));
        add_row(row);
        run(turn_of_case->schedule_escalation(row));
        // The recorded calls are kept from case to case, hence i + 1 here and at(i) below.
        ASSERT_TRUE(wait_for_phase("ask", i + 1)) << one.locale << " " << one.name;
        const auto question = permission_calls("ask").at(i);
        // The slash in the kickoff id k/1 is sent as %2F, so the id stays a single path segment.
        EXPECT_EQ(question.path, "/v1/agent-kickoffs/k%2F1/permission");
        EXPECT_EQ(question.json(), one.body) << one.locale << " " << one.name;
        // Ends this case before its time-out, due a second after the question, can add calls of
        // its own while the next case waits.
        run(turn_of_case->clear_escalation(row["state"]["request_id"].get<std::string>()));
    }
}

TEST_F(Escalations, TheSummaryComesFromThePendingSummaryTheCommandOrTheToolKindCutTo200) {
    make_turn(workspace_timings());
    // Keeps every escalation pending for the length of the test, so the entry at index i belongs
    // to case i.
    with_session([](auto& state) { state.timeout_min = 1e300; });
    const std::string long_text(250, 'x');
    struct Case {
        Json pending;
        Json command;
        Json tool_kind;
        std::string summary;
    };
    // An empty text counts as missing: the second case falls through to the command and the third
    // on to the tool kind. A command that is not a string, such as 7, is passed over as well, and
    // when nothing is left the summary is empty. The last case cuts 250 characters to 200.
    const std::vector<Case> cases{
        {Json{{"summary", "rm -rf build"}}, "npm test", "execute", "rm -rf build"},
        {Json{{"summary", ""}}, "npm test", "execute", "npm test"},
        {Json::object(), "", "execute", "execute"},
        {Json::object(), 7, "", ""},
        {Json{{"summary", long_text}}, nullptr, nullptr, std::string(200, 'x')},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Json row = approval("r" + std::to_string(i));
        row["pending"] = cases[i].pending;
        row["command"] = cases[i].command;
        row["tool_kind"] = cases[i].tool_kind;
        request_permission(row);
        EXPECT_EQ(turn->inner().escalations.at(i).summary, cases[i].summary) << i;
    }
}

TEST_F(Escalations, AtMostThreeQuestionsARunAndOnePerSummary) {
    leave_room_after_the_question();
    make_turn(workspace_timings());
    // One after another, each once the one before was asked or passed over (its question
    // would have come a second after it).
    const std::vector<std::pair<std::string, bool>> requests{{"a", true}, {"b", true}, {"a", false}, {"c", true}, {"d", false}};
    std::size_t expected = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        request_permission(approval("r" + std::to_string(i), requests[i].first));
        // A question that must not come can only be waited out: 1100 ms is just past the second
        // after which it would have been posted.
        if (requests[i].second) ASSERT_TRUE(wait_for_phase("ask", ++expected)) << i;
        else std::this_thread::sleep_for(ms(1100));
    }
    std::vector<std::string> asked;
    for (const auto& question : permission_calls("ask")) asked.push_back(question.json()["question"]);
    EXPECT_EQ(asked, (std::vector<std::string>{"Ada is waiting for permission: a", "Ada is waiting for permission: b",
                                               "Ada is waiting for permission: c"}));
}

TEST_F(Escalations, ARefusedQuestionIsSilentOn429AndLoggedOtherwiseAndTheTimeOutStillComes) {
    leave_room_after_the_question();
    // The 429 round goes first because both rounds share one log sink: a line from the 500 round
    // could otherwise be counted against it.
    for (const int status : {429, 500}) {
        workspace.clear_requests();
        // Only the ask phase is refused. The time-out report is accepted, so a logged line can
        // come only from the question.
        workspace.script_default("POST", FakeWorkspace::kPermissionPath, vesparol_testkit::Responder([status](const Recorded& request) {
                                     return request.json().value("phase", "") == "ask" ? vesparol_testkit::error_answer(status, "no")
                                                                                      : Answer::json(Json::object());
                                 }));
        auto turn_of_case = Turn::create(thread, handle, api, "en", "m1", workspace_timings(),
                                         vesparol_agent_host::turn::system_clocks(), lines.sink());
        const Json row = approval("r" + std::to_string(status));
        add_row(row);
        run(turn_of_case->schedule_escalation(row));
        ASSERT_TRUE(wait_for_phase("timeout", 1)) << status;
        EXPECT_EQ(permission_calls("ask").size(), 1u);
        // The question id comes from the workspace's reply to the question, so a refused question
        // leaves none to report.
        EXPECT_FALSE(permission_calls("timeout").at(0).json().contains("question_id")) << status;
        std::size_t logged = 0;
        for (const auto& line : lines.lines()) logged += line == "agent host: permission question failed (500)";
        EXPECT_EQ(logged, status == 500 ? 1u : 0u) << status;
        // The report can be seen before the row is written, so the round waits for the expired row
        // before the next one clears the requests.
        ASSERT_TRUE(wait_until([&] { return row_of(row["cid"].get<std::string>())->value("decided", "") == "expired"; }));
    }
}

TEST_F(Escalations, ARegisteredSecretNeverLeavesInTheQuestionOrTheTimeOut) {
    // Only the first of the two values in the command is registered. The vp_ token has to
    // disappear without that.
    vesparol_agent_host::agent::register_secret("s3cr3t-value-42");
    make_turn(workspace_timings());
    request_permission(approval("r1", "deploy --key s3cr3t-value-42 --token vp_abcdefghijklmnopqrstuvwxyz012345"));
    ASSERT_TRUE(wait_for_phase("timeout", 1));
    // Looks at every body sent, whatever its phase. With a one-minute time-out the question may or
    // may not have been posted, so only the time-out is asserted by name.
    for (const auto& request : sent("POST", FakeWorkspace::kPermissionPath)) {
        EXPECT_EQ(request.body.find("s3cr3t-value-42"), std::string::npos) << request.body;
        EXPECT_EQ(request.body.find("vp_abcdefghijklmnopqrstuvwxyz012345"), std::string::npos) << request.body;
    }
    // The marker shows that the detail was rewritten, which an absent or empty detail would not.
    EXPECT_NE(permission_calls("timeout").at(0).json()["detail"].get<std::string>().find("[redacted]"), std::string::npos);
}

// ---- The time-out ---------------------------------------------------------------------------

TEST_F(Escalations, TheTimeOutRefusesStopsReportsExpiresAndSaysSo) {
    leave_room_after_the_question();
    make_turn(workspace_timings());
    auto running = start_waiting();
    request_permission(approval("r1"));
    // A run stopped by the time-out still ends as Answered, because the prompt itself returned,
    // with "cancelled" as its stop reason.
    EXPECT_EQ(finish(running), Outcome::Answered);
    // The run can end before the time-out has finished its work, so the checks below wait for the
    // notice.
    ASSERT_TRUE(wait_until([&] { return notices() == 1; }));

    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].text, "r1");
    // Refusing on a time-out sends no option at all, unlike a person's "Reject", which picks the
    // agent's own reject option.
    EXPECT_FALSE(answers()[0].option_id.has_value());
    // At least one, since it does no harm if the agent is told to cancel more than once.
    EXPECT_GE(agents->calls(Op::cancel).size(), 1u);
    ASSERT_EQ(permission_calls("timeout").size(), 1u);
    EXPECT_EQ(permission_calls("timeout")[0].json(), j(R"({"phase":"timeout","detail":"npm test","question_id":"q1"})"));
    auto row = row_of("c-r1");
    EXPECT_EQ((*row)["decided"], "expired");
    // A null state marks the row as no longer waiting, and it is cleared along with every decision
    // tested here.
    EXPECT_TRUE((*row)["state"].is_null());
    auto shown = rows();
    EXPECT_EQ(shown.at(0)["stopped"], true) << "the run ended cancelled";
    EXPECT_EQ(shown.back(), j(R"({"role":"notice","content":"Nobody answered the permission request in time, so the run was stopped."})"));
    EXPECT_TRUE(sent("PUT", FakeWorkspace::kQuestionPath).empty()) << "a timed-out question is not dismissed";
    EXPECT_EQ(pending(), 0u);
}

TEST_F(Escalations, ATimeOutWithoutAQuestionSendsNoQuestionIdAndLogsAFailedReport) {
    leave_room_after_the_question();
    make_turn(workspace_timings());
    // Two different codes, 502 and 500, so that each log line can be tied to the call that failed.
    workspace.script_default("POST", FakeWorkspace::kPermissionPath, vesparol_testkit::Responder([](const Recorded& request) {
                                 return request.json().value("phase", "") == "ask" ? vesparol_testkit::error_answer(502, "busy")
                                                                                  : vesparol_testkit::error_answer(500, "down");
                             }));
    request_permission(approval("r1"));
    ASSERT_TRUE(wait_until([&] { return notices() == 1; }));
    EXPECT_EQ(permission_calls("timeout").at(0).json(), j(R"({"phase":"timeout","detail":"npm test"})"));
    const auto logged = lines.lines();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "agent host: permission question failed (502)"), logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), "agent host: permission timeout report failed (500)"), logged.end());
    // The failed report does not hold up the rest: the row still expires and the notice is still
    // written.
    EXPECT_EQ(row_of("c-r1")->value("decided", ""), "expired");
}

// ---- Answers --------------------------------------------------------------------------------

TEST_F(Escalations, AnAnswerBeforeTheQuestionAsksNothingAndApplies) {
    make_turn(workspace_timings());
    request_permission(approval("r1"));
    // With a one-minute time-out the question is due after 200 ms, so this answer comes before it
    // and the pending escalation is dropped unasked.
    run(turn->resolve_permission("c-r1", "allow_once"));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].option_id, "o1");
    EXPECT_EQ(row_of("c-r1")->value("decided", ""), "apply");
    EXPECT_TRUE(row_of("c-r1")->at("state").is_null());
    past_the_time_out();
    EXPECT_TRUE(sent("POST", FakeWorkspace::kPermissionPath).empty());
    EXPECT_TRUE(sent("PUT", FakeWorkspace::kQuestionPath).empty());
    EXPECT_EQ(notices(), 0u);
}

TEST_F(Escalations, AnAnswerOnTheApprovalCardAfterTheQuestionDismissesIt) {
    leave_room_after_the_question();
    make_turn(workspace_timings());
    request_permission(approval("r1"));
    ASSERT_TRUE(wait_for_phase("ask", 1));
    // The workspace records the question before the turn has read the id out of the reply. An
    // answer in that gap would find no id to dismiss, so the test waits for the stored id and not
    // just for the call.
    ASSERT_TRUE(wait_until([&] { return first_question() == "q1"; }));
    run(turn->resolve_permission("c-r1", "reject"));
    EXPECT_EQ(answers().at(0).option_id, "o3");
    EXPECT_EQ(row_of("c-r1")->value("decided", ""), "skip");
    // The dismissal is sent separately from the answer, so it may arrive after resolve_permission
    // has returned.
    ASSERT_TRUE(wait_for("PUT", FakeWorkspace::kQuestionPath, 1));
    const auto dismissal = sent("PUT", FakeWorkspace::kQuestionPath).at(0);
    EXPECT_EQ(dismissal.path, "/v1/cards/c1/questions/q1");
    EXPECT_EQ(dismissal.json(), j(R"({"status":"dismissed"})"));
    EXPECT_EQ(pending(), 0u) << "its time-out went with it";
}

TEST_F(Escalations, ACardQuestionAnswerMapsItsLabelToTheAgentsOption) {
    leave_room_after_the_question();
    struct Case {
        std::string choice;
        std::optional<std::string> option;
        std::string decided;
        bool always;
    };
    // Labels are matched exactly, and whatever is not an allow label counts as a refusal: "Maybe"
    // and an empty choice both end in option o3 and "skip". Only "Always allow" marks the row as
    // always.
    const std::vector<Case> cases{{"Always allow", "o2", "apply", true},
                                  {"Allow once", "o1", "apply", false},
                                  {"Reject", "o3", "skip", false},
                                  {"Maybe", "o3", "skip", false},
                                  {"", "o3", "skip", false}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& one = cases[i];
        // A turn of its own each: at most three questions per run.
        make_turn(workspace_timings());
        workspace.clear_requests();
        // Makes the workspace hand out a different question id in each case, so a record can match
        // only the question of its own case.
        workspace.serve_turn_calls("q" + std::to_string(i));
        const std::string request = "r" + std::to_string(i);
        // A summary of its own each: one question per summary.
        request_permission(approval(request, "step " + std::to_string(i)));
        ASSERT_TRUE(wait_until([&] { return first_question() == "q" + std::to_string(i); }));
        run(turn->on_question_record(answered(one.choice, "c1", "q" + std::to_string(i))));
        // The scripted agent outlives the turns and keeps its calls, so the count grows by one per
        // case.
        ASSERT_EQ(answers().size(), i + 1) << one.choice;
        EXPECT_EQ(answers()[i].text, request);
        EXPECT_EQ(answers()[i].option_id, one.option) << one.choice;
        auto row = row_of("c-" + request);
        EXPECT_EQ((*row)["decided"], one.decided) << one.choice;
        EXPECT_EQ(row->value("always", false), one.always) << one.choice;
        EXPECT_EQ(pending(), 0u);
        // Gives a dismissal sent by mistake time to arrive before the check that there is none.
        std::this_thread::sleep_for(ms(50));
        EXPECT_TRUE(sent("PUT", FakeWorkspace::kQuestionPath).empty()) << "an answered question is not dismissed";
    }
}

TEST_F(Escalations, AMissingOptionSendsCancelledAndTheRowIsStillDecided) {
    make_turn(workspace_timings());
    Json row = approval("r1");
    // Without this entry the choice has no option id to map to. The agent then gets an answer
    // without an option, while the row records what the person chose, including always.
    row["acp_options"].erase("allow_always");
    request_permission(row);
    run(turn->resolve_permission("c-r1", "allow_always"));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_FALSE(answers()[0].option_id.has_value());
    EXPECT_EQ(row_of("c-r1")->value("decided", ""), "apply");
    EXPECT_EQ(row_of("c-r1")->value("always", false), true);
}

TEST_F(Escalations, ASecondAnswerAnOtherCardsRecordAndAFailedAnswer) {
    leave_room_after_the_question();
    make_turn(workspace_timings());
    request_permission(approval("r1"));
    ASSERT_TRUE(wait_until([&] { return first_question() == "q1"; }));
    // The question id is right and only the card differs, so both have to match before a record
    // counts as an answer.
    run(turn->on_question_record(answered("Allow once", "c2", "q1")));
    EXPECT_TRUE(answers().empty()) << "a record of another card";
    run(turn->on_question_record(Json{{"card", "c1"}, {"id", "q1"}, {"status", "open"}}));
    EXPECT_TRUE(answers().empty()) << "a question not answered yet";

    run(turn->resolve_permission("c-r1", "allow_once"));
    run(turn->resolve_permission("c-r1", "reject"));
    // This record matches the card and the question, but the request was decided by the first
    // answer, so it must neither reach the agent nor change the row.
    run(turn->on_question_record(answered("Reject")));
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_EQ(row_of("c-r1")->value("decided", ""), "apply");

    // The agent refuses the reply, so the person's "allow" never took effect. The row becomes
    // "expired" and not "apply", and its state is cleared so that it does not stay pending.
    agents->answer_respond_permission(std::unexpected(std::string("the agent forgot the request")));
    request_permission(approval("r2"));
    run(turn->resolve_permission("c-r2", "allow_once"));
    EXPECT_EQ(row_of("c-r2")->value("decided", ""), "expired");
    EXPECT_TRUE(row_of("c-r2")->at("state").is_null());
}

TEST_F(Escalations, TwoAnswersAtOnceSendOneAndTheFirstDecides) {
    make_turn(workspace_timings());
    // The call is recorded at once and its reply held back for 300 ms, which leaves a window in
    // which the first answer is sent but not yet settled.
    agents->delay(Op::respond_permission, ms(300));
    request_permission(approval("r1"));
    auto first = vesparol_agent_host::rt::spawn(runtime, turn->resolve_permission("c-r1", "allow_once"));
    ASSERT_TRUE(wait_until([&] { return answers().size() == 1; }));
    // The card question's answer arrives while the first is on its way.
    run(turn->resolve_permission("c-r1", "reject"));
    run(first.join());
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_EQ(row_of("c-r1")->value("decided", ""), "apply");
}

TEST_F(Escalations, AnAnswerHeldAcrossTheTimeOutIsNotOverruledByIt) {
    leave_room_after_the_question();
    make_turn(workspace_timings());
    auto running = start_waiting();
    // Given after the question (1 s), it reaches the agent after the time-out's moment (2 s).
    agents->delay(Op::respond_permission, ms(1500));
    request_permission(approval("r1"));
    ASSERT_TRUE(wait_for_phase("ask", 1));
    auto answering = vesparol_agent_host::rt::spawn(runtime, turn->resolve_permission("c-r1", "allow_once"));
    ASSERT_TRUE(wait_until([&] { return answers().size() == 1; }));
    run(answering.join());
    EXPECT_TRUE(permission_calls("timeout").empty());
    EXPECT_EQ(notices(), 0u);
    EXPECT_FALSE(turn->is_stopped());
    EXPECT_EQ(row_of("c-r1")->value("decided", ""), "apply");
    // The request was allowed, so nothing has cancelled the prompt. Without this stop, joining the
    // run would wait on it.
    run(turn->stop());
    finish(running);
}

TEST_F(Escalations, AStopLeavesARowWhoseAnswerIsOnItsWayToThatAnswer) {
    make_turn(workspace_timings());
    auto running = start_waiting();
    agents->delay(Op::respond_permission, ms(300));
    request_permission(approval("r1"));
    auto answering = vesparol_agent_host::rt::spawn(runtime, turn->resolve_permission("c-r1", "allow_once"));
    ASSERT_TRUE(wait_until([&] { return answers().size() == 1; }));
    // The stop comes while the answer is held back. It must leave this row alone, or the row would
    // say "expired" although the agent was told to go ahead.
    run(turn->stop());
    run(answering.join());
    finish(running);
    EXPECT_EQ(answers().size(), 1u) << "the stop sends no second answer";
    EXPECT_EQ(row_of("c-r1")->value("decided", ""), "apply");
}

TEST_F(Escalations, AStopOrTheAgentsExitExpiresTheRowAndDismissesTheQuestion) {
    leave_room_after_the_question();
    for (const bool stop : {true, false}) {
        // Drops the first round's dismissal, so the wait for one PUT below cannot be met by it.
        workspace.clear_requests();
        make_turn(workspace_timings());
        auto running = start_waiting();
        const std::string request = stop ? "r-stop" : "r-exit";
        request_permission(approval(request));
        ASSERT_TRUE(wait_until([&] { return first_question() == "q1"; }));
        // Both ways expire the row and dismiss the question, but expire_approvals does not end the
        // scripted prompt, so the exit round needs a stop of its own before the run can be joined.
        if (stop) run(turn->stop());
        else run(turn->expire_approvals());
        EXPECT_EQ(row_of("c-" + request)->value("decided", ""), "expired");
        EXPECT_EQ(pending(), 0u);
        ASSERT_TRUE(wait_for("PUT", FakeWorkspace::kQuestionPath, 1)) << stop;
        if (!stop) run(turn->stop());
        finish(running);
        EXPECT_TRUE(permission_calls("timeout").empty());
    }
}

}  // namespace
