// The watcher beside a workspace loop, with this helper's offering, against a fake
// workspace: what it notices within a round, its rescans, the retried publication and the
// restart for a waiting update.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "src/config.hpp"
#include "src/lib.hpp"
#include "src/run.hpp"
#include "src/run/offering.hpp"
#include "src/status.hpp"
#include "common/system.hpp"
#include "src/tests/run_offer_support.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace run = vesparol_helper::run;
namespace config = vesparol_helper::config;
namespace status = vesparol_helper::status;
namespace sys = vesparol_common::system;
namespace update = vesparol_helper::update;
using namespace vesparol_helper::run_testing;
using namespace vesparol_helper::offer_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::Recorded;
using vesparol_testkit::TempHome;

// This helper's offering, counting the watchers it starts and ends.
class Counted final : public run::Offering {
public:
    // Both pointers are shared: the fixture reads the counters in `seen` from the test thread
    // while the loop holds this object.
    Counted(std::shared_ptr<run::Offering> inner, std::shared_ptr<Seen> seen)
        : inner_(std::move(inner)), seen_(std::move(seen)) {}
    std::shared_ptr<const vesparol_helper::scripts::Scripts> scripts() const override { return inner_->scripts(); }
    run::Offer first(const Json& defined_apps, bool shared) override { return inner_->first(defined_apps, shared); }
    std::expected<void, std::string> publish(const run::Offer& offer, bool shared) override {
        return inner_->publish(offer, shared);
    }
    // The inner call lasts as long as the watcher does, so the two counters differ while a watcher
    // is inside and are equal once it has come back. TearDown waits for that equality to show that
    // no watcher outlived its loop.
    void watch(const run::Watch& watch) override {
        ++seen_->watchers_started;
        inner_->watch(watch);
        ++seen_->watchers_ended;
    }

private:
    std::shared_ptr<run::Offering> inner_;
    std::shared_ptr<Seen> seen_;
};

