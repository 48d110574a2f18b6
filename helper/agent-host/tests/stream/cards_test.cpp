/*
 * Checks how an agent's permission requests and form questions turn into either an automatic
 * answer or a row shown to a person. JSON texts go into the stream functions, and the picked
 * option ids or dumped rows are compared as exact strings, so the order of keys counts too. The
 * earlier tests take the building blocks by themselves: option choice, level and brand, the own
 * server and its tools, Codex's tool approvals. The later ones check whole rows and automatic
 * answers, and the last chains everything through two outcome helpers. An empty option id means
 * that nothing was picked, which sends control on to the next step.
 */
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/acp/lines.hpp"
#include "agent-host/src/stream/cards.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;
namespace acp = vesparol_agent_host::agent::acp;
using stream::Json;

using vesparol_testkit::j;

// An absent value prints as "(none)", which is not JSON, so it can't be confused with a value that
// is present but null, which would print as "null".
std::string dump(const std::optional<Json>& value) { return value ? value->dump() : std::string("(none)"); }

// The options are spliced in as raw JSON, so a case can pass an object or null where an array
// belongs. The kind lands between quotes unescaped and must not contain quotes or backslashes.
Json with_options(const std::string& options, const std::string& kind = "execute") {
    return j(R"({"requestId":"1","sessionId":"s1","toolCall":{"toolCallId":"t1","kind":")" + kind +
             R"(","title":"x"},"options":)" + options + "}");
}

// An allowing answer prefers allow_once and falls back to allow_always. In the second case the
// first allow_once has an empty id, so that kind yields nothing, a3 is not tried, and a2 is taken.
// In the third case the id is the number 5 and there is no allow_always, so the result is empty.
TEST(Cards, OptionPicks) {
    struct Case {
        const char* options;
        const char* allow;
        const char* allow_always;
        const char* reject;  // the reject pick as the approval row takes it
    };
    // Order in the list does not decide between kinds: r1 wins as reject_once although
    // reject_always stands before it. Kinds match case for case, entries that are not objects are
    // passed over, and options that are not an array give no pick at all.
    const std::vector<Case> cases = {
        {R"([{"optionId":"a1","kind":"allow_once"},{"optionId":"a2","kind":"allow_always"},{"optionId":"r1","kind":"reject_once"}])",
         "a1", "a2", "r1"},
        // Only the first option of a kind counts, even when its id is unusable.
        {R"([{"optionId":"a2","kind":"allow_always"},{"optionId":"","kind":"allow_once"},{"optionId":"a3","kind":"allow_once"}])",
         "a2", "a2", ""},
        {R"([{"optionId":5,"kind":"allow_once"},{"optionId":"a3","kind":"allow_once"}])", "", "", ""},
        {R"([{"optionId":"r2","kind":"reject_always"}])", "", "", "r2"},
        {R"([{"optionId":"r2","kind":"reject_always"},{"optionId":"r1","kind":"reject_once"}])", "", "", "r1"},
        {R"([{"optionId":"x","kind":"ALLOW_ONCE"},{"optionId":"y"},"allow_once",null])", "", "", ""},
        {R"({"optionId":"a1","kind":"allow_once"})", "", "", ""},
        {R"(null)", "", "", ""},
    };
    for (const auto& c : cases) {
        const Json request = with_options(c.options);
        EXPECT_EQ(stream::allow_option(request), c.allow) << c.options;
        EXPECT_EQ(stream::pick_option(request, "allow_always"), c.allow_always) << c.options;
        // The fallback from reject_once to reject_always is done here by hand because pick_option
        // looks for one kind only. permission_msg fills the reject_once field of its row by the
        // same rule.
        std::string reject = stream::pick_option(request, "reject_once");
        if (reject.empty()) reject = stream::pick_option(request, "reject_always");
        EXPECT_EQ(reject, c.reject) << c.options;
    }
}

