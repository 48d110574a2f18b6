// The manager's reaps: the adapters it holds are never stopped, even when they carry the
// marker and name a removed folder.

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/tests/agent/manager_fixture.hpp"
#include "common/proc.hpp"
#include "testkit/block_on.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = vesparol_common::proc;
using vesparol_agent_host::agent::RuntimeKey;
using vesparol_testkit::block_on;
using vesparol_testkit::process_dead;
using vesparol_testkit::TempHome;
using vesparol_testkit::wait_until;

using Manager = vesparol_agent_host::manager_testing::ManagerFixture;

// Sets two candidates side by side: the adapter, whose environment names the removed folder, and a
// shell with its sleep, left as if by a task. The reap must stop the second pair and pass over the
// adapter because the manager holds it.
TEST_F(Manager, AReapStopsWhatATaskLeftButNeverAnAdapter) {
    TempHome worktrees;
    const fs::path removed = worktrees.path() / "app.worktrees" / "t1";
    // Every adapter started from now on carries this in its environment, after its marker.
    env_.set("REAP_TEST_PLACE", (removed / "web").string());
    auto& claude = fake("claude-agent-acp");
    ASSERT_TRUE(ensure(RuntimeKey::of("claude", "", "")));
    const pid_t adapter = claude.starts().back()["pid"].get<pid_t>();

    // The ":" after the sleep keeps the shell from replacing itself with it, so there are two
    // processes to stop. The words after the script become $0 and $1, which puts the removed
    // folder on the shell's command line.
    proc::SpawnRequest request{.program = "/bin/sh", .args = {"-c", "sleep 300; :", "left-behind", (removed / "job").string()},
                               .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "VESPAROL_AGENT_HOST=1"}};
    auto left = proc::spawn(request);
    ASSERT_TRUE(left.has_value());
    // Its sleep has started, so that the listing holds both.
    const std::string children = "/proc/" + std::to_string(left->pid) + "/task/" + std::to_string(left->pid) + "/children";
    EXPECT_TRUE(wait_until([&] {
        // Opened afresh on each try, since the list is empty until the shell has forked; one pid
        // is enough.
        std::ifstream in(children);
        std::string first;
        return static_cast<bool>(in >> first);
    }));

    manager().start_reap({removed});
    // The reap runs in the background, so its end is awaited before its effects are checked.
    block_on(runtime_, manager_->reaps_ended());

    EXPECT_TRUE(wait_until([&] { return process_dead(left->pid); }));
    // Keeps waitpid from blocking for the length of the sleep when the reap missed the shell. The
    // SIGTERM check below still fails then, as the shell died of SIGKILL.
    if (!process_dead(left->pid)) ::kill(left->pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(left->pid, &status, 0), left->pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(process_dead(adapter));
    EXPECT_EQ(resident(), 1u);
    EXPECT_EQ(agent_lines(), (std::vector<std::string>{
                                 "[vesparol agent] stopping 2 process(es) a task left running in its removed worktree"}));
}

}  // namespace
