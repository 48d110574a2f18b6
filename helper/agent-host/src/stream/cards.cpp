#include "agent-host/src/stream/cards.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent-host/src/ask/ask.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::stream {

namespace text = vesparol_common::text;

namespace {

const Json& null_value() {
    static const Json null;
    return null;
}

const Json& at(const Json& value, std::string_view key) {
    if (!value.is_object()) return null_value();
    auto it = value.find(key);
    return it == value.end() ? null_value() : *it;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string{}; }

bool is_text(const Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The state every card row carries: the agent's request id, by which the answer goes back.
Json card_state(const Json& request) { return Json{{"request_id", text_of(at(request, "requestId"))}}; }

}  // namespace

const re2::RE2& CODEX_TOOL_APPROVAL() {
    static const re2::RE2 pattern(R"re(^Allow the (\S+) MCP server to run tool "([^"]+)"\?$)re");
    return pattern;
}

const re2::RE2& READ_NAME() {
    static const re2::RE2 pattern(
        R"((_(list|get|search|logs|activity|inbox|export|versions|backlinks|comments|reviews|diff|me|status|readiness)$)|^(search|users_me|site_status|ai_readiness|notes_search|cards_context|priorities_list|git_branch_name_get|tools_find)$)");
    return pattern;
}

const re2::RE2& WRITE_MARK() {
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
    if (std::ranges::find(kOwnToolAllowList, name) != kOwnToolAllowList.end()) return true;
    return re2::RE2::PartialMatch(name, READ_NAME()) && !re2::RE2::PartialMatch(name, WRITE_MARK());
}

std::string pick_option(const Json& request, std::string_view kind) {
    const Json& options = at(request, "options");
    if (!options.is_array()) return {};
    for (const Json& option : options) {
        if (is_text(at(option, "kind"), kind)) return text_of(at(option, "optionId"));
    }
    return {};
}

std::string allow_option(const Json& request) {
    std::string once = pick_option(request, "allow_once");
    return once.empty() ? pick_option(request, "allow_always") : once;
}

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
    const std::string name = fmt::format("mcp__{}__{}", server, tool);
    Json call{{"kind", "other"}, {"title", name}, {"name", name}, {"rawInput", at(at(elicitation, "_meta"), "tool_params")}};
    return Json{{"requestId", text_of(at(elicitation, "requestId"))},
                {"sessionId", text_of(at(elicitation, "sessionId"))},
                {"toolCall", std::move(call)},
                {"options", Json::array({Json{{"optionId", "once"}, {"name", "Allow once"}, {"kind", "allow_once"}}})}};
}

Json elicitation_msg(const Json& elicitation) {
    auto card = vesparol_agent_host::ask::ask_from_elicitation(at(elicitation, "message"),
                                                               at(elicitation, "requestedSchema"));
    if (!card) return nullptr;
    return Json{{"role", "assistant"}, {"kind", "ask"},           {"acp", true},
                {"relay", true},       {"state", card_state(elicitation)}, {"board_id", ""},
                {"ask", std::move(*card)}, {"decided", ""},       {"answers", nullptr}};
}

}  // namespace vesparol_agent_host::stream
