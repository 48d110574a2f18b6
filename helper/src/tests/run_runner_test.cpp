// The runner: which places run, how their ends are remembered, restarts and stops.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.hpp"
#include "src/lib.hpp"
#include "src/run.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace run = vesparol_helper::run;
namespace status = vesparol_helper::status;
namespace config = vesparol_helper::config;
using namespace vesparol_helper::run_testing;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::TempHome;
using Clock = std::chrono::steady_clock;
using Idle = std::pair<bool, std::optional<run::EndCode>>;

// Drives a run::Runner in this process against a fake workspace. A test writes places with `pair`,
// builds the runner with `make` and then calls `tick` by hand, since a tick is what starts places,
// joins ended threads and retries after the back-off. Results are read from three sides: the log
// in `lines`, the doubles' records in `seen`, and the requests the workspace received, next to
// each place's status record on disk. Later tests call the restart, orderly stop and busy checks
// directly, and the last one counts file opens to show when a tick parses a configuration.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override { script_workspace(ws); }

    // The runner goes first: a loop still running could start another job or watcher, and matching
    // counts would then prove nothing.
    void TearDown() override {
        runner.reset();
        EXPECT_TRUE(wait_until([&] { return wiring->state->jobs_running.load() == 0; }));
        EXPECT_TRUE(wait_until([&] { return seen->watchers_ended.load() == seen->watchers_started.load(); }))
            << "a watcher outlived its loop";
    }

    run::Runner& make(run::Mode mode = run::Mode::kTerminal, std::optional<fs::path> only = std::nullopt) {
        runner = std::make_unique<run::Runner>(home.path(), mode, std::move(only), true, wiring);
        return *runner;
    }

    // pair_place takes the helper id before the mode, the reverse of the order here. Both are
    // strings, so a mix-up would still compile.
    config::Place pair(const std::string& folder, const std::string& mode = "personal",
                       const std::string& helper_id = "h-local") {
        return pair_place(home.path(), folder, ws.address(), helper_id, mode);
    }

    // Ticks until the runner holds no thread; what `idle` then says.
    std::optional<Idle> settled(std::chrono::milliseconds timeout = 5s) {
        // Stays empty when the timeout passes first, so a comparison with an expected Idle fails
        // instead of matching a half-finished state.
        std::optional<Idle> out;
        wait_until(
            [&] {
                runner->tick();
                auto idle = runner->idle();
                if (idle.first) out = idle;
                return idle.first;
            },
            timeout);
        return out;
    }

    // Each loop that comes up asks for itself once, so the tests read this count as the number of
    // starts.
    std::size_t self_requests() { return ws.requests("GET", kSelf).size(); }

    TempHome home;
    FakeWorkspace ws;
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    // Built from `lines` and `seen`, so it must be declared after them. `runner` comes last and is
    // therefore destroyed before everything its threads use.
    std::shared_ptr<run::Wiring> wiring = wiring_for(lines, seen);
    std::unique_ptr<run::Runner> runner;
};

TEST_F(RunnerTest, TickStartsEveryPairedPlaceUnderItsOwnLabel) {
    auto a = pair("a");
    auto b = pair("b");
    // Has a workspace address but no helper id, which is what makes it count as not paired.
    config::Place unpaired{home.path(), home.path() / "workspaces" / "c"};
    config::Config no_id;
    no_id.workspace = ws.address();
    ASSERT_TRUE(unpaired.save(no_id).has_value());
    auto& r = make();

    EXPECT_TRUE(wait_until([&] {
        r.tick();
        return r.runs(a.dir) && r.runs(b.dir);
    }));
    EXPECT_TRUE(r.runs(a.dir));
    EXPECT_TRUE(r.runs(b.dir));
    EXPECT_FALSE(r.runs(unpaired.dir));
    // Both loops have reached their long poll, so their start-up requests are over and the count
    // of two below can't still grow from them.
    ASSERT_TRUE(ws.wait_for_held(2));
    EXPECT_EQ(r.tick(), 2u) << "a running place is not started twice";
    EXPECT_EQ(self_requests(), 2u);
    EXPECT_EQ(r.idle(), (Idle{false, std::nullopt}));
    for (const std::string label : {"a", "b"}) EXPECT_TRUE(lines->wait_for_prefix(fmt::format("[{}] Online as", label)));
}

