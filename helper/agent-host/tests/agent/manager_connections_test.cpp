#include "agent-host/src/agent/manager.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/tests/agent/manager_fixture.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_agent.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"
#include "agent-host/src/rt/timeout.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace agent = vesparol_agent_host::agent;
namespace programs = vesparol_agent_host::programs;
namespace rt = vesparol_agent_host::rt;
using agent::Json;
using agent::RuntimeKey;
using vesparol_agent_host::manager_testing::OneFolderLookup;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::process_dead;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using Clock = std::chrono::steady_clock;

using Manager = vesparol_agent_host::manager_testing::ManagerFixture;
using vesparol_agent_host::manager_testing::GeminiPlatform;

Json env_of(const FakeAgent& fake) { return fake.starts().back()["env"]; }

TEST_F(Manager, ArgvAndEnvironmentPerBrand) {
    auto& claude = fake("claude-agent-acp");
    auto& codex = fake("codex-acp");
    auto& grok = fake("grok");
    auto& cursor = fake("agent");
    auto& server = fake("agy-acp-server");
    installers_->server = server.program();
    env_.set("GEMINI_API_KEY", std::nullopt);
    auto platform = std::make_shared<GeminiPlatform>();
    platform_ = platform;

    ASSERT_TRUE(ensure(RuntimeKey::of("claude", "", "")));
    auto env = env_of(claude);
    EXPECT_EQ(claude.starts().back()["argv"], Json::array());
    EXPECT_EQ(env["PATH"], lookup_.programs()->launch_path());
    EXPECT_EQ(env["ANTHROPIC_MODEL"], "fable");
    EXPECT_FALSE(env.contains("CLAUDE_CODE_EFFORT_LEVEL"));
    EXPECT_EQ(env["VESPAROL_AGENT_HOST"], "1");

    ASSERT_TRUE(ensure(RuntimeKey::of("codex", "", "")));
    EXPECT_EQ(env_of(codex)["INITIAL_AGENT_MODE"], "read-only");
    EXPECT_FALSE(env_of(codex).contains("CODEX_CONFIG"));
    ASSERT_TRUE(ensure(RuntimeKey::of("codex", "gpt-x", "high")));
    EXPECT_EQ(env_of(codex)["CODEX_CONFIG"], R"({"model":"gpt-x","model_reasoning_effort":"high"})");

    ASSERT_TRUE(ensure(RuntimeKey::of("grok", " m1 ", "")));
    EXPECT_EQ(grok.starts().back()["argv"],
              Json::parse(R"(["--no-auto-update","agent","--no-leader","--model","m1","stdio"])"));
    EXPECT_EQ(env_of(grok)["VESPAROL_AGENT_HOST"], "1");

    ASSERT_TRUE(ensure(RuntimeKey::of("cursor", "", "high")));
    EXPECT_EQ(cursor.starts().back()["argv"], Json::parse(R"(["--approve-mcps","--trust","acp"])"));
    EXPECT_EQ(env_of(cursor)["NO_OPEN_BROWSER"], "1");
    auto cursor_env = env_of(cursor);
    for (const auto& [name, value] : cursor_env.items()) EXPECT_NE(value, "high") << name;

    ASSERT_TRUE(ensure(RuntimeKey::of("antigravity", "", "")));
    EXPECT_EQ(env_of(server)["NO_BROWSER"], "true");
    EXPECT_EQ(env_of(server)["GEMINI_API_KEY"], "platform-gemini");

    // Present but empty: inherited, and the platform is not asked.
    env_.set("GEMINI_API_KEY", "");
    ASSERT_TRUE(ensure(RuntimeKey::of("antigravity", "m", "")));
    EXPECT_EQ(env_of(server)["GEMINI_API_KEY"], "");
    EXPECT_EQ(platform->asked.load(), 1) << "asked for the first start only";
}

