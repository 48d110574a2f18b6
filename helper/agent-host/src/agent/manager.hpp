#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/agent/keys.hpp"
#include "agent-host/src/agent/records.hpp"
#include "agent-host/src/agent/launchers.hpp"
#include "agent-host/src/agent/reap.hpp"
#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/agent/settings.hpp"
#include "agent-host/src/agent/state.hpp"
#include "agent-host/src/agent/status.hpp"
#include "agent-host/src/agent/watchdog.hpp"
#include "agent-host/src/install/install.hpp"
#include "agent-host/src/lib.hpp"
#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/gate.hpp"
#include "agent-host/src/rt/child.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "agent-host/src/rt/oneshot.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/session/layers.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "agent-host/src/tools/tools.hpp"

// The connection manager: one agent adapter process per brand, model and effort, started
// with its tool's program and environment, handshaken under a watchdog, held to a cap of six
// resident adapters, reported in the status object and ended in order. The session half
// (sessions on the adapters, routing of agent events) belongs to the session layer.
//
// The state lock is held for table work only: never while an adapter starts, answers its
// handshake, is being ended for another key or while the blocking pool works for a start,
// so the host's single event consumer and every other agent's requests never wait behind
// one slow adapter. A key being started is marked in the state; a second caller for it
// waits for that start, not for the lock.
//
// Starts count toward the cap. A start that finds the cap reached and nothing resident to
// close while other starts are under way waits for one of them to end, then looks again:
// the count of resident and starting adapters never passes the cap because of starts.
//
// The tasks the manager starts for itself (ending adapters closed for the cap, forgetting
// an abandoned start) are its own: `shutdown` waits for them, the destructor aborts them.
namespace vesparol_agent_host::agent {

using runtime::AgentEvent;
using runtime::EventSender;

struct PendingStart {
    rt::Notify done;
};

// Model lists that refreshes learnt, by brand, shared with whoever reads them (the presence
// task). The mutex is held only while a list is stored or read.
struct LearntModels {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> lists;  // under mutex
};

class AgentManager;

// The manager's state under its lock. Dropping it releases the lock.
class StateLock {
public:
    StateLock() = default;
    ManagerState& operator*() const { return *state_; }
    ManagerState* operator->() const { return state_; }
    bool owns_lock() const { return guard_.owns_lock(); }
    void unlock() { guard_.unlock(); }

private:
    friend class AgentManager;
    StateLock(rt::AsyncMutex::Guard guard, ManagerState* state) : guard_(std::move(guard)), state_(state) {}
    rt::AsyncMutex::Guard guard_;
    ManagerState* state_ = nullptr;
};

// A "session/close" decided under the state lock and sent after it was released. Its pass
// keeps the session's gate from the decision until the close ended, so that a reopening of
// the session, which takes the same gate, never overtakes it.
struct PendingClose {
    std::shared_ptr<runtime::Runtime> runtime;
    std::string live_id;
    rt::KeyedGate::Pass gate;
};

// What `ensure_connection` gives back: the lock, held again, and the outcome.
struct Ensured {
    StateLock lock;
    std::expected<void, std::string> result;
};

// What the manager is made with. Every handle must be set: `standard` gives the set of this
// build, and tests replace members of it with their doubles.
struct ManagerOptions {
    ManagerTimings timings{};
    // What is installed under the data folder.
    std::shared_ptr<const Installers> installers;
    // Where the adapters' programs and the launch environment come from.
    std::shared_ptr<const programs::Lookup> programs;
    // Where the manager's lines go.
    LogSink log;
    // The embedder's platform, asked for the Gemini key of Antigravity adapters.
    std::shared_ptr<Platform> platform;
    // The monotonic clock of idle times and last uses.
    std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };
    // The limits of reaping removed worktrees, and its process listing (none: the system
    // programs table's).
    reap::Timings reap_timings{};
    std::optional<reap::Listing> reap_listing{};
    // Where the private Node.js runtime, the npm adapters and the Antigravity server come
    // from; none takes this build's standard sources.
    std::shared_ptr<const install::InstallSources> sources;
    // The coding tools' sign-in checks with their caches; none makes them over `programs`,
    // knowing Antigravity's server builds from `sources`.
    std::shared_ptr<const tools::ToolChecks> checks;

