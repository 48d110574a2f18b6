#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent-host/src/awake.hpp"

namespace awake = vesparol_agent_host::awake;
using namespace std::chrono_literals;

namespace {

// A guard that only records what happens to it.
struct GuardLog {
    std::atomic<int> started{0};
    std::atomic<int> released{0};
    std::atomic<bool> alive{true};
    std::atomic<bool> fail{false};
};

class FakeGuard : public awake::AwakeGuard {
public:
    explicit FakeGuard(std::shared_ptr<GuardLog> log) : log_(std::move(log)) {}
    void release() override { ++log_->released; }
    bool running() override { return log_->alive; }

private:
    std::shared_ptr<GuardLog> log_;
};

struct Counter {
    std::shared_ptr<GuardLog> log = std::make_shared<GuardLog>();
    std::vector<std::string> warnings;
    std::shared_ptr<awake::KeepAwake> keep = awake::KeepAwake::make(
        [log = log](pid_t pid) -> std::expected<std::unique_ptr<awake::AwakeGuard>, std::string> {
            EXPECT_EQ(pid, ::getpid());
            if (log->fail) return std::unexpected(std::string("Failed to connect to bus"));
            ++log->started;
            return std::make_unique<FakeGuard>(log);
        },
        [this](std::string_view line) { warnings.emplace_back(line); });
};

TEST(KeepAwake, OverlappingHoldsShareOneGuardThatEndsWithTheLater) {
    Counter c;
    std::optional<awake::TurnHold> first = c.keep->hold_turn(true);
    EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
    std::optional<awake::TurnHold> second = c.keep->hold_turn(true);
    EXPECT_EQ(c.keep->state(), (awake::State{2, true}));
    EXPECT_EQ(c.log->started, 1);

    first.reset();
    EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
    EXPECT_EQ(c.log->released, 0);
    second.reset();
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
    EXPECT_EQ(c.log->released, 1);

    // The next first hold starts a new guard.
    awake::TurnHold again = c.keep->hold_turn(true);
    EXPECT_EQ(c.log->started, 2);
    EXPECT_TRUE(c.warnings.empty());
}

TEST(KeepAwake, AHoldWithoutHoldingCountsNothing) {
    Counter c;
    {
        awake::TurnHold none = c.keep->hold_turn(false);
        EXPECT_FALSE(none.holding());
        EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
        awake::TurnHold held = c.keep->hold_turn(true);
        awake::TurnHold moved = std::move(held);
        EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
    }
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
    EXPECT_EQ(c.log->started, 1);
    EXPECT_EQ(c.log->released, 1);
    EXPECT_EQ(c.keep->end(), (awake::State{0, false}));
}

TEST(KeepAwake, TheSettingDecidesWhetherATurnHolds) {
    Counter c;
    vesparol_agent_host::env::HostSettings settings;
    settings.keep_awake = false;
    EXPECT_FALSE(awake::hold_if_asked(settings, c.keep));
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
    EXPECT_EQ(c.log->started, 0);
    settings.keep_awake = true;
    {
        auto hold = awake::hold_if_asked(settings, c.keep);
        ASSERT_TRUE(hold);
        EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
    }
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
}

TEST(KeepAwake, AGuardThatCannotStartWarnsOnceAndHoldsStillCount) {
    Counter c;
    c.log->fail = true;
    {
        awake::TurnHold a = c.keep->hold_turn(true);
        awake::TurnHold b = c.keep->hold_turn(true);
        EXPECT_EQ(c.keep->state(), (awake::State{2, false}));
    }
    { awake::TurnHold again = c.keep->hold_turn(true); }
    EXPECT_EQ(c.warnings, std::vector<std::string>{"[vesparol] could not keep the computer awake: Failed to connect to bus\n"});

    // Tried again at the next first hold.
    c.log->fail = false;
    awake::TurnHold works = c.keep->hold_turn(true);
    EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
}

TEST(KeepAwake, AGuardThatDiedNoLongerCountsAsHolding) {
    Counter c;
    awake::TurnHold hold = c.keep->hold_turn(true);
    c.log->alive = false;
    EXPECT_EQ(c.keep->state(), (awake::State{1, false}));
}

TEST(KeepAwake, ConcurrentHoldsStartOneGuard) {
    Counter c;
    std::vector<std::thread> turns;
    for (int i = 0; i < 8; ++i)
        turns.emplace_back([&] {
            for (int j = 0; j < 50; ++j) awake::TurnHold hold = c.keep->hold_turn(true);
        });
    awake::TurnHold outer = c.keep->hold_turn(true);
    int started_with_outer = c.log->started;
    for (auto& t : turns) t.join();
    EXPECT_EQ(c.log->started, started_with_outer);
    EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
}

TEST(GuardCommands, ArgumentListsAreExact) {
    awake::GuardCommand caffeinate = awake::caffeinate_command(4242);
    EXPECT_EQ(caffeinate.program, "caffeinate");
    EXPECT_EQ(caffeinate.args, (std::vector<std::string>{"-i", "-w", "4242"}));
    awake::GuardCommand inhibit = awake::inhibit_command(4242);
    EXPECT_EQ(inhibit.program, "systemd-inhibit");
    EXPECT_EQ(inhibit.args, (std::vector<std::string>{"--what=idle", "--who=Vesparol Helper", "--why=An agent is working",
                                                      "--mode=block", "tail", "--pid=4242", "-f", "/dev/null"}));
}

TEST(ChildGuards, AProgramThatEndsWhileSettlingDidNotStart) {
    auto said = awake::start_guard({"sh", {"-c", "echo '  no bus here ' >&2; exit 1"}}, 5s);
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error(), "no bus here");
    auto quiet = awake::start_guard({"sh", {"-c", "exit 3"}}, 5s);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), "sh ended at once (exit status: 3)");
    auto missing = awake::start_guard({"/nonexistent/caffeinate", {}}, 5s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("could not start /nonexistent/caffeinate: ")) << missing.error();
}