TEST_F(Manager, ReusesALiveKeyWithoutLaunchingOrLogging) {
    auto& claude = fake("claude-agent-acp");
    ASSERT_TRUE(ensure(RuntimeKey::of("claude", "fable", "")));
    auto lines = agent_lines();
    ASSERT_TRUE(ensure(RuntimeKey::of("claude", "fable", "")));
    EXPECT_EQ(claude.starts().size(), 1u);
    EXPECT_EQ(agent_lines(), lines);
}

TEST_F(Manager, CapClosesTheLongestIdleUnlessBusyOrSpared) {
    auto& claude = fake("claude-agent-acp",
                        Json::parse(R"({"methods":{"initialize":{"result":{"protocolVersion":1,)"
                                    R"("agentCapabilities":{"sessionCapabilities":{"close":{}}}}}}})"));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(ensure(RuntimeKey::of("claude", "m" + std::to_string(i), "")));
    // m0 is the longest idle, but it is the last-used key and can close sessions: spared.
    edit_state([](agent::ManagerState& state) { state.last_key = RuntimeKey::of("claude", "m0", ""); });
    ASSERT_TRUE(ensure(RuntimeKey::of("claude", "m6", "")));
    EXPECT_EQ(agent_lines(), std::vector<std::string>{
                                 "[vesparol agent] 6 adapters resident, closing the longest-idle one (claude)"});
    auto report = manager().status();
    ASSERT_EQ(report["runtimes"].size(), 6u);
    for (const auto& row : report["runtimes"]) EXPECT_NE(row["model"], "m1");

    // Every resident busy: the next key starts anyway and seven are resident.
    for (const auto& row : report["runtimes"])
        add_session("s-" + row["model"].get<std::string>(), RuntimeKey::of("claude", row["model"].get<std::string>(), ""), true);
    ASSERT_TRUE(ensure(RuntimeKey::of("claude", "m7", "")));
    EXPECT_EQ(resident(), 7u);
    EXPECT_EQ(agent_lines().size(), 1u);
    EXPECT_EQ(claude.starts().size(), 8u);
}

TEST_F(Manager, GrokRestartsOnAChangedSignIn) {
    auto& grok = fake("grok");
    root_.write("grok-auth.json", "{}");
    fs::last_write_time(root_.path() / "grok-auth.json", fs::file_time_type::clock::now() - 1h);
    auto key = RuntimeKey::of("grok", "", "");
    ASSERT_TRUE(ensure(key));
    ASSERT_TRUE(ensure(key));
    EXPECT_EQ(grok.starts().size(), 1u) << "unchanged sign-in: reused";

    fs::last_write_time(root_.path() / "grok-auth.json", fs::file_time_type::clock::now());
    add_session("busy-other", key, true);
    ASSERT_TRUE(ensure(key));
    EXPECT_EQ(grok.starts().size(), 1u) << "another session on the key is busy";
    ASSERT_TRUE(ensure(key, "busy-other"));
    EXPECT_EQ(grok.starts().size(), 2u) << "the caller's own busy session does not hold the restart";
    EXPECT_THAT(agent_lines(), testing::Contains("[vesparol agent] Grok Build was signed in again, restarting it on "
                                                 "the new sign-in"));
    EXPECT_TRUE(process_dead(grok.starts().front()["pid"].get<int>()));
}

// The limits are checked when the quiet-limit timer fires. The chatty adapter is a shell
// that writes its first line at once, so that a slow start of Node.js on a loaded machine
// cannot pass for silence.
TEST_F(Manager, WatchdogFailsSilentAndChattyAdapters) {
    timings_.quiet_limit = 600ms;
    timings_.total_limit = 2000ms;
    fake("claude-agent-acp", Json::parse(R"({"methods":{"initialize":{"never":true}}})"));
    EXPECT_EQ(ensure(RuntimeKey::of("claude", "fable", "")).error(),
              "agent initialize failed: the agent adapter did not answer in time");

    fs::remove(search_.path() / "claude-agent-acp");
    vesparol_testkit::write_script(search_.path() / "claude-agent-acp",
                                   "while :; do echo tick >&2; sleep 0.1; done");
    lookup_.programs()->clear_cache();
    auto began = Clock::now();
    EXPECT_EQ(ensure(RuntimeKey::of("claude", "fable", "")).error(),
              "agent initialize failed: the agent adapter never answered");
    EXPECT_GE(Clock::now() - began, timings_.total_limit);
    EXPECT_EQ(resident(), 0u);
}

