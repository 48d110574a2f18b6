// Stopping the built executable's `run` while a job is in flight: the job is always
// reported before the process ends, with its own result when that comes within the grace.

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/run.hpp"
#include "src/tests/helper_process.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace run = vesparol_helper::run;
using namespace vesparol_helper::run_testing;
using vesparol_helper::exe_testing::helper_environment;
using vesparol_helper::exe_testing::HelperProcess;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::TempHome;

// Starts the built executable on a place whose workspace hands out one job that fetches a slow
// address, and sends SIGTERM while that fetch is open. The two cases differ in whether the address
// answers before the grace runs out. Once the process has exited, the workspace's record must hold
// exactly one finish request, with a body that fits the case.
TEST(StopWithAJobInFlight, TheJobIsReportedBeforeTheProcessEnds) {
    struct Case {
        std::string name;
        Answer slow;  // how the address the job fetches answers
        // Only its status and error are compared, so a case without an error is checked by the
        // job's outputs instead.
        Json report;  // the finish request's body
    };
    const std::vector<Case> cases{
        {"no answer within the grace", Answer::text(200, "late").held(),
         Json{{"status", "failed"}, {"error", run::kStoppedBeforeFinished}}},
        {"its own answer within the grace", Answer::text(200, "in time").after(std::chrono::milliseconds(800)),
         Json{{"status", "done"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home, person;
        FakeWorkspace ws;
        script_workspace(ws);
        ws.script_default("GET", "/slow", c.slow);
        // Offered once; later polls fall back to the held default, so no second job can blur the
        // count.
        ws.script("GET", kNext, Answer::json(job_answer("j1", "relay.fetch")));
        // Replaces the default claim, which has no inputs. The 60-second timeout keeps the fetch
        // from giving up by itself before the stop.
        ws.script("POST", kClaim,
                  Answer::json({{"job",
                                 {{"id", "j1"},
                                  {"title", "Fetch"},
                                  {"action", "relay.fetch"},
                                  {"inputs", {{"url", ws.address() + "/slow"}, {"timeout_ms", 60'000}}}}},
                                {"roots", Json::array()}}));
        pair_place(home.path(), "acme", ws.address());

        HelperProcess helper({"run"}, helper_environment(home.path(), person.path()));
        ASSERT_TRUE(ws.wait_for_requests(1, 30s));
        // The signal must wait for this request: sent earlier, it could stop the helper before the
        // job is under way.
        ASSERT_TRUE(wait_until([&] { return !ws.requests("GET", "/slow").empty(); }, 30s));
        EXPECT_EQ(helper.end_with(SIGTERM), 130);

        auto finished = ws.requests("POST", kFinish);
        // Must be an assertion that ends the test, since front() on an empty list is undefined.
        ASSERT_EQ(finished.size(), 1u);
        Json body = finished.front().json();
        EXPECT_EQ(body["status"], c.report["status"]);
        if (c.report.contains("error")) {
            EXPECT_EQ(body["error"], c.report["error"]);
        } else {
            EXPECT_EQ(body["outputs"]["status"], 200);
        }
        ws.release();
    }
}

}  // namespace