TEST_F(RunnerTest, ARemovedPlaceStaysDownUntilItIsPairedAgain) {
    auto a = pair("a");
    // Covers one request only; the later start gets the default answer from script_workspace and
    // reaches its poll.
    ws.script("GET", kSelf, Answer::json(401, {{"detail", "unknown helper"}}));
    auto& r = make();
    r.tick();
    EXPECT_EQ(settled(), (Idle{true, run::EndCode::kRemoved}));
    EXPECT_EQ(status::read(a.dir)->state, "removed");

    // Waits 350 ms against a back-off of 300 ms, so a place that was merely waiting out a failure
    // would be started by the ticks below.
    std::this_thread::sleep_for(wiring->timings.restart_after + 50ms);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.tick(), 0u);
    EXPECT_EQ(self_requests(), 1u);

    auto cfg = *a.load();
    // The new helper id is what lifts the remembered removal; no time has to pass.
    cfg.helper_id = "h-new";
    ASSERT_TRUE(a.save(cfg).has_value());
    EXPECT_EQ(r.tick(), 1u) << "paired again: started at once";
    EXPECT_TRUE(ws.wait_for_held(1));
    EXPECT_EQ(self_requests(), 2u);
}

TEST_F(RunnerTest, APlaceThatFailedIsStartedAgainAfterTheBackOff) {
    pair("a");
    // Breaks the file in the home itself, not the one in the place's folder, so the place is still
    // found and started, and its loop then fails.
    home.write("config.json", "{ broken");
    auto& r = make();
    r.tick();
    EXPECT_EQ(settled(), (Idle{true, run::EndCode::kCouldNotStart}));
    // Taken after settled() noticed the end, so a little later than the runner's own clock. The
    // check below therefore allows 20 ms and asks for at least 280 of the 300 ms.
    Clock::time_point ended = Clock::now();
    ASSERT_EQ(lines->all().size(), 1u);
    EXPECT_EQ(lines->all()[0].rfind("[a] Could not start: ", 0), 0u);

    ASSERT_TRUE(wait_until([&] {
        r.tick();
        return lines->all().size() == 2;
    }));
    EXPECT_GE(Clock::now() - ended, wiring->timings.restart_after - 20ms);
}

TEST_F(RunnerTest, AnotherLiveHelpersPlaceIsLeftAlone) {
    auto a = pair("a");
    status::Status theirs;
    theirs.state = "offline";
    // The parent process is certainly alive and is not this one; with a fresh `updated` the record
    // reads as held by another live helper.
    theirs.pid = static_cast<std::uint32_t>(::getppid());
    theirs.updated = status::now_seconds();
    ASSERT_TRUE(status::save(a.dir, theirs));
    // Kept to compare the whole content afterwards: the runner must not write its own state over a
    // record it does not own.
    auto before = vesparol_common::files::read(a.dir / "status.json");

    auto& r = make();
    EXPECT_EQ(r.tick(), 0u);
    EXPECT_FALSE(r.runs(a.dir));
    EXPECT_EQ(r.idle(), (Idle{true, run::EndCode::kHeldElsewhere}));
    EXPECT_TRUE(ws.requests().empty());
    EXPECT_EQ(vesparol_common::files::read(a.dir / "status.json"), before);
}