TEST_F(Manager, ProtocolVersionRefusals) {
    auto& claude = fake("claude-agent-acp", Json::parse(R"({"methods":{"initialize":{"result":{"protocolVersion":2}}}})"));
    EXPECT_EQ(ensure(RuntimeKey::of("claude", "fable", "")).error(),
              "agent speaks ACP protocol version 2, this app requires 1");
    claude.set_script(Json::parse(R"({"methods":{"initialize":{"result":{"protocolVersion":"1"}}}})"));
    EXPECT_EQ(ensure(RuntimeKey::of("claude", "fable", "")).error(),
              "agent speaks ACP protocol version 0, this app requires 1");
    for (const auto& start : claude.starts())
        EXPECT_TRUE(FakeAgent::Json(start).contains("pid"));
    EXPECT_TRUE(claude.wait_until([&] {
        for (const auto& start : claude.starts())
            if (!process_dead(start["pid"].get<int>())) return false;
        return true;
    }));
}

TEST_F(Manager, AFailedStartsCloseNeverRemovesTheNextConnection) {
    auto& claude = fake("claude-agent-acp", Json::parse(R"({"methods":{"initialize":{"exit":3}}})"));
    auto key = RuntimeKey::of("claude", "fable", "");
    EXPECT_EQ(ensure(key).error(), "agent initialize failed: agent exited before responding");
    claude.set_script(Json::object());
    ASSERT_TRUE(ensure(key));
    std::uint64_t failed = 0;
    edit_state([&](agent::ManagerState& state) {
        failed = state.connections.at(key).generation - 1;
        EXPECT_EQ(state.generation, failed + 1) << "the failed start took a number of its own";
    });
    block_on(runtime_, manager().note_runtime_exit(failed));
    EXPECT_EQ(resident(), 1u);
    std::uint64_t live = 0;
    edit_state([&](agent::ManagerState& state) { live = state.connections.at(key).generation; });
    block_on(runtime_, manager().note_runtime_exit(live));
    EXPECT_EQ(resident(), 0u);
}

