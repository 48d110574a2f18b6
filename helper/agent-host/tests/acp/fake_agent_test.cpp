// The fake agent by itself, driven by blocking runs: what it records, and that the SDK's own
// validation accepts the frames and parameters we build.
#include "testkit/fake_agent.hpp"

#include <csignal>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "agent-host/src/acp/acp.hpp"
#include "agent-host/tests/acp/acp_peer.hpp"
#include "common/proc.hpp"

namespace acp = vesparol_agent_host::agent::acp;
namespace proc = vesparol_common::proc;
using acp::Json;
using vesparol_testkit::FakeAgent;

namespace {

const std::string kInitialize = acp::request_frame(0, "initialize", acp::initialize_params_with("0.1.0", true));

std::string new_session(int id) {
    return acp::request_frame(id, "session/new", acp::session_params("/tmp", Json::array(), {}, std::nullopt));
}

std::string prompt(int id) {
    return acp::request_frame(id, "session/prompt",
                              Json{{"sessionId", "fake-session-1"},
                                   {"prompt", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}});
}

// The agent as a live process over plain pipes: frames go in while it runs and its output is
// read line by line, so what it holds back and the order it writes in both show.
class LiveAgent {
public:
    explicit LiveAgent(const FakeAgent& agent) {
        auto spawned = proc::spawn({.program = agent.program().string(), .pipe_stdin = true, .pipe_stdout = true});
        if (!spawned) {
            ADD_FAILURE() << "the fake agent did not start: " << spawned.error();
            return;
        }
        pid_ = spawned->pid;
        peer_.emplace(std::move(spawned->in), std::move(spawned->out));
    }
    ~LiveAgent() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LiveAgent(const LiveAgent&) = delete;
    LiveAgent& operator=(const LiveAgent&) = delete;

    void send(const std::string& frame) {
        if (peer_) peer_->send(frame);
    }
    // The next line the agent wrote, parsed; null when none came in time.
    Json next() {
        auto line = peer_ ? peer_->read_line() : std::nullopt;
        EXPECT_TRUE(line.has_value()) << "the agent wrote nothing more";
        return line ? Json::parse(*line, nullptr, false) : Json();
    }

private:
    pid_t pid_ = -1;
    std::optional<vesparol_agent_host_tests::ScriptedPeer> peer_;
};

// Runs the wrapper with the frames as its input, closed after them, and returns the answers it
// wrote. The SDK drops what is still in progress when its input ends, so the steps answer at once.
std::vector<Json> run_agent(const FakeAgent& agent, const std::vector<std::string>& frames,
                            std::vector<std::string> args = {}) {
    std::string input;
    for (const auto& frame : frames) input += frame + "\n";
    auto output = proc::run({.program = agent.program().string(),
                             .args = std::move(args),
                             .input = input,
                             .timeout = std::chrono::seconds(20)});
    EXPECT_TRUE(output.has_value());
    if (!output) return {};
    EXPECT_FALSE(output->timed_out);
    std::vector<Json> answers;
    std::size_t start = 0;
    for (std::size_t end; (end = output->out.find('\n', start)) != std::string::npos; start = end + 1)
        answers.push_back(Json::parse(output->out.substr(start, end - start), nullptr, false));
    return answers;
}

Json answer_to(const std::vector<Json>& answers, int id) {
    for (const auto& answer : answers)
        if (answer.is_object() && answer.value("id", Json()) == id) return answer;
    return nullptr;
}

}  // namespace

class FakeAgentAlone : public testing::Test {
protected:
    void SetUp() override {
        if (auto missing = FakeAgent::missing_sdk(); !missing.empty()) FAIL() << missing;
    }
};

TEST_F(FakeAgentAlone, SdkAcceptsOurHandshakeAndSessionParams) {
    FakeAgent agent;
    Json entry = acp::mcp_server_entry("https://acme.example/mcp", "${VESPAROL_SESSION_TOKEN}", "task", "s1");
    const std::vector<std::string> frames{
        acp::request_frame(1, "initialize", acp::initialize_params_with("0.1.0", true)),
        acp::request_frame(2, "session/new",
                           acp::session_params("/tmp", Json::array({entry}), {"vesparol"}, std::string("tok"))),
        acp::request_frame(3, "session/new", Json{{"cwd", 5}}),
    };
    auto answers = run_agent(agent, frames);
    EXPECT_EQ(answer_to(answers, 1).dump(),
              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{},"authMethods":[]}})");
    EXPECT_EQ(answer_to(answers, 2).dump(), R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"fake-session-1"}})");
    // The check is real: a frame that breaks the schema is refused.
    EXPECT_EQ(answer_to(answers, 3)["error"]["code"], -32602);
    EXPECT_EQ(agent.received_lines(), frames);
}

TEST_F(FakeAgentAlone, RecordsItsStartsUnderAnyName) {
    FakeAgent agent(Json{{"silent", true}}, "claude-agent-acp");
    EXPECT_EQ(agent.program().filename(), "claude-agent-acp");
    EXPECT_EQ(agent.program().parent_path(), agent.bin_dir());
    run_agent(agent, {"hello"}, {"--flag", "two words"});
    run_agent(agent, {});
    auto starts = agent.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["program"], agent.program().string());
    EXPECT_EQ(starts[0]["argv"], Json::array({"--flag", "two words"}));
    EXPECT_EQ(starts[1]["argv"], Json::array());
    EXPECT_TRUE(starts[0]["env"].contains("PATH"));
    EXPECT_EQ(agent.received_lines(), std::vector<std::string>{"hello"});
}

