// The working-folder probe's benchmark. Prints, each beside its goal: the uncached probe of a
// small repository's task worktree (docker and lsof absent) beside the floor of its three git
// commands run back to back (median and 95th percentile), and the probe answered from the
// cache. Exits 0 when every goal is met, 3 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

#include "agent-host/src/agent/probe.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "common/proc.hpp"
#include "testkit/block_on.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace probe = vesparol_agent_host::agent::probe;
namespace programs = vesparol_agent_host::programs;
namespace rt = vesparol_agent_host::rt;
namespace proc = vesparol_common::proc;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesparol_testkit::block_on;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// The three git commands of a probe, one after the other, as the probe runs them.
double git_floor(const fs::path& git, const fs::path& folder) {
    const auto start = Clock::now();
    for (std::vector<std::string> rest : {std::vector<std::string>{"worktree", "list", "--porcelain"},
                                          std::vector<std::string>{"status", "--porcelain"},
                                          std::vector<std::string>{"rev-parse", "--abbrev-ref", "HEAD"}}) {
        proc::Command command;
        command.program = git.string();
        // The arguments come from the probe's own helper, so a change to how the probe calls git
        // reaches the floor too.
        command.args = probe::git_args(folder.string(), rest);
        command.timeout = std::chrono::seconds(10);
        auto ran = proc::run(command);
        // A git that can't start, or that exits with an error, ends the run. Its time would say
        // nothing about the real cost and would spoil the floor.
        if (!ran || !ran->success()) {
            std::fprintf(stderr, "git failed in the floor\n");
            std::exit(1);
        }
    }
    return ms_since(start);
}

// `rounds` probes from one coroutine, each timed alone, in microseconds.
rt::Task<std::vector<double>> cached_rounds(fs::path folder, probe::Setup setup, int rounds) {
    std::vector<double> times;
    // All rounds run inside one block_on. Handing each probe to the runtime separately would add
    // that hand-over to every sample, which matters against a goal of 50 microseconds.
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        auto probing = probe::probe(folder, "repo", setup);
        co_await std::move(probing);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_return times;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--rounds") rounds = std::max(5, std::atoi(argv[i + 1]));
    }

    // One folder holds the repository and its worktree; the other is the only directory in which
    // programs are looked up.
    vesparol_testkit::TempHome work;
    vesparol_testkit::TempHome bin;
    auto repo = vesparol_testkit::GitRepo::init(work.path() / "app");
    auto task = repo.add_worktree(work.path() / "app.worktrees" / "t1", "t1");
    task.commit("task work", "task.txt", "1");

    // Program lookup sees only git: docker and lsof are absent, and no login shell helps.
    const fs::path git = bin.path() / "git";
    // The floor runs git through this same link, so both sides start the same program.
    fs::create_symlink("/usr/bin/git", git);
    ::unsetenv("HOME");
    ::setenv("SHELL", "/bin/false", 1);
    programs::Seams seams;
    seams.search_base = {.system_dirs = {bin.path()}, .cursor_app = {}, .vscode_app = {}, .zed_app = {}};
    auto lookup = std::make_shared<const programs::Lookup>(seams);

    rt::Runtime runtime;
    probe::Setup setup;
    setup.programs = lookup;
    setup.log = [](std::string_view) {};

    std::vector<double> uncached, floor;
    // Floor and probe take turns, so a change in the machine's load reaches both.
    for (int i = 0; i < rounds; ++i) {
        floor.push_back(git_floor(git, task.path()));
        // A new, empty cache every round; with a shared one, rounds after the first could be
        // answered from it.
        setup.cache = std::make_shared<probe::Cache>();
        const auto start = Clock::now();
        auto result = block_on(runtime, probe::probe(task.path(), "repo", setup));
        uncached.push_back(ms_since(start));
        // A probe without git data did less work than the floor, so its time must not be counted
        // as a success.
        if (result["git"].is_null()) {
            std::fprintf(stderr, "the probe found no git: %s\n", result.dump().c_str());
            return 1;
        }
    }
    const double median = percentile(uncached, 0.5);
    const double p95 = percentile(uncached, 0.95);
    const double floor_median = percentile(floor, 0.5);

    // One untimed probe fills a new cache. The timed rounds get a copy of the setup that points to
    // the same cache, so they find that entry.
    setup.cache = std::make_shared<probe::Cache>();
    block_on(runtime, probe::probe(task.path(), "repo", setup));
    auto cached = block_on(runtime, cached_rounds(task.path(), setup, 10'000));
    const double cached_median = percentile(cached, 0.5);
    runtime.stop();

    // Both limits apply, and the tighter one decides. A floor of 40 ms allows up to 70 ms, while
    // with a floor of 130 ms the median must still stay under 150 ms.
    const bool median_ok = median < 150 && median <= floor_median + 30;
    const bool p95_ok = p95 < 300;
    const bool cached_ok = cached_median < 50;
    std::printf("uncached probe, median of %d: %.1f ms, floor of three git commands %.1f ms   "
                "(goal: under 150 ms and within the floor plus 30 ms)  %s\n",
                rounds, median, floor_median, verdict(median_ok).c_str());
    std::printf("uncached probe, p95 of %d: %.1f ms   (goal: under 300 ms)  %s\n", rounds, p95,
                verdict(p95_ok).c_str());
    std::printf("cached probe, median of 10000: %.1f us   (goal: under 50 us)  %s\n", cached_median,
                verdict(cached_ok).c_str());
    return median_ok && p95_ok && cached_ok ? 0 : 3;
}
