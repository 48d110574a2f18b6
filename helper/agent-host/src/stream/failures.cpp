/*
 * Sorts an agent's failure text by matching it against fixed patterns: a session that cannot go on
 * gives one of two reasons, a spent usage limit gives the words to show, and the check for an
 * outdated command line tool is passed on to the agent namespace. Each pattern is compiled on
 * first use and shared by later calls.
 */
#include <string>

#include <re2/re2.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/stream.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::stream {

const re2::RE2& AUTH_32000() {
    static const re2::RE2 pattern(R"(agent error -32000\b)");
    return pattern;
}

const re2::RE2& AUTH_REQUIRED() {
    static const re2::RE2 pattern(R"((?i)authentication required)");
    return pattern;
}

const re2::RE2& SESSION_GONE() {
    static const re2::RE2 pattern(R"((?i)unknown agent session|agent is not running|agent exited before responding)");
    return pattern;
}

const re2::RE2& USAGE_LIMIT() {
    static const re2::RE2 pattern(R"((?i)agent error -32003\b|\bstatus 429\b|usage[ -]limit|usage-exhausted)");
    return pattern;
}

const re2::RE2& USAGE_SAID() {
    // Captures from the first capital letter after "):", past any lower-case tags, so "):
    // rate_limit: Try later" gives "Try later".
    static const re2::RE2 pattern(R"(\):\s*(?:[a-z_-]+(?::[a-z_-]+)*:\s*)?([A-Z].*)$)");
    return pattern;
}

// The sign-in patterns come first, so a text that matches both kinds counts as signed out.
std::optional<std::string_view> dead_session_reason(std::string_view failure) {
    if (re2::RE2::PartialMatch(failure, AUTH_32000()) || re2::RE2::PartialMatch(failure, AUTH_REQUIRED()))
        return kSignedOut;
    if (re2::RE2::PartialMatch(failure, SESSION_GONE())) return kGone;
    return std::nullopt;
}

// None means no usage limit; an empty string means a limit whose text holds no sentence to quote.
std::optional<std::string> usage_limit(std::string_view failure) {
    if (!re2::RE2::PartialMatch(failure, USAGE_LIMIT())) return std::nullopt;
    std::string said;
    if (!re2::RE2::PartialMatch(failure, USAGE_SAID(), &said)) return std::string();
    return vesparol_common::text::trim(said);
}

std::optional<std::pair<std::string, std::string>> adapter_requirement(std::string_view text) {
    return agent::stale_cli_requirement(text);
}

}  // namespace vesparol_agent_host::stream