TEST_F(FakeAgentAlone, RawOutputAndExitCode) {
    FakeAgent agent(Json{{"raw", Json::array({Json{{"text", "a\n"}}, Json{{"hex", "ff0a"}},
                                              Json{{"fill", "x"}, {"bytes", 3}}})},
                         {"exit_after_raw", 4}});
    auto output = proc::run({.program = agent.program().string(), .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->exit_code, 4);
    EXPECT_EQ(output->out, "a\n\xff\nxxx");
}

TEST_F(FakeAgentAlone, UnscriptedSessionsCountUpPerProcess) {
    FakeAgent agent;
    auto answers = run_agent(agent, {kInitialize, new_session(1), acp::request_frame(2, "session/new", Json{{"cwd", 5}}),
                                     new_session(3)});
    EXPECT_EQ(answer_to(answers, 1)["result"], Json({{"sessionId", "fake-session-1"}}));
    EXPECT_EQ(answer_to(answers, 2)["error"]["code"], -32602) << "a refused request is no session";
    EXPECT_EQ(answer_to(answers, 3)["result"], Json({{"sessionId", "fake-session-2"}}));
    // A new process counts from one again.
    answers = run_agent(agent, {kInitialize, new_session(1)});
    EXPECT_EQ(answer_to(answers, 1)["result"], Json({{"sessionId", "fake-session-1"}}));
}

// Held requests wait for their own name only, while every other request is answered; the
// steps of a method's calls go in order, the last one again past the end.
TEST_F(FakeAgentAlone, HeldRequestsWaitForTheirOwnRelease) {
    FakeAgent agent(Json{{"methods",
                          {{"session/prompt",
                            {{"calls", Json::array({Json{{"hold", "first"}}, Json{{"hold", "second"}},
                                                    Json{{"result", {{"stopReason", "cancelled"}}}}})}}}}}});
    LiveAgent live(agent);
    live.send(kInitialize);
    EXPECT_EQ(live.next()["id"], 0);
    live.send(prompt(1));
    live.send(prompt(2));
    live.send(prompt(3));
    live.send(new_session(4));
    live.send(prompt(5));

    // These three answer at once, in whichever order.
    std::map<int, Json> answered;
    for (int n = 0; n < 3; ++n) {
        Json answer = live.next();
        if (answer.is_object()) answered[answer.value("id", -1)] = answer["result"];
    }
    const Json cancelled{{"stopReason", "cancelled"}};
    EXPECT_EQ(answered, (std::map<int, Json>{{3, cancelled}, {4, Json{{"sessionId", "fake-session-1"}}}, {5, cancelled}}));
    ASSERT_TRUE(agent.wait_until([&] { return agent.held().size() == 2; }));
    EXPECT_EQ(agent.held(), (std::vector<std::string>{"first", "second"}));

    agent.release("second");
    Json second = live.next();
    EXPECT_EQ(second["id"], 2);
    EXPECT_EQ(second["result"], Json({{"stopReason", "end_turn"}}));
    // A request sent now is answered before the first, which no release has reached yet.
    live.send(new_session(6));
    EXPECT_EQ(live.next(), Json::parse(R"({"jsonrpc":"2.0","id":6,"result":{"sessionId":"fake-session-2"}})"));
    agent.release("first");
    EXPECT_EQ(live.next()["id"], 1);
    EXPECT_THROW(agent.release("../first"), std::invalid_argument);
}

// Notifications of any method and params go out exactly as scripted, before the answer or
// after it, on an error answer as on a result.
TEST_F(FakeAgentAlone, NotificationsAroundTheAnswer) {
    const Json before = Json::array({Json{{"method", "session/update"}, {"params", {{"anything", {1, "two"}}}}},
                                     Json{{"method", "vendor/ping"}}});
    const Json after = Json::array({Json{{"method", "session/update"}, {"params", {{"after", true}}}}});
    FakeAgent agent(Json{{"methods",
                          {{"session/new",
                            {{"calls", Json::array({Json{{"notify", before}, {"notify_after", after}},
                                                    Json{{"notify_after", after},
                                                         {"error", {{"code", -32000}, {"message", "no"}}}}})}}}}}});
    LiveAgent live(agent);
    live.send(kInitialize);
    EXPECT_EQ(live.next()["id"], 0);

    live.send(new_session(1));
    EXPECT_EQ(live.next().dump(), R"({"jsonrpc":"2.0","method":"session/update","params":{"anything":[1,"two"]}})");
    EXPECT_EQ(live.next().dump(), R"({"jsonrpc":"2.0","method":"vendor/ping"})");
    EXPECT_EQ(live.next().dump(), R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"fake-session-1"}})");
    EXPECT_EQ(live.next().dump(), R"({"jsonrpc":"2.0","method":"session/update","params":{"after":true}})");

    live.send(new_session(2));
    Json refused = live.next();
    EXPECT_EQ(refused["id"], 2);
    EXPECT_EQ(refused["error"]["code"], -32000);
    EXPECT_EQ(live.next().dump(), R"({"jsonrpc":"2.0","method":"session/update","params":{"after":true}})");
}