// Runs the real loop on a thread of its own, with a fake workspace to answer it and a temporary
// home on disk. A test first adjusts `settings`, `record`, `fake` or `agent_looks`, then calls
// start(), which builds the wiring from them. After that it changes files or the workspace's
// record and waits for manifests and log lines to follow.
class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy of the real table with four paths moved below the temporary home, so the apps,
        // icons and mounts of the machine running the tests do not show up in the manifests.
        // TearDown puts `saved` back.
        auto table = saved;
        table.applications = applications().string();
        table.user_home = (tmp.path() / "person").string();
        table.icon_drawer = (tmp.path() / "no-drawer").string();
        table.mount_list = (tmp.path() / "mounts").string();
        sys::install(table);
        fs::create_directories(applications());
        fs::create_directories(tmp.path() / "person");
        // An empty table of mounts is the starting point, so that lines written later by a test
        // count as a change.
        tmp.write("mounts", "");

        script_workspace(ws);
        // The answer is built at request time, not fixed here, so a later set_record() shows in
        // the next GET. The lock pairs with the one in set_record(), since the test changes the
        // record while the loop may be asking for it.
        ws.script_default("GET", kSelf, [this](const Recorded&) {
            std::lock_guard lock(record_mutex);
            return Answer::json(record);
        });
        ws.script_default("PUT", kManifest, Answer::json({{"missing_icons", Json::array()}}));
        // No content means no release on offer. A test that wants an update installed scripts its
        // own answer over this one.
        ws.script_default("GET", kUpdate, Answer::empty(204));
        place = pair_place(home(), "acme", ws.address());
        cfg = *place.load();
        computer.python = {VESPAROL_TEST_PYTHON};
        // Saved before the loop starts, so the file on disk matches `computer`. Tests that change
        // the apps list copy `computer` and save the copy over it.
        ASSERT_TRUE(config::save_computer(home(), computer).has_value());

        // Rounds come every 10 ms, while the timers below stay at an hour and so do not come round
        // again during a test. A test shortens just the timer it is about, which ties what it then
        // sees to that timer. In the 200 ms of some_rounds() there is room for about twenty
        // rounds.
        settings.timings.round = 10ms;
        settings.timings.apps_every = 1h;
        settings.timings.mounts_every = 1h;
        settings.timings.record_every = 1h;
        settings.timings.update_every = 1h;
        settings.updater = updater_of(fake);
        fake->place = place.dir;
    }

    // The order matters: stop the loop, join its thread, wait for the watchers, and put the real
    // paths back only when nothing of this test still runs. WhenTheWatcherChecksAndMayRestart also
    // calls this between its cases, so it has to work before any start() and more than once.
    void TearDown() override {
        stop->set();
        // Joining a thread that was not started, or was joined already, throws, hence the question
        // first.
        if (loop.joinable()) loop.join();
        EXPECT_TRUE(wait_until([&] { return seen->watchers_ended.load() == seen->watchers_started.load(); }))
            << "a watcher outlived its loop";
        if (wiring) {
            EXPECT_EQ(wiring->state->jobs_running.load(), 0u) << "the loop joined its jobs";
        }
        sys::install(saved);
        update::reset_for_tests();
    }

    fs::path home() const { return tmp.path() / "helper"; }
    fs::path applications() const { return tmp.path() / "Applications"; }
    fs::path actions() const { return place.dir / "actions"; }

    // The helper learns of a change only when it next asks for its record. After start() that
    // takes a short `record_every`; with the hour set in SetUp, only changes made before start()
    // are seen.
    void set_record(const std::function<void(Json&)>& change) {
        std::lock_guard lock(record_mutex);
        change(record);
    }

    // Makes an app as small as these tests need, a folder with one script in Contents/MacOS, and
    // returns its path so that a test can name it later, for example to hide it.
    fs::path bundle(const fs::path& at) const {
        fs::create_directories(at / "Contents" / "MacOS");
        tmp.write(at / "Contents" / "MacOS" / "run", "#!/bin/sh\n");
        return at;
    }

    // Puts the files in the actions folder at once, so the watcher sees one change.
    void replace_actions(const std::vector<std::pair<std::string, std::string>>& files) {
        // The files are written in full elsewhere under the temporary home and then moved into
        // place by a rename, so no half-written script is read. The old folder has to be removed
        // first, because a directory cannot be renamed onto one that still has files in it.
        fs::path staging = tmp.path() / fmt::format("staging-{}", ++stagings);
        fs::create_directories(staging);
        for (const auto& [name, content] : files) tmp.write(staging.lexically_relative(tmp.path()) / name, content);
        fs::remove_all(actions());
        fs::rename(staging, actions());
    }

    // Returns once the loop is online and its watcher runs, so a test can count lines and
    // manifests from a known point. `settings` and `agent_looks` are read here, so changes to them
    // belong before this call.
    void start(bool may_update = true, bool may_restart = true) {
        wiring = wiring_for(lines, seen, [this](run::Neighbours& n) {
            if (agent_looks) n.agent_tasks = agent_looks;
        });
        auto made = run::offering_for(wiring, settings);
        // Replaces the wiring's offering with the real one wrapped in Counted; an error is passed
        // on as it is. `seen` is captured by value, so a watcher keeps counting in the object it
        // began with even after a test has put a new one in the fixture.
        wiring->neighbours.offering = [made, seen = seen](const config::Place& p, const config::Config& c,
                                                          const config::Computer& computer,
                                                          std::shared_ptr<const vesparol_helper::api::Api> api)
            -> std::expected<std::shared_ptr<run::Offering>, std::string> {
            auto offering = made(p, c, computer, std::move(api));
            if (!offering) return offering;
            return std::make_shared<Counted>(*offering, seen);
        };
        run::Flags flags{stop, may_update, may_restart, nullptr};
        // `flags` is copied because start() returns while the thread goes on. The thread also uses
        // the fixture's own members, which is why TearDown must join it before they are destroyed.
        // The label is set on this thread and gives the "[acme]" that the expected lines begin
        // with.
        loop = std::thread([this, flags] {
            vesparol_helper::set_label("acme");
            run::run_until(place, cfg, "s3cret", flags, wiring);
        });
        ASSERT_TRUE(lines->wait_for_prefix("[acme] Online as").has_value()) << testing::PrintToString(lines->all());
        // Exactly one, not at least one: a second start() in the same test needs a fresh `seen`,
        // or the count would already be past 1 and this wait would fail.
        ASSERT_TRUE(wait_until([&] { return seen->watchers_started.load() == 1; }));
    }

    // Bodies in the order they arrived, those the workspace answered with an error included. Index
    // 0 is the publication made on coming online.
    std::vector<Json> manifests() const {
        std::vector<Json> out;
        for (const auto& request : ws.requests("PUT", kManifest)) out.push_back(request.json());
        return out;
    }
    // Satisfied by more than `count` too. To show that nothing further was published, tests follow
    // it with some_rounds() and compare the exact number.
    bool wait_manifests(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
        return wait_until([&] { return ws.requests("PUT", kManifest).size() >= count; }, timeout);
    }

    // The lines written since the loop went online.
    std::vector<std::string> after_online() const {
        // Without an "Online as" line the result is empty, the same as for a loop that wrote
        // nothing more. start() has already insisted on that line, so in a test an empty result
        // means silence.
        auto all = lines->all();
        auto at = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.find("Online as") != l.npos; });
        return at == all.end() ? std::vector<std::string>{} : std::vector<std::string>(at + 1, all.end());
    }

    // Many watcher rounds at the shortened interval.
    static void some_rounds() { std::this_thread::sleep_for(200ms); }

    TempHome tmp;
    // Taken while the fixture is constructed, before SetUp installs its own table.
    sys::Programs saved = sys::programs();
    FakeWorkspace ws;
    std::mutex record_mutex;
    // `apps` starts as null, meaning the workspace has no definitions. That differs from an empty
    // list, and TheHelpersRecordIsFollowedOnItsTimer relies on the difference.
    Json record = {{"helper", helper_record()}, {"roots", Json::array()}, {"apps", nullptr}};
    config::Place place;
    config::Config cfg;
    config::Computer computer;
    run::OfferSettings settings;
    std::shared_ptr<FakeUpdates> fake = std::make_shared<FakeUpdates>();
    // Left empty, the wiring keeps its own answer. When set, it gives the number of agent tasks
    // running at a look, and anything above zero puts off a restart.
    std::function<std::size_t()> agent_looks;
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<run::Wiring> wiring;
    std::shared_ptr<run::StopFlag> stop = std::make_shared<run::StopFlag>();
    // Destroying a thread that is still joinable ends the whole process, so TearDown must have
    // joined it by then.
    std::thread loop;
    int stagings = 0;
};

