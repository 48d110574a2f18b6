#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// The Agent Client Protocol as the agent host writes and reads it: JSON-RPC 2.0, one compact
// JSON object per line on an adapter's standard streams. Everything here is a pure function
// of its arguments; the one outside input is VESPAROL_SUBAGENTS, read by `initialize_params`.
namespace vesparol_agent_host::agent::acp {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kClientName = "vesparol-desktop";
inline constexpr std::string_view kClientTitle = "Vesparol Desktop";
inline constexpr std::int64_t kProtocolVersion = 1;
// The name of the session's own tool-server entry; never taken for a duplicate of itself.
inline constexpr std::string_view kSessionServerName = "vesparol-session";
inline constexpr std::string_view kSubagentsVariable = "VESPAROL_SUBAGENTS";

// An agent's JSON-RPC error answer.
struct RpcError {
    std::string message;
    // The error object's "data" when present; a present null is data with the value null.
    std::optional<Json> data;
    std::int64_t code = 0;

    // "agent error {code}: {message}", then ": {detail}" when the data carries a different text.
    std::string display() const;
    bool operator==(const RpcError&) const = default;
};

// What one line read from an adapter is.
struct Incoming {
    struct Request {
        std::string method;
        Json id;  // exactly as received, of any type
        Json params;
    };
    struct Notification {
        std::string method;
        Json params;
    };
    struct Response {
        std::uint64_t id = 0;
        std::expected<Json, RpcError> outcome;
    };
    std::variant<Request, Notification, Response> kind;
};

std::string request_frame(std::uint64_t id, std::string_view method, Json params);
std::string notification_frame(std::string_view method, Json params);
std::string response_frame(const Json& id, Json result);
std::string error_frame(const Json& id, std::int64_t code, std::string_view message);

// Nothing for a blank line, a line that is not one JSON object, or an answer without an
// unsigned integer id.
std::optional<Incoming> parse_incoming(std::string_view line);

// Reads VESPAROL_SUBAGENTS at each call: " FLAT " (any case, blanks around) turns sub-agents off.
Json initialize_params(std::string_view version);
Json initialize_params_with(std::string_view version, bool subagents);

Json session_params(std::string_view cwd, Json mcp_servers, const std::vector<std::string>& denied,
                    const std::optional<std::string>& session_token);
Json mcp_server_entry(std::string_view url, std::string_view bearer, std::string_view tools,
                      std::string_view session);
// The names, sorted by bytes and without repeats, of configured MCP servers that duplicate the
// session's own tool server at `url`.
std::vector<std::string> duplicate_servers(const std::vector<Json>& configs, std::string_view url, bool by_name);

// The answer to an elicitation from the person's reply, or the reason it cannot be one.
std::expected<Json, std::string> elicitation_result(const Json& answer);
Json permission_outcome(const std::optional<std::string>& option_id);

}  // namespace vesparol_agent_host::agent::acp