TEST_F(Manager, StderrTailKeepsFiftyRedactedLines) {
    std::string lines;
    for (int i = 1; i <= 51; ++i) lines += (i > 1 ? "," : "") + fmt::format("\"line {} vp_secret{}\"", i, i);
    fake("claude-agent-acp", Json::parse(R"({"stderr":{"lines":[)" + lines + "]}}"));
    ASSERT_TRUE(ensure(RuntimeKey::of("claude", "fable", "")));
    Json report;
    ASSERT_TRUE(fakes_.front()->wait_until([&] {
        report = manager().status();
        return report["last_stderr"].size() == 50 && report["last_stderr"].back() == "line 51 vp_[redacted]";
    }));
    EXPECT_EQ(report["last_stderr"].front(), "line 2 vp_[redacted]");
    std::lock_guard lock(log_mutex_);
    EXPECT_THAT(log_, testing::Contains("[vesparol agent stderr] line 1 vp_[redacted]"));
    for (const auto& line : log_) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(Manager, StatusBusyDuringAHandshakeThenDeadAdaptersDropped) {
    const std::string empty =
        R"({"brand":"claude","running":false,"sessions":[],"runtimes":[],"mcp_server":"vesparol-session",)"
        R"("config":{"model":"","effort":""},"capacity":{"running":0},"pending_permissions":[],)"
        R"("pending_elicitations":[]})";
    auto& claude = fake("claude-agent-acp", Json::parse(R"({"methods":{"initialize":{"delay_ms":1500}}})"));
    manager();
    auto pending = rt::spawn(runtime_, ensure_task(manager_, RuntimeKey::of("claude", "fable", ""), std::nullopt));
    ASSERT_TRUE(claude.wait_until([&] { return !claude.starts().empty(); }));
    // Before any full report: the initial object, marked busy last.
    EXPECT_EQ(manager().status().dump(),
              R"({"brand":"claude","running":false,"sessions":[],"config":{"model":"","effort":""},)"
              R"("capacity":{"running":0},"busy":true})");
    auto joined = block_on(runtime_, pending.join());
    ASSERT_TRUE(joined && *joined);

    auto report = manager().status();
    EXPECT_EQ(report["running"], true);
    EXPECT_EQ(report["agent_info"], nullptr);
    // A dead adapter is dropped by the next full report, which is then the empty one.
    ::kill(claude.starts().back()["pid"].get<int>(), SIGKILL);
    ASSERT_TRUE(claude.wait_until([&] { return manager().status()["running"] == false; }));
    EXPECT_EQ(manager().status().dump(), empty);

    // During a handshake the last full report comes back marked busy.
    claude.set_script(Json::parse(R"({"methods":{"initialize":{"delay_ms":1000}}})"));
    pending = rt::spawn(runtime_, ensure_task(manager_, RuntimeKey::of("claude", "fable", ""), std::nullopt));
    ASSERT_TRUE(claude.wait_until([&] { return claude.starts().size() == 2; }));
    EXPECT_EQ(manager().status().dump(), empty.substr(0, empty.size() - 1) + R"(,"busy":true})");
    joined = block_on(runtime_, pending.join());
    ASSERT_TRUE(joined && *joined);
}

TEST_F(Manager, ShutdownEndsIgnoringAdaptersOneAfterTheOther) {
    auto& claude = fake("claude-agent-acp", Json::parse(R"({"ignore_sigterm":true})"));
    for (auto model : {"a", "b", "c"}) ASSERT_TRUE(ensure(RuntimeKey::of("claude", model, "")));
    add_session("s1", RuntimeKey::of("claude", "a", ""), false);
    manager().set_alias("new", "old");
    manager().set_child("child", {"s1"});
    auto began = Clock::now();
    auto stopping = rt::spawn(runtime_, manager_->shutdown());
    // Busy while it ends them (three graces long).
    vesparol_testkit::wait_until([&] { return manager().status()["busy"] == true; });
    EXPECT_EQ(manager().status()["busy"], true);
    block_on(runtime_, stopping.join());
    EXPECT_GE(Clock::now() - began, 3 * timings_.kill_grace);
    for (const auto& start : claude.starts()) EXPECT_TRUE(process_dead(start["pid"].get<int>()));
    auto report = manager().status();
    EXPECT_EQ(report["running"], false);
    EXPECT_EQ(report["sessions"], Json::array());
    EXPECT_TRUE(manager().aliases().empty());
    EXPECT_EQ(manager().children().size(), 1u);
    claude.set_script(Json::object());
    EXPECT_TRUE(ensure(RuntimeKey::of("claude", "a", "")));
}

TEST_F(Manager, KillConnectionEndsTheGroupButNotOwnGroups) {
    auto& claude = fake("claude-agent-acp", Json::parse(R"({"group_child":true,"own_group_child":true})"));
    auto key = RuntimeKey::of("claude", "fable", "");
    ASSERT_TRUE(ensure(key));
    agent::Connection taken;
    edit_state([&](agent::ManagerState& state) {
        taken = std::move(state.connections.at(key));
        state.connections.erase(key);
    });
    block_on(runtime_, agent::kill_connection(std::move(taken), timings_.kill_grace));
    auto start = claude.starts().back();
    EXPECT_TRUE(process_dead(start["pid"].get<int>()));
    EXPECT_TRUE(claude.wait_until([&] { return process_dead(start["children"]["group"].get<int>()); }));
    EXPECT_FALSE(process_dead(start["children"]["own"].get<int>()));
    // An empty connection (already reaped, nothing to signal) is dropped quietly.
    block_on(runtime_, agent::kill_connection(agent::Connection{}, timings_.kill_grace));
}

TEST_F(Manager, AHeldHandshakeBlocksNobodyElse) {
    auto& claude = fake("claude-agent-acp");
    auto live = RuntimeKey::of("claude", "live", "");
    ASSERT_TRUE(ensure(live));
    claude.set_script(Json::parse(R"({"methods":{"initialize":{"hold":"handshake"}}})"));
    auto held = RuntimeKey::of("claude", "held", "");
    auto first = rt::spawn(runtime_, ensure_task(manager_, held, std::nullopt));
    auto second = rt::spawn(runtime_, ensure_task(manager_, held, std::nullopt));
    ASSERT_TRUE(claude.wait_until([&] { return claude.held().size() == 1; }));

    // The handshake stays held until released, so each of these finishing with the starts
    // still open shows it waited for no part of it. Should one wait anyway, the hold ends
    // after a while, the starts finish first, and the checks below fail instead of hanging.
    std::jthread unblock([&](std::stop_token stop) {
        for (int i = 0; i < 300 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
        claude.release("handshake");
    });
    EXPECT_EQ(manager().status()["busy"], true);
    block_on(runtime_, manager().note_runtime_exit(987654));
    EXPECT_TRUE(ensure(live));
    EXPECT_FALSE(first.is_finished());
    EXPECT_FALSE(second.is_finished());
    unblock.request_stop();

    auto a = block_on(runtime_, first.join());
    auto b = block_on(runtime_, second.join());
    ASSERT_TRUE(a && *a);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(claude.starts().size(), 2u) << "the second caller shared the one start";
    EXPECT_EQ(resident(), 2u);
}

TEST_F(Manager, ConnectNormalisesAndRemembersTheKey) {
    fake("claude-agent-acp");
    auto init = block_on(runtime_, manager().connect(std::nullopt));
    ASSERT_TRUE(init) << init.error();
    EXPECT_EQ((*init)["protocolVersion"], 1);
    edit_state([](agent::ManagerState& state) { EXPECT_EQ(state.last_key, RuntimeKey::of("claude", "fable", "")); });
    EXPECT_EQ(block_on(runtime_, manager().connect(RuntimeKey::of("Claude", "", ""))).error(),
              "unsupported agent brand `Claude`");
    EXPECT_EQ(block_on(runtime_, manager().connect(RuntimeKey::of("cursor", "x", ""))).error(),
              "the Cursor CLI `agent` was not found on this computer. Install it from https://cursor.com/cli, or set "
              "its full path in Vesparol Settings.");
    edit_state([](agent::ManagerState& state) { EXPECT_EQ(state.last_key, RuntimeKey::of("cursor", "x", "")); });
}

// Eight keys asked for while six starts hold every slot: starts count toward the cap, and a
// start that finds every slot taken by starts waits for one of them to end, then closes the
// longest-idle adapter. The test opens the first handshakes one at a time.
TEST_F(Manager, EightKeysAtOnceKeepTheCap) {
    // The held handshakes say nothing while they wait: on a loaded machine the six starts
    // one after another outlast the fixture's short watchdog, whose failures would free the
    // slots this test needs held.
    timings_.quiet_limit = 600s;
    timings_.total_limit = 600s;
    auto& claude = fake("claude-agent-acp");
    manager();
    auto gate = [&](int n) { return root_.path() / fmt::format("answer-m{}", n); };
    auto open_gate = [&](int n) { std::ofstream(gate(n)).put('\n'); };
    std::vector<rt::JoinHandle<std::expected<void, std::string>>> asked;
    auto ask = [&](int n) {
        asked.push_back(rt::spawn(runtime_, ensure_task(manager_, RuntimeKey::of("claude", fmt::format("m{}", n), ""),
                                                        std::nullopt)));
    };
    // Each start reads its own script: the next is set once the last one has started.
    for (int n = 0; n < 6; ++n) {
        claude.set_script(Json{{"methods", {{"initialize", {{"wait_for_file", gate(n).string()}}}}}});
        ask(n);
        ASSERT_TRUE(claude.wait_until([&] { return claude.starts().size() == static_cast<std::size_t>(n + 1); }));
    }
    claude.set_script(Json::object());
    ask(6);
    ask(7);
    const std::string closing = "[vesparol agent] 6 adapters resident, closing the longest-idle one (claude)";
    // m0 answers first, then m1: each is the longest-idle (the only) resident when a waiting
    // start looks again.
    for (int n = 0; n < 2; ++n) {
        open_gate(n);
        // Six adapters starting at once on a busy two-core machine, beside other suites' own,
        // can take half a minute and more to answer: the wait ends as soon as the line is there.
        ASSERT_TRUE(claude.wait_until([&] { return agent_lines().size() == static_cast<std::size_t>(n + 1); },
                                      std::chrono::seconds(90)))
            << "no adapter closed for the cap after m" << n << " answered";
    }
    for (int n = 2; n < 6; ++n) open_gate(n);
    for (auto& one : asked) {
        auto joined = block_on(runtime_, one.join());
        ASSERT_TRUE(joined.has_value());
        EXPECT_TRUE(joined->has_value()) << joined->error();
    }
    EXPECT_EQ(claude.starts().size(), 8u);
    EXPECT_LE(running_adapters(claude).size(), 6u);
    EXPECT_EQ(resident(), 6u);
    EXPECT_EQ(agent_lines(), std::vector<std::string>(2, closing));
    std::map<std::string, pid_t> running;
    claude.wait_until([&] {
        running = running_adapters(claude);
        return running.size() == 6;
    });
    EXPECT_EQ(running.size(), 6u);
    EXPECT_FALSE(running.contains("m0"));
    EXPECT_FALSE(running.contains("m1"));
}

// The manager dropped (with its caller's task) while an adapter starts and while an adapter
// closed for the cap is in its grace: what the manager ran ends with it. Once the run time
// has stopped, no adapter runs or waits to be reaped, and no descriptor or thread is left.
TEST_F(Manager, ADroppedManagerLeavesNothingBehind) {
    timings_.kill_grace = 60s;
    timings_.quiet_limit = 60s;
    timings_.total_limit = 120s;
    // The run time's own descriptors (its reactor's) are made by its first timer.
    block_on(runtime_, vesparol_testkit::sleep_for(1ms));
    const std::size_t descriptors = vesparol_testkit::open_descriptor_count();
    auto& claude = fake("claude-agent-acp", Json{{"ignore_sigterm", true}});
    for (int n = 0; n < 6; ++n) ASSERT_TRUE(ensure(RuntimeKey::of("claude", fmt::format("m{}", n), "")));
    claude.set_script(Json{{"ignore_sigterm", true}, {"methods", {{"initialize", {{"never", true}}}}}});
    auto starting = rt::spawn(runtime_, ensure_task(manager_, RuntimeKey::of("claude", "m6", ""), std::nullopt));
    ASSERT_TRUE(claude.wait_until([&] { return claude.starts().size() == 7; }));
    ASSERT_TRUE(claude.wait_until([&] { return agent_lines().size() == 1; })) << "m0 was not closed for the cap";

    starting = {};
    manager_.reset();
    std::vector<pid_t> adapters;
    for (const auto& start : claude.starts()) adapters.push_back(start["pid"].get<pid_t>());
    // Each adapter killed and reaped while the run time still runs, its descriptors closed.
    vesparol_testkit::wait_until(
        [&] {
            return std::all_of(adapters.begin(), adapters.end(), [](pid_t pid) { return vesparol_testkit::child_reaped(pid); }) &&
                   vesparol_testkit::open_descriptor_count() <= descriptors;
        },
        20s);
    for (pid_t pid : adapters) EXPECT_TRUE(vesparol_testkit::child_reaped(pid)) << pid;
    stop_runtime();
    EXPECT_TRUE(vesparol_testkit::zombie_children().empty());
    EXPECT_LE(vesparol_testkit::open_descriptor_count(), descriptors);
    EXPECT_LE(vesparol_testkit::thread_count(), threads_before_);
}

}  // namespace