// ---- what the watcher notices ----

TEST_F(WatcherTest, TheAppsListOfTheComputerIsFollowedWithinOneRound) {
    fs::path blender = bundle(applications() / "Blender.app");
    start();
    ASSERT_TRUE(wait_manifests(1));
    some_rounds();
    EXPECT_EQ(manifests().size(), 1u) << "the first round finds the file as the loop read it";
    EXPECT_THAT(ids_of(manifests()[0]["apps"]), ElementsAre("blender"));

    config::Computer changed = computer;
    // No Tool.app is created on disk. The entry in the list is enough for "my-tool" to appear in
    // the manifest.
    changed.apps.push_back(config::ConfiguredApp{"my-tool", "Tool", (tmp.path() / "Tool.app").string(), "2", {}, {}});
    ASSERT_TRUE(config::save_computer(home(), changed).has_value());
    ASSERT_TRUE(lines->wait_for("[acme] The apps on this computer's list changed: 1 added, 0 removed."));
    ASSERT_TRUE(wait_manifests(2));
    EXPECT_THAT(ids_of(manifests()[1]["apps"]), ElementsAre("blender", "my-tool")) << "detected in the same round";

    changed.hidden_apps = {blender.string()};
    ASSERT_TRUE(config::save_computer(home(), changed).has_value());
    // The numbers are not the difference from the previous save: "my-tool" was there before and
    // still counts as 1 added, beside the one app now hidden.
    ASSERT_TRUE(lines->wait_for("[acme] The apps on this computer's list changed: 1 added, 1 removed."));
    ASSERT_TRUE(wait_manifests(3));
    EXPECT_THAT(ids_of(manifests()[2]["apps"]), ElementsAre("my-tool"));
    auto written = status::read(place.dir);
    EXPECT_THAT(written->apps, ElementsAre("Tool"));
    EXPECT_EQ(written->app_list.size(), 2u) << "hidden apps stay on the status file's full list";

    // Settings that are not the apps list change nothing the workspace sees.
    changed.env = {{"STUDIO", "north"}};
    changed.updates = false;
    ASSERT_TRUE(config::save_computer(home(), changed).has_value());
    some_rounds();
    EXPECT_EQ(manifests().size(), 3u);
    // One line for each of the two list changes above, and none for the save that touched only
    // `env` and `updates`.
    EXPECT_EQ(after_online().size(), 2u);
}

