/*
 * Decides what one line from an adapter asks of the connection, without carrying it out. The line
 * is parsed into a request, a notification or an answer, and each kind is mapped to one action
 * that owns the data it needs. Requests either open a question for the person or get a ready reply
 * frame; notifications become events or are ignored. A line that cannot be parsed is logged after
 * redaction, or ignored if blank.
 */
#include "agent-host/src/acp/lines.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "agent-host/src/acp/texts.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::acp {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

namespace {

constexpr std::int64_t kMethodNotFound = -32601;

// Copies of the named members of the request's params, null where one is missing, after
// the key under which the request is answered.
Json event_of(const std::string& key, const Json& params, std::initializer_list<std::string_view> members) {
    // Params that are not an object do not fail: the event then has the request id and null for
    // the named members. Params {"sessionId":"s"} under key 7 give requestId "7", sessionId "s"
    // and null for the others.
    Json event{{"requestId", key}};
    for (auto member : members) {
        auto it = params.is_object() ? params.find(member) : params.end();
        event[std::string(member)] = params.is_object() && it != params.end() ? *it : Json(nullptr);
    }
    return event;
}

// Moves the id out of the request when it opens a question, so the request must not be used
// afterwards.
LineAction request_action(Incoming::Request& request) {
    if (request.method == "elicitation/create") {
        // Declined at once, so nothing stays open and no event is sent.
        if (!is_form_elicitation(request.params))
            return {LineAction::Reply{response_frame(request.id, Json{{"action", "decline"}})}};
        // Compact JSON keeps the id's type in the key: the number 7 gives 7, the string gives "7"
        // with its quotes, so the two cannot collide. It has to be made before the id is moved
        // away.
        std::string key = json::compact(request.id);
        Json event = event_of(key, request.params,
                              {"sessionId", "toolCallId", "message", "requestedSchema", "_meta"});
        return {LineAction::OpenElicitation{std::move(key), std::move(request.id), std::move(event)}};
    }
    if (request.method == "session/request_permission") {
        std::string key = json::compact(request.id);
        Json event = event_of(key, request.params, {"sessionId", "toolCall", "options"});
        return {LineAction::OpenPermission{std::move(key), std::move(request.id), std::move(event)}};
    }
    // An unknown method still gets an answer, or the agent would go on waiting for one.
    return {LineAction::Reply{error_frame(request.id, kMethodNotFound,
                                               fmt::format("client does not support {}", request.method))}};
}

LineAction notification_action(Incoming::Notification& notification) {
    if (notification.method == "session/update") {
        if (is_stale_cli_chunk(notification.params)) return {LineAction::Ignore{}};
        // A braced list is evaluated in order, so the session id is read before the params are
        // moved.
        return {LineAction::Update{json::text_or_empty(notification.params, "sessionId"),
                                   std::move(notification.params)}};
    }
    if (notification.method.ends_with(kMcpReadySuffix)) {
        auto session = notification.params.is_object() ? notification.params.find("sessionId")
                                                       : notification.params.end();
        // Without a string session id nobody could be told apart as ready, so the notice is
        // ignored.
        if (notification.params.is_object() && session != notification.params.end() && session->is_string())
            return {LineAction::McpReady{session->get<std::string>()}};
    }
    return {LineAction::Ignore{}};
}

}  // namespace

bool is_form_elicitation(const Json& params) {
    if (!params.is_object()) return false;
    auto mode = params.find("mode");
    // A missing mode, or one that is not a string, counts as a form; {"mode":"url"} does not.
    if (mode != params.end() && mode->is_string() && *mode != "form") return false;
    auto schema = params.find("requestedSchema");
    return schema != params.end() && schema->is_object();
}

LineAction classify_line(std::string_view line) {
    auto incoming = parse_incoming(line);
    // This also takes in valid JSON that is no usable frame, such as an answer whose id is a
    // string.
    if (!incoming) {
        std::string trimmed = text::trim(line);
        if (trimmed.empty()) return {LineAction::Ignore{}};
        return {LineAction::Log{fmt::format("[vesparol agent] non-protocol output: {}", non_protocol_log_line(trimmed))}};
    }
    if (auto* request = std::get_if<Incoming::Request>(&incoming->kind)) return request_action(*request);
    if (auto* notification = std::get_if<Incoming::Notification>(&incoming->kind))
        return notification_action(*notification);
    // The third and last alternative, so this get cannot throw.
    auto& response = std::get<Incoming::Response>(incoming->kind);
    return {LineAction::Answer{response.id, std::move(response.outcome)}};
}

std::string non_protocol_log_line(std::string_view trimmed_line) {
    // Redaction runs before the cut: cutting first could leave part of a secret that is no longer
    // recognised as one.
    return vesparol_common::text::take_bytes(redact_secrets(trimmed_line), kNonProtocolLogBytes);
}

}  // namespace vesparol_agent_host::agent::acp
