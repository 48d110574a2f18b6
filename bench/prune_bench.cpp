// The turn-end prune's benchmark: what every turn pays in a repository where nothing has
// landed. A small repository with one task worktree, the connection manager without
// adapters and a backend client on the fake workspace. Prints the median of
// `setup::prune_landed_worktrees` beside its goal (under 20 ms) and the requests the
// workspace saw (goal: none). Exits 0 when every goal is met, 3 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/setup.hpp"
#include "agent-host/src/worktree/worktree.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace pb = vesparol_agent_host::pb;
namespace rt = vesparol_agent_host::rt;
namespace setup = vesparol_agent_host::setup;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesparol_testkit::block_on;

// Takes its own copy because it sorts. The index is cut down to a whole number, so 200 values at p
// = 0.5 give 99.5, then 99, the lower of the two middle values. The empty check comes first
// because `size() - 1` would wrap around on an empty vector.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

// Being `noreturn`, it lets main dereference a result straight after its error check. Exit code 1
// keeps a broken setup apart from a missed goal, which is 3.
[[noreturn]] void fail(std::string_view what, std::string_view why) {
    std::fprintf(stderr, "%.*s failed: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
                 why.data());
    std::exit(1);
}

// The parameters are taken by value so the coroutine's frame owns them across suspensions. The
// clock starts inside the task, so handing the task to the runtime is not counted.
rt::Task<double> timed_prune(fs::path folder, std::shared_ptr<pb::Pb> client,
                             std::shared_ptr<agent::AgentManager> manager) {
    auto start = Clock::now();
    auto pruning = setup::prune_landed_worktrees(folder, client, manager);
    auto removed = co_await std::move(pruning);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A removal would mean this round measured different work, and later rounds would no longer
    // have the worktree they are given.
    if (!removed.empty()) fail("the prune", "it removed a worktree");
    co_return ms;
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    int rounds = 200;
    // Arguments are read in pairs, so a lone trailing flag is ignored. Text that is no number
    // becomes 0 and is raised to the minimum: both `--rounds x` and `--rounds 3` run 10 rounds.
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string_view(argv[i]) == "--rounds") rounds = std::max(10, std::atoi(argv[i + 1]));

    // The machine's git configuration stays out of the measured git.
    vesparol_testkit::ScopedEnv env;
    // Has to be set before the repository below is created, so that git sees it from its first
    // call.
    env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
    vesparol_testkit::TempHome home;
    // `canonical` needs an existing path, so it resolves the home first and the new folders are
    // appended afterwards.
    const fs::path main_path = fs::canonical(home.path()) / "src" / "app";
    auto repo = vesparol_testkit::GitRepo::init(main_path);
    auto task = agent::worktree::ensure(main_path, "", "task/one");
    if (!task) fail("the task worktree", task.error());

    vesparol_testkit::FakeWorkspace workspace;
    workspace.add_collection("settings", {{{"id", "s1"}, {"git_keep_task_branches", false}}});
    vesparol_testkit::TempHome data;
    rt::Runtime runtime;
    auto [events, received] = rt::channel<agent::AgentEvent>();
    auto options = agent::ManagerOptions::standard(data.path());
    options.log = [](std::string_view) {};
    auto manager = agent::AgentManager::create(runtime, events, data.path(), options);
    auto source = vesparol_testkit::FakeSessionSource::minting(workspace, "u1");
    auto client = block_on(runtime, pb::Pb::connect(workspace.address(), source));
    if (!client) fail("the backend client", client.error());

    // Ten unrecorded rounds let caches and first-use costs settle before the samples are taken.
    for (int i = 0; i < 10; ++i) block_on(runtime, timed_prune(task->path, *client, manager));
    std::vector<double> prune_ms;
    for (int i = 0; i < rounds; ++i) prune_ms.push_back(block_on(runtime, timed_prune(task->path, *client, manager)));
    block_on(runtime, manager->shutdown());

    const double median = percentile(prune_ms, 0.5);
    // The count is read once and never reset, so it also covers connecting, the unrecorded rounds
    // and the shutdown.
    const std::size_t requests = workspace.requests().size();
    const bool median_ok = median < 20.0;
    const bool quiet_ok = requests == 0;
    std::printf("turn-end prune without landed records, median of %d: %.3f ms   (goal: under 20 ms)  %s\n", rounds,
                median, verdict(median_ok).c_str());
    std::printf("backend requests during the prunes: %zu   (goal: none)  %s\n", requests, verdict(quiet_ok).c_str());
    runtime.stop();
    return median_ok && quiet_ok ? 0 : 3;
}
