// What a turn tells the workspace, measured against a fake workspace in a child process.
// Four figures, each beside its goal:
// - 10,000 `Turn::report_usage` calls while the workspace holds every report it is sent; goal:
//   the p99 of a call's return under 100 µs (queueing never waits for the network);
// - 2,000 reports through the turn's report task beside the same reports sent back to back
//   by `Pb::report_usage` (best of three rounds each, taken in turns); goal: at least 0.9 of
//   the floor's rate, and the reports reach the workspace in the order they were made;
// - `turn_status` over 300 long sub-agent rows beside the status of the rows that fit (median
//   of many calls); goal: within 3 times the floor;
// - 1,000 pending permission escalations: the heap they hold (goal: under 4 KiB each) and the
//   CPU the process spends while they wait for 10 seconds (goal: under 20 ms).
#include <jemalloc/jemalloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/session/session.hpp"
#include "agent-host/src/turn/status.hpp"
#include "agent-host/src/turn/turn.hpp"
#include "common/json.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_session.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_store.hpp"
#include "testkit/fake_turn.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/wait.hpp"
#include "child_fake.hpp"

namespace chat = vesparol_agent_host::chat;
namespace pb = vesparol_agent_host::pb;
namespace rt = vesparol_agent_host::rt;
namespace session = vesparol_agent_host::session;
namespace turn = vesparol_agent_host::turn;
using Json = turn::Json;
using Clock = std::chrono::steady_clock;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeWorkspace;

namespace {

constexpr int kQueued = 10'000;
constexpr int kSent = 2'000;
constexpr int kRounds = 3;
constexpr int kSubagents = 300;
constexpr int kEscalations = 1'000;
// The fake runtime's hold and the scripted opening must name the same session, so both take it
// from here.
constexpr const char* kSession = "L1";
// The card whose reports the fake holds for ever; every other card's it answers at once.
constexpr const char* kHeldCard = "held";

// The helper runs on jemalloc (linked below as in the executables), so the heap is its count.
std::size_t heap_bytes() {
    // jemalloc serves its statistics from a snapshot; writing to "epoch" refreshes it. Without
    // this step two readings could show the same stale figure and their difference would mean
    // nothing.
    std::uint64_t epoch = 1;
    std::size_t size = sizeof(epoch);
    mallctl("epoch", &epoch, &size, &epoch, size);
    std::size_t allocated = 0;
    // mallctl reads this as the buffer's size and may write to it, so it is set again for the
    // second value.
    size = sizeof(allocated);
    mallctl("stats.allocated", &allocated, &size, nullptr, 0);
    return allocated;
}

// User and system time of all threads in this process. RUSAGE_SELF leaves child processes out, so
// the fake workspace's work does not show up in the idle figure.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Hands the verdict back, so a caller can print a line and fold it into its result in one
// expression.
bool report(const std::string& what, bool met) {
    fmt::print("{} {}\n", what, met ? "ok" : "MISSED");
    return met;
}

double percentile(std::vector<double> values, double share) {
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * share))];
}

// The workspace's four calls through the backend client, as the host's facade makes them; it
// counts the reports that were answered and notes whether they came in the order made (each
// report's "duration_ms" grows, the turn's wall clock being a counter here).
class CountingApi : public vesparol_testkit::FakeTurnApi {
public:
    explicit CountingApi(std::shared_ptr<pb::Pb> pb) : pb_(std::move(pb)) {}

    rt::Task<std::expected<void, std::uint16_t>> report_usage(std::string card_id, Json report) override {
        // The coroutine's own reference keeps the client alive while the call is suspended.
        auto pb = pb_;
        // Must be read before the report is moved into the call below. A report without the field
        // counts as 0.
        const std::int64_t order = report.value("duration_ms", std::int64_t{0});
        auto sending = pb->report_usage(std::move(card_id), std::move(report));
        auto sent = co_await std::move(sending);
        // exchange stores this report's number and returns the one before it, so the test compares
        // neighbours in the order of their answers. After 3 and 7, a 5 clears the flag, and so
        // would a second 7. The count rises whatever the result, which goes back to the caller
        // unchanged.
        if (order <= last_.exchange(order)) in_order_ = false;
        answered_.fetch_add(1);
        co_return sent;
    }