    // This build's set for `data_dir`: the installers of the standard install sources,
    // program lookup with the standard seams that searches last the private Node.js
    // runtime installed there, the agent host's log and a platform without secrets.
    // Blocking (it looks for the installed runtime).
    static ManagerOptions standard(const fs::path& data_dir);
};

// The manager is the session handles' runtime: they name sessions by their host ids and never
// see an adapter or the ids the adapters know them by.
class AgentManager : public std::enable_shared_from_this<AgentManager>, public session::Runtime {
public:
    // Reads the pins. `runtime` runs the manager's tasks and blocking work and must outlive
    // it; `options` carries every collaborator (see ManagerOptions).
    static std::shared_ptr<AgentManager> create(rt::Runtime& runtime, EventSender events, fs::path data_dir,
                                                ManagerOptions options);
    // Aborts the tasks still running for it.
    ~AgentManager();
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    AdapterSettings& settings() { return settings_; }
    const fs::path& data_dir() const { return settings_.data_dir(); }
    const ManagerTimings& timings() const { return timings_; }
    void set_adapter_overrides(std::string_view claude, std::string_view codex, std::string_view antigravity,
                               std::string_view cursor, std::string_view grok) {
        settings_.set_adapter_overrides(claude, codex, antigravity, cursor, grok);
    }
    // Writes the pin file on the blocking pool.
    rt::Task<std::expected<void, std::string>> save_adapter_pin(std::string brand, std::string version);

    // ---- Bringing adapters (tool linking) ----

    const std::shared_ptr<const install::InstallSources>& sources() const { return sources_; }
    const tools::ToolChecks& tool_checks() const { return *checks_; }
    // Brings the private Node.js runtime when this computer has neither npm nor npx, and
    // makes program lookup search its bin folder. `progress` gets (bytes so far, expected
    // archive bytes) during the download. The failure is the installer's text.
    rt::Task<std::expected<void, std::string>> ensure_node_runtime(install::Progress progress);
    // Makes the brand's adapter startable: nothing for Cursor, Grok, a set override or an
    // adapter already present; npx alone serves too; else npm installs the adapter package,
    // bringing Node.js first when there is none. `progress` gets (bytes in the install
    // folder, expected bytes). The failure is the installers' text ("npm_missing", ...).
    rt::Task<std::expected<void, std::string>> ensure_adapter(std::string brand, std::string override_program,
                                                              install::Progress progress);
    // Starts (or finds) the brand's adapter under its last-used key when that key is of the
    // same brand, else under the brand's plain key, which becomes the last-used one; gives
    // a copy of the adapter's "initialize" answer.
    rt::Task<std::expected<Json, std::string>> connect_brand(std::string brand);

    rt::Task<StateLock> lock_state();

    // Makes sure the key has a live, handshaken adapter. Takes the state lock and gives it
    // back held again; in between the lock may have been released, so callers look up what
    // they need after the call. On success the key's connection is stored.
    rt::Task<Ensured> ensure_connection(StateLock lock, RuntimeKey key, std::optional<std::string> session_id);
    // Normalises the key (or takes the last-used one), makes it the last-used key, ensures
    // its adapter and gives a copy of the adapter's "initialize" answer.
    rt::Task<std::expected<Json, std::string>> connect(std::optional<RuntimeKey> key);

