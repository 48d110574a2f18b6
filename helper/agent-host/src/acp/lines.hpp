#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "agent-host/src/acp/acp.hpp"

// What one line read from an adapter asks of its connection, decided without I/O and without
// touching any state; the connection's reader only carries the action out.
namespace vesparol_agent_host::agent::acp {

// A line that is not a protocol frame is logged cut to this many bytes.
inline constexpr std::size_t kNonProtocolLogBytes = 2000;
// The Grok adapter announces a session's MCP servers ready with its extension notification
// "_x.ai/mcp_initialized"; only the ending is matched.
inline constexpr std::string_view kMcpReadySuffix = "/mcp_initialized";

// Whether the params of an "elicitation/create" ask for a form this client can show.
bool is_form_elicitation(const Json& params);

// What the reader does with one line it read, decided without touching any state.
struct LineAction {
    // Write this line to the log.
    struct Log {
        std::string text;
    };
    // Write this frame back to the agent without waiting for it.
    struct Reply {
        std::string frame;
    };
    // Keep the agent's request open under `key` (the id's compact JSON) and send the event.
    struct OpenPermission {
        std::string key;
        Json id;
        Json event;
    };
    struct OpenElicitation {
        std::string key;
        Json id;
        Json event;
    };
    // Forward a "session/update" unless its session is muted.
    struct Update {
        std::string session_id;
        Json params;
    };
    struct McpReady {
        std::string session_id;
    };
    // Complete the waiting request with this id, if any still waits.
    struct Answer {
        std::uint64_t id = 0;
        std::expected<Json, RpcError> outcome;
    };
    struct Ignore {};

    std::variant<Ignore, Log, Reply, OpenPermission, OpenElicitation, Update, McpReady, Answer> kind;
};

LineAction classify_line(std::string_view line);

// Redacted, and cut to `kNonProtocolLogBytes` without splitting a character.
std::string non_protocol_log_line(std::string_view trimmed_line);

}  // namespace vesparol_agent_host::agent::acp
