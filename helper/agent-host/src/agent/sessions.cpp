// The session half of the connection manager: opening sessions on the adapters, closing and
// parking them, and the marks and queries over the session records.
//
// The state lock covers table work only. An operation decides under it what to change and
// which closes to send, changes the table, releases the lock and only then sends "session/close"
// (all of them at once, each within its limit), so that a slow adapter never holds up other
// sessions' work. Each close holds its session's gate from the decision to its end.

#include <fmt/format.h>

#include "agent-host/src/acp/acp.hpp"
#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/agent/opening.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/files.hpp"

namespace vesparol_agent_host::agent {

namespace files = vesparol_common::files;

namespace {

constexpr std::string_view kUnknownSession = "unknown agent session";
constexpr std::string_view kNoHttpTools = "this agent does not support HTTP MCP servers";
constexpr std::string_view kNoSessionId = "agent returned no sessionId";
constexpr std::string_view kLostAdapter = "the agent adapter stopped while the session opened";

// A missing level gives null and ends as false. Only JSON true counts; a 1 or the text "true" does
// not.
bool http_tools(const Json& init) {
    const Json* caps = member(init, "agentCapabilities");
    const Json* mcp = caps ? member(*caps, "mcpCapabilities") : nullptr;
    const Json* http = mcp ? member(*mcp, "http") : nullptr;
    return http && http->is_boolean() && http->get<bool>();
}

// What the blocking pool prepares for one opening, outside the state lock.
struct Prepared {
    // Starts out as a success with an empty path, since that is what a default expected holds;
    // prepare_opening replaces it before it returns.
    std::expected<fs::path, std::string> cwd;
    std::vector<std::string> denied;
    SignIn sign_in;
};

// The folder, Claude's duplicate servers and the sign-in of one opening.
Prepared prepare_opening(const std::optional<fs::path>& cwd, const std::string& brand, const std::string& mcp_url,
                         bool task_scope, const fs::path& data_dir, const Json& init, bool signed_in,
                         const std::shared_ptr<Platform>& platform) {
    Prepared prepared;
    prepared.cwd = cwd ? std::expected<fs::path, std::string>(*cwd) : new_scratch_dir(data_dir, brand);
    // The steps below read the folder, and reading the value of a failed expected is undefined.
    if (!prepared.cwd) return prepared;
    if (brand == kBrandClaude)
        prepared.denied = acp::duplicate_servers(claude_mcp_configs(*prepared.cwd), mcp_url, task_scope);
    // The key lookup is passed as a function, so it costs nothing unless sign_in_for calls it.
    prepared.sign_in = sign_in_for(brand, init, signed_in, [&platform] { return platform->gemini_key().has_value(); });
    return prepared;
}

// What the state lock gives an opening: the adapter it opens on, as it was then.
struct Adapter {
    // Copies rather than references into the table, whose entry may be replaced once the lock is
    // released. `signed_in` is shared on purpose, so a later sign-in reaches the connection's own
    // flag; `generation` is compared again when the record is stored.
    std::shared_ptr<runtime::Runtime> runtime;
    Json init;
    std::shared_ptr<std::atomic<bool>> signed_in;
    std::uint64_t generation = 0;
};

}  // namespace

// Works in three stages. Under the lock it makes room and settles the adapter; without it, it
// prepares the folder, signs in and sends "session/new"; under the lock again it stores the
// record. A failure on the way leaves no new record, but the sessions dropped or parked at the
// start stay so.
rt::Task<std::expected<Json, std::string>> AgentManager::new_session(std::optional<fs::path> cwd,
                                                                     std::optional<RuntimeKey> key,
                                                                     std::string mcp_url, std::string token,
                                                                     std::string tools, std::string reference) {
    // Keeps the manager alive across the awaits below, even if its other owners let go of it.
    auto self = shared_from_this();
    auto lock = co_await lock_state();
    RuntimeKey chosen = key ? std::move(*key) : lock->last_key;
    if (auto normalized = normalize_config(chosen); !normalized) co_return std::unexpected(normalized.error());
    // Remembered only once normalize_config has accepted it, so a refused configuration never
    // becomes the default for an opening that names no key.
    lock->last_key = chosen;

    std::vector<PendingClose> closes;
    // With 64 idle records one drop leaves 63, and the new record brings the number back to 64.
    // When no record is free to drop, the opening goes on all the same.
    if (idle_records(lock->sessions) >= kIdleRecordLimit) {
        if (auto victim = longest_idle_session(lock->sessions)) {
            log(fmt::format("[vesparol agent] {} idle sessions open, dropping the longest-idle one ({})",
                            kIdleRecordLimit, *victim));
            if (auto close = drop_session(*lock, *victim)) closes.push_back(std::move(*close));
        }
    }
    // Done after the drop, so that a session just dropped is no longer counted among the live ones
    // and one fewer may need parking.
    for (auto& close : make_room(*lock, std::nullopt)) closes.push_back(std::move(close));
    // The closes need no lock; this opening does not wait for them.
    if (!closes.empty()) own_task(send_closes(std::move(closes)));

    // The lock travels into ensure_connection and comes back with its result. Until it is taken
    // back below, `lock` guards nothing and the table must not be touched.
    auto ensuring = ensure_connection(std::move(lock), chosen, std::nullopt);
    auto ensured = co_await std::move(ensuring);
    if (!ensured.result) co_return std::unexpected(ensured.result.error());
    lock = std::move(ensured.lock);
    // Looked up again: the lock was let go while an adapter started.
    auto resident = lock->connections.find(chosen);
    if (resident == lock->connections.end()) co_return std::unexpected(std::string(kLostAdapter));
    Adapter adapter{resident->second.runtime, resident->second.init, resident->second.signed_in,
                    resident->second.generation};
    // All that is needed from the table has been copied, so the slow steps up to storing the
    // record hold up no other session.
    lock.unlock();

    // Asked before the preparation, so that an adapter that cannot be used costs no scratch
    // folder.
    if (!http_tools(adapter.init)) co_return std::unexpected(std::string(kNoHttpTools));
    const std::string brand = chosen.brand;
    const bool task_scope = tools == "task";
    bool signed_in = adapter.signed_in->load();
    // Only a scratch folder to make, Claude's settings to read or a key to look up touch the
    // disk or the keychain; without them the trip to the blocking pool costs more than the work.
    const bool touches_disk = !cwd || brand == kBrandClaude || (brand == kBrandAntigravity && !signed_in);
    Prepared prepared;
    if (touches_disk) {
        // The pool's copy of what it reads; done here, the work reads it in place.
        auto prepare = runtime_.blocking([cwd, brand, mcp_url, task_scope, data_dir = data_dir(), init = adapter.init,
                                          signed_in, platform = platform_] {
            return prepare_opening(cwd, brand, mcp_url, task_scope, data_dir, init, signed_in, platform);
        });
        prepared = co_await std::move(prepare);
    } else {
        // Runs in place, so it must not block: the test above has ruled out making a folder,
        // reading Claude's settings and looking up a key.
        prepared = prepare_opening(cwd, brand, mcp_url, task_scope, data_dir(), adapter.init, signed_in, platform_);
    }
    if (!prepared.cwd) co_return std::unexpected(prepared.cwd.error());
    if (prepared.sign_in.refusal) co_return std::unexpected(*prepared.sign_in.refusal);

    std::optional<std::string> session_token;
    // For Claude the token goes into the session parameters and the server entry carries a
    // placeholder in its stead. The other brands have no session token, and the entry carries the
    // token itself.
    if (brand == kBrandClaude) session_token = token;
    if (!reference.empty() && !sendable_session_reference(reference)) {
        log("[vesparol agent] the session reference is not a record id; the tool server is not told it");
        reference.clear();
    }
    Json mcp_servers = Json::array();
    mcp_servers.push_back(acp::mcp_server_entry(
        mcp_url, session_token ? std::string(kSessionTokenPlaceholder) : token, tools, reference));
    const std::string folder_text = files::path_text(*prepared.cwd);
    // The servers, the denied names and the session token are not moved here, because the record
    // takes them over later; session_open_params builds the request again from them.
    Json params = acp::session_params(folder_text, mcp_servers, prepared.denied, session_token);
    // Placed ahead of both requests below, so the token is registered before it leaves for the
    // adapter.
    register_secret(token);

    if (prepared.sign_in.params) {
        auto signing = adapter.runtime->request("authenticate", *prepared.sign_in.params, timings_.authenticate);
        auto signed_in_now = co_await std::move(signing);
        if (!signed_in_now)
            co_return std::unexpected(fmt::format("{}: {}", sign_in_failure(brand), signed_in_now.error()));
        // Set only after a successful answer. The flag belongs to the connection, so later
        // openings on the same adapter read it as signed in.
        adapter.signed_in->store(true);
    }

    auto opening = adapter.runtime->request("session/new", std::move(params), timings_.session_new);
    auto answer = co_await std::move(opening);
    if (!answer) co_return std::unexpected(answer.error());
    auto id_member = answer->is_object() ? answer->find("sessionId") : answer->end();
    // Past this check the answer is known to be an object, and the lookups of "modes" and "models"
    // below rely on that.
    if (id_member == answer->end() || !id_member->is_string()) co_return std::unexpected(std::string(kNoSessionId));
    std::string id = id_member->get<std::string>();

    // The record is not in the table yet, so nobody can find the session there while its tools are
    // still being waited for.
    auto settling = settle_mcp(adapter.runtime, brand, id);
    co_await std::move(settling);

    SessionState record;
    record.id = id;
    // Both ids are equal for a new session. They part when a reopening brings a new id from the
    // adapter while the host keeps the first.
    record.live_id = id;
    record.cwd = *prepared.cwd;
    record.denied_servers = std::move(prepared.denied);
    record.key = chosen;
    record.session_token = std::move(session_token);
    record.mcp_servers = std::move(mcp_servers);
    auto modes = answer->find("modes");
    record.agent_modes = modes != answer->end() && modes->is_object();
    // An adapter that sends no modes object gets the fixed list of its brand; `agent_modes` keeps
    // note of which of the two it was.
    record.modes = record.agent_modes ? *modes : static_modes(brand);
    auto models = answer->find("models");
    record.models = models != answer->end() ? *models : Json();
    record.can_load = loads_sessions(adapter.init);

    Json result = Json::object();
    result["session_id"] = id;
    result["modes"] = record.modes;
    result["models"] = record.models;
    result["cwd"] = folder_text;

    lock = co_await lock_state();
    // Live only while the adapter it was opened on is still the key's.
    auto current = lock->connections.find(chosen);
    // If the adapter had generation 7 and the key now has 8, or no connection at all, the record
    // gets 0. It then counts as parked, and no close for it is sent to an adapter that never
    // opened it.
    record.generation =
        current != lock->connections.end() && current->second.generation == adapter.generation ? adapter.generation : 0;
    record.last_used = now();
    auto stored = lock->sessions.insert_or_assign(id, std::move(record)).first;
    // The stored entry is passed, not `record`, which has been moved from.
    note_held(id, &stored->second);
    note_session_ids(id, id);
    co_return result;
}

rt::OneshotReceiver<std::expected<fs::path, std::string>> AgentManager::start_scratch_folder(std::string brand) {
    auto [made, outcome] = rt::oneshot<std::expected<fs::path, std::string>>();
    // Posted, not awaited: the caller goes on with its own waiting meanwhile and finds the
    // answer ready, without a hop back from the pool.
    rt::asio::post(runtime_.blocking_executor(),
                   [made = std::move(made), data_dir = data_dir(), brand = std::move(brand)]() mutable {
                       std::expected<fs::path, std::string> dir;
                       try {
                           dir = new_scratch_dir(data_dir, brand);
                       } catch (...) {
                           return;  // nothing sent: the receiver learns that the work failed
                       }
                       std::optional<fs::path> folder;
                       // Copied before the send, which moves the result away; the path is still
                       // needed if nobody takes it.
                       if (dir) folder = *dir;
                       // A failed send means the receiver has gone, so nobody will use the folder
                       // and it is removed again. A failed creation leaves nothing to remove.
                       if (made.send(std::move(dir)) || !folder) return;
                       std::error_code ignored;
                       // fs::remove deletes only an empty folder, so anything that has been put
                       // there in the meantime survives.
                       fs::remove(*folder, ignored);
                   });
    return std::move(outcome);
}

// Only Grok is waited for; the other brands return at once. Running out of time is logged and does
// not fail the opening.
rt::Task<void> AgentManager::settle_mcp(std::shared_ptr<runtime::Runtime> connection, std::string brand,
                                        std::string session_id) {
    if (brand != kBrandGrok) co_return;
    auto waiting = connection->wait_mcp_ready(session_id, timings_.grok_tools);
    if (co_await std::move(waiting)) co_return;
    log(fmt::format("[vesparol agent] Grok Build had not connected its MCP servers for {}; going on without waiting",
                    session_id));
}

// Decides whether a close is worth sending: the adapter must still be the one the session was
// opened on, be alive and offer "session/close". `generation` is an argument of its own because
// park has already set the record's to 0.
std::optional<PendingClose> AgentManager::close_in_process(const ManagerState& state, const std::string& id,
                                                           const RuntimeKey& key, const std::string& live_id,
                                                           std::uint64_t generation) {
    if (generation == 0) return std::nullopt;
    auto found = state.connections.find(key);
    if (found == state.connections.end()) return std::nullopt;
    const Connection& connection = found->second;
    if (connection.generation != generation || !connection.runtime || !connection.runtime->is_alive())
        return std::nullopt;
    if (!closes_sessions(connection.init)) return std::nullopt;
    // The turn at the gate is taken here, while the caller holds the state lock; send_close waits
    // for it once the lock is released.
    return PendingClose{connection.runtime, live_id, gates_.take(id)};
}

// Removes the record and all that leads to it: the held folder, the aliases, the sub-agent links
// and the noted ids. The caller holds the state lock and sends the returned close after letting it
// go. An unknown id changes nothing.
std::optional<PendingClose> AgentManager::drop_session(ManagerState& state, const std::string& id) {
    // Extracting keeps the record alive in the node after it has left the table, so its key and
    // ids can still be read below, while end_idle_retiring no longer finds it among the sessions.
    auto node = state.sessions.extract(id);
    if (node.empty()) return std::nullopt;
    // A prompt dropped while it ran may have been the last one on a retiring adapter.
    if (node.mapped().is_busy()) end_idle_retiring(state);
    const SessionState& record = node.mapped();
    note_held(id, nullptr);
    auto close = close_in_process(state, id, record.key, record.live_id, record.generation);
    {
        // The two plain mutexes are taken one after the other, each in its own scope.
        // forget_session_ids locks aliases_mutex_ itself, so calling it inside this block would
        // lock the same mutex twice.
        std::lock_guard aliases(aliases_mutex_);
        std::erase_if(aliases_, [&](const auto& entry) { return entry.second == id; });
    }
    {
        std::lock_guard children(children_mutex_);
        // Links name the root session as parent, so this one test also removes the sub-agents of
        // sub-agents.
        std::erase_if(children_, [&](const auto& entry) { return entry.second.parent == id; });
    }
    forget_session_ids(id);
    return close;
}

// Keeps the record, so the session can be opened again, and only cuts it off from its adapter. An
// empty result does not mean that nothing was parked, just that there is no close to send.
std::optional<PendingClose> AgentManager::park(ManagerState& state, const std::string& id) {
    auto found = state.sessions.find(id);
    if (found == state.sessions.end()) return std::nullopt;
    SessionState& record = found->second;
    // Set to 0 at once, so is_live is false for others as soon as the lock is released; the old
    // number is kept for the close.
    const std::uint64_t generation = std::exchange(record.generation, 0);
    return close_in_process(state, id, record.key, record.live_id, generation);
}

std::vector<PendingClose> AgentManager::park_over(ManagerState& state, const std::vector<LiveRow>& rows,
                                                  std::size_t cap) {
    // May end up shorter than the number of sessions parked, since an adapter without
    // "session/close" gets none.
    std::vector<PendingClose> closes;
    for (const auto& id : over_the_live_cap(rows, cap)) {
        log(fmt::format("[vesparol agent] {} idle sessions live, parking the longest-idle one ({})", kLiveKept, id));
        if (auto close = park(state, id)) closes.push_back(std::move(*close));
    }
    return closes;
}

// `except` is neither counted nor chosen, which lets a caller spare a session of its own. A new
// opening passes none, as its session has no id yet.
std::vector<PendingClose> AgentManager::make_room(ManagerState& state, const std::optional<std::string>& except) {
    return park_over(state, live_sessions(state, except, now()), kLiveKeptOnOpen);
}

// Takes the close by value, so the coroutine itself owns the runtime and the gate until the
// request has ended.
rt::Task<void> AgentManager::send_close(PendingClose close) {
    auto turn = close.gate.ready();
    co_await std::move(turn);
    Json params = Json::object();
    params["sessionId"] = close.live_id;
    auto closing = close.runtime->request("session/close", std::move(params), timings_.session_close);
    auto closed = co_await std::move(closing);
    // A failure is only logged: the table was changed before the close was sent, and nothing is
    // rolled back.
    if (!closed)
        log(fmt::format("[vesparol agent] could not close session {} in its adapter: {}", close.live_id,
                        redact_secrets(closed.error())));
}

rt::Task<void> AgentManager::send_closes(std::vector<PendingClose> closes) {
    std::vector<rt::JoinHandle<void>> sending;
    sending.reserve(closes.size());
    // All are started before the first is waited for, so closes of 1, 2 and 5 seconds take about 5
    // together, not 8. An empty list returns without waiting.
    for (auto& close : closes) sending.push_back(rt::spawn(runtime_.executor(), send_close(std::move(close))));
    for (auto& one : sending) {
        auto join = one.join();
        co_await std::move(join);
    }
}

rt::Task<void> AgentManager::close_session(std::string id) {
    auto lock = co_await lock_state();
    auto close = drop_session(*lock, id);
    // Released before the close is sent, which may take up to its full time limit. An id that is
    // not in the table ends here without an error.
    lock.unlock();
    if (!close) co_return;
    std::vector<PendingClose> closes;
    closes.push_back(std::move(*close));
    auto sending = send_closes(std::move(closes));
    co_await std::move(sending);
}

// Drops the sessions whose working folder is one of `folders` or lies inside one, busy ones
// included: nothing here asks whether a session is held.
rt::Task<void> AgentManager::close_sessions_under(std::vector<fs::path> folders) {
    auto lock = co_await lock_state();
    // The ids are gathered first, because drop_session takes entries out of the very table this
    // loop walks.
    std::vector<std::string> inside;
    for (const auto& [id, session] : lock->sessions)
        if (std::any_of(folders.begin(), folders.end(),
                        [&](const fs::path& folder) { return files::at_or_inside(session.cwd, folder); }))
            inside.push_back(id);
    std::vector<PendingClose> closes;
    for (const auto& id : inside)
        if (auto close = drop_session(*lock, id)) closes.push_back(std::move(*close));
    lock.unlock();
    auto sending = send_closes(std::move(closes));
    co_await std::move(sending);
}

// Parks rather than drops, so the records stay in the table. Rows are measured once under the
// lock, and held sessions are passed over however long they have been idle.
rt::Task<void> AgentManager::park_idle_sessions(Duration limit) {
    auto lock = co_await lock_state();
    std::vector<PendingClose> closes;
    for (const auto& id : idle_past(live_sessions(*lock, std::nullopt, now()), limit)) {
        log(fmt::format("[vesparol agent] parking the idle session {}", id));
        if (auto close = park(*lock, id)) closes.push_back(std::move(*close));
    }
    lock.unlock();
    auto sending = send_closes(std::move(closes));
    co_await std::move(sending);
}

// Applies whatever cap the caller gives to all live sessions; a cap of 0 parks each one that is
// not held.
rt::Task<void> AgentManager::trim_live(std::size_t cap) {
    auto lock = co_await lock_state();
    auto closes = park_over(*lock, live_sessions(*lock, std::nullopt, now()), cap);
    lock.unlock();
    auto sending = send_closes(std::move(closes));
    co_await std::move(sending);
}

// `busy` is a counter, not a flag: two overlapping prompts take it from 0 to 2, and the end of the
// first leaves 1, so the session stays busy. An end without a start leaves it at 0.
rt::Task<void> AgentManager::mark_busy(std::string id, bool busy) {
    auto lock = co_await lock_state();
    auto found = lock->sessions.find(id);
    if (found == lock->sessions.end()) co_return;
    SessionState& record = found->second;
    if (busy)
        ++record.busy;
    else if (record.busy > 0)
        --record.busy;
    // Renewed at the end of a prompt as well as at its start, so the idle time does not include
    // the time the prompt ran.
    record.last_used = now();
    note_held(id, &record);
    // Only the end of a prompt can leave a retiring adapter without work, so the start does not
    // look.
    if (!busy) end_idle_retiring(*lock);
}

rt::Task<void> AgentManager::set_lane(std::string id, bool lane) {
    auto lock = co_await lock_state();
    auto found = lock->sessions.find(id);
    if (found == lock->sessions.end()) co_return;
    found->second.lane = lane;
    // Renewed on leaving a lane too, so a session that sat in one for hours is not taken for idle
    // the moment it is let go.
    found->second.last_used = now();
    note_held(id, &found->second);
}

// Lists the folders of all records, parked ones too, as copies that stay good after the lock is
// released.
rt::Task<std::vector<fs::path>> AgentManager::session_cwds() {
    auto lock = co_await lock_state();
    std::vector<fs::path> folders;
    folders.reserve(lock->sessions.size());
    for (const auto& [id, session] : lock->sessions) folders.push_back(session.cwd);
    co_return folders;
}

// Keeps a small copy of the held sessions' folders under its own mutex, so held_folders can answer
// without waiting for the state lock. Whatever changes a record's busy count or lane, or adds or
// removes a record, has to call this, or the copy goes stale. A null record removes the entry.
void AgentManager::note_held(const std::string& id, const SessionState* record) {
    std::lock_guard held(held_mutex_);
    if (record && record->held())
        held_.insert_or_assign(id, record->cwd);
    else
        held_.erase(id);
}

std::vector<fs::path> AgentManager::held_folders() const {
    std::lock_guard held(held_mutex_);
    std::vector<fs::path> folders;
    folders.reserve(held_.size());
    for (const auto& [id, folder] : held_) folders.push_back(folder);
    return folders;
}

rt::Task<std::expected<fs::path, std::string>> AgentManager::session_cwd(std::string id) {
    auto lock = co_await lock_state();
    auto found = lock->sessions.find(id);
    if (found == lock->sessions.end()) co_return std::unexpected(std::string(kUnknownSession));
    co_return found->second.cwd;
}

}  // namespace vesparol_agent_host::agent