    // Never waits: while the state is locked elsewhere or an adapter is being started, the
    // last report marked busy. Any thread.
    Json status();
    // Ends every resident adapter one after the other, waits for the adapters already being
    // ended, and forgets every session.
    rt::Task<void> shutdown();
    // The shut-down of a stopped host: `shutdown`, after which every adapter start fails with
    // "the agent host has stopped" (a shut-down alone lets a later start work again).
    rt::Task<void> close();
    // Ends the adapters idle at least `limit` that carry no busy session, longest idle first,
    // sparing the one used last when it closes sessions; the state lock is let go before the
    // processes are ended.
    rt::Task<void> close_adapters_idle_for(Duration limit);
    // Removes the resident connection that carries this number, if any; its drop kills the
    // adapter's group. Gives the ids of the sessions that were open on it (none when no
    // connection carried the number).
    rt::Task<std::vector<std::string>> note_runtime_exit(std::uint64_t generation);

    // Session alias map (new adapter session id to the earlier one) and sub-agent links.
    std::map<std::string, std::string> aliases() const;
    void set_alias(std::string new_id, std::string earlier_id);
    void remove_alias(const std::string& new_id);
    std::map<std::string, ChildLink> children() const;
    void set_child(std::string child_id, ChildLink link);
    void remove_child(const std::string& child_id);

    rt::Runtime& runtime() { return runtime_; }

    // Learns the brand's models by opening a session in a scratch folder on its plain
    // adapter, and stores a non-empty list in `refreshed`; logs "agent host: could not read
    // {brand}'s models: {why}" instead. An adapter started for it is ended again, unless it
    // meanwhile carries a session of its own (a chat opened one there) or was replaced; the
    // scratch folder goes in every outcome.
    rt::Task<void> learn_models(std::string brand, std::shared_ptr<LearntModels> refreshed);

    // Now, on the manager's monotonic clock.
    Instant now() const { return clock_(); }

    // ---- Sessions on the adapters ----

    // Opens a session on the adapter of `key` (the last-used key when none) in `cwd` (a new
    // scratch folder when none), with the workspace tool server at `mcp_url` reached with
    // `token` under the tool scope `tools` and the session reference `reference`. Gives
    // {"session_id", "modes", "models", "cwd"} or the failure's text.
    rt::Task<std::expected<Json, std::string>> new_session(std::optional<fs::path> cwd, std::optional<RuntimeKey> key,
                                                           std::string mcp_url, std::string token, std::string tools,
                                                           std::string reference);
    // Starts making a new scratch folder labelled with `brand` (a normalised brand), as
    // `new_session` does when given no folder, on the blocking pool, and gives at once what
    // will tell the outcome; Dropped when the work itself failed. A folder made after the
    // receiver went is removed again: nobody would ever open a session in it.
    rt::OneshotReceiver<std::expected<fs::path, std::string>> start_scratch_folder(std::string brand);
    // Returns when the session's tool servers may be used: at once but for Grok Build, whose
    // report is waited for until the adapter ends or the tool wait passes.
    rt::Task<void> settle_mcp(std::shared_ptr<runtime::Runtime> connection, std::string brand, std::string session_id);

    // Forgets the session and closes it in its adapter; returns once the close ended.
    rt::Task<void> close_session(std::string id) override;
    // Drops every session working at or inside one of the folders.
    rt::Task<void> close_sessions_under(std::vector<fs::path> folders);
    // Parks every live unheld session idle at least `limit`.
    rt::Task<void> park_idle_sessions(Duration limit);
    // Parks the longest-idle live sessions beyond `cap`.
    rt::Task<void> trim_live(std::size_t cap);
    // A prompt starts (true) or ends (false) on the session.
    rt::Task<void> mark_busy(std::string id, bool busy);
    rt::Task<void> set_lane(std::string id, bool lane);
    // The folder of every session, parked and stale ones included, in table order.
    rt::Task<std::vector<fs::path>> session_cwds();
    // The folders of the sessions held right now (busy, or serving a warm lane), one per held
    // session. Never waits for the state lock: pruning asks from the blocking pool at the
    // last moment before it removes a worktree, while session work may hold that lock.
    std::vector<fs::path> held_folders() const;
    // The session's folder, or "unknown agent session".
    rt::Task<std::expected<fs::path, std::string>> session_cwd(std::string id);

