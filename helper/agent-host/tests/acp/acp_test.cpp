/*
 * Pins down what the acp functions build and how they read what comes in: frames, initialize and
 * session parameters, server entries, answers to questions and permission requests. The tests feed
 * fixed inputs and compare dumped JSON or plain strings as text, so member order and spacing count
 * as much as values. Incoming lines go through parse_incoming and then describe, which flattens
 * the result into one string a table can hold. The tests share no data; the one outside state they
 * touch is the VESPAROL_SUBAGENTS variable, set anew for each case that needs it.
 */
#include "agent-host/src/acp/acp.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/temp_home.hpp"

namespace acp = vesparol_agent_host::agent::acp;
using acp::Incoming;
using acp::Json;
using acp::RpcError;
using vesparol_testkit::ScopedEnv;

namespace {

// One readable line per outcome, so a table row states the whole classification.
std::string describe(const std::optional<Incoming>& incoming) {
    if (!incoming) return "nothing";
    if (auto* r = std::get_if<Incoming::Request>(&incoming->kind))
        return "request " + r->method + " id=" + r->id.dump() + " params=" + r->params.dump();
    if (auto* n = std::get_if<Incoming::Notification>(&incoming->kind))
        return "notification " + n->method + " params=" + n->params.dump();
    // std::get throws when the variant holds another alternative, so a new kind of Incoming needs
    // its own branch above this line.
    const auto& response = std::get<Incoming::Response>(incoming->kind);
    std::string head = "response " + std::to_string(response.id) + " ";
    if (response.outcome) return head + "result=" + response.outcome->dump();
    const RpcError& e = response.outcome.error();
    // A missing "data" member and one that is null print differently, "data=absent" against
    // "data=null", so the table can tell an empty optional from a JSON null.
    return head + "error code=" + std::to_string(e.code) + " message=" + e.message +
           " data=" + (e.data ? e.data->dump() : std::string("absent"));
}

}  // namespace

// The expected order is jsonrpc, then id where there is one, then method and params, result, or
// error. A JSON type that sorts its keys would put "id" before "jsonrpc" and fail here.
TEST(AcpFrames, CompactWithMembersInOrder) {
    EXPECT_EQ(acp::request_frame(3, "session/new", Json{{"cwd", "/w"}}),
              R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"cwd":"/w"}})");
    // The id is 2^64 - 1, the largest unsigned 64-bit value; passing it through a signed integer
    // or a double on the way would change the digits. Null params are written out as a member, not
    // left out.
    EXPECT_EQ(acp::request_frame(18446744073709551615ULL, "x", nullptr),
              R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x","params":null})");
    EXPECT_EQ(acp::notification_frame("session/cancel", nullptr),
              R"({"jsonrpc":"2.0","method":"session/cancel","params":null})");
    EXPECT_EQ(acp::response_frame("a\"b", Json{{"ok", "é"}}), R"({"jsonrpc":"2.0","id":"a\"b","result":{"ok":"é"}})");
    EXPECT_EQ(acp::response_frame(nullptr, Json::object()), R"({"jsonrpc":"2.0","id":null,"result":{}})");
    // This error object holds code and message alone; no "data" member is written, not even as
    // null.
    EXPECT_EQ(acp::error_frame(12, -32601, "client does not support fs/read_text_file"),
              R"({"jsonrpc":"2.0","id":12,"error":{"code":-32601,"message":"client does not support fs/read_text_file"}})");
    // Text from outside may be invalid UTF-8; the frame is still written, never thrown on.
    EXPECT_EQ(acp::notification_frame("m", std::string("a\xff")), "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":\"a\xef\xbf\xbd\"}");
}

