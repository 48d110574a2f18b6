// The started agent host's idle cost, against the fake workspace in a child process.
//
// Idle: the realtime subscription alone (its run time and backend client) for the idle time,
// then a host started with production timings whose 50 chats are loaded, for the same time
// from the end of its start (its first presence publication and the look after it).
// Goals: the host spends at most 0.15 s more CPU than the subscription alone over a minute,
// and asks the workspace at most 25 times a minute beside its heartbeat's stamps. The stamps
// are counted apart because the relay's heartbeat must stamp every chat this computer hosts
// once per 25 s round (another computer takes a thread whose stamp is 75 s old): 50 hosted
// chats make about 120 a minute whatever else the host does. They are checked against that
// rule instead: every loaded chat stamped in every round the window holds, none more often.
//
// Memory: the resident size of a started host (no chats yet) beside that of its run time,
// backend client and subscription alone. Goal: within 4 MiB.
//
// Live sessions: `Host::sessions` over 200 chats, 100 of them with a live agent session in
// the status. Goal: median under 2 ms.
//
// Prints each figure beside its goal with "ok" or "MISSED"; exits 3 when a goal is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "agent-host/src/host/start.hpp"
#include "agent-host/src/pb/realtime.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"
#include "child_fake.hpp"

namespace host = vesparol_agent_host::host;
namespace pb = vesparol_agent_host::pb;
namespace rt = vesparol_agent_host::rt;
using vesparol_common::json::Json;
using vesparol_testkit::block_on;

