// The fake agent by itself, driven by blocking runs: what it records, and that the SDK's own
// validation accepts the frames and parameters we build.
#include "testkit/fake_agent.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/acp/acp.hpp"
#include "common/proc.hpp"

namespace acp = vesparol_agent_host::agent::acp;
namespace proc = vesparol_common::proc;
using acp::Json;
using vesparol_testkit::FakeAgent;

namespace {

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
