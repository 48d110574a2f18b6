#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace re2 {
class RE2;
}

// The conversation stream: how an agent's session updates become the chat's answer row, and
// the small text functions every row and prompt shaper shares. Pure functions over JSON
// values; nothing here locks or does I/O (the turn holds the thread's lock around them). A
// value of an unexpected type reads as absent, and nothing fails.
namespace vesparol_agent_host::stream {

using Json = vesparol_common::json::Json;

// ---- Text functions ---------------------------------------------------------------------
// Lengths are UTF-16 code units, as the web page counts them; a cut never splits a character.

// The longest run of whole characters from the start within `limit` units.
std::string utf16_head(std::string_view text, std::size_t limit);

// What the page's JavaScript `String()` shows for a value: integers and whole numbers in
// plain digits, other numbers in their shortest form that reads back the same (never with
// an exponent), texts as they are, containers as compact JSON.
std::string js_string(const Json& value);

// A tool call's arguments as at most 16 display pairs ["key", "value"], each value at most
// 300 units and an ellipsis; null and empty values are left out.
Json plain_args(const Json& args);

// The arguments of an MCP call, unwrapped from the {"tool_name", "tool_input"} shape in which
// some agents wrap one; otherwise a copy of the input.
Json mcp_input(const Json& input);

struct McpName {
    std::string server;
    std::string tool;
    bool operator==(const McpName&) const = default;
};
// "mcp__server__tool" (prefix optional, any case): the server is the shortest lead before a
// double underscore.
std::optional<McpName> parse_mcp_name(std::string_view name);

// The name of the program a shell command line runs, past environment assignments, a path
// and quoting; the empty text when it does not look like a program's name.
std::string exec_bin(std::string_view command);

const re2::RE2& MCP_NAME();
const re2::RE2& EXEC_ENV();
const re2::RE2& EXEC_SPLIT();
const re2::RE2& EXEC_LEAD();
const re2::RE2& EXEC_OK();

// ---- The actions block ------------------------------------------------------------------

// An answer's text without its trailing "```actions" block, and the block's valid actions
// (at most three, normalised).
struct ActionsSplit {
    std::string visible;
    std::vector<Json> actions;
};
// The block is the one opened by the text's last "```actions" and closed by three backticks
// at the very end. A body that is no JSON array yet holds three backticks is taken for prose
// that quotes a fence, not for a block: the text stays whole.
ActionsSplit parse_ai_actions(std::string_view text);

const re2::RE2& ACTIONS_FENCE();

}  // namespace vesparol_agent_host::stream