    std::size_t answered() const { return answered_.load(); }
    bool in_order() const { return in_order_.load(); }
    // Call it only when no report is under way, or a late answer would count towards the next
    // round. Going back to -1 lets a round begin with any duration from 0 up. The order flag is
    // left alone, so disorder in one round stays visible in the later ones.
    void restart() {
        answered_ = 0;
        last_ = -1;
    }

private:
    std::shared_ptr<pb::Pb> pb_;
    // Atomic because the measuring thread polls these while the runtime's tasks update them.
    std::atomic<std::size_t> answered_{0};
    std::atomic<std::int64_t> last_{-1};
    std::atomic<bool> in_order_{true};
};

// A chat with an open session on a scripted runtime, working for a card and an agent.
struct Chat {
    // Members are built in the order they are declared, and the session handle takes `agents` and
    // `opener`, so those two must stay above it.
    std::shared_ptr<vesparol_testkit::FakeSessionRuntime> agents = std::make_shared<vesparol_testkit::FakeSessionRuntime>();
    std::shared_ptr<vesparol_testkit::FakeOpener> opener = std::make_shared<vesparol_testkit::FakeOpener>();
    std::shared_ptr<chat::thread::Thread> thread = chat::thread::Thread::create(
        std::make_shared<vesparol_testkit::FakeStore>(), "d1", {}, std::make_shared<chat::thread::CreateBudget>());
    std::shared_ptr<session::Session> handle = session::Session::make(agents, opener, "", "");
    std::shared_ptr<turn::Turn> turn;

    // The session is prepared and opened first, then the thread's record is set, and the turn is
    // created last over both. The card decides how the workspace treats this chat's reports: held,
    // or answered at once.
    Chat(rt::Runtime& runtime, std::shared_ptr<turn::TurnApi> api, std::string card) {
        handle->with([&](session::SessionState& state) noexcept {
            session::adopt_agent(state, "a1", "Ada", "claude");
            state.card_id = card;
            state.kickoff_push = "k1";
            state.timeout_min = 60;
            state.model = "claude-x";
        });
        // The runtime and the opener are scripted before `ensure` below asks for the session.
        agents->hold(kSession);
        opener->script_open(vesparol_testkit::opened_session(kSession));
        (void)block_on(runtime, handle->ensure({}));
        block_on(runtime, set_record(thread));
        // Each reading returns the old value and moves the counter on by one, so the first gives
        // 1,700,000,000,000 and the next one millisecond more, however fast the calls come. The
        // order check depends on this: with the real clock, two reports within a millisecond could
        // carry equal durations and look out of order. The lambda shares ownership, so the counter
        // lives as long as the clock.
        auto tick = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
        turn = turn::Turn::create(thread, handle, std::move(api), "en", "m1", {},
                                  turn::Clocks{[tick] { return tick->fetch_add(1); }, chat::thread::steady_now});
    }

    // A static coroutine that takes the pointer by value, so the thread stays alive while it waits
    // for the lock.
    static rt::Task<void> set_record(std::shared_ptr<chat::thread::Thread> thread) {
        auto locking = thread->lock();
        auto state = co_await std::move(locking);
        state->session_id = "s1";
    }
};

// ---- Queueing while the workspace holds every report ----------------------------------------------

rt::Task<std::vector<double>> queue_reports(std::shared_ptr<turn::Turn> turn, int count) {
    std::vector<double> took;
    took.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // The time covers both creating the task and awaiting it, which is the whole wait a caller
        // of `report_usage` sees.
        const auto began = Clock::now();
        auto reporting = turn->report_usage(false);
        co_await std::move(reporting);
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
    co_return took;
}

