/*
 * Reads the session table and the adapters' JSON and gives back answers or ids; the one thing it
 * changes is a modes object handed to it. The liveness test decides which records become rows, and
 * two filters turn those rows into the ids that the manager then parks. The picks over stored
 * records serve the separate limit on how many are kept. Nothing here locks, so whoever passes in
 * the shared state or its sessions holds the state lock for the whole call.
 */
#include "agent-host/src/agent/records.hpp"

#include "agent-host/src/acp/acp.hpp"
#include "agent-host/src/acp/runtime.hpp"
#include "common/files.hpp"

#include <algorithm>

namespace vesparol_agent_host::agent {

// The pointer leads into `object` itself, so it is good only while that value lives and is not
// changed.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

namespace {

const Json* agent_capability(const Json& init, const char* name) {
    const Json* caps = member(init, "agentCapabilities");
    return caps ? member(*caps, name) : nullptr;
}

}  // namespace

bool closes_sessions(const Json& init) {
    const Json* sessions = agent_capability(init, "sessionCapabilities");
    const Json* close = sessions ? member(*sessions, "close") : nullptr;
    return close && close->is_object();
}

bool loads_sessions(const Json& init) {
    const Json* load = agent_capability(init, "loadSession");
    // The type is tested first because get<bool> throws on a value that is not a boolean.
    return load && load->is_boolean() && load->get<bool>();
}

bool is_live(const ManagerState& state, const SessionState& session) {
    // Generation 0 marks a record that is parked, or whose adapter was replaced while it opened,
    // so no connection can match it.
    if (session.generation == 0) return false;
    auto found = state.connections.find(session.key);
    if (found == state.connections.end()) return false;
    const Connection& connection = found->second;
    // The key alone does not settle it: a newer adapter may stand under the same key, and its
    // generation differs from the one the session was opened on.
    return connection.generation == session.generation && connection.runtime && connection.runtime->is_alive();
}

std::vector<LiveRow> live_sessions(const ManagerState& state, const std::optional<std::string>& except, Instant now) {
    std::vector<LiveRow> rows;
    for (const auto& [id, session] : state.sessions) {
        if (except && id == *except) continue;
        if (!is_live(state, session)) continue;
        rows.push_back({id, now - session.last_used, session.held()});
    }
    return rows;
}

std::vector<std::string> over_the_live_cap(const std::vector<LiveRow>& rows, std::size_t cap) {
    // The pointers lead into `rows`, which stays untouched here; sorting them leaves the caller's
    // order as it was.
    std::vector<const LiveRow*> idle;
    for (const auto& row : rows)
        if (!row.held) idle.push_back(&row);
    // This return also guards the loop bound below: the subtraction is unsigned and would wrap
    // round if `cap` were the larger. With five unheld rows and a cap of 3 the loop runs twice and
    // gives the two longest idle.
    if (idle.size() <= cap) return {};
    std::stable_sort(idle.begin(), idle.end(), [](const LiveRow* a, const LiveRow* b) { return a->idle > b->idle; });
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < idle.size() - cap; ++i) ids.push_back(idle[i]->id);
    return ids;
}

std::vector<std::string> idle_past(const std::vector<LiveRow>& rows, Duration limit) {
    std::vector<std::string> ids;
    for (const auto& row : rows)
        if (!row.held && row.idle >= limit) ids.push_back(row.id);
    return ids;
}

std::optional<std::string> longest_idle_session(const Sessions& sessions) {
    const SessionState* oldest = nullptr;
    for (const auto& [id, session] : sessions) {
        if (session.held()) continue;
        if (!oldest || session.last_used < oldest->last_used) oldest = &session;
    }
    if (!oldest) return std::nullopt;
    return oldest->id;
}

std::size_t idle_records(const Sessions& sessions) {
    // This counts by is_busy while longest_idle_session chooses by held, so a count at the limit
    // does not promise that there is a record to drop.
    return static_cast<std::size_t>(
        std::count_if(sessions.begin(), sessions.end(), [](const auto& entry) { return !entry.second.is_busy(); }));
}

std::string current_mode(const Json& modes) {
    const Json* mode = member(modes, "currentModeId");
    return mode && mode->is_string() ? mode->get<std::string>() : std::string();
}

void set_current_mode(Json& modes, std::string_view mode) {
    if (modes.is_object()) modes["currentModeId"] = std::string(mode);
}

Json session_open_params(const SessionState& session) {
    // Built from the stored record alone. Where a session token is kept, the stored server entry
    // holds only a placeholder, so the token has to be passed along beside it.
    return acp::session_params(vesparol_common::files::path_text(session.cwd), session.mcp_servers,
                               session.denied_servers, session.session_token);
}

}  // namespace vesparol_agent_host::agent