// The workspace's definitions can walk far: the loop comes online and takes jobs without
// waiting for them, and what they find is published as soon as it is known.
TEST_F(WatcherTest, TheWorkspacesOwnAppsNeverHoldUpComingOnlineOrTakingJobs) {
    bundle(applications() / "Blender.app");
    bundle(applications() / "Tools" / "Tool2.app");
    set_record([](Json& r) {
        r["apps"] = Json::array({{{"id", "tool"}, {"name", "Tool"}, {"macos", "{apps}/Tools/Tool*.app"}}});
    });
    // Looking for the definitions waits until the test lets it go on.
    auto release = std::make_shared<std::promise<void>>();
    // Shared, because the detection function below holds its own copy and may be called, and so
    // wait, more than once.
    std::shared_future<void> released = release->get_future().share();
    // Lets detection go on when the test leaves early through a failed ASSERT. Without it the
    // watcher would stay blocked and TearDown would wait for it in vain. `done` is needed because
    // setting a promise a second time throws.
    struct LetGo {
        std::shared_ptr<std::promise<void>> release;
        bool done = false;
        void now() {
            if (!done) release->set_value();
            done = true;
        }
        ~LetGo() { now(); }
    } let_go{release};
    auto looked_for_definitions = std::make_shared<std::atomic<int>>(0);
    // The capture keeps the original function before the assignment replaces it, and the wrapper
    // hands over to it in the end. Only a look with definitions is held back; the first one, with
    // none, goes straight through and yields the first manifest.
    settings.detect = [detect = settings.detect, released, looked_for_definitions](
                          const fs::path& home, const std::vector<config::ConfiguredApp>& added, const Json& defined,
                          const vesparol_helper::apps::Detection& detection) {
        if (defined.is_array() && !defined.empty()) {
            ++*looked_for_definitions;
            released.wait();
        }
        return detect(home, added, defined, detection);
    };
    ws.script("GET", kNext, Answer::json(job_answer("j1")));

    start();
    ASSERT_TRUE(wait_manifests(1));
    EXPECT_THAT(ids_of(manifests()[0]["apps"]), ElementsAre("blender"));
    // The finished job is seen while detection is still blocked, which is the proof that neither
    // waits for the other.
    ASSERT_TRUE(wait_until([&] { return !ws.requests("POST", kFinish).empty(); })) << "the job waited for detection";
    EXPECT_EQ(looked_for_definitions->load(), 1);
    EXPECT_EQ(manifests().size(), 1u);

    let_go.now();
    ASSERT_TRUE(wait_manifests(2));
    // The pattern's star matched the "2" of Tool2.app, so the definition "tool" becomes
    // "ws-tool-2". A pattern without a star gives plain "ws-tool", as in the test of the record
    // below.
    EXPECT_THAT(ids_of(manifests()[1]["apps"]), ElementsAre("blender", "ws-tool-2"));
    EXPECT_TRUE(wait_until([&] { return status::read(place.dir)->apps.size() == 2; }));
    some_rounds();
    EXPECT_EQ(manifests().size(), 2u) << "the definitions are looked for once";
    EXPECT_EQ(looked_for_definitions->load(), 1);
}

