/*
 * Turns an agent's permission requests and elicitations into either the id of an option that
 * answers at once or a card row that puts the question in the chat. auto_approve_option judges by
 * what the call does, level_approval_option by the level and the brand; in both an empty text
 * means no automatic answer. tool_approval_permission rewrites one kind of elicitation as a
 * permission request, the shape the approval functions and permission_msg read. Option ids come
 * from the request's own list, through pick_option.
 */
#include "agent-host/src/stream/cards.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent-host/src/ask/ask.hpp"
#include "agent-host/src/stream.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "common/text.hpp"
#include "agent-host/src/json_read.hpp"

namespace vesparol_agent_host::stream {

namespace text = vesparol_common::text;

namespace {

using json_read::at;
using json_read::null_value;
using json_read::text_of;

// The type check comes first because get_ref throws on a value that is no text; such a value, or
// an absent one, simply does not match.
bool is_text(const Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The state every card row carries: the agent's request id, by which the answer goes back.
Json card_state(const Json& request) { return Json{{"request_id", text_of(at(request, "requestId"))}}; }

// The MCP name of a tool call: from its name, else from `fallback`.
std::optional<McpName> mcp_name_of(const Json& call, std::string_view fallback) {
    if (auto name = parse_mcp_name(text_of(at(call, "name")))) return name;
    return parse_mcp_name(fallback);
}

bool opens_local_action(const Json& kind) {
    return is_text(kind, "execute") || is_text(kind, "edit") || is_text(kind, "delete") || is_text(kind, "move");
}

}  // namespace

const re2::RE2& CODEX_TOOL_APPROVAL() {
    // Anchored at both ends, so a message with anything before or after the question does not
    // count as a tool approval.
    static const re2::RE2 pattern(R"re(^Allow the (\S+) MCP server to run tool "([^"]+)"\?$)re");
    return pattern;
}

const re2::RE2& READ_NAME() {
    // The first group needs an underscore before the word, the second the whole name: "cards_list"
    // and "search" match, a bare "list" does not.
    static const re2::RE2 pattern(
        R"((_(list|get|search|logs|activity|inbox|export|versions|backlinks|comments|reviews|diff|me|status|readiness)$)|^(search|users_me|site_status|ai_readiness|notes_search|cards_context|priorities_list|git_branch_name_get|tools_find)$)");
    return pattern;
}

const re2::RE2& WRITE_MARK() {
    // Most of these match anywhere in a name, even inside a longer word, and one hit overrules
    // READ_NAME. "address_list" ends like a reading tool but holds "add", so it does not count as
    // one.
    static const re2::RE2 pattern(
        R"(create|update|delete|upsert|_set|set_|add|remove|move|complete|cancel|start|stop|respond|submit|import|restore|clone|mint|merge|unlink|reference|vote|assign|upload|trigger|retry|skip|send|resolve|duplicate|install|reset|sync|unmap|heartbeat|propose|ask|comment$|link$|map$|test)");
    return pattern;
}

bool own_server(std::string_view server) {
    const std::string name = text::to_lower_ascii(server);
    return name == "vesparol-session" || name == "vesparol_session";
}

bool own_tool_reads(std::string_view tool) {
    const std::string name = text::unicode_lower(tool);
    // A listed name counts as reading before the patterns are tried, so WRITE_MARK cannot overrule
    // the list. Any other name must look like reading and carry no write mark.
    if (std::ranges::find(kOwnToolAllowList, name) != kOwnToolAllowList.end()) return true;
    return re2::RE2::PartialMatch(name, READ_NAME()) && !re2::RE2::PartialMatch(name, WRITE_MARK());
}

// The id of the first option of this kind; empty when the request has no option list or none of
// that kind.
std::string pick_option(const Json& request, std::string_view kind) {
    const Json& options = at(request, "options");
    if (!options.is_array()) return {};
    for (const Json& option : options) {
        if (is_text(at(option, "kind"), kind)) return text_of(at(option, "optionId"));
    }
    return {};
}

// Prefers the single approval, so a standing one is given only when the agent offers nothing
// narrower.
std::string allow_option(const Json& request) {
    std::string once = pick_option(request, "allow_once");
    return once.empty() ? pick_option(request, "allow_always") : once;
}

// Answers only for brands whose levels are applied on this side. "autonomous" allows whatever the
// request asks, "accept_edits" only calls of kind "edit", so a delete or a command still gets the
// empty text, as does any other level.
std::string level_approval_option(const Json& request, std::string_view level, std::string_view brand) {
    if (!vesparol_agent_host::brands::levels_by_client(brand)) return {};
    std::string allow = allow_option(request);
    if (allow.empty()) return {};
    if (level == "autonomous") return allow;
    if (level == "accept_edits" && is_text(at(at(request, "toolCall"), "kind"), "edit")) return allow;
    return {};
}

std::optional<Json> tool_approval_permission(const Json& elicitation) {
    if (!is_text(at(at(elicitation, "_meta"), "codex_approval_kind"), "mcp_tool_call")) return std::nullopt;
    std::string server;
    std::string tool;
    if (!re2::RE2::PartialMatch(text_of(at(elicitation, "message")), CODEX_TOOL_APPROVAL(), &server, &tool))
        return std::nullopt;
    // Server "docs" and tool "page_get" give "mcp__docs__page_get", which parse_mcp_name takes
    // apart again. With the kind "other", auto_approve_option then judges the call by that name.
    const std::string name = fmt::format("mcp__{}__{}", server, tool);
    Json call{{"kind", "other"}, {"title", name}, {"name", name}, {"rawInput", at(at(elicitation, "_meta"), "tool_params")}};
    // The one option offered is "once", so a card made from this request has empty ids for a
    // standing approval and for both ways to reject.
    return Json{{"requestId", text_of(at(elicitation, "requestId"))},
                {"sessionId", text_of(at(elicitation, "sessionId"))},
                {"toolCall", std::move(call)},
                {"options", Json::array({Json{{"optionId", "once"}, {"name", "Allow once"}, {"kind", "allow_once"}}})}};
}

Json elicitation_msg(const Json& elicitation) {
    auto card = vesparol_agent_host::ask::ask_from_elicitation(at(elicitation, "message"),
                                                               at(elicitation, "requestedSchema"));
    // A null value, not an empty row, tells the caller that the elicitation could not be made into
    // an ask.
    if (!card) return nullptr;
    return Json{{"role", "assistant"}, {"kind", "ask"},           {"acp", true},
                {"relay", true},       {"state", card_state(elicitation)}, {"board_id", ""},
                {"ask", std::move(*card)}, {"decided", ""},       {"answers", nullptr}};
}

// Calls that read, fetch, think or search pass by their kind alone. A call of another kind, or of
// none, passes only as a reading tool of the session's own server.
std::string auto_approve_option(const Json& request) {
    std::string allow = allow_option(request);
    if (allow.empty()) return {};
    const Json& call = at(request, "toolCall");
    const Json& kind = at(call, "kind");
    if (is_text(kind, "read") || is_text(kind, "fetch") || is_text(kind, "think") || is_text(kind, "search"))
        return allow;
    // A title is the agent's own words: it never lets a command, an edit or a removal through.
    if (opens_local_action(kind)) return {};
    auto mcp = mcp_name_of(call, text_of(at(call, "title")));
    if (!mcp || !own_server(mcp->server)) return {};
    std::string tool = mcp->tool;
    // "tools_call" runs another tool, so the name inside its input is the one judged. When that
    // name is absent the text is empty, and READ_NAME does not match it.
    if (tool == "tools_call") tool = text_of(at(mcp_input(at(call, "rawInput")), "name"));
    return own_tool_reads(tool) ? allow : std::string{};
}

Json permission_msg(const Json& request) {
    const Json& call = at(request, "toolCall");
    const std::string kind = text_of(at(call, "kind"));
    std::string label = text_of(at(call, "title"));
    // The label falls back from the title to the kind, then to a fixed text, so the card has
    // something to show.
    if (label.empty()) label = kind.empty() ? std::string("Tool call") : kind;
    const auto mcp = mcp_name_of(call, label);
    std::string summary = mcp ? fmt::format("{}: {}", mcp->server, mcp->tool) : label;

    Json row{{"role", "assistant"}, {"kind", "approval"}, {"acp", true}, {"relay", true},
             {"state", card_state(request)}, {"board_id", ""}, {"tool_kind", kind.empty() ? std::string("other") : kind}};
    if (kind == "execute") {
        std::string command = text_of(at(at(call, "rawInput"), "command"));
        if (command.empty()) command = label;
        // With the title "ls -la" and the same command, the summary is emptied so that the row
        // does not say it twice. A missing command takes the label and ends the same way, unless
        // the call has an MCP name.
        if (!mcp && label == command) summary.clear();
        row["command"] = command;
    }
    row["tool"] = mcp ? Json{{"server", mcp->server}, {"name", mcp->tool}}
                      : Json{{"server", ""}, {"name", text_of(at(call, "name"))}};
    row["args"] = plain_args(mcp_input(at(call, "rawInput")));
    row["pending"] = Json{{"summary", summary}, {"danger", kind == "delete"}, {"details", Json::array()}};
    // The row has a single reject id, so a standing rejection fills it when no single one is
    // offered. The two approvals keep separate keys, either of which may be empty.
    std::string reject = pick_option(request, "reject_once");
    if (reject.empty()) reject = pick_option(request, "reject_always");
    row["acp_options"] = Json{{"allow_once", pick_option(request, "allow_once")},
                              {"allow_always", pick_option(request, "allow_always")},
                              {"reject_once", reject}};
    row["decided"] = "";
    return row;
}

}  // namespace vesparol_agent_host::stream
