// The connection against a real agent process: the fake agent on the public ACP SDK, whose
// own validation checks our frames, started and ended as adapters are.
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent-host/src/acp/acp.hpp"
#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/rt/child.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/proc.hpp"
#include "agent-host/tests/acp/acp_peer.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_agent.hpp"
#include "testkit/process_helpers.hpp"

namespace {

using namespace std::chrono_literals;
namespace rt = vesparol_agent_host::rt;
namespace acp = vesparol_agent_host::agent::acp;
namespace agent_rt = vesparol_agent_host::agent::runtime;
using agent_rt::AgentEvent;
using agent_rt::Json;
using vesparol_agent_host_tests::next_event_within;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeAgent;
using Result = std::expected<Json, std::string>;
using Clock = std::chrono::steady_clock;

// Given to the connection at its start in launch() and expected back in its Closed event, which
// shows which connection that event belongs to.
constexpr std::uint64_t kGeneration = 3;

// The shared pointer is a parameter, so the coroutine's own frame keeps the optional alive until
// the adapter has ended. The child is moved out of the optional, which stays engaged with a
// moved-from value; end() resets it afterwards.
rt::Task<void> end_adapter(std::shared_ptr<std::optional<rt::Child>> child, std::chrono::milliseconds grace) {
    auto end = agent_rt::end_adapter(std::move(**child), grace);
    co_await std::move(end);
}

// Holds one adapter process and one connection at a time. A test calls launch(), then request()
// and next_event() from its own thread while the run time does the work, and end() either itself
// or through TearDown.
class RuntimeWithFakeAgent : public testing::Test {
protected:
    void SetUp() override {
        if (auto missing = FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
        // With the default action, a write to an agent that has exited would kill the whole test
        // program with SIGPIPE. Ignored, the same write comes back as an error.
        vesparol_common::proc::ignore_sigpipe();
    }
    void TearDown() override {
        // The adapter ends first, while the connection is still there to see its output close;
        // after a skip or an earlier end() no child is stored and this returns at once.
        end(2s);
        connection_.reset();
    }

    void launch(const FakeAgent& agent) {
        auto child = rt::Child::spawn(runtime_.executor(), {.program = agent.program().string(),
                                                           .pipe_stdin = true,
                                                           .pipe_stdout = true});
        ASSERT_TRUE(child.has_value()) << child.error();
        auto [sender, receiver] = rt::channel<AgentEvent>();
        events_ = std::move(receiver);
        // Both pipe ends are taken out of the child before it is moved into child_: from here the
        // connection has the streams and child_ has the process.
        connection_ = agent_rt::Runtime::start(runtime_.executor(), std::move(*child->take_stdout()),
                                               std::move(*child->take_stdin()), std::move(sender), kGeneration);
        *child_ = std::move(*child);
    }
    // Ends the adapter as the connection layer does and waits for the connection to close.
    void end(std::chrono::milliseconds grace) {
        // Makes a second call harmless, so a test may end its adapter and leave TearDown as it is.
        if (!*child_) return;
        block_on(runtime_, end_adapter(child_, grace));
        // Moving the child out did not empty the optional. Without this reset the next end() would
        // try to end a moved-from child.
        child_->reset();
        // The connection notices the end of the output on the run time's threads, some time after
        // the process has gone, so its state is polled. The limit turns a connection that stays
        // open into a failed check in the test instead of a hang.
        auto until = Clock::now() + 20s;
        while (connection_ && connection_->is_alive() && Clock::now() < until) std::this_thread::sleep_for(2ms);
    }

    // Blocks the test thread until the answer, an error or the 20 s limit. It suits requests the
    // agent can answer unaided; one that waits for something the test does next has to be spawned
    // instead.
    Result request(std::string method, Json params) {
        return block_on(runtime_, connection_->request(std::move(method), std::move(params), 20s));
    }
    std::optional<AgentEvent> next_event() { return block_on(runtime_, next_event_within(&events_, 20s)); }

    rt::Runtime runtime_;
    rt::Receiver<AgentEvent> events_;
    // Shared because end_adapter() runs as a coroutine and needs its own hold on the slot while it
    // takes the child out.
    std::shared_ptr<std::optional<rt::Child>> child_ = std::make_shared<std::optional<rt::Child>>();
    std::shared_ptr<agent_rt::Runtime> connection_;
};

}  // namespace

// The handshake, a session and a prompt whose permission request we answer: the SDK accepts
// each of our frames, and the agent echoes the answer it received.
TEST_F(RuntimeWithFakeAgent, APromptWithAnAnsweredPermission) {
    const Json options = Json::array({Json{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}});
    // The script makes the prompt send two updates, then ask for permission, and answer the prompt
    // after that.
    FakeAgent agent(Json{{"methods",
                          {{"session/prompt",
                            {{"updates", 2},
                             {"permission", {{"toolCall", {{"toolCallId", "t1"}, {"title", "Run ls"}}}, {"options", options}}}}}}}});
    launch(agent);

    auto hello = request("initialize", acp::initialize_params_with("0.1.0", true));
    ASSERT_TRUE(hello.has_value()) << hello.error();
    EXPECT_EQ((*hello)["protocolVersion"], 1);
    auto session = request("session/new", acp::session_params("/tmp", Json::array(), {}, std::nullopt));
    ASSERT_EQ(session, Result(Json{{"sessionId", "fake-session-1"}}));

    Json prompt{{"sessionId", "fake-session-1"}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}};
    // Spawned, not blocked on: the prompt cannot finish before the permission is answered further
    // down, and that is done by this same thread.
    auto turn = rt::spawn(runtime_.executor(), connection_->request("session/prompt", prompt, std::nullopt));
    for (int n = 0; n < 2; ++n) {
        auto update = next_event();
        ASSERT_TRUE(update && std::holds_alternative<AgentEvent::Update>(update->kind));
        EXPECT_EQ(std::get<AgentEvent::Update>(update->kind).params["update"]["content"]["text"], "update " + std::to_string(n));
    }
    auto asked = next_event();
    ASSERT_TRUE(asked && std::holds_alternative<AgentEvent::Permission>(asked->kind));
    const Json& permission = std::get<AgentEvent::Permission>(asked->kind).request;
    EXPECT_EQ(permission["sessionId"], "fake-session-1");
    EXPECT_EQ(permission["options"], options);
    // The key is the request's id as text. The same string lists the request as pending and names
    // it in the answer.
    std::string key = permission["requestId"].get<std::string>();
    EXPECT_EQ(connection_->pending_permissions(), std::vector<std::string>{key});

