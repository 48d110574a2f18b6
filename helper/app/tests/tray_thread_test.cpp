// The tray thread's ticks and the menu's clicks, over the headless shell.

#include <gtest/gtest.h>

#include "app/src/tray.hpp"
#include "app/src/updates.hpp"
#include "common/files.hpp"
#include "src/tests/run_support.hpp"
#include "src/tests/update_support.hpp"
#include "src/update.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace host = vesparol_helper_app::host;
namespace tray = vesparol_helper_app::tray;
namespace rt = vesparol_helper::run_testing;
namespace files = vesparol_common::files;
namespace update = vesparol_helper::update;
using vesparol_common::json::Json;
using vesparol_testkit::TempHome;
using vesparol_testkit::shell::Headless;
using namespace std::chrono_literals;

// Everything one test of the tray thread needs, over a temporary home and the headless shell. The
// hooks given to the wiring and the state capture this, so the rig has to stay where it is and
// outlive the state. service and checks are atomic because hooks may use them from other threads;
// program is plain and is set before make().
struct TickRig {
    TempHome home;
    std::shared_ptr<rt::Lines> lines = std::make_shared<rt::Lines>();
    std::shared_ptr<rt::Seen> seen = std::make_shared<rt::Seen>();
    std::shared_ptr<vesparol_helper::run::Wiring> wiring;
    std::atomic<bool> service{false};
    std::optional<std::filesystem::path> program;
    std::atomic<int> checks{0};
    Headless app;
    std::unique_ptr<host::AppState> state;

    TickRig() {
        // The update code keeps state for the whole process, such as the start recorded by
        // remember_start(). It is cleared before and after each rig so that no test sees
        // another's.
        update::reset_for_tests();
        wiring = rt::wiring_for(lines, seen, [this](vesparol_helper::run::Neighbours& n) {
            n.system_service_installed = [this] { return service.load(); };
        });
    }
    ~TickRig() {
        // The state goes first, while the members its hooks read still exist and before the update
        // state is cleared under it.
        state.reset();
        update::reset_for_tests();
    }

    // The reference belongs to the rig and is good until the rig ends or make() is called again.
    host::AppState& make() {
        host::AppTimings timings;
        // Short ticks keep the tests quick: twenty take about one second.
        timings.tray_tick = 50ms;
        host::Seams seams;
        seams.program = [this] { return program; };
        seams.check = [this](const std::filesystem::path&, const std::filesystem::path&) { ++checks; };
        state = host::AppState::create(home.path(), wiring, timings, seams);
        return *state;
    }
    // Counts how often the shell was given a tray model, which is how the tests tell an applied
    // change from a tick that found nothing new.
    std::size_t applies() const {
        std::size_t n = 0;
        for (const auto& call : app.calls()) n += call.name == "set_tray";
        return n;
    }
};

// Only a JSON true under "paused" holds the loops back. Text in its place, an empty object, a
// broken file and no file at all each let them run.
TEST(TrayThread, PausedStartsNoLoopAnythingElseTicksThemOn) {
    struct Case {
        std::optional<std::string> prefs;
        bool runs;
    };
    const std::vector<Case> cases{
        {R"({"paused":true})", false}, {R"({"paused":"yes"})", true}, {"{}", true}, {"{brok", true}, {std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefs.value_or("<none>"));
        TickRig rig;
        vesparol_testkit::FakeWorkspace ws;
        rt::script_workspace(ws);
        auto place = rt::pair_place(rig.home.path(), "a", ws.address());
        if (c.prefs) rig.home.write("app.json", *c.prefs);
        auto& state = rig.make();
        tray::Ticker ticker(rig.app, state, tray::shown(rig.app, state));
        // Three ticks have to pass first, or the paused case would succeed merely because nothing
        // had been started yet.
        ASSERT_TRUE(ticker.wait_ticks(3, 10s));
        EXPECT_EQ(state.runner().runs(place.dir), c.runs);
    }
}

