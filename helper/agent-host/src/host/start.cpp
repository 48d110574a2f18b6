// Starting and stopping the agent host, and its background tasks.
#include "agent-host/src/host/start.hpp"

#include <algorithm>
#include <utility>

#include "agent-host/src/chat/store.hpp"
#include "agent-host/src/host/presence_task.hpp"
#include "agent-host/src/host/workspace.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/relay_core.hpp"
#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/setup.hpp"

namespace vesparol_agent_host::host {

using json_read::at;

namespace {

// The person's locale from their preferences: "en" when there is no record, no text or any
// failure.
rt::Task<std::string> host_locale(std::shared_ptr<pb::Pb> pb, std::string user) {
    // The user id is bound as a parameter instead of being pasted into the filter text, and a
    // single record is asked for.
    pb::ListQuery query{.filter = pb::filter("user = {:uid}", {{"uid", user}}), .fields = "id,locale"};
    auto listing = pb->list("preferences", std::move(query), 1, 1);
    auto listed = co_await std::move(listing);
    if (listed && !listed->empty()) {
        const Json& locale = at(listed->front(), "locale");
        if (locale.is_string() && !locale.get_ref<const std::string&>().empty()) co_return locale.get<std::string>();
    }
    co_return std::string("en");
}

// What the admission gate weighs: the task limit, the busy sessions here and the agent work
// the embedder runs elsewhere.
rt::Task<relay_core::Capacity> host_capacity(std::shared_ptr<agent::AgentManager> manager,
                                             std::shared_ptr<env::HostEnv> env) {
    // Computed anew each time the gate asks, so a changed task limit counts from the next question
    // on.
    relay_core::Capacity capacity;
    capacity.limit = static_cast<double>(env->settings().task_limit);
    // Must stay a named local, because running below is a reference into it.
    const Json status = manager->status();
    const Json& running = at(at(status, "capacity"), "running");
    // A missing or non-numeric count is weighed as no running sessions.
    capacity.running = running.is_number() ? running.get<double>() : 0.0;
    capacity.elsewhere = static_cast<double>(env->running_elsewhere());
    co_return capacity;
}

// Handles records strictly one after another: the next is received only when on_record has
// finished, which keeps their order. It ends when the channel closes.
rt::Task<void> host_consume_records(std::shared_ptr<Host> host, rt::Receiver<pb::realtime::Event> events,
                                    std::optional<RecordFilter> filter) {
    for (;;) {
        auto receiving = events.receive();
        auto event = co_await std::move(receiving);
        if (!event) co_return;
        if (std::holds_alternative<pb::realtime::Event::Connected>(event->value)) {
            // A reconnection may have missed records: one pull and one full sweep, beside the
            // periodic ones, without holding up the records behind it.
            host->own([](std::shared_ptr<Host> host) -> rt::Task<void> {
                // The host comes in as a parameter because a coroutine's parameters are kept in
                // its frame, while a lambda's captures would vanish with the lambda object at the
                // first suspension.
                auto pulling = host->pull_now();
                co_await std::move(pulling);
                auto sweeping = host->sweep_messages(true);
                co_await std::move(sweeping);
            }(host));
            continue;
        }
        auto& record = std::get<pb::realtime::Event::Record>(event->value);
        // The filter reads the record before its parts are moved out below; without a filter every
        // record passes.
        if (filter && !(*filter)(record.collection, record.action, record.record)) continue;
        auto dispatching = host->on_record(std::move(record.collection), std::move(record.action),
                                           std::move(record.record));
        co_await std::move(dispatching);
    }
}

rt::Task<void> host_retire_worktrees(std::shared_ptr<agent::AgentManager> manager, std::shared_ptr<pb::Pb> pb) {
    auto listing = manager->session_cwds();
    auto folders = co_await std::move(listing);
    // Several sessions may share a folder, and unique drops only neighbours, hence the sort: /b,
    // /a, /b becomes /a, /b and each folder is pruned once per round.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (auto& folder : folders) {
        auto pruning = setup::prune_landed_worktrees(std::move(folder), pb, manager);
        co_await std::move(pruning);
    }
}

// The steps run one after another, so adapters are checked for idleness only after sessions have
// been parked and trimmed.
rt::Task<void> host_reap(std::shared_ptr<setup::AgentOpener> opener, std::shared_ptr<agent::AgentManager> manager,
                         Timings timings) {
    auto lanes = opener->sweep_lanes();
    co_await std::move(lanes);
    auto parking = manager->park_idle_sessions(timings.idle_session);
    co_await std::move(parking);
    auto trimming = manager->trim_live(timings.live_cap);
    co_await std::move(trimming);
    auto closing = manager->close_adapters_idle_for(timings.adapter_idle);
    co_await std::move(closing);
}

// The presence task owns its state across ticks.
rt::Task<void> host_presence(std::shared_ptr<PresenceTask> task, std::chrono::milliseconds period,
                             std::function<Instant()> clock) {
    auto ticking = every(period, true, std::move(clock), [task] { return task->tick(); });
    co_await std::move(ticking);
}

rt::Task<std::size_t> host_store(std::shared_ptr<relay::Chat> chat, std::chrono::milliseconds limit) {
    // The turn ends first, so the thread is stored after its turn was stopped and not in the
    // middle of it.
    auto stopping = chat->turn()->stop();
    co_await std::move(stopping);
    // The person's other computers take the thread's next message without waiting for this
    // computer's heartbeat to age. The hand-back and the store share the one wait.
    const auto began = std::chrono::steady_clock::now();
    // The result is ignored on purpose: a hand-back that fails or runs out of time must not keep
    // the thread from being stored.
    auto releasing = rt::timeout(limit, chat->release());
    co_await std::move(releasing);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // With a limit of 5000 ms and 1200 ms spent, the store gets 3800 ms; when the hand-back used
    // everything it gets 0 rather than a negative time.
    auto storing = chat->thread()->store_before_stop(spent < limit ? limit - spent : std::chrono::milliseconds(0));
    co_return co_await std::move(storing);
}

}  // namespace

