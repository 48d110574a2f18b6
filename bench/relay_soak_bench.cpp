// The chat relay's soak, on a fake workspace in this process (RelayRig):
// - three computers, 100 threads, 1,000 chat messages: each thread's next message comes 0 to
//   300 ms after its previous answer, one in five while that answer still runs; every record
//   path, the thread persister's included, meets faults (5 % applied and then dropped, 2 %
//   refused with 503); one computer is restarted twice at random moments and one goes away
//   for good after 600 messages; the relay's waits are shortened (rank step 100 ms, settle
//   50 ms, retry 200 ms, heartbeat 300 ms, seen-fresh and orphan age 1.5 s, sweep 400 ms,
//   presence window 1.5 s) and the agent answers in 20 to 80 ms. Goals: each message
//   answered once (1,000), by two turns 0, unanswered 0, duplicate rows 0, first answer p50
//   under 800 ms and p99 under 6 s. A turn lost with its dropped computer before any answer
//   reached the workspace leaves the message to the recovery, whose turn is its one answer;
//   those second turns are counted beside;
// - 1,000 idle chats at production timings for 60 s: the session record writes per chat per
//   minute (goal at most 2.5), and the process CPU beside a bare backend client sending the
//   same writes at the same moments (goal within 2x).
//
//   vesparol_relay_soak_bench [--messages N] [--threads N] [--idle-chats N] [--idle-seconds N] [--seed N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/pb.hpp"
#include "agent-host/src/pb/realtime.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace pb = vesparol_agent_host::pb;
namespace relay = vesparol_agent_host::relay;
namespace rt = vesparol_agent_host::rt;
using Json = relay::Json;
using Clock = std::chrono::steady_clock;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using namespace std::chrono_literals;

