// The setup status report's benchmark: six resident adapters of the compiled peer and 100
// session records, every coding tool found and signed in, the sign-in and lookup caches warm.
// Prints the median and 95th percentile of a whole report and its CPU time per report, each
// beside the manager's own status measured in the same run as the floor, and beside its goal.
// Exits 0 when every goal is met, 3 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/setup/status.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
namespace setup = vesparol_agent_host::setup;
using Clock = std::chrono::steady_clock;
using vesparol_testkit::write_script;

// Covers all threads of this process, user and system time together; the adapters are processes of
// their own and are not counted. 2 s and 500000 us make 2500 ms.
double process_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Rounded down: with 2000 values the median is element 999 (from 999.5) and the 95th
    // percentile element 1899 (from 1899.05).
    auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

rt::Task<void> start(std::shared_ptr<agent::AgentManager> manager, agent::RuntimeKey key) {
    auto connecting = manager->connect(key);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        std::fprintf(stderr, "start failed: %s\n", connected.error().c_str());
        std::exit(1);
    }
}

// Puts the records straight into the manager's state under its lock, so 100 sessions need no
// requests to an adapter. The lock is held until all are in.
rt::Task<void> add_sessions(std::shared_ptr<agent::AgentManager> manager, int count) {
    auto lock = co_await manager->lock_state();
    for (int i = 0; i < count; ++i) {
        agent::SessionState session;
        session.id = fmt::format("session-{}", i);
        session.cwd = fmt::format("/work/project-{}", i);
        session.modes = agent::Json::parse(R"({"currentModeId":"default","availableModes":[{"id":"default"}]})");
        session.models = agent::Json::parse(R"({"currentModelId":"m","availableModels":[{"modelId":"m"}]})");
        // The keys cycle through m0 to m5, the six adapters that main starts. With 100 sessions m0
        // to m3 get 17 each, m4 and m5 get 16.
        session.key = agent::RuntimeKey::of("claude", fmt::format("m{}", i % 6), "");
        // One in three is busy: indexes 0, 3 and so on up to 99, so 34 of 100.
        session.busy = i % 3 == 0 ? 1 : 0;
        (*lock).sessions.emplace(session.id, std::move(session));
    }
}

struct Measured {
    std::vector<double> ms;
    double cpu_ms_each = 0;
};

