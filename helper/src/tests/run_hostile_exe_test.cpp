// The built executable's `run` against a workspace that answers with something hostile
// once: it stays up, comes online and takes the job queued behind it, in little memory.

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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
        EXPECT_TRUE(wait_until([&] { return !ws.requests("POST", kFinish).empty() || !helper.running(); }, 30s));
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

namespace {

// A workspace that answers at once is asked about once a second, not thousands of times;
// one whose claims fail with 5xx or 429 is asked again after the back-off, not at once.
TEST(InstantAnswers, PollsAndClaimsArePacedNotSpun) {
    struct Case {
        std::string name;
        std::function<void(FakeWorkspace&)> script;
        std::string method, path;  // the requests counted
        std::size_t at_least, at_most;
    };
    const std::vector<Case> cases{
        {"no job, at once", [](FakeWorkspace& ws) { ws.script_default("GET", kNext, Answer::empty(204)); }, "GET",
         kNext, 2, 12},
        {"a recheck, at once",
         [](FakeWorkspace& ws) { ws.script_default("GET", kNext, Answer::json({{"recheck", true}})); }, "GET", kNext,
         2, 12},
        {"claims answered 500",
         [](FakeWorkspace& ws) {
             ws.script_default("GET", kNext, Answer::json(job_answer("j1")));
             ws.script_default("POST", kClaim, Answer::json(500, {{"detail", "busy"}}));
         },
         "POST", kClaim, 2, 5},
        {"claims answered 429",
         [](FakeWorkspace& ws) {
             ws.script_default("GET", kNext, Answer::json(job_answer("j1")));
             ws.script_default("POST", kClaim, Answer::json(429, {{"detail", "slow down"}}));
         },
         "POST", kClaim, 2, 5},
    };
    // The cases run side by side, each with its own workspace and helper, so that their
    // seconds of watching overlap.
    struct Running {
        TempHome home, person;
        FakeWorkspace ws;
        std::unique_ptr<HelperProcess> helper;
    };
    std::vector<std::unique_ptr<Running>> running;
    for (const auto& c : cases) {
        auto r = std::make_unique<Running>();
        script_workspace(r->ws);
        c.script(r->ws);
        pair_place(r->home.path(), "acme", r->ws.address());
        r->helper = std::make_unique<HelperProcess>(std::vector<std::string>{"run"},
                                                    helper_environment(r->home.path(), r->person.path()));
        running.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(wait_until([&] { return !running[i]->ws.requests(cases[i].method, cases[i].path).empty(); }, 30s));
    }
    // Three and a half seconds or more since each case's first request: a poll a second,
    // or claims 1, 2 and 4 s apart; spinning would be thousands.
    std::this_thread::sleep_for(std::chrono::milliseconds(3'500));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Case& c = cases[i];
        Running& r = *running[i];
        std::size_t seen = r.ws.requests(c.method, c.path).size();
        EXPECT_GE(seen, c.at_least);
        EXPECT_LE(seen, c.at_most);
        EXPECT_TRUE(r.helper->running());
        EXPECT_EQ(r.helper->end_with(SIGTERM), 130);
    }
}

}  // namespace
