/*
 * Two tests guard the regular expressions that the agent host hands out through accessor
 * functions. The first walks a table that pairs each accessor with a second copy of its text, and
 * then checks for a sample of accessors that repeated calls return one object. The second runs one
 * pattern against sample keys to pin what it captures and refuses. A deliberate change to a
 * pattern therefore needs the same change in the table here.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent-host/src/ask/ask.hpp"
#include "agent-host/src/stream/cards.hpp"
#include "agent-host/src/stream.hpp"
#include "agent-host/src/chat/title.hpp"
#include "agent-host/src/stream/prompt.hpp"

namespace {

namespace ask = vesparol_agent_host::ask;
namespace stream = vesparol_agent_host::stream;
namespace title = vesparol_agent_host::chat::title;

// Every pattern of the agent host, beside the exact text it must be compiled from: a pattern
// that fails to compile, or that drifted from its text, shows here rather than on the first
// agent message that reaches it.
TEST(Patterns, EveryPatternCompilesFromItsText) {
    // One row of the table: a label for failure messages, the compiled pattern and the text it is
    // held against.
    struct Entry {
        const char* name;
        // A reference, so the row looks at the very object the accessor returns; that object has
        // to live longer than the table, which a function-local static does.
        const re2::RE2& pattern;
        std::string text;
    };
    // The texts are raw strings, so backslashes stand as RE2 sees them. Where a pattern itself
    // contains a parenthesis followed by a double quote, as the tool approval one does after its
    // second group, the plain form would end there, hence the longer re delimiter. A new accessor
    // is covered once it gets a row here.
    const std::vector<Entry> all = {
        {"ask::RECOMMENDED", ask::RECOMMENDED(),
         R"((?i)\s*\((recommended|recomendad[oa]|recommandée?|empfohlen|recomendad[oa])\)\s*$)"},
        {"ask::CLAUDE_CUSTOM", ask::CLAUDE_CUSTOM(), R"(^(question_\d+)_custom$)"},
        {"stream::CODEX_TOOL_APPROVAL", stream::CODEX_TOOL_APPROVAL(),
         R"re(^Allow the (\S+) MCP server to run tool "([^"]+)"\?$)re"},
        {"stream::READ_NAME", stream::READ_NAME(),
         R"((_(list|get|search|logs|activity|inbox|export|versions|backlinks|comments|reviews|diff|me|status|readiness)$)|^(search|users_me|site_status|ai_readiness|notes_search|cards_context|priorities_list|git_branch_name_get|tools_find)$)"},
        {"stream::WRITE_MARK", stream::WRITE_MARK(),
         R"(create|update|delete|upsert|_set|set_|add|remove|move|complete|cancel|start|stop|respond|submit|import|restore|clone|mint|merge|unlink|reference|vote|assign|upload|trigger|retry|skip|send|resolve|duplicate|install|reset|sync|unmap|heartbeat|propose|ask|comment$|link$|map$|test)"},
        {"stream::MCP_NAME", stream::MCP_NAME(), R"((?i)^(?:mcp__)?([a-z0-9_-]+?)__([a-z0-9_]+)$)"},
        {"stream::EXEC_ENV", stream::EXEC_ENV(), R"(^(?:[A-Za-z_][A-Za-z0-9_]*=(?:"[^"]*"|'[^']*'|\S*)\s+)*)"},
        {"stream::EXEC_SPLIT", stream::EXEC_SPLIT(), R"([\s;|&]+)"},
        {"stream::EXEC_LEAD", stream::EXEC_LEAD(), R"(^["'`(]+|["'`)]+$)"},
        {"stream::EXEC_OK", stream::EXEC_OK(), R"(^[A-Za-z0-9_.+-]{1,32}$)"},
        {"stream::ACTIONS_FENCE", stream::ACTIONS_FENCE(), R"(```actions\s*([\s\S]*?)```\s*$)"},
        {"stream::FILE_TOKEN", stream::FILE_TOKEN(), R"(( ?)!file\[([A-Za-z0-9_-]+)\]( ?))"},
        {"title::WIKILINK", title::WIKILINK(), R"re(\\?\[\\?\[([^\]\n|]+)(?:\|([^\]\n]+))?\]\])re"},
        {"title::ESCAPED", title::ESCAPED(), R"re(\\([!-/:-@\[-`{-~]))re"},
        {"title::FENCE", title::FENCE(), R"re(^[ \t]*(?:`{3,}|~{3,}))re"},
        {"title::RULE", title::RULE(), R"re(^[ \t]*(?:[-*_][ \t]*){3,}$)re"},
        {"title::LEAD", title::LEAD(),
         R"re(^[ \t]*(?:>[ \t]*)*(?:#{1,6}[ \t]+|(?:[-+*]|[0-9]{1,3}[.)])[ \t]+(?:\[[ xX]\][ \t]+)?)?)re"},
        {"title::BOARD_MENTION", title::BOARD_MENTION(), R"re(@board\[[^\]\n]+\]\(([^)\n]+)\))re"},
        {"title::CARD_TOKEN", title::CARD_TOKEN(), R"re(!?#\[[^\]\n]+\]\(([^)\n]*)\))re"},
        {"title::IMAGE", title::IMAGE(),
         R"re(!\[([^\]\n]*)\]\((?:<[^>\n]*>|[^() \t\n]*(?:\([^() \t\n]*\)[^() \t\n]*)*)(?:[ \t]+"[^"\n]*")?\))re"},
        {"title::LINK", title::LINK(),
         R"re(\[([^\[\]\n]*)\]\((?:<[^>\n]*>|[^() \t\n]*(?:\([^() \t\n]*\)[^() \t\n]*)*)(?:[ \t]+"[^"\n]*")?\))re"},
        {"title::AUTOLINK", title::AUTOLINK(), R"re(<((?:https?://|mailto:)[^<> \t\n]+)>)re"},
        {"title::TAG", title::TAG(), R"re(</?[A-Za-z][^<>\n]*>)re"},
        {"title::SPACE_ENTITY", title::SPACE_ENTITY(), R"re(&nbsp;|&#x20;|&#32;)re"},
        {"title::MARKS", title::MARKS(), R"re([*`]+|~~+)re"},
        {"title::MENTION", title::MENTION(), R"re((^|[^0-9A-Za-z_])@([0-9A-Za-z_-]+))re"},
        {"stream::FENCED", stream::FENCED(), R"(^```[A-Za-z0-9_-]*\n([\s\S]*?)\n?```$)"},
        {"stream::HIT", stream::HIT(), R"(^(.+) \((https?://[^\s)]+)\)$)"},
        {"stream::AUTH_32000", stream::AUTH_32000(), R"(agent error -32000\b)"},
        {"stream::AUTH_REQUIRED", stream::AUTH_REQUIRED(), R"((?i)authentication required)"},
        {"stream::SESSION_GONE", stream::SESSION_GONE(),
         R"((?i)unknown agent session|agent is not running|agent exited before responding)"},
        {"stream::USAGE_LIMIT", stream::USAGE_LIMIT(),
         R"((?i)agent error -32003\b|\bstatus 429\b|usage[ -]limit|usage-exhausted)"},
        {"stream::USAGE_SAID", stream::USAGE_SAID(), R"(\):\s*(?:[a-z_-]+(?::[a-z_-]+)*:\s*)?([A-Z].*)$)"},
        {"stream::TOOLS_UNREACHABLE", stream::TOOLS_UNREACHABLE(), R"((?i)vesparol tools unreachable)"},
    };
    for (const auto& e : all) {
        // RE2 does not throw on a bad pattern; it keeps the error and ok() turns false, so without
        // this check the fault would surface as a match that fails. EXPECT keeps the loop going,
        // and one run names every bad row.
        EXPECT_TRUE(e.pattern.ok()) << e.name << ": " << e.pattern.error();
        // The comparison is on the source text, character by character, so even a rewrite that
        // matches the same input fails until the table follows.
        EXPECT_EQ(e.pattern.pattern(), e.text) << e.name;
    }
    // Compiled once: every call hands out the same object.
    EXPECT_EQ(&ask::RECOMMENDED(), &ask::RECOMMENDED());
    // Comparing addresses tells one shared object from equal copies; an accessor that compiled
    // anew into separate storage would give two addresses.
    EXPECT_EQ(&ask::CLAUDE_CUSTOM(), &ask::CLAUDE_CUSTOM());
    EXPECT_EQ(&stream::CODEX_TOOL_APPROVAL(), &stream::CODEX_TOOL_APPROVAL());
    EXPECT_EQ(&stream::READ_NAME(), &stream::READ_NAME());
    EXPECT_EQ(&stream::WRITE_MARK(), &stream::WRITE_MARK());
    EXPECT_EQ(&stream::MCP_NAME(), &stream::MCP_NAME());
    EXPECT_EQ(&stream::FILE_TOKEN(), &stream::FILE_TOKEN());
    EXPECT_EQ(&title::MENTION(), &title::MENTION());
}

// A key of the form question_N_custom belongs to question_N, and the capture group is what yields
// that name.
TEST(Patterns, ClaudeCompanionKey) {
    std::string group;
    // The digits run takes "12", the suffix stays outside the group, and so "question_12" is
    // captured.
    EXPECT_TRUE(re2::RE2::FullMatch("question_12_custom", ask::CLAUDE_CUSTOM(), &group));
    EXPECT_EQ(group, "question_12");
    // PartialMatch would accept a hit anywhere in the text, so these refusals rest on the
    // pattern's own ^ and $. They cover a missing number, a trailing newline (RE2's $ does not
    // match before one unless multi-line mode is on), a leading letter and a trailing letter.
    for (const char* other : {"question__custom", "question_1_custom\n", "xquestion_1_custom", "question_1_customs"})
        EXPECT_FALSE(re2::RE2::PartialMatch(other, ask::CLAUDE_CUSTOM())) << other;
}

}  // namespace
