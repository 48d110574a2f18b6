// The manifest, its publication with the icons the workspace lacks, script action set-up
// and discovery, and the self-update attempt, against a fake workspace.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "src/actions.hpp"
#include "src/api.hpp"
#include "src/config.hpp"
#include "src/icons.hpp"
#include "src/lib.hpp"
#include "src/run.hpp"
#include "src/run/offering.hpp"
#include "src/tests/run_offer_support.hpp"
#include "src/tests/run_support.hpp"
#include "src/update.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace run = vesparol_helper::run;
namespace api = vesparol_helper::api;
namespace config = vesparol_helper::config;
namespace icons = vesparol_helper::icons;
namespace scripts = vesparol_helper::scripts;
namespace update = vesparol_helper::update;
namespace actions = vesparol_helper::actions;
using namespace vesparol_helper::run_testing;
using namespace vesparol_helper::offer_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::TempHome;

// The id is copied into the call and then reused for the app field, so both carry the same text;
// name, path and icon are moved because nothing needs them afterwards.
run::OfferedApp app(std::string id, std::string name, std::string path, std::string icon, bool hidden) {
    run::OfferedApp a = offered_app(id, std::move(name), std::move(path), "found", std::move(icon), hidden);
    a.app = id;
    a.version = "1.0";
    return a;
}

// ---- the manifest ----

TEST(Manifest, ListsTheShownAppsAndEverythingElseInItsKeyOrder) {
    run::Offer offer;
    offer.apps = {app("blender", "Blender", "/Applications/Blender.app", std::string(32, 'b'), false),
                  app("chess", "Chess", "/Applications/Chess.app", "", true),
                  app("word", "Word", "/Applications/Microsoft Word.app", "", false)};
    // The shown list is kept beside the full one, and the expected actions below are made from it.
    // With chess hidden, only blender and word should reach the manifest.
    offer.shown_apps = run::shown(offer.apps);
    offer.actions = {Json{{"id", "export"}, {"name", "Export"}, {"interactive", false}}};
    offer.roots = {"projects", "archive"};
    offer.mounts = {Json{{"server", "nas"}, {"share", "media"}, {"path", "/Volumes/media"}}};

    Json manifest = run::manifest(offer, false);
    // The comparison is on dumped text, so key order counts as well as values. In the format
    // string doubled braces are literal braces, and the four single pairs take the host name,
    // blender's icon and the actions. Word has an empty icon, so its entry must have no icon key
    // at all.
    std::string want = fmt::format(
        R"({{"version":"0.2.27","hostname":{},"os":"macos","arch":"x86_64","apps":[)"
        R"({{"id":"blender","app":"blender","name":"Blender","version":"1.0","path":"/Applications/Blender.app","icon":"{}"}},)"
        R"({{"id":"word","app":"word","name":"Word","version":"1.0","path":"/Applications/Microsoft Word.app"}}],)"
        R"("actions":{},"roots":["projects","archive"],)"
        R"("mounts":[{{"server":"nas","share":"media","path":"/Volumes/media"}}]}})",
        Json(vesparol_helper::hostname()).dump(), std::string(32, 'b'),
        actions::manifest_actions(*offer.shown_apps, false, offer.actions).dump());
    EXPECT_EQ(manifest.dump(), want);
}

TEST(Manifest, ActionsAreMadeFromTheShownAppsAndTheSharedFlag) {
    run::Offer offer;
    offer.apps = {app("chess", "Chess", "/Applications/Chess.app", "", true)};
    offer.shown_apps = run::shown(offer.apps);
    offer.actions = {Json{{"id", "export"}, {"name", "Export"}, {"interactive", false}},
                     Json{{"id", "pick"}, {"name", "Pick"}, {"interactive", true}}};

    // Only a hidden app: nothing to launch.
    Json personal = run::manifest(offer, false)["actions"];
    EXPECT_THAT(ids_of(personal), ::testing::Not(::testing::Contains("launch")));
    // An offer whose apps are all hidden must give the same actions as one with no apps, while the
    // script actions are still passed through.
    EXPECT_EQ(personal, actions::manifest_actions(run::AppList{}, false, offer.actions));

    // Changing the flag alone is not enough for the expectations here, which read the shown list;
    // it is built again so that chess moves from hidden to shown.
    offer.apps[0].hidden = false;
    offer.shown_apps = run::shown(offer.apps);
    EXPECT_THAT(ids_of(run::manifest(offer, false)["actions"]), ::testing::Contains("launch"));
    EXPECT_EQ(run::manifest(offer, true)["actions"], actions::manifest_actions(*offer.shown_apps, true, offer.actions));
}