bool queueing(rt::Runtime& runtime, const std::shared_ptr<pb::Pb>& client) {
    // Its own chat, bound to the held card, so no answer arrives to shorten the queue while the
    // calls are timed.
    Chat chat(runtime, std::make_shared<CountingApi>(client), kHeldCard);
    const auto took = block_on(runtime, queue_reports(chat.turn, kQueued));
    const double p50 = percentile(took, 0.5);
    const double p99 = percentile(took, 0.99);
    fmt::print("{} report_usage calls with every report held: p50 {:.1f} µs, p99 {:.1f} µs\n", kQueued, p50, p99);
    return report(fmt::format("queueing p99 {:.1f} µs (goal: under 100 µs)", p99), p99 < 100);
}

// ---- Sending in order ------------------------------------------------------------------------------

rt::Task<double> send_back_to_back(std::shared_ptr<pb::Pb> client, std::vector<Json> reports) {
    // The clock starts inside the coroutine, after the argument was copied, so copying the reports
    // is not part of the floor's time.
    const auto began = Clock::now();
    for (Json& one : reports) {
        // Each report is awaited before the next is sent, so there is at most one request on its
        // way. The sent body is moved from and cannot be used again.
        auto sending = client->report_usage("c2", std::move(one));
        (void)co_await std::move(sending);
    }
    co_return std::chrono::duration<double>(Clock::now() - began).count();
}

rt::Task<void> queue_all(std::shared_ptr<turn::Turn> turn, int count) {
    for (int i = 0; i < count; ++i) {
        // True for the last report alone: with a count of 2,000 that is i = 1999.
        auto reporting = turn->report_usage(i + 1 == count);
        // Finishing this loop means the reports are queued, not delivered; the caller has to wait
        // for the answers itself.
        co_await std::move(reporting);
    }
}

bool sending(rt::Runtime& runtime, const std::shared_ptr<pb::Pb>& client) {
    auto api = std::make_shared<CountingApi>(client);
    Chat chat(runtime, api, "c2");
    // The floor sends reports of the same size, made by the same turn.
    std::vector<Json> bodies;
    // Built once, before any round is timed. Only "duration_ms" differs from one body to the next.
    for (int i = 0; i < kSent; ++i) bodies.push_back(Json{{"agent_id", "a1"}, {"kickoff_id", "k1"}, {"turn", "s1:1700000000000"},
                                                          {"model", "claude-x"}, {"billing", ""},
                                                          {"tokens", {{"input", 0}, {"output", 0}, {"cache_read", 0}, {"cache_write", 0}, {"total", 0}}},
                                                          {"models", Json::array()}, {"subagents", 0},
                                                          {"duration_ms", i}, {"ended", false}});
    // Times start far above any real round, so the first round replaces them.
    double best_turn = 1e9;
    double best_floor = 1e9;
    bool ordered = true;
    for (int round = 0; round < kRounds; ++round) {
        const auto turn_round = [&] {
            // Reset before the clock starts and before anything is queued, so the count reached
            // below belongs to this round alone.
            api->restart();
            const auto began = Clock::now();
            block_on(runtime, queue_all(chat.turn, kSent));
            // The round ends when the last answer is in, so its rate covers delivery as well as
            // queueing.
            vesparol_testkit::wait_until([&] { return api->answered() >= static_cast<std::size_t>(kSent); },
                                         std::chrono::seconds(120));
            const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
            // The count must match exactly: a missing or an extra report fails the order goal just
            // as disorder does. One bad round keeps it false for good.
            ordered = ordered && api->in_order() && api->answered() == static_cast<std::size_t>(kSent);
            return seconds;
        };
        // `bodies` is passed by copy, because the sender moves out of what it gets and the next
        // round needs the reports whole.
        const auto floor_round = [&] { return block_on(runtime, send_back_to_back(client, bodies)); };
        double through_turn = 0;
        double floor = 0;
        // Rounds 0 and 2 run the turn first and round 1 the floor, so going first does not always
        // favour the same side.
        if (round % 2 == 0) {
            through_turn = turn_round();
            floor = floor_round();
        } else {
            floor = floor_round();
            through_turn = turn_round();
        }
        best_turn = std::min(best_turn, through_turn);
        best_floor = std::min(best_floor, floor);
        fmt::print("round {}: report task {:8.0f} reports/s, Pb::report_usage back to back {:8.0f} reports/s\n", round + 1,
                   kSent / through_turn, kSent / floor);
    }
    // Both sides send the same number of reports, so the ratio of rates is the inverse ratio of
    // times: a floor of 1.9 s against 2.0 s through the turn gives 0.95.
    const double share = best_floor / best_turn;
    bool met = report(fmt::format("report task rate {:.2f} of the floor's (goal: at least 0.90)", share), share >= 0.9);
    // The report stands before `&& met`, so its line is printed even when the rate goal was
    // missed.
    met = report(fmt::format("{} reports reached the workspace in the order made", kSent), ordered) && met;
    return met;
}

