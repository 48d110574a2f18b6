/*
 * Starts, shares and ends the adapter processes behind the chats, keeping at most one stored
 * connection per runtime key. A request enters through connect, which normalises the key and hands
 * the state lock to ensure_connection; that returns a live resident, or marks a start, lets the
 * lock go, runs launch and stores the answered connection under the lock again. The lock travels
 * by value and comes back inside Ensured, so the caller can read the connection before anybody
 * else changes the state. Because the state can change while a start runs, a start carries a
 * generation number, a PendingStart mark that others wait on, and a copy of the epoch that tells
 * it of a shutdown.
 */
#include "agent-host/src/agent/manager.hpp"

#include <fmt/format.h>

#include "agent-host/src/acp/acp.hpp"
#include "agent-host/src/install/agy_acp.hpp"
#include "agent-host/src/rt/line_reader.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/files.hpp"

namespace vesparol_agent_host::agent {

namespace asio = rt::asio;
namespace proc = vesparol_common::proc;

namespace {

// The client version sent in "initialize".
constexpr std::string_view kClientVersion = "0.1.0";
// A start that outlived a shut-down of the manager.
constexpr std::string_view kStoppedWhileStarting = "agent initialize failed: the agent host stopped while the adapter started";
// Any start after the host that owned the manager stopped.
constexpr std::string_view kHostStopped = "the agent host has stopped";

// Takes the shared pointer by value, so the runtime lives as long as the request does, whoever
// else drops it. No time limit is passed here; initialize_while_alive decides how long to wait.
rt::Task<std::expected<Json, std::string>> request_initialize(std::shared_ptr<runtime::Runtime> connection) {
    auto request = connection->request("initialize", acp::initialize_params(kClientVersion), std::nullopt);
    co_return co_await std::move(request);
}

// Called under the state lock. The paths are copied so that the scratch cleanup can compare
// against them on the blocking pool after the lock is gone.
std::vector<fs::path> session_folders(const ManagerState& state) {
    std::vector<fs::path> folders;
    for (const auto& [id, session] : state.sessions) folders.push_back(session.cwd);
    return folders;
}

// What the blocking pool prepares for one start.
struct Prepared {
    // Holds either the full spawn request or the launcher's error text, which launch returns to
    // its caller unchanged.
    std::expected<proc::SpawnRequest, std::string> request;
    // Filled for Grok alone; ensure_connection later compares it with a fresh reading to notice a
    // changed sign-in.
    std::optional<WallTime> stamp;
};

// The lambda holds its own reference to the sources, so the checks may outlive the caller's
// pointer. Its answer is whether these sources yield an archive URL at all.
std::shared_ptr<const tools::ToolChecks> make_tool_checks(std::shared_ptr<const programs::Lookup> programs,
                                                          std::shared_ptr<const install::InstallSources> sources) {
    return std::make_shared<const tools::ToolChecks>(
        std::move(programs), [sources] { return agy_acp::archive_url(*sources).has_value(); });
}

}  // namespace

// One adapter that answered its handshake, not yet stored.
struct AgentManager::Launched {
    Connection connection;
};

ManagerOptions ManagerOptions::standard(const fs::path& data_dir) {
    auto sources = std::make_shared<const install::InstallSources>(install::InstallSources::standard());
    ManagerOptions options;
    options.installers = data_folder_installers(sources);
    // The installers have to exist by now: the lookup is given the private runtime's bin folder,
    // which is read once, at this point.
    options.programs =
        std::make_shared<const programs::Lookup>(programs::Seams{}, options.installers->installed_bin_dir(data_dir));
    options.log = [](std::string_view line) { log_line(line); };
    options.platform = std::make_shared<NoSecrets>();
    options.sources = sources;
    return options;
}

// The mark of one start in the state, for as long as its caller's task runs it. Should that
// task end without settling the start (aborted mid-launch), the mark is taken out by a task
// of the manager's, so that later callers for the key, and starts waiting for room, do not
// wait for ever.
class AgentManager::StartMark {
public:
    // Does not enter the mark into the state; the caller has already done that under the lock.
    StartMark(std::shared_ptr<AgentManager> manager, RuntimeKey key, std::shared_ptr<PendingStart> start)
        : manager_(std::move(manager)), key_(std::move(key)), start_(std::move(start)) {}
    // A copy would end the same start a second time from its own destructor.
    StartMark(const StartMark&) = delete;
    StartMark& operator=(const StartMark&) = delete;
    ~StartMark() {
        // A destructor cannot wait for the state lock, so the clean-up goes to a task of the
        // manager. The strong manager_ pointer keeps the manager alive up to this call, and the
        // task itself receives a weak one.
        if (!settled_) manager_->own_task(forget_start(manager_, std::move(key_), std::move(start_)));
    }
    // Under the lock: the start has ended, stored or failed.
    void settle(ManagerState& state) {
        // From here the destructor does nothing, which is what keeps a normally ended start from
        // being forgotten twice.
        settled_ = true;
        manager_->end_start(state, key_, start_);
    }

private:
    std::shared_ptr<AgentManager> manager_;
    RuntimeKey key_;
    std::shared_ptr<PendingStart> start_;
    bool settled_ = false;
};

// Members are initialised in the order the class declares them, and checks_ reads settings_ and
// sources_, so both must stay declared ahead of it. Sources and checks missing from the options
// get standard ones; each option is moved out at most once.
AgentManager::AgentManager(rt::Runtime& runtime, EventSender events, fs::path data_dir, ManagerOptions options)
    : runtime_(runtime),
      events_(std::move(events)),
      settings_(std::move(data_dir), std::move(options.installers), std::move(options.programs)),
      timings_(options.timings),
      log_(std::move(options.log)),
      platform_(std::move(options.platform)),
      clock_(std::move(options.clock)),
      sources_(options.sources ? std::move(options.sources)
                               : std::make_shared<const install::InstallSources>(install::InstallSources::standard())),
      checks_(options.checks ? std::move(options.checks) : make_tool_checks(settings_.programs_handle(), sources_)),
      reap_timings_(options.reap_timings),
      reap_listing_(std::move(options.reap_listing)) {}

// The coroutines call shared_from_this, which works only on an object that a shared_ptr already
// owns, so a manager has to be made this way and not on the stack.
std::shared_ptr<AgentManager> AgentManager::create(rt::Runtime& runtime, EventSender events, fs::path data_dir,
                                                   ManagerOptions options) {
    return std::shared_ptr<AgentManager>(
        new AgentManager(runtime, std::move(events), std::move(data_dir), std::move(options)));
}

// The handles are swapped into local lists first, so that no abort runs while one of the list
// mutexes is held.
AgentManager::~AgentManager() {
    std::vector<rt::JoinHandle<void>> tasks;
    {
        std::lock_guard lock(tasks_mutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.abort();
    std::vector<rt::JoinHandle<void>> reaps;
    {
        std::lock_guard lock(reaps_mutex_);
        reaps.swap(reaps_);
    }
    for (auto& reap : reaps) reap.abort();
}

// Keeps the handle of a background task so that shutdown can wait for it and the destructor can
// abort it. Finished handles are dropped on each call, so the list does not grow with the number
// of tasks ever started.
void AgentManager::own_task(rt::Task<void> task) {
    auto handle = rt::spawn(runtime_.executor(), std::move(task));
    std::lock_guard lock(tasks_mutex_);
    std::erase_if(tasks_, [](const rt::JoinHandle<void>& done) { return done.is_finished(); });
    tasks_.push_back(std::move(handle));
}

// Waits in rounds, because a task may add another while it is being awaited: if A adds B, the
// first round joins A, the second joins B and the third finds an empty list and returns. The
// caller must not hold the state lock, since forget_start and others need it to finish.
rt::Task<void> AgentManager::await_own_tasks() {
    for (;;) {
        std::vector<rt::JoinHandle<void>> tasks;
        {
            std::lock_guard lock(tasks_mutex_);
            tasks.swap(tasks_);
        }
        if (tasks.empty()) co_return;
        for (auto& task : tasks) {
            auto join = task.join();
            co_await std::move(join);
        }
    }
}

void AgentManager::log(std::string_view line) const { log_(line); }

rt::Task<std::expected<void, std::string>> AgentManager::save_adapter_pin(std::string brand, std::string version) {
    auto self = shared_from_this();
    // The captured self keeps the settings alive until the write on the pool has ended, even if
    // the waiting coroutine goes away.
    auto write = runtime_.blocking([self, brand, version] { return self->settings_.save_adapter_pin(brand, version); });
    co_return co_await std::move(write);
}

// Couples the mutex guard with the state pointer, so that holding the returned object is what
// gives access to the state. It can be moved from one coroutine to the next without unlocking.
rt::Task<StateLock> AgentManager::lock_state() {
    auto guard = co_await state_mutex_.lock();
    co_return StateLock(std::move(guard), &state_);
}

// Needs the state lock. Starts under way count as taken slots, so several starts at once cannot
// pass the cap unnoticed. With a cap of 4, three residents and one start fill it: one idle
// resident is closed, the count falls to 3 and the loop ends.
AgentManager::Room AgentManager::make_adapter_room(ManagerState& state, const RuntimeKey& requested) {
    while (state.connections.size() + state.starting.size() >= kAdapterCap) {
        auto spared = spared_runtime(state);
        // The zero duration asks for no minimum idle time, unlike close_adapters_idle_for, which
        // passes a real limit.
        auto closable = closable_adapters(adapter_candidates(state, now()), spared,
                                          requested, std::chrono::steady_clock::duration::zero());
        // Only resident adapters can be closed. While starts hold slots, one of them ends
        // soon and either frees its slot or becomes closable; when nothing is starting,
        // every resident is busy or spared and the start goes ahead over the cap.
        if (closable.empty()) return state.starting.empty() ? Room::free : Room::wait_for_a_start;
        const RuntimeKey& oldest = closable.front();
        log(fmt::format("[vesparol agent] {} adapters resident, closing the longest-idle one ({})", kAdapterCap,
                        oldest.brand));
        // Taking the entry out of the map frees the slot at once and hides the connection from
        // other callers, although its process may still be ending.
        auto node = state.connections.extract(oldest);
        if (node.empty()) return Room::free;
        // The lock is held and this is no coroutine, so the grace period is waited out in a task
        // of its own.
        own_task(kill_connection(std::move(node.mapped()), timings_.kill_grace));
    }
    return Room::free;
}

// Call it under the state lock. The pointer comparison leaves a newer start of the same key alone.
// Both groups are woken, on failure too: callers waiting for this key, and starts of other keys
// waiting for room.
void AgentManager::end_start(ManagerState& state, const RuntimeKey& key, const std::shared_ptr<PendingStart>& start) {
    if (auto mine = state.starting.find(key); mine != state.starting.end() && mine->second == start)
        state.starting.erase(mine);
    start->done.notify_waiters();
    start_ended_.notify_waiters();
}

// The weak pointer means that a queued clean-up does not by itself keep the manager alive; once
// the manager is gone there is no mark left to remove.
rt::Task<void> AgentManager::forget_start(std::weak_ptr<AgentManager> manager, RuntimeKey key,
                                          std::shared_ptr<PendingStart> start) {
    auto self = manager.lock();
    if (!self) co_return;
    auto lock = co_await self->lock_state();
    self->end_start(*lock, key, start);
}

// Expects a normalised key and returns with the lock held on success and failure alike. Whenever
// the lock has been released, what was known about the state is stale, so the loop mostly starts
// again from the top. Two callers with the same key share one start: the second waits, then finds
// the resident, or tries a start of its own if the first failed. The session id names the caller's
// own session, which may not block a Grok restart.
rt::Task<Ensured> AgentManager::ensure_connection(StateLock lock, RuntimeKey key,
                                                  std::optional<std::string> session_id) {
    auto self = shared_from_this();
    for (;;) {
        ManagerState& state = *lock;
        if (state.closed) co_return Ensured{std::move(lock), std::unexpected(std::string(kHostStopped))};
        // A start of this key is under way: wait for it, then look again.
        if (auto pending = state.starting.find(key); pending != state.starting.end()) {
            // The copied pointer keeps the PendingStart alive after end_start erases it from the
            // map. Registering before the unlock closes the gap in which its notification could be
            // missed.
            auto start = pending->second;
            auto registration = start->done.register_waiter();
            lock.unlock();
            co_await registration.wait();
            lock = co_await lock_state();
            continue;
        }
        auto resident = state.connections.find(key);
        if (key.brand == kBrandGrok && resident != state.connections.end()) {
            // The sign-in is read on the blocking pool, without the lock; what was resident
            // may have gone meanwhile.
            lock.unlock();
            auto read = runtime_.blocking([] { return grok_sign_in(); });
            auto current = co_await std::move(read);
            lock = co_await lock_state();
            // A start that began while the lock was away must be waited for, which the top of the
            // loop does.
            if (lock->starting.contains(key)) continue;
            resident = lock->connections.find(key);
            if (resident == lock->connections.end()) continue;
            // A restart would cut off a prompt running in another session on this key. If only the
            // caller's own session is busy the restart goes ahead; without a session id, one busy
            // session on the key is enough to put it off until a later call.
            bool busy_elsewhere = std::any_of(lock->sessions.begin(), lock->sessions.end(), [&](const auto& entry) {
                const auto& session = entry.second;
                return session.is_busy() && session.key == key && (!session_id || session.id != *session_id);
            });
            // A stamp that has appeared or vanished since the launch differs as well, not just one
            // with another time.
            if (!busy_elsewhere && resident->second.grok_stamp != current) {
                log("[vesparol agent] Grok Build was signed in again, restarting it on the new sign-in");
                // Out of the map before the lock goes, so nobody else can be handed the adapter
                // that is being ended.
                auto node = lock->connections.extract(resident);
                lock.unlock();
                co_await kill_connection(std::move(node.mapped()), timings_.kill_grace);
                lock = co_await lock_state();
                continue;
            }
        }
        if (resident != lock->connections.end()) {
            if (resident->second.runtime && resident->second.runtime->is_alive()) {
                resident->second.last_use = now();
                co_return Ensured{std::move(lock), {}};
            }
            // The runtime has stopped answering, but its process group may still have members, so
            // it is ended like a live one before the replacement starts.
            auto node = lock->connections.extract(resident);
            lock.unlock();
            co_await kill_connection(std::move(node.mapped()), timings_.kill_grace);
            lock = co_await lock_state();
            continue;
        }
        if (make_adapter_room(*lock, key) == Room::wait_for_a_start) {
            // Registered under the lock, which every start's end takes: no end is missed.
            auto registration = start_ended_.register_waiter();
            lock.unlock();
            co_await registration.wait();
            lock = co_await lock_state();
            continue;
        }
        auto brand = normalize_brand(key.brand);
        // Checked before the mark is made, so this way out has no start to settle.
        if (!brand) co_return Ensured{std::move(lock), std::unexpected(brand.error())};

        auto start = std::make_shared<PendingStart>();
        // Entered before the unlock: from now on callers with this key wait instead of launching a
        // second process, and the slot counts in make_adapter_room.
        lock->starting.emplace(key, start);
        StartMark mark(self, key, start);
        // Gives this start its own number; sessions and note_runtime_exit use it to tell a
        // replaced adapter from its successor under the same key.
        const std::uint64_t generation = ++lock->generation;
        // Remembered to detect a shutdown during the launch: noted as 3 and read as 4 afterwards,
        // it means the new adapter must be ended, not stored.
        const std::uint64_t epoch = lock->epoch;
        lock.unlock();

        auto launching = launch(key, *brand, generation);
        auto launched = co_await std::move(launching);

        if (launched) {
            // Stale scratch folders go on the blocking pool before the adapter is stored, with
            // the lock taken only to read the sessions' folders; the start stays marked.
            lock = co_await lock_state();
            // After a shutdown the session records are gone and could no longer protect their
            // folders, so the cleanup is skipped.
            bool current = lock->epoch == epoch;
            auto folders = session_folders(*lock);
            lock.unlock();
            if (current) {
                auto data_dir = this->data_dir();
                auto age = timings_.scratch_age;
                auto cleanup = runtime_.blocking([data_dir, folders, age] {
                    cleanup_stale_scratch(data_dir, folders, std::chrono::system_clock::now(), age);
                });
                co_await std::move(cleanup);
            }
        }

        lock = co_await lock_state();
        // Settling and storing happen under one hold of the lock. The waiters woken here have to
        // take that lock first, so they see the stored connection and not an empty place. It comes
        // before the failure check so that a failed start is cleared too.
        mark.settle(*lock);
        if (!launched) co_return Ensured{std::move(lock), std::unexpected(launched.error())};
        if (lock->epoch != epoch) {
            // The manager was shut down meanwhile: this adapter must not outlive it.
            lock.unlock();
            co_await kill_connection(std::move(launched->connection), timings_.kill_grace);
            lock = co_await lock_state();
            co_return Ensured{std::move(lock), std::unexpected(std::string(kStoppedWhileStarting))};
        }
        launched->connection.last_use = now();
        lock->connections.insert_or_assign(key, std::move(launched->connection));
        co_return Ensured{std::move(lock), {}};
    }
}

// Touches neither the state nor its lock, so other callers go on while it runs. The order is
// fixed: prepare on the pool, spawn, take the pipes, start the standard-error reader and the
// runtime, then shake hands. The connection reaches the caller only once the handshake and the
// version check have passed.
rt::Task<std::expected<AgentManager::Launched, std::string>> AgentManager::launch(RuntimeKey key, std::string brand,
                                                                                  std::uint64_t generation) {
    auto self = shared_from_this();
    // Lookups, the launcher choice, the launch PATH and the sign-in stamp block: the pool
    // does them.
    auto platform = platform_;
    // The key and brand are captured by value because the work runs on another thread; self keeps
    // the settings valid for it.
    auto prepare = runtime_.blocking([self, key, brand, platform]() -> Prepared {
        const auto& settings = self->settings_;
        std::string override_program = settings.overrides().for_brand(brand);
        auto [version, newer_pin] = settings.claude_adapter_version();
        Prepared prepared;
        // Read before the process exists. A sign-in that happens during the launch therefore gives
        // a different stamp on the next use and leads to a restart, where a later reading would
        // hide it.
        if (brand == kBrandGrok) prepared.stamp = grok_sign_in();
        std::expected<Launcher, std::string> launcher;
        const auto& programs = settings.programs();
        if (brand == kBrandAntigravity)
            launcher = antigravity_launcher(override_program, settings.data_dir(), settings.installers(), programs);
        else if (brand == kBrandCursor)
            launcher = cursor_launcher(override_program, key, programs);
        else if (brand == kBrandGrok)
            launcher = grok_launcher(override_program, key, programs);
        else
            launcher = resolve_launcher(brand, override_program, version, newer_pin, settings.data_dir(),
                                        settings.installers(), programs);
        if (!launcher) {
            prepared.request = std::unexpected(launcher.error());
            return prepared;
        }
        // Capturing platform by reference is enough, as adapter_command returns plain values and
        // the callback is not kept in them.
        auto command = adapter_command(brand, key, std::move(*launcher), [&platform] { return platform->gemini_key(); },
                                       programs);
        proc::SpawnRequest request;
        request.program = command.program.string();
        request.args = std::move(command.args);
        request.env = programs.launch_environment(command.env);
        // All three are needed: the runtime speaks over standard input and output, and the
        // watchdog takes lines on standard error as signs of life.
        request.pipe_stdin = request.pipe_stdout = request.pipe_stderr = true;
        prepared.request = std::move(request);
        return prepared;
    });
    auto prepared = co_await std::move(prepare);
    if (!prepared.request) co_return std::unexpected(prepared.request.error());
    const proc::SpawnRequest& request = *prepared.request;
    auto stamp = prepared.stamp;
    auto child = rt::Child::spawn(runtime_.executor(), request);
    if (!child)
        co_return std::unexpected(fmt::format("could not start the agent adapter ({}): {}",
                                              vesparol_common::files::path_text(request.program), child.error()));
    // The streams are taken out before the child moves into its shared pointer; from then on the
    // connection keeps the process handle and the runtime owns the two protocol streams.
    auto out = child->take_stdout();
    auto in = child->take_stdin();
    auto err = child->take_stderr();
    if (!out) co_return std::unexpected(std::string("agent stdout unavailable"));
    if (!in) co_return std::unexpected(std::string("agent stdin unavailable"));
    if (!err) co_return std::unexpected(std::string("agent stderr unavailable"));

    Connection connection;
    connection.child = std::make_shared<rt::Child>(std::move(*child));
    connection.grok_stamp = stamp;
    connection.generation = generation;
    // The stamps of read_stderr and the elapsed time of the watchdog count from this one instant;
    // with different starting points they could not be compared.
    const Instant launched = std::chrono::steady_clock::now();
    // Shared by the reader that writes it and the watchdog that reads it; it stays 0 until the
    // first line on standard error.
    auto activity = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The connection keeps its standard-error reader and ends it when it goes.
    auto stderr_reader =
        rt::spawn(runtime_.executor(), read_stderr(std::move(*err), connection.stderr_tail, launched, activity, log_));
    connection.runtime = runtime::Runtime::start(runtime_.executor(), std::move(*out), std::move(*in), events_,
                                                 generation, std::move(stderr_reader));

    auto handshake = initialize_while_alive(connection.runtime, launched, timings_.quiet_limit, timings_.total_limit,
                                            activity);
    auto answer = co_await std::move(handshake);
    if (!answer) co_return std::unexpected(fmt::format("agent initialize failed: {}", answer.error()));
    auto version = protocol_version_of(*answer);
    // The versions must be equal: an adapter one version newer is refused just like an older one.
    if (version != static_cast<std::uint64_t>(acp::kProtocolVersion))
        co_return std::unexpected(fmt::format("agent speaks ACP protocol version {}, this app requires {}", version,
                                              acp::kProtocolVersion));
    // Kept for the connection's lifetime; connect returns it and learn_models reads from it
    // whether sessions can be closed.
    connection.init = std::move(*answer);
    co_return Launched{std::move(connection)};
}

// Without a key it uses the one chosen last, read under the same lock that connect_locked then
// takes over.
rt::Task<std::expected<Json, std::string>> AgentManager::connect(std::optional<RuntimeKey> key) {
    auto lock = co_await lock_state();
    RuntimeKey chosen = key ? std::move(*key) : lock->last_key;
    auto connecting = connect_locked(std::move(lock), std::move(chosen));
    co_return co_await std::move(connecting);
}

rt::Task<std::expected<Json, std::string>> AgentManager::connect_locked(StateLock lock, RuntimeKey chosen) {
    if (auto normalized = normalize_config(chosen); !normalized) co_return std::unexpected(normalized.error());
    // Stored in normalised form and before the start, so a failed start still leaves this key as
    // the choice for the next connect without one.
    lock->last_key = chosen;
    auto ensuring = ensure_connection(std::move(lock), chosen, std::nullopt);
    auto ensured = co_await std::move(ensuring);
    if (!ensured.result) co_return std::unexpected(ensured.result.error());
    auto found = ensured.lock->connections.find(chosen);
    if (found == ensured.lock->connections.end()) co_return std::unexpected(std::string(kStoppedWhileStarting));
    co_return found->second.init;
}

// Never waits for the state lock. If it is taken, or a start is under way, the answer is built
// from the last full report; otherwise a new report is built and remembered for such moments.
Json AgentManager::status() {
    auto guard = state_mutex_.try_lock();
    if (!guard || !state_.starting.empty()) {
        std::lock_guard last(last_status_mutex_);
        return busy_status(last_status_);
    }
    // Must come before build_status: the callback below dereferences the runtime without testing
    // it.
    std::erase_if(state_.connections,
                  [](const auto& entry) { return !entry.second.runtime || !entry.second.runtime->is_alive(); });
    Json report = build_status(state_, [](const Connection& connection) {
        return PendingLists{connection.runtime->pending_permissions(), connection.runtime->pending_elicitations()};
    });
    std::lock_guard last(last_status_mutex_);
    last_status_ = report;
    return report;
}

// Ends residents and retiring adapters, then clears the records of sessions, held items and
// aliases. The lock is kept while the processes end, so no other task can store a connection in
// between. Marks of running starts are left in place, for the starts settle them themselves. The
// manager can be used again afterwards unless close was called.
rt::Task<void> AgentManager::shutdown() {
    auto self = shared_from_this();
    auto lock = co_await lock_state();
    // Tells starts under way that they are stale, so they end their own adapter instead of storing
    // it.
    ++lock->epoch;
    std::vector<Connection> ending;
    for (auto& [key, connection] : lock->connections) ending.push_back(std::move(connection));
    for (auto& [generation, connection] : lock->retiring) ending.push_back(std::move(connection));
    lock->connections.clear();
    lock->retiring.clear();
    // Ended one after another, so the grace periods of slow adapters add up.
    for (auto& connection : ending) co_await kill_connection(std::move(connection), timings_.kill_grace);
    lock->sessions.clear();
    {
        std::lock_guard held(held_mutex_);
        held_.clear();
    }
    {
        std::lock_guard aliases(aliases_mutex_);
        aliases_.clear();
    }
    forget_all_session_ids();
    // Adapters closed for the cap earlier may still be in their grace. Some of the manager's
    // tasks take the state lock, so it is let go first.
    lock.unlock();
    auto closing = await_own_tasks();
    co_await std::move(closing);
}

rt::Task<void> AgentManager::close() {
    {
        auto lock = co_await lock_state();
        // Set before the shutdown, so that a caller who gets the lock after it is refused by
        // ensure_connection instead of starting anew. The inner block releases the lock, which
        // shutdown takes again itself.
        lock->closed = true;
    }
    auto ending = shutdown();
    co_await std::move(ending);
}

// Entries leave the map under the lock, but their processes end after it is released, so other
// callers do not wait for the grace periods. No key is being requested here, hence the nullopt.
rt::Task<void> AgentManager::close_adapters_idle_for(Duration limit) {
    auto lock = co_await lock_state();
    const auto spared = spared_runtime(*lock);
    std::vector<std::pair<std::string, Connection>> closing;
    for (const RuntimeKey& key : closable_adapters(adapter_candidates(*lock, now()), spared, std::nullopt, limit)) {
        auto node = lock->connections.extract(key);
        if (!node.empty()) closing.emplace_back(key.brand, std::move(node.mapped()));
    }
    lock.unlock();
    for (auto& [brand, connection] : closing) {
        log(fmt::format("[vesparol agent] closing the idle {} adapter", brand));
        co_await kill_connection(std::move(connection), timings_.kill_grace);
    }
}

// Returns the ids of the sessions that ran on the ended adapter; their records stay in the state.
// A second report for the same generation finds nothing to remove and returns an empty list, so an
// exit is not reported twice.
rt::Task<std::vector<std::string>> AgentManager::note_runtime_exit(std::uint64_t generation) {
    auto lock = co_await lock_state();
    const std::size_t removed =
        std::erase_if(lock->connections, [&](const auto& entry) { return entry.second.generation == generation; }) +
        lock->retiring.erase(generation);
    std::vector<std::string> carried;
    if (removed == 0 || generation == 0) co_return carried;
    for (const auto& [id, session] : lock->sessions)
        if (session.generation == generation) carried.push_back(id);
    co_return carried;
}

// Returns a copy, so the caller can walk it without holding the mutex while other threads change
// the links.
std::map<std::string, std::string> AgentManager::aliases() const {
    std::lock_guard lock(aliases_mutex_);
    return aliases_;
}
void AgentManager::set_alias(std::string new_id, std::string earlier_id) {
    std::lock_guard lock(aliases_mutex_);
    // Raised before the entry is there and under the same mutex; removing links does not lower it
    // again. An existing link of the same id is replaced.
    links_made_.store(true);
    aliases_[std::move(new_id)] = std::move(earlier_id);
}
void AgentManager::remove_alias(const std::string& new_id) {
    std::lock_guard lock(aliases_mutex_);
    aliases_.erase(new_id);
}
std::map<std::string, ChildLink> AgentManager::children() const {
    std::lock_guard lock(children_mutex_);
    return children_;
}
// Follows the same pattern as set_alias, with a mutex of its own, so the two maps are not updated
// as one step.
void AgentManager::set_child(std::string child_id, ChildLink link) {
    std::lock_guard lock(children_mutex_);
    links_made_.store(true);
    children_[std::move(child_id)] = std::move(link);
}
void AgentManager::remove_child(const std::string& child_id) {
    std::lock_guard lock(children_mutex_);
    children_.erase(child_id);
}

// Owns the connection by value, so its runtime and reader last until the process group has ended
// and go with this coroutine. The whole group is ended because a launcher such as npx runs the
// adapter as a further process. Without a child it does nothing.
rt::Task<void> kill_connection(Connection connection, std::chrono::milliseconds grace) {
    if (connection.child) {
        auto ending = connection.child->terminate_group(grace);
        co_await std::move(ending);
    }
}

// The request runs as its own task, so a timeout gives up one wait and not the request, and the
// next round joins it again. The limits are looked at once per quiet period: with 10 s quiet and
// 25 s in total, the checks fall near 10, 20 and 30 s, so passing the total is noticed at about 30
// s.
rt::Task<std::expected<Json, std::string>> initialize_while_alive(std::shared_ptr<runtime::Runtime> connection,
                                                                  Instant launched, std::chrono::milliseconds quiet_limit,
                                                                  std::chrono::milliseconds total_limit,
                                                                  std::shared_ptr<std::atomic<std::uint64_t>> stamp) {
    auto executor = co_await asio::this_coro::executor;
    auto request = rt::spawn(executor, request_initialize(connection));
    for (;;) {
        auto waited = co_await rt::timeout(quiet_limit, request.join());
        if (waited) {
            // The outer layer says whether the wait ended in time, this one whether the task
            // produced a result at all; the innermost carries the adapter's answer or its error.
            if (!*waited) co_return std::unexpected(std::string(runtime::kClosedReason));
            co_return std::move(**waited);
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched);
        auto verdict = watchdog_check(elapsed, stamp->load(), quiet_limit, total_limit);
        if (verdict != WatchVerdict::keep_waiting) co_return std::unexpected(std::string(watchdog_failure(verdict)));
    }
}

// Runs until the stream ends or fails to read. Its log sink and shared pointers are its own
// copies, so it does not depend on the launch coroutine still being there.
rt::Task<void> read_stderr(rt::Descriptor stream, std::shared_ptr<StderrTail> tail, Instant launched,
                           std::shared_ptr<std::atomic<std::uint64_t>> stamp, LogSink log) {
    rt::LineReader reader(std::move(stream));
    for (;;) {
        auto next = co_await reader.next();
        if (!next || !*next) co_return;
        std::string line = stderr_line_text(**next);
        log(fmt::format("[vesparol agent stderr] {}", line));
        // Stored as time since the launch, the scale on which initialize_while_alive measures, so
        // the watchdog can work out how long the adapter has been quiet.
        stamp->store(stamp_of(std::chrono::steady_clock::now() - launched));
        // Comes last because it moves the line away, which the log call still needs.
        tail->push(std::move(line));
    }
}

}  // namespace vesparol_agent_host::agent