// In these cases a level answers only for cursor and grok. There "accept_edits" covers the kind
// "edit" alone, while "autonomous" also covers execute and delete. Level and kind are matched
// exactly, so "Autonomous" and "Edit" get no answer. Even an autonomous level needs an option that
// allows: with only r1 on offer the result is empty, never the rejection.
TEST(Cards, LevelAnswers) {
    const std::string both = R"([{"optionId":"a1","kind":"allow_once"},{"optionId":"r1","kind":"reject_once"}])";
    const std::string reject_only = R"([{"optionId":"r1","kind":"reject_once"}])";
    struct Case {
        const char* brand;
        const char* level;
        const char* kind;
        std::string options;
        const char* option;
    };
    const std::vector<Case> cases = {
        {"cursor", "accept_edits", "edit", both, "a1"},
        {"cursor", "accept_edits", "execute", both, ""},
        {"cursor", "accept_edits", "Edit", both, ""},
        {"cursor", "accept_edits", "read", both, ""},
        {"cursor", "autonomous", "execute", both, "a1"},
        {"grok", "autonomous", "delete", both, "a1"},
        {"grok", "accept_edits", "edit", both, "a1"},
        {"cursor", "ask", "edit", both, ""},
        {"cursor", "", "edit", both, ""},
        {"cursor", "Autonomous", "edit", both, ""},
        {"cursor", "autonomous", "execute", reject_only, ""},
        {"claude", "autonomous", "execute", both, ""},
        {"", "autonomous", "execute", both, ""},
        {"codex", "autonomous", "edit", both, ""},
        {"antigravity", "accept_edits", "edit", both, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stream::level_approval_option(with_options(c.options, c.kind), c.level, c.brand), c.option)
            << c.brand << " " << c.level << " " << c.kind;
}

// Letter case and the choice between hyphen and underscore don't matter, but the whole name must
// match. A longer name, a leading blank or a left-out separator makes it a foreign server, whose
// tools then lose the automatic answer in auto_approve_option.
TEST(Cards, OwnToolServer) {
    struct Case {
        const char* server;
        bool own;
    };
    const std::vector<Case> cases = {
        {"vesparol-session", true}, {"VESPAROL_SESSION", true},   {"Vesparol-Session", true},
        {"vesparol_session", true}, {"vesparol", false},          {"vesparol-tools", false},
        {"vesparol_x", false},      {"vesparol-session-x", false}, {" vesparol-session", false},
        {"vesparolsession", false}, {"github", false},
        // Only ASCII letters fold: a long s is not an s.
        {"vesparol-se\u017Fsion", false},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::own_server(c.server), c.own) << c.server;
}

// The ending of a name is not enough to tell a reading tool: cards_list passes but tasks_list and
// tests_list do not, and cards_get_and_delete_list is refused although it starts and ends like a
// reading. A new tool therefore needs its own row here. The bare word "get" is refused as well.
TEST(Cards, OwnToolsThatMayRunWithoutAsking) {
    struct Case {
        const char* tool;
        // True also for cards_heartbeat, cards_ask_question and cards_context_note_update, so it
        // stands for "may run without asking" rather than for reading in the strict sense.
        bool reads;
    };
    const std::vector<Case> cases = {
        {"cards_get", true},         {"CARDS_GET", true},          {"notes_get", true},
        {"cards_list", true},        {"boards_export", true},      {"cards_comments", true},
        {"users_me", true},          {"search", true},             {"tools_find", true},
        {"git_branch_name_get", true}, {"cards_context", true},    {"links_list", true},
        {"cards_heartbeat", true},   {"Cards_Heartbeat", true},    {"agent_run_log", true},
        {"cards_ask_question", true}, {"cards_context_note_update", true},
        {"cards_update", false},     {"notes_create", false},      {"tasks_list", false},
        {"cards_comment", false},    {"cards_start_status", false}, {"tests_list", false},
        {"cards_get_and_delete_list", false}, {"cards_context_x", false}, {"searches", false},
        {"get", false},              {"", false},                  {"cards_heartbeat_all", false},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::own_tool_reads(c.tool), c.reads) << c.tool;
}

// The server and tool names are taken out of the message sentence and joined, here github and
// list_issues into mcp__github__list_issues. The result has the shape of an ordinary permission
// request, so allow_option, auto_approve_option and level_approval_option work on it unchanged.
// Its one option, "once", is made up by the conversion, as the elicitation carries none.
TEST(Cards, CodexToolApprovalBecomesAPermissionRequest) {
    const auto request = stream::tool_approval_permission(
        j(R"({"requestId":"9","sessionId":"s1","message":"Allow the github MCP server to run tool \"list_issues\"?",)"
          R"("requestedSchema":{"type":"object","properties":{}},"_meta":{"codex_approval_kind":"mcp_tool_call"}})"));
    EXPECT_EQ(dump(request),
              R"({"requestId":"9","sessionId":"s1","toolCall":{"kind":"other","title":"mcp__github__list_issues",)"
              R"("name":"mcp__github__list_issues","rawInput":null},"options":[{"optionId":"once","name":"Allow once","kind":"allow_once"}]})");
    // Stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(request);
    EXPECT_EQ(stream::allow_option(*request), "once");

    struct Case {
        const char* elicitation;
        const char* request;
    };
    // The sentence must match from its first letter to its last: a blank or newline after the
    // question mark, or another opening word, makes it an ordinary question. The approval kind
    // must be there and be "mcp_tool_call". A blank is refused in the server name ("git hub") but
    // kept in the tool name ("cards get"), and an empty tool name is refused.
    const std::vector<Case> cases = {
        {R"({"requestId":"9","sessionId":"s1","message":"Allow the github MCP server to run tool \"list_issues\"? ","_meta":{"codex_approval_kind":"mcp_tool_call"}})",
         "(none)"},
        {R"({"requestId":"9","sessionId":"s1","message":"Allow the github MCP server to run tool \"list_issues\"?\n","_meta":{"codex_approval_kind":"mcp_tool_call"}})",
         "(none)"},
        {R"({"requestId":"9","sessionId":"s1","message":"Allow the github MCP server to run tool \"list_issues\"?","_meta":{"codex_approval_kind":"exec"}})",
         "(none)"},
        {R"({"requestId":"9","sessionId":"s1","message":"Allow the github MCP server to run tool \"list_issues\"?"})", "(none)"},
        {R"({"requestId":"9","message":"Please allow the github MCP server to run tool \"x\"?","_meta":{"codex_approval_kind":"mcp_tool_call"}})",
         "(none)"},
        {R"({"requestId":"9","message":"Allow the git hub MCP server to run tool \"x\"?","_meta":{"codex_approval_kind":"mcp_tool_call"}})",
         "(none)"},
        {R"({"requestId":"9","message":"Allow the github MCP server to run tool \"\"?","_meta":{"codex_approval_kind":"mcp_tool_call"}})",
         "(none)"},
        {R"({"requestId":"9","message":7,"_meta":{"codex_approval_kind":"mcp_tool_call"}})", "(none)"},
        // Ids that are not texts read as empty; the tool's parameters ride along.
        {R"({"requestId":9,"sessionId":null,"message":"Allow the vesparol-session MCP server to run tool \"cards get\"?",)"
         R"("_meta":{"codex_approval_kind":"mcp_tool_call","tool_params":{"id":"c1"}}})",
         R"({"requestId":"","sessionId":"","toolCall":{"kind":"other","title":"mcp__vesparol-session__cards get",)"
         R"("name":"mcp__vesparol-session__cards get","rawInput":{"id":"c1"}},"options":[{"optionId":"once","name":"Allow once","kind":"allow_once"}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump(stream::tool_approval_permission(j(c.elicitation))), c.request) << c.elicitation;
}

