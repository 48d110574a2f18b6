// Reaching the adapter that holds a session, reopening parked and stale sessions, and the
// sessions' modes.
//
// A reopening holds the session's gate, so there is one per session at a time and none
// overtakes a close of the session decided earlier. It lets the state lock go while the
// adapter answers ("session/load", "session/new", the tool wait, putting the mode back) and
// takes it again to store the record; a record dropped meanwhile gets its new adapter session
// closed and the caller is told the session is gone.

#include <fmt/format.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/agent/manager.hpp"

namespace vesparol_agent_host::agent {

namespace {

// The reopening paths answer with this text, which tells the user how to get on; live_session,
// which reopens nothing, uses the shorter one below.
constexpr std::string_view kGoneSession = "unknown agent session - open the chat again";
constexpr std::string_view kUnknownSession = "unknown agent session";
constexpr std::string_view kNotRunning = "agent is not running";
constexpr std::string_view kNoRecoveredId = "agent returned no sessionId on recovery";

}  // namespace

// Holds the session's gate to the end, so the generation check and a reopening are one step for
// this session. It hands the state lock to ensure_connection and recover_session and gets it back
// from them, which is why both iterators are looked up anew after each call and a missing record
// or adapter is checked again.
rt::Task<std::expected<AgentManager::Reached, std::string>> AgentManager::current_session(std::string id) {
    auto pass = gates_.take(id);
    auto turn = pass.ready();
    co_await std::move(turn);
    auto lock = co_await lock_state();
    auto found = lock->sessions.find(id);
    if (found == lock->sessions.end()) co_return std::unexpected(std::string(kGoneSession));
    // Copied, because a reference into the record could dangle once the lock is handed over.
    const RuntimeKey key = found->second.key;
    auto ensuring = ensure_connection(std::move(lock), key, id);
    auto ensured = co_await std::move(ensuring);
    lock = std::move(ensured.lock);
    if (!ensured.result) co_return std::unexpected(ensured.result.error());
    found = lock->sessions.find(id);
    auto connection = lock->connections.find(key);
    if (found == lock->sessions.end()) co_return std::unexpected(std::string(kGoneSession));
    if (connection == lock->connections.end()) co_return std::unexpected(std::string(kNotRunning));
    // The record belongs to another adapter process than the one now serving its key. With record
    // generation 3 and connection generation 4 the session is reopened and stored with 4, so the
    // next call skips this block.
    if (found->second.generation != connection->second.generation) {
        auto closes = make_room(*lock, id);
        if (!closes.empty()) own_task(send_closes(std::move(closes)));
        auto recovering = recover_session(std::move(lock), id, key);
        auto recovered = co_await std::move(recovering);
        lock = std::move(recovered.lock);
        if (!recovered.result) co_return std::unexpected(recovered.result.error());
        found = lock->sessions.find(id);
        connection = lock->connections.find(key);
        if (found == lock->sessions.end()) co_return std::unexpected(std::string(kGoneSession));
        if (connection == lock->connections.end()) co_return std::unexpected(std::string(kNotRunning));
    }
    connection->second.last_use = now();
    co_return Reached{connection->second.runtime, found->second.live_id};
}

// Takes no gate and neither starts an adapter nor reopens a session: it finds the adapter the
// session is on now, or fails.
rt::Task<std::expected<AgentManager::Reached, std::string>> AgentManager::live_session(std::string id) {
    auto lock = co_await lock_state();
    auto found = lock->sessions.find(id);
    if (found == lock->sessions.end()) co_return std::unexpected(std::string(kUnknownSession));
    const SessionState& record = found->second;
    const Connection* connection = nullptr;
    // Retiring adapters come first, because a newer one may already stand under the same key. A
    // record of generation 3 with adapter 3 retiring and adapter 4 resident must reach 3, where
    // its prompt still runs.
    if (auto retiring = lock->retiring.find(record.generation);
        record.generation != 0 && retiring != lock->retiring.end())
        connection = &retiring->second;
    else if (auto resident = lock->connections.find(record.key); resident != lock->connections.end())
        connection = &resident->second;
    if (!connection || !connection->runtime || !connection->runtime->is_alive())
        co_return std::unexpected(std::string(kNotRunning));
    co_return Reached{connection->runtime, record.live_id};
}

// The caller must hold the session's gate and pass the state lock in; every path gives the lock
// back held, errors included. An empty result means success. A record already missing at the start
// also counts as success, so callers look it up again.
rt::Task<AgentManager::Recovered> AgentManager::recover_session(StateLock lock, std::string id, RuntimeKey key) {
    auto found = lock->sessions.find(id);
    if (found == lock->sessions.end()) co_return Recovered{std::move(lock), {}};
    // A copy, since the record may change or go while the lock is released below.
    const SessionState old = found->second;
    auto resident = lock->connections.find(key);
    if (resident == lock->connections.end()) co_return Recovered{std::move(lock), std::unexpected(std::string(kNotRunning))};
    if (!old.can_load) {
        // Opened blank, the agent would not know what was said: the chat opens the session
        // anew with its history instead.
        drop_session(*lock, id);
        co_return Recovered{std::move(lock), std::unexpected(std::string(kGoneSession))};
    }
    // The shared pointer keeps the runtime usable while unlocked, even if its connection leaves
    // the table meanwhile.
    const auto connection = resident->second.runtime;
    const std::uint64_t generation = resident->second.generation;
    const bool loads = loads_sessions(resident->second.init);
    const bool closes = closes_sessions(resident->second.init);
    const std::string wanted = current_mode(old.modes);
    lock.unlock();

    // Still empty after the load step when the adapter cannot load sessions or the load failed;
    // both cases fall through to a new session.
    std::optional<Json> answer;
    std::string live_id;
    Json models;
    if (loads) {
        Json params = session_open_params(old);
        params["sessionId"] = old.live_id;
        // The history the agent replays while loading is not news to the chat.
        connection->mute(old.live_id);
        // The live id stays the same across a load, so readiness noted earlier under it is cleared
        // before the request, or the tool wait below could take it for this load's.
        connection->forget_mcp_ready(old.live_id);
        auto loading = connection->request("session/load", std::move(params), timings_.session_load);
        auto loaded = co_await std::move(loading);
        // Done before the outcome is looked at, so a failed load does not leave the id muted.
        connection->unmute(old.live_id);
        if (loaded) {
            auto settling = settle_mcp(connection, key.brand, old.live_id);
            co_await std::move(settling);
            live_id = old.live_id;
            models = old.models;
            answer = std::move(*loaded);
        }
    }
    if (!answer) {
        auto opening = connection->request("session/new", session_open_params(old), timings_.session_new);
        auto opened = co_await std::move(opening);
        if (!opened) {
            // Taken again only because the caller expects the lock back, also on failure.
            lock = co_await lock_state();
            co_return Recovered{std::move(lock), std::unexpected(opened.error())};
        }
        const Json* new_id = member(*opened, "sessionId");
        if (!new_id || !new_id->is_string()) {
            lock = co_await lock_state();
            co_return Recovered{std::move(lock), std::unexpected(std::string(kNoRecoveredId))};
        }
        live_id = new_id->get<std::string>();
        // Written before the tool wait, so that the session's first updates reach the host.
        if (live_id != id) set_alias(live_id, id);
        note_session_ids(id, live_id);
        auto settling = settle_mcp(connection, key.brand, live_id);
        co_await std::move(settling);
        const Json* new_models = member(*opened, "models");
        models = new_models ? *new_models : Json();
        answer = std::move(*opened);
    }

    SessionState fresh = old;
    fresh.live_id = live_id;
    fresh.models = std::move(models);
    // The generation read before unlocking, not the current one. If adapter 4 was replaced by 5
    // meanwhile, the stored 4 differs and the next current_session reopens the session again.
    fresh.generation = generation;
    auto restoring = restore_mode(connection, std::move(fresh), wanted, std::move(*answer));
    fresh = co_await std::move(restoring);
    fresh.last_used = now();

    lock = co_await lock_state();
    auto current = lock->sessions.find(id);
    if (current == lock->sessions.end()) {
        {
            std::lock_guard aliases(aliases_mutex_);
            // Also removes the alias that a new session got above.
            std::erase_if(aliases_, [&](const auto& entry) { return entry.second == id; });
        }
        if (closes && connection->is_alive()) {
            std::vector<PendingClose> orphan;
            // The caller still holds this session's gate, so the close queues behind it. It must
            // run as a task of its own: waiting for it here would never end.
            orphan.push_back(PendingClose{connection, live_id, gates_.take(id)});
            own_task(send_closes(std::move(orphan)));
        }
        co_return Recovered{std::move(lock), std::unexpected(std::string(kGoneSession))};
    }
    // Prompts may have started or ended meanwhile.
    fresh.busy = current->second.busy;
    fresh.lane = current->second.lane;
    current->second = std::move(fresh);
    co_return Recovered{std::move(lock), {}};
}

// A reopened session starts in the mode its answer reports. With "plan" wanted and "default"
// reported, a request is sent: success records "plan", while a refusal keeps "default" and tells
// the chat so. A refusal does not fail the reopening.
rt::Task<SessionState> AgentManager::restore_mode(std::shared_ptr<runtime::Runtime> connection, SessionState record,
                                                  std::string wanted, Json answer) {
    if (!record.agent_modes) co_return record;
    const Json* modes = member(answer, "modes");
    const std::string reported = modes ? current_mode(*modes) : std::string();
    if (modes && modes->is_object()) record.modes = *modes;
    if (wanted.empty() || wanted == reported) co_return record;
    Json params = Json::object();
    params["sessionId"] = record.live_id;
    params["modeId"] = wanted;
    auto setting = connection->request("session/set_mode", std::move(params), timings_.session_set_mode);
    auto set = co_await std::move(setting);
    if (set) {
        set_current_mode(record.modes, wanted);
        co_return record;
    }
    log(fmt::format("[vesparol agent] could not put session {} back in {} mode: {}", record.id, wanted,
                    redact_secrets(set.error())));
    if (!reported.empty()) {
        Json update = Json::object();
        // The host's own id, not the live id, which may have just changed.
        update["sessionId"] = record.id;
        update["update"] = Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", reported}};
        events_.send(AgentEvent{AgentEvent::Update{std::move(update)}});
    }
    co_return record;
}

rt::Task<std::expected<Json, std::string>> AgentManager::set_mode(std::string id, std::string mode) {
    // Stays true for an unknown id, so that current_session below reports the missing session.
    bool agent_modes = true;
    {
        auto lock = co_await lock_state();
        if (auto found = lock->sessions.find(id); found != lock->sessions.end()) agent_modes = found->second.agent_modes;
    }
    if (!agent_modes) {
        auto recording = record_mode(id, mode);
        co_await std::move(recording);
        co_return Json::object();
    }
    auto reaching = current_session(id);
    auto reached = co_await std::move(reaching);
    if (!reached) co_return std::unexpected(reached.error());
    Json params = Json::object();
    params["sessionId"] = reached->live_id;
    params["modeId"] = mode;
    auto setting = reached->runtime->request("session/set_mode", std::move(params), timings_.session_set_mode);
    auto set = co_await std::move(setting);
    if (!set) co_return std::unexpected(set.error());
    // Recorded only once the adapter accepted, so a refused mode leaves the record as it was.
    auto recording = record_mode(id, mode);
    co_await std::move(recording);
    co_return std::move(*set);
}

rt::Task<void> AgentManager::record_mode(std::string id, std::string mode) {
    auto lock = co_await lock_state();
    if (auto found = lock->sessions.find(id); found != lock->sessions.end()) set_current_mode(found->second.modes, mode);
}

// For callers that cannot wait for the state lock. False means the lock was taken and nothing was
// recorded; true also covers an id without a record.
bool AgentManager::try_record_mode(const std::string& id, std::string_view mode) {
    auto guard = state_mutex_.try_lock();
    if (!guard) return false;
    if (auto found = state_.sessions.find(id); found != state_.sessions.end()) set_current_mode(found->second.modes, mode);
    return true;
}

}  // namespace vesparol_agent_host::agent
