// The window's live session rows, `agents::sessions`, over two hosted workspaces of 50 chats
// each, every chat with a live agent session in its manager's table.
//
// Rows: the median of a whole gathering beside the median of the two managers' statuses
// alone. Goal: median under 5 ms.
// Held: the same gathering while one manager's state lock is held elsewhere, which must not
// wait for it. Goal: median under 5 ms.
//
// Prints each figure beside its goal with "ok" or "MISSED"; exits 3 when a goal is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/agent/manager.hpp"
#include "src/agents.hpp"
#include "testkit/block_on.hpp"
#include "testkit/host_rig.hpp"
#include "testkit/manager_session.hpp"

namespace agent = vesparol_agent_host::agent;
namespace agents = vesparol_helper::agents;
namespace rt = vesparol_agent_host::rt;
using vesparol_testkit::block_on;

namespace {

constexpr int kChats = 50;
constexpr int kCalls = 200;
constexpr double kGoalMs = 5;

using Clock = std::chrono::steady_clock;

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// A started host with its chats, each holding a session its manager lists, registered as
// the hosting loop registers it.
void load(vesparol_testkit::HostRig& rig, const std::string& folder) {
    rig.start();
    std::vector<std::string> ids;
    for (int i = 0; i < kChats; ++i) {
        auto chat = rig.run(rig.host()->workspace_chat(fmt::format("{}-s{}", folder, i)));
        std::string id = fmt::format("{}-as{}", folder, i);
        chat->session()->with([&](vesparol_agent_host::session::SessionState& state) noexcept { state.session_id = id; });
        ids.push_back(id);
    }
    rig.run(vesparol_testkit::add_manager_sessions(rig.manager(), ids, agent::RuntimeKey::of("claude", "fable", ""), false));
    agents::hosting(rig.workspace().address(), agents::Hosted{folder, rig.host(), rig.manager()});
}

template <class F>
double median_ms(F&& call) {
    std::vector<double> took;
    for (int i = 0; i < kCalls; ++i) {
        const auto start = Clock::now();
        call();
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

}  // namespace

int main() {
    // Program lookup asks no login shell, which may take seconds at the end.
    ::setenv("SHELL", "/bin/false", 1);
    vesparol_testkit::HostRig one;
    vesparol_testkit::HostRig two;
    load(one, "one");
    load(two, "two");
    rt::Runtime window(rt::RuntimeSizes{1, 1});

    const std::size_t expected = 2 * kChats;
    bool complete = true;
    auto gather = [&] {
        auto rows = block_on(window, agents::sessions());
        if (rows.size() != expected) complete = false;
    };
    const double statuses = median_ms([&] {
        one.manager()->status();
        two.manager()->status();
    });
    const double rows = median_ms(gather);

    auto held = one.run(one.manager()->lock_state());
    const double while_held = median_ms(gather);
    const bool answered_busy = one.manager()->status().contains("busy");
    held.unlock();

    agents::not_hosting(one.workspace().address());
    agents::not_hosting(two.workspace().address());
    one.stop();
    two.stop();
    window.stop();

    if (!complete || !answered_busy) {
        std::fprintf(stderr, "the gathering gave the wrong rows or the held manager was not busy\n");
        return 1;
    }
    const bool rows_ok = rows < kGoalMs;
    const bool held_ok = while_held < kGoalMs;
    std::printf("agents::sessions over 2 hosted workspaces x %d chats: median %.3f ms (the two statuses alone %.3f ms; goal under %.0f ms) %s\n",
                kChats, rows, statuses, kGoalMs, verdict(rows_ok).c_str());
    std::printf("agents::sessions with one manager's lock held: median %.3f ms (goal under %.0f ms) %s\n", while_held,
                kGoalMs, verdict(held_ok).c_str());
    return rows_ok && held_ok ? 0 : 3;
}
