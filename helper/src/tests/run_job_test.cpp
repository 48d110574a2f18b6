// One job's thread: dispatch, log lines and status rows, heartbeat, cancel and report.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/run.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace run = vesparol_helper::run;
namespace api = vesparol_helper::api;
namespace status = vesparol_helper::status;
namespace config = vesparol_helper::config;
using namespace vesparol_helper::run_testing;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::Recorded;
using vesparol_testkit::TempHome;
using Clock = std::chrono::steady_clock;

// Fixture that runs run::work on the test's own thread against a fake workspace. Since work()
// returns when the job has ended, the requests, log lines and status rows can be checked straight
// after it. A test changes seen->action to choose what the action does and returns, and scripts
// the fake to choose what the workspace answers.
class JobTest : public ::testing::Test {
protected:
    // The members are built before this runs, so ws already has the address that goes into the
    // first status.
    void SetUp() override {
        script_workspace(ws);
        status::Status first;
        first.state = "online";
        first.workspace = ws.address();
        std::filesystem::create_directories(home.path() / "place");  // a place always has its folder
        reporter = std::make_shared<status::Reporter>(home.path() / "place", first);
    }

    // input() raises jobs_running and run::work has to lower it again. A path through the job that
    // returns without doing so leaves the count above 0 and fails here, whatever else the test
    // checked.
    void TearDown() override { EXPECT_EQ(wiring->state->jobs_running.load(), 0u); }

    // What the loop would hand the job thread, with both counts raised as the loop does.
    run::JobInput input(const Json& job, const std::string& address = "") {
        // An empty address stands for the fake workspace. A test passes another one to give the
        // job a client that cannot connect.
        auto made = api::Api::create(address.empty() ? ws.address() : address, "s3cret");
        EXPECT_TRUE(made.has_value());
        run::JobInput in;
        in.place = home.path() / "place";
        in.helper_id = "h-record";
        in.job = job;
        in.apps = run::shown({offered_app("zed", "Zed", "/Applications/Zed.app", "found", "", false)});
        // The computer is copied at this point, so a test has to set computer.env before it calls
        // input(); a later change does not reach the job.
        in.computer = std::make_shared<const config::Computer>(computer);
        in.api = std::make_shared<const api::Api>(std::move(*made));
        config::Config cfg;
        cfg.workspace = ws.address();
        // Differs on purpose from the h-record given above, so that a test can tell which of the
        // two ids reaches the action.
        cfg.helper_id = "h-local";
        in.config = std::make_shared<const config::Config>(cfg);
        in.reporter = reporter;
        in.running = running;
        // Two counts go up: running, which the job carries with it, and jobs_running, which
        // belongs to the wiring's shared state. An input made here must therefore be handed to
        // run::work, or TearDown finds a job still counted.
        running->fetch_add(1);
        wiring->state->jobs_running.fetch_add(1);
        return in;
    }

    void work(const Json& job, const std::string& address = "") { run::work(input(job, address), wiring); }

    // Reads the rows back from the place's folder instead of asking the reporter, so the checks
    // cover what was really written there.
    std::vector<status::Job> rows() { return status::read(home.path() / "place")->jobs; }

    TempHome home;
    FakeWorkspace ws;
    config::Computer computer;
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    // Declared after lines and seen because members are initialised in this order and wiring_for
    // needs both.
    std::shared_ptr<run::Wiring> wiring = wiring_for(lines, seen);
    std::shared_ptr<status::Reporter> reporter;
    std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);
};

// The job most tests run. Its title and the nested requester name give the expected log text:
// Running "Render j1" for Ana (job j1). The action name is what the dispatch tests vary.
Json job(const std::string& action = "render") {
    return Json{{"id", "j1"},
                {"title", "Render j1"},
                {"action", action},
                {"context", {{"requested_by", {{"name", "Ana"}}}}},
                {"run_token", "t1"},
                {"roots", Json::array()}};
}