TEST_F(WatcherTest, AChangedActionsFolderIsDiscoveredLoggedAndPublished) {
    // Set before start(), since the record is not asked for again within this test.
    set_record([](Json& r) { r["helper"]["mode"] = "shared"; });
    start();
    ASSERT_TRUE(wait_manifests(1));
    EXPECT_THAT(ids_of(manifests()[0]["actions"]), ElementsAre("folders.list", "relay.fetch"));

    replace_actions({{"tools.py", R"(from vesparol import action

@action
def export(run):
    pass

@action(interactive=True)
def pick(run):
    pass
)"},
                     {"broken.py", "def broken(:\n"}});
    // This line is written after those about single files and actions, so once it is there the
    // other two can be read without waiting. It counts both actions found, including `pick`, which
    // is then withheld from the manifest but kept in the status file.
    ASSERT_TRUE(lines->wait_for("[acme] The actions folder changed: 2 action(s) now."));
    auto logged = after_online();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_THAT(logged[0], ::testing::StartsWith("[acme] Skipped broken.py: SyntaxError"));
    EXPECT_EQ(logged[1], "[acme] Not offered: pick opens a window, and this helper is shared.");

    ASSERT_TRUE(wait_manifests(2));
    EXPECT_THAT(ids_of(manifests()[1]["actions"]), ElementsAre("folders.list", "relay.fetch", "export"));
    EXPECT_THAT(status::read(place.dir)->actions, ElementsAre("Export", "Pick"));
    some_rounds();
    EXPECT_EQ(manifests().size(), 2u) << "an unchanged folder is not read again";
}

TEST_F(WatcherTest, TheHelpersRecordIsFollowedOnItsTimer) {
    settings.timings.record_every = 20ms;
    fs::create_directories(tmp.path() / "projects");
    bundle(applications() / "Tool.app");
    start();
    ASSERT_TRUE(wait_manifests(1));
    // Waits for further requests for the record, counted from now. It is for checks that something
    // does not happen: they rest on the watcher having looked again, not on time having passed.
    // Asking for more than one leaves it time to act on the earlier answers.
    auto record_checks = [&](std::size_t more) {
        std::size_t now = ws.requests("GET", kSelf).size();
        return wait_until([&] { return ws.requests("GET", kSelf).size() >= now + more; });
    };

    set_record([&](Json& r) {
        // Only "projects" exists on disk, so "gone" is missing from the line, the manifest and the
        // status file alike. The manifest carries the names of the roots, not their paths.
        r["roots"] = Json::array({{{"name", "projects"}, {"macos", (tmp.path() / "projects").string()}},
                                  {{"name", "gone"}, {"macos", (tmp.path() / "gone").string()}}});
    });
    ASSERT_TRUE(lines->wait_for("[acme] Storage roots changed: storage roots seen: projects."));
    ASSERT_TRUE(wait_manifests(2));
    EXPECT_EQ(manifests()[1]["roots"], Json::array({"projects"}));
    EXPECT_THAT(status::read(place.dir)->roots, ElementsAre("projects"));

    // From no definitions to an empty list is a change; key order within a definition is not.
    set_record([](Json& r) { r["apps"] = Json::array(); });
    ASSERT_TRUE(lines->wait_for("[acme] The workspace's apps changed."));
    ASSERT_TRUE(wait_manifests(3));
    set_record([](Json& r) { r["apps"] = Json::array({{{"id", "tool"}, {"name", "Tool"}, {"macos", "{apps}/Tool.app"}}}); });
    // The same text was logged for the step before, so this waits for its second occurrence.
    ASSERT_TRUE(lines->wait_for("[acme] The workspace's apps changed.", 2));
    ASSERT_TRUE(wait_manifests(4));
    EXPECT_THAT(ids_of(manifests()[3]["apps"]), ElementsAre("ws-tool"));
    set_record([](Json& r) { r["apps"] = Json::array({{{"macos", "{apps}/Tool.app"}, {"name", "Tool"}, {"id", "tool"}}}); });
    ASSERT_TRUE(record_checks(3));
    EXPECT_EQ(lines->count("[acme] The workspace's apps changed."), 2u);
    EXPECT_EQ(manifests().size(), 4u);

    // A new name reaches the status file and the place's configuration...
    set_record([](Json& r) { r["helper"]["name"] = "Render Node"; });
    ASSERT_TRUE(wait_until([&] { return status::read(place.dir)->name == "Render Node"; }));
    ASSERT_TRUE(wait_until([&] { return place.load()->name == "Render Node"; }));
    // ...but not a configuration that was paired again meanwhile.
    config::Config repaired = *place.load();
    // A different helper id marks the configuration as belonging to another pairing. The name
    // "Third" may then reach the status file, but must not be written over "Repaired".
    repaired.helper_id = "h-repaired";
    repaired.name = "Repaired";
    ASSERT_TRUE(place.save(repaired).has_value());
    set_record([](Json& r) { r["helper"]["name"] = "Third"; });
    ASSERT_TRUE(wait_until([&] { return status::read(place.dir)->name == "Third"; }));
    // The status file already has the new name; these further looks give a wrong write to the
    // configuration time to show.
    ASSERT_TRUE(record_checks(2));
    EXPECT_EQ(place.load()->name, "Repaired");
    EXPECT_EQ(manifests().size(), 4u) << "a name is not part of the manifest";
}

