/*
 * Checks how a model is picked from a session's model block, how agents are marked as having a
 * token, and how the workspace's tool endpoint is probed. The probe tests talk to a loopback
 * workspace: a test scripts the answers, probe() runs the request to its end, and the recorded
 * requests and the time taken show how many attempts were made. ToolProbe shortens the attempt
 * limit and the pause, so that even two failed attempts end quickly.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/tests/setup/setup_fixture.hpp"
#include "testkit/loopback.hpp"
#include "testkit/wait.hpp"

namespace vesparol_agent_host::setup_testing {
namespace {

using namespace std::chrono_literals;

// Compared as text with the body that was sent, so the order of the keys and the missing spaces
// count too.
constexpr std::string_view kProbeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"vesparol-agent-host","version":"0.1.0"}}})";

TEST(SupportedModel, ASessionsOwnChoiceStandsUnlessItIsNotAvailable) {
    const Json available = Json::array({{{"modelId", "opus[1m]"}}, {{"modelId", "sonnet"}}});
    struct Case {
        std::string requested;
        Json block;
        std::string model;
    };
    // An empty request gives an empty model as long as the current one is listed, or the list is
    // missing, empty or not an array. If a usable list lacks the current model, the entry at its
    // head is used without the bracketed suffix, so `opus[1m]` becomes `opus`. A request such as
    // haiku is returned unchanged even when it is not listed.
    const Case cases[] = {
        {"", Json::object(), ""},
        {"", {{"availableModels", Json::array()}, {"currentModelId", "opus"}}, ""},
        {"", {{"availableModels", available}, {"currentModelId", "sonnet"}}, ""},
        {"", {{"availableModels", available}, {"currentModelId", "opus[1m]"}}, ""},
        {"", {{"availableModels", available}, {"currentModelId", "haiku"}}, "opus"},
        {"", {{"availableModels", available}}, "opus"},
        {"", {{"availableModels", "opus"}}, ""},
        {"", nullptr, ""},
        {"haiku", {{"availableModels", available}, {"currentModelId", "sonnet"}}, "haiku"},
        {"haiku", nullptr, "haiku"},
    };
    for (const auto& c : cases) EXPECT_EQ(setup::supported_model(c.requested, c.block), c.model) << c.block.dump();
}

TEST(MarkAgents, CopiesTheAgentsWithATextIdAndSaysWhetherATokenIsHeld) {
    FakeHostEnv env;
    // The second token belongs to another workspace, so a2 must be marked false although a token
    // with its id is held.
    env.put_token("https://w.example", "a1", "vp_a1");
    env.put_token("https://other.example", "a2", "vp_a2");
    Json agents = Json::array({{{"id", "a1"}, {"name", "One"}, {"has_token", false}},
                               {{"id", "a2"}},
                               {{"id", 7}},
                               "a3",
                               {{"name", "no id"}}});
    auto marked = setup::mark_agents(agents, env, "https://w.example");
    // The number 7, the bare string and the entry without an id are dropped. For a1 the incoming
    // false is overwritten, and for a2 the missing field is added.
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_EQ(marked[0], (Json{{"id", "a1"}, {"name", "One"}, {"has_token", true}}));
    EXPECT_EQ(marked[1], (Json{{"id", "a2"}, {"has_token", false}}));
    // Anything but an array counts as having no agents, and is not an error.
    EXPECT_TRUE(setup::mark_agents(Json::object(), env, "https://w.example").empty());
    EXPECT_TRUE(setup::mark_agents(nullptr, env, "https://w.example").empty());
}

class ToolProbe : public SetupFixture {
protected:
    // The timings are public to the tests through the member below, so a test can still change
    // them before it calls probe().
    ToolProbe() {
        timings.probe_attempt = 500ms;
        timings.probe_pause = 300ms;
    }
    // An empty url stands for the fixture workspace's own endpoint; a test passes one only to
    // reach somewhere else.
    std::expected<void, std::string> probe(std::string url = "") {
        if (url.empty()) url = ws.address() + "/mcp";
        return run(setup::tools_reachable(std::move(url), "vp_tool", timings));
    }
    setup::Timings timings;
};

TEST_F(ToolProbe, PostsTheInitializeRequestWithTheTokenAndBothAcceptedForms) {
    ws.script("POST", "/mcp", Answer::empty(200));
    ASSERT_TRUE(probe());
    auto asked = ws.requests("POST", "/mcp");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].body, kProbeBody);
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer vp_tool");
    EXPECT_EQ(asked[0].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
}

TEST_F(ToolProbe, AnyAnswerButAServerErrorIsReachable) {
    // A refusal such as 401 or 404 still proves that something answers there. The requests are
    // cleared for each status, so the count of one shows that none of these answers leads to a
    // second attempt.
    for (int status : {200, 202, 400, 401, 404, 405, 499}) {
        ws.clear_requests();
        ws.script("POST", "/mcp", Answer::json(status, {{"error", "x"}}));
        EXPECT_TRUE(probe()) << status;
        EXPECT_EQ(ws.requests().size(), 1u) << status;
    }
}

TEST_F(ToolProbe, TwoServerErrorsFailAfterThePause) {
    // A default answer serves every attempt, while script() below lines up one answer per request.
    ws.script_default("POST", "/mcp", Answer::empty(503));
    auto started = std::chrono::steady_clock::now();
    auto probed = probe();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), "vesparol tools unreachable: the workspace answered 503");
    EXPECT_EQ(ws.requests("POST", "/mcp").size(), 2u);
    // Only a lower bound is checked, as a slow machine may take longer. Two requests without the
    // pause between them would be too quick.
    EXPECT_GE(took, timings.probe_pause);
}

TEST_F(ToolProbe, AServerErrorThenAnAnswerIsReachable) {
    // The two answers are used in this order: the first attempt gets the 500, and the one after
    // the pause gets the 200.
    ws.script("POST", "/mcp", Answer::empty(500));
    ws.script("POST", "/mcp", Answer::empty(200));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(probe());
    EXPECT_GE(std::chrono::steady_clock::now() - started, timings.probe_pause);
    EXPECT_EQ(ws.requests("POST", "/mcp").size(), 2u);
}

TEST_F(ToolProbe, AClosedPortIsNoConnection) {
    // Nothing listens on this port, so the connection itself fails and the message names no
    // status.
    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);
    auto probed = probe("http://127.0.0.1:" + std::to_string(*port) + "/mcp");
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), "vesparol tools unreachable: no connection");
}

TEST_F(ToolProbe, AHeldAnswerIsNoAnswerInTimeTwice) {
    ws.script_default("POST", "/mcp", Answer::empty(200).held());
    auto probed = probe();
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), "vesparol tools unreachable: no answer in time");
    // The server notes a request on its own thread; a held one may be noted after the client gave up.
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return ws.requests("POST", "/mcp").size() >= 2u; }));
    // The wait above ends at two or more, so this line is what rules out a third request noted by
    // then.
    EXPECT_EQ(ws.requests("POST", "/mcp").size(), 2u);
}

TEST_F(ToolProbe, AnEventStreamHeldOpenIsReachableAtOnce) {
    // Generous attempt limit: the stream must be judged by its status line, not waited out.
    timings.probe_attempt = 10s;
    ws.script_default("POST", "/mcp", Answer::streamed({"event: message\n"}, "text/event-stream").held());
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(probe());
    // One second is a tenth of the attempt limit, so a probe that waited for the held body to end
    // could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace vesparol_agent_host::setup_testing