    EXPECT_TRUE(block_on(runtime_, connection_->respond_permission(key, "allow", std::nullopt)).has_value());
    // The agent sends back the answer as it understood it, so this checks the outcome after the
    // SDK has parsed it and not just the bytes we wrote.
    auto echoed = next_event();
    ASSERT_TRUE(echoed && std::holds_alternative<AgentEvent::Update>(echoed->kind));
    EXPECT_EQ(std::get<AgentEvent::Update>(echoed->kind).params["update"]["content"]["text"],
              R"(permission: {"outcome":{"outcome":"selected","optionId":"allow"}})");
    // Two layers: the outer value says that the spawned task ran to its end, the inner one is the
    // request's own result.
    auto ended = block_on(runtime_, turn.join());
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, Result(Json{{"stopReason", "end_turn"}}));
    EXPECT_TRUE(connection_->pending_permissions().empty());
}

TEST_F(RuntimeWithFakeAgent, AnAgentThatDiesMidRequest) {
    FakeAgent agent(Json{{"methods", {{"session/prompt", {{"exit", 3}}}}}});
    launch(agent);
    ASSERT_TRUE(request("initialize", acp::initialize_params_with("0.1.0", true)).has_value());
    // This request was already waiting when the process exited, so it fails with the text for a
    // lost answer. The one after the Closed event finds the connection closed and gets a different
    // text.
    EXPECT_EQ(request("session/prompt", Json{{"sessionId", "s"}, {"prompt", Json::array()}}),
              Result(std::unexpected("agent exited before responding")));
    auto closed = next_event();
    ASSERT_TRUE(closed && std::holds_alternative<AgentEvent::Closed>(closed->kind));
    EXPECT_EQ(std::get<AgentEvent::Closed>(closed->kind).generation, kGeneration);
    EXPECT_EQ(request("session/new", Json::object()), Result(std::unexpected("agent is not running")));
}

