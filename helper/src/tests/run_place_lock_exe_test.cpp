// One process per place, through the built executable: two `run`s started together never
// both serve a place, and a killed one leaves nothing that keeps the next from starting.

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/status.hpp"
#include "src/tests/helper_process.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace config = vesparol_helper::config;
namespace status = vesparol_helper::status;
using namespace vesparol_helper::run_testing;
using vesparol_helper::exe_testing::helper_environment;
using vesparol_helper::exe_testing::HelperProcess;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::TempHome;

const std::string kHeldText = "Another helper on this computer already takes jobs from these workspaces: stop it first.";

// One home, one paired place, one workspace, and two `run`s started at the same moment.
struct Pair {
    TempHome home, person;
    FakeWorkspace ws;
    config::Place place{};
    std::unique_ptr<HelperProcess> first, second;

    Pair() {
        script_workspace(ws);
        place = pair_place(home.path(), "acme", ws.address());
    }
    void start() {
        auto env = helper_environment(home.path(), person.path());
        first = std::make_unique<HelperProcess>(std::vector<std::string>{"run"}, env);
        second = std::make_unique<HelperProcess>(std::vector<std::string>{"run"}, env);
    }
};

TEST(PlaceLock, TwentyPairsStartedTogetherNeverBothServe) {
    // Five rounds of four pairs, so a small machine is busy but not swamped.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<Pair>> pairs;
        for (int i = 0; i < 4; ++i) pairs.push_back(std::make_unique<Pair>());
        for (auto& pair : pairs) pair->start();
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", pair " << i);
            Pair& pair = *pairs[i];
            // Exactly one of the two ends, at once, with the held-elsewhere code and text.
            ASSERT_TRUE(wait_until([&] { return !pair.first->running() || !pair.second->running(); }, 30s))
                << "both serve one place";
            HelperProcess& lost = pair.first->running() ? *pair.second : *pair.first;
            HelperProcess& won = pair.first->running() ? *pair.first : *pair.second;
            EXPECT_EQ(lost.wait(), 4);
            EXPECT_TRUE(lost.lines().wait_for(kHeldText, 1, 5s));
            ASSERT_TRUE(wait_until(
                [&] {
                    auto s = status::read(pair.place.dir);
                    return s && s->state == "online" && s->pid == static_cast<std::uint32_t>(won.pid());
                },
                30s));
            EXPECT_TRUE(won.running());
            EXPECT_EQ(won.end_with(SIGTERM), 130);
            pair.ws.release();
        }
    }
}

TEST(PlaceLock, AKilledRunLeavesNothingThatKeepsTheNextFromStarting) {
    TempHome home, person;
    FakeWorkspace ws;
    script_workspace(ws);
    auto place = pair_place(home.path(), "acme", ws.address());
    auto env = helper_environment(home.path(), person.path());
    auto online_as = [&](HelperProcess& helper) {
        return wait_until(
            [&] {
                auto s = status::read(place.dir);
                return s && s->state == "online" && s->pid == static_cast<std::uint32_t>(helper.pid());
            },
            30s);
    };

    HelperProcess crashed({"run"}, env);
    ASSERT_TRUE(online_as(crashed));
    EXPECT_EQ(crashed.end_with(SIGKILL), -SIGKILL);
    // Its record still reads live for the next 46 s; only the lock it held is gone.
    auto left = status::read(place.dir);
    ASSERT_TRUE(left.has_value());
    ASSERT_TRUE(left->live());

    HelperProcess next({"run"}, env);
    EXPECT_TRUE(online_as(next)) << "the next run did not take the place over";
    EXPECT_TRUE(next.running());
    EXPECT_EQ(next.end_with(SIGTERM), 130);
    ws.release();
}

}  // namespace