// A string "method" decides first: with an "id" member the line is a request, whatever the id's
// type and even when it is null; without one it is a notification. Otherwise an unsigned integer
// id makes it a response. In {"method":7,"id":7,"result":true} the method is no string, so the
// line counts as response 7.
TEST(AcpParseIncoming, Classification) {
    struct Case {
        const char* line;
        const char* expected;
    };
    // Response ids must be written as integers: 7.0 and 1e1 are whole numbers but still give
    // nothing, as does 18446744073709551616, one past the 64-bit limit. An "error" member wins
    // over "result", even when it is null, and with neither the result is null. An error code that
    // is not a signed 64-bit integer becomes 0, so 9223372036854775807 is kept and
    // 9223372036854775808 is not; a message that is missing or no string becomes "unknown agent
    // error".
    const std::vector<Case> cases{
        {"", "nothing"},
        {"   \t ", "nothing"},
        {"[1,2]", "nothing"},
        {"42", "nothing"},
        {R"("text")", "nothing"},
        {"plain words", "nothing"},
        {R"({"a":1} trailing)", "nothing"},
        {R"({"jsonrpc":"2.0"})", "nothing"},
        {R"({"id":"7","result":true})", "nothing"},
        {R"({"id":-7,"result":true})", "nothing"},
        {R"({"id":7.5,"result":true})", "nothing"},
        {R"({"id":7.0,"result":true})", "nothing"},
        {R"({"id":1e1,"result":true})", "nothing"},
        {R"({"id":null,"result":true})", "nothing"},
        {R"({"id":18446744073709551616,"result":true})", "nothing"},
        {R"({"id":18446744073709551615,"result":1})", "response 18446744073709551615 result=1"},
        {R"({"method":7,"id":7,"result":true})", "response 7 result=true"},
        {R"({"id":7})", "response 7 result=null"},
        {R"({"id":7,"error":null})", "response 7 error code=0 message=unknown agent error data=absent"},
        {R"({"id":7,"result":1,"error":{"code":-32601,"message":"no"}})",
         "response 7 error code=-32601 message=no data=absent"},
        {R"({"id":7,"error":{"code":1.5,"message":3,"data":null}})",
         "response 7 error code=0 message=unknown agent error data=null"},
        {R"({"id":7,"error":{"code":9223372036854775808}})",
         "response 7 error code=0 message=unknown agent error data=absent"},
        {R"({"id":7,"error":{"code":9223372036854775807,"data":{"x":1}}})",
         "response 7 error code=9223372036854775807 message=unknown agent error data={\"x\":1}"},
        {R"({"id":7,"error":"boom"})", "response 7 error code=0 message=unknown agent error data=absent"},
        {R"({"jsonrpc":"2.0","id":null,"method":"fs/read_text_file"})", "request fs/read_text_file id=null params=null"},
        {R"({"id":"abc","method":"session/request_permission","params":{"a":1}})",
         "request session/request_permission id=\"abc\" params={\"a\":1}"},
        {R"({"id":[1],"method":"m","params":[]})", "request m id=[1] params=[]"},
        {R"(  {"method":"session/update","params":{"sessionId":"s"}}  )",
         "notification session/update params={\"sessionId\":\"s\"}"},
        {R"({"method":"x"})", "notification x params=null"},
        {R"({"jsonrpc":"1.0","method":"x","extra":true})", "notification x params=null"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(acp::parse_incoming(c.line)), c.expected) << c.line;
}

TEST(AcpRpcError, Display) {
    struct Case {
        RpcError error;
        const char* expected;
    };
    // The braces fill RpcError as message, data, code, which is not the order on the wire. The
    // data adds a detail only when it is a non-empty string, or an object with a string "message",
    // that differs from the error's own message: "bad" with "worse" reads "bad: worse", but "bad"
    // with "bad" stays "bad". Numbers, null, arrays and objects without such a message add
    // nothing.
    const std::vector<Case> cases{
        {{"Internal error", std::nullopt, -32603}, "agent error -32603: Internal error"},
        {{"bad", Json("bad"), 5}, "agent error 5: bad"},
        {{"bad", Json(""), 5}, "agent error 5: bad"},
        {{"bad", Json(12), 5}, "agent error 5: bad"},
        {{"bad", Json(nullptr), 5}, "agent error 5: bad"},
        {{"bad", Json::array({"x"}), 5}, "agent error 5: bad"},
        {{"bad", Json{{"message", 3}}, 5}, "agent error 5: bad"},
        {{"bad", Json{{"detail", "x"}}, 5}, "agent error 5: bad"},
        {{"bad", Json("worse"), 0}, "agent error 0: bad: worse"},
        {{"Internal error", Json{{"message", "quota exceeded"}}, -32603},
         "agent error -32603: Internal error: quota exceeded"},
        {{"same", Json{{"message", "same"}}, 1}, "agent error 1: same"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.expected);
}

TEST(AcpInitialize, ByteExactWithAndWithoutSubagents) {
    // The two expected texts differ only in "subagents":{}, which is left out altogether when off,
    // never written as false or null.
    const std::string with_subagents =
        R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"elicitation":{"form":{}},"subagents":{}},"clientInfo":{"name":"vesparol-desktop","title":"Vesparol Desktop","version":"0.1.0"}})";
    const std::string flat =
        R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"elicitation":{"form":{}}},"clientInfo":{"name":"vesparol-desktop","title":"Vesparol Desktop","version":"0.1.0"}})";
    struct Case {
        std::optional<std::string> value;
        bool subagents;
    };
    // The value is compared with "flat" after trimming white space and ignoring case, so " FLAT "
    // and "\tFlat\n" turn subagents off. The match is on the whole value: "flatter" and "f lat"
    // leave them on, as do an unset or empty variable and one with an invalid UTF-8 byte.
    const std::vector<Case> cases{
        {std::nullopt, true},   {" FLAT ", false},   {"flat", false},        {"\tFlat\n", false},
        {"", true},             {"flatter", true},   {"f lat", true},        {"nested", true},
        {std::string("fl\xff"), true},
    };
    for (const auto& c : cases) {
        // The guard needs a name: an unnamed temporary would be destroyed at the end of this
        // statement, before initialize_params reads the variable.
        ScopedEnv env("VESPAROL_SUBAGENTS", c.value);
        EXPECT_EQ(acp::initialize_params("0.1.0").dump(), c.subagents ? with_subagents : flat)
            << (c.value ? *c.value : "unset");
    }
    // This form takes the choice as an argument, so false gives the flat text with no guard in
    // force.
    EXPECT_EQ(acp::initialize_params_with("0.1.0", false).dump(), flat);
}

