// Measures the agent host's two consumers against a fake workspace in this process:
//   - session updates through the agent-event consumer (`Host::consume_agent_events`) to the
//     turns of 100 chats, beside a bare drain of the same channel: the floor;
//   - message creates of held chats from the fake's write to the end of `Host::on_record`
//     (which awaits the chat's `on_message_event`), beside the realtime delivery of the same
//     events measured alone: the floor.
//
//   vesparol_host_events_bench [--updates N] [--messages N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/host/host.hpp"
#include "agent-host/src/pb/realtime.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace host = vesparol_agent_host::host;
namespace realtime = vesparol_agent_host::pb::realtime;
namespace relay = vesparol_agent_host::relay;
namespace rt = vesparol_agent_host::rt;
using agent::runtime::AgentEvent;
using Json = relay::Json;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Chat i is workspace thread "s{i}" and agent session "as{i}" throughout; both measurements choose
// their chat as a running number modulo this count.
constexpr int kChats = 100;
constexpr int kRounds = 3;

// By default each chat gets 200,000 / 100 = 2,000 updates in a round and 1,000 / 100 = 10 message
// creates in a run.
struct Options {
    int updates = 200'000;
    int messages = 1000;
};

// Takes flag and value pairs, so with the program name argc must be odd. An unknown flag leaves no
// target, and a value that is zero, negative or not a number fails the check above 0; either way
// the usage line is printed and the process exits with 2. A flag given twice keeps its last value.
Options parse(int argc, char** argv) {
    Options options;
    bool usable = argc % 2 == 1;
    for (int i = 1; usable && i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        int* target = flag == "--updates" ? &options.updates : flag == "--messages" ? &options.messages : nullptr;
        int value = std::atoi(argv[i + 1]);
        usable = target && value > 0;
        if (usable) *target = value;
    }
    if (!usable) {
        std::fprintf(stderr, "usage: %s [--updates N] [--messages N]\n", argv[0]);
        std::exit(2);
    }
    return options;
}

// Steady clock time, so a stamp means something only inside this process. That is enough here,
// because the write and the end of its handling are both read in this process.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Hands `met` back so that main can fold it with &=, which does not short-circuit: a missed goal
// never keeps a later row from being printed. Floor rows pass true and their result is dropped.
bool report(std::string_view what, const std::string& figure, const std::string& goal, bool met) {
    std::printf("%-52s %-16s goal %-22s %s\n", std::string(what).c_str(), figure.c_str(), goal.c_str(), met ? "ok" : "MISSED");
    std::fflush(stdout);
    return met;
}