// Follows one outcome to the three places it must show up: the finish request, the last log line
// and the status row. A failure carries its text, here "disk full", into all three, while a
// success sends its value as outputs and leaves the row's error empty.
TEST_F(JobTest, ReportsTheOutcomeLogsItAndListsIt) {
    struct Case {
        const char* name;
        api::Outcome outcome;
        Json body;
        std::string last_line;
        status::Job row;
    };
    const std::vector<Case> cases = {
        {"done",
         Json{{"frames", 3}},
         Json{{"status", "done"}, {"outputs", {{"frames", 3}}}},
         "Done: \"Render j1\".",
         {"j1", "Render j1", "done", "Ana", 0, ""}},
        {"failed",
         std::unexpected(std::string("disk full")),
         Json{{"status", "failed"}, {"error", "disk full"}},
         "Failed: \"Render j1\": disk full",
         {"j1", "Render j1", "failed", "Ana", 0, "disk full"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ws.clear_requests();
        lines->clear();
        // Holding c by reference is enough, because work() has run the action to its end before
        // the loop moves to the next case.
        seen->action = [&](const Json&, const run::ActionContext&) { return c.outcome; };
        work(job());

        auto finished = ws.requests("POST", kFinish);
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0].path, "/v1/helpers/self/jobs/j1/finish");
        EXPECT_EQ(finished[0].json(), c.body);
        EXPECT_THAT(lines->all(), ::testing::ElementsAre("Running \"Render j1\" for Ana (job j1).", c.last_line));
        status::Job row = rows().front();
        // The row's time comes from the clock and cannot be predicted, so it is set to the 0 that
        // the expected row holds before the two are compared.
        row.at = 0;
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(running->load(), 0u);
    }
}

// "agents." is matched as a prefix, even with nothing after it, while "code.open" must match
// exactly. So "agents" without its dot, "code.openx" and "code.open.x" go down the ordinary action
// road, as does an empty name.
TEST_F(JobTest, DispatchesByTheActionName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"agents.claude", "tool"}, {"agents.", "tool"},      {"code.open", "code"}, {"agents", "action"},
        {"code.openx", "action"},  {"code.open.x", "action"}, {"open", "action"},   {"", "action"},
    };
    // The jobs run one after another on this thread, so the order in which they were dispatched is
    // the order of the cases and the two lists can be compared by index.
    for (const auto& [action, road] : cases) work(job(action));
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->dispatched.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen->dispatched[i], cases[i].second) << cases[i].first;
}

TEST_F(JobTest, QuietActionsAreReportedButNeitherLoggedNorListed) {
    for (const std::string action : {"folders.list", "folders.pick", "relay.fetch"}) {
        ws.clear_requests();
        work(job(action));
        auto finished = ws.requests("POST", kFinish);
        ASSERT_EQ(finished.size(), 1u) << action;
        // The extra parentheses keep the preprocessor from taking the commas inside the braces as
        // separators between the macro's arguments.
        EXPECT_EQ(finished[0].json(), (Json{{"status", "done"}, {"outputs", {{"ok", true}}}})) << action;
    }
    // Neither the lines nor the rows are cleared between the three actions, so this one look after
    // the loop covers them together.
    EXPECT_TRUE(lines->all().empty());
    EXPECT_TRUE(rows().empty());
}

TEST_F(JobTest, MissingTitleAndRequesterHaveTheirDefaults) {
    // Three ways for the requester's name to be unusable: no context, a requested_by that is a
    // string instead of an object, and a name that is a number. Each must end in "someone" instead
    // of an error.
    for (const Json& context : {Json(nullptr), Json{{"requested_by", "Ana"}}, Json{{"requested_by", {{"name", 7}}}}}) {
        lines->clear();
        Json bare{{"id", "j1"}, {"action", "render"}};
        // A null context means that the key is left out of the job, not that null is sent. The
        // title is missing in all three cases.
        if (!context.is_null()) bare["context"] = context;
        work(bare);
        EXPECT_EQ(lines->all().front(), "Running \"\" for someone (job j1).") << context.dump();
        EXPECT_EQ(rows().front().asked_by, "someone");
        EXPECT_EQ(rows().front().title, "");
    }
}