// ---- publication ----

class PublishTest : public ::testing::Test {
protected:
    // These are the standing answers: the manifest is accepted with nothing missing, and each icon
    // upload succeeds. A test that needs something else scripts it over them with ws.script.
    void SetUp() override {
        ws.script_default("PUT", kManifest, Answer::json({{"missing_icons", Json::array()}}));
        ws.script_default("PUT", kIcons, Answer::json({{"ok", true}}));
    }

    api::Api client(api::Timings timings = {}) { return *api::Api::create(ws.address(), "s3cret", timings); }

    // Stores a picture in the icon folder and gives its hash.
    std::string stored(const std::string& bytes) {
        // The file is named after the hash of its own bytes, so a hash in the workspace's missing
        // list leads straight to the file. Tests use the returned hash to build both that list and
        // the expected upload path.
        std::string hash = icons::hex_of(bytes);
        home.write(fs::path("icons") / (hash + ".png"), bytes);
        return hash;
    }

    TempHome home;
    FakeWorkspace ws;
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    // Members are initialised in the order they are declared, so this has to stay below lines and
    // seen, which it is built from.
    std::shared_ptr<run::Wiring> wiring = wiring_for(lines, seen);
};

TEST_F(PublishTest, SendsTheManifestAndUploadsEveryStoredIconTheWorkspaceLacks) {
    std::string first = stored("\x89PNG first");
    // The explicit length keeps the zero byte, at which a plain C string would stop. The literal
    // spells 11 bytes, and the twelfth is its own terminating zero; the upload check below expects
    // the same 12 bytes.
    std::string second = stored(std::string("\x89PNG\0second", 12));
    std::string absent = std::string(32, 'c');
    // Of six entries only two can be sent. The others are a well-formed hash with no stored file,
    // a text that is no hash, a number, and a hash in capitals. They are passed over without a log
    // line, and the two real ones go out in the order listed.
    ws.script("PUT", kManifest,
              Answer::json({{"missing_icons", {first, absent, "NOT-A-HASH", 7, std::string(32, 'C'), second}}}));
    Json manifest = {{"version", "0.2.27"}, {"apps", Json::array()}};

    ASSERT_TRUE(run::publish(client(), home.path(), manifest, *wiring).has_value());

    auto sent = ws.requests("PUT", kManifest);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), manifest);
    auto uploads = ws.requests("PUT", kIcons);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].path, "/v1/helpers/self/icons/" + first);
    EXPECT_EQ(uploads[0].header("Content-Type"), "image/png");
    EXPECT_EQ(uploads[0].body, "\x89PNG first");
    EXPECT_EQ(uploads[1].path, "/v1/helpers/self/icons/" + second);
    EXPECT_EQ(uploads[1].body, std::string("\x89PNG\0second", 12));
    EXPECT_THAT(lines->all(), IsEmpty());
}

TEST_F(PublishTest, AnswersWithoutAListOfMissingIconsUploadNothing) {
    std::string hash = stored("png");
    // The four shapes are a missing key, a bare string, null, and an array in place of the object.
    // The hash belongs to a stored icon, so a lenient reading of the string or the array would
    // show up as an upload. Each publish still counts as a success.
    for (const Json& answer : {Json::object(), Json{{"missing_icons", hash}}, Json{{"missing_icons", nullptr}},
                               Json::array({hash})}) {
        ws.script("PUT", kManifest, Answer::json(answer));
        EXPECT_TRUE(run::publish(client(), home.path(), Json::object(), *wiring).has_value()) << answer.dump();
    }
    EXPECT_EQ(ws.requests("PUT", kManifest).size(), 4u);
    EXPECT_THAT(ws.requests("PUT", kIcons), IsEmpty());
}

