#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/turn/usage.hpp"
#include "common/json.hpp"

// The compact status of a running turn that relay stamps carry and the tray shows. Pure: the
// callers take the snapshot under their own locks.
namespace vesparol_agent_host::turn {

using Json = vesparol_common::json::Json;

// A snapshot of a running turn.
struct StatusInput {
    std::vector<Json> rows;  // the tool entries of the turn's rows, row after row
    TurnUsage usage;
    std::string billing;
    std::string model;   // configured for the agent session
    std::string effort;  // configured for the agent session
    std::string waiting;  // "ask", "permission" or empty
    std::int64_t since = 0;
    std::int64_t last_at = 0;
    std::optional<std::vector<Json>> plan;  // the live row's plan, when it has entries
};

// The compact text of a status stays within this many bytes while sub-agents can be dropped.
inline constexpr std::size_t kStatusBytes = 3000;

// {"since", "last_at", "doing", "model", "effort", "tokens", "billing", ["context"],
// ["cost_usd"], ["plan"], ["waiting"], "subagents"}: running sub-agents first, then the most
// recent; those sorted last are dropped while the compact text is longer than kStatusBytes.
Json turn_status(const StatusInput& input);

}  // namespace vesparol_agent_host::turn
