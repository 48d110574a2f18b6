// The shared state's preferences file, its pause and its start of the loops.

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/src/state.hpp"
#include "common/files.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace host = vesparol_helper_app::host;
namespace rt = vesparol_helper::run_testing;
namespace files = vesparol_common::files;
using vesparol_common::json::Json;
using vesparol_testkit::TempHome;

// One temporary home with the wiring's log lines kept for inspection. `wiring` is initialised from
// `lines` and `seen`, so it has to stay declared after them.
struct StateRig {
    TempHome home;
    std::shared_ptr<rt::Lines> lines = std::make_shared<rt::Lines>();
    std::shared_ptr<rt::Seen> seen = std::make_shared<rt::Seen>();
    std::shared_ptr<vesparol_helper::run::Wiring> wiring = rt::wiring_for(lines, seen);

    std::unique_ptr<host::AppState> make() { return host::AppState::create(home.path(), wiring); }
    std::string prefs_bytes() const {
        auto text = files::read(home.path() / "app.json");
        return text ? *text : std::string("<none>");
    }
};

// Each row gives the file before, the pause read from it, the pause set, and the exact bytes
// after. A "paused" key already there keeps its position and a new one goes last, other keys
// survive, and spaces between tokens go. The text "yes" is no boolean, so it reads as not paused
// and is replaced. Content that is broken, empty or no object gives way to a new object.
TEST(AppPrefs, PauseRewritesTheFileAsTheseBytes) {
    struct Case {
        std::optional<std::string> before;  // none: no file
        bool paused_before;
        bool pause;
        std::string after;
    };
    const std::vector<Case> cases{
        {std::nullopt, false, true, R"({"paused":true})"},
        {R"({"paused": true, "theme": "dark"})", true, false, R"({"paused":false,"theme":"dark"})"},
        {R"({"theme":"dark"})", false, true, R"({"theme":"dark","paused":true})"},
        {R"({"paused":"yes","x":1})", false, true, R"({"paused":true,"x":1})"},
        {"{broken", false, true, R"({"paused":true})"},
        {"null", false, true, R"({"paused":true})"},
        {"[1,2]", false, true, R"({"paused":true})"},
        {"7", false, false, R"({"paused":false})"},
        {"", false, true, R"({"paused":true})"},
    };
    for (const auto& c : cases) {
        StateRig rig;
        auto state = rig.make();
        // Written after the state was made, so the rows hold only if `set_paused` works from the
        // file as it is now, not from what was there at creation.
        if (c.before) rig.home.write("app.json", *c.before);
        SCOPED_TRACE(c.before.value_or("<none>"));
        EXPECT_EQ(host::paused_in(host::read_prefs(rig.home.path())), c.paused_before);
        state->set_paused(c.pause);
        EXPECT_EQ(rig.prefs_bytes(), c.after);
        EXPECT_EQ(host::paused_in(host::read_prefs(rig.home.path())), c.pause);
    }
}