TEST(Cards, QuestionRow) {
    // The first piece needs the R"j( delimiter because "(Recommended)" is followed by a quote, and
    // that pair of characters would end a plain raw string.
    const std::string schema =
        R"j({"type":"object","properties":{"db":{"type":"string","title":"Database","oneOf":[{"const":"pg","title":"Use Postgres (Recommended)"},)j"
        R"({"const":"my","title":"MySQL"}]}},"required":["db"]})";
    // With this one question the message becomes the prompt, the property's title becomes the
    // header, and the message of the ask itself stays empty. The ending " (Recommended)" is cut
    // from the label and turned into a flag, so "Use Postgres (Recommended)" gives "Use Postgres"
    // with recommended true, while MySQL gets no such key.
    EXPECT_EQ(stream::elicitation_msg(j(R"({"requestId":"9","sessionId":"s1","message":"Pick a database","requestedSchema":)" +
                                        schema + "}"))
                  .dump(),
              R"({"role":"assistant","kind":"ask","acp":true,"relay":true,"state":{"request_id":"9"},"board_id":"",)"
              R"("ask":{"message":"","mode":"questions","questions":[{"id":"db","kind":"choice","prompt":"Pick a database",)"
              R"("header":"Database","options":[{"value":"pg","label":"Use Postgres","recommended":true},)"
              R"({"value":"my","label":"MySQL"}],"required":true}]},"decided":"","answers":null})");
    // A null row says that there is nothing a person could be asked: no properties, a property of
    // type object, or a schema that is absent or not an object. elicitation_outcome below turns
    // that null into a decline.
    for (const char* unusable : {
             R"({"requestId":"9","message":"Pick","requestedSchema":{"type":"object","properties":{}}})",
             R"({"requestId":"9","message":"Pick","requestedSchema":{"type":"object","properties":{"x":{"type":"object"}}}})",
             R"({"requestId":"9","message":"Pick"})",
             R"({"requestId":"9","message":"Pick","requestedSchema":"x"})",
         })
        EXPECT_TRUE(stream::elicitation_msg(j(unusable)).is_null()) << unusable;
}

