// Restarts into a newer version from the tray and the window, and pairing links.

#include <gtest/gtest.h>

#include "app/src/state.hpp"
#include "app/src/updates.hpp"
#include "src/tests/run_support.hpp"
#include "src/tests/update_support.hpp"
#include "src/update.hpp"
#include "src/update/internal.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace host = vesparol_helper_app::host;
namespace rt = vesparol_helper::run_testing;
namespace update = vesparol_helper::update;
using vesparol_common::json::Json;
using vesparol_testkit::TempHome;
using vesparol_testkit::shell::Headless;
using Call = Headless::Call;
using namespace std::chrono_literals;

// Drives the tray's restart and pairing-link functions with the host's outside calls replaced by
// recorded ones. The rig gives AppState three seams, for the program's path, the relaunch and the
// clock, so a test chooses what is running, sees the relaunch attempts and moves time by hand.
// Update tests put a newer bundle in place, call the asked or the quiet restart, and read the
// relaunch list, exit code and log lines. Link tests feed in link text and read the pending link
// and the shell's calls. The update module's memory outlives a rig, so each rig clears it at both
// ends.
struct UpdateRig {
    TempHome home;
    TempHome apps;
    std::shared_ptr<rt::Lines> lines = std::make_shared<rt::Lines>();
    std::shared_ptr<rt::Seen> seen = std::make_shared<rt::Seen>();
    std::shared_ptr<vesparol_helper::run::Wiring> wiring = rt::wiring_for(lines, seen);
    std::optional<std::filesystem::path> program;
    std::mutex relaunch_mutex;
    // Bundle path and optional argument of each attempt, in call order, failed attempts included.
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> relaunches;
    // When set, the relaunch seam returns this text as its error; when empty, the relaunch
    // succeeds.
    std::optional<std::string> relaunch_fails;
    // Starts at the clock's epoch and moves only when a test assigns it, so waits of minutes take
    // no real time.
    std::chrono::steady_clock::time_point now{};
    Headless app;
    std::unique_ptr<host::AppState> state;

    UpdateRig() {
        update::reset_for_tests();
        wiring->timings.quiet_wait = 1ms;
        host::Seams seams;
        // The seams capture the rig and read its fields when they are called, so a test may set
        // program, relaunch_fails or now after the state exists. The rig has to stay at one
        // address for as long as the state lives.
        seams.program = [this] { return program; };
        seams.relaunch = [this](const std::filesystem::path& bundle,
                                const std::optional<std::string>& argument) -> std::expected<void, std::string> {
            std::lock_guard lock(relaunch_mutex);
            // Recorded before the outcome is decided, so relaunch_count counts tries and not
            // successes. The back-off test depends on this.
            relaunches.emplace_back(bundle, argument);
            if (relaunch_fails) return std::unexpected(*relaunch_fails);
            return {};
        };
        seams.now = [this] { return now; };
        state = host::AppState::create(home.path(), wiring, host::AppTimings{}, seams);
    }
    ~UpdateRig() {
        // The state goes first, while the fields its seams read still exist. Clearing the update
        // module afterwards keeps this test's start version and placed version from the next one.
        state.reset();
        update::reset_for_tests();
    }
    // A bundle whose Info.plist moved on to 0.3.0 after this process started from 0.2.27.
    std::filesystem::path newer_in_place() {
        auto exe = update_support::make_bundle(apps.path(), "Vesparol Helper.app", "0.2.27");
        // The start has to be remembered while the plist still says 0.2.27. With the two steps
        // swapped, 0.3.0 would count as the version that started and nothing would be newer.
        update::remember_start(exe);
        update_support::write_file(apps.path() / "Vesparol Helper.app/Contents/Info.plist",
                                   update_support::info_plist("0.3.0"));
        program = exe;
        return exe;
    }
    std::size_t relaunch_count() {
        std::lock_guard lock(relaunch_mutex);
        return relaunches.size();
    }
};