TEST_F(RuntimeWithFakeAgent, StdoutNoiseIsLoggedRedacted) {
    vesparol_agent_host::agent::register_secret("hunter2-session-secret");
    // Three cases: a padded line is trimmed and both secrets in it are replaced, a blank line logs
    // nothing, and a line that starts like JSON but does not parse is logged as it stands. Three
    // lines in, two lines logged.
    const Json noise = Json::array(
        {"  Debugger attached vp_live9XYZ0a1b2c3 with hunter2-session-secret  ", "   ", "{\"half\":"});
    FakeAgent agent(Json{{"stdout_noise", noise}});
    // Capture begins before the launch because the agent may write its noise as soon as it runs.
    testing::internal::CaptureStderr();
    launch(agent);
    // The noise comes before the answer, and lines are handled in order.
    auto hello = request("initialize", acp::initialize_params_with("0.1.0", true));
    // Taken before the assertion on the answer, so that the capture is over even if that assertion
    // leaves the test.
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hello.has_value()) << hello.error();
    EXPECT_EQ(logged,
              "[vesparol agent] non-protocol output: Debugger attached vp_[redacted] with [redacted]\n"
              "[vesparol agent] non-protocol output: {\"half\":\n");
}

// Ending an adapter: the group gets SIGTERM, then SIGKILL at the grace; a child the adapter
// left in its group ends with it, one that moved to a group of its own is not signalled.
TEST_F(RuntimeWithFakeAgent, EndingAnAdapterAndItsGroup) {
    struct Case {
        std::string name;
        Json script;
        std::chrono::milliseconds grace;
        bool killed_at_grace;
    };
    // The 10 s grace is far above the 5 s bound checked below, so an end that waited for the grace
    // shows. The 300 ms one is short because that case has to sit it out.
    const std::vector<Case> cases{
        {"exits on SIGTERM", Json::object(), 10s, false},
        {"ignores SIGTERM", Json{{"ignore_sigterm", true}, {"group_child", true}, {"own_group_child", true}}, 300ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent(c.script);
        launch(agent);
        ASSERT_TRUE(request("initialize", acp::initialize_params_with("0.1.0", true)).has_value());
        // The fake agent is new in each case, so its first recorded start is this launch.
        Json started = agent.starts().at(0);
        pid_t leader = started["pid"].get<pid_t>();
        auto started_at = Clock::now();
        end(c.grace);
        auto took = Clock::now() - started_at;
        // The 50 ms are slack for timing: with a 300 ms grace the end has to take at least 250 ms,
        // which rules out a SIGKILL sent straight away.
        if (c.killed_at_grace) EXPECT_GE(took, c.grace - 50ms);
        else EXPECT_LT(took, 5s) << "an adapter that ends on SIGTERM waited for the grace";
        EXPECT_TRUE(vesparol_testkit::child_reaped(leader));
        EXPECT_FALSE(connection_->is_alive());
        // Just the second script starts children; the first case has none to look at.
        if (started["children"].contains("group")) {
            pid_t in_group = started["children"]["group"].get<pid_t>();
            pid_t own = started["children"]["own"].get<pid_t>();
            // The group's child is not ours to wait for, and its death may show a little after the
            // leader's, hence the polling.
            auto until = Clock::now() + 10s;
            while (!vesparol_testkit::process_dead(in_group) && Clock::now() < until) std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(vesparol_testkit::process_dead(in_group));
            EXPECT_FALSE(vesparol_testkit::process_dead(own)) << "a group of its own was signalled";
        }
        connection_.reset();
    }
}