// ---- The status of many sub-agents ------------------------------------------------------------------

double median_status_us(const turn::StatusInput& input, int calls) {
    std::vector<double> took;
    for (int i = 0; i < calls; ++i) {
        const auto began = Clock::now();
        const Json status = turn::turn_status(input);
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        // Uses the result, so the call being timed cannot be dropped as dead work, and stops the
        // program if the status comes out empty.
        if (status.empty()) std::abort();
    }
    return percentile(took, 0.5);
}

bool status_of_many() {
    turn::StatusInput input;
    input.since = 1'714'564'800'000;
    input.last_at = input.since + 5000;
    // Every fourth row is still in progress, 75 of 300, and the rest are completed. Start times
    // rise by a millisecond a row and the padded ids are unique and equally long.
    for (int i = 0; i < kSubagents; ++i)
        input.rows.push_back(Json{{"id", fmt::format("toolu_{:020}", i)},
                                  {"status", i % 4 ? "completed" : "in_progress"},
                                  {"title", fmt::format("Explore the part {} of the project and report what it holds", i)},
                                  {"at", input.since + i},
                                  {"end", input.since + i + 100},
                                  {"sub", {{"type", "general-purpose"}, {"model", "claude-x"}, {"tokens", 1234 + i}, {"tools", i}}}});
    // This first result also shows which rows survive the cut; the floor's input is built from it.
    const Json status = turn::turn_status(input);
    // The floor: the status of the rows that fit, which needs no cut.
    turn::StatusInput fitting = input;
    fitting.rows.clear();
    // Picks the original rows back out by id, since the floor needs full input rows and not the
    // status entries made from them. Unique ids mean one match per entry. The nested search runs
    // before any timing.
    for (const Json& entry : status["subagents"])
        for (const Json& row : input.rows)
            if (row["id"] == entry["id"]) fitting.rows.push_back(row);
    const int calls = 2'000;
    (void)median_status_us(input, calls / 10);
    // The 200 discarded calls just before warm up caches and the allocator, so the side measured
    // first is not charged for that.
    const double all = median_status_us(input, calls);
    const double floor = median_status_us(fitting, calls);
    fmt::print("turn_status of {} sub-agents ({} kept, {} bytes): {:.1f} µs; of the {} that fit: {:.1f} µs\n", kSubagents,
               status["subagents"].size(), vesparol_common::json::compact(status).size(), all, fitting.rows.size(), floor);
    return report(fmt::format("status of many sub-agents {:.2f} times the floor (goal: within 3)", all / floor), all <= 3 * floor);
}

// ---- Pending escalations ----------------------------------------------------------------------------

rt::Task<void> add_rows(std::shared_ptr<chat::thread::Thread> thread, std::vector<Json> rows) {
    // The rows go in while the lock is held. They are moved out of the coroutine's own list, so a
    // caller that still needs them passes a copy.
    auto locking = thread->lock();
    auto state = co_await std::move(locking);
    for (Json& row : rows) state->rows.push_back(std::move(row));
}

rt::Task<void> escalate(std::shared_ptr<turn::Turn> turn, std::vector<Json> rows) {
    for (Json& row : rows) {
        auto scheduling = turn->schedule_escalation(std::move(row));
        co_await std::move(scheduling);
    }
}