TEST_F(WatcherTest, AppsAreDetectedAgainOnTheirTimerEvenWhenNothingChanged) {
    settings.timings.apps_every = 60ms;
    start();
    ASSERT_TRUE(wait_manifests(1));
    EXPECT_THAT(manifests()[0]["apps"], IsEmpty());

    bundle(applications() / "Blender.app");
    // Waits for the content, not for a number of manifests, because the timer keeps publishing and
    // the app may turn up in any of them.
    ASSERT_TRUE(wait_until([&] { return ids_of(manifests().back()["apps"]) == std::vector<std::string>{"blender"}; }));
    std::size_t published = manifests().size();
    // With 3 published so far, this waits for 5 and compares the last with index 2: the timer
    // publishes again even though the content is the same, and without a log line.
    ASSERT_TRUE(wait_manifests(published + 2));
    EXPECT_EQ(manifests().back(), manifests()[published - 1]);
    EXPECT_THAT(after_online(), IsEmpty());
}

TEST_F(WatcherTest, MountsAreLookedAtOnTheirTimerAndChangesLogged) {
    settings.timings.mounts_every = 20ms;
    start();
    ASSERT_TRUE(wait_manifests(1));

    // The local disk is left out. "//Me@FILES./Projects/" becomes server "files" and share
    // "projects": the user, the final dot and slash are dropped and the letters lowered. The
    // result is sorted, so "files" comes before "nas" although the table has them the other way
    // round.
    tmp.write("mounts",
              "/dev/sda1 / ext4 rw 0 0\n"
              "nas:/export/media /mnt/media nfs4 rw 0 0\n"
              "//Me@FILES./Projects/ /mnt/projects cifs rw 0 0\n");
    ASSERT_TRUE(lines->wait_for(
        "[acme] The network storage this computer has mounted changed: files/projects at /mnt/projects, "
        "nas/export/media at /mnt/media."));
    ASSERT_TRUE(wait_manifests(2));
    // Comparing the text fixes the order of the keys as well as their values.
    EXPECT_EQ(manifests()[1]["mounts"].dump(),
              R"([{"server":"files","share":"projects","path":"/mnt/projects"},)"
              R"({"server":"nas","share":"export/media","path":"/mnt/media"}])");

    tmp.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
    ASSERT_TRUE(lines->wait_for("[acme] The network storage this computer has mounted changed: none."));
    ASSERT_TRUE(wait_manifests(3));
    EXPECT_THAT(manifests()[2]["mounts"], IsEmpty());
    some_rounds();
    EXPECT_EQ(manifests().size(), 3u) << "unchanged mounts publish nothing";
    EXPECT_EQ(after_online().size(), 2u);
}

TEST_F(WatcherTest, AFailedPublicationIsSentAgainNextRoundWithoutALine) {
    start();
    ASSERT_TRUE(wait_manifests(1));
    // Scripted only after the first manifest has arrived, which would otherwise use up one of the
    // two failures. Each scripted answer serves one request, then the default from SetUp succeeds
    // again.
    ws.script("PUT", kManifest, Answer::json(503, {{"detail", "busy"}}));
    ws.script("PUT", kManifest, Answer::json(503, {{"detail", "still busy"}}));

    replace_actions({{"tools.py", "from vesparol import action\n\n@action\ndef export(run):\n    pass\n"}});
    // One manifest from coming online, two refused with 503 and one that went through make four.
    ASSERT_TRUE(wait_manifests(4));
    some_rounds();
    auto sent = manifests();
    EXPECT_EQ(sent.size(), 4u) << "published until it went through, then no more";
    EXPECT_EQ(sent[1], sent[3]);
    EXPECT_THAT(ids_of(sent[3]["actions"]), ::testing::Contains("export"));
    EXPECT_EQ(after_online(), std::vector<std::string>{"[acme] The actions folder changed: 1 action(s) now."});
}

