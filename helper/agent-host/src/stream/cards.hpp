#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace re2 {
class RE2;
}

// What the host does with an agent that stops to wait for the person: a permission request
// ("session/request_permission") or a form question ("elicitation/create"). Either it is
// answered on the spot, because nobody needs to be asked or the session's permission level
// allows it, or it becomes the chat row the web app shows as an approval or question card.
// The host applies them in this order: the automatic answer, the level's answer, the card;
// for a form question Codex's tool approval is rebuilt as a permission request first, and a
// question that no card can show is declined.
//
// Pure functions over the requests as the agent sent them; a missing or mistyped field reads
// as absent, and every function then gives its empty result.
namespace vesparol_agent_host::stream {

using Json = vesparol_common::json::Json;

// Codex's question asking to run a tool of an MCP server: groups server and tool.
const re2::RE2& CODEX_TOOL_APPROVAL();
// Names of tools that only read (applied to a lower-cased name).
const re2::RE2& READ_NAME();
// Words that mark a tool as one that changes something, anywhere in the name.
const re2::RE2& WRITE_MARK();

// The tools of the host's own server that report on the agent's own run or ask the person
// through the card; allowed without asking although their names do not read as reading.
inline constexpr std::array<std::string_view, 7> kOwnToolAllowList = {
    "agent_run_log",      "cards_heartbeat",    "agent_runs_start",         "cards_ask_question",
    "cards_propose_done", "agent_run_step_update", "cards_context_note_update",
};

// Whether `server` is the tool server the host gives its sessions. Only the exact name, in
// any ASCII case, with a hyphen or an underscore: a server a person or a project configured
// under a look-alike name is somebody else's.
bool own_server(std::string_view server);

// Whether a tool of the host's own server may run without asking: its lower-cased name reads
// as reading and carries no mark of writing, or it is on the allow list.
bool own_tool_reads(std::string_view tool);

// The id of the request's first option of `kind`; empty when there is none or its id is no
// text.
std::string pick_option(const Json& request, std::string_view kind);

// The option that allows the request: once, else always; empty when it offers neither.
std::string allow_option(const Json& request);

// The option that the session's permission level allows at once; empty unless the brand
// leaves the level to this program.
std::string level_approval_option(const Json& request, std::string_view level, std::string_view brand);

// The permission request behind Codex's question to run a tool of an MCP server; none for any
// other question.
std::optional<Json> tool_approval_permission(const Json& elicitation);

// The option to answer the request with at once, whatever the session's permission level:
// a reading, or a tool of the host's own server that only reads; empty otherwise.
std::string auto_approve_option(const Json& request);

// The approval row for a permission request that the person must answer.
Json permission_msg(const Json& request);

// The question row for a form question; null when its schema holds no question a card can
// show.
Json elicitation_msg(const Json& elicitation);

}  // namespace vesparol_agent_host::stream
