#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent-host/src/ask/ask.hpp"
#include "agent-host/src/stream.hpp"

namespace {

namespace ask = vesparol_agent_host::ask;
namespace stream = vesparol_agent_host::stream;

// Every pattern of the agent host, beside the exact text it must be compiled from: a pattern
// that fails to compile, or that drifted from its text, shows here rather than on the first
// agent message that reaches it.
TEST(Patterns, EveryPatternCompilesFromItsText) {
    struct Entry {
        const char* name;
        const re2::RE2& pattern;
        std::string text;
    };
    const std::vector<Entry> all = {
        {"ask::RECOMMENDED", ask::RECOMMENDED(),
         R"((?i)\s*\((recommended|recomendad[oa]|recommandée?|empfohlen|recomendad[oa])\)\s*$)"},
        {"ask::CLAUDE_CUSTOM", ask::CLAUDE_CUSTOM(), R"(^(question_\d+)_custom$)"},
        {"stream::MCP_NAME", stream::MCP_NAME(), R"((?i)^(?:mcp__)?([a-z0-9_-]+?)__([a-z0-9_]+)$)"},
        {"stream::EXEC_ENV", stream::EXEC_ENV(), R"(^(?:[A-Za-z_][A-Za-z0-9_]*=(?:"[^"]*"|'[^']*'|\S*)\s+)*)"},
        {"stream::EXEC_SPLIT", stream::EXEC_SPLIT(), R"([\s;|&]+)"},
        {"stream::EXEC_LEAD", stream::EXEC_LEAD(), R"(^["'`(]+|["'`)]+$)"},
        {"stream::EXEC_OK", stream::EXEC_OK(), R"(^[A-Za-z0-9_.+-]{1,32}$)"},
    };
    for (const auto& e : all) {
        EXPECT_TRUE(e.pattern.ok()) << e.name << ": " << e.pattern.error();
        EXPECT_EQ(e.pattern.pattern(), e.text) << e.name;
    }
    // Compiled once: every call hands out the same object.
    EXPECT_EQ(&ask::RECOMMENDED(), &ask::RECOMMENDED());
    EXPECT_EQ(&ask::CLAUDE_CUSTOM(), &ask::CLAUDE_CUSTOM());
    EXPECT_EQ(&stream::MCP_NAME(), &stream::MCP_NAME());
}

TEST(Patterns, ClaudeCompanionKey) {
    std::string group;
    EXPECT_TRUE(re2::RE2::FullMatch("question_12_custom", ask::CLAUDE_CUSTOM(), &group));
    EXPECT_EQ(group, "question_12");
    for (const char* other : {"question__custom", "question_1_custom\n", "xquestion_1_custom", "question_1_customs"})
        EXPECT_FALSE(re2::RE2::PartialMatch(other, ask::CLAUDE_CUSTOM())) << other;
}

}  // namespace
