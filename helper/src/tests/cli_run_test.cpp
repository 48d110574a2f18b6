// `run` inside the test process: the checks before the runner, how an interactive run ends
// and with which code, jobs taken end to end, the waiting line of a service run, and the
// stop by a signal, which joins everything the run started before `run` returns.

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/proc_stream.hpp"
#include "src/cli.hpp"
#include "src/config.hpp"
#include "src/scripts.hpp"
#include "src/status.hpp"
#include "src/agents.hpp"
#include "agent-host/src/host/start.hpp"
#include "src/tests/cli_support.hpp"
#include "src/tests/hosting_support.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_agent.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/fake_workspace_hosting.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/wait.hpp"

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

namespace {

using vesparol_testkit::thread_count;

// SIGTERM with three jobs in flight: one ends within the grace, one waits for its stop, and
// one waits on a child that ignores SIGTERM. Every job is reported, with its own result or
// the stopped text; `run` returns 130 once every thread it started has been joined and the
// child has been killed and reaped, within the stop's graces and a second.
// SIGINT while a workspace's agents are hosted, by a host whose stop takes a while: the host
// has stopped when the locks are released, and `run` ends with 130 within 7 s, its lock gone.
TEST_F(CliRun, ASignalStopsTheAgentHostsBeforeTheLocksAreReleased) {
    namespace agents = vesparol_helper::agents;
    namespace run = vesparol_helper::run;
    FakeWorkspace ws;
    script_workspace(ws);
    vesparol_testkit::HostingService service(ws);
    pair(ws.address());
    agents::AgentsConfig linked;
    agents::linked_set(linked.linked, "claude", true);
    ASSERT_TRUE(agents::save(home_path(), linked).has_value());

    const fs::path shared = home_path() / "shared";
    auto starts = std::make_shared<vesparol_helper::hosting_testing::Starts>();
    starts->stop_takes = std::chrono::milliseconds(1500);
    wiring->neighbours.host_agents = [starts, shared](const config::Place& place, const config::Config& config,
                                                      const std::string& secret, std::shared_ptr<run::StopFlag> stop,
                                                      std::shared_ptr<status::Reporter> reporter) {
        agents::HostingSetup setup;
        setup.start = vesparol_helper::hosting_testing::double_start(starts);
        setup.timings.pass = std::chrono::milliseconds(50);
        setup.timings.step = std::chrono::milliseconds(5);
        setup.shared = shared;
        return agents::spawn(place, config, secret, run::StopFlag::atomic_of(stop), std::move(reporter), setup);
    };
    wiring->neighbours.stop_agents = [](std::chrono::milliseconds bound) { agents::stop_hosting(bound); };
    auto stops_at_release = std::make_shared<std::atomic<int>>(-1);
    wiring->neighbours.release_agent_locks = [starts, stops_at_release, shared] {
        stops_at_release->store(starts->stopped());
        agents::release_locks(shared);
    };

    const fs::path lock = agents::lock_path(shared, ws.address());
    std::chrono::steady_clock::time_point signalled;
    std::thread signaller([&] {
        vesparol_testkit::wait_until([&] { return starts->started() == 1 && fs::exists(lock); }, std::chrono::seconds(20));
        signalled = std::chrono::steady_clock::now();
        ::kill(::getpid(), SIGINT);
    });
    auto printed = run_with({"run"}, [&](cli::Context& c) { c.handle_signals = true; });
    auto returned = std::chrono::steady_clock::now();
    signaller.join();

    ASSERT_EQ(starts->started(), 1);
    EXPECT_EQ(printed.code, 130);
    EXPECT_LT(returned - signalled, std::chrono::seconds(7));
    EXPECT_EQ(stops_at_release->load(), 1) << "the locks went while the host still ran";
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(status::read(home_path() / "workspaces" / "acme")->state, "stopped");
}

// SIGINT while the real agent host runs a turn on an adapter that ignores SIGTERM and keeps a
// child in its process group, with the adapter's grace far beyond the hosts' stop bound: at
// the bound the adapter's group is killed, `run` ends with 130 soon after, and neither the
// adapter nor its child is left, nor the lock.
TEST_F(CliRun, ASignalEndsAnAdapterThatIgnoresSigtermTogetherWithItsGroup) {
    namespace agents = vesparol_helper::agents;
    namespace run = vesparol_helper::run;
    using vesparol_testkit::FakeAgent;
    if (auto missing = FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
    FakeWorkspace ws;
    script_workspace(ws);
    ws.serve_hosting();
    vesparol_testkit::HostingService service(ws);
    ws.script_default("GET", "/v1/users/me", Answer::json(Json{{"id", "a1"}}));
    ws.script_default("POST", "/v1/ai/assistant/preamble", Answer::json(Json{{"preamble", "PRE"}}));
    ws.script_default("POST", "/mcp", Answer::empty(401));
    pair(ws.address());

    FakeAgent agent(FakeAgent::Json{{"ignore_sigterm", true},
                                    {"group_child", true},
                                    {"methods",
                                     {{"initialize", FakeAgent::initialize_with_http_tools()},
                                      {"session/prompt", {{"hold", "turn"}}}}}},
                    "claude-agent-acp");
    agents::AgentsConfig linked;
    agents::linked_set(linked.linked, "claude", true);
    linked.programs.claude_acp = agent.program().string();
    ASSERT_TRUE(agents::save(home_path(), linked).has_value());
    ASSERT_TRUE(agents::write_tokens(home_path(), {{ws.address() + " a1", ws.mint_token("a1")}}).has_value());

    // A login shell that hangs, as one whose profile waits on a lock does: each program
    // lookup of the host's tool checks then lasts the lookup's whole limit, one after another,
    // so that blocking work is still under way when the run is told to stop.
    vesparol_testkit::ScopedEnv slow_shell("SHELL", write_script(home_path() / "slow-shell", "exec sleep 60").string());

    const fs::path shared = home_path() / "shared";
    // Longer than the whole test may take: the stop must not wait for it.
    constexpr auto kGrace = std::chrono::seconds(60);
    // What the threads are given to store their rows as the host stops.
    constexpr auto kStoreWait = std::chrono::milliseconds(300);
    wiring->timings.hosts_stop = std::chrono::milliseconds(300);
    wiring->neighbours.host_agents = [shared, kGrace, kStoreWait](const config::Place& place, const config::Config& config,
                                                      const std::string& secret, std::shared_ptr<run::StopFlag> stop,
                                                      std::shared_ptr<status::Reporter> reporter) {
        agents::HostingSetup setup;
        setup.start = agents::agent_host_start(
            [kGrace, kStoreWait](const agents::HostInput& input, vesparol_agent_host::host::Options& options) {
                auto manager = vesparol_agent_host::agent::ManagerOptions::standard(input.data_dir);
                manager.timings.kill_grace = kGrace;
                options.manager = std::move(manager);
                options.timings.store_wait = kStoreWait;
            });
        setup.timings.pass = std::chrono::milliseconds(50);
        setup.timings.step = std::chrono::milliseconds(5);
        setup.shared = shared;
        return agents::spawn(place, config, secret, run::StopFlag::atomic_of(stop), std::move(reporter), setup);
    };
    wiring->neighbours.stop_agents = [](std::chrono::milliseconds bound) { agents::stop_hosting(bound); };
    wiring->neighbours.release_agent_locks = [shared] { agents::release_locks(shared); };

    const fs::path lock = agents::lock_path(shared, ws.address());
    std::chrono::steady_clock::time_point signalled;
    std::thread signaller([&] {
        // Once the host runs, a message of the person's starts the adapter and its turn.
        vesparol_testkit::wait_until([&] { return !ws.requests("POST", "/api/realtime").empty(); },
                                     std::chrono::seconds(20));
        httplib::Client client("127.0.0.1", ws.port());
        client.Post("/api/collections/ai_chat_sessions/records",
                    Json{{"id", "s1"}, {"user", "u1"}, {"backend", {{"kind", "acp"}, {"agent", "a1"}}}}.dump(),
                    "application/json");
        client.Post("/api/collections/ai_chat_messages/records",
                    Json{{"session", "s1"}, {"role", "user"}, {"content", "hello"}, {"seq", 1}, {"extra", Json::object()}}
                        .dump(),
                    "application/json");
        agent.wait_until([&] { return !agent.held().empty(); }, std::chrono::seconds(20));
        signalled = std::chrono::steady_clock::now();
        ::kill(::getpid(), SIGINT);
    });
    auto printed = run_with({"run"}, [&](cli::Context& c) { c.handle_signals = true; });
    auto returned = std::chrono::steady_clock::now();
    signaller.join();

    ASSERT_EQ(agent.held(), std::vector<std::string>{"turn"}) << "the turn never reached the adapter";
    auto starts = agent.starts();
    ASSERT_EQ(starts.size(), 1u);
    const pid_t adapter = starts[0].value("pid", 0);
    const pid_t group_child = starts[0]["children"].value("group", 0);
    ASSERT_GT(adapter, 0);
    ASSERT_GT(group_child, 0);
    EXPECT_EQ(printed.code, 130);
    // Within 7 s of the signal, and with room to spare: after the hosts' stop bound (6 s
    // where nothing shortens it) the way out may add no more than the second left of the 7,
    // whatever the adapter's grace or the blocking work still under way.
    constexpr auto kExitBound = std::chrono::seconds(7);
    const auto after_the_bound = kExitBound - run::Timings{}.hosts_stop;
    EXPECT_LT(returned - signalled, kExitBound);
    EXPECT_LT(returned - signalled, wiring->timings.hosts_stop + after_the_bound);
    EXPECT_TRUE(vesparol_testkit::child_reaped(adapter)) << "the adapter outlived the run";
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return vesparol_testkit::child_reaped(group_child); },
                                             std::chrono::seconds(2)))
        << "the adapter's group child outlived the run";
    EXPECT_TRUE(vesparol_testkit::zombie_children().empty());
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(CliRun, ASignalReportsEveryJobAndReturnsOnlyOnceEverythingHasEnded) {
    namespace run = vesparol_helper::run;
    namespace proc_stream = vesparol_common::proc_stream;
    FakeWorkspace ws;
    script_workspace(ws);
    auto polls = std::make_shared<std::atomic<int>>(0);
    ws.script_default("GET", kNext, [polls](const Recorded&) {
        int n = ++*polls;
        if (n <= 3) return Answer::json(job_answer(fmt::format("j{}", n)));
        return Answer::empty(204).held();
    });
    pair(ws.address());

    auto started = std::make_shared<std::atomic<int>>(0);
    auto child_pid = std::make_shared<std::atomic<pid_t>>(-1);
    auto in_flight = wiring->in_flight;
    seen->action = [=](const Json& job, const run::ActionContext& context) -> vesparol_helper::api::Outcome {
        std::string id = job.value("id", "");
        if (id == "j1") {
            ++*started;
            while (!in_flight->stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return Json{{"ended", "by itself"}};
        }
        if (id == "j2") {
            ++*started;
            while (!context.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return std::unexpected(std::string("asked to stop"));
        }
        proc_stream::Options options;
        options.program = "/bin/sh";
        options.args = {"-c", "trap '' TERM; exec sleep 60"};
        options.pipe_stdout = options.pipe_stderr = false;
        auto child = proc_stream::Child::start(options);
        if (!child) return std::unexpected(child.error());
        vesparol_helper::scripts::Running registered(child->pid());
        child_pid->store(child->pid());
        ++*started;
        (void)child->wait();
        return std::unexpected(std::string("the child ended"));
    };

    // The process's HTTP thread, made on first use and kept, is none of the run's.
    ASSERT_TRUE(vesparol_common::http::Client::create({}));
    std::size_t before = thread_count();
    std::chrono::steady_clock::time_point signalled;
    std::thread signaller([&] {
        vesparol_testkit::wait_until([&] { return started->load() == 3; }, std::chrono::seconds(20));
        signalled = std::chrono::steady_clock::now();
        ::kill(::getpid(), SIGTERM);
    });
    auto printed = run_with({"run"}, [&](cli::Context& c) { c.handle_signals = true; });
    auto returned = std::chrono::steady_clock::now();
    signaller.join();
    // A joined thread can stay listed for a moment after its join; one left running stays.
    vesparol_testkit::wait_until([&] { return thread_count() <= before; }, std::chrono::seconds(10));

    ASSERT_EQ(started->load(), 3);
    EXPECT_EQ(printed.code, 130);
    EXPECT_EQ(thread_count(), before) << "a thread of the run outlived it";
    // The graces and a second, with room for a loaded machine's scheduling: the child would
    // hold the run for a minute if the stop did not kill it.
    const auto bound = vesparol_helper::scripts::Timings{}.kill_after + wiring->timings.stop_report_wait +
                       std::chrono::seconds(1) + std::chrono::seconds(5);
    EXPECT_LT(returned - signalled, bound);
    EXPECT_TRUE(vesparol_testkit::child_reaped(child_pid->load())) << "the child that ignored SIGTERM was left";
    EXPECT_TRUE(vesparol_testkit::zombie_children().empty());

    std::map<std::string, Json> reports;
    for (const auto& request : ws.requests("POST", kFinish)) {
        std::string id = request.path.substr(0, request.path.rfind('/'));
        id = id.substr(id.rfind('/') + 1);
        EXPECT_FALSE(reports.contains(id)) << id << " was reported twice";
        reports[id] = request.json();
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports["j1"], (Json{{"status", "done"}, {"outputs", {{"ended", "by itself"}}}}));
    EXPECT_EQ(reports["j2"], (Json{{"status", "failed"}, {"error", run::kStoppedBeforeFinished}}));
    EXPECT_EQ(reports["j3"]["status"], "failed");
    EXPECT_THAT(reports["j3"]["error"].get<std::string>(),
                ::testing::AnyOf(std::string(run::kStoppedBeforeFinished), std::string("the child ended")));
    ws.release();
}

}  // namespace