// Repeats the round for as long as the task lives; there is no way out but aborting it. Rounds
// never overlap, since each is awaited before the next is planned.
rt::Task<void> every(std::chrono::milliseconds period, bool at_once, std::function<Instant()> clock,
                     std::function<rt::Task<void>()> round) {
    Instant next = clock() + (at_once ? Instant::duration::zero() : period);
    for (;;) {
        const Instant now = clock();
        if (next > now) {
            // Rounded up so that the sleep does not end before the planned time: 2.3 ms becomes 3
            // ms.
            auto pausing = rt::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(next - now));
            co_await std::move(pausing);
        }
        auto running = round();
        co_await std::move(running);
        // Counts from the planned time, not from the end of the round, so rounds do not drift:
        // with a period of 10 s, a round of 3 s is followed by a pause of 7 s.
        next += period;
        const Instant after = clock();
        // After an overrun the missed rounds are dropped. If a round planned for 0 s with a period
        // of 10 s takes 25 s, the next starts at 25 s, once, instead of catching up for 10 s and
        // 20 s.
        if (next < after) next = after;
    }
}

// Builds from the bottom up: manager, opener, presence and facade, relay context, host, and the
// tasks last. Everything awaited on the way is finished before the first task is spawned, so no
// task meets a half-built host.
rt::Task<Running> start(rt::Runtime& runtime, std::string device, std::filesystem::path data_dir,
                        presence::Origin origin, std::shared_ptr<pb::Pb> pb, std::shared_ptr<env::HostEnv> env,
                        std::optional<RecordFilter> filter, Options options) {
    // Filled in before the options are passed on, because presence, relay, turns and host each get
    // a copy of this clock.
    if (!options.wall) options.wall = presence::now_ms;
    const Timings timings = options.timings;

    // 1-2. The agent-event channel and the manager, with the environment as its platform.
    auto [events, event_receiver] = rt::channel<agent::runtime::AgentEvent>();
    agent::ManagerOptions manager_options;
    // Options given by the caller are used whole, with their own log; options.log goes only into
    // the standard ones. The platform is set below in both cases.
    if (options.manager) {
        manager_options = std::move(*options.manager);
    } else {
        // It looks for the private Node.js runtime on disk.
        auto preparing = runtime.blocking([data_dir] { return agent::ManagerOptions::standard(data_dir); });
        manager_options = co_await std::move(preparing);
        if (options.log) manager_options.log = options.log;
    }
    manager_options.platform = env;
    auto manager = agent::AgentManager::create(runtime, events, data_dir, std::move(manager_options));

    // 3. The adapter programs the person set.
    {
        const env::ToolBins bins = env->settings().bins;
        manager->set_adapter_overrides(bins.claude_acp, bins.codex_acp, bins.antigravity_acp, bins.cursor_cli,
                                       bins.grok_cli);
    }

    // 4-7. The opener, in the person's language.
    setup::OpenerOptions opener_options = options.opener;
    // A log set for the opener itself wins over the general one, as with the threads' log further
    // down.
    if (!opener_options.log) opener_options.log = options.log;
    auto opener = setup::AgentOpener::create(manager, pb, env, std::move(opener_options));
    auto reading = pb->session();
    // This one user id serves both the locale lookup and the relay context.
    const std::string user = (co_await std::move(reading)).user;
    auto finding = host_locale(pb, user);
    const std::string locale = co_await std::move(finding);
    opener->set_language(locale);

    // 8-10. Presence and the workspace facade.
    const std::string machine = env->machine_name();
    auto presence = presence::Presence::make(std::make_shared<presence::PbStore>(pb), device, machine, origin, timings,
                                             presence::Clocks{options.wall, options.monotonic});
    auto facade = Workspace::make(pb, env, presence, opener, manager, timings);

    // 11-13. The admission gate, the relay context and its first read of the agents.
    relay_core::Admission admission([manager, env] { return host_capacity(manager, env); });
    // The relay runs on its own timings from options.relay, not on the host's timings used around
    // it.
    relay::CtxOptions ctx_options;
    ctx_options.timings = options.relay;
    ctx_options.wall = options.wall;
    ctx_options.clock = options.monotonic;
    ctx_options.log = options.log;
    auto ctx = relay::Ctx::create(device, machine, user, locale, facade, std::move(admission), std::move(ctx_options));
    // Awaited here so that the agents' first read is over before records and kickoffs are handled.
    auto priming = ctx->ensure_agents();
    co_await std::move(priming);

    // 14. The chats' parts and the host.
    relay::Parts parts;
    parts.store = std::make_shared<chat::store::PbStore>(pb);
    parts.runtime = manager;
    parts.opener = opener;
    parts.turn_api = facade;
    parts.thread_shared = std::make_shared<chat::thread::CreateBudget>();
    // The same channel the manager sends into; its only receiver goes to the first task below.
    parts.events = events;
    parts.tasks = &runtime;
    parts.thread_options = options.threads;
    if (!parts.thread_options.log) parts.thread_options.log = options.log;
    parts.turn_timings = options.turns;
    // One wall clock for the host: a turn's start and its rows' stamps read the same time as
    // the relay's stamps and the sweep's windows.
    parts.turn_clocks.wall_ms = options.wall;
    HostOptions host_options;
    host_options.log = options.log;
    host_options.wall = options.wall;
    host_options.monotonic = options.monotonic;
    host_options.timings = timings;
    auto host = Host::create(ctx, std::move(parts), std::move(host_options));

    // 15. The tasks, in this order, and the realtime subscription after the first.
    Running running;
    running.host_ = host;
    running.manager_ = manager;
    running.timings_ = timings;
    // Spawned before the other tasks, so agent events have a reader by the time those tasks can
    // cause any.
    running.tasks_.push_back(rt::spawn(runtime, host->consume_agent_events(std::move(event_receiver), manager)));
    std::vector<std::string> followed(std::begin(kFollowed), std::end(kFollowed));
    pb::realtime::Clocks realtime_clocks;
    realtime_clocks.monotonic = options.monotonic;
    // The records wait in their channel until the consumer spawned next takes them; the realtime
    // handle is kept in running and dropped at the end of a stop.
    auto [realtime, records] =
        pb::realtime::spawn(runtime.executor(), pb, std::move(followed), options.realtime, std::move(realtime_clocks));
    running.realtime_.emplace(std::move(realtime));
    running.tasks_.push_back(rt::spawn(runtime, host_consume_records(host, std::move(records), std::move(filter))));
    const auto clock = options.monotonic;
    running.tasks_.push_back(rt::spawn(
        runtime, every(timings.worktrees, true, clock, [manager, pb] { return host_retire_worktrees(manager, pb); })));
    // Unlike the worktree round, the reaper waits one period first.
    running.tasks_.push_back(rt::spawn(runtime, every(timings.reaper, false, clock, [opener, manager, timings] {
                                           return host_reap(opener, manager, timings);
                                       })));
    running.tasks_.push_back(rt::spawn(runtime, every(timings.heartbeat, true, clock, [host] { return host->beat(); })));
    running.tasks_.push_back(
        rt::spawn(runtime, every(timings.pull, true, clock, [host] { return host->pull_kickoffs(); })));
    // Periodic sweeps pass false and start after one period; the full sweep, with true, belongs to
    // the Connected event.
    running.tasks_.push_back(
        rt::spawn(runtime, every(timings.sweep, false, clock, [host] { return host->sweep_messages(false); })));
    // The presence callbacks hold the host weakly, so they alone do not keep it alive.
    std::weak_ptr<Host> weak_host = host;
    PresenceTask::Parts presence_parts;
    presence_parts.manager = manager;
    presence_parts.env = env;
    presence_parts.opener = opener;
    presence_parts.presence = presence;
    presence_parts.pull = [weak_host]() -> rt::Task<void> {
        if (auto held = weak_host.lock()) return held->pull_now();
        // With the host gone, the caller still gets a task it can await, one that finishes at
        // once.
        return []() -> rt::Task<void> { co_return; }();
    };
    presence_parts.spawn = [weak_host](rt::Task<void> task) {
        // With the host gone, the task is dropped without being run.
        if (auto held = weak_host.lock()) held->own(std::move(task));
    };
    presence_parts.timings = timings;
    presence_parts.monotonic = options.monotonic;
    auto presence_task = std::make_shared<PresenceTask>(std::move(presence_parts));
    running.tasks_.push_back(rt::spawn(runtime, host_presence(presence_task, timings.presence, clock)));
    co_return running;
}

