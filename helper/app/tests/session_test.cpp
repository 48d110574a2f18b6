// The tray application's run on a shell: the set-up step, later starts, and the end that
// stops what the helper started.

#include <gtest/gtest.h>

#include "app/src/session.hpp"
#include "common/files.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace host = vesparol_helper_app::host;
namespace rt = vesparol_helper::run_testing;
namespace run = vesparol_helper::run;
using vesparol_common::json::Json;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::TempHome;
using vesparol_testkit::shell::Headless;
using namespace std::chrono_literals;

// Holds everything a session needs outside itself: the home, the recorded lines and calls, two
// scripted workspaces and a headless shell. Tests create the state after the rig, so it is
// destroyed first and never outlives what its wiring refers to.
struct SessionRig {
    TempHome home;
    std::shared_ptr<rt::Lines> lines = std::make_shared<rt::Lines>();
    std::shared_ptr<rt::Seen> seen = std::make_shared<rt::Seen>();
    std::shared_ptr<run::Wiring> wiring = rt::wiring_for(lines, seen);
    FakeWorkspace a;
    FakeWorkspace b;
    Headless app;

    SessionRig() {
        rt::script_workspace(a);
        rt::script_workspace(b);
    }
    // Tests pair their places and write app.json before calling this, so the state starts from a
    // finished home. The program seam answers with no path.
    std::unique_ptr<host::AppState> make() {
        host::Seams seams;
        seams.program = [] { return std::optional<std::filesystem::path>(); };
        return host::AppState::create(home.path(), wiring, host::AppTimings{}, seams);
    }
    bool shown() const {
        for (const auto& call : app.calls())
            if (call.name == "show_window") return true;
        return false;
    }
};

// The window is needed when there is no tray host to show the icon. A pause stops the loops but
// not the icon.
TEST(TraySession, StartShowsTheWindowOnlyWhenItMust) {
    struct Case {
        std::string name;
        int places;
        bool visible_asked;
        bool tray_host;
        bool paused;
        bool shown;
        bool loops;
    };
    const std::vector<Case> cases{
        {"login start with a tray host", 2, false, true, false, false, true},
        {"login start without a tray host", 2, false, false, false, true, true},
        {"paused", 2, false, true, true, false, false},
        {"asked visible", 1, true, true, false, false, true},  // the shell made it visible already
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        std::vector<vesparol_helper::config::Place> places;
        if (c.places > 0) places.push_back(rt::pair_place(rig.home.path(), "a", rig.a.address(), "h-a"));
        // Places are added by count: 1 pairs only a, 2 pairs a and b.
        if (c.places > 1) places.push_back(rt::pair_place(rig.home.path(), "b", rig.b.address(), "h-b"));
        if (c.paused) rig.home.write("app.json", R"({"paused":true})");
        rig.app.set_tray_host(c.tray_host);
        auto state = rig.make();
        host::Session session(*state);
        ASSERT_TRUE(session.setup(rig.app, c.visible_asked, {}).has_value());
        // In the last case the shell was already asked to be visible, so a further show_window
        // call would be one too many.
        EXPECT_EQ(rig.shown(), c.shown);
        ASSERT_TRUE(rig.app.tray().has_value()) << "the icon comes whatever the window does";
        for (const auto& place : places) EXPECT_EQ(state->runner().runs(place.dir), c.loops) << place.id();
        // Ends the loops before the state and the rig go out of scope.
        session.leave(0);
    }
}

TEST(TraySession, LaterStartsAndLaunchLinks) {
    SessionRig rig;
    auto state = rig.make();
    host::Session session(*state);
    ASSERT_TRUE(session.setup(rig.app, false, {"vesparol-helper://pair?workspace=acme.example"}).has_value());
    EXPECT_EQ(state->pending_link.get(), "https://acme.example");

    // The number of calls so far is also the index of the next one, so calls[before] is the first
    // call that the later start made.
    auto before = rig.app.calls().size();
    // Even with --hidden a second start brings the window forward; the flag matters only for the
    // first start.
    session.later_start({{"--hidden"}, "/"});
    auto calls = rig.app.calls();
    ASSERT_GT(calls.size(), before);
    EXPECT_EQ(calls[before].name, "show_window");

    session.later_start({{"vesparol-helper://pair?workspace=other.example"}, "/"});
    EXPECT_EQ(state->pending_link.get(), "https://other.example") << "a later start's link is taken";
    // An unknown link is logged once and must not replace or clear the link that is already
    // pending.
    session.later_start({{"vesparol-helper:x"}, "/"});
    EXPECT_EQ(state->pending_link.get(), "https://other.example");
    EXPECT_EQ(rig.lines->count("Vesparol Helper does not know what \"vesparol-helper:x\" asks for"), 1u);

    // After teardown the session must no longer use the shell, although a later start can still
    // arrive.
    session.teardown();
    before = rig.app.calls().size();
    session.later_start({{}, "/"});
    EXPECT_EQ(rig.app.calls().size(), before) << "nothing reaches a shell that ended";
}

TEST(TraySession, ExitIsAskedOnceAndASignalBeforeTheShellWaitsForIt) {
    SessionRig rig;
    auto state = rig.make();
    host::Session session(*state);
    // No shell is known yet, so the code has to be kept and passed on by setup. 130 is the
    // customary 128 + 2 for an interrupt.
    session.request_exit(130);  // a signal while the shell starts
    ASSERT_TRUE(session.setup(rig.app, true, {}).has_value());
    EXPECT_EQ(rig.app.exit_code(), 130);
    session.menu("quit");
    EXPECT_EQ(rig.app.exit_code(), 130) << "the first request stands";

    // A fresh rig is needed because the first shell already has its exit code; here quit comes
    // first and gives 0.
    SessionRig quitting;
    auto other = quitting.make();
    host::Session clicked(*other);
    ASSERT_TRUE(clicked.setup(quitting.app, true, {}).has_value());
    clicked.menu("quit");
    EXPECT_EQ(quitting.app.exit_code(), 0);
}

// Follows one job that is still running when the session ends. The action returns a success once
// cancelled, but the workspace must be told that the job failed because it was stopped.
TEST(TraySession, LeavingStopsLoopsReportsHeldJobsAndReleasesLocks) {
    SessionRig rig;
    rig.a.script("GET", rt::kNext, vesparol_testkit::Answer::json(rt::job_answer("j1")));
    std::atomic<int> started{0};
    rig.seen->action = [&started](const Json&, const run::ActionContext& context) -> vesparol_helper::api::Outcome {
        ++started;
        // Holds until its place stops, as a long job would.
        while (!context.cancel->load()) std::this_thread::sleep_for(5ms);
        return Json{{"late", true}};
    };
    auto place = rt::pair_place(rig.home.path(), "a", rig.a.address(), "h-a");
    auto state = rig.make();
    host::Session session(*state);
    ASSERT_TRUE(session.setup(rig.app, true, {}).has_value());
    // Leaving before the action has begun would test an idle loop and not a held job.
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return started.load() == 1; }));

    EXPECT_EQ(session.leave(130), 130);
    EXPECT_FALSE(state->runner().runs(place.dir));
    auto st = vesparol_helper::status::read(place.dir);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->state, "stopped");
    // One place was paired, so one lock is released.
    EXPECT_EQ(rig.seen->locks_released.load(), 1);
    auto finishes = rig.a.requests("POST", rt::kFinish);
    // Exactly one report: the late success must neither replace the failure nor follow it.
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0].json(), (Json{{"status", "failed"}, {"error", run::kStoppedBeforeFinished}}));
    rig.a.release();
}

}  // namespace
