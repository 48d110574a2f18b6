// The chat threads' benchmark. Four figures, each beside its floor:
// - CPU per persister pass over a loaded thread of 200 rows of about 4 KiB (the first, the
//   person's, 20 KiB of markdown) with one row changed per pass, beside one compact dump of
//   each row; goal: within 4 times the floor and under 15 ms;
// - the time from `Thread::persist` to the write's arrival at a fake workspace (median and
//   p95, production intervals), beside a bare `Pb::update`; goal: median under 500 ms plus
//   3 times the floor's;
// - a load of 1,000 records beside `Store::messages` alone; goal: within 1.3 times;
// - the heap of 50 loaded threads of 200 rows beside the same rows as JSON values; goal:
//   within 1.5 times.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/chat/fitting.hpp"
#include "agent-host/src/chat/store.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "common/json.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_store.hpp"
#include "testkit/fake_workspace.hpp"

namespace chat = vesparol_agent_host::chat;
namespace pb = vesparol_agent_host::pb;
namespace rt = vesparol_agent_host::rt;
using chat::thread::Json;
using Clock = std::chrono::steady_clock;
using vesparol_testkit::block_on;

namespace {

// The process clock adds up the CPU time of all threads, so work that a runtime does on other
// threads counts too, while time spent sleeping or waiting does not.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Only differences between two readings are used, so whatever was allocated before the first
// reading drops out. Blocks that malloc maps separately with mmap are not part of this number.
std::size_t heap_bytes() { return mallinfo2().uordblks; }

// Text of at least `bytes` bytes, made of whole pieces, so it can run over by part of a piece. The
// number in a piece comes from the seed and the length so far: with seed 1 the first is 31, giving
// 27 bytes, and the next is 31 + 27 = 58. The same arguments give the same text.
std::string words(std::size_t bytes, int seed) {
    std::string out;
    while (out.size() < bytes) out += fmt::format("word{} and some more text, ", (seed * 31 + static_cast<int>(out.size())) % 977);
    return out;
}

// Whole sections are added until the size is reached, so the result may be longer by part of a
// section. The doubled braces are fmt's escape and come out as `{}`.
std::string markdown(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i)
        out += fmt::format("## Part {}\n\n- **bold** item with `code` and a [link](https://example.com/{})\n\n```\nfn x() {{}}\n```\n\n", i, i);
    return out;
}

// 200 message records of a session, about 4 KiB each; the first is the person's 20 KiB.
std::vector<Json> records_of(const std::string& session, int count = 200) {
    std::vector<Json> records;
    // Counting starts at 1 so that `seq` and the id agree, as in `s1-m1`, the id the bare update
    // in `persist_latency` writes to. Odd numbers are the person's rows, which makes the long
    // markdown row one of them.
    for (int i = 1; i <= count; ++i) {
        const bool person = i % 2 == 1;
        // An assistant's record carries about 3,000 bytes of content and 800 of tool output; a
        // person's has about 1,000 bytes of content and a null `extra`.
        Json record = {{"id", fmt::format("{}-m{}", session, i)},
                       {"session", session},
                       {"seq", i},
                       {"device", "d2"},
                       {"role", person ? "user" : "assistant"},
                       {"kind", ""},
                       {"content", i == 1 ? markdown(20'000) : words(person ? 1'000 : 3'000, i)},
                       {"tool_log", nullptr},
                       {"actions", nullptr},
                       {"extra", person ? Json(nullptr)
                                        : Json{{"acp", true},
                                               {"acp_tools", Json::array({{{"id", "t1"}, {"title", "Read"},
                                                                           {"output", words(800, i)}}})}}}};
        records.push_back(std::move(record));
    }
    return records;
}

// The callbacks are given by position. The lookup captures `session` by value because it is called
// after this function has returned.
chat::thread::ThreadSpec spec_for(std::string session) {
    return {[](const std::string&) { return std::string("user = 'u1'"); },
            [session](const std::vector<Json>& records) -> std::optional<Json> {
                for (const Json& record : records)
                    if (record.value("id", "") == session) return record;
                // A list without the session's record gives no value rather than an error.
                return std::nullopt;
            },
            [] { return Json{{"backend", {{"kind", "acp"}}}}; }, [](const Json&) { return true; }};
}

// Sorts its own copy, so the caller's order stays. An even count takes the upper of the two middle
// values: index 10 of 20. The list must not be empty.
double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

// With the 20 rounds of `persist_latency` the index is 20 * 95 / 100 = 19, the largest value, so
// one slow round sets this figure. The list must not be empty.
double p95(std::vector<double> values) {
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, values.size() * 95 / 100)];
}

// Hands `met` back so that a benchmark can print its verdict and return it in one statement.
bool report(const std::string& what, bool met) {
    fmt::print("{} {}\n", what, met ? "ok" : "MISSED");
    return met;
}

