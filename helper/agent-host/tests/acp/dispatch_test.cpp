// What the connection's reader makes of each line, before any state is touched.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/acp/lines.hpp"

namespace acp = vesparol_agent_host::agent::acp;
using acp::Json;
using acp::LineAction;

namespace {

// Turns each action into one string with all the fields the tests check, so a single table can
// cover every kind. An id is dumped as JSON, which keeps "p-1" with quotes apart from a bare
// number.
std::string describe(const LineAction& action) {
    return std::visit(
        [](const auto& a) -> std::string {
            using T = std::decay_t<decltype(a)>;
            // The branches are chosen at compile time, and the last else takes whatever
            // alternative is left, reading its id and outcome. A new alternative without those
            // members fails to compile here until it gets a branch of its own.
            if constexpr (std::is_same_v<T, LineAction::Ignore>) return "ignore";
            else if constexpr (std::is_same_v<T, LineAction::Log>) return "log " + a.text;
            else if constexpr (std::is_same_v<T, LineAction::Reply>) return "reply " + a.frame;
            else if constexpr (std::is_same_v<T, LineAction::OpenPermission>)
                return "permission " + a.key + " id=" + a.id.dump() + " " + a.event.dump();
            else if constexpr (std::is_same_v<T, LineAction::OpenElicitation>)
                return "elicitation " + a.key + " id=" + a.id.dump() + " " + a.event.dump();
            else if constexpr (std::is_same_v<T, LineAction::Update>)
                return "update [" + a.session_id + "] " + a.params.dump();
            else if constexpr (std::is_same_v<T, LineAction::McpReady>) return "mcp-ready " + a.session_id;
            else
                return "answer " + std::to_string(a.id) + " " +
                       (a.outcome ? a.outcome->dump() : a.outcome.error().display());
        },
        action.kind);
}

}  // namespace