// "_meta" appears as soon as there is a denied server or a token, and holds only the options that
// apply.
TEST(AcpSessionParams, MetaOnlyWhenThereAreOptions) {
    const Json servers = Json::array({Json{{"name", "vesparol-session"}}});
    struct Case {
        std::vector<std::string> denied;
        // Presence counts, not length: an empty token still writes VESPAROL_SESSION_TOKEN with an
        // empty value, while none leaves out "env".
        std::optional<std::string> token;
        const char* expected;
    };
    // Each denied name is written twice, in the order given: "other" becomes "mcp__other" in
    // disallowedTools and {"serverName":"other"} in deniedMcpServers.
    const std::vector<Case> cases{
        {{}, std::nullopt, R"({"cwd":"/w","mcpServers":[{"name":"vesparol-session"}]})"},
        {{}, "",
         R"({"cwd":"/w","mcpServers":[{"name":"vesparol-session"}],"_meta":{"claudeCode":{"options":{"env":{"VESPAROL_SESSION_TOKEN":""}}}}})"},
        {{"vesparol", "other"}, std::nullopt,
         R"({"cwd":"/w","mcpServers":[{"name":"vesparol-session"}],"_meta":{"claudeCode":{"options":{"disallowedTools":["mcp__vesparol","mcp__other"],"settings":{"deniedMcpServers":[{"serverName":"vesparol"},{"serverName":"other"}]}}}}})"},
        {{"vesparol"}, "tok",
         R"({"cwd":"/w","mcpServers":[{"name":"vesparol-session"}],"_meta":{"claudeCode":{"options":{"disallowedTools":["mcp__vesparol"],"settings":{"deniedMcpServers":[{"serverName":"vesparol"}]},"env":{"VESPAROL_SESSION_TOKEN":"tok"}}}}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(acp::session_params("/w", servers, c.denied, c.token).dump(), c.expected);
}

// Here an empty string means the header is left out, unlike the empty token in the session
// parameters. Authorization stays first, then tools, then session.
TEST(AcpMcpServerEntry, HeadersOnlyWhenGiven) {
    struct Case {
        const char* tools;
        const char* session;
        const char* headers;
    };
    const std::vector<Case> cases{
        {"", "", R"([{"name":"Authorization","value":"Bearer B"}])"},
        {"task", "", R"([{"name":"Authorization","value":"Bearer B"},{"name":"X-Vesparol-Tools","value":"task"}])"},
        {"", "s1", R"([{"name":"Authorization","value":"Bearer B"},{"name":"X-Vesparol-Session","value":"s1"}])"},
        {"board", "s1",
         R"([{"name":"Authorization","value":"Bearer B"},{"name":"X-Vesparol-Tools","value":"board"},{"name":"X-Vesparol-Session","value":"s1"}])"},
    };
    for (const auto& c : cases) {
        Json entry = acp::mcp_server_entry("https://w.example/mcp", "B", c.tools, c.session);
        // The table holds only the headers array; the rest of the entry is the same for every case
        // and is put around it here.
        EXPECT_EQ(entry.dump(), std::string(R"({"type":"http","name":"vesparol-session","url":"https://w.example/mcp","headers":)") +
                                    c.headers + "}");
    }
}

TEST(AcpDuplicateServers, NamesAndAddresses) {
    const std::string url = "https://acme.example/mcp";
    const Json project = Json::parse(R"({"mcpServers":{
        "vesparol-session": {"url": "https://acme.example/mcp"},
        "vesparol": {"command": "npx"},
        "Vesparol": {"command": "x"},
        "vesparol-board": {"command": "x"},
        "VESPAROL_tasks": {"command": "x"},
        "vesparolx": {"command": "x"},
        "mine": {"type": "http", "url": "  HTTPS://Acme.example/MCP//  "},
        "elsewhere": {"url": "https://acme.example/mcp/other"},
        "local": {"command": "node", "args": ["server.js"]},
        "numeric": {"url": 5}
    }})");
    const Json folder = Json::parse(R"({"mcpServers":{"vesparol":{}, "again":{"url":"https://acme.example/mcp/"}}})");
    // Configurations whose "mcpServers" is an array or missing, or that are null themselves, add
    // nothing and do not stop the search.
    const std::vector<Json> configs{project, Json::parse(R"({"mcpServers":[]})"), Json(nullptr), folder,
                                    Json::parse(R"({"other":1})")};

    // With the flag off, only the exact name "vesparol" and matching addresses count. "vesparol"
    // stands in both project and folder but is listed once, and the names come out sorted.
    // "vesparol-session" is left out although its address is the same.
    EXPECT_EQ(acp::duplicate_servers(configs, url, false), (std::vector<std::string>{"again", "mine", "vesparol"}));
    // With the flag on, names also match in any case, alone or followed by "-" or "_", so
    // "VESPAROL_tasks" joins but "vesparolx" does not. Sorting goes by bytes, which puts capitals
    // first. The address passed in is tidied as well: its spaces and end slash make no difference.
    EXPECT_EQ(acp::duplicate_servers(configs, " " + url + "/ ", true),
              (std::vector<std::string>{"VESPAROL_tasks", "Vesparol", "again", "mine", "vesparol", "vesparol-board"}));
    EXPECT_EQ(acp::duplicate_servers({}, url, true), std::vector<std::string>{});
}

TEST(AcpElicitationResult, Answers) {
    struct Case {
        const char* answer;
        const char* expected;  // the result, or the error text
    };
    // An accepted answer without "content" gets an empty object, but an explicit null is refused
    // like a string. Decline and cancel drop any content. Actions must match exactly, so "Accept"
    // is an error.
    const std::vector<Case> cases{
        {R"({"action":"accept","content":{"a":1}})", R"({"action":"accept","content":{"a":1}})"},
        {R"({"action":"accept"})", R"({"action":"accept","content":{}})"},
        {R"({"action":"accept","content":null})", "an accepted answer carries an object"},
        {R"({"action":"accept","content":"x"})", "an accepted answer carries an object"},
        {R"({"action":"decline","content":{"a":1}})", R"({"action":"decline"})"},
        {R"({"action":"cancel"})", R"({"action":"cancel"})"},
        {R"({"action":"Accept"})", "an answer is accept, decline or cancel"},
        {R"({"action":1})", "an answer is accept, decline or cancel"},
        {R"({})", "an answer is accept, decline or cancel"},
        {R"("accept")", "an answer is accept, decline or cancel"},
    };
    for (const auto& c : cases) {
        auto result = acp::elicitation_result(Json::parse(c.answer));
        EXPECT_EQ(result ? result->dump() : result.error(), c.expected) << c.answer;
    }
}

TEST(AcpPermissionOutcome, SelectedOrCancelled) {
    EXPECT_EQ(acp::permission_outcome("allow_once").dump(), R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})");
    // An empty option id is still a selection; only a missing one means cancelled.
    EXPECT_EQ(acp::permission_outcome("").dump(), R"({"outcome":{"outcome":"selected","optionId":""}})");
    EXPECT_EQ(acp::permission_outcome(std::nullopt).dump(), R"({"outcome":{"outcome":"cancelled"}})");
}