TEST_F(PublishTest, AFailedManifestIsTheErrorAndSendsNoIcon) {
    std::string hash = stored("png");
    // The failing answer also names a stored icon, which proves that the list in an error answer
    // is not acted on.
    ws.script("PUT", kManifest, Answer::json(500, {{"detail", "broken"}, {"missing_icons", {hash}}}));
    auto sent = run::publish(client(), home.path(), Json::object(), *wiring);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), "the workspace answered 500: broken");
    EXPECT_THAT(ws.requests("PUT", kIcons), IsEmpty());
    EXPECT_THAT(lines->all(), IsEmpty());
}

TEST_F(PublishTest, AFailedUploadIsLoggedAndTheOthersGoOn) {
    std::string slow = stored("slow");
    std::string quick = stored("quick");
    ws.script("PUT", kManifest, Answer::json({{"missing_icons", {slow, quick}}}));
    // Only the first upload gets this delay. With a request limit of 300 ms it is given up long
    // before the 1500 ms answer, and the second upload falls back to the immediate default.
    ws.script("PUT", kIcons, Answer::json({{"ok", true}}).after(1500ms));
    api::Timings timings;
    timings.request = 300ms;

    ASSERT_TRUE(run::publish(client(timings), home.path(), Json::object(), *wiring).has_value());

    auto uploads = ws.requests("PUT", kIcons);
    // The abandoned upload is counted too, because the workspace received the request even though
    // the client stopped waiting for the answer.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].path, "/v1/helpers/self/icons/" + quick);
    auto logged = lines->all();
    ASSERT_EQ(logged.size(), 1u);
    // Only the start of the line is compared, as the rest is the transport's own wording of the
    // failure.
    EXPECT_THAT(logged[0], ::testing::StartsWith("Could not hand the workspace an app's picture: could not reach the workspace: "));
}

// ---- script actions ----

TEST(SetupScripts, MakesTheActionsFolderAndInstallsThePackageInTheHome) {
    TempHome home;
    // The place has two folders: the home, where the Python package is installed, and its own
    // directory, where the actions folder is made. The expectations below check each against the
    // right one.
    config::Place place{home.path(), home.path() / "workspaces" / "acme"};
    config::Computer computer;
    computer.python = {"/opt/py/bin/python3", "-X", "utf8"};
    computer.interpreters = {{"nuke", {"/opt/nuke/python"}}};

    auto made = run::setup_scripts(place, config::Config{}, computer);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->actions, place.dir / "actions");
    EXPECT_TRUE(fs::is_directory(place.dir / "actions"));
    EXPECT_EQ(made->package, home.path() / "python");
    EXPECT_TRUE(fs::exists(home.path() / "python" / "vesparol" / "__init__.py"));
    EXPECT_EQ(made->python, computer.python);
    EXPECT_EQ(made->interpreters, computer.interpreters);

    // The place's own folder setting wins; a folder that cannot be made is the error.
    config::Config own;
    own.actions = (home.path() / "shared" / "tools").string();
    EXPECT_EQ(run::setup_scripts(place, own, computer)->actions, home.path() / "shared" / "tools");
    // A plain file stands where a parent folder would be needed, so creating the folder below it
    // fails with the system's "Not a directory" whatever the account's permissions.
    home.write("blocked", "a file");
    own.actions = (home.path() / "blocked" / "actions").string();
    auto refused = run::setup_scripts(place, own, computer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("could not create {}: Not a directory", own.actions));
}

