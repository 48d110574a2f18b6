#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
// (at most three, normalised). `visible` is always a start of the text it was taken from, and
// points into it: answers run to megabytes, and callers cut their own copy to its size.
struct ActionsSplit {
    std::string_view visible;
    std::vector<Json> actions;
};
// The block is the one opened by the text's last "```actions" and closed by three backticks
// at the very end. A body that is no JSON array yet holds three backticks is taken for prose
// that quotes a fence, not for a block: the text stays whole.
ActionsSplit parse_ai_actions(std::string_view text);

const re2::RE2& ACTIONS_FENCE();

// ---- Stream rows ------------------------------------------------------------------------
// The answer row a turn streams into: its text and reasoning, its tool entries, plan and
// context usage. Texts that can grow without bound are capped where they enter the row.

inline constexpr std::size_t kMaxNoteUnits = 1000;
inline constexpr std::size_t kMaxOutputUnits = 4000;
inline constexpr std::size_t kMaxDiffUnits = 6000;
inline constexpr std::size_t kMaxEditPaths = 20;
inline constexpr std::size_t kMaxSources = 10;
inline constexpr std::size_t kMaxSourceTitleUnits = 200;

// {"role":"assistant","streaming":true,"acp":true,"content":"","thinking":"","acp_tools":[],
// "acp_plan":null}; the turn adds its "cid" and "by".
Json new_stream_msg();

// Folds one session update (the "update" object of a "session/update") into the row; true
// when the caller must treat the row as changed. A usage update alone is never a change: the
// new usage travels with the row's next one.
bool apply_acp_update(Json& row, const Json& update);

// Where the tool entries of one answer row sit by id. A long turn makes thousands of calls,
// and without it every update of a call reads the entries before the call's own. It finds
// what reading them all finds, the first entry with the id, as long as the row's tool list
// only grows: entries made by apply_acp_update with this index or appended elsewhere, and keys
// other than "id" added to them. Whoever removes, moves or replaces entries, rewrites an id or
// puts another list or row in place starts a new index; until then the index may miss an
// entry, but never gives one of another id.
class ToolIndex {
public:
    // The row's first tool entry with this id; none when the row has no tool list.
    Json* find(Json& row, std::string_view id);

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    void start_over(const Json::array_t* list);

    const Json::array_t* list_ = nullptr;
    // Entries of the list read so far, and the first place of each id among them.
    std::size_t read_ = 0;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> first_;
};

// The same, with the row's tool entries found through its index.
bool apply_acp_update(Json& row, const Json& update, ToolIndex& tools);

// Whether the update reports a tool call as "completed" or "failed".
bool step_settled(const Json& update);
// The same from the update's "sessionUpdate" and "status", for a caller that read them.
bool step_settled(std::string_view kind, std::string_view status);

// Closes the row once the prompt ended with `stop_reason`: no streaming marks, every tool that
// never finished "failed", no empty plan or reasoning, the trailing actions block split out,
// and `fallback` shown for an empty answer unless the turn was cancelled.
void finalize_stream_msg(Json& row, std::string_view stop_reason, std::string_view fallback);

// A content block's text: a JSON text itself, or the "text" of a {"type":"text"} block.
std::string block_text(const Json& value);
// The texts of a tool call's content, joined; a single fenced block unwrapped; beyond
// `limit` units its last ones, from a whole line when one starts early, behind "…\n".
std::string content_text(const Json& content, std::size_t limit);
// The first diff of a tool call's content as {"path","old_text","new_text"}.
std::optional<Json> diff_from_content(const Json& content);
// A diff side: a text of at most 6000 units, else its head and "\n[... truncated]".
std::string cap_text(const Json& value);
// The paths an edit, delete or move touches, at most 20.
std::optional<Json> edit_paths(const Json& locations, std::string_view kind);
// Keeps what a tool call returned on its entry: links of a fetch as "sources", the output of
// commands, thoughts and failures as "output".
void take_output(Json& entry, const Json& content);
// The keys a tool row shows for its title: "command" and the program of an execute call, the
// server and tool of an MCP call, or the title itself.
Json shape_row(std::string_view title, std::string_view kind);

const re2::RE2& FENCED();
const re2::RE2& HIT();

// ---- Failure classes --------------------------------------------------------------------
// What the text of a failed agent call says: protocol errors read "agent error {code}:
// {message}", other failures are what an adapter printed.

inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kGone = "gone";

// kSignedOut when the person must sign in again, kGone when the agent no longer knows the
// session (or no longer runs); nothing otherwise.
std::optional<std::string_view> dead_session_reason(std::string_view failure);

// Nothing when the failure shows no usage limit; else the agent's own closing sentence about
// it, or the empty text when it said none.
std::optional<std::string> usage_limit(std::string_view failure);

// The installed and the required Claude Code version when the text carries Claude Code's
// message that it is too old for the model; the session layer reads the same message the
// same way when it repairs the adapter.
std::optional<std::pair<std::string, std::string>> adapter_requirement(std::string_view text);

const re2::RE2& AUTH_32000();
const re2::RE2& AUTH_REQUIRED();
const re2::RE2& SESSION_GONE();
const re2::RE2& USAGE_LIMIT();
const re2::RE2& USAGE_SAID();
// An open that failed because the workspace's tool server did not answer.
const re2::RE2& TOOLS_UNREACHABLE();

}  // namespace vesparol_agent_host::stream
