// The session half's benchmark, on a compiled peer adapter that answers every request at
// once. Prints, each beside its goal: the median `new_session` on a resident adapter beside
// the floor (the median of a bare "session/new" request on the same connection), the median
// `close_session`, and the 99th percentile of `session_cwd` plus `mark_busy` while another
// key's adapter takes 2 s to start. Exits 0 when every goal is met, 3 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/agent/manager.hpp"
#include "testkit/block_on.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesparol_testkit::block_on;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Takes its own copy to sort, so the caller's order stays. The index is rounded down: 300 values
// at 0.5 give 149.5, so element 149. An empty list gives 0, which would pass a goal, so main tests
// the marks for emptiness.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

// The lengths are passed because a string_view need not end in a zero byte. As this does not
// return, callers may use a result right after the check that calls it.
[[noreturn]] void fail(std::string_view what, std::string_view why) {
    std::fprintf(stderr, "%.*s failed: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
                 why.data());
    std::exit(1);
}

// The arguments are taken by value: the coroutine may be suspended while the adapter answers, and
// its frame must own them. The clock stops before the error check and the reading of the id.
rt::Task<std::pair<double, std::string>> timed_open(std::shared_ptr<agent::AgentManager> manager, fs::path cwd,
                                                    agent::RuntimeKey key) {
    auto start = Clock::now();
    auto opening = manager->new_session(cwd, key, "https://bench.example/mcp", "bench-token", "chat", "rec_1");
    auto opened = co_await std::move(opening);
    double ms = ms_since(start);
    if (!opened) fail("new_session", opened.error());
    co_return std::pair{ms, (*opened)["session_id"].get<std::string>()};
}

rt::Task<double> timed_raw_new(std::shared_ptr<agent::runtime::Runtime> connection, std::string cwd) {
    // Built before the clock starts, so the floor holds the request and its answer and no setup.
    agent::Json params = agent::Json::object();
    params["cwd"] = cwd;
    params["mcpServers"] = agent::Json::array();
    auto start = Clock::now();
    auto request = connection->request("session/new", std::move(params), std::chrono::seconds(120));
    auto answer = co_await std::move(request);
    double ms = ms_since(start);
    if (!answer) fail("session/new", answer.error());
    co_return ms;
}

// Reads the manager's table under its state lock. Null means that no adapter is connected for this
// key; otherwise the shared pointer keeps the connection's object alive after the lock is gone.
rt::Task<std::shared_ptr<agent::runtime::Runtime>> connection_of(std::shared_ptr<agent::AgentManager> manager,
                                                                 agent::RuntimeKey key) {
    auto lock = co_await manager->lock_state();
    auto found = lock->connections.find(key);
    co_return found == lock->connections.end() ? nullptr : found->second.runtime;
}

rt::Task<double> timed_close(std::shared_ptr<agent::AgentManager> manager, std::string id) {
    auto start = Clock::now();
    auto closing = manager->close_session(id);
    co_await std::move(closing);
    co_return ms_since(start);
}

// Both calls make up one sample, and the first is awaited before the second begins. A session the
// manager does not know ends the bench, since timing a miss would prove nothing.
rt::Task<double> timed_marks(std::shared_ptr<agent::AgentManager> manager, std::string id) {
    auto start = Clock::now();
    auto cwd = manager->session_cwd(id);
    if (!co_await std::move(cwd)) fail("session_cwd", "unknown session");
    auto mark = manager->mark_busy(id, false);
    co_await std::move(mark);
    co_return ms_since(start);
}