// ---- self-update ----

TEST_F(WatcherTest, AnInstalledUpdateRestartsOnlyAfterTwoQuietLooks) {
    fake->target = update::Target{tmp.path() / "Vesparol Helper.app"};
    ws.script_default("GET", kUpdate, Answer::json(release_answer("0.3.0")));
    // What agent hosting answers at each look: busy, then quiet and busy 15 s later, then
    // quiet at every look.
    auto looks = std::make_shared<std::atomic<std::size_t>>(0);
    // Look 0 answers 1; look 1 answers 0 and look 2 answers 1, which breaks the first quiet pair;
    // looks 3, 4 and 5 answer 0 and let the restart through. That is where the six below come
    // from.
    agent_looks = [looks] {
        static const std::vector<std::size_t> answers = {1, 0, 1};
        std::size_t look = looks->fetch_add(1);
        return look < answers.size() ? answers[look] : std::size_t{0};
    };
    start();

    ASSERT_TRUE(wait_until([&] { return fake->restarts.load() == 1; }));
    EXPECT_EQ(looks->load(), 6u) << "busy; quiet then busy; quiet, quiet and once more with claims held";
    EXPECT_EQ(after_online(), (std::vector<std::string>{"[acme] Updating to 0.3.0 (this is 0.2.27).",
                                                        "[acme] Updated to 0.3.0; it starts the next time nothing is running."}));
    auto asked = ws.requests("GET", kUpdate);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, "/v1/helpers/self/update?kind=app");
    // The lists are filled from the watcher's side, so they are read under the fake's own lock.
    std::lock_guard lock(fake->mutex);
    ASSERT_EQ(fake->installed.size(), 1u);
    EXPECT_EQ(fake->installed[0].version, "0.3.0");
    ASSERT_EQ(fake->restarted_with.size(), 1u);
    EXPECT_EQ(fake->restarted_with[0].first, home());
    EXPECT_EQ(fake->restarted_with[0].second, run::current_exe());
    // The status file must already say that the helper stopped for an update at the moment the
    // restart is asked for, not some time after.
    ASSERT_TRUE(fake->status_at_restart.has_value());
    EXPECT_EQ(fake->status_at_restart->state, "stopped");
    EXPECT_EQ(fake->status_at_restart->message, "updating");
    EXPECT_EQ(seen->watchers_ended.load(), 1) << "a restart that comes back ends the watcher";
}