    // Under the state lock. Each gives the close to send once the lock is released.
    std::optional<PendingClose> drop_session(ManagerState& state, const std::string& id);
    std::optional<PendingClose> park(ManagerState& state, const std::string& id);
    std::vector<PendingClose> park_over(ManagerState& state, const std::vector<LiveRow>& rows, std::size_t cap);
    // Parks live idle sessions beyond three, sparing `except`.
    std::vector<PendingClose> make_room(ManagerState& state, const std::optional<std::string>& except);
    // The close of one session in its adapter, when the adapter that opened it still runs and
    // closes sessions; it takes the session's gate now.
    std::optional<PendingClose> close_in_process(const ManagerState& state, const std::string& id,
                                                 const RuntimeKey& key, const std::string& live_id,
                                                 std::uint64_t generation);
    // Sends the closes at once, each with its answer limit, and returns when all ended.
    rt::Task<void> send_closes(std::vector<PendingClose> closes);
    // The session's gate, taken now; a reopening waits for it to be ready.
    rt::KeyedGate::Pass session_gate(const std::string& id) { return gates_.take(id); }

    // ---- Reaping removed worktrees ----

    // Starts stopping what agents left running in the removed folders (processes, then
    // Compose stacks) as a task of the manager's reaping set, and returns at once. The
    // adapters the manager holds when the task starts, retiring ones included, are never
    // stopped. Reaps outlive `shutdown`; the manager's end aborts those still running.
    void start_reap(std::vector<fs::path> folders);
    // Returns once every reap started so far has ended. The reaps it waits for are its own
    // meanwhile: giving the wait up aborts them.
    rt::Task<void> reaps_ended();

    // ---- Reaching sessions and their modes ----

    // The adapter that holds a session, and the id it knows the session by.
    struct Reached {
        std::shared_ptr<runtime::Runtime> runtime;
        std::string live_id;
    };
    // Makes the session usable: starts its key's adapter when none runs, and reopens a parked
    // or stale session there (after making room among the live ones).
    rt::Task<std::expected<Reached, std::string>> current_session(std::string id);
    // The running adapter of the session, without starting or reopening anything: the one it
    // was opened on while that one still serves (a retiring one included), else its key's.
    rt::Task<std::expected<Reached, std::string>> live_session(std::string id);
    struct Recovered {
        StateLock lock;
        std::expected<void, std::string> result;
    };
    // Reopens the record in its key's adapter, by loading where the adapter offers it and anew
    // otherwise. Takes the state lock held and gives it back held; it is let go while the
    // adapter answers. The caller holds the session's gate.
    rt::Task<Recovered> recover_session(StateLock lock, std::string id, RuntimeKey key);
    // Sets the session's mode in its agent (reopening it first) or, for modes the agent did not
    // report, in the record alone; gives the agent's answer, or {} when nothing was sent.
    rt::Task<std::expected<Json, std::string>> set_mode(std::string id, std::string mode) override;
    rt::Task<void> record_mode(std::string id, std::string mode);
    // `record_mode` done at once when the state lock is free and nobody waits for it; false,
    // with nothing recorded, when the caller must await `record_mode` instead. Any thread.
    bool try_record_mode(const std::string& id, std::string_view mode);
    // How many wait for the state lock now (for tests).
    std::size_t state_waiters() const { return state_mutex_.waiting(); }
    // Puts a reopened session back in `wanted` and gives the record with the modes it is in.
    rt::Task<SessionState> restore_mode(std::shared_ptr<runtime::Runtime> connection, SessionState record,
                                        std::string wanted, Json answer);

    // ---- Prompting ----

    // Sends one prompt and gives the agent's answer: moves the session to `key` first when it
    // names another, keeps it busy meanwhile, upgrades a Claude adapter too old for the model
    // once, and keeps four live idle sessions afterwards.
    rt::Task<std::expected<Json, std::string>> prompt(std::string id, std::string text,
                                                      std::optional<RuntimeKey> key) override;
    rt::Task<std::expected<Json, std::string>> prompt_once(std::string id, std::string text);

    // ---- The rest of the session handles' runtime ----