// Four threads make 200 toggles each, 800 in all, while a reader keeps parsing the file.
TEST(AppPrefs, TogglesFromManyThreadsNeverLeaveAHalfWrittenFile) {
    StateRig rig;
    auto state = rig.make();
    // The file must exist before the reader starts, since a missing one counts as a bad read. Its
    // "theme" key shows whether any rewrite lost the rest of the preferences.
    rig.home.write("app.json", R"({"theme":"dark"})");
    constexpr int kThreads = 4;
    constexpr int kToggles = 200;
    std::atomic<bool> writing{true};
    std::atomic<int> not_objects{0};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (writing.load()) {
            // A read of a file being written in place would find it empty or cut.
            auto text = files::read(rig.home.path() / "app.json");
            auto parsed = text ? vesparol_common::json::parse(*text) : std::nullopt;
            if (!parsed || !parsed->is_object() || !parsed->contains("theme")) ++not_objects;
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            // Adding `t` staggers the threads: 0 and 2 begin with true, 1 and 3 with false, so
            // opposite values compete.
            for (int i = 0; i < kToggles; ++i) state->set_paused((i + t) % 2 == 0);
        });
    for (auto& w : writers) w.join();
    // The order in which the writers finish is open; this call after the joins fixes the final
    // bytes compared below.
    state->set_paused(true);  // the last toggle
    writing.store(false);
    reader.join();
    EXPECT_EQ(not_objects.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(rig.prefs_bytes(), R"({"theme":"dark","paused":true})");
    struct stat info {};
    ASSERT_EQ(::stat((rig.home.path() / "app.json").c_str(), &info), 0);
    // The mode expected is 0644 less the process's mask: 0644 under a mask of 022, 0600 under 077.
    EXPECT_EQ(info.st_mode & 0777, 0644u & ~[] {
        // `umask` returns the old mask only by setting a new one, so it is put back at once.
        mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
    }());
    // No temporary is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(rig.home.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// The old pairing in the home's `config.json` belongs in the folder of a.example.com, where an
// unreadable config already lies. The parser's own reason after "is not valid: " is left open, so
// its wording may change.
TEST(AppState, AFailingMigrationIsOneLogLineAndTheStartGoesOn) {
    StateRig rig;
    rig.home.write("config.json", R"({"workspace": "https://a.example.com"})");
    rig.home.write("workspaces/a.example.com/config.json", "[");
    auto state = rig.make();
    ASSERT_NE(state, nullptr);
    auto lines = rig.lines->all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Could not move this helper's pairing to its workspace's folder: " +
                            (rig.home.path() / "workspaces/a.example.com/config.json").string() + " is not valid: "),
              std::string::npos)
        << lines[0];

    // The counterpart: an empty home has nothing to move, and the start logs nothing.
    StateRig clean;
    auto fine = clean.make();
    EXPECT_TRUE(clean.lines->all().empty());
    EXPECT_TRUE(std::filesystem::is_directory(clean.home.path()));
}

TEST(AppState, PauseStopsTheLoopsAndResumeStartsThem) {
    StateRig rig;
    vesparol_testkit::FakeWorkspace a;
    vesparol_testkit::FakeWorkspace b;
    rt::script_workspace(a);
    rt::script_workspace(b);
    auto pa = rt::pair_place(rig.home.path(), "a", a.address(), "h-a");
    auto pb = rt::pair_place(rig.home.path(), "b", b.address(), "h-b");
    auto state = rig.make();
    state->start_if_due();
    EXPECT_TRUE(state->runner().runs(pa.dir));
    EXPECT_TRUE(state->runner().runs(pb.dir));

    host::set_paused(*state, true);
    EXPECT_EQ(rig.prefs_bytes(), R"({"paused":true})");
    for (const auto& place : {pa, pb}) {
        // The pause returns before the loops have ended, so each place's status file is polled
        // until it says "stopped".
        ASSERT_TRUE(vesparol_testkit::wait_until([&] {
            auto st = vesparol_helper::status::read(place.dir);
            return st && st->state == "stopped";
        })) << place.id();
    }
    state->start_if_due();  // a tick while paused starts nothing
    EXPECT_FALSE(state->runner().runs(pa.dir));

    host::set_paused(*state, false);
    EXPECT_EQ(rig.prefs_bytes(), R"({"paused":false})");
    // A loop told to stop ends its current step first; until it has, the runner holds its
    // place, and the next tick (the tray thread's) starts it again.
    EXPECT_TRUE(vesparol_testkit::wait_until([&] {
        state->start_if_due();
        return state->runner().runs(pa.dir) && state->runner().runs(pb.dir);
    }));
}

// The view is filled by position, so a field added or moved in `PairingView` shifts these values.
// An empty message still appears as a key, not left out.
TEST(PairingViewJson, SevenTextKeysInOrder) {
    host::PairingView view{"waiting", "ABCD", "https://a.example/approve", "https://a.example", "a.example", "personal", ""};
    EXPECT_EQ(vesparol_common::json::compact(host::to_json(view)),
              R"({"state":"waiting","code":"ABCD","approve_url":"https://a.example/approve","workspace":"https://a.example","id":"a.example","mode":"personal","message":""})");
}

}  // namespace
