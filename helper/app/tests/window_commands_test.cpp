// The bodies of the window's commands: the state report, the folder and application
// commands, the file dialog and renaming, and where a background service cannot run from.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/src/commands_host.hpp"
#include "app/src/escalate.hpp"
#include "app/src/report.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "src/apps.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "src/status.hpp"
#include "src/tests/run_support.hpp"
#include "src/update.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace host = vesparol_helper_app::host;
namespace shell = vesparol_helper_app::shell;
namespace escalate = vesparol_helper_app::escalate;
namespace rt = vesparol_helper::run_testing;
namespace config = vesparol_helper::config;
using vesparol_common::json::Json;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using vesparol_testkit::shell::Headless;
using Call = Headless::Call;
namespace fs = std::filesystem;

// Calls the report and command functions directly, with a headless shell that records what a real
// window would have been asked to do. Each rig builds one AppState over `helper` in a temporary
// home, with the program path fixed and the check replaced by one that does nothing. Tests first
// arrange files, pairings or scripted answers, then call a host function and compare exact text,
// JSON or recorded calls. Members are built in declaration order and the state is made last, in
// the constructor body, because it needs the home and the wiring.
struct CommandsRig {
    explicit CommandsRig(std::optional<fs::path> program = std::nullopt) {
        host::Seams seams;
        seams.program = [program] { return program; };
        seams.check = [](const fs::path&, const fs::path&) {};
        state = host::AppState::create(home.path() / "helper", wiring, {}, seams);
    }
    fs::path helper_home() const { return home.path() / "helper"; }
    // The folder name also gives the helper id, so folder "a" gets "h-a". The actions folder is
    // written to the stored configuration exactly as given, blanks included, so tests can see how
    // the report treats untidy values.
    config::Place pair(const std::string& folder, const std::string& workspace, const std::string& mode,
                       const std::string& actions = "") {
        auto place = rt::pair_place(helper_home(), folder, workspace, "h-" + folder, mode);
        EXPECT_TRUE(place.change([&](config::Config& c) {
            c.actions = actions;
            return true;
        }).has_value());
        return place;
    }
    std::string report() { return vesparol_common::json::compact(host::app_state(app, *state)); }

    // Declared first because HOME and the state's path are derived from it; it is therefore also
    // destroyed last, after everything that uses files inside it.
    TempHome home;
    // Points HOME below the temporary directory, so the desktop configuration is looked up among
    // files the test wrote and not in the real account.
    ScopedEnv person{"HOME", (home.path() / "person").string()};
    std::shared_ptr<rt::Lines> lines = std::make_shared<rt::Lines>();
    std::shared_ptr<rt::Seen> seen = std::make_shared<rt::Seen>();
    std::shared_ptr<vesparol_helper::run::Wiring> wiring = rt::wiring_for(lines, seen);
    std::unique_ptr<host::AppState> state;
    Headless app;
};

// Gives the text both for the status file and for the expected report, so key order and spacing
// matter. Doubled braces are how fmt writes a single literal brace.
std::string commands_status(const std::string& workspace, std::uint64_t updated) {
    return fmt::format(
        R"({{"state":"online","name":"Studio","mode":"personal","workspace":"{}","version":"0.2.27","apps":["Blender"],)"
        R"("app_list":[],"actions":[],"roots":[],"jobs":[],"message":"","pid":4242,"updated":{}}})",
        workspace, updated);
}

// The record as the report carries it: `live` added last.
std::string commands_with_live(std::string record, bool live) {
    // Cuts the closing brace and writes it again after the new key: {"a":1} becomes
    // {"a":1,"live":true}. The record must be a non-empty object ending in its brace, with no
    // newline after it.
    record.pop_back();
    return record + (live ? R"(,"live":true})" : R"(,"live":false})");
}