// Runs against the in-memory store and calls the passes directly, with no persister started, so
// one iteration is one requested pass.
bool pass_cpu(rt::Runtime& runtime) {
    auto store = std::make_shared<vesparol_testkit::FakeStore>();
    store->add("ai_chat_sessions", {Json{{"id", "s1"}}});
    store->add("ai_chat_messages", records_of("s1"));
    auto thread = chat::thread::Thread::create(store, "d1", spec_for("s1"), std::make_shared<chat::thread::CreateBudget>());
    (void)block_on(runtime, thread->load("u1"));
    constexpr int kPasses = 100;
    const double start = cpu_seconds();
    for (int i = 0; i < kPasses; ++i) {
        {
            // The inner scope gives up the locked state before the pass starts; without it this
            // function would still hold the lock while waiting for the pass.
            auto state = block_on(runtime, thread->lock());
            // 7 and 200 share no factor, so the 100 passes touch 100 different rows spread over
            // the thread: pass 28 takes row 196, pass 29 row 3.
            state->rows[static_cast<std::size_t>(i * 7 % 200)]["content"] = words(3'000, i + 1000);
        }
        (void)block_on(runtime, thread->try_reconcile(false));
    }
    // Milliseconds a pass, including the making of the new text and the taking of the lock.
    const double per_pass = (cpu_seconds() - start) / kPasses * 1000;

    std::vector<Json> rows;
    {
        // The rows are copied after the passes, so the floor dumps the edited contents, and it
        // does so without the lock or the runtime in its timing.
        auto state = block_on(runtime, thread->lock());
        rows = state->rows;
    }
    const double floor_start = cpu_seconds();
    // The sum gives the printed size and also uses the dumps' results, so the work cannot be
    // dropped as unused.
    std::size_t bytes = 0;
    for (int i = 0; i < kPasses; ++i)
        for (const Json& row : rows) bytes += vesparol_common::json::compact(row).size();
    const double floor = (cpu_seconds() - floor_start) / kPasses * 1000;
    fmt::print("pass over 200 rows ({} KiB): {:.2f} ms CPU; one dump of each row: {:.2f} ms\n", bytes / kPasses / 1024,
               per_pass, floor);
    // Both limits must hold: with a floor of 5 ms the ratio would allow 20 ms, but 15 ms still
    // decides.
    return report(fmt::format("  pass / floor {:.1f} (goal: at most 4), {:.2f} ms (goal: under 15 ms)", per_pass / floor,
                              per_pass),
                  per_pass <= 4 * floor && per_pass < 15);
}

bool persist_latency(rt::Runtime& runtime) {
    vesparol_testkit::FakeWorkspace ws;
    ws.require_tokens();
    ws.add_collection("ai_chat_sessions", {Json{{"id", "s1"}, {"user", "u1"}}});
    ws.add_collection("ai_chat_messages", records_of("s1", 20));
    auto source = vesparol_testkit::FakeSessionSource::minting(ws, "u1");
    auto client = block_on(runtime, pb::Pb::connect(ws.address(), source));
    if (!client) {
        fmt::print("could not connect: {}\n", client.error());
        return false;
    }
    auto store = std::make_shared<chat::store::PbStore>(*client);
    auto thread = chat::thread::Thread::create(store, "d1", spec_for("s1"), std::make_shared<chat::thread::CreateBudget>());
    thread->spawn_persister(runtime);
    (void)block_on(runtime, thread->load("u1"));
    // Requests from connecting and loading must be over before the rounds begin; a late one
    // arriving after `clear_requests` would be taken for the first round's write.
    ws.wait_for_requests(2);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    constexpr int kRounds = 20;
    std::vector<double> persisted;
    std::vector<double> bare;
    for (int i = 0; i < kRounds; ++i) {
        // Emptying the log makes `requests()[0]` the first request after this point, which is what
        // the round measures.
        ws.clear_requests();
        {
            auto state = block_on(runtime, thread->lock());
            state->rows[static_cast<std::size_t>(i % 20)]["content"] = fmt::format("changed {}", i);
        }
        // The clock starts once the row is changed and the lock released, so only the way from
        // `persist` to the workspace is timed.
        const auto start = Clock::now();
        thread->persist();
        // The wait also guards the index below: after ten seconds without a request the benchmark
        // ends as missed instead of reading an empty list.
        if (!ws.wait_for_requests(1, std::chrono::seconds(10))) return report("  a write never came", false);
        // Uses the arrival time noted on the request, so the delay in waking this thread is not
        // counted.
        persisted.push_back(std::chrono::duration<double, std::milli>(ws.requests()[0].at - start).count());

        ws.clear_requests();
        const auto bare_start = Clock::now();
        (void)block_on(runtime, (*client)->update("ai_chat_messages", "s1-m1", Json{{"content", fmt::format("bare {}", i)}}));
        bare.push_back(std::chrono::duration<double, std::milli>(ws.requests()[0].at - bare_start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The floor scales the allowance: a bare median of 2 ms gives a goal of 506 ms.
    const double goal = 500 + 3 * median(bare);
    fmt::print("persist to write: median {:.1f} ms, p95 {:.1f} ms; bare update: median {:.2f} ms, p95 {:.2f} ms\n",
               median(persisted), p95(persisted), median(bare), p95(bare));
    return report(fmt::format("  median {:.1f} ms (goal: under {:.1f} ms)", median(persisted), goal),
                  median(persisted) < goal);
}

bool load_time(rt::Runtime& runtime) {
    vesparol_testkit::FakeWorkspace ws;
    ws.require_tokens();
    ws.add_collection("ai_chat_sessions", {Json{{"id", "s1"}, {"user", "u1"}}});
    ws.add_collection("ai_chat_messages", records_of("s1", 1'000));
    auto source = vesparol_testkit::FakeSessionSource::minting(ws, "u1");
    auto client = block_on(runtime, pb::Pb::connect(ws.address(), source));
    if (!client) return report("  could not connect", false);
    auto store = std::make_shared<chat::store::PbStore>(*client);
    std::vector<double> loads;
    std::vector<double> lists;
    // Listing and loading alternate, so a slow spell of the machine tends to touch both figures.
    // Seven rounds leave a true middle value.
    for (int i = 0; i < 7; ++i) {
        auto start = Clock::now();
        (void)block_on(runtime, store->messages("s1"));
        lists.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // A new thread a round makes each load start from nothing, and it is created before the
        // clock restarts.
        auto thread = chat::thread::Thread::create(store, "d1", spec_for("s1"), std::make_shared<chat::thread::CreateBudget>());
        start = Clock::now();
        (void)block_on(runtime, thread->load("u1"));
        loads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    fmt::print("load of 1,000 records: median {:.1f} ms; the messages alone: {:.1f} ms\n", median(loads), median(lists));
    return report(fmt::format("  load / messages {:.2f} (goal: at most 1.3)", median(loads) / median(lists)),
                  median(loads) <= 1.3 * median(lists));
}

bool memory(rt::Runtime& runtime) {
    constexpr int kThreads = 50;
    auto store = std::make_shared<vesparol_testkit::FakeStore>();
    for (int t = 0; t < kThreads; ++t) {
        const std::string session = fmt::format("s{}", t);
        store->add("ai_chat_sessions", {Json{{"id", session}}});
        store->add("ai_chat_messages", records_of(session));
    }
    malloc_trim(0);
    // Read after the store is filled, so the store's own records are in neither figure.
    std::size_t before = heap_bytes();
    std::vector<std::vector<Json>> plain;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<Json> rows;
        // Held by name: a range over the temporary's value would outlive the temporary.
        auto listed = block_on(runtime, store->messages(fmt::format("s{}", t)));
        // Records are turned into message rows first, so the floor holds rows and not the stored
        // form.
        for (const Json& record : listed.value()) rows.push_back(chat::history::msg_from_record(record));
        plain.push_back(std::move(rows));
    }
    const double floor = static_cast<double>(heap_bytes() - before);
    // The plain rows are released before the second baseline is read, so freeing them cannot lower
    // the threads' figure.
    plain.clear();
    plain.shrink_to_fit();
    malloc_trim(0);

    before = heap_bytes();
    std::vector<std::shared_ptr<chat::thread::Thread>> threads;
    auto budget = std::make_shared<chat::thread::CreateBudget>();
    for (int t = 0; t < kThreads; ++t) {
        auto thread = chat::thread::Thread::create(store, "d1", spec_for(fmt::format("s{}", t)), budget);
        (void)block_on(runtime, thread->load("u1"));
        // A thread that has made a pass also keeps what the pass worked out of each row.
        (void)block_on(runtime, thread->try_reconcile(false));
        // The vector keeps all the threads alive until the heap is read below.
        threads.push_back(std::move(thread));
    }
    const double held = static_cast<double>(heap_bytes() - before);
    fmt::print("50 threads of 200 rows: {:.1f} MiB; the same rows as JSON values: {:.1f} MiB\n", held / 1048576,
               floor / 1048576);
    return report(fmt::format("  threads / rows {:.2f} (goal: at most 1.5)", held / floor), held <= 1.5 * floor);
}

}  // namespace

int main() {
    rt::Runtime runtime;
    bool met = true;
    // The call stands before `&& met`, so a miss does not skip the benchmarks after it. This one
    // reads the process-wide clock, and going first keeps work left on the shared runtime by the
    // others out of its figure.
    met = pass_cpu(runtime) && met;
    met = load_time(runtime) && met;
    met = memory(runtime) && met;
    met = persist_latency(runtime) && met;
    // A missed goal, or a benchmark that could not run and returned false, ends with status 3.
    return met ? 0 : 3;
}
