/*
 * Pins down three text helpers: one pulls two version numbers out of a refusal sentence, one
 * decides whether a session update carries that sentence, and one masks secrets in a line. The
 * first two share a sample sentence, so wording and message shape are tested apart. Masking works
 * from a fixed token prefix and from values registered at run time, which must be registered
 * before the line holding them is redacted.
 */
#include "agent-host/src/acp/texts.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent = vesparol_agent_host::agent;
using Json = nlohmann::ordered_json;

namespace {

// A match always contains " -> ", so "none" cannot be mistaken for one and a single column serves
// hits and misses.
std::string describe(const std::optional<std::pair<std::string, std::string>>& found) {
    return found ? found->first + " -> " + found->second : "none";
}

// Content goes in unchecked, so a test can also pass a malformed one such as a bare string.
Json chunk(const char* kind, Json content) {
    return Json{{"sessionId", "s"}, {"update", Json{{"sessionUpdate", kind}, {"content", std::move(content)}}}};
}

const char* const kStale = "Claude Code 1.0.3 does not support this model; version 2.0.1 or newer is required";

}  // namespace

TEST(StaleCli, Requirement) {
    struct Case {
        std::string text;
        const char* expected;
    };
    // Double spaces and a tab around a number are trimmed, but the wording must match exactly: a
    // capital "Version", a missing "or newer" or only blanks where a number belongs gives no
    // result.
    const std::vector<Case> cases{
        {kStale, "1.0.3 -> 2.0.1"},
        {"Error: Claude Code  1.0.3\t does not support this model. Upgrade: version  2.0.1  or newer is required.",
         "1.0.3 -> 2.0.1"},
        {"Claude Code 1.0.3 does not support this model; Version 2.0.1 or newer is required", "none"},
        {"Claude Code 1.0.3 does not support this model; version 2.0.1 is required", "none"},
        {"Claude Code  does not support this model; version 2.0.1 or newer is required", "none"},
        {"Claude Code 1.0.3 does not support this model; version   or newer is required", "none"},
        {"Claude Code 1.0.3 supports this model", "none"},
        {"ClaudeCode 1.0.3 does not support this model; version 2.0.1 or newer is required", "none"},
        // "version " is searched from just after "Claude Code ", so one before it does not count.
        {"version 9 or newer is required. Claude Code 1.0.3 does not support this model", "none"},
        {"", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(agent::stale_cli_requirement(c.text)), c.expected) << c.text;
}

TEST(StaleCli, Chunk) {
    EXPECT_TRUE(agent::is_stale_cli_chunk(chunk("agent_message_chunk", Json{{"type", "text"}, {"text", kStale}})));
    EXPECT_FALSE(agent::is_stale_cli_chunk(chunk("agent_thought_chunk", Json{{"type", "text"}, {"text", kStale}})));
    EXPECT_FALSE(agent::is_stale_cli_chunk(chunk("user_message_chunk", Json{{"text", kStale}})));
    // Missing text, a number as text, a bare string, no update and null must all give false; an
    // exception would fail the test.
    EXPECT_FALSE(agent::is_stale_cli_chunk(chunk("agent_message_chunk", Json{{"type", "image"}})));
    EXPECT_FALSE(agent::is_stale_cli_chunk(chunk("agent_message_chunk", Json{{"text", 3}})));
    EXPECT_FALSE(agent::is_stale_cli_chunk(chunk("agent_message_chunk", Json{{"text", "hello"}})));
    EXPECT_FALSE(agent::is_stale_cli_chunk(chunk("agent_message_chunk", Json(kStale))));
    EXPECT_FALSE(agent::is_stale_cli_chunk(Json{{"sessionId", "s"}}));
    EXPECT_FALSE(agent::is_stale_cli_chunk(Json(nullptr)));
}

TEST(RedactSecrets, WorkspaceTokens) {
    struct Case {
        const char* line;
        const char* expected;
    };
    // The masked run is ASCII letters and digits, possibly none, and ends at the first other byte.
    // In "vp_vp_abc" the run after the first prefix is "vp", so "_abc" stays.
    const std::vector<Case> cases{
        {"no secret here", "no secret here"},
        {"", ""},
        {"token vp_abc123 and vp_XYZ9", "token vp_[redacted] and vp_[redacted]"},
        {"vp_abc def", "vp_[redacted] def"},
        {"vp_abc_def", "vp_[redacted]_def"},
        {"vp_abc-def", "vp_[redacted]-def"},
        {"ends with vp_", "ends with vp_[redacted]"},
        {"vp_vp_abc", "vp_[redacted]_abc"},
        {"vp_ab\xc3\xa9z", "vp_[redacted]\xc3\xa9z"},
        {"Bearer vp_0123456789abcdefABCDEF\"}", "Bearer vp_[redacted]\"}"},
        {"VP_abc", "VP_abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::redact_secrets(c.line), c.expected) << c.line;
}

TEST(RedactSecrets, RegisteredValues) {
    // The registry is process-wide, so the values here are unique to this test.
    agent::register_secret("");
    // An empty value must not become a pattern, as it would match at every position.
    EXPECT_EQ(agent::redact_secrets("nothing to hide"), "nothing to hide");

    agent::register_secret("sk-REG-key-0042");
    agent::register_secret("sess.token/ab");
    agent::register_secret("sess.token/abc-long");  // holds the shorter one at its start
    agent::register_secret("sk-REG-key-0042");      // twice is once

    EXPECT_EQ(agent::redact_secrets("key=sk-REG-key-0042;"), "key=[redacted];");
    EXPECT_EQ(agent::redact_secrets("sk-REG-key-0042sk-REG-key-0042"), "[redacted][redacted]");
    // The longer value must win where both match: replacing "sess.token/ab" first would leave
    // "c-long" readable.
    EXPECT_EQ(agent::redact_secrets("a sess.token/abc-long b sess.token/ab c"), "a [redacted] b [redacted] c");
    EXPECT_EQ(agent::redact_secrets("sk-REG-key-004"), "sk-REG-key-004");
    // Both kinds in one line.
    EXPECT_EQ(agent::redact_secrets("env sk-REG-key-0042 vp_tok9"), "env [redacted] vp_[redacted]");
}

TEST(RedactSecrets, RegisteringWhileRedactingFromOtherThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                std::string secret = "thread-secret-" + std::to_string(t) + "-" + std::to_string(i);
                agent::register_secret(secret);
                // Values overlap here too: once "thread-secret-1-1" is registered,
                // "thread-secret-1-10" must still be masked whole, not as "[redacted]0".
                EXPECT_EQ(agent::redact_secrets("x " + secret + " y"), "x [redacted] y");
            }
        });
    }
    for (auto& thread : threads) thread.join();
}