// A bare executable has no bundle to open again, so both the asked and the quiet restart must
// leave it alone. An empty exit code means that the app was not told to quit.
TEST(TrayUpdates, AProgramOutsideABundleNeverRestarts) {
    UpdateRig rig;
    update_support::write_file(rig.apps.path() / "bin/vesparol-helper", "#!/bin/sh\n");
    rig.program = rig.apps.path() / "bin/vesparol-helper";
    update::remember_start(*rig.program);
    update::detail::set_placed("0.3.0");  // even with a version placed
    host::restart_for_update(rig.app, *rig.state);
    host::start_new_version_when_quiet(rig.app, *rig.state);
    EXPECT_EQ(rig.relaunch_count(), 0u);
    EXPECT_EQ(rig.app.exit_code(), std::nullopt);
}

TEST(TrayUpdates, AskedWhileWorkRunsIsHeld) {
    UpdateRig rig;
    auto exe = rig.newer_in_place();
    // One running agent task is enough to count as work.
    rig.seen->agent_tasks = 1;
    host::restart_for_update(rig.app, *rig.state);
    EXPECT_EQ(rig.relaunch_count(), 0u);
    // The person's request is not dropped: the window's update answer reports it as held while no
    // relaunch has been tried.
    EXPECT_EQ(update::for_window(rig.home.path(), exe, true)["held"], true);
    // Still busy: the quiet restart waits too.
    host::start_new_version_when_quiet(rig.app, *rig.state);
    EXPECT_EQ(rig.relaunch_count(), 0u);
}

// The two cases use separate scopes, so the second begins with a cleared update module, an empty
// relaunch list and a hidden window.
TEST(TrayUpdates, QuietAndHiddenRelaunchesHiddenVisibleNever) {
    {
        UpdateRig rig;
        rig.newer_in_place();
        host::start_new_version_when_quiet(rig.app, *rig.state);
        ASSERT_EQ(rig.relaunch_count(), 1u);
        EXPECT_EQ(rig.relaunches[0].first, rig.apps.path() / "Vesparol Helper.app");
        // The quiet restart passes this argument; a restart the person asks for passes none.
        EXPECT_EQ(rig.relaunches[0].second, "--hidden");
        EXPECT_EQ(rig.lines->count("A newer version is in place; starting it."), 1u);
        EXPECT_EQ(rig.app.exit_code(), 0);
    }
    {
        UpdateRig rig;
        rig.newer_in_place();
        rig.app.show_window();
        // Repeated to show that a visible window holds the restart back on later turns as well,
        // and not just on the first.
        for (int i = 0; i < 3; ++i) host::start_new_version_when_quiet(rig.app, *rig.state);
        EXPECT_EQ(rig.relaunch_count(), 0u);
        EXPECT_EQ(rig.app.exit_code(), std::nullopt);
    }
}

TEST(TrayUpdates, ThePersonsRestartAndItsFailure) {
    UpdateRig rig;
    auto exe = rig.newer_in_place();
    rig.relaunch_fails = "open failed";
    host::restart_for_update(rig.app, *rig.state);
    ASSERT_EQ(rig.relaunch_count(), 1u);
    EXPECT_EQ(rig.relaunches[0].second, std::nullopt);
    // A failure of the asked restart is reported through the window's answer. The quiet restart
    // writes its failures to the log instead.
    EXPECT_EQ(update::for_window(rig.home.path(), exe, false)["failed"], "Could not start the new version: open failed");
    EXPECT_EQ(rig.lines->count("Could not start the new version: open failed"), 0u) << "not logged";
    EXPECT_EQ(rig.lines->count("A person asked for the newer version; starting it."), 1u);
    EXPECT_EQ(rig.app.exit_code(), std::nullopt);

    rig.relaunch_fails.reset();
    // The clock has not moved since the failure, so a person's second try is not held back by any
    // waiting time.
    host::restart_for_update(rig.app, *rig.state);
    EXPECT_EQ(rig.app.exit_code(), 0);
}