// Reads the CPU time once before and once after the loop and divides, so the cost of a single
// short run need not be resolved. The wall time is kept run by run for the percentiles. runs must
// be at least 1; main sees to that.
template <class Run>
Measured measure(int runs, Run run) {
    Measured out;
    const double cpu_before = process_cpu_ms();
    for (int i = 0; i < runs; ++i) {
        auto began = Clock::now();
        run();
        out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    out.cpu_ms_each = (process_cpu_ms() - cpu_before) / runs;
    return out;
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    std::string peer;
    int runs = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--peer") peer = argv[i + 1];
        else if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    if (peer.empty()) {
        std::fprintf(stderr, "usage: setup_status_bench --peer PATH [--runs N]\n");
        return 2;
    }

    // Every tool here and signed in: the programs answer at once, Grok's sign-in file and the
    // Gemini key are set, npm is found.
    vesparol_testkit::TempHome root;
    const auto bin = root.path() / "bin";
    vesparol_testkit::ScopedEnv env;
    // HOME and the sign-in file point into the temporary root, so the report does not depend on
    // who runs the bench. SHELL is a script that fails at once.
    env.set("HOME", (root.path() / "home").string())
        .set("GROK_AUTH_PATH", root.write("grok-auth.json", R"({"a":{"email":"g@x.test"}})").string())
        .set("GEMINI_API_KEY", "bench-key")
        .set("SHELL", write_script(root.path() / "shell", "exit 1").string());
    // Cleared, because values set on this machine could lead the lookups to other places or other
    // keys.
    for (const char* name : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "GEMINI_HOME", "GOOGLE_API_KEY", "NVM_DIR", "FNM_DIR"})
        env.set(name, std::nullopt);
    // claude and agent answer with JSON that says signed in, while codex, grok and npm just exit
    // with 0. The check of the first report below shows whether this was enough.
    write_script(bin / "claude", R"(echo '{"loggedIn":true}')");
    write_script(bin / "codex", "exit 0");
    write_script(bin / "agent", R"(echo '{"isAuthenticated":true,"email":"me@cursor.test"}')");
    write_script(bin / "grok", "exit 0");
    write_script(bin / "npm", "exit 0");
    vesparol_agent_host::programs::Seams seams;
    // bin is the one system directory given, and the editor app entries are left empty, so the
    // tools found are the scripts above and not those installed on this machine.
    seams.search_base = {.system_dirs = {bin}, .cursor_app = {}, .vscode_app = {}, .zed_app = {}};

    vesparol_testkit::TempHome data;
    rt::Runtime runtime;
    auto [events, received] = rt::channel<agent::AgentEvent>();
    auto sources = agent::install::InstallSources::standard();
    // Fixed, so that the platform in the install sources is the same wherever the bench runs. Set
    // before the const shared copy is made for the manager.
    sources.os = "macos";
    sources.arch = "x86_64";
    auto options = agent::ManagerOptions::standard(data.path());
    options.sources = std::make_shared<const agent::install::InstallSources>(sources);
    options.programs = std::make_shared<const vesparol_agent_host::programs::Lookup>(seams);
    options.log = [](std::string_view) {};
    auto manager = agent::AgentManager::create(runtime, events, data.path(), options);
    // Just the first path is given, the one for the "claude" keys, the sole kind started here.
    manager->set_adapter_overrides(peer, "", "", "", "");

    auto host = std::make_shared<vesparol_testkit::FakeHostEnv>();
    auto settings = host->settings();
    settings.bins.claude_acp = peer;
    settings.task_limit = 4;
    host->set_settings(settings);

    // Six model names give six different keys and so six adapters, started one after the other.
    for (int i = 0; i < 6; ++i)
        vesparol_testkit::block_on(runtime, start(manager, agent::RuntimeKey::of("claude", fmt::format("m{}", i), "")));
    vesparol_testkit::block_on(runtime, add_sessions(manager, 100));

    // Warms every cache, and checks that the report is the one meant.
    auto first = vesparol_testkit::block_on(runtime, setup::status(host, manager, true));
    // A missing entry compares unequal to true as well, so a tool that was not found stops the
    // bench here instead of making the timed reports cheaper.
    for (const char* tool : {"claude", "codex", "antigravity", "cursor", "grok"}) {
        if (first["vendor_auth"][tool] != true || first["brands"][tool] != true) {
            std::fprintf(stderr, "a tool is not ready: %s\n", first.dump().c_str());
            return 1;
        }
    }
    if (first["runtimes"].size() != 6 || first["sessions"].size() != 100) {
        std::fprintf(stderr, "unexpected report: %s\n", first.dump().c_str());
        return 1;
    }

    // The floor is called directly, while the whole report below goes through block_on, whose cost
    // is therefore part of its figure. In both, a report with a "busy" entry ends the bench with
    // 1, so such an answer does not enter the figures.
    const Measured floor = measure(runs, [&] {
        auto report = manager->status();
        if (report.contains("busy")) std::exit(1);
    });
    const Measured whole = measure(runs, [&] {
        auto report = vesparol_testkit::block_on(runtime, setup::status(host, manager, false));
        if (report.contains("busy")) std::exit(1);
    });
    // Comes after both series, so its CPU time is in neither.
    vesparol_testkit::block_on(runtime, manager->shutdown());

    const double median = percentile(whole.ms, 0.5);
    const double p95 = percentile(whole.ms, 0.95);
    const bool median_ok = median < 5.0;
    const bool p95_ok = p95 < 10.0;
    const bool cpu_ok = whole.cpu_ms_each < 2.0;
    std::printf("setup report, median of %d: %.3f ms   (manager's status: %.3f ms; goal: under 5 ms)  %s\n", runs,
                median, percentile(floor.ms, 0.5), verdict(median_ok).c_str());
    std::printf("setup report, 95th percentile: %.3f ms   (manager's status: %.3f ms; goal: under 10 ms)  %s\n", p95,
                percentile(floor.ms, 0.95), verdict(p95_ok).c_str());
    std::printf("CPU time per report: %.3f ms   (manager's status: %.3f ms; goal: under 2 ms)  %s\n",
                whole.cpu_ms_each, floor.cpu_ms_each, verdict(cpu_ok).c_str());
    runtime.stop();
    return median_ok && p95_ok && cpu_ok ? 0 : 3;
}
