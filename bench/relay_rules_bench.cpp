// The claim rules' benchmark. Each figure beside a floor measured in the same run:
// - the median time per call of `hosts_thread`, `waiting_group` (50 cids), `stale_relay_approvals`
//   and `waiting_messages` over a 2,000-row thread, and of `missed_messages` over 2,000 raw
//   records, beside one pass over the same rows that reads "role" and "relay_claim"; goal:
//   within 3 times the floor;
// - 100,000 admit/release pairs of the admission gate from 16 tasks, beside as many bare
//   `rt::AsyncMutex` lock/unlock pairs; goal: within 3 times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/relay_core.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "common/json.hpp"

namespace core = vesparol_agent_host::relay_core;
namespace rt = vesparol_agent_host::rt;
using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 2000;
// Odd on purpose: `median_us` sorts the 51 times and takes index 51 / 2 = 25, which has 25 times
// on either side, so no averaging of two middles is needed.
constexpr int kRounds = 51;
// Fixed rather than read from the clock, so the ages of claims and of `seen` are the same in every
// run.
constexpr std::int64_t kNow = 1'714'564'800'000;

// `report` can clear this but never sets it again, so one missed goal is enough for `main` to
// return 3.
bool all_met = true;

// `value` and `floor` must be in the same unit. With a floor of 100 us and a ratio of 3, 300 us
// still passes and 300.1 us prints MISSED.
void report(const std::string& what, double value, double floor, double ratio, const char* unit) {
    bool met = value <= floor * ratio;
    all_met = all_met && met;
    std::printf("%-40s %10.1f %s  floor %10.1f %s  goal within %.0fx  %s\n", what.c_str(), value, unit, floor, unit, ratio,
                met ? "ok" : "MISSED");
}

// A long conversation: the person's messages claimed by this computer or a peer, each answered,
// an approval card now and then, and the last stretch still unclaimed.
std::vector<Json> thread_rows() {
    std::vector<Json> rows;
    for (int i = 0; i < kRows; ++i) {
        std::string cid = fmt::format("c{}", i);
        if (i % 2 == 0) {
            Json row = {{"cid", cid}, {"role", "user"}, {"content", fmt::format("question {} about the task", i)}};
            // The claims fall on the 50 even rows from c0 to c98: multiples of 4 go to "me" (25
            // rows), the others to "peer" (25 rows). The 950 user rows from c100 on have no
            // `relay_claim` key.
            if (i < 100) row["relay_claim"] = {{"device", i % 4 == 0 ? "me" : "peer"}, {"at", vesparol_agent_host::chat::thread::iso_of(kNow - 3'600'000 + i)}};
            rows.push_back(std::move(row));
        } else if (i % 50 == 1) {
            // This happens 40 times: rows 1, 101, 201 and so on carry a request id, while rows 51,
            // 151, 251 carry a null one, 20 of each.
            rows.push_back({{"cid", cid}, {"role", "assistant"}, {"kind", "approval"}, {"acp", true}, {"relay", true},
                            {"state", {{"request_id", i % 100 == 1 ? Json("r") : Json(nullptr)}}}});
        } else {
            rows.push_back({{"cid", cid}, {"role", "assistant"}, {"content", "an answer"}, {"acp", true}});
        }
    }
    return rows;
}

// Here the claim sits inside "extra", not at the top level as in `thread_rows`. `floor_pass`
// therefore counts 1,000 on these records, from the role alone, against 1,050 on the thread rows
// (1,000 user roles plus 50 claims).
std::vector<Json> raw_records() {
    std::vector<Json> records;
    for (int i = 0; i < kRows; ++i) {
        if (i % 2 == 0)
            records.push_back({{"id", fmt::format("m{}", i)}, {"role", "user"}, {"device", "phone"},
                               {"content", fmt::format("question {}", i)}, {"extra", {{"relay_claim", nullptr}}}});
        else
            records.push_back({{"id", fmt::format("m{}", i)}, {"role", "assistant"}, {"device", "peer"},
                               {"content", "an answer"}, {"extra", Json::object()}});
    }
    return records;
}