TEST(ChildGuards, ARunningGuardIsReleasedWithItsGroup) {
    auto guard = awake::start_guard({"sh", {"-c", "sleep 30 & wait"}}, 50ms);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_TRUE((*guard)->running());
    (*guard)->release();
    EXPECT_FALSE((*guard)->running());
}

TEST(ChildGuards, AGuardThatDiesLaterStopsRunning) {
    auto guard = awake::start_guard({"sh", {"-c", "sleep 0.3"}}, 20ms);
    ASSERT_TRUE(guard) << guard.error();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((*guard)->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE((*guard)->running());
}

TEST(ChildGuards, ThePlatformGuardIsHeldOnlyWhileItRuns) {
    // Whatever this machine offers: either a running guard or a failure with a text.
    std::vector<std::string> warnings;
    auto keep = awake::KeepAwake::make([](pid_t pid) { return awake::spawn_platform_guard(pid, {.settle = 300ms}); },
                                       [&](std::string_view line) { warnings.emplace_back(line); });
    awake::TurnHold hold = keep->hold_turn(true);
    awake::State state = keep->state();
    EXPECT_EQ(state.holds, 1u);
    EXPECT_EQ(state.guarded, warnings.empty());
    if (!warnings.empty()) {
        EXPECT_TRUE(warnings[0].starts_with("[vesparol] could not keep the computer awake: ")) << warnings[0];
        EXPECT_GT(warnings[0].size(), std::string_view("[vesparol] could not keep the computer awake: \n").size());
    }
}

}  // namespace

namespace {

// An embedder that asks for keep-awake or not; its other answers are never read here.
class SettingsOnlyEnv : public vesparol_agent_host::env::HostEnv {
public:
    explicit SettingsOnlyEnv(bool keep_awake) : keep_awake_(keep_awake) {}
    std::optional<std::string> gemini_key() override { return std::nullopt; }
    vesparol_agent_host::env::HostSettings settings() override {
        vesparol_agent_host::env::HostSettings s;
        s.keep_awake = keep_awake_;
        return s;
    }
    std::string machine_name() override { return "test"; }
    std::optional<std::string> agent_token(const std::string&, const std::string&) override { return std::nullopt; }
    std::expected<void, std::string> set_agent_token(const std::string&, const std::string&,
                                                     const std::string&) override {
        return {};
    }
    void clear_agent_token(const std::string&, const std::string&) override {}
    std::uint32_t running_elsewhere() override { return 0; }
    std::optional<std::map<std::string, std::string>> root_overrides() override { return std::nullopt; }

private:
    bool keep_awake_;
};

TEST(HostEnvKeepAwake, AnEmbedderThatDoesNotAskHoldsNothing) {
    SettingsOnlyEnv env(false);
    EXPECT_FALSE(env.hold_awake());
    EXPECT_FALSE(env.holding_awake());
}

}  // namespace