// A permission request with this tool call and an allowing and a rejecting option.
Json permission(const std::string& call) {
    // The call is spliced in as raw JSON and may be any value, even null. The ids are fixed, so an
    // expected "a1" in the tests below means allowed, and "r1" must never come back as an
    // automatic answer.
    return j(R"({"requestId":"1","sessionId":"s1","toolCall":)" + call +
             R"(,"options":[{"optionId":"a1","name":"Allow","kind":"allow_once"},{"optionId":"r1","name":"Reject","kind":"reject_once"}]})");
}

// The line's id is the number 7 and must reach the row as the text "7". The reader has to do that
// conversion, because permission_msg reads a request id that is not text as empty.
TEST(Cards, ApprovalRowFromTheAgentsRawLine) {
    const auto action = acp::classify_line(
        R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"s1","toolCall":{"toolCallId":"t1","kind":"execute","title":"npm test","rawInput":{"command":"npm test"}},"options":[{"optionId":"a1","name":"Allow","kind":"allow_once"},{"optionId":"r1","name":"Reject","kind":"reject_once"}]}})");
    // Both this pointer and the request reference below point into action, so action must stay
    // alive and unchanged for the rest of the test.
    const auto* open = std::get_if<acp::LineAction::OpenPermission>(&action.kind);
    ASSERT_NE(open, nullptr);
    const Json& request = open->event;
    EXPECT_EQ(stream::permission_msg(request).dump(),
              R"({"role":"assistant","kind":"approval","acp":true,"relay":true,"state":{"request_id":"7"},"board_id":"",)"
              R"("tool_kind":"execute","command":"npm test","tool":{"server":"","name":""},"args":[["command","npm test"]],)"
              R"("pending":{"summary":"","danger":false,"details":[]},"acp_options":{"allow_once":"a1","allow_always":"","reject_once":"r1"},"decided":""})");
    // A command is no reading: neither answer applies, so the person gets the card.
    EXPECT_EQ(stream::auto_approve_option(request), "");
    // The kind is execute, which has no automatic answer, and the level does not help either
    // because "claude" gets none in any of the three levels.
    for (const char* level : {"ask", "accept_edits", "autonomous"})
        EXPECT_EQ(stream::level_approval_option(request, level, "claude"), "") << level;
}