TEST(TrayThread, AppliesOnlyWhatChanged) {
    TickRig rig;
    // A shared place beside the computer-wide service runs no loop here, so only the test
    // changes its status file.
    rig.service = true;
    auto place = rt::pair_place(rig.home.path(), "a", "https://a.example", "h-a", "shared");
    auto exe = update_support::make_bundle(rig.home.path() / "apps", "X.app", "0.2.27");
    // Records the bundle as it is at the start, version 0.2.27. The changed Info.plist further
    // down is then seen as a newer version ready to restart into.
    update::remember_start(exe);
    rig.program = exe;
    rig.app.show_window();  // a shown window keeps the quiet restart away
    auto& state = rig.make();
    tray::Ticker ticker(rig.app, state, tray::shown(rig.app, state));

    ASSERT_TRUE(ticker.wait_ticks(20, 20s));
    // The ticker was handed the current snapshot when it was built, so even its first tick has
    // nothing to apply.
    EXPECT_EQ(rig.applies(), 0u) << "twenty unchanged ticks";

    vesparol_helper::status::Status online;
    online.state = "online";
    online.name = "Studio Mac";
    // Ticks go by the real clock, so the file needs a present time to read as online.
    online.updated = vesparol_helper::status::now_seconds();
    ASSERT_TRUE(vesparol_helper::status::save(place.dir, online));
    // The count is taken after the save. A tick may be halfway through at that moment, so several
    // more are awaited to have one that surely starts with the new file. Exactly one apply also
    // shows that the later ticks did not repeat it.
    auto seen = ticker.ticks();
    ASSERT_TRUE(ticker.wait_ticks(seen + 4, 20s));
    EXPECT_EQ(rig.applies(), 1u);
    ASSERT_TRUE(rig.app.tray());
    EXPECT_EQ(rig.app.tray()->tooltip, "Vesparol Helper: Online as Studio Mac");

    update_support::write_file(rig.home.path() / "apps/X.app/Contents/Info.plist", update_support::info_plist("0.3.0"));
    seen = ticker.ticks();
    ASSERT_TRUE(ticker.wait_ticks(seen + 4, 20s));
    EXPECT_EQ(rig.applies(), 2u);
    // The copy has to live as long as items, which refers into it.
    auto model = rig.app.tray();
    const auto& items = model->items;
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const auto& i) {
        return i.id == "update_restart" && i.text == "Restart to update to 0.3.0" && i.enabled;
    }));
}

TEST(TrayClicks, PauseAutostartUpdateCheckAndQuit) {
    TickRig rig;
    // With the service installed, the personal place is what keeps the pause item in the menu.
    rig.service = true;
    rt::pair_place(rig.home.path(), "a", "https://a.example", "h-a", "personal");
    rig.program = rig.home.path() / "vesparol-helper";
    auto& state = rig.make();
    auto pause_text = [&rig] {
        auto model = rig.app.tray();
        for (const auto& i : model->items)
            if (i.id == "pause") return i.text;
        return std::string("<none>");
    };

    // No Ticker runs in this test, so the new label has to come from the click itself.
    tray::clicked(rig.app, state, "pause");
    EXPECT_EQ(*files::read(rig.home.path() / "app.json"), R"({"paused":true})");
    EXPECT_EQ(pause_text(), "Resume");
    tray::clicked(rig.app, state, "pause");
    EXPECT_EQ(*files::read(rig.home.path() / "app.json"), R"({"paused":false})");
    EXPECT_EQ(pause_text(), "Pause");

    auto checked = [&rig] {
        auto model = rig.app.tray();
        for (const auto& i : model->items)
            if (i.id == "autostart") return i.checked;
        return false;
    };
    tray::clicked(rig.app, state, "autostart");
    EXPECT_EQ(*rig.app.login_item(), true);
    EXPECT_TRUE(checked());
    tray::clicked(rig.app, state, "autostart");
    EXPECT_EQ(*rig.app.login_item(), false);
    EXPECT_FALSE(checked());

    tray::clicked(rig.app, state, "update_check");
    // Waits for the count, so the test holds even when the check runs on another thread.
    EXPECT_TRUE(vesparol_testkit::wait_until([&rig] { return rig.checks.load() == 1; }));

    // An id the menu does not know must not end the application; the exit code stays empty until
    // "quit" sets it to 0.
    tray::clicked(rig.app, state, "elsewhere");
    EXPECT_EQ(rig.app.exit_code(), std::nullopt);
    tray::clicked(rig.app, state, "open");
    EXPECT_TRUE(rig.app.window_visible());
    tray::clicked(rig.app, state, "quit");
    EXPECT_EQ(rig.app.exit_code(), 0);
}

TEST(TraySetup, ShowsTheFirstSnapshotAtOnce) {
    TickRig rig;
    auto& state = rig.make();
    auto ticker = tray::setup(rig.app, state);
    ASSERT_TRUE(rig.app.tray());
    EXPECT_EQ(rig.app.tray()->tooltip, "Vesparol Helper: Not paired");
    // Unlike a Ticker built directly, setup() applies the first snapshot itself. Ticks that follow
    // find it unchanged, so the count stays at one.
    EXPECT_EQ(rig.applies(), 1u);
}

}  // namespace