TEST_F(WatcherTest, WhenTheWatcherChecksAndMayRestart) {
    // `updates` left unset stands for a computer without that setting, which still allows updates;
    // false switches them off. `min_checks` is waited for, while `max_checks` is a ceiling: 1
    // where the timer is an hour, 0 where no check may come, and 1000 where the exact number does
    // not matter.
    struct Case {
        std::string name;
        bool may_update;
        bool may_restart;
        std::optional<bool> updates;
        std::chrono::milliseconds every;
        std::size_t min_checks;
        std::size_t max_checks;
    };
    const std::vector<Case> cases = {
        {"the tray restarts for itself", true, false, std::nullopt, 1h, 1, 1},
        {"checks again on the timer", true, false, std::nullopt, 30ms, 3, 1000},
        {"updates switched off", true, false, false, 30ms, 0, 0},
        {"the runner does not let it update", false, false, std::nullopt, 30ms, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the case before, or does nothing much on the first pass. SetUp is not run again, so
        // what TearDown used up is renewed below: the stop flag, which stays set, the counters,
        // the fake and the table of paths.
        TearDown();
        seen = std::make_shared<Seen>();
        stop = std::make_shared<run::StopFlag>();
        lines->clear();
        ws.clear_requests();
        fake = std::make_shared<FakeUpdates>();
        fake->target = update::Target{tmp.path() / "Vesparol Helper.app"};
        // An update is waiting in all four cases, so the zero restarts at the end come from
        // `may_restart` being false and not from a lack of anything to restart for.
        fake->due = true;
        // The updater made in SetUp is tied to the earlier fake and has to be made anew.
        settings.updater = updater_of(fake);
        settings.timings.update_every = c.every;
        config::Computer set = computer;
        set.updates = c.updates;
        ASSERT_TRUE(config::save_computer(home(), set).has_value());
        sys::install([&] {
            auto table = saved;
            table.applications = applications().string();
            table.user_home = (tmp.path() / "person").string();
            table.icon_drawer = (tmp.path() / "no-drawer").string();
            table.mount_list = (tmp.path() / "mounts").string();
            return table;
        }());

        start(c.may_update, c.may_restart);
        // Checks that must come are waited for (a loaded machine can be slow to make them);
        // the time after shows that no check comes that should not.
        if (c.min_checks > 0) {
            EXPECT_TRUE(wait_until([&] { return ws.requests("GET", kUpdate).size() >= c.min_checks; }));
        }
        std::this_thread::sleep_for(300ms);
        std::size_t checks = ws.requests("GET", kUpdate).size();
        EXPECT_GE(checks, c.min_checks);
        EXPECT_LE(checks, c.max_checks);
        EXPECT_EQ(fake->restarts.load(), 0);
    }
}

// A job claimed while the watcher waits to restart is never lost: the restart waits for it.
TEST_F(WatcherTest, AJobClaimedDuringTheQuietWaitHoldsTheRestart) {
    fake->due = true;
    auto gate = std::make_shared<Gate>();
    // The job stays inside its action until the test opens the gate, which keeps it running for as
    // long as the test needs.
    seen->action = [gate](const Json&, const run::ActionContext&) -> vesparol_helper::api::Outcome {
        gate->pass();
        return Json{{"ok", true}};
    };
    // At the second look of the first quiet pair a job arrives and is claimed; the look
    // itself has already found no job running.
    auto looks = std::make_shared<std::atomic<int>>(0);
    // The second look queues a job, frees the waiting poll to fetch it and returns only when the
    // job counts as running. Its answer of 0 is thus out of date on return, and the restart has to
    // notice the job by itself. EXPECT is used because ASSERT cannot stand in a function that
    // returns a value.
    agent_looks = [this, looks] {
        if (looks->fetch_add(1) == 1) {
            ws.script("GET", kNext, Answer::json(job_answer("j1")));
            ws.release();
            EXPECT_TRUE(wait_until([&] { return wiring->state->jobs_running.load() == 1; }));
        }
        return std::size_t{0};
    };
    // 99 cannot be mistaken for a real count: it would remain if the restart did not call back.
    // The 1 expected below means the finish had been sent before the restart began.
    std::size_t finished_at_restart = 99;
    fake->on_restart = [&] { finished_at_restart = ws.requests("POST", kFinish).size(); };
    start();

    // First the job is known to be waiting at the gate, then the watcher gets many rounds in which
    // it could restart wrongly.
    ASSERT_TRUE(gate->wait_for_waiting(1));
    some_rounds();
    EXPECT_EQ(fake->restarts.load(), 0) << "the job is still running";
    gate->open();
    ASSERT_TRUE(wait_until([&] { return fake->restarts.load() == 1; }));
    EXPECT_EQ(finished_at_restart, 1u);
    auto finish = ws.requests("POST", kFinish);
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0].path, "/v1/helpers/self/jobs/j1/finish");
}

TEST_F(WatcherTest, NoJobIsClaimedOnceTheRestartHoldsClaims) {
    fake->due = true;
    start();
    ASSERT_TRUE(wait_until([&] { return fake->restarts.load() == 1; }));

    // The restart stand-in came back with claims still held: a job offered now stays with
    // the workspace.
    std::size_t polls = ws.requests("GET", kNext).size();
    ws.script("GET", kNext, Answer::json(job_answer("j2")));
    ws.release();
    // Two more polls, with the last one held open again, mean that the loop has been through the
    // answer with "j2" and gone back to asking. A claim would have been sent by then, so the empty
    // lists below prove something.
    ASSERT_TRUE(wait_until([&] { return ws.requests("GET", kNext).size() >= polls + 2 && ws.held_count() == 1; }));
    EXPECT_THAT(ws.requests("POST", kClaim), IsEmpty());
    EXPECT_THAT(seen->jobs, IsEmpty());
}

}  // namespace