TEST_F(JobTest, TheActionGetsTheLoopsContextAndTheJobsRoots) {
    TempHome projects;
    // Has to come before input(), which copies the computer.
    computer.env = {{"STUDIO", "1"}};
    Json with_roots = job();
    with_roots["roots"] = Json::array({Json{{"name", "projects"}, {"macos", projects.path().string()}}});
    auto in = input(with_roots);
    // Kept aside because the input is moved into run::work below and can no longer be read
    // afterwards.
    auto apps = in.apps;
    in.shared = true;
    run::work(std::move(in), wiring);

    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->contexts.size(), 1u);
    const run::ActionContext& context = seen->contexts[0];
    EXPECT_EQ(context.workspace, ws.address());
    EXPECT_EQ(context.helper_id, "h-record");
    EXPECT_EQ(context.apps, apps);
    EXPECT_EQ(context.env, computer.env);
    // The job's root arrives as a name with one path, taken from the entry's "macos" key.
    EXPECT_EQ(context.roots,
              (std::vector<vesparol_launch_core::roots::Root>{{"projects", projects.path().string()}}));
    EXPECT_TRUE(context.shared);
    // The action also gets the job itself unchanged, with its roots still in the form the
    // workspace sent.
    EXPECT_EQ(seen->jobs[0], with_roots);
}

// A 500 or a 401 to a progress report lets the action go on and its result is still sent. A 409
// makes the callback return false, sets the cancel flag and leaves the finish out.
TEST_F(JobTest, TheProgressCallbackStopsTheActionOnlyOn409) {
    struct Case {
        Answer answer;
        bool go_on;
    };
    const std::vector<Case> cases = {
        {Answer::json({{"ok", true}}), true},
        {Answer::json(500, {{"detail", "busy"}}), true},
        {Answer::json(401, {{"detail", "who"}}), true},
        {Answer::json(409, {{"detail", "ended"}}), false},
    };
    for (const auto& c : cases) {
        ws.clear_requests();
        // Only the action's own report gets the case's answer: a heartbeat (an empty message)
        // that a crowded machine lets in first must not take it.
        ws.script_default("POST", kProgress, [answer = c.answer](const Recorded& request) {
            // The whole body is compared, so the action's report, which also has a progress value,
            // is not taken for a heartbeat.
            return request.json() == Json{{"message", ""}} ? Answer::json({{"ok", true}}) : answer;
        });
        // Stays empty if the action was not run, and an empty optional equals neither true nor
        // false, so that would fail the check as well.
        std::optional<bool> went_on;
        bool cancelled = false;
        seen->action = [&](const Json&, const run::ActionContext& context) -> api::Outcome {
            went_on = context.progress(0.5, "half way");
            // Read inside the action right after the callback returns, which shows that the flag
            // is already set by then and not some time later.
            cancelled = context.cancel->load();
            return Json::object();
        };
        work(job());
        EXPECT_EQ(went_on, c.go_on) << c.answer.status;
        EXPECT_EQ(cancelled, !c.go_on) << c.answer.status;
        auto sent = ws.requests("POST", kProgress);
        std::erase_if(sent, [](const Recorded& r) { return r.json() == Json{{"message", ""}}; });  // heartbeats
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].json(), (Json{{"message", "half way"}, {"progress", 0.5}}));
        // With the 409 the job has ended on the workspace's side, so there is nothing left to
        // report.
        EXPECT_EQ(ws.requests("POST", kFinish).size(), c.go_on ? 1u : 0u) << c.answer.status;
    }
}

