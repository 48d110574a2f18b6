/*
 * Turns the manager's state into the JSON status report. build_status makes the full one: session
 * rows, runtime rows, details from one connection's "initialize" answer, then the open questions
 * of every resident connection, fetched through a callback. The state is read without locking, so
 * the caller must keep it unchanged for the whole call. Json is an ordered type, so members appear
 * in the order they are first assigned.
 */
#include "agent-host/src/agent/status.hpp"

#include <algorithm>
#include <cstdint>

#include "common/files.hpp"

namespace vesparol_agent_host::agent {

namespace {

// An absent member and an answer that is not an object both give null, so the caller can assign
// the result without checking.
Json member_or_null(const Json& init, std::string_view name) {
    if (!init.is_object()) return nullptr;
    auto found = init.find(name);
    return found == init.end() ? Json(nullptr) : *found;
}

Json config_of(const RuntimeKey& key) {
    Json config = Json::object();
    config["model"] = key.model;
    config["effort"] = key.effort;
    return config;
}

Json capacity_of(std::uint64_t running) {
    Json capacity = Json::object();
    capacity["running"] = running;
    return capacity;
}

// A brand that does not normalise is reported as Claude.
std::string reported_brand(const RuntimeKey& key) {
    auto brand = normalize_brand(key.brand);
    return brand ? *brand : std::string(kBrandClaude);
}

// Prefers the adapter of the last key; if that one is not resident, the first in map order stands
// in. The pointer leads into the state and lasts only as long as that connection stays in the map.
const Connection* reporting_connection(const ManagerState& state) {
    if (state.connections.empty()) return nullptr;
    auto found = state.connections.find(state.last_key);
    return found != state.connections.end() ? &found->second : &state.connections.begin()->second;
}

Json text_array(const std::vector<std::string>& lines) {
    Json out = Json::array();
    for (const auto& line : lines) out.push_back(line);
    return out;
}

}  // namespace

Json object_with_room(std::size_t members) {
    Json object = Json::object();
    // The reserve goes through the underlying vector, as the JSON type has no such call of its
    // own. It is only a hint: a row that outgrows it is still correct, but its values are copied
    // again.
    object.get_ref<Json::object_t&>().reserve(members);
    return object;
}

Json initial_status() {
    Json status = Json::object();
    status["brand"] = kBrandClaude;
    status["running"] = false;
    status["sessions"] = Json::array();
    status["config"] = config_of(RuntimeKey{});
    status["capacity"] = capacity_of(0);
    return status;
}

// Works on its own copy, so the caller's stored report does not gain the flag.
Json busy_status(Json last) {
    last["busy"] = true;
    return last;
}

Json session_row(const SessionState& session) {
    // Matches the nine members set below; raise it when adding one.
    Json row = object_with_room(9);
    // This is the id callers use, not live_id, which can differ after a reopening.
    row["id"] = session.id;
    row["cwd"] = vesparol_common::files::path_text(session.cwd);
    row["modes"] = session.modes;
    row["models"] = session.models;
    row["brand"] = session.key.brand;
    row["model"] = session.key.model;
    row["effort"] = session.key.effort;
    row["busy"] = session.is_busy();
    row["lane"] = session.lane;
    return row;
}

Json runtime_rows(const ManagerState& state) {
    std::vector<const std::pair<const RuntimeKey, Connection>*> residents;
    for (const auto& entry : state.connections) residents.push_back(&entry);
    // Effort is not compared, so adapters that differ only in effort keep their map order. Sorting
    // pointers avoids copying whole connections.
    std::stable_sort(residents.begin(), residents.end(), [](const auto* a, const auto* b) {
        if (a->first.brand != b->first.brand) return a->first.brand < b->first.brand;
        return a->first.model < b->first.model;
    });
    Json rows = Json::array();
    rows.get_ref<Json::array_t&>().reserve(residents.size());
    for (const auto* entry : residents) {
        std::uint64_t sessions = 0;
        std::uint64_t running = 0;
        for (const auto& [id, session] : state.sessions) {
            // The whole key must match, effort included. Three sessions on this key with one
            // prompting give sessions 3 and running 1; a session whose key has no resident adapter
            // is counted in no row.
            if (session.key != entry->first) continue;
            ++sessions;
            if (session.is_busy()) ++running;
        }
        Json row = object_with_room(6);
        row["brand"] = entry->first.brand;
        row["model"] = entry->first.model;
        row["effort"] = entry->first.effort;
        row["sessions"] = sessions;
        row["running"] = running;
        row["agent_info"] = member_or_null(entry->second.init, "agentInfo");
        rows.push_back(std::move(row));
    }
    return rows;
}

Json build_status(const ManagerState& state, const std::function<PendingLists(const Connection&)>& pending) {
    Json sessions = Json::array();
    sessions.get_ref<Json::array_t&>().reserve(state.sessions.size());
    std::uint64_t busy = 0;
    for (const auto& [id, session] : state.sessions) {
        sessions.push_back(session_row(session));
        if (session.is_busy()) ++busy;
    }
    // Room for seven members set at once, four that need a connection and the two pending lists.
    Json status = object_with_room(13);
    status["brand"] = reported_brand(state.last_key);
    // Here "running" says whether an adapter is resident, while the one inside "capacity" counts
    // the busy sessions.
    status["running"] = !state.connections.empty();
    status["sessions"] = std::move(sessions);
    status["runtimes"] = runtime_rows(state);
    status["mcp_server"] = kMcpServerName;
    status["config"] = config_of(state.last_key);
    status["capacity"] = capacity_of(busy);
    // With no resident adapter these four members are left out altogether, not set to null.
    if (const Connection* reporting = reporting_connection(state)) {
        status["agent_info"] = member_or_null(reporting->init, "agentInfo");
        status["auth_methods"] = member_or_null(reporting->init, "authMethods");
        status["capabilities"] = member_or_null(reporting->init, "agentCapabilities");
        status["last_stderr"] = text_array(reporting->stderr_tail ? reporting->stderr_tail->lines()
                                                                  : std::vector<std::string>{});
    }
    Json permissions = Json::array();
    Json elicitations = Json::array();
    // The callback is asked once per resident adapter, in map order, and the answers are joined
    // into two flat lists that do not say which adapter an id came from. Both lists are present
    // even when empty.
    for (const auto& [key, connection] : state.connections) {
        auto lists = pending(connection);
        for (auto& id : lists.permissions) permissions.push_back(std::move(id));
        for (auto& id : lists.elicitations) elicitations.push_back(std::move(id));
    }
    status["pending_permissions"] = std::move(permissions);
    status["pending_elicitations"] = std::move(elicitations);
    return status;
}

}  // namespace vesparol_agent_host::agent