// The median of `kRounds` timed calls, in microseconds.
double median_us(const std::function<std::size_t()>& call) {
    std::vector<double> times;
    // The results are summed and tested after the loop, so the compiler cannot drop the timed
    // calls as unused.
    std::size_t sink = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Where a call builds a container and returns its size, building and destroying that
        // container both fall inside the timed span.
        auto start = Clock::now();
        sink += call();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (sink == 42'424'242) std::printf(" ");
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// The floor: one pass over the rows reading "role" and "relay_claim".
std::size_t floor_pass(const std::vector<Json>& rows) {
    std::size_t seen = 0;
    for (const Json& row : rows) {
        auto role = row.find("role");
        auto claim = row.find("relay_claim");
        // The type is tested before `get_ref`, which throws when the value is not a string.
        if (role != row.end() && role->is_string() && role->get_ref<const std::string&>() == "user") ++seen;
        if (claim != row.end() && !claim->is_null()) ++seen;
    }
    return seen;
}

// Awaits nothing itself, so asking for capacity adds no wait to the gate's figure.
rt::Task<core::Capacity> roomy() { co_return core::Capacity{1000, 1, 0}; }

rt::Task<void> admit_pairs(core::Admission* gate, int task, int pairs) {
    for (int i = 0; i < pairs; ++i) {
        std::string cid = fmt::format("t{}-{}", task, i);
        // The task number and the counter make each cid unique, so no two pairs meet on the same
        // cid. An empty answer means admitted.
        std::string refused = co_await gate->admit(cid, std::nullopt);
        if (!refused.empty()) std::printf("refused\n");
        gate->release(cid);
    }
}

rt::Task<void> lock_pairs(rt::AsyncMutex* mutex, int pairs) {
    for (int i = 0; i < pairs; ++i) {
        // Nothing runs while the lock is held, so the floor is the cost of locking, unlocking and
        // handing over between tasks.
        auto guard = co_await mutex->lock();
        guard.unlock();
    }
}

// Each task gets its own strand, so tasks may overlap on the runtime's threads while one task's
// steps stay in order. The time covers spawning through to the last finish, and `get` rethrows a
// task's exception. Waiting here also keeps the gate and mutex, passed as raw pointers, alive for
// as long as the tasks use them.
template <class Start>
double run_tasks(rt::Runtime& runtime, int tasks, Start start) {
    auto began = Clock::now();
    std::vector<std::future<void>> done;
    for (int t = 0; t < tasks; ++t)
        done.push_back(rt::asio::co_spawn(rt::asio::make_strand(runtime.context()), start(t), rt::asio::use_future));
    for (auto& d : done) d.get();
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

}  // namespace

int main() {
    const std::vector<Json> rows = thread_rows();
    const std::vector<Json> records = raw_records();
    const Json remote = {{"kind", "acp"}, {"device", "peer"}};
    const Json seen = vesparol_agent_host::chat::thread::iso_of(kNow - 1000);
    std::set<std::string> cids;
    // Gives the 50 even numbers c1900 to c1998, which are unclaimed user rows at the very end of
    // the thread.
    for (int i = kRows - 100; i < kRows; i += 2) cids.insert(fmt::format("c{}", i));

    double thread_floor = median_us([&] { return floor_pass(rows); });
    // Measured separately because the raw records have another shape, so the thread's floor would
    // not be a fair base for them.
    double records_floor = median_us([&] { return floor_pass(records); });
    report("hosts_thread (2,000 rows)",
           median_us([&] { return static_cast<std::size_t>(core::hosts_thread(remote, seen, rows, "me", kNow)); }),
           thread_floor, 3, "us");
    report("waiting_group (2,000 rows, 50 cids)", median_us([&] { return core::waiting_group(rows, cids).size(); }),
           thread_floor, 3, "us");
    report("stale_relay_approvals (2,000 rows)", median_us([&] { return core::stale_relay_approvals(rows).size(); }),
           thread_floor, 3, "us");
    report("waiting_messages (2,000 rows)", median_us([&] {
               return core::waiting_messages(rows, remote, seen, "me", kNow - 60'000, kNow, std::span<const Json>()).size();
           }),
           thread_floor, 3, "us");
    report("missed_messages (2,000 records)", median_us([&] { return core::missed_messages(records, "me").size(); }),
           records_floor, 3, "us");

    constexpr int kTasks = 16;
    // Divides evenly: 100,000 / 16 = 6,250 pairs per task, so the integer division in the calls
    // below loses none.
    constexpr int kPairs = 100'000;
    rt::Runtime runtime;
    core::Admission gate([] { return roomy(); });
    rt::AsyncMutex mutex;
    // The 16 tasks share one mutex, as they share one gate in the next run, so both figures
    // include contention on the same runtime.
    double floor_ms = run_tasks(runtime, kTasks, [&](int) { return lock_pairs(&mutex, kPairs / kTasks); });
    double gate_ms = run_tasks(runtime, kTasks, [&](int t) { return admit_pairs(&gate, t, kPairs / kTasks); });
    report("100,000 admit/release pairs, 16 tasks", gate_ms, floor_ms, 3, "ms");
    return all_met ? 0 : 3;
}