TEST_F(JobTest, HeartbeatsAtTheIntervalWhileTheActionRuns) {
    std::vector<Clock::time_point> beats;
    // The responder fills beats while this thread is busy in the job, so access to it needs a
    // lock.
    std::mutex beats_lock;
    ws.script_default("POST", kProgress, [&](const Recorded&) {
        std::lock_guard lock(beats_lock);
        beats.push_back(Clock::now());
        return Answer::json({{"ok", true}});
    });
    seen->action = [&](const Json&, const run::ActionContext&) -> api::Outcome {
        // The action ends once three heartbeats were received instead of after a fixed time, so a
        // slow machine makes the test longer but does not make it fail for want of heartbeats.
        EXPECT_TRUE(wait_until([&] { return ws.requests("POST", kProgress).size() >= 3; }));
        return Json::object();
    };
    // Taken before the job starts: the heartbeat's clock may start before the action's thread
    // runs, so a time taken inside the action can come after the first interval began.
    const Clock::time_point started = Clock::now();
    work(job());

    auto sent = ws.requests("POST", kProgress);
    ASSERT_GE(sent.size(), 3u);
    for (const auto& request : sent) {
        EXPECT_EQ(request.path, "/v1/helpers/self/jobs/j1/progress");
        // Compared as raw text: a heartbeat is an empty message and carries no progress value.
        EXPECT_EQ(request.body, R"({"message":""})");
    }
    std::lock_guard lock(beats_lock);
    const auto every = wiring->timings.heartbeat_every;
    // The first heartbeat comes one full interval after the start, not at once.
    EXPECT_GE(beats[0] - started, every);
    // The times are those of arrival, so a heartbeat that arrives late shortens the gap to the
    // next one. If one is held up by 5 ms and the next is not, the gap is 5 ms below the interval;
    // the 10 ms allow for that.
    for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_GE(beats[i] - beats[i - 1], every - 10ms);
    EXPECT_EQ(ws.requests("POST", kFinish).size(), 1u);
}

TEST_F(JobTest, AQuickActionSendsNoHeartbeat) {
    // Far above what a sanitized build on a crowded machine takes for the job, so that only a
    // job waiting on its heartbeat reaches it.
    wiring->timings.heartbeat_every = 5s;
    Clock::time_point started = Clock::now();
    work(job());
    // A job that waited for the heartbeat's interval to run out would take at least 5 s, so a
    // limit of 4 s tells the two apart.
    EXPECT_LT(Clock::now() - started, 4s) << "the heartbeat must end with the action";
    EXPECT_TRUE(ws.requests("POST", kProgress).empty());
    EXPECT_EQ(ws.requests("POST", kFinish).size(), 1u);
}

// Here the action does not report progress, so the 409 can reach it through the heartbeat alone.
TEST_F(JobTest, AHeartbeatAnswered409DropsTheResult) {
    ws.script_default("POST", kProgress, Answer::json(409, {{"detail", "the job was cancelled"}}));
    struct Case {
        api::Outcome outcome;
        std::string row_error;
    };
    // The row is "failed" in both cases. A successful outcome has no error text of its own, so the
    // row says why the result was dropped; a failed one keeps the error the action gave.
    const std::vector<Case> cases = {
        {Json{{"frames", 3}}, "it ended in the workspace"},
        {std::unexpected(std::string("stopped early")), "stopped early"},
    };
    for (const auto& c : cases) {
        lines->clear();
        ws.clear_requests();
        seen->action = [&](const Json&, const run::ActionContext& context) -> api::Outcome {
            // Waiting for the flag puts the 409 before the outcome in both cases, so the result is
            // known to be unwanted by the time the action returns it.
            EXPECT_TRUE(wait_until([&] { return context.cancel->load(); }));
            return c.outcome;
        };
        work(job());
        EXPECT_TRUE(ws.requests("POST", kFinish).empty());
        EXPECT_THAT(lines->all(),
                    ::testing::ElementsAre("Running \"Render j1\" for Ana (job j1).",
                                           "Job j1 ended in the workspace while it ran here; its result was dropped."));
        EXPECT_EQ(rows().front().status, "failed");
        EXPECT_EQ(rows().front().error, c.row_error);
        EXPECT_EQ(ws.requests("POST", kProgress).size(), 1u) << "the heartbeat ends at the first 409";
    }
}