TEST(ReadActions, DiscoversWithTheComputerWideEnvironmentAndThePackage) {
    TempHome home;
    config::Place place{home.path(), home.path() / "workspaces" / "acme"};
    config::Computer computer;
    computer.python = {VESPAROL_TEST_PYTHON};
    computer.env = {{"STUDIO_LABEL", "From the settings"}};
    auto made = run::setup_scripts(place, config::Config{}, computer);
    ASSERT_TRUE(made.has_value()) << made.error();
    // The script puts its environment into the action's name, so discovery itself reports what it
    // ran with. Without the computer-wide settings the name would begin with "unset", and with the
    // test process's own search path it would not end in kPath. The import also needs the package
    // that setup_scripts installed.
    home.write("workspaces/acme/actions/label.py", R"(import os
from vesparol import action

@action(name=os.environ.get("STUDIO_LABEL", "unset") + " / " + os.environ.get("PATH", ""))
def label(run):
    pass
)");
    scripts::Found found = run::read_actions(*made, computer);
    ASSERT_EQ(found.actions.size(), 1u) << Json(found.errors).dump();
    EXPECT_EQ(found.actions[0]["name"], fmt::format("From the settings / {}", actions::kPath));
}

TEST(SayWhatWasSkipped, NamesSkippedFilesAndWithheldActions) {
    scripts::Found found;
    // An empty file name and one that is not a string are both reported as the actions folder, and
    // an error that is not a string becomes empty text, which leaves the third line ending after
    // the colon.
    found.errors = {Json{{"file", "broken.py"}, {"error", "invalid syntax"}},
                    Json{{"file", ""}, {"error", "python3 could not read the actions"}},
                    Json{{"file", 4}, {"error", false}}};
    // Only a boolean true counts as interactive, so the entry holding 1 is not reported. The
    // numeric id is reported as empty text, hence the double space in the expected line.
    found.actions = {Json{{"id", "pick"}, {"interactive", true}}, Json{{"id", "export"}, {"interactive", false}},
                     Json{{"id", "truthy"}, {"interactive", 1}}, Json{{"id", 5}, {"interactive", true}}};
    const std::vector<std::string> skipped = {"Skipped broken.py: invalid syntax",
                                              "Skipped the actions folder: python3 could not read the actions",
                                              "Skipped the actions folder: "};
    struct Case {
        bool shared;
        std::vector<std::string> more;
    };
    // Skipped files are reported in both cases and come first; the withheld actions are added only
    // when the helper is shared.
    for (const Case& c : {Case{false, {}},
                          Case{true,
                               {"Not offered: pick opens a window, and this helper is shared.",
                                "Not offered:  opens a window, and this helper is shared."}}}) {
        auto lines = std::make_shared<Lines>();
        auto wiring = wiring_for(lines, std::make_shared<Seen>());
        run::say_what_was_skipped(found, c.shared, *wiring);
        std::vector<std::string> want = skipped;
        want.insert(want.end(), c.more.begin(), c.more.end());
        EXPECT_EQ(lines->all(), want) << "shared " << c.shared;
    }
}

// ---- one update attempt ----

class TryUpdateTest : public ::testing::Test {
protected:
    // The update module keeps state for the whole process, so it is reset before and after each
    // test; otherwise a check or its outcome could carry over into the next one.
    void SetUp() override {
        update::reset_for_tests();
        fake->target = update::Target{home.path() / "Applications" / "Vesparol Helper.app"};
    }
    void TearDown() override {
        wiring->state->updating = false;
        update::reset_for_tests();
    }

    // The updater is built anew on each call and holds the fake that is current at that moment, so
    // a test may replace the fake between attempts.
    run::UpdateTry attempt() {
        auto client = *api::Api::create(ws.address(), "s3cret");
        return run::try_update(client, home.path(), exe, *wiring, run::Updater(updater_of(fake)));
    }

    TempHome home;
    FakeWorkspace ws;
    fs::path exe = "/opt/vesparol/vesparol-helper";
    std::shared_ptr<FakeUpdates> fake = std::make_shared<FakeUpdates>();
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<run::Wiring> wiring = wiring_for(lines, std::make_shared<Seen>());
};