// Takes its own copy to sort and picks the nearest rank. For 1,000 values, 0.95 gives 0.95 * 999 +
// 0.5 = 949.55, so index 949, and 0.5 gives index 500. The list must not be empty, since size() -
// 1 would wrap; main tests for that first.
Millis percentile(std::vector<Millis> values, double fraction) {
    std::sort(values.begin(), values.end());
    std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The mode carries the update's running number, which lets main tell from a chat's final mode
// whether its last update arrived.
Json mode_update(int chat, int n) {
    return Json{{"sessionId", fmt::format("as{}", chat)},
                {"update", Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", fmt::format("m{}", n)}}}};
}

// The floor: the same events through the same channel, taken as the host's consumer takes
// them (what is queued without a wait, else a wait) and dropped.
rt::Task<void> bare_drain(rt::Receiver<AgentEvent> events) {
    while (true) {
        std::optional<AgentEvent> event = events.try_receive();
        if (!event) {
            auto receiving = events.receive();
            event = co_await std::move(receiving);
            if (!event) co_return;
        }
        // The floor must answer the barrier too, because `updates_per_second` waits for that
        // notification before it stops its clock.
        if (auto* barrier = std::get_if<AgentEvent::Barrier>(&event->kind)) barrier->notify->notify_one();
    }
}

// Sends the updates round-robin over the chats, then a barrier, and waits for it.
double updates_per_second(vesparol_testkit::RelayRig& rig, int updates, bool through_host, std::shared_ptr<host::Host> held,
                          std::shared_ptr<agent::AgentManager> manager) {
    // Each call has a channel of its own, so nothing queued in one round can be counted in the
    // next.
    auto [sender, receiver] = rt::channel<AgentEvent>();
    auto& runtime = *rig.computer(0).runtime;
    std::vector<AgentEvent> batch;
    batch.reserve(static_cast<std::size_t>(updates));
    // All events are built before the clock starts, so the cost of making their JSON is in neither
    // the floor nor the host's figure.
    for (int i = 0; i < updates; ++i) batch.push_back(AgentEvent{AgentEvent::Update{mode_update(i % kChats, i)}});
    auto notify = std::make_shared<rt::Notify>();
    const auto started = Clock::now();
    auto consumer = through_host ? rt::spawn(runtime, held->consume_agent_events(std::move(receiver), manager))
                                 : rt::spawn(runtime, bare_drain(std::move(receiver)));
    for (auto& event : batch) sender.send(std::move(event));
    // The barrier goes in last on the same channel, behind every update, so its notification marks
    // the point where the consumer has taken them all. It is not counted in the rate.
    sender.send(AgentEvent{AgentEvent::Barrier{notify}});
    rig.run(0, notify->notified());
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return updates / seconds;
}

// Shared between the consumer task on the run time and the bench's main thread. The mutex guards
// both `connected` and `delays`, and each change is followed by a notification under the lock.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    std::vector<Millis> delays;
};

// Each record as the realtime consumer takes it: handed to the host, or, for the floor, only
// timed.
rt::Task<void> take_records(rt::Receiver<realtime::Event> events, std::shared_ptr<host::Host> held,
                            std::shared_ptr<Arrivals> arrivals) {
    while (true) {
        auto receiving = events.receive();
        auto event = co_await std::move(receiving);
        if (!event) co_return;
        auto* record = std::get_if<realtime::Event::Record>(&event->value);
        // Any event that is not a record counts as the sign that the subscription is up.
        if (!record) {
            std::lock_guard lock(arrivals->mutex);
            arrivals->connected = true;
            arrivals->changed.notify_all();
            continue;
        }
        // Only the bench's own creates carry their write time; the rows the stopped runs left
        // behind reach the host as any record does, untimed.
        const Json* stamp = record->record.is_object() && record->record.contains("t") ? &record->record["t"] : nullptr;
        // Zero stands for "no write time": such a record is still handed to the host below but
        // adds no delay.
        const std::int64_t written = stamp && stamp->is_number_integer() ? stamp->get<std::int64_t>() : 0;
        // A null host makes this the floor: the record is timed as soon as it is received.
        if (held) {
            auto handling = held->on_record(record->collection, record->action, record->record);
            co_await std::move(handling);
        }
        // Read before the lock is taken, so waiting for the mutex is not part of the delay. The
        // lock is also taken only after the co_await, so it is never held while the task is
        // suspended.
        const std::int64_t done = now_ns();
        if (written == 0) continue;
        std::lock_guard lock(arrivals->mutex);
        arrivals->delays.emplace_back(Millis(static_cast<double>(done - written) / 1e6));
        arrivals->changed.notify_all();
    }
}

// The delays of `count` message creates of the held threads, one at a time.
std::vector<Millis> message_delays(vesparol_testkit::RelayRig& rig, std::shared_ptr<host::Host> held, int count,
                                   const std::string& label) {
    auto& computer = rig.computer(0);
    auto arrivals = std::make_shared<Arrivals>();
    // Counted before the new subscription is spawned, so that the wait below asks for one
    // registration more than there was and an earlier run's cannot satisfy it.
    const std::size_t registered = rig.workspace().realtime().registrations().size();
    auto [subscription, events] = realtime::spawn(computer.runtime->executor(), computer.pb, {"ai_chat_messages"});
    auto consumer = rt::spawn(*computer.runtime, take_records(std::move(events), held, arrivals));
    // Tests the condition under the lock and gives up after 10 s; false means the time ran out.
    auto wait_for = [&](auto condition) {
        std::unique_lock lock(arrivals->mutex);
        return arrivals->changed.wait_for(lock, std::chrono::seconds(10), [&] { return condition(*arrivals); });
    };
    // Both sides must be ready before the first create: the consumer has seen its connection
    // event, and the fake workspace has recorded the registration.
    if (!wait_for([](const Arrivals& a) { return a.connected; }) ||
        !rig.workspace().realtime().wait_for_registrations(registered + 1, std::chrono::seconds(10))) {
        std::fprintf(stderr, "%s: the subscription did not connect\n", label.c_str());
        return {};
    }
    // The next create is pushed only once the last one has been timed, so a delay never includes
    // waiting behind other creates.
    for (int i = 0; i < count; ++i) {
        // The label keeps the ids of the floor's run and the host's run apart. The write time
        // stands last because a braced list is evaluated left to right, so the formatting of the
        // other fields is done before the clock is read.
        const Json record{{"id", fmt::format("{}-m{}", label, i)},
                          {"session", fmt::format("s{}", i % kChats)},
                          {"role", "assistant"},
                          {"device", "dZ"},
                          {"content", "noted"},
                          {"t", now_ns()}};
        rig.workspace().realtime().push_record("ai_chat_messages", "create", record);
        // A create that is not timed within 10 s ends the run early. The caller then gets fewer
        // than `count` delays, or none if the first one was lost.
        if (!wait_for([&](const Arrivals& a) { return a.delays.size() == static_cast<std::size_t>(i + 1); })) break;
    }
    // The consumer task may still be running, so the list is copied out under the lock.
    std::lock_guard lock(arrivals->mutex);
    return arrivals->delays;
}

// A run of every chat's turn that lasts until it is stopped: a turn takes updates only while
// one runs, and drops them unread otherwise.
std::vector<rt::JoinHandle<vesparol_agent_host::turn::Outcome>> start_runs(vesparol_testkit::RelayRig& rig,
                                                                          const std::shared_ptr<host::Host>& held) {
    using Fake = vesparol_testkit::FakeSessionRuntime;
    auto& computer = rig.computer(0);
    std::vector<rt::JoinHandle<vesparol_agent_host::turn::Outcome>> runs;
    for (int i = 0; i < kChats; ++i) {
        auto chat = rig.run(0, held->chat_of_agent_session(fmt::format("as{}", i)));
        computer.agents->hold(fmt::format("as{}", i));
        // The scripted prompt ends only on a cancel, which keeps the turn running through all the
        // update rounds until `stop_runs` stops it.
        computer.agents->script_prompt(Fake::ScriptedPrompt{{}, Json{{"stopReason", "cancelled"}}, Fake::PromptEnd::on_cancel});
        runs.push_back(rt::spawn(*computer.runtime, chat->turn()->run("go")));
        // Waits up to 10 s for this turn to be live before the next chat's is started.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (chat->turn()->live_cid().empty() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The session id is checked as well: if the run had moved the chat to another agent
        // session, updates addressed to "as{i}" would no longer be meant for it.
        if (chat->turn()->live_cid().empty() || chat->session()->id() != fmt::format("as{}", i)) {
            std::fprintf(stderr, "chat %d: its turn did not start on its agent session\n", i);
            std::exit(1);
        }
    }
    return runs;
}

// Relies on `start_runs` having pushed the handles in chat order. Each turn is stopped first and
// then joined, since the join alone would wait for a prompt that ends only on a cancel.
void stop_runs(vesparol_testkit::RelayRig& rig, const std::shared_ptr<host::Host>& held,
               std::vector<rt::JoinHandle<vesparol_agent_host::turn::Outcome>> runs) {
    for (int i = 0; i < kChats; ++i) {
        auto chat = rig.run(0, held->chat_of_agent_session(fmt::format("as{}", i)));
        rig.run(0, chat->turn()->stop());
        rig.run(0, runs[static_cast<std::size_t>(i)].join());
    }
}

}  // namespace

// Exit codes: 0 when every goal is met, 3 when one is missed, 2 for unusable arguments, 1 when a
// turn does not start. The update rounds come first, while the turns run; the turns are stopped
// before message delays are measured.
int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vesparol_testkit::RigOptions rig_options;
    rig_options.computers = 1;
    rig_options.feed = false;
    vesparol_testkit::RelayRig rig(rig_options);
    auto& computer = rig.computer(0);
    auto held = host::Host::create(computer.ctx, computer.parts);
    for (int i = 0; i < kChats; ++i) {
        rig.add_thread(fmt::format("s{}", i));
        auto chat = rig.run(0, held->workspace_chat(fmt::format("s{}", i)));
        // Writes the agent session id straight into the chat's state; from here on the chats are
        // looked up by that id.
        chat->session()->with([&](vesparol_agent_host::session::SessionState& state) noexcept {
            state.session_id = fmt::format("as{}", i);
        });
    }
    vesparol_testkit::TempHome data;
    auto manager_options = agent::ManagerOptions::standard(data.path());
    manager_options.log = [](std::string_view) {};
    // The manager gets a channel apart from the one that `updates_per_second` makes for each
    // round, so the measured updates do not pass through this one.
    auto [manager_events, unused] = rt::channel<AgentEvent>();
    auto manager = agent::AgentManager::create(*computer.runtime, manager_events, data.path(), manager_options);

    std::printf("agent host consumers: %d updates over %d chats (best of %d rounds), %d message creates\n", options.updates,
                kChats, kRounds, options.messages);
    bool met = true;
    auto runs = start_runs(rig, held);
    // Rounds of the floor and the host in turn, the best of each kept: on a shared machine
    // a round can lose its cores to other work, and either side may be the one that does.
    // Each hosted round starts from no recorded mode, so every round must bring each chat's
    // last update itself.
    std::vector<std::shared_ptr<relay::Chat>> chats;
    // Looked up once, ahead of the rounds, so the clearing and the checks below need no further
    // lookups.
    for (int i = 0; i < kChats; ++i) chats.push_back(rig.run(0, held->chat_of_agent_session(fmt::format("as{}", i))));
    double floor = 0;
    double hosted = 0;
    bool every_one_arrived = true;
    for (int round = 0; round < kRounds; ++round) {
        floor = std::max(floor, updates_per_second(rig, options.updates, false, held, manager));
        for (auto& chat : chats) chat->session()->with([](vesparol_agent_host::session::SessionState& state) noexcept { state.mode.clear(); });
        hosted = std::max(hosted, updates_per_second(rig, options.updates, true, held, manager));
        // With fewer updates than chats, the chats past the last update get none and are left out
        // of the check.
        for (int i = 0; i < kChats && i < options.updates; ++i) {
            // The highest update number below the total that falls to chat i. With 250 updates and
            // chat 60: 249 - ((249 - 60) % 100) = 249 - 89 = 160, and 160 % 100 is 60 again.
            const int last = options.updates - 1 - ((options.updates - 1 - i) % kChats);
            // Read right after the barrier was answered, so an update must have reached the chat's
            // state by then. One miss in any round fails the goal for good.
            if (chats[static_cast<std::size_t>(i)]->session()->get().mode != fmt::format("m{}", last)) every_one_arrived = false;
        }
    }
    stop_runs(rig, held, std::move(runs));
    report("bare drain of the channel (floor)", fmt::format("{:.0f}/s", floor), "-", true);
    // Both limits must hold. With a floor of 600,000/s the host needs 200,000/s; with a floor
    // below 300,000/s the fixed 100,000/s decides.
    met &= report("updates through the host to their turns", fmt::format("{:.0f}/s", hosted),
                  fmt::format(">= 100000/s, >= {:.0f}/s", floor / 3), hosted >= 100'000 && hosted >= floor / 3);
    met &= report("every chat's turn saw its last update", every_one_arrived ? "yes" : "no", "yes", every_one_arrived);

    auto alone = message_delays(rig, nullptr, options.messages, "floor");
    auto dispatched = message_delays(rig, held, options.messages, "host");
    // `percentile` cannot take an empty list, so a run without a single delay is reported as a
    // missed goal instead.
    if (alone.empty() || dispatched.empty()) {
        met &= report("message create -> on_message_event", "no sample", "every one", false);
    } else {
        const Millis floor50 = percentile(alone, 0.5), floor95 = percentile(alone, 0.95);
        const Millis p50 = percentile(dispatched, 0.5), p95 = percentile(dispatched, 0.95);
        report("realtime delivery alone, p50 (floor)", fmt::format("{:.3f} ms", floor50.count()), "-", true);
        report("realtime delivery alone, p95 (floor)", fmt::format("{:.3f} ms", floor95.count()), "-", true);
        // The allowance is added to the floor, not multiplied: a floor median of 0.4 ms allows 2.4
        // ms. The 95th percentile below gets 10 ms.
        met &= report("message create -> on_message_event, p50", fmt::format("{:.3f} ms", p50.count()),
                      fmt::format("<= {:.3f} ms", floor50.count() + 2), p50.count() <= floor50.count() + 2);
        met &= report("message create -> on_message_event, p95", fmt::format("{:.3f} ms", p95.count()),
                      fmt::format("<= {:.3f} ms", floor95.count() + 10), p95.count() <= floor95.count() + 10);
        // The percentiles cover only creates that were timed, so a run cut short could still look
        // fast; this row is what fails it.
        met &= report("message creates handled", fmt::format("{} of {}", dispatched.size(), options.messages), "every one",
                      dispatched.size() == static_cast<std::size_t>(options.messages));
    }
    held->abort_tasks();
    // The shutdown runs on the rig's computer, so it has to be awaited here, before the rig goes
    // out of scope.
    rig.run(0, manager->shutdown());
    return met ? 0 : 3;
}