// The command exists only for the kind execute and is taken from the raw input, else from the
// title, else from the kind. The summary prefers "server: tool", then a title that isn't already
// the command, so that the same text is not shown twice. For example the title "make" without a
// command becomes the command and leaves the summary empty.
TEST(Cards, ApprovalRowShapes) {
    struct Case {
        const char* name;
        std::string call;
        // tool_kind, command (or "-" for none), tool, summary, danger
        const char* tool_kind;
        const char* command;
        const char* tool;
        const char* summary;
        // Follows from the exact kind "delete" alone; "Delete" does not set it.
        bool danger;
    };
    const std::vector<Case> cases = {
        {"a title unlike the command is the summary", R"({"kind":"execute","title":"Run the tests","rawInput":{"command":"npm test"}})",
         "execute", "npm test", R"({"server":"","name":""})", "Run the tests", false},
        {"no command: the title is the command", R"({"kind":"execute","title":"make","rawInput":{}})", "execute", "make",
         R"({"server":"","name":""})", "", false},
        {"an empty command counts as none", R"({"kind":"execute","title":"make","rawInput":{"command":""}})", "execute", "make",
         R"({"server":"","name":""})", "", false},
        {"an empty title falls back to the kind", R"({"kind":"execute","title":""})", "execute", "execute",
         R"({"server":"","name":""})", "", false},
        {"nothing at all", R"({"title":7})", "other", "-", R"({"server":"","name":""})", "Tool call", false},
        {"not even a tool call", R"(null)", "other", "-", R"({"server":"","name":""})", "Tool call", false},
        {"the own server's tool", R"({"kind":"other","title":"cards_get","name":"mcp__vesparol-session__cards_get"})", "other", "-",
         R"({"server":"vesparol-session","name":"cards_get"})", "vesparol-session: cards_get", false},
        {"an MCP name in the title", R"({"kind":"other","title":"mcp__github__list_issues"})", "other", "-",
         R"({"server":"github","name":"list_issues"})", "github: list_issues", false},
        {"a plain tool name", R"({"kind":"edit","title":"Edit a.ts","name":"Edit"})", "edit", "-",
         R"({"server":"","name":"Edit"})", "Edit a.ts", false},
        {"an MCP call run as a command", R"({"kind":"execute","title":"x","name":"mcp__srv__run","rawInput":{"command":"ls"}})",
         "execute", "ls", R"({"server":"srv","name":"run"})", "srv: run", false},
        {"an MCP title that is also the command", R"({"kind":"execute","title":"mcp__srv__run"})", "execute", "mcp__srv__run",
         R"({"server":"srv","name":"run"})", "srv: run", false},
        {"a removal is dangerous", R"({"kind":"delete","title":"Delete a.ts"})", "delete", "-", R"({"server":"","name":""})",
         "Delete a.ts", true},
        {"only in lower case", R"({"kind":"Delete","title":"Delete a.ts"})", "Delete", "-", R"({"server":"","name":""})",
         "Delete a.ts", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json row = stream::permission_msg(permission(c.call));
        EXPECT_EQ(row["tool_kind"], c.tool_kind);
        // A row that isn't a command leaves the key out instead of holding an empty text, and "-"
        // keeps these two apart.
        EXPECT_EQ(row.contains("command") ? row["command"].get<std::string>() : std::string("-"), c.command);
        EXPECT_EQ(row["tool"].dump(), c.tool);
        EXPECT_EQ(row["pending"].dump(), Json({{"summary", c.summary}, {"danger", c.danger}, {"details", Json::array()}}).dump());
    }
}

TEST(Cards, ApprovalRowArgumentsAndOptions) {
    // The call is wrapped: tools_call carries the real tool's arguments as JSON text inside
    // tool_input. The row must show those inner arguments and not the wrapper's, or the person
    // would decide on an unreadable string.
    Json request = j(R"({"requestId":7,"toolCall":{"kind":"other","name":"mcp__srv__tools_call",)"
                     R"("rawInput":{"tool_name":"notes_get","tool_input":"{\"id\":\"n1\",\"deep\":true,\"skip\":null}"}},)"
                     R"("options":[{"optionId":"a2","kind":"allow_always"},{"optionId":"r2","kind":"reject_always"}]})");
    const Json row = stream::permission_msg(request);
    EXPECT_EQ(row["state"].dump(), R"({"request_id":""})");
    // Values become texts, so true is shown as "true", and the argument whose value is null is
    // dropped.
    EXPECT_EQ(row["args"].dump(), R"([["id","n1"],["deep","true"]])");
    EXPECT_EQ(row["acp_options"].dump(), R"({"allow_once":"","allow_always":"a2","reject_once":"r2"})");
    // Keys in the row's fixed order, the caller's three still to come.
    std::string keys;
    // The key "command" is absent here because the kind is "other"; in a row for a command it
    // stands between tool_kind and tool.
    for (const auto& [key, value] : row.items()) keys += key + " ";
    EXPECT_EQ(keys, "role kind acp relay state board_id tool_kind tool args pending acp_options decided ");

    // permission_msg builds a card even for a reading, since it doesn't decide whether one is
    // needed. The caller must try the automatic answer first.
    const Json reading = stream::permission_msg(
        j(R"({"requestId":"1","toolCall":{"kind":"read","title":"Read a"},"options":[{"optionId":"r1","kind":"reject_once"}]})"));
    EXPECT_EQ(reading["acp_options"].dump(), R"({"allow_once":"","allow_always":"","reject_once":"r1"})");
}