TEST_F(TryUpdateTest, InstallsAWantedReleaseOfTheTargetsKind) {
    ws.script_default("GET", kUpdate, Answer::json(release_answer("0.3.0")));
    // A note about an older blocked version is planted first, so that its absence after the
    // install shows it was cleared and not simply never written.
    update::say_blocked(home.path(), "0.2.99", home.path() / "Applications");

    EXPECT_EQ(attempt(), run::UpdateTry{});

    auto asked = ws.requests("GET", kUpdate);
    ASSERT_EQ(asked.size(), 1u);
    // The fake finds requests by path, while target also holds the query, where the kind asked for
    // must match the app bundle set as the target.
    EXPECT_EQ(asked[0].target, "/v1/helpers/self/update?kind=app");
    ASSERT_EQ(fake->installed.size(), 1u);
    EXPECT_EQ(fake->installed[0].version, "0.3.0");
    EXPECT_EQ(fake->installed[0].kind, "app");
    EXPECT_EQ(lines->all(), (std::vector<std::string>{"Updating to 0.3.0 (this is 0.2.27).",
                                                      "Updated to 0.3.0; it starts the next time nothing is running."}));
    Json note = update::read_note(home.path());
    EXPECT_TRUE(note.contains("checked"));
    EXPECT_FALSE(note.contains("version")) << "an install clears what an admin had to do";
    // The flag has to be down again after the attempt, since a raised one makes the next attempt
    // stop before installing.
    EXPECT_FALSE(wiring->state->updating.load());
}

TEST_F(TryUpdateTest, EachWayOfNotInstalling) {
    // A default result means there is no failure to pass on; it also stands for a successful
    // install. The installs field counts calls to the install step, failed ones included, and
    // checked tells whether the note records that the workspace answered.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        run::UpdateTry result;
        std::vector<std::string> lines;
        std::size_t asked;
        std::size_t installs;
        bool checked;
    };
    const fs::path folder = home.path() / "Applications";
    const std::vector<Case> cases = {
        {"nothing to update here", [&] { fake->target.reset(); }, {}, {}, 0, 0, false},
        {"the check fails",
         [&] { ws.script("GET", kUpdate, Answer::json(500, {{"detail", "down"}})); },
         {run::UpdateTry::Kind::CheckFailed, "the workspace answered 500: down"}, {}, 1, 0, false},
        {"no release", [&] { ws.script("GET", kUpdate, Answer::empty(204)); }, {}, {}, 1, 0, true},
        {"an incomplete release",
         [&] { ws.script("GET", kUpdate, Answer::json({{"update", {{"version", "0.3.0"}}}})); }, {}, {}, 1, 0, true},
        {"this version", [&] { ws.script("GET", kUpdate, Answer::json(release_answer("0.2.27"))); }, {}, {}, 1, 0, true},
        {"an admin has to install it",
         [&] {
             ws.script("GET", kUpdate, Answer::json(release_answer("0.3.0")));
             fake->blocked = folder;
         },
         {},
         {fmt::format("Version 0.3.0 is available, and this account cannot change {}: an admin has to install it.",
                      folder.string())},
         1, 0, true},
        {"another install is under way",
         [&] {
             ws.script("GET", kUpdate, Answer::json(release_answer("0.3.0")));
             // This simulates an install that holds the flag. The workspace is still asked and the
             // check still noted, but nothing is installed or logged.
             wiring->state->updating = true;
         },
         {}, {}, 1, 0, true},
        {"the install fails",
         [&] {
             ws.script("GET", kUpdate, Answer::json(release_answer("0.3.0")));
             fake->install_fails = "the signature does not match";
         },
         {run::UpdateTry::Kind::InstallFailed, "Could not update to 0.3.0: the signature does not match"},
         {"Updating to 0.3.0 (this is 0.2.27).", "Could not update: the signature does not match"}, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The note outlives an attempt, so it is removed before each case; a "checked" left by the
        // case before would hide one that was not written.
        fs::remove(home.path() / update::NOTE_FILE);
        ws.clear_requests();
        lines->clear();
        // The fresh fake must be in place before arrange runs. The arrange functions capture by
        // reference, so they change this new one and not the one they saw when the table was
        // built.
        fake = std::make_shared<FakeUpdates>();
        fake->target = update::Target{folder / "Vesparol Helper.app"};
        wiring->state->updating = false;
        c.arrange();

        EXPECT_EQ(attempt(), c.result);
        EXPECT_EQ(lines->all(), c.lines);
        EXPECT_EQ(ws.requests("GET", kUpdate).size(), c.asked);
        EXPECT_EQ(fake->installed.size(), c.installs);
        EXPECT_EQ(update::read_note(home.path()).contains("checked"), c.checked);
    }
    Json note = update::read_note(home.path());
    // The note left here comes from the last case alone: a failed install is not recorded as a
    // version waiting for an admin.
    EXPECT_FALSE(note.contains("version"));
}