namespace {

constexpr int kLoadedChats = 50;
constexpr int kListedChats = 200;
constexpr int kLiveSessions = 100;
constexpr int kSessionCalls = 200;
constexpr double kCpuGoal = 0.15;
constexpr double kRequestsGoal = 25;
constexpr double kMemoryGoalMiB = 4;
constexpr double kSessionsGoalMs = 2;
constexpr int kHeartbeatSeconds = 25;

using Clock = std::chrono::steady_clock;

long status_kib(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

rt::Task<void> drain(rt::Receiver<pb::realtime::Event> events) {
    for (;;) {
        auto receiving = events.receive();
        auto event = co_await std::move(receiving);
        if (!event) co_return;
    }
}

// CPU seconds and requests over `seconds` of idling.
struct Idle {
    double cpu = 0;
    double requests = 0;  // beside the stamps
    vesparol_bench::ChildFake::Count count;
};

Idle idle_for(vesparol_bench::ChildFake& fake, int seconds) {
    fake.count();
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Idle idle;
    idle.cpu = cpu_seconds() - before;
    idle.count = fake.count();
    idle.requests = static_cast<double>(idle.count.requests - idle.count.stamps);
    return idle;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--idle-seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    vesparol_bench::ChildFake fake;
    if (!fake.start([](vesparol_testkit::FakeWorkspace& ws) {
            ws.serve_hosting();
            std::vector<Json> sessions;
            for (int i = 0; i < kListedChats; ++i)
                sessions.push_back(Json{{"id", fmt::format("s{}", i)},
                                        {"user", "u1"},
                                        {"title", fmt::format("Thread {}", i)},
                                        {"backend", Json{{"kind", "acp"}}},
                                        {"last_active", "2024-05-01 12:00:00.000Z"}});
            ws.add_collection("ai_chat_sessions", std::move(sessions));
            return std::string();
        })) {
        std::fprintf(stderr, "the fake workspace did not start\n");
        return 1;
    }
    const std::string address = fmt::format("http://127.0.0.1:{}", fake.port());

    rt::Runtime runtime;
    auto source = std::make_shared<vesparol_testkit::FakeSessionSource>(
        [] { return pb::Session{"bench.token.signature", "u1"}; });
    auto connected = block_on(runtime, pb::Pb::connect(address, source));
    if (!connected) {
        std::fprintf(stderr, "no backend client: %s\n", connected.error().c_str());
        return 1;
    }
    std::shared_ptr<pb::Pb> client = *connected;

    // The subscription alone.
    auto [subscription, events] = pb::realtime::spawn(runtime.executor(), client, {"ai_chat_messages"});
    auto draining = rt::spawn(runtime, drain(std::move(events)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long floor_kib = status_kib("VmRSS");
    const Idle floor = idle_for(fake, seconds);

    // The host beside it.
    auto env = std::make_shared<vesparol_testkit::FakeHostEnv>();
    vesparol_agent_host::env::HostSettings settings;
    settings.workspace = address;
    settings.helper_id = "h1";
    settings.task_limit = 4;
    env->set_settings(settings);
    vesparol_testkit::TempHome data;
    host::Options options;
    options.log = [](std::string_view) {};
    auto running = block_on(runtime, host::start(runtime, "dA", data.path(), vesparol_agent_host::presence::Origin{"helper", "h1"},
                                                 client, env, std::nullopt, options));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long host_kib = status_kib("VmRSS");
    auto held = running.host();
    for (int i = 0; i < kLoadedChats; ++i) block_on(runtime, held->workspace_chat(fmt::format("s{}", i)));
    // Idle once started: the first presence publication waits for the tools' checks, and the
    // tick after it looks whether the new entry stayed in the map.
    bool published = false;
    for (int i = 0; i < 600 && !published; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        published = fake.count().preference_writes > 0;
    }
    if (!published) {
        std::fprintf(stderr, "the host never published its presence\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const Idle hosted = idle_for(fake, seconds);

    // The tray's view over more chats, half of them with a live session.
    Json live = Json::array();
    for (int i = 0; i < kListedChats; ++i) {
        auto chat = block_on(runtime, held->workspace_chat(fmt::format("s{}", i)));
        if (i >= kLiveSessions) continue;
        chat->session()->with([&](vesparol_agent_host::session::SessionState& state) noexcept {
            state.session_id = fmt::format("as{}", i);
        });
        live.push_back(Json{{"id", fmt::format("as{}", i)}, {"brand", "claude"}, {"busy", false}, {"lane", false}});
    }
    const Json status{{"sessions", live}};
    std::vector<double> took;
    for (int i = 0; i < kSessionCalls; ++i) {
        const auto start = Clock::now();
        auto rows = block_on(runtime, held->sessions(status));
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (rows.size() != static_cast<std::size_t>(kLiveSessions)) {
            std::fprintf(stderr, "the view gave %zu rows\n", rows.size());
            return 1;
        }
    }
    std::sort(took.begin(), took.end());
    const double median = took[took.size() / 2];

    block_on(runtime, running.stop());

    const double scale = 60.0 / seconds;
    const double extra_cpu = (hosted.cpu - floor.cpu) * scale;
    const double per_minute = (hosted.requests - floor.requests) * scale;
    const double grown_mib = static_cast<double>(host_kib - floor_kib) / 1024.0;
    const bool cpu_ok = extra_cpu <= kCpuGoal;
    const bool requests_ok = per_minute <= kRequestsGoal;
    const bool memory_ok = grown_mib <= kMemoryGoalMiB;
    const bool sessions_ok = median < kSessionsGoalMs;
    // A window of `seconds` holds at least seconds / 25 whole rounds and touches at most one more.
    const std::size_t fewest_rounds = static_cast<std::size_t>(seconds / kHeartbeatSeconds);
    const std::size_t most_rounds = fewest_rounds + 1;
    const auto& stamps = hosted.count;
    const bool stamps_ok = stamps.most_stamps <= most_rounds &&
                           (fewest_rounds == 0 || (stamps.stamped_records == kLoadedChats && stamps.fewest_stamps >= fewest_rounds));
    std::printf("idle host, %d loaded chats, CPU beyond the subscription: %.3f s a minute (subscription %.3f s, host %.3f s over %d s; goal at most %.2f s) %s\n",
                kLoadedChats, extra_cpu, floor.cpu, hosted.cpu, seconds, kCpuGoal, verdict(cpu_ok).c_str());
    std::printf("idle host requests beside its heartbeat's stamps: %.1f a minute (goal at most %.0f) %s\n", per_minute,
                kRequestsGoal, verdict(requests_ok).c_str());
    std::printf("heartbeat stamps: %.1f a minute over %zu of %d hosted chats, %zu to %zu per chat in %d s (rule: each chat once a %d s round, %zu to %zu in this window) %s\n",
                static_cast<double>(stamps.stamps) * scale, stamps.stamped_records, kLoadedChats, stamps.fewest_stamps,
                stamps.most_stamps, seconds, kHeartbeatSeconds, fewest_rounds, most_rounds, verdict(stamps_ok).c_str());
    std::printf("resident memory of a started host: %.2f MiB beyond run time, client and subscription (%.1f MiB; goal within %.0f MiB) %s\n",
                grown_mib, static_cast<double>(floor_kib) / 1024.0, kMemoryGoalMiB, verdict(memory_ok).c_str());
    std::printf("Host::sessions over %d chats, %d live: median %.3f ms (goal under %.0f ms) %s\n", kListedChats,
                kLiveSessions, median, kSessionsGoalMs, verdict(sessions_ok).c_str());
    runtime.stop();
    return cpu_ok && requests_ok && stamps_ok && memory_ok && sessions_ok ? 0 : 3;
}
