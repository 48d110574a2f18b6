// `run` inside the test process: the checks before the runner, how an interactive run ends
// and with which code, jobs taken end to end, and the waiting line of a service run. The
// signals are tested on the built executable (cli_exe_test.cpp).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "src/cli.hpp"
#include "src/config.hpp"
#include "src/status.hpp"
#include "src/tests/cli_support.hpp"
#include "testkit/fake_workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace cli = vesparol_helper::cli;
namespace config = vesparol_helper::config;
namespace status = vesparol_helper::status;
using namespace vesparol_helper::cli_testing;
using vesparol_common::json::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::Recorded;
using vesparol_testkit::ScopedEnv;

constexpr const char* kWaiting = "No workspace to take jobs from yet: waiting for one to be paired.";

class CliRun : public CliTest {
protected:
    config::Place pair(const std::string& workspace) { return pair_place(home_path(), "acme", workspace); }
};

TEST_F(CliRun, NothingPairedEndsBeforeAnyRunner) {
    auto printed = run({"run"});
    EXPECT_EQ(printed.code, 2);
    EXPECT_EQ(printed.err, "This computer is not paired yet. Run: vesparol-helper pair <workspace>\n");
    EXPECT_EQ(seen->offerings.load(), 0);
}

TEST_F(CliRun, AWorkspaceThatIsNotPairedEndsWithTheLookupsText) {
    pair("https://acme.vesparol.test");
    auto printed = run({"run", "--workspace", "other.test"});
    EXPECT_EQ(printed.code, 2);
    EXPECT_EQ(printed.err, "This computer is not paired with other.test; it is paired with https://acme.vesparol.test.\n");
    EXPECT_EQ(seen->offerings.load(), 0);
}

TEST_F(CliRun, TakesJobsUntilTheWorkspaceRemovesTheHelper) {
    FakeWorkspace ws;
    script_workspace(ws);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto polls = std::make_shared<std::atomic<int>>(0);
    ws.script_default("GET", kNext, [finished, polls](const Recorded&) {
        int n = ++*polls;
        if (n == 1) return Answer::json(job_answer("j1"));
        // Once the job is reported, the workspace forgets this helper.
        if (finished->load()) return Answer::json(401, {{"detail", "Unknown helper."}});
        return Answer::empty(204).after(std::chrono::milliseconds(5));
    });
    ws.script_default("POST", kFinish, [finished](const Recorded&) {
        finished->store(true);
        return Answer::json({{"ok", true}});
    });
    config::Place place = pair(ws.address());

    auto printed = run({"run", "--workspace", ws.address()});
    EXPECT_EQ(printed.code, 3);
    EXPECT_EQ(printed.err, "");
    auto claims = ws.requests("POST", kClaim);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].path, "/v1/helpers/self/jobs/j1/claim");
    auto reports = ws.requests("POST", kFinish);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].body, testing::HasSubstr("\"ok\":true"));
    {
        std::lock_guard lock(seen->mutex);
        ASSERT_EQ(seen->jobs.size(), 1u);
        EXPECT_EQ(seen->jobs[0]["id"], "j1") << seen->jobs[0].dump();
    }
    auto on_disk = status::read(place.dir);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->state, "removed");
}

TEST_F(CliRun, AWorkspaceKeptByAnotherHelperEndsWithFour) {
    FakeWorkspace ws;
    script_workspace(ws);
    config::Place place = pair(ws.address());
    status::Status theirs;
    theirs.state = "online";
    theirs.workspace = ws.address();
    theirs.pid = 1;  // alive, and not this process
    theirs.updated = status::now_seconds();
    ASSERT_TRUE(status::save(place.dir, theirs));

    auto printed = run({"run"});
    EXPECT_EQ(printed.code, 4);
    EXPECT_EQ(printed.err, "Another helper on this computer already takes jobs from these workspaces: stop it first.\n");
    EXPECT_TRUE(ws.requests().empty());
}

TEST_F(CliRun, AnInteractiveRunEndsOnceItsLastLoopStopped) {
    FakeWorkspace ws;
    script_workspace(ws);
    config::Place place = pair(ws.address());
    std::ostringstream out, err;
    cli::Context c = context(out, err);
    std::atomic<int> code{-1};
    std::thread runner([&] { code = cli::run_all(home_path(), std::nullopt, c); });
    ASSERT_TRUE(ws.wait_for_held(1));
    EXPECT_EQ(code.load(), -1) << "the run ended while its loop ran";

    // Unpaired behind the run's back: the runner stops the loop and nothing is left to do.
    config::Config unpaired = *place.load();
    unpaired.helper_id.clear();
    ASSERT_TRUE(place.save(unpaired).has_value());
    ws.release();
    runner.join();
    EXPECT_EQ(code.load(), 0);
}

TEST_F(CliRun, AServiceRunWaitsForAPairingAndSaysSoOncePerWait) {
    ScopedEnv service_env(vesparol_helper::constants::kServiceEnv, "");  // present, whatever its value
    FakeWorkspace ws;
    script_workspace(ws);
    std::vector<fs::path> taken_over;
    std::mutex taken_lock;
    auto end = std::make_shared<std::atomic<bool>>(false);

    std::ostringstream out, err;
    cli::Context c = context(out, err);
    c.take_over_output = [&](const fs::path& home) {
        std::lock_guard lock(taken_lock);
        taken_over.push_back(home);
    };
    c.end_service = end;
    std::atomic<int> code{-1};
    std::thread runner([&] { code = cli::run_all(home_path(), std::nullopt, c); });

    ASSERT_TRUE(lines->wait_for(kWaiting));
    // Many passes later the line was still written once.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(lines->count(kWaiting), 1u);

    config::Place place = pair(ws.address());
    ASSERT_TRUE(ws.wait_for_held(1));
    config::Config unpaired = *place.load();
    unpaired.helper_id.clear();
    ASSERT_TRUE(place.save(unpaired).has_value());
    ws.release();
    ASSERT_TRUE(lines->wait_for(kWaiting, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(lines->count(kWaiting), 2u);

    end->store(true);
    runner.join();
    EXPECT_EQ(code.load(), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(taken_over, (std::vector<fs::path>{home_path()}));
}

}  // namespace
