// The idle-adapter sweep of the reaper and the close of a stopped host's manager.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/tests/agent/manager_fixture.hpp"
#include "testkit/block_on.hpp"
#include "testkit/process_helpers.hpp"

namespace {

using namespace std::chrono_literals;
namespace agent = vesparol_agent_host::agent;
using agent::Json;
using agent::RuntimeKey;
using vesparol_testkit::block_on;
using vesparol_testkit::process_dead;
using ManagerClose = vesparol_agent_host::manager_testing::ManagerFixture;

// An initialize reply announcing that sessions can be closed. Being the last-used key spares an
// adapter together with this ability.
constexpr const char* kClosesSessions =
    R"({"methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"close":{}}}}}}})";

// Three of the four adapters have one reason each to stay, so a sweep that ignores any of those
// reasons closes more than the codex one.
TEST_F(ManagerClose, IdleAdaptersCloseUnlessBusySparedOrRecentlyUsed) {
    fake("claude-agent-acp", Json::parse(kClosesSessions));
    auto& codex = fake("codex-acp");
    const RuntimeKey spared = RuntimeKey::of("claude", "m0", "");
    const RuntimeKey busy = RuntimeKey::of("claude", "m1", "");
    const RuntimeKey fresh = RuntimeKey::of("claude", "m2", "");
    const RuntimeKey idle = RuntimeKey::of("codex", "", "");
    for (const auto& key : {spared, busy, fresh, idle}) ASSERT_TRUE(ensure(key));
    add_session("s-busy", busy, true);
    // The adapter used last closes sessions: closing it would cost them.
    edit_state([&](agent::ManagerState& state) { state.last_key = spared; });
    // The idle time reaches exactly the limit passed to the sweep, which already counts as
    // expired. The second ensure of the fresh key must follow this step, because that use is what
    // restarts its idle time.
    advance(1200s);
    ASSERT_TRUE(ensure(fresh));

    block_on(runtime_, manager().close_adapters_idle_for(1200s));
    EXPECT_EQ(agent_lines(), std::vector<std::string>{"[vesparol agent] closing the idle codex adapter"});
    EXPECT_EQ(resident(), 3u);
    ASSERT_EQ(codex.starts().size(), 1u);
    // Checked without waiting: the sweep may finish only once the process has ended.
    EXPECT_TRUE(process_dead(codex.starts().front()["pid"].get<int>()));
    // Idle less than the limit: nothing more goes.
    block_on(runtime_, manager().close_adapters_idle_for(1200s));
    EXPECT_EQ(resident(), 3u);
}

TEST_F(ManagerClose, AfterCloseNoAdapterStartsWhileAShutDownLetsThemStartAgain) {
    struct Case {
        const char* name;
        bool close;
    };
    auto& claude = fake("claude-agent-acp");
    for (const Case& c : {Case{"shut down", false}, Case{"closed", true}}) {
        SCOPED_TRACE(c.name);
        // Each case needs its own manager, since a closed one stays closed. The fake is shared and
        // its list of starts keeps growing, hence back() and the count taken before the next
        // attempt.
        restart_manager();
        ASSERT_TRUE(ensure(RuntimeKey::of("claude", "", "")));
        const int pid = claude.starts().back()["pid"].get<int>();
        block_on(runtime_, c.close ? manager().close() : manager().shutdown());
        EXPECT_TRUE(process_dead(pid));
        const std::size_t started = claude.starts().size();
        auto again = ensure(RuntimeKey::of("claude", "", ""));
        if (c.close) {
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error(), "the agent host has stopped");
            // An unchanged count shows that the refusal comes before any process is launched, not
            // after one was started and ended again.
            EXPECT_EQ(claude.starts().size(), started);
        } else {
            EXPECT_TRUE(again.has_value());
        }
    }
}

}  // namespace