// The tasks this object already runs are aborted before its handles are overwritten. The
// self-check matters, as assigning an object to itself would otherwise abort its own tasks.
Running& Running::operator=(Running&& other) noexcept {
    if (this != &other) {
        abort_all();
        host_ = std::move(other.host_);
        manager_ = std::move(other.manager_);
        tasks_ = std::move(other.tasks_);
        realtime_ = std::move(other.realtime_);
        timings_ = other.timings_;
    }
    return *this;
}

// Dropping a Running only aborts; turns are stopped and threads stored by stop alone.
Running::~Running() { abort_all(); }

// Also runs on an object whose contents were moved away, where the task list is empty and host_ is
// null, and a second time when a stopped Running is destroyed.
void Running::abort_all() {
    for (auto& task : tasks_) task.abort();
    if (host_) host_->abort_tasks();
}

// Hands everything to the coroutine's own parameter, so the stop can finish even if this object is
// destroyed meanwhile. What stays behind has no host, so a second stop returns at once.
rt::Task<void> Running::stop() { return stop_running(std::move(*this)); }

rt::Task<void> Running::stop_running(Running running) {
    if (!running.host_) co_return;
    // Comes before the chats are listed, so that the background rounds and records are told to end
    // before the turns are stopped.
    running.abort_all();
    // Every chat's turn stops, and the threads store what they hold, all in the same wait.
    auto listing = running.host_->chats();
    auto chats = co_await std::move(listing);
    rt::Runtime& tasks = *running.host_->parts().tasks;
    std::vector<rt::JoinHandle<std::size_t>> storing;
    // All are spawned before any is joined, so the waits overlap: three chats with a store_wait of
    // 5 s share those seconds instead of adding up to 15.
    for (auto& chat : chats) storing.push_back(rt::spawn(tasks, host_store(chat, running.timings_.store_wait)));
    for (auto& store : storing) {
        auto joining = store.join();
        co_await std::move(joining);
    }
    // Only after the joins, because the chats use the manager as their runtime while their turns
    // stop.
    auto closing = running.manager_->close();
    co_await std::move(closing);
    running.realtime_.reset();
}

}  // namespace vesparol_agent_host::host