// Feeds single lines to classify_line and checks the action chosen and the exact reply or event it
// carries. Blank lines are ignored, while text that is no protocol message is trimmed and logged,
// with what follows "vp_" redacted up to the next space.
TEST(RuntimeLines, Dispatch) {
    struct Case {
        std::string line;
        std::string expected;
    };
    // Events carry a fixed set of members: "extra" is dropped and missing ones become null. Since
    // the key keeps the quotes, the number 12 and the string "12" would get different keys. A
    // question counts as a form when its mode is missing or no string, as with 5, but its schema
    // must be an object; a decline is sent as a result, not as an error. An update without a
    // string sessionId still goes through with an empty one, whereas mcp_initialized is then
    // ignored. The message chunk about an unsupported model version is ignored although other
    // updates pass.
    const std::vector<Case> cases{
        {"", "ignore"},
        {"   \t", "ignore"},
        {"  Loading model...  ", "log [vesparol agent] non-protocol output: Loading model..."},
        {"token vp_secret123 ready", "log [vesparol agent] non-protocol output: token vp_[redacted] ready"},
        {R"([1])", "log [vesparol agent] non-protocol output: [1]"},
        // Requests the client does not serve are refused, whatever their id.
        {R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}})",
         R"(reply {"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"client does not support fs/read_text_file"}})"},
        {R"({"id":null,"method":"terminal/create"})",
         R"(reply {"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"client does not support terminal/create"}})"},
        // Permission requests: the key is the id's compact JSON, quotes and all.
        {R"({"id":12,"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[],"extra":1}})",
         R"(permission 12 id=12 {"requestId":"12","sessionId":"s","toolCall":{"toolCallId":"t"},"options":[]})"},
        {R"({"id":"p-1","method":"session/request_permission","params":{"sessionId":"s"}})",
         R"(permission "p-1" id="p-1" {"requestId":"\"p-1\"","sessionId":"s","toolCall":null,"options":null})"},
        {R"({"id":{"a":1},"method":"session/request_permission"})",
         R"(permission {"a":1} id={"a":1} {"requestId":"{\"a\":1}","sessionId":null,"toolCall":null,"options":null})"},
        // Questions: only forms are kept open; everything else is declined at once.
        {R"({"id":3,"method":"elicitation/create","params":{"sessionId":"s","message":"Name?","requestedSchema":{"type":"object"}}})",
         R"(elicitation 3 id=3 {"requestId":"3","sessionId":"s","toolCallId":null,"message":"Name?","requestedSchema":{"type":"object"},"_meta":null})"},
        {R"({"id":3,"method":"elicitation/create","params":{"mode":5,"requestedSchema":{},"toolCallId":"t","_meta":{"k":1}}})",
         R"(elicitation 3 id=3 {"requestId":"3","sessionId":null,"toolCallId":"t","message":null,"requestedSchema":{},"_meta":{"k":1}})"},
        {R"({"id":4,"method":"elicitation/create","params":{"mode":"url","requestedSchema":{}}})",
         R"(reply {"jsonrpc":"2.0","id":4,"result":{"action":"decline"}})"},
        {R"({"id":"q","method":"elicitation/create","params":{"mode":"form"}})",
         R"(reply {"jsonrpc":"2.0","id":"q","result":{"action":"decline"}})"},
        {R"({"id":6,"method":"elicitation/create","params":{"requestedSchema":[]}})",
         R"(reply {"jsonrpc":"2.0","id":6,"result":{"action":"decline"}})"},
        // Notifications.
        {R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"plan"}}})",
         R"(update [s] {"sessionId":"s","update":{"sessionUpdate":"plan"}})"},
        {R"({"method":"session/update","params":{"sessionId":7}})", R"(update [] {"sessionId":7})"},
        {R"({"method":"session/update"})", "update [] null"},
        {R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Claude Code 1.0.3 does not support this model; version 2.0.1 or newer is required"}}}})",
         "ignore"},
        {R"({"method":"_x.ai/mcp_initialized","params":{"sessionId":"g1"}})", "mcp-ready g1"},
        {R"({"method":"_x.ai/mcp_initialized","params":{"sessionId":1}})", "ignore"},
        {R"({"method":"_x.ai/mcp_initialized"})", "ignore"},
        {R"({"method":"session/other","params":{}})", "ignore"},
        // Answers to our requests.
        {R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"}})", R"(answer 2 {"sessionId":"s"})"},
        {R"({"id":9,"error":{"code":-32603,"message":"Internal error","data":"quota"}})",
         "answer 9 agent error -32603: Internal error: quota"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(acp::classify_line(c.line)), c.expected) << c.line;
}

// Calls the log helper directly. Its result has no "[vesparol agent]" prefix, so the limit of
// 2,000 bytes applies to the text alone.
TEST(RuntimeLines, NonProtocolLinesAreCutOnACharacterBoundary) {
    // 1,999 ASCII bytes and then a two-byte character that would straddle the limit.
    std::string line(1999, 'a');
    // The two bytes of the character are the 2,000th and 2,001st, so a plain cut at 2,000 would
    // keep only the first and leave invalid UTF-8. The whole character goes instead, and 1,999
    // bytes remain.
    line += "\xc3\xa9tail";
    EXPECT_EQ(acp::non_protocol_log_line(line), std::string(1999, 'a'));
    // One byte over the limit loses just that byte, and no ellipsis or other mark is added.
    EXPECT_EQ(acp::non_protocol_log_line(std::string(2000, 'b') + "c"), std::string(2000, 'b'));
    // Exactly 2,000 bytes is still within the limit and comes back unchanged.
    EXPECT_EQ(acp::non_protocol_log_line(std::string(2000, 'b')), std::string(2000, 'b'));
    // Redaction comes first, so a token at the cut is never half shown.
    std::string near_cut = std::string(1990, 'x') + " vp_abcdefghijklmnop";
    // After redaction the text has 1,990 + 1 + 13 = 2,004 bytes, and the cut takes the last four,
    // leaving "vp_[redac". Cutting first would have left "vp_abcdef", with six characters of the
    // token in the log.
    EXPECT_EQ(acp::non_protocol_log_line(near_cut), std::string(1990, 'x') + " vp_[redac");
}
