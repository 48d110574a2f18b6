/*
 * Checks how failure texts are read: whether the session is dead and why, whether a usage limit
 * was hit and what was said about it, and which two versions an outdated Claude Code message
 * names. Each test is a table of texts with an optional result, where nullopt means that the text
 * is not of that sort.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/stream.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;

// The phrases are found in any letter case, but the error code is not, and a further digit as in
// -320001 makes it another code. Being signed out wins over being gone when a text shows both.
TEST(StreamFailures, DeadSessions) {
    struct Case {
        const char* failure;
        std::optional<std::string_view> reason;
    };
    const std::vector<Case> cases = {
        {"agent error -32000: Authentication required", stream::kSignedOut},
        {"agent error -32000", stream::kSignedOut},
        {"Authentication Required", stream::kSignedOut},
        {"Agent Error -32000", std::nullopt},  // the code is matched case for case
        {"agent error -320001", std::nullopt},
        {"agent error -32001: Internal error", std::nullopt},
        {"agent error -32000: unknown agent session s1", stream::kSignedOut},
        {"Unknown agent session abc123", stream::kGone},
        {"agent exited before responding", stream::kGone},
        {"the AGENT IS NOT RUNNING", stream::kGone},
        {"agent error -32603: Internal error", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::dead_session_reason(c.failure), c.reason) << c.failure;
}

TEST(StreamFailures, UsageLimits) {
    struct Case {
        std::string failure;
        // Three outcomes: nullopt for no usage limit, an empty text for a limit without a sentence
        // to show, and otherwise the sentence itself.
        std::optional<std::string> said;
    };
    const std::string limited = "agent error -32603: request failed (429): rate_limit_exceeded: You have hit your usage "
                                "limit. Try again later.";
    // The sentence is what follows "(429):" once leading codes such as "usage_limit:account_cap:"
    // and outer blanks are removed. Words starting in lower case yield an empty text, though the
    // limit still counts.
    const std::vector<Case> cases = {
        {limited, "You have hit your usage limit. Try again later."},
        {limited + "\nRetry-After: 60", ""},  // the sentence must close the text
        {"agent error -32003: Internal error", ""},
        {"Usage limit reached", ""},
        {"USAGE-LIMIT", ""},
        {"usage-exhausted", ""},
        {"status 429", ""},
        {"upstream status 429 (429): Slow down.  ", "Slow down."},
        {"agent error -32003: quota (429): usage_limit:account_cap:  Upgrade your plan", "Upgrade your plan"},
        {"agent error -32003: quota (429): lower case words", ""},
        {"agent error -32003x", std::nullopt},
        {"status 4290", std::nullopt},
        {"rate limited", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::usage_limit(c.failure), c.said) << c.failure;
}

TEST(StreamFailures, AdapterRequirementReadsAsTheSessionLayerDoes) {
    using Versions = std::optional<std::pair<std::string, std::string>>;
    const std::string message = "Claude Code 2.0.1 does not support this model; version 2.0.40 or newer is required";
    struct Case {
        std::string text;
        Versions versions;
    };
    // The first version is the installed one, the second the one required. Text around the message
    // does no harm, but "Version" with a capital does not match.
    const std::vector<Case> cases = {
        {message, std::pair<std::string, std::string>{"2.0.1", "2.0.40"}},
        {"agent error -32603: Internal error: " + message + ". Run the update.",
         std::pair<std::string, std::string>{"2.0.1", "2.0.40"}},
        {"Claude Code 2.0.1 does not support this model; Version 2.0.40 or newer is required", std::nullopt},
        {"Claude Code 2.0.1 does not support this model", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stream::adapter_requirement(c.text), c.versions) << c.text;
        // Two separate functions read this message and must agree, so a change to one alone fails
        // here.
        EXPECT_EQ(stream::adapter_requirement(c.text), vesparol_agent_host::agent::stale_cli_requirement(c.text)) << c.text;
    }
}

}  // namespace
