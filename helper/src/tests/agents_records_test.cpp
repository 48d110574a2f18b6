/*
 * These tests fix the JSON form of the helper's records in both directions. The writing tests
 * compare whole texts, so a change in member order, indentation or defaults shows up as a failure.
 * The reading test runs a table of texts through the parser that suits each source and then
 * through the record reader, recording only whether the text is accepted. The last test joins the
 * two by feeding written text back into the readers.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "src/agents.hpp"

namespace {

namespace agents = vesparol_helper::agents;
namespace json = vesparol_common::json;
using Json = agents::Json;

// Two members are set, but all are written: unset switches as false and unset paths as empty
// texts. The order is that of declaration, not of the alphabet, and the text ends without a line
// break.
TEST(AgentRecordsWritten, AgentsConfigIsIndentedInDeclaredOrder) {
    agents::AgentsConfig config;
    config.linked.claude = true;
    config.programs.claude_acp = "/opt/fa";
    EXPECT_EQ(agents::agents_config_text(config),
              "{\n"
              "  \"linked\": {\n"
              "    \"claude\": true,\n"
              "    \"codex\": false,\n"
              "    \"cursor\": false,\n"
              "    \"grok\": false,\n"
              "    \"antigravity\": false\n"
              "  },\n"
              "  \"programs\": {\n"
              "    \"claude_code\": \"\",\n"
              "    \"codex_cli\": \"\",\n"
              "    \"cursor_cli\": \"\",\n"
              "    \"grok_cli\": \"\",\n"
              "    \"claude_acp\": \"/opt/fa\",\n"
              "    \"codex_acp\": \"\",\n"
              "    \"antigravity_acp\": \"\"\n"
              "  }\n"
              "}");
}

// The record starts with keep_awake on, which is why true appears without being set here. An empty
// list stays on one line, while the two roots added later take a line each.
TEST(AgentRecordsWritten, WorkspaceSettingsIsIndentedWithEmptyArrayInline) {
    agents::WorkspaceSettings settings;
    settings.task_limit = 3;
    settings.tool_paths.zed = "zed-preview";
    EXPECT_EQ(agents::workspace_settings_text(settings),
              "{\n"
              "  \"clone_roots\": [],\n"
              "  \"clone_on_demand\": false,\n"
              "  \"task_limit\": 3,\n"
              "  \"keep_awake\": true,\n"
              "  \"tool_paths\": {\n"
              "    \"claude_code\": \"\",\n"
              "    \"codex_cli\": \"\",\n"
              "    \"cursor_cli\": \"\",\n"
              "    \"grok_cli\": \"\",\n"
              "    \"cursor\": \"\",\n"
              "    \"vscode\": \"\",\n"
              "    \"zed\": \"zed-preview\"\n"
              "  }\n"
              "}");
    settings.clone_roots = {"/src", "/w"};
    EXPECT_NE(agents::workspace_settings_text(settings).find("  \"clone_roots\": [\n    \"/src\",\n    \"/w\"\n  ],\n"),
              std::string::npos);
}

TEST(AgentRecordsWritten, CompactRecords) {
    EXPECT_EQ(agents::holder_text({"helper", 4242, 1714564800}), R"({"app":"helper","pid":4242,"at":1714564800})");
    // The missing signed_in value is written as null and not left out or turned into false, so a
    // reader can tell it from the false in the next record.
    EXPECT_EQ(json::compact(agents::tool_json({"antigravity", "Antigravity", true, std::nullopt, false, ""})),
              R"({"brand":"antigravity","name":"Antigravity","installed":true,"signed_in":null,"linked":false,"signin":""})");
    EXPECT_EQ(json::compact(agents::tool_json({"claude", "Claude Code", true, false, true, "claude login"})),
              R"({"brand":"claude","name":"Claude Code","installed":true,"signed_in":false,"linked":true,"signin":"claude login"})");

    agents::AgentSession session;
    session.workspace = "https://a.x";
    // This is the largest unsigned 64-bit number. Passing through a signed integer or a double on
    // the way would change it, so it shows that the count is kept as unsigned throughout.
    session.session.tokens = 18446744073709551615ull;
    session.session.busy = true;
    Json row = agents::agent_session_json(session);
    // The members are collected in the order in which the row stores them, which fixes that order
    // as well as the names. The fields of the inner session stand beside the workspace fields
    // instead of in an object of their own.
    std::vector<std::string> names;
    for (const auto& [name, value] : row.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"workspace", "workspace_id", "id", "kind", "thread_id", "card_id",
                                               "board_id", "card_key", "title", "agent_id", "agent_name", "brand",
                                               "tool", "model", "effort", "since", "doing", "tokens", "busy",
                                               "lane"}));
    // The first 45 characters end exactly after the comma that follows the empty workspace_id.
    EXPECT_EQ(json::compact(row).substr(0, 45), R"({"workspace":"https://a.x","workspace_id":"",)");
    EXPECT_EQ(row["tokens"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(row["lane"], false);
}

// Each text is read the way its carrier reads it: a file strictly, the service's answer
// after a lenient parse.
TEST(AgentRecordsRead, EdgeCases) {
    // SettingsFile and SettingsAnswer end in the same reader and differ only in the parser before
    // it, which is why a repeated member is refused in one and accepted in the other.
    enum class Record { Agents, SettingsFile, SettingsAnswer, Holder };
    struct Case {
        const char* name;
        Record record;
        const char* text;
        bool reads;
    };
    // A missing member takes its default, but a null in its place is refused, and unknown members
    // are ignored at every depth. Records can also be arrays read by position: two booleans fill
    // the first two of the five tools, while six are too many. Numbers must be written as plain
    // integers within range, so 2.0 and 2e0 fail although their value is 2, and 4294967296 fails
    // by one. A lock has no defaults for its members, so one without a time does not read.
    const std::vector<Case> cases = {
        {"claude null", Record::Agents, R"({"linked":{"claude":null}})", false},
        {"empty object", Record::Agents, "{}", true},
        {"linked of two booleans", Record::Agents, R"({"linked":[true,false]})", true},
        {"linked of six booleans", Record::Agents, R"({"linked":[true,false,false,false,false,true]})", false},
        {"a member twice in a file", Record::Agents, R"({"linked":{"codex":true,"codex":true}})", false},
        {"unknown members at every level", Record::Agents, R"({"x":[{"y":1}],"programs":{"z":null}})", true},
        {"not an object", Record::Agents, "true", false},
        {"text after the value", Record::Agents, "{} {}", false},
        {"task limit at its maximum", Record::SettingsFile, R"({"task_limit":4294967295})", true},
        {"task limit above it", Record::SettingsFile, R"({"task_limit":4294967296})", false},
        {"negative task limit", Record::SettingsFile, R"({"task_limit":-1})", false},
        {"fraction", Record::SettingsFile, R"({"task_limit":2.0})", false},
        {"exponent", Record::SettingsFile, R"({"task_limit":2e0})", false},
        {"text for a number", Record::SettingsFile, R"({"task_limit":"2"})", false},
        {"a member twice in the answer", Record::SettingsAnswer, R"({"task_limit":1,"task_limit":7})", true},
        {"a lock without at", Record::Holder, R"({"app":"helper","pid":7})", false},
        {"a lock with an unknown member", Record::Holder, R"({"app":"helper","pid":7,"at":1,"by":"x"})", true},
        {"a lock as an array", Record::Holder, R"(["helper",7,1])", true},
        {"a lock pid above 32 bits", Record::Holder, R"({"app":"helper","pid":4294967296,"at":1})", false},
        {"a lock at of 64 bits", Record::Holder, R"({"app":"helper","pid":7,"at":18446744073709551615})", true},
        {"a lock at above 64 bits", Record::Holder, R"({"app":"helper","pid":7,"at":18446744073709551616})", false},
        {"a lock with a null app", Record::Holder, R"({"app":null,"pid":7,"at":1})", false},
    };
    for (const auto& c : cases) {
        bool reads = false;
        switch (c.record) {
            case Record::Agents: {
                // A failed parse ends the check here, before the record reader sees anything. Text
                // after the value and repeated members are stopped at this step.
                auto value = json::parse_strict(c.text);
                reads = value && agents::agents_config_from_json(*value).has_value();
                break;
            }
            case Record::SettingsFile: {
                auto value = json::parse_strict(c.text);
                reads = value && agents::workspace_settings_from_json(*value).has_value();
                break;
            }
            case Record::SettingsAnswer: {
                auto value = json::parse(c.text);
                // The value is taken without a check, so cases of this kind need text that the
                // lenient parser accepts.
                auto read = agents::workspace_settings_from_json(value.value());
                reads = read.has_value();
                if (reads) {
                    // Of the two limits 1 and 7 the later one wins.
                    EXPECT_EQ(read->task_limit, 7u) << "the last value counts";
                }
                break;
            }
            case Record::Holder:
                // The lock reader takes the text itself, so it covers both parsing and reading.
                reads = agents::holder_from_text(c.text).has_value();
                break;
        }
        EXPECT_EQ(reads, c.reads) << c.name;
    }
    // The table only records that the short array reads; this checks where its values land: true
    // goes to the first tool, false to the second, and the other three keep false.
    auto linked = agents::agents_config_from_json(json::parse_strict(R"({"linked":[true,false]})").value());
    EXPECT_EQ(linked->linked, (vesparol_agent_host::env::LinkedTools{true, false, false, false, false}));
}

TEST(AgentRecordsRead, TextsRoundTrip) {
    agents::AgentsConfig config;
    // The text mixes what an encoder can get wrong: quotes, a backslash, a line break, a tab, a
    // control character without a short escape and a two-byte UTF-8 letter.
    config.programs.codex_cli = "say \"hi\" \\ and\nbye\t\x01 \xc3\xa9";
    auto back = agents::agents_config_from_json(json::parse_strict(agents::agents_config_text(config)).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->programs.codex_cli, config.programs.codex_cli);
    EXPECT_NE(agents::agents_config_text(config).find(R"(say \"hi\" \\ and\nbye\t\u0001 )"), std::string::npos);

    agents::WorkspaceSettings settings;
    settings.clone_roots = {"/a \"b\"", "c\\d\ne"};
    settings.keep_awake = false;
    auto settings_back =
        agents::workspace_settings_from_json(json::parse_strict(agents::workspace_settings_text(settings)).value());
    ASSERT_TRUE(settings_back);
    EXPECT_EQ(*settings_back, settings);

    // The pid 1 and the time 2 are kept as they are, because reading a lock's text judges neither
    // its process nor its age. That is left to agents::holder.
    agents::Holder holder{"app \"x\"\n", 1, 2};
    EXPECT_EQ(agents::holder_from_text(agents::holder_text(holder)), holder);
}

}  // namespace
