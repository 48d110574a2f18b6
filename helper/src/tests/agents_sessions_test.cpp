// The window's live session rows across the workspaces this process hosts, and the
// connection manager's status they are built from.

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/agent/manager.hpp"
#include "src/agents.hpp"
#include "testkit/host_rig.hpp"
#include "testkit/manager_session.hpp"
#include "testkit/wait.hpp"

namespace {

namespace agents = vesparol_helper::agents;
namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
using agents::Json;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::HostRig;

// A started host registered as the hosting loop registers it, and taken off at the end.
struct HostedWorkspace {
    explicit HostedWorkspace(std::string folder) : folder(std::move(folder)) {
        rig.start();
        // The rig is started first, since the entry takes its host and manager. The member is
        // named through this-> because the parameter of the same name has already been moved from.
        agents::hosting(address(), agents::Hosted{this->folder, rig.host(), rig.manager()});
    }
    ~HostedWorkspace() {
        // The entry goes before the host stops, so nobody gathering rows can still reach it
        // through the registry while it shuts down.
        agents::not_hosting(address());
        if (rig.running()) rig.stop();
    }
    std::string address() { return rig.workspace().address(); }
    // Returns the lock on the manager's state under which the session was added. A caller that
    // ignores the result gives the lock up at once; one that keeps it makes the manager look busy
    // until unlock().
    agent::StateLock add(const std::string& id, const std::string& brand, bool busy = false) {
        return rig.run(vesparol_testkit::add_manager_sessions(rig.manager(), {id}, agent::RuntimeKey::of(brand, "", ""), busy));
    }

    std::string folder;
    HostRig rig;
};

class LiveRows : public testing::Test {
protected:
    void SetUp() override {
        // Without what the fake agent needs to run, the tests are skipped with the reason instead
        // of failing.
        if (auto missing = FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
    }
    // Gathered from a run time of the test's, as the window does from its own.
    std::vector<agents::AgentSession> rows() { return vesparol_testkit::block_on(runtime, agents::sessions()); }
    // Joins the workspace label and the session id, so that one comparison covers both the order
    // of the rows and where each belongs.
    static std::vector<std::string> ids(const std::vector<agents::AgentSession>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.workspace_id + "/" + row.session.id);
        return out;
    }

    // Program lookup asks no login shell, which may take seconds.
    vesparol_testkit::ScopedEnv shell{"SHELL", "/bin/false"};
    rt::Runtime runtime{rt::RuntimeSizes{1, 1}};
};

TEST_F(LiveRows, EveryHostedWorkspaceInAddressOrderEachRowLabelled) {
    EXPECT_TRUE(rows().empty()) << "nothing hosted";
    HostedWorkspace one("one");
    HostedWorkspace two("two");
    one.add("a-idle", "codex", false);
    one.add("b-busy", "claude", true);
    two.add("c-idle", "grok", false);

    auto listed = rows();
    // The addresses are only known once the rigs run, so the expected order is worked out here. If
    // one's address sorts first, the list is one/b-busy, one/a-idle, two/c-idle; otherwise two's
    // row leads.
    const bool one_first = one.address() < two.address();
    // The busy session comes before the idle one, although it was added later and its id sorts
    // after.
    std::vector<std::string> of_one{"one/b-busy", "one/a-idle"};
    std::vector<std::string> of_two{"two/c-idle"};
    std::vector<std::string> expected = one_first ? of_one : of_two;
    for (const auto& id : one_first ? of_two : of_one) expected.push_back(id);
    EXPECT_EQ(ids(listed), expected);
    for (const auto& row : listed)
        EXPECT_EQ(row.workspace, row.workspace_id == "one" ? one.address() : two.address()) << row.session.id;

    auto written = agents::agent_session_json(listed[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"workspace", "workspace_id", "id", "kind", "thread_id", "card_id",
                                              "board_id", "card_key", "title", "agent_id", "agent_name", "brand",
                                              "tool", "model", "effort", "since", "doing", "tokens", "busy", "lane"}));

    // Hosting stops for one: its rows are gone from the next answer.
    agents::not_hosting(one.address());
    // The first rig is still running with its sessions; leaving the registry is enough to drop its
    // rows.
    EXPECT_EQ(ids(rows()), of_two);
}

TEST_F(LiveRows, AManagerBusyElsewhereAnswersItsLastStatusWithoutWaiting) {
    HostedWorkspace one("one");
    HostedWorkspace two("two");
    one.add("first", "claude", false);
    two.add("other", "codex", false);
    // This call is more than a check: it gives each manager a last status to fall back on. Without
    // it there would be no earlier status containing "first" to answer from below.
    ASSERT_EQ(rows().size(), 2u) << "each manager's status is now its last one";
    // While one's state lock is held the call still ends, and one's rows are its last
    // status's: the session added under that lock is not among them.
    auto held = one.add("second", "claude");
    EXPECT_EQ(ids(rows()), (std::vector<std::string>{one.address() < two.address() ? "one/first" : "two/other",
                                                     one.address() < two.address() ? "two/other" : "one/first"}));
    // While the lock is held the manager returns its earlier status with a busy member added at
    // the end. A status read afresh has no such member, as the other manager shows.
    Json busy = one.rig.manager()->status();
    std::string last_key;
    for (const auto& [key, value] : busy.items()) last_key = key;
    EXPECT_EQ(last_key, "busy");
    EXPECT_EQ(busy["busy"], true);
    EXPECT_FALSE(two.rig.manager()->status().contains("busy"));

    held.unlock();
    // With the lock free the status is read anew, so the session added under the lock now appears.
    auto fresh = ids(rows());
    EXPECT_NE(std::find(fresh.begin(), fresh.end(), "one/second"), fresh.end());
    EXPECT_FALSE(one.rig.manager()->status().contains("busy"));
}

TEST_F(LiveRows, AConnectionWhoseAgentStreamEndedLeavesTheStatus) {
    HostedWorkspace one("one");
    auto manager = one.rig.manager();
    // Connecting starts a real agent process, whose pid the fake agent records and which is killed
    // below.
    auto connected = one.rig.run(manager->connect(agent::RuntimeKey::of("claude", "fable", "")));
    ASSERT_TRUE(connected) << connected.error();
    Json status = manager->status();
    ASSERT_EQ(status["runtimes"].size(), 1u);
    EXPECT_EQ(status["running"], true);
    EXPECT_TRUE(status.contains("agent_info"));

    ::kill(one.rig.agent().starts().back()["pid"].get<int>(), SIGKILL);
    // The manager notices the end of the agent's output some time after the kill, so the status is
    // polled instead of read once.
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return manager->status()["running"] == false; }));
    // The earlier value was a copy from before the kill and has to be fetched again. With no
    // connection left, the members that describe a chosen one are absent, not null.
    status = manager->status();
    EXPECT_TRUE(status["runtimes"].empty());
    EXPECT_FALSE(status.contains("agent_info")) << "no connection: none is chosen";
    EXPECT_FALSE(status.contains("last_stderr"));
}

}  // namespace
