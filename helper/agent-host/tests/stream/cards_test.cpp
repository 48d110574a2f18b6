#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/stream/cards.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;
using stream::Json;

Json j(const std::string& text) { return Json::parse(text); }

std::string dump(const std::optional<Json>& value) { return value ? value->dump() : std::string("(none)"); }

Json with_options(const std::string& options, const std::string& kind = "execute") {
    return j(R"({"requestId":"1","sessionId":"s1","toolCall":{"toolCallId":"t1","kind":")" + kind +
             R"(","title":"x"},"options":)" + options + "}");
}

TEST(Cards, OptionPicks) {
    struct Case {
        const char* options;
        const char* allow;
        const char* allow_always;
        const char* reject;  // the reject pick as the approval row takes it
    };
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
        std::string reject = stream::pick_option(request, "reject_once");
        if (reject.empty()) reject = stream::pick_option(request, "reject_always");
        EXPECT_EQ(reject, c.reject) << c.options;
    }
}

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

TEST(Cards, OwnToolsThatMayRunWithoutAsking) {
    struct Case {
        const char* tool;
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

TEST(Cards, CodexToolApprovalBecomesAPermissionRequest) {
    const auto request = stream::tool_approval_permission(
        j(R"({"requestId":"9","sessionId":"s1","message":"Allow the github MCP server to run tool \"list_issues\"?",)"
          R"("requestedSchema":{"type":"object","properties":{}},"_meta":{"codex_approval_kind":"mcp_tool_call"}})"));
    EXPECT_EQ(dump(request),
              R"({"requestId":"9","sessionId":"s1","toolCall":{"kind":"other","title":"mcp__github__list_issues",)"
              R"("name":"mcp__github__list_issues","rawInput":null},"options":[{"optionId":"once","name":"Allow once","kind":"allow_once"}]})");
    ASSERT_TRUE(request);
    EXPECT_EQ(stream::allow_option(*request), "once");

    struct Case {
        const char* elicitation;
        const char* request;
    };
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
    const std::string schema =
        R"j({"type":"object","properties":{"db":{"type":"string","title":"Database","oneOf":[{"const":"pg","title":"Use Postgres (Recommended)"},)j"
        R"({"const":"my","title":"MySQL"}]}},"required":["db"]})";
    EXPECT_EQ(stream::elicitation_msg(j(R"({"requestId":"9","sessionId":"s1","message":"Pick a database","requestedSchema":)" +
                                        schema + "}"))
                  .dump(),
              R"({"role":"assistant","kind":"ask","acp":true,"relay":true,"state":{"request_id":"9"},"board_id":"",)"
              R"("ask":{"message":"","mode":"questions","questions":[{"id":"db","kind":"choice","prompt":"Pick a database",)"
              R"("header":"Database","options":[{"value":"pg","label":"Use Postgres","recommended":true},)"
              R"({"value":"my","label":"MySQL"}],"required":true}]},"decided":"","answers":null})");
    for (const char* unusable : {
             R"({"requestId":"9","message":"Pick","requestedSchema":{"type":"object","properties":{}}})",
             R"({"requestId":"9","message":"Pick","requestedSchema":{"type":"object","properties":{"x":{"type":"object"}}}})",
             R"({"requestId":"9","message":"Pick"})",
             R"({"requestId":"9","message":"Pick","requestedSchema":"x"})",
         })
        EXPECT_TRUE(stream::elicitation_msg(j(unusable)).is_null()) << unusable;
}

}  // namespace