TEST_F(RunnerTest, StopEndsEveryLoopPromptlyAndAbandonsTheirPolls) {
    FakeWorkspace other;
    script_workspace(other);
    // The held answer carries a job, not an empty reply. A loop that still listened after the stop
    // would claim it once released, which the end of the test would see.
    for (auto* fake : {&ws, &other}) fake->script_default("GET", kNext, Answer::json(job_answer("late")).held());
    auto a = pair("a");
    auto b = pair_place(home.path(), "b", other.address());
    auto& r = make();
    EXPECT_TRUE(wait_until([&] {
        r.tick();
        return r.runs(a.dir) && r.runs(b.dir);
    }));
    ASSERT_TRUE(ws.wait_for_held(1) && other.wait_for_held(1));

    Clock::time_point asked = Clock::now();
    r.stop();
    // Checked without waiting: when stop() returns, the loops no longer count as running and their
    // records already say so.
    EXPECT_FALSE(r.runs(a.dir));
    EXPECT_FALSE(r.runs(b.dir));
    EXPECT_EQ(status::read(a.dir)->state, "stopped");
    EXPECT_EQ(status::read(b.dir)->state, "stopped");
    EXPECT_TRUE(lines->wait_for("[a] Stopped: no new jobs.", 1, 1s));
    EXPECT_TRUE(lines->wait_for("[b] Stopped: no new jobs.", 1, 1s));
    EXPECT_LT(Clock::now() - asked, 1s);
    // Resuming: the next tick joins the stopped threads and, a stop not being an end to
    // wait out, starts both places again at once.
    EXPECT_TRUE(wait_until([&] {
        r.tick();
        return r.runs(a.dir) && r.runs(b.dir);
    }));
    r.stop();
    asked = Clock::now();
    runner.reset();  // joins the place threads
    EXPECT_LT(Clock::now() - asked, 1s);

    ws.release();
    other.release();
    // Gives a wrongly surviving poll time to take the released job and send a claim before the
    // requests are counted.
    std::this_thread::sleep_for(100ms);
    for (auto* fake : {&ws, &other}) {
        EXPECT_TRUE(fake->requests("POST", kClaim).empty());
        EXPECT_TRUE(fake->requests("POST", kFinish).empty());
    }
}

TEST_F(RunnerTest, StopOneKeepsAPlaceDownUntilReleased) {
    auto a = pair("a");
    auto& r = make();
    r.tick();
    ASSERT_TRUE(ws.wait_for_held(1));
    r.stop_one(a.dir);
    EXPECT_FALSE(r.runs(a.dir));
    EXPECT_EQ(status::read(a.dir)->state, "stopped");

    // Ticks until the stopped thread is joined, so the zero below comes from the hold on the place
    // and not from a thread still ending.
    ASSERT_TRUE(settled().has_value());
    std::this_thread::sleep_for(wiring->timings.restart_after + 50ms);
    EXPECT_EQ(r.tick(), 0u);
    EXPECT_EQ(self_requests(), 1u);

    // Lifts the hold; the very next tick starts the place, with no back-off left to wait out.
    r.release(a.dir);
    EXPECT_EQ(r.tick(), 1u);
    EXPECT_TRUE(r.runs(a.dir));
}

TEST_F(RunnerTest, ANewHelperIdStopsTheOldLoopAndStartsANewOne) {
    auto a = pair("a");
    auto& r = make();
    r.tick();
    ASSERT_TRUE(ws.wait_for_held(1));

    auto cfg = *a.load();
    cfg.helper_id = "h-new";
    ASSERT_TRUE(a.save(cfg).has_value());
    // This tick notices the changed id and stops the old loop, but starts nothing in its stead.
    // The new loop comes with a later tick, once the old thread has ended, so the two never
    // overlap.
    EXPECT_EQ(r.tick(), 0u);
    EXPECT_EQ(status::read(a.dir)->state, "stopped");
    ASSERT_TRUE(wait_until([&] { return r.tick() == 1; }));
    EXPECT_TRUE(wait_until([&] { return self_requests() == 2; }));
}

