#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/agent/state.hpp"

// The connection manager's status report, built from its state without suspending: which
// adapter it would use next, which adapters are resident, the sessions on them, how many are
// working and which questions of the agents are open.
namespace vesparol_agent_host::agent {

// The name under which a session receives the workspace's tool server.
inline constexpr std::string_view kMcpServerName = "vesparol-session";

// The open permission requests and form questions of one resident adapter.
struct PendingLists {
    std::vector<std::string> permissions;
    std::vector<std::string> elicitations;
};

// An empty object with room for `members` members. An ordered object is a vector of pairs
// whose key is const, so each time it grows it copies, deep, every value it already holds:
// a report that grows member by member copies its session rows several times over.
Json object_with_room(std::size_t members);

// The report before any full one was made.
Json initial_status();
// The answer while the manager's lock is held elsewhere: the last report with "busy" last.
Json busy_status(Json last);

Json session_row(const SessionState& session);
// Runtime rows of every resident connection, sorted by brand, then model, stably.
Json runtime_rows(const ManagerState& state);
// The full report of a state whose dead connections were dropped already.
Json build_status(const ManagerState& state, const std::function<PendingLists(const Connection&)>& pending);

}  // namespace vesparol_agent_host::agent
