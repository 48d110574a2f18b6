/*
 * Drives the counted holds that keep the computer awake and the guard behind them, first with a
 * scripted guard and then with real child processes. Counter joins a KeepAwake to fake_start, and
 * the guards made there share one GuardLog, through which a test delays, fails or kills them and
 * reads how many started and were released. The tests compare State, the number of holds beside
 * whether a guard runs, as holds begin and end. ChildGuards runs shell commands through
 * start_guard, and the last test asks an embedder's settings.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent-host/src/awake.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "testkit/block_on.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"

namespace awake = vesparol_agent_host::awake;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;
using vesparol_testkit::block_on;
using vesparol_testkit::wait_until;

namespace {

// A guard that only records what happens to it.
struct GuardLog {
    std::atomic<int> started{0};
    // Counts calls of release(), not destroyed guards, so a total equal to started means no guard
    // was left unreleased.
    std::atomic<int> released{0};
    std::atomic<bool> alive{true};
    std::atomic<bool> fail{false};
    // When set, a start waits for a notice first (never one when none comes).
    std::atomic<bool> hold_starts{false};
    rt::Notify go;
};

class FakeGuard : public awake::AwakeGuard {
public:
    explicit FakeGuard(std::shared_ptr<GuardLog> log) : log_(std::move(log)) {}
    void release() override { ++log_->released; }
    bool running() override { return log_->alive; }

private:
    std::shared_ptr<GuardLog> log_;
};

// A start that takes a moment on the run time, as a real one does, so that begins overlap.
rt::Task<awake::Started> fake_start(std::shared_ptr<GuardLog> log, pid_t pid) {
    // A start is handed the pid of this process, which is the one the real guard programs are told
    // to watch.
    EXPECT_EQ(pid, ::getpid());
    if (log->hold_starts) {
        auto go = log->go.notified();
        co_await std::move(go);
    }
    auto pause = vesparol_testkit::sleep_for(1ms);
    co_await std::move(pause);
    // Failing before the count keeps started at the number of guards that were really made.
    if (log->fail) co_return std::unexpected(std::string("Failed to connect to bus"));
    ++log->started;
    co_return std::make_unique<FakeGuard>(log);
}

// Each hold ends at the close of its loop pass, so one call has at most one hold at a time. The
// keep is taken by value, so the coroutine owns a share of it for as long as it runs.
rt::Task<void> hold_repeatedly(std::shared_ptr<awake::KeepAwake> keep, int times) {
    for (int i = 0; i < times; ++i) {
        auto taking = keep->hold_turn(true);
        awake::TurnHold hold = co_await std::move(taking);
    }
}

// Members are destroyed in reverse order: keep goes first, while the run time, the log and the
// list its warning callback reaches through this still exist. That captured pointer also means a
// Counter must not be moved.
struct Counter {
    rt::Runtime runtime;
    std::shared_ptr<GuardLog> log = std::make_shared<GuardLog>();
    std::mutex warnings_mutex;
    std::vector<std::string> warnings;
    std::shared_ptr<awake::KeepAwake> keep = awake::KeepAwake::make(
        [log = log](pid_t pid) { return fake_start(log, pid); },
        [this](std::string_view line) {
            std::lock_guard lock(warnings_mutex);
            warnings.emplace_back(line);
        });

    // Blocks until the hold is given, by which time the guard has started or failed, so a test can
    // check the state on its next line.
    awake::TurnHold hold(bool holding) { return block_on(runtime, keep->hold_turn(holding)); }
};

// The count goes 1, 2, 1, 0. The guard starts on the first step up and is released on the last
// step down, not when the hold that started it ends.
TEST(KeepAwake, OverlappingHoldsShareOneGuardThatEndsWithTheLater) {
    Counter c;
    std::optional<awake::TurnHold> first = c.hold(true);
    EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
    std::optional<awake::TurnHold> second = c.hold(true);
    EXPECT_EQ(c.keep->state(), (awake::State{2, true}));
    EXPECT_EQ(c.log->started, 1);

    first.reset();
    EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
    EXPECT_EQ(c.log->released, 0);
    second.reset();
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
    EXPECT_EQ(c.log->released, 1);

    // The next first hold starts a new guard.
    awake::TurnHold again = c.hold(true);
    EXPECT_EQ(c.log->started, 2);
    EXPECT_TRUE(c.warnings.empty());
}

TEST(KeepAwake, AHoldTakenAtOnceCountsNowAndStartsItsGuardBehind) {
    Counter c;
    c.log->hold_starts = true;
    // Returns without waiting for the start, which could not end yet: the notice is given only
    // further down.
    std::optional<awake::TurnHold> first = c.keep->hold_at_once(c.runtime.executor());
    EXPECT_EQ(c.keep->state(), (awake::State{1, false})) << "counted before the guard runs";
    // Joins the start that is still waiting instead of making a second one, so started is 1 below.
    std::optional<awake::TurnHold> second = c.keep->hold_at_once(c.runtime.executor());
    c.log->go.notify_one();
    ASSERT_TRUE(wait_until([&] { return c.keep->state().guarded; }));
    EXPECT_EQ(c.log->started, 1);
    first.reset();
    second.reset();
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
    EXPECT_EQ(c.log->released, 1);

    // Every hold ended before the guard could start: none starts, or the one that did goes
    // at once.
    std::optional<awake::TurnHold> brief = c.keep->hold_at_once(c.runtime.executor());
    brief.reset();
    c.log->go.notify_one();
    // Both totals stand at 1 from the first part. They stay there if no guard starts for the brief
    // hold, or reach 2 and 2 if one starts and is released.
    ASSERT_TRUE(wait_until([&] { return c.log->started == c.log->released; }));
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
}

TEST(KeepAwake, AHoldWithoutHoldingCountsNothing) {
    Counter c;
    {
        awake::TurnHold none = c.hold(false);
        EXPECT_FALSE(none.holding());
        EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
        awake::TurnHold held = c.hold(true);
        // The move hands over the one count. When both variables go out of scope, held must not
        // give it back a second time.
        awake::TurnHold moved = std::move(held);
        EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
    }
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
    EXPECT_EQ(c.log->started, 1);
    EXPECT_EQ(c.log->released, 1);
    // Ending with no hold left keeps the count at 0 instead of wrapping below it.
    EXPECT_EQ(c.keep->end(), (awake::State{0, false}));
}

TEST(KeepAwake, TheSettingDecidesWhetherATurnHolds) {
    Counter c;
    vesparol_agent_host::env::HostSettings settings;
    settings.keep_awake = false;
    // With the setting off the result is empty and no start is even tried.
    EXPECT_FALSE(block_on(c.runtime, awake::hold_if_asked(settings, c.keep)));
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
    EXPECT_EQ(c.log->started, 0);
    settings.keep_awake = true;
    {
        auto hold = block_on(c.runtime, awake::hold_if_asked(settings, c.keep));
        ASSERT_TRUE(hold);
        EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
    }
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
}

TEST(KeepAwake, AGuardThatCannotStartWarnsOnceAndHoldsStillCount) {
    Counter c;
    c.log->fail = true;
    {
        // The start fails, yet the hold is given and counted, so two of them make 2 holds with no
        // guard.
        awake::TurnHold a = c.hold(true);
        awake::TurnHold b = c.hold(true);
        EXPECT_EQ(c.keep->state(), (awake::State{2, false}));
    }
    { awake::TurnHold again = c.hold(true); }
    // The count fell to 0 in between, so the last hold was a first one again and its start failed
    // too, without adding a second line.
    EXPECT_EQ(c.warnings, std::vector<std::string>{"[vesparol] could not keep the computer awake: Failed to connect to bus\n"});

    // Tried again at the next first hold.
    c.log->fail = false;
    awake::TurnHold works = c.hold(true);
    EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
}

TEST(KeepAwake, AGuardThatDiedNoLongerCountsAsHolding) {
    Counter c;
    awake::TurnHold hold = c.hold(true);
    // The guard's running() is the only path from this flag to the state, so guarded has to follow
    // the guard as it is now, not the fact that it once started.
    c.log->alive = false;
    EXPECT_EQ(c.keep->state(), (awake::State{1, false}));
}

TEST(KeepAwake, ConcurrentHoldsStartOneGuard) {
    Counter c;
    std::vector<rt::JoinHandle<void>> turns;
    // Eight tasks of 50 holds each raise and lower the count while outer is taken, so that first
    // and last holds overlap.
    for (int i = 0; i < 8; ++i) turns.push_back(rt::spawn(c.runtime, hold_repeatedly(c.keep, 50)));
    awake::TurnHold outer = c.hold(true);
    // Several guards may have come and gone by now, one for each time the count left 0. From here
    // on outer keeps it at 1 or more, so no further start is allowed.
    int started_with_outer = c.log->started;
    for (auto& turn : turns) EXPECT_TRUE(block_on(c.runtime, turn.join()).has_value());
    EXPECT_EQ(c.log->started, started_with_outer);
    EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
}

// The caller of a first hold that goes away while the guard starts takes its count with it.
TEST(KeepAwake, AHoldAbandonedWhileTheGuardStartsCountsNothing) {
    Counter c;
    // No notice is given in this test, so the start cannot finish, and the count can fall only
    // because the waiting task is gone.
    c.log->hold_starts = true;
    {
        auto abandoned = rt::spawn(c.runtime, hold_repeatedly(c.keep, 1));
        // The task runs on its own time, so its hold is waited for first. Leaving the block then
        // drops the handle, which ends the task.
        wait_until([&] { return c.keep->state().holds == 1; });
        ASSERT_EQ(c.keep->state(), (awake::State{1, false}));
    }
    wait_until([&] { return c.keep->state().holds == 0; });
    EXPECT_EQ(c.keep->state(), (awake::State{0, false}));
    // Lets the next start through without a notice. It is the only one counted, as the abandoned
    // start never got that far.
    c.log->hold_starts = false;
    awake::TurnHold next = c.hold(true);
    EXPECT_EQ(c.keep->state(), (awake::State{1, true}));
    EXPECT_EQ(c.log->started, 1);
}

// Both programs watch the given pid, so they end by themselves if the host goes away without
// releasing them: caffeinate through -w, systemd-inhibit by running a tail that lasts only as long
// as that process.
TEST(GuardCommands, ArgumentListsAreExact) {
    awake::GuardCommand caffeinate = awake::caffeinate_command(4242);
    EXPECT_EQ(caffeinate.program, "caffeinate");
    EXPECT_EQ(caffeinate.args, (std::vector<std::string>{"-i", "-w", "4242"}));
    awake::GuardCommand inhibit = awake::inhibit_command(4242);
    EXPECT_EQ(inhibit.program, "systemd-inhibit");
    EXPECT_EQ(inhibit.args, (std::vector<std::string>{"--what=idle", "--who=Vesparol Helper", "--why=An agent is working",
                                                      "--mode=block", "tail", "--pid=4242", "-f", "/dev/null"}));
}

class ChildGuards : public testing::Test {
protected:
    // The program has to stay up for the settle time to count as started; ending sooner gives an
    // error in place of a guard.
    awake::Started start(awake::GuardCommand command, std::chrono::milliseconds settle) {
        return block_on(runtime_, awake::start_guard(runtime_.executor(), std::move(command), settle));
    }
    rt::Runtime runtime_;
};

// The error text is the best one at hand: the program's own error output with the blanks around it
// cut, else its name and exit status, else the reason it could not be run.
TEST_F(ChildGuards, AProgramThatEndsWhileSettlingDidNotStart) {
    auto said = start({"sh", {"-c", "echo '  no bus here ' >&2; exit 1"}}, 5s);
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error(), "no bus here");
    auto quiet = start({"sh", {"-c", "exit 3"}}, 5s);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), "sh ended at once (exit status: 3)");
    auto missing = start({"/nonexistent/caffeinate", {}}, 5s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("could not start /nonexistent/caffeinate: ")) << missing.error();
}

TEST_F(ChildGuards, ARunningGuardIsReleasedWithItsGroup) {
    vesparol_testkit::TempHome dir;
    const auto pids = dir.path() / "pids";
    // $$ is the shell, which leads the group, and $! is the sleep in the background. The wait
    // keeps the shell up past the 50 ms of settling, and the sleep would go on for 30 s if only
    // the shell were ended.
    auto guard = start({"sh", {"-c", "sleep 30 & echo $$ $! > '" + pids.string() + "'; wait"}}, 50ms);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_TRUE((*guard)->running());
    pid_t leader = 0;
    pid_t member = 0;
    // Settling does not prove that the shell has written its file yet, so the read is repeated
    // until both numbers are there.
    wait_until([&] { return std::ifstream(pids) >> leader >> member && member > 0; });
    ASSERT_GT(member, 0) << "the guard's program wrote no pids";
    (*guard)->release();
    EXPECT_FALSE((*guard)->running());
    // The whole group ends, and the run time reaps the program.
    wait_until([&] { return vesparol_testkit::process_dead(member) && vesparol_testkit::child_reaped(leader); });
    EXPECT_TRUE(vesparol_testkit::process_dead(member));
    EXPECT_TRUE(vesparol_testkit::child_reaped(leader));
}

TEST_F(ChildGuards, AGuardThatDiesLaterStopsRunning) {
    // Lives through the 20 ms of settling, then ends by itself at about 300 ms with no release().
    auto guard = start({"sh", {"-c", "sleep 0.3"}}, 20ms);
    ASSERT_TRUE(guard) << guard.error();
    wait_until([&] { return !(*guard)->running(); });
    EXPECT_FALSE((*guard)->running());
}

// A guard settling for a long time leaves the run time's only worker free for other tasks.
TEST(ChildGuardStart, SettlingBlocksNoWorker) {
    rt::Runtime runtime(rt::RuntimeSizes{.workers = 1, .blocking_threads = 1});
    auto settling = rt::spawn(runtime, awake::start_guard(runtime.executor(), {"sh", {"-c", "sleep 30"}}, 60s));
    std::this_thread::sleep_for(20ms);  // gives the start a head start; the check does not rely on it
    block_on(runtime, vesparol_testkit::sleep_for(1ms));
    // The program ends after 30 s, before its 60 s of settling are over. Had the short sleep been
    // held up by it, the start would be finished by now.
    EXPECT_FALSE(settling.is_finished()) << "the start ended early";
    // Aborting spares the test the long wait, and the join that follows gives no value.
    settling.abort();
    EXPECT_FALSE(block_on(runtime, settling.join()).has_value());
}

TEST_F(ChildGuards, ThePlatformGuardIsHeldOnlyWhileItRuns) {
    // Whatever this machine offers: either a running guard or a failure with a text.
    std::vector<std::string> warnings;
    auto keep = awake::KeepAwake::make(
        [executor = runtime_.executor()](pid_t pid) { return awake::spawn_platform_guard(executor, pid, {.settle = 300ms}); },
        [&](std::string_view line) { warnings.emplace_back(line); });
    awake::TurnHold hold = block_on(runtime_, keep->hold_turn(true));
    awake::State state = keep->state();
    EXPECT_EQ(state.holds, 1u);
    // Either a guard runs and nothing was said, or there is a warning and no guard. The hold
    // counts in both cases.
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
    rt::Runtime runtime;
    // The class above does not override hold_awake(), so this runs the one from HostEnv on the
    // settings given here.
    EXPECT_FALSE(block_on(runtime, env.hold_awake()));
    EXPECT_FALSE(env.holding_awake());
}

}  // namespace