TEST_F(RunnerTest, TheModeAndTheOnlyPlaceDecideWhatRuns) {
    auto personal = pair("p", "personal");
    auto shared = pair("s", "shared");
    struct Case {
        const char* name;
        run::Mode mode;
        bool system_installed;
        std::optional<fs::path> only;
        bool runs_personal;
        bool runs_shared;
    };
    // A shared place belongs to the system service where one is installed: the tray then runs only
    // the personal place, and without one it runs both. The terminal runs both even beside an
    // installed service, unless `only` narrows it.
    const std::vector<Case> cases = {
        {"terminal", run::Mode::kTerminal, true, std::nullopt, true, true},
        {"system service", run::Mode::kSystem, false, std::nullopt, false, true},
        {"tray beside a system service", run::Mode::kTray, true, std::nullopt, true, false},
        {"tray alone", run::Mode::kTray, false, std::nullopt, true, true},
        {"one workspace", run::Mode::kTerminal, false, personal.dir, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before make(), and captured by value so the answer does not depend on the loop
        // variable.
        wiring->neighbours.system_service_installed = [installed = c.system_installed] { return installed; };
        auto& r = make(c.mode, c.only);
        r.tick();
        EXPECT_EQ(r.runs(personal.dir), c.runs_personal);
        EXPECT_EQ(r.runs(shared.dir), c.runs_shared);
        // make() builds the new runner before the assignment destroys the old one, so without this
        // the next case would start beside loops still running.
        runner.reset();
    }
}

TEST_F(RunnerTest, AnUnreadableSecretIsReportedAndTriedAgainAfterTheBackOff) {
    auto a = pair("a");
    // The secret is read during the tick itself, so the failure shows at once: no thread starts
    // and the tick returns 0.
    fs::remove(a.dir / "secret");
    vesparol_helper::set_label("host");
    auto& r = make();
    EXPECT_EQ(r.tick(), 0u);
    EXPECT_EQ(vesparol_helper::label(), "host") << "the caller's label is put back";
    // Put back to empty so that the label does not reach the log lines of later tests.
    vesparol_helper::set_label("");
    const std::string line = fmt::format(
        "[a] Could not read the secret for {}: could not read {}: No such file or directory. Pair this computer "
        "with it again.",
        ws.address(), (a.dir / "secret").string());
    EXPECT_EQ(lines->all(), std::vector<std::string>{line});
    EXPECT_EQ(r.idle(), (Idle{true, run::EndCode::kCouldNotStart}));

    // Still within the back-off, so the same line must not be logged a second time yet.
    r.tick();
    EXPECT_EQ(lines->count(line), 1u);
    ASSERT_TRUE(wait_until([&] {
        r.tick();
        return lines->count(line) == 2;
    }));
    EXPECT_TRUE(ws.requests().empty());
}

TEST(RunRestart, MarksThePlacesStoppedReleasesTheLocksAndAsksTheHostToEndWithTheUpdatesCode) {
    TempHome home;
    auto place = pair_place(home.path(), "a", "http://127.0.0.1:9");
    status::Status mine;
    mine.state = "online";
    status::Reporter reporter(place.dir, mine);
    run::Wiring wiring;
    std::vector<std::string> ways_out;
    wiring.neighbours.stop_agents = [&](std::chrono::milliseconds) { ways_out.push_back("stop_agents"); };
    wiring.neighbours.release_agent_locks = [&] {
        ways_out.push_back("release_agent_locks");
        (void)home.write("released", "yes");
    };
    wiring.neighbours.restart = [&](const fs::path& exe) {
        ways_out.push_back("restart");
        // Any other path gives 9, so the expected 75 also proves that the executable's path was
        // handed through unchanged.
        return exe == "/opt/helper" ? 75 : 9;
    };
    EXPECT_EQ(run::restart(home.path(), "/opt/helper", wiring), 75);
    EXPECT_TRUE(wiring.state->ending.is_set());
    EXPECT_EQ(wiring.state->restart_code.load(), 75);
    EXPECT_TRUE(wiring.state->leaving.load());
    EXPECT_EQ(status::read(place.dir)->state, "stopped");
    EXPECT_EQ(home.read("released"), "yes");
    // The order matters: agents end while their locks are still held, and the restart comes after
    // both.
    EXPECT_EQ(ways_out, (std::vector<std::string>{"stop_agents", "release_agent_locks", "restart"}));
}

TEST_F(RunnerTest, TheOrderlyStopEndsTheAgentHostsBeforeItReleasesTheLocks) {
    pair("a");
    run::Runner& r = make();
    r.tick();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(seen->mutex);
        return !seen->hosted.empty();
    }));
    run::stop_orderly(r, home.path(), *wiring);
    // Taken only after stop_orderly has returned, because the stop_agents and release_agent_locks
    // doubles lock this same mutex.
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->ways_out, (std::vector<std::string>{"stop_agents", "release_agent_locks"}));
    EXPECT_EQ(status::read(home.path() / "workspaces" / "a")->state, "stopped");
}

