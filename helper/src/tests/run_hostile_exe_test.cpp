// The built executable's `run` against a workspace that answers with something hostile
// once: it stays up, comes online and takes the job queued behind it, in little memory.

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/status.hpp"
#include "src/tests/helper_process.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace status = vesparol_helper::status;
using namespace vesparol_helper::run_testing;
using vesparol_helper::exe_testing::helper_environment;
using vesparol_helper::exe_testing::HelperProcess;
using vesparol_helper::exe_testing::kMemoryMeasurable;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::TempHome;

std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

Answer hostile_json(std::string body) { return Answer::text(200, std::move(body), "application/json"); }

Json self_with_apps(const Json& apps) {
    return Json{{"helper", helper_record()}, {"roots", Json::array()}, {"apps", apps}};
}

Json app_definition(const std::string& pattern) {
    return Json::array({{{"id", "hostile"}, {"name", "Hostile"}, {"macos", pattern}}});
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

struct Case {
    std::string name;
    // Scripts the hostile answer in front of what script_workspace answers.
    std::function<void(FakeWorkspace&)> hostile;
    // How many times the job is offered before it is taken.
    int offered = 1;
};

TEST(HostileAnswers, RunStaysUpComesOnlineAndTakesTheQueuedJob) {
    const std::vector<Case> cases{
        {"the helper record nests 100,000 arrays",
         [](FakeWorkspace& ws) { ws.script("GET", kSelf, hostile_json(arrays(100'000))); }},
        {"the job poll nests 100,000 arrays",
         [](FakeWorkspace& ws) { ws.script("GET", kNext, hostile_json(arrays(100'000))); }},
        {"the claim nests 100,000 arrays",
         [](FakeWorkspace& ws) { ws.script("POST", kClaim, hostile_json(arrays(100'000))); }, 2},
        {"an app pattern of 20,000 literal segments",
         [](FakeWorkspace& ws) {
             ws.script_default("GET", kSelf, Answer::json(self_with_apps(app_definition(repeated("/a", 20'000)))));
         }},
        {"an app pattern of wildcards from the root",
         [](FakeWorkspace& ws) {
             ws.script_default("GET", kSelf, Answer::json(self_with_apps(app_definition("/*/*/*/*/*/*/*/*.app"))));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home, person;
        FakeWorkspace ws;
        script_workspace(ws);
        c.hostile(ws);
        for (int i = 0; i < c.offered; ++i) ws.script("GET", kNext, Answer::json(job_answer("j1")));
        auto place = pair_place(home.path(), "acme", ws.address());

        HelperProcess helper({"run"}, helper_environment(home.path(), person.path()));
        ASSERT_TRUE(helper.started());
        EXPECT_TRUE(eventually([&] { return !ws.requests("POST", kFinish).empty() || !helper.running(); }, 30s));
        ASSERT_TRUE(helper.running()) << "ended with " << helper.wait();
        auto finished = ws.requests("POST", kFinish);
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_NE(finished.front().path.find("/jobs/j1/"), std::string::npos) << finished.front().path;
        auto now = status::read(place.dir);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->state, "online");
        if (kMemoryMeasurable) {
            auto peak = helper.peak_kib();
            ASSERT_TRUE(peak.has_value());
            EXPECT_LT(*peak, 100u * 1024u) << "peak resident memory in KiB";
        }
        EXPECT_EQ(helper.end_with(SIGTERM), 130);
        ws.release();
    }
}

}  // namespace