// Two ways lead to an automatic answer: the kind is exactly read, fetch, think or search, or the
// call names a tool of the own server that own_tool_reads accepts. The kinds execute, edit, delete
// and move are refused before any name counts.
TEST(Cards, AutomaticAnswers) {
    struct Case {
        std::string call;
        const char* option;
    };
    // A tools_call is judged by the tool inside it, through more than one layer: tools_call
    // holding tools_call holding notes_get is answered, while notes_create inside is not. An empty
    // wrapper names no tool and gets no answer.
    const std::vector<Case> cases = {
        {R"({"kind":"other","name":"mcp__vesparol-session__cards_get"})", "a1"},
        {R"({"kind":"other","name":"mcp__VESPAROL_SESSION__cards_get"})", "a1"},
        {R"({"name":"vesparol_session__cards_get"})", "a1"},
        {R"({"kind":"other","name":"mcp__vesparol-tools__cards_get"})", ""},
        {R"({"kind":"other","name":"mcp__vesparol__cards_get"})", ""},
        {R"({"kind":"other","name":"mcp__github__cards_get"})", ""},
        // The agent's title never opens a local action, whatever server it names.
        {R"({"kind":"execute","title":"mcp__vesparol-session__cards_get","rawInput":{"command":"rm -rf ~"}})", ""},
        {R"({"kind":"edit","name":"mcp__vesparol-session__cards_get"})", ""},
        {R"({"kind":"delete","title":"mcp__vesparol-session__cards_get"})", ""},
        {R"({"kind":"move","title":"mcp__vesparol-session__cards_get"})", ""},
        // For other kinds the title stands in for a missing name.
        {R"({"kind":"other","title":"mcp__vesparol-session__cards_get"})", "a1"},
        {R"({"title":"mcp__vesparol-session__cards_get","name":"Read"})", "a1"},
        {R"({"kind":"read","title":"Read ~/.ssh/id_rsa"})", "a1"},
        {R"({"kind":"fetch"})", "a1"},
        {R"({"kind":"think"})", "a1"},
        {R"({"kind":"search"})", "a1"},
        {R"({"kind":"Read"})", ""},
        {R"({"kind":"other","title":"Read a file"})", ""},
        {R"({"kind":"other","name":"mcp__vesparol-session__cards_update"})", ""},
        {R"({"kind":"other","name":"mcp__vesparol-session__tasks_list"})", ""},
        {R"({"kind":"other","name":"mcp__vesparol-session__cards_heartbeat"})", "a1"},
        {R"({"kind":"other","name":"mcp__vesparol-session__tools_call","rawInput":{"name":"notes_get"}})", "a1"},
        {R"({"kind":"other","name":"mcp__vesparol-session__tools_call","rawInput":{"name":"notes_create"}})", ""},
        {R"({"kind":"other","name":"mcp__vesparol-session__tools_call","rawInput":{"tool_name":"tools_call","tool_input":"{\"name\":\"notes_get\"}"}})",
         "a1"},
        {R"({"kind":"other","name":"mcp__vesparol-session__tools_call","rawInput":{}})", ""},
        {R"({"kind":"other","name":"mcp__vesparol-session__TOOLS_CALL","rawInput":{"name":"notes_create"}})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::auto_approve_option(permission(c.call)), c.option) << c.call;

    // Nothing is answered without an option that allows.
    EXPECT_EQ(stream::auto_approve_option(
                  j(R"({"toolCall":{"kind":"read"},"options":[{"optionId":"r1","kind":"reject_once"}]})")),
              "");
    // A reading is answered whatever the level, even where the level would not answer.
    const Json read = permission(R"({"kind":"read","title":"Read a"})");
    for (const char* level : {"ask", "accept_edits", "autonomous"})
        for (const char* brand : {"claude", "cursor"})
            EXPECT_EQ(stream::auto_approve_option(read), "a1") << level << brand;
}