// The job makes up to four attempts. A 503 or a 429 is tried again, a 400 or a 401 ends the report
// at once, and a fourth 503 gives the final line without "yet".
TEST_F(JobTest, AFinishIsRetriedWhileTheWorkspaceCannotTakeIt) {
    // The body "<html>" holds no JSON detail, so the text falls back to "HTTP 503". Where the
    // answer has a detail, as in the 429 case, that text is shown instead.
    const std::string retry_503 = "Could not report job j1 yet (the workspace answered 503: HTTP 503); retrying.";
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::vector<std::string> report_lines;
    };
    const std::vector<Case> cases = {
        {"busy three times",
         {Answer::text(503, "<html>"), Answer::text(503, "<html>"), Answer::text(503, "<html>"),
          Answer::json({{"ok", true}})},
         {retry_503, retry_503, retry_503}},
        {"busy four times",
         {Answer::text(503, "<html>"), Answer::text(503, "<html>"), Answer::text(503, "<html>"),
          Answer::text(503, "<html>")},
         {retry_503, retry_503, retry_503, "Could not report job j1: the workspace answered 503: HTTP 503"}},
        {"too many requests",
         {Answer::json(429, {{"detail", "slow down"}}), Answer::json({{"ok", true}})},
         {"Could not report job j1 yet (the workspace answered 429: slow down); retrying."}},
        {"refused", {Answer::json(400, {{"detail", "bad outputs"}})},
         {"Could not report job j1: the workspace answered 400: bad outputs"}},
        {"removed", {Answer::json(401, {{"detail", "unknown helper"}})}, {"Could not report job j1: unknown helper"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ws.clear_requests();
        lines->clear();
        std::vector<std::pair<Clock::time_point, std::size_t>> seen_at;  // arrival, running count
        std::mutex seen_lock;
        auto queue = std::make_shared<std::vector<Answer>>(c.answers);
        ws.script_default("POST", kFinish, [&, queue](const Recorded&) {
            std::lock_guard lock(seen_lock);
            seen_at.emplace_back(Clock::now(), running->load());
            Answer answer = queue->front();
            queue->erase(queue->begin());
            return answer;
        });
        work(job());

        // The outcome is logged before the report is tried, so these two lines come first even
        // when the report fails in the end.
        std::vector<std::string> want = {"Running \"Render j1\" for Ana (job j1).", "Done: \"Render j1\"."};
        want.insert(want.end(), c.report_lines.begin(), c.report_lines.end());
        EXPECT_EQ(lines->all(), want);
        ASSERT_EQ(seen_at.size(), c.answers.size());
        for (std::size_t i = 0; i < seen_at.size(); ++i) {
            EXPECT_EQ(seen_at[i].second, 1u) << "the slot stays taken until the report ends";
            if (i > 0) {
                // The pause grows by one step per attempt: one step before the second, two before
                // the third and three before the fourth.
                EXPECT_GE(seen_at[i].first - seen_at[i - 1].first, wiring->timings.finish_retry_step * i)
                    << "pause before attempt " << i + 1;
            }
        }
        EXPECT_EQ(running->load(), 0u);
    }
}

// A place that stops ends the pauses between the report's attempts, not the attempts: the
// job is still reported, at once instead of a minute later.
TEST_F(JobTest, AStoppedPlaceEndsTheReportsPausesButKeepsItsAttempts) {
    // With this step the two pauses the answers below call for would last one and two minutes, so
    // a pause that was not cut short goes far past the 30 s limit.
    wiring->timings.finish_retry_step = std::chrono::minutes(1);
    auto answers = std::make_shared<std::atomic<int>>(0);
    ws.script_default("POST", kFinish, [answers](const Recorded&) {
        // The counter is raised before it is compared: attempts one and two get a 503 and the
        // third is accepted.
        return ++*answers < 3 ? Answer::text(503, "<html>") : Answer::json({{"ok", true}});
    });
    run::JobInput in = input(job());
    in.place_stop = std::make_shared<run::StopFlag>();
    // Set before the job starts, so the stop is already there when the first pause would begin.
    in.place_stop->set();
    auto started = Clock::now();
    run::work(std::move(in), wiring);
    EXPECT_EQ(answers->load(), 3) << "every attempt was made";
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30)) << "a pause outlived the stop";
    EXPECT_EQ(running->load(), 0u);
}