    // "_session/steering" into the running prompt; the agent's answer.
    rt::Task<std::expected<Json, std::string>> steer(std::string id, std::string text) override;
    // "session/cancel" to the session, then to its live sub-agents; the first one's outcome.
    rt::Task<std::expected<void, std::string>> cancel(std::string id) override;
    // With a session id, only that session's requests can be answered; without one, the one
    // running adapter that has the request open.
    rt::Task<std::expected<void, std::string>> respond_permission(std::string id, std::string request_id,
                                                                  std::optional<std::string> option_id) override;
    rt::Task<std::expected<void, std::string>> respond_elicitation(std::string id, std::string request_id,
                                                                   Json answer) override;
    // Whether the session is still the manager's. A parked or stale one of an adapter that
    // cannot load it is dropped here (nothing sent), so that the chat opens it anew.
    rt::Task<bool> holds(std::string id) override;

private:
    struct Launched;
    AgentManager(rt::Runtime& runtime, EventSender events, fs::path data_dir, ManagerOptions options);

    void log(std::string_view line) const;
    rt::Task<std::expected<Launched, std::string>> launch(RuntimeKey key, std::string brand, std::uint64_t generation);
    // Makes the normalised key the last-used one and gives its adapter's "initialize" answer.
    rt::Task<std::expected<Json, std::string>> connect_locked(StateLock lock, RuntimeKey key);
    // Program lookup's answer on the blocking pool; a failed task counts as not found.
    rt::Task<bool> node_here_blocking();
    class StartMark;
    // Unmarks a start whose caller went away before it ended.
    static rt::Task<void> forget_start(std::weak_ptr<AgentManager> manager, RuntimeKey key,
                                       std::shared_ptr<PendingStart> start);
    // Takes the start of `key` out of the state (when it is still this one) and wakes whoever
    // waits for it or for any start to end. Under the lock.
    void end_start(ManagerState& state, const RuntimeKey& key, const std::shared_ptr<PendingStart>& start);
    enum class Room { free, wait_for_a_start };
    // Closes the longest-idle adapters while the cap is reached; says to wait when the cap is
    // reached by starts and nothing can be closed.
    Room make_adapter_room(ManagerState& state, const RuntimeKey& requested);
    // Where an answer goes: the session's adapter, limited to what routes to the session, or
    // without a session the one adapter that has the request open.
    struct Answering {
        std::shared_ptr<runtime::Runtime> runtime;
        runtime::AnswerScope scope;
    };
    rt::Task<std::expected<Answering, std::string>> answering(std::string id, std::string request_id, bool question);
    // The one running adapter, retiring ones included, that has the request open.
    rt::Task<std::expected<std::shared_ptr<runtime::Runtime>, std::string>> find_open(std::string request_id, bool question);
    rt::Task<std::expected<void, std::string>> aim_session(std::string id, std::optional<RuntimeKey> key);
    rt::Task<std::expected<Json, std::string>> prompt_healing(std::string id, std::string text);
    rt::Task<std::expected<void, std::string>> heal_stale_adapter(std::string id, std::string version_before);
    rt::Task<std::expected<std::string, std::string>> npm_latest_version();
    // Ends every retiring adapter on which no prompt runs any more. Under the lock.
    void end_idle_retiring(ManagerState& state);
    rt::Task<void> send_close(PendingClose close);
    // Brings the held folders in step with one record after it changed; under the state lock.
    // No record: it is gone.
    void note_held(const std::string& id, const SessionState* record);
    // Runs `task` as one of the manager's own.
    void own_task(rt::Task<void> task);
    rt::Task<void> await_own_tasks();

