// The helper environment's settings and the hosting lock's refresh, as the agent host and the
// hosting loop call them: the median time of `HelperEnv::settings()` beside reading and
// parsing the same two files in the same run (goal: within twice that floor and under
// 100 µs), and the median time of `take_lock` refreshing this process's lock (goal: under
// 1 ms). Prints each figure beside its goal with "ok" or "MISSED"; exits 3 when one is missed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "src/agents.hpp"
#include "src/config.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = vesparol_helper::agents;
using Clock = std::chrono::steady_clock;

// The settings are saved, located on disk and read back through this one name, so the three uses
// have to stay the same.
constexpr const char* kBenchWorkspace = "https://bench.vesparol.test";

// Times each call by itself and gives the middle value, so a few slow calls barely move the
// result. `runs` must be at least 1, or there is no element to return.
template <class F>
double median_us(int runs, F&& once) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        once();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    // With an even number this is the upper of the two middle values: 5,000 runs give index 2500,
    // the 2,501st smallest.
    return us[us.size() / 2];
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    int runs = 5000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            // Zero, a negative number or text that is not a number becomes one run, which keeps
            // the median defined.
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: helper_env_bench [--runs N]\n");
            return 2;
        }
    }

    vesparol_testkit::TempHome home;
    agents::AgentsConfig config;
    config.linked.claude = true;
    config.linked.codex = true;
    config.programs.claude_acp = "/opt/vesparol/claude-agent-acp";
    if (auto saved = agents::save(home.path(), config); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }
    agents::WorkspaceSettings settings;
    settings.clone_roots = {"/Users/me/src", "/Users/me/work"};
    settings.task_limit = 4;
    settings.tool_paths.claude_code = "claude";
    agents::keep_workspace_settings(home.path(), kBenchWorkspace, settings);
    const fs::path agents_file = home.path() / "agents.json";
    const fs::path settings_file =
        vesparol_helper::config::Place::of(home.path(), kBenchWorkspace).dir / "agent-settings.json";

    vesparol_helper::config::Config place;
    place.workspace = kBenchWorkspace;
    place.helper_id = "h-bench";
    place.name = "Bench";
    agents::HelperEnv env(home.path(), place);
    // Checks one value from each saved part, the task limit and the codex link, before anything is
    // timed, so the figures cannot come from settings that were not found.
    if (env.settings().task_limit != 4 || !env.settings().linked.codex) {
        std::fprintf(stderr, "the settings did not read back\n");
        return 1;
    }

    // Every measured call adds to this, which keeps its result in use; a total of zero at the end
    // is reported on stderr.
    std::size_t sink = 0;
    const double floor = median_us(runs, [&] {
        for (const fs::path& file : {agents_file, settings_file}) {
            auto text = vesparol_common::files::read(file);
            auto value = vesparol_common::json::parse_strict(text.value());
            sink += value->size();
        }
    });
    const double whole = median_us(runs, [&] { sink += env.settings().clone_roots.size(); });

    const fs::path shared = home.path() / "shared";
    // The result has two layers: an empty outer one is an error, and a set inner one also means
    // the lock was not taken. This first call takes the lock, so the timed calls after it only
    // refresh it.
    if (auto first = agents::take_lock(shared, kBenchWorkspace, "helper"); !first || *first) {
        std::fprintf(stderr, "the lock was not taken\n");
        return 1;
    }
    const double refresh = median_us(runs, [&] {
        auto taken = agents::take_lock(shared, kBenchWorkspace, "helper");
        sink += taken && !*taken ? 1 : 0;
    });
    agents::release_locks(shared);

    // Both limits apply: with a floor of 40 us the limit is 80 us, but with a floor of 60 us the
    // fixed 100 us decides before 120 is reached.
    const bool settings_ok = whole <= 2.0 * floor && whole < 100.0;
    const bool lock_ok = refresh < 1000.0;
    std::printf("HelperEnv::settings(), median of %d: %.1f us   (reading and parsing the two files: %.1f us; "
                "goal: within 2x that and under 100 us)  %s\n",
                runs, whole, floor, verdict(settings_ok).c_str());
    std::printf("take_lock refresh, median of %d: %.1f us   (goal: under 1000 us)  %s\n", runs, refresh,
                verdict(lock_ok).c_str());
    if (sink == 0) std::fprintf(stderr, "nothing was read\n");
    return settings_ok && lock_ok ? 0 : 3;
}