bool all_met = true;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 1e9;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void report(const std::string& what, double value, const std::string& goal, bool met, const char* unit) {
    all_met = all_met && met;
    std::printf("%-52s %10.2f %-4s goal %-26s %s\n", what.c_str(), value, unit, goal.c_str(), met ? "ok" : "MISSED");
    std::fflush(stdout);
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::string> tokens_of(const std::string& text) {
    static const std::regex token(R"(\bm\d+\b)");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}

// What the person's screen sees: each message's first answer row, and when an answer row
// stood finished, from the workspace's own realtime stream.
class Watcher {
public:
    explicit Watcher(FakeWorkspace& ws) {
        auto source = vesparol_testkit::FakeSessionSource::minting(ws, "u1");
        auto connected = vesparol_testkit::block_on(runtime_, pb::Pb::connect(ws.address(), source));
        if (!connected) std::abort();
        client_ = *connected;
        auto [handle, events] = pb::realtime::spawn(runtime_.executor(), client_, {"ai_chat_messages"});
        stream_.emplace(std::move(handle));
        task_.emplace(rt::spawn(runtime_, watch(this, std::move(events))));
    }
    ~Watcher() {
        task_.reset();
        stream_.reset();
        runtime_.stop();
    }

    std::optional<Clock::time_point> first(const std::string& token) const {
        std::lock_guard lock(mutex_);
        auto it = first_.find(token);
        return it == first_.end() ? std::nullopt : std::optional(it->second);
    }
    bool finished(const std::string& token) const {
        std::lock_guard lock(mutex_);
        return finished_.contains(token);
    }

private:
    static rt::Task<void> watch(Watcher* self, rt::Receiver<pb::realtime::Event> events) {
        while (true) {
            auto receiving = events.receive();
            auto event = co_await std::move(receiving);
            if (!event) co_return;
            auto* record = std::get_if<pb::realtime::Event::Record>(&event->value);
            if (!record || record->action == "delete" || record->record.value("role", "") != "assistant") continue;
            const Json& content = record->record["content"];
            if (!content.is_string()) continue;
            const Json& extra = record->record.contains("extra") ? record->record["extra"] : Json();
            const bool streaming = extra.is_object() && extra.value("streaming", false);
            const auto now = Clock::now();
            std::lock_guard lock(self->mutex_);
            for (const std::string& token : tokens_of(content.get<std::string>())) {
                self->first_.try_emplace(token, now);
                if (!streaming) self->finished_.insert(token);
            }
        }
    }

    rt::Runtime runtime_{rt::RuntimeSizes{1, 1}};
    std::shared_ptr<pb::Pb> client_;
    std::optional<pb::realtime::Realtime> stream_;
    std::optional<rt::JoinHandle<void>> task_;
    mutable std::mutex mutex_;
    std::map<std::string, Clock::time_point> first_;
    std::set<std::string> finished_;
};

void seed_faults(FakeWorkspace& ws, std::uint32_t seed) {
    using Fault = FakeWorkspace::Fault;
    const std::vector<std::pair<std::string, std::string>> paths{
        {"GET", "/api/collections/ai_chat_messages/records/*"},
        {"PATCH", "/api/collections/ai_chat_messages/records/*"},
        {"POST", "/api/collections/ai_chat_messages/records"},
        {"GET", "/api/collections/ai_chat_messages/records"},
        {"GET", "/api/collections/ai_chat_sessions/records/*"},
        {"PATCH", "/api/collections/ai_chat_sessions/records/*"},
        {"GET", "/api/collections/ai_chat_sessions/records"},
        {"POST", "/api/batch"},
    };
    for (const auto& [method, path] : paths) {
        // Reads have nothing to apply; a dropped read loses only its answer.
        ws.fault_rate(method, path, Fault{Fault::Kind::Dropped}, 0.05, seed++);
        ws.fault_rate(method, path, Fault{Fault::Kind::Unavailable}, 0.02, seed++);
    }
}

// The person's message, sent again while the faulty workspace loses it; a send whose answer
// was lost after the record was made counts as sent (the id is the page's own).
void post_surely(RelayRig& rig, const std::string& session, const std::string& content, const std::string& id) {
    for (int round = 0; round < 50; ++round) {
        try {
            rig.post(session, content, Json::object(), id);
            return;
        } catch (const std::exception&) {
            if (!rig.message_record(id).is_null()) return;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::fprintf(stderr, "the workspace never took message %s\n", id.c_str());
    std::abort();
}

struct Lane {
    std::vector<int> messages;  // the m-numbers this thread carries, in order
    std::size_t next = 0;
    int waiting_for = -1;  // the message posted last, while its answer is awaited
    bool early = false;    // the next one goes as soon as the answer runs
    Clock::time_point posted{};
    std::optional<Clock::time_point> due;
};

void soak(int messages, int threads, std::uint32_t seed) {
    RigOptions options;
    options.computers = 3;
    options.timings.rank_step = 100ms;
    options.timings.claim_settle = 50ms;
    options.timings.claim_retry = 200ms;
    options.timings.claim_retry_max = 1600ms;
    // The heartbeat's own waits, shortened as the freshness they serve is (75 s to 1.5 s).
    options.timings.stamp_quiet = 400ms;
    options.timings.heartbeat_mark = 500ms;
    options.limits.seen_fresh_ms = 1500;
    options.limits.orphan_age_ms = 1500;
    options.heartbeat = 300ms;
    options.sweep = 400ms;
    options.presence_window = 1500ms;
    auto pace = std::make_shared<std::pair<std::mutex, std::mt19937>>();
    pace->second.seed(seed);
    options.answer_time = [pace] {
        std::lock_guard lock(pace->first);
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 80)(pace->second));
    };
    RelayRig rig(options);
    FakeWorkspace& ws = rig.workspace();
    Watcher watcher(ws);
    if (!ws.realtime().wait_for_registrations(4, 30s)) std::abort();
    for (int t = 0; t < threads; ++t) rig.add_thread(fmt::format("s{}", t));
    seed_faults(ws, seed * 100 + 1);

    std::mt19937 random(seed + 7);
    std::vector<Lane> lanes(static_cast<std::size_t>(threads));
    for (int m = 0; m < messages; ++m) lanes[static_cast<std::size_t>(m % threads)].messages.push_back(m);
    for (Lane& lane : lanes) lane.due = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random));
    std::vector<int> restarts{std::uniform_int_distribution<int>(50, 580)(random),
                              std::uniform_int_distribution<int>(50, 580)(random)};
    std::sort(restarts.begin(), restarts.end());
    const int away_after = std::min(600, messages);
    std::map<int, Clock::time_point> posted_at;
    int posted = 0;
    bool away = false;
    std::size_t restarts_done = 0;
    // Each computer dropped without a clean stop, and when: a turn it was running is lost.
    std::vector<std::pair<std::string, Clock::time_point>> drops;
    constexpr auto kGiveUp = 30s;

    const auto started = Clock::now();
    auto busy = [&] {
        return std::ranges::any_of(lanes, [](const Lane& lane) { return lane.next < lane.messages.size() || lane.waiting_for >= 0; });
    };
    while (busy()) {
        const auto now = Clock::now();
        for (std::size_t t = 0; t < lanes.size(); ++t) {
            Lane& lane = lanes[t];
            if (lane.waiting_for >= 0) {
                const std::string token = fmt::format("m{}", lane.waiting_for);
                bool go = false;
                if (lane.early) go = watcher.first(token).has_value();
                else go = watcher.finished(token);
                if (go || now - lane.posted > kGiveUp) {
                    lane.waiting_for = -1;
                    const int pause = lane.early ? 0 : std::uniform_int_distribution<int>(0, 300)(random);
                    lane.due = now + std::chrono::milliseconds(pause);
                }
            }
            if (lane.waiting_for < 0 && lane.next < lane.messages.size() && lane.due && now >= *lane.due) {
                const int m = lane.messages[lane.next++];
                post_surely(rig, fmt::format("s{}", t), fmt::format("m{} please", m), fmt::format("pm{:013d}", m));
                posted_at[m] = Clock::now();
                lane.waiting_for = m;
                lane.posted = Clock::now();
                lane.early = std::uniform_int_distribution<int>(0, 4)(random) == 0;
                lane.due.reset();
                ++posted;
                if (restarts_done < restarts.size() && posted >= restarts[restarts_done]) {
                    drops.emplace_back(RelayRig::device_of(1), Clock::now());
                    rig.restart(1);
                    ++restarts_done;
                }
                if (!away && posted >= away_after) {
                    drops.emplace_back(RelayRig::device_of(2), Clock::now());
                    rig.go_away(2);
                    away = true;
                }
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    // The last answers, and anything a recovery still brings.
    std::size_t seen = rig.prompts().size();
    while (vesparol_testkit::wait_until([&] { return rig.prompts().size() != seen; }, 5s)) seen = rig.prompts().size();
    const double run_s = std::chrono::duration<double>(Clock::now() - started).count();

    std::map<std::string, int> counts;
    for (const std::string& prompt : rig.prompts())
        for (const std::string& token : tokens_of(prompt)) ++counts[token];
    // Every prompt of each token, in time order, with the computer that sent it.
    std::map<std::string, std::vector<std::pair<Clock::time_point, std::string>>> sent;
    {
        const auto by = rig.prompts_by();
        const auto times = rig.prompt_times();
        for (std::size_t i = 0; i < by.size() && i < times.size(); ++i)
            for (const std::string& token : tokens_of(by[i].second)) sent[token].emplace_back(times[i], by[i].first);
        for (auto& [token, list] : sent) std::ranges::sort(list);
    }
    // A later turn answers again a message whose earlier turn was lost: the earlier turn's
    // computer was dropped after it began and before the later one, and no answer of it had
    // reached the workspace by then. Any other second turn is a double answer.
    auto lost_before = [&](const std::string& token, const std::pair<Clock::time_point, std::string>& earlier,
                           Clock::time_point later) {
        const auto answered = watcher.first(token);
        if (answered && *answered < later) return false;
        return std::ranges::any_of(drops, [&](const auto& drop) {
            return drop.first == earlier.second && drop.second > earlier.first && drop.second <= later;
        });
    };
    int once = 0;
    int twice = 0;
    int again = 0;
    int unanswered = 0;
    std::vector<int> lost;
    std::vector<int> doubled;
    std::vector<double> latencies;
    for (const auto& [m, at] : posted_at) {
        const std::string token = fmt::format("m{}", m);
        auto it = counts.find(token);
        const int count = it == counts.end() ? 0 : it->second;
        bool lost_turns = count > 1;
        if (auto found = sent.find(token); count > 1 && found != sent.end())
            for (std::size_t i = 1; i < found->second.size(); ++i)
                lost_turns = lost_turns && lost_before(token, found->second[i - 1], found->second[i].first);
        if (count == 0) {
            ++unanswered;
            lost.push_back(m);
        } else if (count == 1) ++once;
        else if (lost_turns) ++again;
        else {
            ++twice;
            doubled.push_back(m);
        }
        if (auto first = watcher.first(token)) latencies.push_back(ms(*first - at));
    }
    // Rows stored twice: two answer records of one thread with the same text, which names
    // the prompt's own number.
    std::map<std::pair<std::string, std::string>, int> copies;
    std::size_t records = 0;
    for (const Json& record : ws.records("ai_chat_messages")) {
        ++records;
        const Json& content = record.contains("content") ? record["content"] : Json();
        if (record.value("role", "") != "assistant" || !content.is_string() || content.get<std::string>().empty()) continue;
        ++copies[{record.value("session", ""), content.get<std::string>()}];
    }
    int duplicates = 0;
    for (const auto& [key, count] : copies) duplicates += count - 1;
    std::size_t struck = 0;
    for (std::size_t strikes : ws.rate_strikes()) struck += strikes;
    std::printf("soak: %d messages over %d threads in %.1f s; %zu requests met a fault; %zu records (%zu answer rows)\n",
                posted, threads, run_s, struck, records, copies.size());
    report("messages", posted, fmt::format("= {}", messages), posted == messages, "");
    // One answer reached the person: a single turn, or a turn after one lost with its computer.
    report("  answered once", once + again, fmt::format("= {}", messages), once + again == messages, "");
    report("  answered by two turns", twice, "= 0", twice == 0, "");
    std::printf("  (answered again after a turn lost with its dropped computer: %d; seen as a second turn by the agent)\n", again);
    report("  unanswered", unanswered, "= 0", unanswered == 0, "");
    // What a lost message's trace starts from: its thread, when it came, its record as stored
    // (who claimed it) and when computers were dropped.
    const auto seconds_in = [&](Clock::time_point at) { return std::chrono::duration<double>(at - started).count(); };
    for (int m : lost) {
        const std::string text = fmt::format("m{} please", m);
        std::string stored = "no record";
        for (const Json& record : ws.records("ai_chat_messages"))
            if (record.contains("content") && record["content"] == text) stored = record.dump();
        std::printf("    unanswered m%d: thread s%d, posted %.1f s into the run; record %s\n", m, m % threads,
                    seconds_in(posted_at[m]), stored.c_str());
    }
    for (int m : doubled) {
        std::printf("    answered twice m%d: thread s%d, posted %.1f s into the run; turns:", m, m % threads,
                    seconds_in(posted_at[m]));
        for (const auto& [at, device] : sent[fmt::format("m{}", m)]) std::printf(" %s at %.1f s", device.c_str(), seconds_in(at));
        std::printf("\n");
    }
    if (!lost.empty() || !doubled.empty())
        for (const auto& [device, at] : drops) std::printf("    %s dropped %.1f s into the run\n", device.c_str(), seconds_in(at));
    report("  duplicate rows", duplicates, "= 0", duplicates == 0, "");
    const double p50 = percentile(latencies, 0.50);
    const double p99 = percentile(latencies, 0.99);
    report("  first answer latency p50", p50, "< 800", p50 < 800, "ms");
    report("  first answer latency p99", p99, "< 6000", p99 < 6000, "ms");
}

struct Write {
    Clock::duration at;
    std::string id;
    Json body;
};

rt::Task<void> replay(std::shared_ptr<pb::Pb> client, std::vector<Write> writes) {
    const auto start = Clock::now();
    for (Write& write : writes) {
        const auto due = start + write.at;
        if (Clock::now() < due) {
            auto pausing = rt::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
            co_await std::move(pausing);
        }
        auto writing = client->update("ai_chat_sessions", write.id, std::move(write.body));
        co_await std::move(writing);
    }
}

std::vector<Json> idle_sessions(int chats) {
    std::vector<Json> sessions;
    for (int c = 0; c < chats; ++c)
        sessions.push_back(Json{{"id", fmt::format("t{}", c)}, {"user", "u1"}, {"backend", Json{{"kind", "acp"}}}});
    return sessions;
}

void idle(int chats, int seconds) {
    const std::string sessions_path = "/api/collections/ai_chat_sessions/records/*";
    std::vector<Write> writes;
    double relay_cpu = 0;
    {
        RigOptions options;
        options.computers = 1;
        options.timings = relay::Timings{};
        options.heartbeat = 25s;  // the host's heartbeat round
        RelayRig rig(options);
        FakeWorkspace& ws = rig.workspace();
        ws.add_collection("ai_chat_sessions", idle_sessions(chats));
        for (int c = 0; c < chats; ++c) rig.chat_for(0, fmt::format("t{}", c));
        // The first stamps of the loads land first; the window starts with the chats at rest.
        std::this_thread::sleep_for(2s);
        const std::size_t before = ws.requests("PATCH", sessions_path).size();
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        relay_cpu = cpu_seconds() - cpu_start;
        auto patches = ws.requests("PATCH", sessions_path);
        for (std::size_t i = before; i < patches.size(); ++i) {
            const std::string& path = patches[i].path;
            writes.push_back(Write{patches[i].at - start, path.substr(path.rfind('/') + 1), patches[i].json()});
        }
    }
    const double per_minute = static_cast<double>(writes.size()) / chats * 60.0 / seconds;
    report(fmt::format("{} idle chats: session writes per chat per minute", chats), per_minute, "<= 2.5", per_minute <= 2.5,
           "");

    // The floor: the same writes at the same moments through a bare backend client.
    FakeWorkspace ws;
    ws.add_collection("ai_chat_sessions", idle_sessions(chats));
    rt::Runtime runtime{rt::RuntimeSizes{2, 4}};
    auto source = vesparol_testkit::FakeSessionSource::minting(ws, "u1");
    auto connected = vesparol_testkit::block_on(runtime, pb::Pb::connect(ws.address(), source));
    if (!connected) std::abort();
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    vesparol_testkit::block_on(runtime, replay(*connected, writes));
    const auto rest = std::chrono::seconds(seconds) - (Clock::now() - start);
    if (rest > 0s) std::this_thread::sleep_for(rest);
    const double floor_cpu = cpu_seconds() - cpu_start;
    std::printf("idle CPU over %d s: relay %.2f s, bare client sending the same %zu writes %.2f s\n", seconds, relay_cpu,
                writes.size(), floor_cpu);
    report("  CPU beside the bare writes", relay_cpu / std::max(floor_cpu, 1e-3), "<= 2x", relay_cpu <= 2 * floor_cpu, "x");
    runtime.stop();
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 1000;
    int threads = 100;
    int chats = 1000;
    int seconds = 60;
    std::uint32_t seed = 45;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--messages") messages = std::atoi(argv[i + 1]);
        else if (flag == "--threads") threads = std::atoi(argv[i + 1]);
        else if (flag == "--idle-chats") chats = std::atoi(argv[i + 1]);
        else if (flag == "--idle-seconds") seconds = std::atoi(argv[i + 1]);
        else if (flag == "--seed") seed = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    }
    soak(messages, threads, seed);
    idle(chats, seconds);
    return all_met ? 0 : 3;
}
