/*
 * Builds the JSON-RPC text sent to an agent and sorts what comes back. Outgoing frames start from
 * one shared head and end as compact JSON without a line feed, which the connection's writer adds.
 * An incoming line is parsed once and its members are moved, not copied, into a request, a
 * notification or an answer. The remaining functions shape the parameters that open a connection
 * and a session, find configured tool servers that repeat the session's own, and turn a person's
 * reply into a result.
 */
#include "agent-host/src/acp/acp.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::acp {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

namespace {

constexpr std::string_view kJsonRpc = "2.0";
constexpr std::string_view kUnknownError = "unknown agent error";

// A JSON number written as an integer (no fraction part, no exponent) within the signed
// 64-bit range; nlohmann keeps such numbers as integers and everything else as floats.
std::optional<std::int64_t> signed_integer(const Json& value) {
    // The unsigned test comes first because nlohmann's is_number_integer is true for unsigned
    // numbers as well. 9223372036854775808 (2^63) gives nothing here; read straight as a signed
    // value it would turn negative.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Answer ids are ours, so only 0 to 2^64-1 written as an integer can be one.
std::optional<std::uint64_t> answer_id(const Json& object) {
    // The parser stores only an integer without a minus sign as unsigned, so -1, 1.0 and "1" are
    // all refused, as is a number too large for 64 bits, which becomes a float.
    auto it = object.find("id");
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Moves the member out of the parsed frame, which is dropped afterwards.
Json take_member(Json& object, std::string_view key) {
    // A missing key and a null value both come back as null. The key itself stays in the object
    // with a null value after the move.
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : std::move(*it);
}

// Cannot fail: a field of the wrong type keeps its default, so {"code":"x","message":5} gives code
// 0 and the unknown-error text.
RpcError rpc_error_of(const Json& error) {
    RpcError out;
    out.message = std::string(kUnknownError);
    if (!error.is_object()) return out;
    if (auto it = error.find("code"); it != error.end()) out.code = signed_integer(*it).value_or(0);
    if (auto it = error.find("message"); it != error.end() && it->is_string()) out.message = it->get<std::string>();
    if (auto it = error.find("data"); it != error.end()) out.data = *it;
    return out;
}

// Json keeps insertion order, so "jsonrpc" stays the first member of a frame and the callers'
// members follow in the order they add them.
Json frame_head() { return Json{{"jsonrpc", kJsonRpc}}; }

// Trimmed, without trailing slashes, ASCII lower case: how tool-server addresses compare.
std::string normalised_address(std::string_view address) {
    std::string out = text::trim(address);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return text::to_lower_ascii(out);
}

// Expects `session_url` already normalised. The session's own name is let through before any other
// test, since with `by_name` its "vesparol-" prefix would match. That exemption is case-sensitive:
// "Vesparol-Session" still counts as a duplicate when `by_name` is set.
bool duplicates_session_server(std::string_view name, const Json& server, std::string_view session_url,
                               bool by_name) {
    if (name == kSessionServerName) return false;
    if (name == "vesparol") return true;
    if (by_name) {
        std::string lower = text::to_lower_ascii(name);
        if (lower == "vesparol" || lower.starts_with("vesparol-") || lower.starts_with("vesparol_")) return true;
    }
    // A server whose name did not match can still be a duplicate by address; one without a string
    // "url" cannot.
    if (!server.is_object()) return false;
    auto url = server.find("url");
    return url != server.end() && url->is_string() && normalised_address(url->get<std::string>()) == session_url;
}

}  // namespace

// Code 5, message "failed" and data {"message":"no key"} give "agent error 5: failed: no key".
// Data that is empty or repeats the message adds nothing.
std::string RpcError::display() const {
    std::string out = fmt::format("agent error {}: {}", code, message);
    const std::string* detail = nullptr;
    if (data && data->is_string()) {
        // Borrows the string held inside `data` instead of copying it; `data` is not changed
        // before the pointer's last use.
        detail = data->get_ptr<const std::string*>();
    } else if (data && data->is_object()) {
        auto it = data->find("message");
        if (it != data->end() && it->is_string()) detail = it->get_ptr<const std::string*>();
    }
    if (detail && !detail->empty() && *detail != message) out += ": " + *detail;
    return out;
}

// The agent's answer is matched by `id` alone, so the caller must not give two waiting requests
// the same one.
std::string request_frame(std::uint64_t id, std::string_view method, Json params) {
    Json frame = frame_head();
    frame["id"] = id;
    frame["method"] = method;
    frame["params"] = std::move(params);
    return json::compact(frame);
}

// Carries no id, which tells the agent that no answer is expected.
std::string notification_frame(std::string_view method, Json params) {
    Json frame = frame_head();
    frame["method"] = method;
    frame["params"] = std::move(params);
    return json::compact(frame);
}

// The id goes back with the type it came with: an agent that sent "7" gets the string, not the
// number 7.
std::string response_frame(const Json& id, Json result) {
    Json frame = frame_head();
    frame["id"] = id;
    frame["result"] = std::move(result);
    return json::compact(frame);
}

std::string error_frame(const Json& id, std::int64_t code, std::string_view message) {
    Json frame = frame_head();
    frame["id"] = id;
    frame["error"] = Json{{"code", code}, {"message", message}};
    return json::compact(frame);
}

std::optional<Incoming> parse_incoming(std::string_view line) {
    // The parser skips JSON's own white space; other white space around a frame is rare,
    // so the line is copied trimmed only when the first parse fails.
    auto parsed = json::parse(line);
    if (!parsed) {
        std::string trimmed = text::trim(line);
        // When trimming removed nothing, a second parse would fail just like the first.
        if (trimmed.empty() || trimmed.size() == line.size()) return std::nullopt;
        parsed = json::parse(trimmed);
    }
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Json& object = *parsed;

    // A string "method" decides before anything else, even if the frame also has a "result"; with
    // a "method" of another type the frame can only be an answer.
    if (auto method = object.find("method"); method != object.end() && method->is_string()) {
        std::string name = std::move(method->get_ref<std::string&>());
        Json params = take_member(object, "params");
        std::optional<Incoming> incoming;
        // The presence of the key makes it a request, whatever its value: an id of null is kept
        // and answered with null.
        if (auto id = object.find("id"); id != object.end())
            incoming = Incoming{Incoming::Request{std::move(name), std::move(*id), std::move(params)}};
        else
            incoming = Incoming{Incoming::Notification{std::move(name), std::move(params)}};
        // What is left of the frame goes member by member: nlohmann's destructor would first
        // move the members onto a stack it allocates, once per line.
        object.get_ref<Json::object_t&>().clear();
        return incoming;
    }

    auto id = answer_id(object);
    if (!id) return std::nullopt;
    // An "error" member decides by being present; without one, a missing "result" is taken as null
    // and not refused.
    if (auto error = object.find("error"); error != object.end())
        return Incoming{Incoming::Response{*id, std::unexpected(rpc_error_of(*error))}};
    return Incoming{Incoming::Response{*id, take_member(object, "result")}};
}

Json initialize_params(std::string_view version) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. An
    // unset variable, invalid UTF-8 or another word leaves sub-agents on.
    const char* value = std::getenv(std::string(kSubagentsVariable).c_str());
    bool flat = value != nullptr && text::valid_utf8(value) && text::to_lower_ascii(text::trim(value)) == "flat";
    return initialize_params_with(version, !flat);
}

Json initialize_params_with(std::string_view version, bool subagents) {
    Json capabilities{
        {"fs", Json{{"readTextFile", false}, {"writeTextFile", false}}},
        {"terminal", false},
        {"elicitation", Json{{"form", Json::object()}}},
    };
    // The empty object announces the capability; when it is off, the key is left out instead of
    // being set to false.
    if (subagents) capabilities["subagents"] = Json::object();
    return Json{
        {"protocolVersion", kProtocolVersion},
        {"clientCapabilities", std::move(capabilities)},
        {"clientInfo", Json{{"name", kClientName}, {"title", kClientTitle}, {"version", version}}},
    };
}

Json session_params(std::string_view cwd, Json mcp_servers, const std::vector<std::string>& denied,
                    const std::optional<std::string>& session_token) {
    Json params{{"cwd", cwd}, {"mcpServers", std::move(mcp_servers)}};
    Json options = Json::object();
    if (!denied.empty()) {
        // Each denied name is written in two forms: "a" becomes "mcp__a" among the disallowed
        // tools and {"serverName":"a"} among the denied servers.
        Json disallowed = Json::array();
        Json servers = Json::array();
        for (const auto& name : denied) {
            disallowed.push_back("mcp__" + name);
            servers.push_back(Json{{"serverName", name}});
        }
        options["disallowedTools"] = std::move(disallowed);
        options["settings"] = Json{{"deniedMcpServers", std::move(servers)}};
    }
    if (session_token) options["env"] = Json{{"VESPAROL_SESSION_TOKEN", *session_token}};
    // With nothing denied and no token there is no "_meta" at all. A token that is present but
    // empty still counts as one.
    if (!options.empty()) params["_meta"] = Json{{"claudeCode", Json{{"options", std::move(options)}}}};
    return params;
}

Json mcp_server_entry(std::string_view url, std::string_view bearer, std::string_view tools,
                      std::string_view session) {
    // Headers are an array of name and value pairs, not an object. An empty `tools` or `session`
    // leaves its header out.
    Json headers = Json::array();
    headers.push_back(Json{{"name", "Authorization"}, {"value", fmt::format("Bearer {}", bearer)}});
    if (!tools.empty()) headers.push_back(Json{{"name", "X-Vesparol-Tools"}, {"value", tools}});
    if (!session.empty()) headers.push_back(Json{{"name", "X-Vesparol-Session"}, {"value", session}});
    return Json{{"type", "http"}, {"name", kSessionServerName}, {"url", url}, {"headers", std::move(headers)}};
}

std::vector<std::string> duplicate_servers(const std::vector<Json>& configs, std::string_view url, bool by_name) {
    const std::string session_url = normalised_address(url);
    std::vector<std::string> names;
    for (const auto& config : configs) {
        if (!config.is_object()) continue;
        auto servers = config.find("mcpServers");
        if (servers == config.end() || !servers->is_object()) continue;
        for (const auto& [name, server] : servers->items())
            if (duplicates_session_server(name, server, session_url, by_name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    // unique drops only equal neighbours, so the sort must come first: a name found in two
    // configs, as in b, a, b, ends as a, b.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::expected<Json, std::string> elicitation_result(const Json& answer) {
    const std::string kWrongAction = "an answer is accept, decline or cancel";
    if (!answer.is_object()) return std::unexpected(kWrongAction);
    auto action = answer.find("action");
    if (action == answer.end() || !action->is_string()) return std::unexpected(kWrongAction);
    const auto& word = action->get_ref<const std::string&>();
    // Any content sent with a refusal is dropped.
    if (word == "decline" || word == "cancel") return Json{{"action", word}};
    if (word != "accept") return std::unexpected(kWrongAction);
    auto content = answer.find("content");
    if (content == answer.end()) return Json{{"action", "accept"}, {"content", Json::object()}};
    if (!content->is_object()) return std::unexpected("an accepted answer carries an object");
    return Json{{"action", "accept"}, {"content", *content}};
}

// The two nested "outcome" keys are intended: {"outcome":{"outcome":"selected","optionId":"x"}}.
// Only a missing option means cancelled; an empty string is still sent as a selection.
Json permission_outcome(const std::optional<std::string>& option_id) {
    if (!option_id) return Json{{"outcome", Json{{"outcome", "cancelled"}}}};
    return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", *option_id}}}};
}

}  // namespace vesparol_agent_host::agent::acp