// The state lock is moved into ensure_connection, so it must not be used here afterwards. main
// spawns this and times the marks beside it.
rt::Task<void> held_start(std::shared_ptr<agent::AgentManager> manager, agent::RuntimeKey key) {
    auto lock = co_await manager->lock_state();
    auto ensuring = manager->ensure_connection(std::move(lock), key, std::nullopt);
    auto ensured = co_await std::move(ensuring);
    if (!ensured.result) fail("the held start", ensured.result.error());
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    std::string peer;
    int rounds = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--peer") peer = argv[i + 1];
        else if (flag == "--rounds") rounds = std::max(10, std::atoi(argv[i + 1]));
    }
    if (peer.empty()) {
        std::fprintf(stderr, "usage: sessions_bench --peer PATH [--rounds N]\n");
        return 2;
    }

    vesparol_testkit::TempHome data;
    vesparol_testkit::TempHome work;
    // Claude's adapter is the peer behind a start of 2 s.
    const fs::path slow = data.path() / "slow-peer";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run. exec replaces the shell with the peer, which so keeps the same process and the
    // same standard streams.
    std::ofstream(slow) << fmt::format("#!/bin/sh\nsleep 2\nexec '{}'\n", peer);
    ::chmod(slow.c_str(), 0755);

    rt::Runtime runtime;
    auto [events, received] = rt::channel<agent::AgentEvent>();
    auto options = agent::ManagerOptions::standard(data.path());
    options.log = [](std::string_view) {};
    auto manager = agent::AgentManager::create(runtime, events, data.path(), options);
    manager->set_adapter_overrides(slow.string(), peer, "", "", "");
    const auto fast = agent::RuntimeKey::of("codex", "", "");
    const std::string cwd = work.path().string();

    // Warm-up: the adapter starts and first-use allocations are made.
    for (int i = 0; i < 10; ++i) block_on(runtime, timed_open(manager, cwd, fast));
    // Comes after the warm-up, which connected the adapter. The floor then runs on the very
    // connection that new_session uses.
    auto connection = block_on(runtime, connection_of(manager, fast));
    if (!connection) fail("the resident adapter", "not resident");

    // Each session is closed while it is live, so every close is sent to the adapter.
    std::vector<double> open_ms;
    std::vector<double> floor_ms;
    std::vector<double> close_ms;
    // The three kinds of call take turns in each round, so a slow spell of the machine touches the
    // floor and the open times alike.
    for (int i = 0; i < rounds; ++i) {
        floor_ms.push_back(block_on(runtime, timed_raw_new(connection, cwd)));
        auto [ms, id] = block_on(runtime, timed_open(manager, cwd, fast));
        open_ms.push_back(ms);
        close_ms.push_back(block_on(runtime, timed_close(manager, id)));
    }

    // Stays open through the next part: the marks need a known session whose key is not the one
    // being started.
    auto [kept_ms, kept] = block_on(runtime, timed_open(manager, cwd, fast));
    (void)kept_ms;
    auto start = rt::spawn(runtime, held_start(manager, agent::RuntimeKey::of("claude", "slow", "")));
    std::vector<double> marks_ms;
    auto began = Clock::now();
    // Samples for 1.5 s, inside the 2 s that the slow script sleeps, and stops early if the start
    // ends first.
    while (Clock::now() - began < std::chrono::milliseconds(1500) && !start.is_finished())
        marks_ms.push_back(block_on(runtime, timed_marks(manager, kept)));
    // Read before the join, after which it would be false in any case. If it is false here, the
    // start ended during the sampling, and the marks goal counts as missed.
    bool start_was_held = !start.is_finished();
    block_on(runtime, start.join());
    block_on(runtime, manager->shutdown());

    double open_median = percentile(open_ms, 0.5);
    double floor_median = percentile(floor_ms, 0.5);
    double close_median = percentile(close_ms, 0.5);
    double marks_p99 = percentile(marks_ms, 0.99);
    // A floor of 0.400 ms allows up to 1.400 ms, the limit included; the other two goals exclude
    // theirs.
    bool open_ok = open_median <= floor_median + 1.0;
    bool close_ok = close_median < 1.0;
    bool marks_ok = start_was_held && !marks_ms.empty() && marks_p99 < 5.0;
    std::printf("new_session on a resident adapter, median of %d: %.3f ms (floor, a bare session/new: %.3f ms)   "
                "(goal: floor plus at most 1 ms)  %s\n",
                rounds, open_median, floor_median, verdict(open_ok).c_str());
    std::printf("close_session, median of %zu: %.3f ms   (goal: under 1 ms)  %s\n", close_ms.size(), close_median,
                verdict(close_ok).c_str());
    std::printf("session_cwd plus mark_busy during another key's 2 s start, p99 of %zu: %.3f ms   (goal: under 5 ms)  %s\n",
                marks_ms.size(), marks_p99, verdict(marks_ok).c_str());
    runtime.stop();
    return open_ok && close_ok && marks_ok ? 0 : 3;
}