    rt::Runtime& runtime_;
    rt::AsyncMutex state_mutex_;
    ManagerState state_;
    EventSender events_;
    AdapterSettings settings_;
    ManagerTimings timings_;
    LogSink log_;
    const std::shared_ptr<Platform> platform_;
    const std::function<Instant()> clock_;
    const std::shared_ptr<const install::InstallSources> sources_;
    const std::shared_ptr<const tools::ToolChecks> checks_;
    rt::KeyedGate gates_;
    // One Claude adapter upgrade per key at a time.
    rt::KeyedGate upgrades_;
    mutable std::mutex aliases_mutex_;
    std::map<std::string, std::string> aliases_;
    mutable std::mutex children_mutex_;
    std::map<std::string, ChildLink> children_;
    // Set, under the lock of its table, as the first alias or child link is made, and never
    // cleared: until then every event names its own session and routing takes no lock.
    std::atomic<bool> links_made_ = false;
    mutable std::mutex last_status_mutex_;
    Json last_status_ = initial_status();
    // Woken (under the state lock) each time a start ends, stored or not.
    rt::Notify start_ended_;
    std::mutex tasks_mutex_;
    std::vector<rt::JoinHandle<void>> tasks_;
    const reap::Timings reap_timings_;
    const std::optional<reap::Listing> reap_listing_;
    // Apart from `tasks_`: `shutdown` waits for those, and a reap may run for minutes.
    std::mutex reaps_mutex_;
    std::vector<rt::JoinHandle<void>> reaps_;
    // Session id to folder, for the held sessions only; taken after the state lock, never
    // before it.
    mutable std::mutex held_mutex_;
    std::map<std::string, fs::path> held_;

    // ---- Event routing ----
public:
    // Past this many child links, a sub-agent update drops every link that no longer runs.
    static constexpr std::size_t kChildLinkCap = 512;

    // The event's params with `sessionId` naming the host session: an alias of a reopened
    // session becomes its record's id; a sub-agent's session becomes its root session, and
    // `childSessionId` keeps the sub-agent's own id. Learns sub-agents from the
    // "subagent_update"s of their parents. Takes only the alias and child-link mutexes, one
    // after the other, so the host's event task never waits behind session work, and neither
    // while no alias or child link was ever made.
    Json route_event(Json params);
    // The sub-agents of the host session `id` that still run or wait for an answer.
    std::vector<std::string> live_children(const std::string& id) const;
    // The adapter session ids whose events route to the host session `id`: its own id, the
    // live ids noted for it, its aliases and its sub-agents. An answer given in the name of
    // `id` may reach only requests of these.
    std::set<std::string> answer_scope(const std::string& id) const;
    // A record's ids as the adapters know them, so that a sub-agent update naming a session
    // of our own never turns it into a child. `forget_session_ids` drops the record's id and
    // every live id noted for it.
    void note_session_ids(const std::string& id, const std::string& live_id);
    void forget_session_ids(const std::string& id);

private:
    void forget_all_session_ids();
    // Record id to every id noted for it (itself included), and each noted id to its record;
    // behind `aliases_mutex_`, beside the aliases, so routing reads both in one look.
    std::map<std::string, std::set<std::string>> session_ids_;
    std::map<std::string, std::string, std::less<>> id_owners_;
};

// Ends one adapter that has left the resident map: SIGTERM to its group, at most `grace` for
// its exit, SIGKILL to the group in every case, then reaped. An adapter already reaped gets no
// signal. Never fails.
rt::Task<void> kill_connection(Connection connection, std::chrono::milliseconds grace);

// Sends "initialize" and waits for its answer while the adapter shows life: the limits are
// checked each time a quiet-limit timer fires (see `watchdog_check`).
rt::Task<std::expected<Json, std::string>> initialize_while_alive(std::shared_ptr<runtime::Runtime> runtime,
                                                                  Instant launched, std::chrono::milliseconds quiet_limit,
                                                                  std::chrono::milliseconds total_limit,
                                                                  std::shared_ptr<std::atomic<std::uint64_t>> stamp);

// Reads an adapter's standard error to its end: each line cut, redacted, logged, stamped and
// kept in the tail.
rt::Task<void> read_stderr(rt::Descriptor stream, std::shared_ptr<StderrTail> tail, Instant launched,
                           std::shared_ptr<std::atomic<std::uint64_t>> stamp, LogSink log);

}  // namespace vesparol_agent_host::agent