TEST(RunBusy, JobsAndAgentTasksBothCount) {
    auto seen = std::make_shared<Seen>();
    auto wiring = wiring_for(std::make_shared<Lines>(), seen);
    EXPECT_FALSE(run::busy(*wiring));
    EXPECT_TRUE(run::quiet(*wiring));

    seen->agent_tasks = 1;
    EXPECT_TRUE(run::busy(*wiring));
    EXPECT_FALSE(run::quiet(*wiring));
    seen->agent_tasks = 0;

    wiring->state->jobs_running.fetch_add(1);
    EXPECT_TRUE(run::busy(*wiring));
    wiring->state->jobs_running.fetch_sub(1);

    // Something that starts during the wait makes it not quiet.
    int looks = 0;
    // The first look finds 0 tasks and the second finds 1, so quiet() must look again after its
    // wait; exactly two looks are expected.
    wiring->neighbours.agent_tasks = [&] { return std::size_t(looks++ == 0 ? 0 : 1); };
    EXPECT_FALSE(run::quiet(*wiring));
    EXPECT_EQ(looks, 2);
}

}  // namespace

// Counts the opens of one file name in a folder, as the kernel reports them: a stat opens
// nothing, a parse does.
class Opens {
public:
    Opens(const fs::path& folder, std::string name) : name_(std::move(name)) {
        // Non-blocking, so that take() ends when the queue is empty instead of waiting for the
        // next event.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        // Watches the folder, not the file, so each event carries a file name and a file replaced
        // by rename is still noticed.
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0);
    }
    ~Opens() { ::close(fd_); }
    Opens(const Opens&) = delete;
    Opens& operator=(const Opens&) = delete;

    // The opens since the last call.
    std::size_t take() {
        std::size_t count = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len > 0 && name_ == event->name) ++count;
                // Events vary in length: a fixed header, then `len` bytes of name padded with
                // zeros. Stepping by the header alone would land inside the name.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    int fd_ = -1;
    std::string name_;
};

TEST_F(RunnerTest, TheTickParsesAPlacesConfigurationOnlyWhenItChanged) {
    auto a = pair("a");
    auto& r = make();
    r.tick();
    ASSERT_TRUE(ws.wait_for_held(1));
    Opens opens(a.dir, "config.json");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.tick(), 1u);
    EXPECT_EQ(opens.take(), 0u) << "an unchanged configuration is not read again";

    // A rewrite in place (no rename) with another helper id is still seen at the next tick.
    auto cfg = *a.load();
    // Throws away the open that a.load() just caused; the take() after the rewrite does the same
    // for the stream's own.
    opens.take();
    cfg.helper_id = "h-rewritten";
    {
        // The block closes the stream, so the whole text is on file before the next tick reads it.
        std::ofstream out(a.dir / "config.json", std::ios::binary | std::ios::trunc);
        out << config::config_json(cfg).dump();
    }
    opens.take();
    EXPECT_EQ(r.tick(), 0u);
    EXPECT_GE(opens.take(), 1u);
    EXPECT_EQ(status::read(a.dir)->state, "stopped") << "the old helper id's loop ended";
    ASSERT_TRUE(wait_until([&] { return r.tick() == 1; }));
    EXPECT_TRUE(wait_until([&] { return self_requests() == 2; }));
}