TEST_F(TryUpdateTest, ABlockedReleaseIsRecordedForTheWindow) {
    ws.script_default("GET", kUpdate, Answer::json(release_answer("0.3.0")));
    fake->blocked = home.path() / "Applications";
    EXPECT_EQ(attempt(), run::UpdateTry{});
    Json note = update::read_note(home.path());
    EXPECT_EQ(note["version"], "0.3.0");
    EXPECT_EQ(note["folder"], (home.path() / "Applications").string());
    EXPECT_THAT(fake->installed, IsEmpty());
}

// ---- the person's check ----

class CheckForUpdateTest : public TryUpdateTest {
protected:
    // Reads the outcome the way the window gets it; empty text means there is no failure to show.
    std::string outcome() { return update::for_window(home.path(), exe, false)["failed"].get<std::string>(); }
};

TEST_F(CheckForUpdateTest, AsksEveryWorkspaceAndKeepsTheLastInstallFailure) {
    // The first place's workspace does not answer; the second has nothing newer.
    std::string closed = closed_address();
    pair_place(home.path(), "a-closed", closed);
    pair_place(home.path(), "b-open", ws.address());
    ws.script_default("GET", kUpdate, Answer::empty(204));

    run::check_for_update(home.path(), exe, *wiring, updater_of(fake));
    // One workspace that answers is enough for a clean outcome. The unreachable one only gets a
    // log line.
    EXPECT_EQ(outcome(), "");
    auto logged = lines->all();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], ::testing::StartsWith(
                               fmt::format("Could not ask {} for a newer version: could not reach the workspace: ", closed)));
    EXPECT_EQ(ws.requests("GET", kUpdate).size(), 1u);

    // A failed install is what the person is shown.
    ws.script_default("GET", kUpdate, Answer::json(release_answer("0.3.0")));
    // The closed workspace still fails in this second check, yet the install failure is the
    // message that must be shown.
    fake->install_fails = "no space left";
    run::check_for_update(home.path(), exe, *wiring, updater_of(fake));
    EXPECT_EQ(outcome(), "Could not update to 0.3.0: no space left");
}

TEST_F(CheckForUpdateTest, NoWorkspaceAnsweringIsSaid) {
    // With no place paired there is nobody to ask, and the person sees the same message as when
    // the only workspace is unreachable.
    run::check_for_update(home.path(), exe, *wiring, updater_of(fake));
    EXPECT_EQ(outcome(), "Could not reach your workspaces.");

    pair_place(home.path(), "a-closed", closed_address());
    run::check_for_update(home.path(), exe, *wiring, updater_of(fake));
    EXPECT_EQ(outcome(), "Could not reach your workspaces.");

    // A check already under way is left to itself.
    ASSERT_TRUE(update::begin_check());
    lines->clear();
    // The closed place is still paired, so a check that really ran would log a line about it; the
    // empty log shows that this call returned without asking.
    run::check_for_update(home.path(), exe, *wiring, updater_of(fake));
    EXPECT_THAT(lines->all(), IsEmpty());
    update::end_check("");
}

}  // namespace
