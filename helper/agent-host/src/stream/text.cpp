/*
 * Turns agent tool traffic into short display text: JSON values become strings much as JavaScript
 * would print them, tool names split into server and tool, and a shell command shrinks to the
 * program it starts. plain_args sends each argument through display_value, which falls back to
 * js_string and, for floating-point numbers, to number_text and positional. mcp_input unwraps a
 * nested tool call. The patterns are function-local statics, each compiled on first use and then
 * shared by its callers.
 */
#include <charconv>
#include <cmath>
#include <string>

#include <re2/re2.h>

#include "agent-host/src/stream.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::stream {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

namespace {

// Counted in UTF-16 units, not bytes. The ellipsis is added after the cut, so a shortened value
// can reach 301 units.
constexpr std::size_t kMaxArgUnits = 300;
constexpr std::size_t kMaxArgPairs = 16;
constexpr std::string_view kEllipsis = "\u2026";

// The shortest digits that read back as `d` (|d| > 0), laid out without an exponent.
std::string positional(double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // For 12.5 the text is "1.25e+01", which gives digits "125" and exponent 1. A one-digit
    // mantissa such as "1e+21" has no point, so e is 1 and nothing more is appended.
    const std::size_t e = sci.find('e');
    std::string digits(1, sci[0]);
    if (e > 1) digits.append(sci.substr(2, e - 2));
    std::string_view exponent = sci.substr(e + 1);
    const bool negative_exponent = exponent.front() == '-';
    exponent.remove_prefix(1);  // to_chars always writes the sign
    int magnitude = 0;
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), magnitude);
    // Digits before the point: the leading digit sits at 10^exponent.
    const long point = 1 + (negative_exponent ? -magnitude : magnitude);
    const long count = static_cast<long>(digits.size());
    // 1.5e-07 has point -6, so six zeros go between "0." and "15", giving 0.00000015. 1e+21 has
    // point 22 and one digit, so 21 zeros follow it. 12.5 has point 2 and splits into "12" and
    // "5".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string number_text(double d) {
    // NaN and the infinities must leave before positional, which relies on finding an 'e' and a
    // signed exponent in the text.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
    if (d == 0) return "0";  // -0 included, as JavaScript shows it
    return positional(d);
}

bool structured(const Json& value) { return value.is_array() || value.is_object(); }

std::string display_value(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        // One array or object among the elements turns the whole array into compact JSON. A flat
        // [1,"a",null] reads "1, a, null", and an empty array gives an empty string, which
        // plain_args then skips.
        bool nested = false;
        for (const auto& element : value) nested = nested || structured(element);
        if (nested) return json::compact(value);
        std::string joined;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) joined += ", ";
            joined += js_string(value[i]);
        }
        return joined;
    }
    return js_string(value);
}

}  // namespace

const re2::RE2& MCP_NAME() {
    // The server part is lazy, so the split falls at the earliest "__" that leaves a valid tool:
    // "mcp__a__b__c" gives server "a" and tool "b__c". The tool part admits no hyphen.
    static const re2::RE2 pattern(R"((?i)^(?:mcp__)?([a-z0-9_-]+?)__([a-z0-9_]+)$)");
    return pattern;
}

const re2::RE2& EXEC_ENV() {
    static const re2::RE2 pattern(R"(^(?:[A-Za-z_][A-Za-z0-9_]*=(?:"[^"]*"|'[^']*'|\S*)\s+)*)");
    return pattern;
}

const re2::RE2& EXEC_SPLIT() {
    static const re2::RE2 pattern(R"([\s;|&]+)");
    return pattern;
}

const re2::RE2& EXEC_LEAD() {
    static const re2::RE2 pattern(R"(^["'`(]+|["'`)]+$)");
    return pattern;
}

const re2::RE2& EXEC_OK() {
    static const re2::RE2 pattern(R"(^[A-Za-z0-9_.+-]{1,32}$)");
    return pattern;
}

std::string utf16_head(std::string_view text, std::size_t limit) { return text::take_utf16(text, limit); }

std::string js_string(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return number_text(value.get<double>());
        case Json::value_t::string: return value.get<std::string>();
        default: return json::compact(value);
    }
}

Json plain_args(const Json& args) {
    Json pairs = Json::array();
    if (!args.is_object()) return pairs;
    // The cap counts pairs kept, so null and empty values use up none of the 16 places.
    for (auto it = args.begin(); it != args.end() && pairs.size() < kMaxArgPairs; ++it) {
        if (it->is_null()) continue;
        std::string shown = display_value(*it);
        if (shown.empty()) continue;
        if (text::utf16_length(shown) > kMaxArgUnits) shown = utf16_head(shown, kMaxArgUnits).append(kEllipsis);
        pairs.push_back(Json::array({it.key(), std::move(shown)}));
    }
    return pairs;
}

Json mcp_input(const Json& input) {
    if (!input.is_object()) return input;
    auto name = input.find("tool_name");
    auto wrapped = input.find("tool_input");
    if (name == input.end() || !name->is_string() || wrapped == input.end()) return input;
    if (wrapped->is_object()) return *wrapped;
    // A wrapped input may arrive as JSON text. If that text does not parse, the outer input is
    // returned unchanged.
    if (wrapped->is_string())
        if (auto parsed = json::parse(wrapped->get_ref<const std::string&>())) return std::move(*parsed);
    return input;
}

std::optional<McpName> parse_mcp_name(std::string_view name) {
    McpName found;
    if (!re2::RE2::PartialMatch(name, MCP_NAME(), &found.server, &found.tool)) return std::nullopt;
    return found;
}

// For "FOO=1 /usr/bin/git status | head" the assignment goes first, the cut at the first separator
// leaves "/usr/bin/git", and dropping the path leaves "git". A result that fails EXEC_OK becomes
// an empty string.
std::string exec_bin(std::string_view command) {
    std::string line(command);
    re2::RE2::Replace(&line, EXEC_ENV(), "");
    line = text::trim_start(line);
    re2::StringPiece separator;
    std::string piece = line;
    if (EXEC_SPLIT().Match(line, 0, line.size(), re2::RE2::UNANCHORED, &separator, 1))
        piece = line.substr(0, static_cast<std::size_t>(separator.data() - line.data()));
    if (auto slash = piece.rfind('/'); slash != std::string::npos) piece.erase(0, slash + 1);
    re2::RE2::GlobalReplace(&piece, EXEC_LEAD(), "");
    return re2::RE2::PartialMatch(piece, EXEC_OK()) ? piece : std::string();
}

}  // namespace vesparol_agent_host::stream