// The host's order: an automatic answer, else the level's, else a card; for a form question
// Codex's tool approval first, then the question card, then a decline.
std::string permission_outcome(const Json& request, const char* level, const char* brand) {
    if (auto o = stream::auto_approve_option(request); !o.empty()) return "answer " + o;
    if (auto o = stream::level_approval_option(request, level, brand); !o.empty()) return "answer " + o;
    return "card " + stream::permission_msg(request)["pending"]["summary"].get<std::string>();
}

// A tool approval that neither step answers is not lost: control falls through, and the same
// elicitation is read again as a form question. Only when that gives no row does it end in a
// decline.
std::string elicitation_outcome(const Json& elicitation, const char* level, const char* brand) {
    if (auto request = stream::tool_approval_permission(elicitation)) {
        if (auto o = stream::auto_approve_option(*request); !o.empty()) return "accept " + o;
        if (auto o = stream::level_approval_option(*request, level, brand); !o.empty()) return "accept " + o;
    }
    const Json row = stream::elicitation_msg(elicitation);
    return row.is_null() ? "decline" : "ask " + row["ask"]["questions"][0]["id"].get<std::string>();
}

TEST(Cards, TheHostsOrder) {
    struct Case {
        std::string request;
        const char* level;
        const char* brand;
        const char* outcome;
    };
    // The command "make" titled "Build" shows all three steps: execute has no automatic answer,
    // "claude" gets none from its level, so the card appears with "Build" as its summary. At
    // "accept_edits" the call titled just "make" gives a card with no summary.
    const std::vector<Case> permissions = {
        {R"({"kind":"read","title":"Read a"})", "ask", "claude", "answer a1"},
        {R"({"kind":"execute","title":"make"})", "autonomous", "cursor", "answer a1"},
        {R"({"kind":"execute","title":"make"})", "accept_edits", "cursor", "card "},
        {R"({"kind":"execute","title":"Build","rawInput":{"command":"make"}})", "autonomous", "claude", "card Build"},
        {R"({"kind":"other","name":"mcp__vesparol-session__cards_update"})", "ask", "grok", "card vesparol-session: cards_update"},
        {R"({"kind":"other","name":"mcp__vesparol-session__cards_update"})", "autonomous", "grok", "answer a1"},
    };
    for (const auto& c : permissions)
        EXPECT_EQ(permission_outcome(permission(c.request), c.level, c.brand), c.outcome) << c.request << c.level << c.brand;

    const std::string question = R"("requestedSchema":{"type":"object","properties":{"go":{"type":"boolean","title":"Go on?"}}})";
    const std::string no_question = R"("requestedSchema":{"type":"object","properties":{}})";
    // The schema argument is a whole member with its key, not just the value, and all three texts
    // are spliced in without escaping.
    auto codex = [](const std::string& server, const std::string& tool, const std::string& schema) {
        return j(R"j({"requestId":"9","sessionId":"s1","message":"Allow the )j" + server + R"j( MCP server to run tool \")j" +
                 tool + R"j(\"?",)j" + schema + R"j(,"_meta":{"codex_approval_kind":"mcp_tool_call"}})j");
    };
    // github's list_issues shows the fall-through. For codex at "ask" nothing answers it, so the
    // form decides: "ask go" with a question, "decline" without. For cursor at "autonomous" the
    // level accepts it before the form is looked at. The plain "Pick" forms are no tool approvals,
    // so the level never comes into play.
    const std::vector<std::pair<Json, std::vector<const char*>>> elicitations = {
        // the question, then the outcome for codex at "ask" and for cursor at "autonomous"
        {codex("vesparol-session", "cards_get", question), {"accept once", "accept once"}},
        {codex("github", "list_issues", question), {"ask go", "accept once"}},
        {codex("github", "list_issues", no_question), {"decline", "accept once"}},
        {j(R"({"requestId":"9","message":"Pick",)" + question + "}"), {"ask go", "ask go"}},
        {j(R"({"requestId":"9","message":"Pick",)" + no_question + "}"), {"decline", "decline"}},
    };
    for (const auto& [elicitation, outcomes] : elicitations) {
        // Each entry needs two outcomes in this order, as indexing a vector does not check its
        // bounds.
        EXPECT_EQ(elicitation_outcome(elicitation, "ask", "codex"), outcomes[0]) << elicitation.dump();
        EXPECT_EQ(elicitation_outcome(elicitation, "autonomous", "cursor"), outcomes[1]) << elicitation.dump();
    }
}

}  // namespace