TEST_F(JobTest, AnUnreachableWorkspaceGetsThreeRetriesFiveTenAndFifteenStepsApart) {
    Clock::time_point started = Clock::now();
    work(job(), closed_address());
    auto elapsed = Clock::now() - started;

    auto all = lines->all();
    // The two lines of the run itself, three announced retries and the final failure.
    ASSERT_EQ(all.size(), 6u);
    const std::string prefix = "Could not report job j1 yet (";
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(all[i].rfind(prefix, 0), 0u) << all[i];
        EXPECT_THAT(all[i], ::testing::EndsWith("); retrying."));
        EXPECT_THAT(all[i], ::testing::Not(::testing::HasSubstr("could not reach")));
    }
    // The transport error's wording is not fixed by this test, so it is cut out of the first retry
    // line, between the prefix and "); retrying.", and then expected again in the last line behind
    // "could not reach the workspace: ".
    std::string transport = all[2].substr(prefix.size(), all[2].size() - prefix.size() - std::string("); retrying.").size());
    EXPECT_EQ(all[5], "Could not report job j1: could not reach the workspace: " + transport);
    // Pauses of one, two and three steps before the second, third and fourth attempts add up to
    // six.
    EXPECT_GE(elapsed, wiring->timings.finish_retry_step * 6);
    EXPECT_EQ(running->load(), 0u);
}

}  // namespace

// A stop reports every job that has not reported itself, to all workspaces at once: one
// that never answers is given up after the report wait and holds up neither the others'
// reports nor the stop, and a job whose own report was taken is not reported again.
TEST(InFlightStopReports, EveryUnreportedJobIsReportedAtOnceAndASilentWorkspaceIsGivenUp) {
    FakeWorkspace quick;
    FakeWorkspace silent;
    quick.script_default("POST", kFinish, Answer::json({{"ok", true}}));
    // A held answer keeps the request open until release() is called, which stands for a workspace
    // that accepts the report and then says nothing.
    silent.script_default("POST", kFinish, Answer::json({{"ok", true}}).held());
    auto api_of = [](const FakeWorkspace& ws) {
        auto made = api::Api::create(ws.address(), "s3cret");
        EXPECT_TRUE(made.has_value());
        return std::make_shared<const api::Api>(std::move(*made));
    };
    run::InFlight in_flight;
    auto first = in_flight.add(api_of(quick), "j1");
    auto held = in_flight.add(api_of(silent), "j2");
    auto own = in_flight.add(api_of(quick), "j3");
    // Taking a job claims the right to report it, and true means that nobody had it before.
    // finish_all must then leave j3 out.
    ASSERT_TRUE(run::InFlight::take(*own));  // its job is sending its own report

    // Long enough for a sanitized build on a crowded machine to connect and be answered.
    const auto report_wait = std::chrono::seconds(2);
    auto started = Clock::now();
    in_flight.finish_all(Clock::now(), report_wait);
    auto took = Clock::now() - started;

    EXPECT_TRUE(in_flight.stopping());
    EXPECT_TRUE(first->reported.load());
    // The mark is set although no answer came: it says that the report was taken on, not that the
    // workspace accepted it.
    EXPECT_TRUE(held->reported.load());
    auto reports = quick.requests("POST", kFinish);
    // Both j1 and j3 belong to this workspace, so a second request here would mean that j3 was
    // reported twice over.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].path, "/v1/helpers/self/jobs/j1/finish");
    EXPECT_EQ(reports[0].header("Authorization"), "Helper s3cret");
    EXPECT_EQ(reports[0].json(), (Json{{"status", "failed"}, {"error", run::kStoppedBeforeFinished}}));
    auto silent_reports = silent.requests("POST", kFinish);
    ASSERT_EQ(silent_reports.size(), 1u);
    EXPECT_EQ(silent_reports[0].path, "/v1/helpers/self/jobs/j2/finish");
    // Given up at the report wait, far sooner than a request's own time-out.
    EXPECT_GE(took, report_wait);
    EXPECT_LT(took, api::Timings{}.request / 2);
    // Lets the held request go before the fake is destroyed at the end of the test.
    silent.release();
}