TEST(TrayUpdates, QuietFailuresBackOffOneMinuteDoubling) {
    UpdateRig rig;
    rig.newer_in_place();
    rig.relaunch_fails = "open failed";
    // Each pair is a second and the number of tries made by then. The waits after a failure are
    // 60, 120 and 240 seconds, which puts the tries at 0, 60, 180 and 420. Seconds 59, 179 and 419
    // check that none comes early.
    const std::vector<std::pair<int, std::size_t>> turns{
        {0, 1}, {30, 1}, {59, 1}, {60, 2}, {120, 2}, {179, 2}, {180, 3}, {419, 3}, {420, 4},
    };
    auto start = rig.now;
    for (const auto& [second, tries] : turns) {
        rig.now = start + std::chrono::seconds(second);
        host::start_new_version_when_quiet(rig.app, *rig.state);
        EXPECT_EQ(rig.relaunch_count(), tries) << "at " << second << " s";
    }
    // Nine turns give four log lines, because a turn that falls inside a wait neither tries nor
    // logs.
    EXPECT_EQ(rig.lines->count("Could not start the new version: open failed"), 4u) << "once per failure";
}

TEST(TrayLinks, EachKindOfLink) {
    UpdateRig rig;
    // Paired beforehand, so that one link below names a known workspace while acme.example stays
    // unknown.
    auto paired = rt::pair_place(rig.home.path(), "beta.example", "https://beta.example");

    // The upper-case action is accepted, and the bare host is completed to an https address before
    // it is kept as pending.
    host::take_link(rig.app, *rig.state, "vesparol-helper://PAIR?workspace=acme.example");
    EXPECT_TRUE(rig.app.window_visible());
    EXPECT_EQ(rig.state->pending_link.get(), "https://acme.example");

    // A full address with a trailing slash still finds the paired place. The page is told that
    // place's id by an event, and the pending link from the step above stays as it was.
    host::take_link(rig.app, *rig.state, "vesparol-helper://pair?workspace=https://beta.example/");
    EXPECT_EQ(rig.app.calls().back(), (Call{"emit", {"helper://workspace", "\"beta.example\""}}));
    EXPECT_EQ(rig.state->pending_link.get(), "https://acme.example");

    struct Refused {
        std::string link;
        std::string line;
    };
    const std::vector<Refused> refused{
        {"https://acme.example/?workspace=x", "\"https://acme.example/?workspace=x\" is not a Vesparol Helper link"},
        {"vesparol-helper://open?workspace=x", "Vesparol Helper does not know what \"vesparol-helper://open?workspace=x\" asks for"},
        {"vesparol-helper://pair", "\"vesparol-helper://pair\" names no workspace"},
        // A forged line stays inside the one line.
        {"nope\n2026-01-01T00:00:00Z forged", "\"nope\\n2026-01-01T00:00:00Z forged\" is not a Vesparol Helper link"},
    };
    for (const auto& r : refused) {
        rig.lines->clear();
        // The paired link above already caused an emit, so only calls made after this point are
        // examined.
        auto calls_before = rig.app.calls().size();
        host::take_link(rig.app, *rig.state, r.link);
        EXPECT_EQ(rig.lines->all(), std::vector<std::string>{r.line});
        for (std::size_t i = calls_before; i < rig.app.calls().size(); ++i) EXPECT_NE(rig.app.calls()[i].name, "emit");
        EXPECT_EQ(rig.state->pending_link.get(), "https://acme.example");
    }
}

TEST(TrayLinks, ANotificationTakesItsLinksInOrderAndIgnoresAnythingElse) {
    UpdateRig rig;
    // Both links are taken, and the later one overwrites the earlier: one.example is pending
    // first, then two.example.
    host::links_notified(rig.app, *rig.state,
                         R"(["vesparol-helper://pair?workspace=one.example","vesparol-helper://pair?workspace=two.example"])");
    EXPECT_EQ(rig.state->pending_link.get(), "https://two.example");

    // A bare link outside a list, an object, a list holding a number, broken JSON and an empty
    // payload. None of them may reach the shell or replace the pending link.
    for (std::string payload : {"vesparol-helper://pair?workspace=three.example", "{\"a\":1}", "[1]", "[", ""}) {
        auto calls = rig.app.calls().size();
        host::links_notified(rig.app, *rig.state, payload);
        EXPECT_EQ(rig.app.calls().size(), calls) << payload;
        EXPECT_EQ(rig.state->pending_link.get(), "https://two.example") << payload;
    }
}

}  // namespace