TEST(WindowState, TheReportHoldsEveryKeyInOrderForAFixtureHome) {
    const fs::path program = "/Volumes/x/Vesparol Helper.app/Contents/MacOS/vesparol-helper";
    CommandsRig rig(program);
    // Two forms of the actions folder: a path with blanks around it is reported trimmed, and one
    // of blanks alone is reported as the `actions` folder inside the workspace's own directory.
    auto a = rig.pair("a.example.com", "https://a.example.com", "personal", "  /srv/a-actions ");
    auto b = rig.pair("b.example.com", "https://b.example.com", "shared", "   ");
    // Read once, so the files and the expected text carry the same `updated` numbers. A record 10
    // seconds old must come out live and one 60 seconds old must not, which leaves the cutoff
    // somewhere between the two.
    const std::uint64_t now = vesparol_helper::status::now_seconds();
    vesparol_common::files::write_atomic(a.dir / "status.json", commands_status("https://a.example.com", now - 10));
    vesparol_common::files::write_atomic(b.dir / "status.json", commands_status("https://b.example.com", now - 60));
    rig.home.write("helper/Tool.app/Contents/MacOS/tool", "x");
    ASSERT_TRUE(vesparol_helper::apps::add(rig.helper_home(), "Tool", (rig.helper_home() / "Tool.app").string()));
    ASSERT_TRUE(vesparol_helper::apps::hide(rig.helper_home(), "/Applications/Safari.app"));
    // The view is set by hand, so no pairing thread runs and the report can be compared without
    // waiting.
    rig.state->pairing_view.set(host::PairingView{"waiting", "ABCD", "https://c.example.com/approve",
                                                  "https://c.example.com", "c.example.com", "shared", ""});
    rig.state->pending_link.set("https://d.example.com");
    // The stored address ends in a slash and the report's `desktop_workspace` does not.
    rig.home.write("person/Library/Application Support/com.vesparol.desktop/config.json",
                   R"({"workspace_url":"https://a.example.com/"})");
    rig.state->set_paused(true);
    ASSERT_TRUE(rig.app.set_login_item(true));

    // Taken from the same function with the same home and program, so this test fixes where the
    // update block stands in the report and not what it holds.
    const std::string update =
        vesparol_common::json::compact(vesparol_helper::update::for_window(rig.helper_home(), program, false));
    const std::string home = rig.helper_home().string();
    // The pieces opened with R"x( need that longer delimiter because the version text contains a
    // closing bracket followed by a quote, which would end a plain raw string early.
    const std::string expected = fmt::format(
        R"({{"paired":true,"workspaces":[)"
        R"({{"id":"a.example.com","workspace":"https://a.example.com","name":"Local name","mode":"personal",)"
        R"("status":{},"hosting":false,"actions_folder":"/srv/a-actions"}},)"
        R"({{"id":"b.example.com","workspace":"https://b.example.com","name":"Local name","mode":"shared",)"
        R"("status":{},"hosting":false,"actions_folder":"{}/workspaces/b.example.com/actions"}}],)"
        R"x("hidden_apps":["/Applications/Safari.app"],"added_apps":["my-tool"],"hostname":{},"version":"0.2.27 (d169d76)",)x"
        R"("update":{},"paused":true,"service":false,)"
        R"("pairing":{{"state":"waiting","code":"ABCD","approve_url":"https://c.example.com/approve",)"
        R"("workspace":"https://c.example.com","id":"c.example.com","mode":"shared","message":""}},)"
        R"("autostart":true,"movable":"{}","link":"https://d.example.com","desktop_workspace":"https://a.example.com"}})",
        commands_with_live(commands_status("https://a.example.com", now - 10), true),
        commands_with_live(commands_status("https://b.example.com", now - 60), false),
        home, vesparol_common::json::compact(Json(vesparol_helper::hostname())), update, escalate::kMoveFirst);
    EXPECT_EQ(rig.report(), expected);
}

TEST(WindowState, AnEmptyOrDamagedHomeStillReportsEveryKey) {
    CommandsRig rig;
    // The tail is the same before and after the damage below. No program path is given here, so
    // `movable` is null and not the advice to move.
    const std::string rest = fmt::format(
        R"x("hostname":{},"version":"0.2.27 (d169d76)","update":null,"paused":false,"service":false,)x"
        R"("pairing":null,"autostart":false,"movable":null,"link":null,"desktop_workspace":""}})",
        vesparol_common::json::compact(Json(vesparol_helper::hostname())));
    EXPECT_EQ(rig.report(), R"({"paired":false,"workspaces":[],"hidden_apps":[],"added_apps":[],)" + rest);
    // JSON cut off in the middle. The report must read it as if nothing were configured, with all
    // keys still present, and not fail.
    rig.home.write("helper/config.json", "{\"apps\": [");
    EXPECT_EQ(rig.report(), R"({"paired":false,"workspaces":[],"hidden_apps":[],"added_apps":[],)" + rest);
}

TEST(WindowState, HostingIsWhetherTheRunnerHoldsALoopForThePlace) {
    CommandsRig rig;
    vesparol_testkit::FakeWorkspace ws;
    rt::script_workspace(ws);
    rig.pair("a", ws.address(), "personal");
    rig.pair("b", rt::closed_address(), "shared");
    // Place b is stopped before start_if_due runs, so the report has one place with a loop and one
    // without.
    rig.state->runner().stop_one(rig.helper_home() / "workspaces" / "b");
    rig.state->start_if_due();
    auto report = vesparol_common::json::parse(rig.report());
    ASSERT_TRUE(report.has_value());
    const Json& rows = (*report)["workspaces"];
    // Stops the test here when the count is wrong, since the checks below index both rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], "a");
    EXPECT_EQ(rows[0]["hosting"], true);
    EXPECT_EQ(rows[1]["hosting"], false);
    // The fake workspace was declared after the rig and is destroyed before it, so the loop
    // talking to it is ended and joined while it still exists.
    rig.state->runner().stop_and_join();
}

TEST(WindowState, OnlyAVolumeOrATranslocatedCopyNeedsMoving) {
    struct Case {
        std::optional<fs::path> program;
        bool refused;
    };
    // A volume counts only as a whole path component with something below it: /Volumes/x/... is
    // refused, while /VolumesX/... and /Volumes alone are not. A translocated copy is refused
    // wherever its temporary folder lies. An unknown program path is not refused.
    const std::vector<Case> cases{
        {"/Volumes/x/Vesparol Helper.app/Contents/MacOS/vesparol-helper", true},
        {"/private/var/folders/ab/T/AppTranslocation/1234/d/Vesparol Helper.app/Contents/MacOS/vesparol-helper", true},
        {"/VolumesX/Vesparol Helper.app/Contents/MacOS/vesparol-helper", false},
        {"/Applications/Vesparol Helper.app/Contents/MacOS/vesparol-helper", false},
        {"/Volumes", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto text = escalate::needs_moving(c.program);
        EXPECT_EQ(text.has_value(), c.refused) << (c.program ? c.program->string() : "<none>");
        if (text) {
            EXPECT_EQ(*text, escalate::kMoveFirst);
        }
    }
    // Asks for the real path of the running test program, where the cases above use invented ones.
    auto here = escalate::program();
    ASSERT_TRUE(here.has_value()) << here.error();
    EXPECT_TRUE(here->is_absolute());
    EXPECT_FALSE(escalate::needs_moving().has_value());
}

TEST(WindowCommands, AddingAnAppNamesItsFailuresAndAnswersTheNewId) {
    CommandsRig rig;
    rig.home.write("helper/Tool.app/Contents/MacOS/tool", "x");
    const std::string tool = (rig.helper_home() / "Tool.app").string();
    const std::string missing = (rig.helper_home() / "Gone.app").string();
    // The path exists here, so the blank name alone is the reason for the refusal. The next call
    // turns this round, with a good name and a path where nothing is.
    EXPECT_EQ(host::app_add(*rig.state, "  ", tool), std::unexpected(std::string("Give the app a name.")));
    EXPECT_EQ(host::app_add(*rig.state, "Gone", missing), std::unexpected("Nothing is at " + missing + "."));
    // The id is made from the name, "Tool" giving "my-tool". The call after it repeats the same
    // arguments and depends on this one having been stored.
    EXPECT_EQ(host::app_add(*rig.state, "Tool", tool), std::string("my-tool"));
    EXPECT_EQ(host::app_add(*rig.state, "Tool", tool), std::unexpected(std::string("Tool is already added.")));
}

TEST(WindowCommands, RevealOpensOnlyFolders) {
    CommandsRig rig;
    auto a = rig.pair("a.example.com", "https://a.example.com", "personal");
    // The second pairing has a regular file as its actions folder, for the refusal further down.
    // Having two pairings also makes a request without a workspace ambiguous.
    auto b = rig.pair("b.example.com", "https://b.example.com", "personal", (rig.home.path() / "plain-file").string());
    rig.home.write("plain-file", "not a folder");

    EXPECT_EQ(host::reveal(rig.app, *rig.state, "actions", std::nullopt),
              std::unexpected(std::string(
                  "This computer is paired with https://a.example.com, https://b.example.com: name one with --workspace.")));
    // The log is the computer's: no workspace needed.
    EXPECT_TRUE(host::reveal(rig.app, *rig.state, "log", std::nullopt).has_value());

    // The folder must be absent at first, otherwise the check after the call would not show that
    // reveal creates it.
    ASSERT_FALSE(fs::exists(a.dir / "actions"));
    EXPECT_TRUE(host::reveal(rig.app, *rig.state, "actions", "a.example.com").has_value());
    EXPECT_TRUE(fs::is_directory(a.dir / "actions"));

    // A workspace can be named by its full address as well as by its id, which the call above
    // used.
    EXPECT_EQ(host::reveal(rig.app, *rig.state, "actions", "https://b.example.com"),
              std::unexpected("could not show \"" + (rig.home.path() / "plain-file").string() + "\": it is not a folder"));
    // Only the two requests that succeeded reached the shell. The log is shown as a file and the
    // actions folder is opened as a folder; the ambiguous request and the plain file left no call.
    EXPECT_EQ(rig.app.calls(), (std::vector<Call>{{"reveal_file", {(rig.helper_home() / "helper.log").string()}},
                                                  {"open_folder", {(a.dir / "actions").string()}}}));
}

TEST(WindowCommands, IconsAnswerEachDistinctHashInOrderWithItsPictureOrNull) {
    CommandsRig rig;
    const std::string low = "0123456789abcdef0123456789abcdef";
    const std::string high = "f0123456789abcdef0123456789abcde";
    rig.home.write("helper/icons/" + low + ".png", "PNG-bytes");
    rig.home.write("helper/icons/" + high + ".png", "more");
    // The same hash in capitals must get null even though a file of that name exists. On a file
    // system that ignores case this write lands on the lower-case file, so it uses the same bytes
    // and leaves that picture unchanged.
    const std::string capitals = "0123456789ABCDEF0123456789ABCDEF";
    rig.home.write("helper/icons/" + capitals + ".png", "PNG-bytes");
    // One character short, 31 in place of 32; it gets null although its file exists.
    const std::string short_one = low.substr(1);
    rig.home.write("helper/icons/" + short_one + ".png", "PNG-bytes");

    EXPECT_EQ(host::app_icons(rig.helper_home(), {}), Json::object());
    // `high` is asked for twice and answered once. The keys come back sorted by byte and not in
    // the order asked: capitals precede lower case where the two hashes first differ, then comes
    // the short one starting with 1, then the one starting with f.
    auto answer = host::app_icons(rig.helper_home(), {high, low, capitals, high, short_one});
    EXPECT_EQ(vesparol_common::json::compact(answer),
              fmt::format(R"({{"{}":null,"{}":"data:image/png;base64,UE5HLWJ5dGVz","{}":null,"{}":"data:image/png;base64,bW9yZQ=="}})",
                          capitals, low, short_one, high));
}

TEST(WindowCommands, PickingAnAppAnswersAPathOrNull) {
    using Kind = shell::DialogAnswer::Kind;
    struct Case {
        std::optional<shell::DialogAnswer> answer;
        Json expected;
    };
    // Null stands both for a dialog closed without a choice and for an answer that is no local
    // path. The byte 0xFF is not valid UTF-8, so it comes back as the replacement character EF BF
    // BD and the answer can still be written as JSON.
    const std::vector<Case> cases{
        {std::nullopt, nullptr},
        {shell::DialogAnswer{Kind::Path, "/Applications/Blender.app"}, "/Applications/Blender.app"},
        {shell::DialogAnswer{Kind::Path, "/Applications/B\xffl.app"}, "/Applications/B\xEF\xBF\xBDl.app"},
        {shell::DialogAnswer{Kind::Url, "sftp://host/x.app"}, nullptr},
    };
    for (const auto& c : cases) {
        // A new shell for each case, so its record holds exactly the one dialog call.
        Headless app;
        app.script_dialog(c.answer);
        EXPECT_EQ(host::app_pick(app), c.expected);
        EXPECT_EQ(app.calls(), (std::vector<Call>{{"pick_file", {"Add an app", "/Applications"}}}));
    }
}

TEST(WindowCommands, RenamingTrimsAsksTheWorkspaceAndKeepsItsName) {
    CommandsRig rig;
    vesparol_testkit::FakeWorkspace ws;
    ws.script("PATCH", "/v1/helpers/self", vesparol_testkit::Answer::json({{"helper", {{"name", "Studio"}}}}));
    auto place = rig.pair("a", ws.address(), "personal");

    // A name of blanks is refused before anything is sent, which the empty request list confirms.
    EXPECT_EQ(host::helper_rename(*rig.state, "", "  "), std::unexpected(std::string("Give the computer a name.")));
    EXPECT_TRUE(ws.requests().empty());
    EXPECT_EQ(host::helper_rename(*rig.state, "nowhere.example.com", "Studio"),
              std::unexpected("This computer is not paired with nowhere.example.com; it is paired with " +
                              ws.address() + "."));

    // The blanks are gone both from the request body and from the answer.
    EXPECT_EQ(host::helper_rename(*rig.state, "a", " Studio "), std::string("Studio"));
    auto sent = ws.requests("PATCH", "/v1/helpers/self");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), (Json{{"name", "Studio"}}));
    // Loads the configuration from disk again: the pairing began as "Local name", so finding
    // "Studio" shows that the rename was stored.
    EXPECT_EQ(place.load()->name, "Studio");
}

TEST(WindowCommands, SharedPlacesAndThePersonalConfiguration) {
    config::Config personal;
    personal.workspace = "https://p.example.com";
    personal.mode = "personal";
    config::Config shared;
    shared.workspace = "https://s.example.com";
    shared.mode = "shared";
    // These paths need not exist, because both functions choose from the pairs they are given.
    config::Place p{"/h", "/h/workspaces/p"};
    config::Place s{"/h", "/h/workspaces/s"};
    EXPECT_EQ(host::shared_places({{s, shared}, {p, personal}}), (std::vector<config::Place>{s}));
    EXPECT_TRUE(host::shared_places({{p, personal}}).empty());
    // The personal entry is found although it comes second. With only shared entries, or none at
    // all, the result is a default configuration and not an error.
    EXPECT_EQ(host::personal_config({{s, shared}, {p, personal}}), personal);
    EXPECT_EQ(host::personal_config({{s, shared}}), config::Config{});
    EXPECT_EQ(host::personal_config({}), config::Config{});
}

}  // namespace
