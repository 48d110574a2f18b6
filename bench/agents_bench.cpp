// The connection manager's benchmark: six resident adapters of a compiled peer that answers
// "initialize" at once. Prints our resident memory per resident connection, six live against
// none on a fresh heap (the peers are processes of their own and not counted), the median
// time from `ensure_connection` to the stored connection, and the time of a full status with
// six adapters and 100 session records, each beside its goal and as it is measured. Exits 0
// when every goal is met, 3 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "agent-host/src/agent/manager.hpp"
#include "testkit/block_on.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
using Clock = std::chrono::steady_clock;

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

rt::Task<double> timed_ensure(std::shared_ptr<agent::AgentManager> manager, agent::RuntimeKey key) {
    auto lock = co_await manager->lock_state();
    auto start = Clock::now();
    auto ensuring = manager->ensure_connection(std::move(lock), key, std::nullopt);
    auto ensured = co_await std::move(ensuring);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ensured.result) {
        std::fprintf(stderr, "start failed: %s\n", ensured.result.error().c_str());
        std::exit(1);
    }
    co_return ms;
}

rt::Task<void> add_sessions(std::shared_ptr<agent::AgentManager> manager, int count) {
    auto lock = co_await manager->lock_state();
    for (int i = 0; i < count; ++i) {
        agent::SessionState session;
        session.id = fmt::format("session-{}", i);
        session.cwd = fmt::format("/work/project-{}", i);
        session.modes = agent::Json::parse(R"({"currentModeId":"default","availableModes":[{"id":"default"}]})");
        session.models = agent::Json::parse(R"({"currentModelId":"m","availableModels":[{"modelId":"m"}]})");
        session.key = agent::RuntimeKey::of("claude", fmt::format("m{}", i % 6), "");
        session.busy = i % 3 == 0 ? 1 : 0;
        (*lock).sessions.emplace(session.id, std::move(session));
    }
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    std::string peer;
    int rounds = 10;
    int status_runs = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--peer") peer = argv[i + 1];
        else if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--status-runs") status_runs = std::max(1, std::atoi(argv[i + 1]));
    }
    if (peer.empty()) {
        std::fprintf(stderr, "usage: agents_bench --peer PATH [--rounds N] [--status-runs N]\n");
        return 2;
    }

    // Each figure goes out as it is measured, so that a later failure loses none.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vesparol_testkit::TempHome data;
    rt::Runtime runtime;
    auto [events, received] = rt::channel<agent::AgentEvent>();
    auto options = agent::ManagerOptions::standard(data.path());
    options.log = [](std::string_view) {};
    auto manager = agent::AgentManager::create(runtime, events, data.path(), options);
    manager->set_adapter_overrides(peer, "", "", "", "");

    std::vector<agent::RuntimeKey> keys;
    for (int i = 0; i < 6; ++i) keys.push_back(agent::RuntimeKey::of("claude", fmt::format("m{}", i), ""));

    // Memory first, before any connection was ever made, so that none reuses what an earlier
    // one freed; this round is also the warm-up of the timed rounds below.
    const long none = resident_bytes();
    for (const auto& key : keys) vesparol_testkit::block_on(runtime, timed_ensure(manager, key));
    const long live = resident_bytes();
    const double memory_kib = static_cast<double>(live - none) / static_cast<double>(keys.size()) / 1024.0;
    const bool memory_ok = memory_kib < 1024.0;
    std::printf("resident memory per connection: %.1f KiB   (goal: under 1024 KiB; %zu live against none)  %s\n",
                memory_kib, keys.size(), verdict(memory_ok).c_str());
    vesparol_testkit::block_on(runtime, manager->shutdown());

    std::vector<double> ensure_ms;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& key : keys) ensure_ms.push_back(vesparol_testkit::block_on(runtime, timed_ensure(manager, key)));
        if (round == rounds - 1) break;  // the last round stays resident for the status
        vesparol_testkit::block_on(runtime, manager->shutdown());
    }
    const double ensure_median = median(ensure_ms);
    const bool ensure_ok = ensure_median < 50.0;
    std::printf("ensure_connection to stored, median of %zu: %.2f ms   (goal: under 50 ms)  %s\n", ensure_ms.size(),
                ensure_median, verdict(ensure_ok).c_str());

    vesparol_testkit::block_on(runtime, add_sessions(manager, 100));
    std::vector<double> status_ms;
    for (int i = 0; i < status_runs; ++i) {
        auto start = Clock::now();
        auto report = manager->status();
        status_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (report.contains("busy") || report["runtimes"].size() != 6) {
            std::fprintf(stderr, "unexpected status: %s\n", report.dump().c_str());
            return 1;
        }
    }
    vesparol_testkit::block_on(runtime, manager->shutdown());

    double status_median = median(status_ms);
    bool status_ok = status_median < 1.0;
    std::printf("full status, 6 adapters and 100 sessions, median of %d: %.3f ms   (goal: under 1 ms)  %s\n",
                status_runs, status_median, verdict(status_ok).c_str());
    runtime.stop();
    return memory_ok && ensure_ok && status_ok ? 0 : 3;
}
