// The agents in the real window: a home paired personally with a workspace on this machine
// that hosts agents, its Claude linked to a fake agent, driven through the window's page as a
// person would.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>


#include <gtest/gtest.h>

#include "src/agents.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_agent.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/fake_workspace_hosting.hpp"
#include "testkit/shell/desktop_session.hpp"
#include "testkit/shell/webdriver_client.hpp"
#include "testkit/wait.hpp"

namespace {

namespace agents = vesparol_helper::agents;
using vesparol_common::json::Json;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::HostingService;
using vesparol_testkit::shell::DesktopSession;
using vesparol_testkit::shell::WebDriverClient;
using namespace std::chrono_literals;

#if defined(VESPAROL_WEBDRIVER)

// The agent takes the board tools over HTTP and keeps every prompt until the test lets it go.
FakeAgent::Json holding_script() {
    return FakeAgent::Json{
        {"methods",
         {{"initialize", FakeAgent::initialize_with_http_tools()},
          {"session/prompt", {{"hold", "prompt"}, {"result", {{"stopReason", "end_turn"}}}}}}}};
}

class DesktopAgents : public ::testing::Test {
protected:
    DesktopAgents() : service(ws, /*agents_on=*/false), agent(holding_script(), "claude-agent-acp") {}

    void SetUp() override {
        if (!session.unavailable().empty()) GTEST_SKIP() << "no display for desktop tests: " << session.unavailable();
        if (auto missing = FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
        ws.serve_hosting();
        // The helper's own publication, beside its hosting.
        ws.script_default("PUT", "/v1/helpers/self/manifest", vesparol_testkit::Answer::json(Json::object()));
        // The board tools' endpoint a session is given (the fake agent never calls it).
        ws.script_default("POST", "/mcp", vesparol_testkit::Answer::empty(401));

        const auto home = session.home() / "helper";
        vesparol_helper::run_testing::pair_place(home, "acme", ws.address());
        agents::AgentsConfig linked;
        agents::linked_set(linked.linked, "claude", true);
        linked.programs.claude_acp = agent.program().string();
        ASSERT_TRUE(agents::save(home, linked).has_value());
        // The agent "a1" was set up on this computer: its token is kept here.
        ASSERT_TRUE(agents::write_tokens(home, {{ws.address() + " a1", ws.mint_token("a1")}}).has_value());

        auto env = session.environment();
        env.push_back("VESPAROL_HELPER_HOME=" + home.string());
        env.push_back("VESPAROL_HELPER_WEBDRIVER=1");
        env.push_back("BROWSER=/bin/true");
        auto started = WebDriverClient::start(env);
        if (!started) GTEST_SKIP() << "no WebDriver for desktop tests: " << started.error();
        driver.emplace(std::move(*started));
    }

    void TearDown() override { agent.release("prompt"); }

    // The page's answer to `script` once `done` holds for it, polled until `limit`; the last
    // answer otherwise.
    template <typename Done>
    Json poll(const std::string& script, Done done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto got = driver->execute(script);
            Json last = got ? *got : Json(got.error());
            if (done(last) || std::chrono::steady_clock::now() >= end) return last;
            std::this_thread::sleep_for(50ms);
        }
    }

    void open_status() {
        ASSERT_TRUE(driver->new_session(VESPAROL_HELPER_EXECUTABLE, {}).has_value());
        const std::string screen = "return document.querySelector('main').dataset.screen;";
        ASSERT_EQ(poll(screen, [](const Json& s) { return s == "status"; }, 20s), "status");
    }

    std::string requests() const { return ws.request_lines(); }
    void post(const std::string& collection, const Json& body) { ws.post_record(collection, body); }

    DesktopSession session;
    FakeWorkspace ws;
    HostingService service;
    FakeAgent agent;
    std::optional<WebDriverClient> driver;
};

const std::string kSwitch = "return document.getElementById('agents-switch').ariaChecked;";

TEST_F(DesktopAgents, TurningTheSwitchOnAsksTheWorkspaceOnceAndTheAgentsStart) {
    open_status();
    ASSERT_EQ(poll(kSwitch, [](const Json& v) { return v == "false"; }, 10s), "false");

    ASSERT_TRUE(driver->execute("document.getElementById('agents-switch').click(); return 1;").has_value());
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return service.agents_on(); }, 10s)) << requests();
    // Once the workspace says the agents are on, the helper hosts them and the switch stays on.
    EXPECT_TRUE(ws.realtime().wait_for_registrations(1, 20s)) << "the host never followed the records\n" << requests();
    EXPECT_EQ(poll(kSwitch, [](const Json& v) { return v == "true"; }, 10s), "true");

    auto puts = ws.requests("PUT", HostingService::kAgents);
    ASSERT_EQ(puts.size(), 1u) << requests();
    EXPECT_EQ(puts[0].json(), (Json{{"on", true}}));
    EXPECT_EQ(puts[0].header("Authorization").value_or(""), "Helper s3cret");
}

TEST_F(DesktopAgents, AChatMessageInTheAgentsHandsShowsItsRowOnTheJobsTab) {
    service.set_agents(true);
    open_status();
    ASSERT_TRUE(ws.realtime().wait_for_registrations(1, 20s)) << "the host never followed the records\n" << requests();
    ASSERT_TRUE(driver->execute("document.querySelector('[data-tab=jobs]').click(); return 1;").has_value());

    post("ai_chat_sessions", Json{{"id", "s1"}, {"user", "u1"}, {"backend", {{"kind", "acp"}, {"agent", "a1"}}}});
    post("ai_chat_messages",
         Json{{"session", "s1"}, {"role", "user"}, {"content", "hello m-001"}, {"seq", 1}, {"extra", Json::object()}});
    ASSERT_TRUE(agent.wait_until([&] { return !agent.held().empty(); }, 15s)) << "the agent was never prompted";

    // The busy row: whether it is busy, and the agent's name at the head of its meta line.
    const std::string rows =
        "return [...document.querySelectorAll('[data-session]')].filter((r) => r.checkVisibility())"
        "  .map((r) => r.dataset.busy + ' | ' + r.querySelector('[data-session-meta]').textContent.split(' · ')[0]);";
    const Json wanted = Json::array({"true | Ada"});
    EXPECT_EQ(poll(rows, [&](const Json& v) { return v == wanted; }, 15s), wanted) << requests();
    EXPECT_EQ(poll("return document.querySelector('[data-busy-count]').textContent;",
                   [](const Json& v) { return v == "1"; }, 5s),
              "1");
}

#endif

}  // namespace