bool pending_escalations(rt::Runtime& runtime, const std::shared_ptr<pb::Pb>& client, int idle_seconds) {
    Chat chat(runtime, std::make_shared<CountingApi>(client), "c3");
    std::vector<Json> rows;
    for (int i = 0; i < kEscalations; ++i)
        rows.push_back(Json{{"role", "assistant"}, {"kind", "approval"}, {"acp", true}, {"cid", fmt::format("c{}", i)},
                            {"state", {{"request_id", fmt::format("r{}", i)}}}, {"tool_kind", "execute"},
                            {"command", fmt::format("npm test -- part {}", i)}, {"pending", {{"summary", ""}}},
                            {"acp_options", {{"allow_once", "o1"}, {"allow_always", "o2"}, {"reject_once", "o3"}}}});
    // The thread gets its own copy of the rows before the heap is first read, so those copies are
    // not charged to the escalations.
    block_on(runtime, add_rows(chat.thread, rows));
    const std::size_t before = heap_bytes();
    block_on(runtime, escalate(chat.turn, std::move(rows)));
    const double held = static_cast<double>(heap_bytes() - before) / kEscalations;
    // Checked together with the size, because the average divides by the 1,000 asked for: if only
    // half were pending, the figure would come out at about half and could pass wrongly.
    const std::size_t pending = chat.turn->inner().escalations.size();
    fmt::print("{} pending escalations: {:.0f} bytes each\n", pending, held);
    bool met = report(fmt::format("heap per escalation {:.2f} KiB (goal: under 4 KiB)", held / 1024), held < 4096 &&
                                                                                                         pending == kEscalations);
    // `chat` lives until the function returns, so the escalations are still held while this thread
    // sleeps. Whatever the runtime's threads spend in that time is counted, and 0.015 s becomes 15
    // ms.
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = (cpu_seconds() - cpu_before) * 1000;
    met = report(fmt::format("CPU over {} idle seconds {:.1f} ms (goal: under 20 ms)", idle_seconds, cpu), cpu < 20) && met;
    return met;
}

// Returns the exit code for wrong arguments, so `main` can print the hint and leave in one
// statement.
int usage() {
    std::fprintf(stderr, "usage: bench/turn_reports.sh [--idle-seconds N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int idle_seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the value along with the flag. A flag without a value falls through to the usage
        // text, and text that is no number becomes 0, which the check after the loop turns away.
        if (arg == "--idle-seconds" && i + 1 < argc) idle_seconds = std::atoi(argv[++i]);
        else return usage();
    }
    if (idle_seconds <= 0) return usage();

    // Declared before the runtime and the client, so it is destroyed after them and the workspace
    // outlives those who call it.
    vesparol_bench::ChildFake fake;
    if (!fake.start([](FakeWorkspace& ws) {
            ws.script_default("POST", fmt::format("/v1/agent-runs/card/{}/usage", kHeldCard), vesparol_testkit::Answer::json(Json::object()).held());
            ws.serve_turn_calls();
            return ws.mint_token("bench-user");
        })) {
        std::fprintf(stderr, "the fake workspace did not start\n");
        return 1;
    }
    // Line buffering shows each figure as soon as it is printed, even when the output goes to a
    // pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    rt::Runtime runtime;
    auto source = std::make_shared<vesparol_testkit::FakeSessionSource>(
        [token = fake.word()] { return pb::Session{token, "bench-user"}; });
    auto connected = block_on(runtime, pb::Pb::connect(fmt::format("http://127.0.0.1:{}", fake.port()), source));
    if (!connected) {
        std::fprintf(stderr, "%s\n", connected.error().c_str());
        return 1;
    }
    // Each benchmark is called before `&& met`, so one missed goal does not skip the others.
    bool met = queueing(runtime, *connected);
    met = sending(runtime, *connected) && met;
    met = status_of_many() && met;
    met = pending_escalations(runtime, *connected, idle_seconds) && met;
    return met ? 0 : 3;
}
