// The built-in actions of a job: what the manifest announces, what "open" and "launch"
// start and with which environment, and how every action reaches its module.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "src/actions.hpp"
#include "src/folders.hpp"
#include "src/scripts.hpp"
#include "common/system.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/temp_home.hpp"

// POSIX has the program declare this itself. SetUp walks it to find the LC_ variables of whoever
// runs the tests.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace actions = vesparol_helper::actions;
namespace folders = vesparol_helper::folders;
namespace run = vesparol_helper::run;
namespace scripts = vesparol_helper::scripts;
namespace system = vesparol_common::system;
using namespace std::chrono_literals;
using vesparol_common::json::Json;
using vesparol_helper::run_testing::wait_until;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

// The interpreter comes from the build as a macro. It serves both as the first line of the
// recorder programs and as the command that runs script actions.
constexpr const char* kPython = VESPAROL_TEST_PYTHON;
// The PATH a started program gets when neither the computer's settings nor the application set
// one. It differs from the PATH that SetUp gives the test process, so a helper PATH leaking
// through would fail the comparisons.
constexpr const char* kFixedPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// ---- the manifest ----

std::vector<std::string> ids(const Json& listed) {
    // Keeps the order of the list, so comparisons with it check the order of the actions too. An
    // entry without a text "id" makes the JSON library throw, which fails the test.
    std::vector<std::string> out;
    for (const auto& entry : listed) out.push_back(entry.at("id").get<std::string>());
    return out;
}

TEST(ManifestActions, BuiltInEntriesAreExactlyAsAnnounced) {
    // The arguments are apps, shared and picker, then the script entries. With apps and the picker
    // on and sharing off, the optional built-ins "launch" and "folders.pick" appear as well.
    Json listed = actions::manifest_actions_for(true, false, true, {});
    Json expected = Json::parse(R"([
      {"id": "code.open", "name": "Open in a coding tool",
       "description": "Opens a task's repository in a coding tool on this computer, with its prompt.",
       "builtin": true, "hidden": true, "interactive": true,
       "inputs": [{"key": "url", "label": "Link", "type": "text", "required": true}]},
      {"id": "open", "name": "Open a file or folder",
       "description": "Opens a file or folder on this computer in its default app.",
       "builtin": true, "interactive": true,
       "inputs": [{"key": "path", "label": "Path", "type": "path", "required": true}]},
      {"id": "launch", "name": "Launch an app",
       "description": "Starts an app on this computer with the task's context.",
       "builtin": true, "interactive": true,
       "inputs": [{"key": "app", "label": "App", "type": "app", "required": true},
                  {"key": "path", "label": "File", "type": "path", "required": false}]},
      {"id": "folders.list", "name": "List folders",
       "description": "Answers the subfolders of a folder on this computer, names only.",
       "builtin": true, "hidden": true, "interactive": false,
       "inputs": [{"key": "path", "label": "Folder", "type": "path", "required": false}]},
      {"id": "relay.fetch", "name": "Relay a call",
       "description": "Makes one HTTP call from this computer and answers what came back.",
       "builtin": true, "hidden": true, "interactive": false,
       "inputs": [{"key": "url", "label": "Address", "type": "text", "required": true}]},
      {"id": "folders.pick", "name": "Choose a folder",
       "description": "Opens this computer's own folder dialog and answers the folder picked.",
       "builtin": true, "hidden": true, "interactive": true,
       "inputs": [{"key": "path", "label": "Start in", "type": "path", "required": false}]}
    ])");
    // Compared as text, so the order of every key counts too.
    EXPECT_EQ(listed.dump(), expected.dump());
}

TEST(ManifestActions, WhatIsOfferedDependsOnSharingAppsAndThePicker) {
    // Four forms of the "interactive" flag: true, the text "true", absent and false. Only the
    // boolean true marks a script as interactive, so a shared helper drops "window" and keeps
    // "quoted", although its text reads the same.
    const std::vector<Json> scripted = {
        Json{{"id", "window"}, {"interactive", true}},
        Json{{"id", "quoted"}, {"interactive", "true"}},
        Json{{"id", "plain"}},
        Json{{"id", "calm"}, {"interactive", false}, {"extra", {1, 2}}},
    };
    struct Case {
        bool apps;
        bool shared;
        bool picker;
        std::vector<Json> scripts;
        std::vector<std::string> ids;
    };
    // Each row gives apps, shared, picker and scripts, then the ids in the order expected. Sharing
    // outweighs the other flags: the fifth row has apps and the picker on, yet "launch" and
    // "folders.pick" are missing from its result.
    const std::vector<Case> cases = {
        {false, false, false, {}, {"code.open", "open", "folders.list", "relay.fetch"}},
        {true, false, false, {}, {"code.open", "open", "launch", "folders.list", "relay.fetch"}},
        {false, false, true, {}, {"code.open", "open", "folders.list", "relay.fetch", "folders.pick"}},
        {true, false, true, scripted,
         {"code.open", "open", "launch", "folders.list", "relay.fetch", "folders.pick", "window", "quoted", "plain",
          "calm"}},
        // A shared helper: no windows, no apps; only scripts that are not interactive.
        {true, true, true, scripted, {"folders.list", "relay.fetch", "quoted", "plain", "calm"}},
        {false, true, false, {}, {"folders.list", "relay.fetch"}},
    };
    for (const Case& c : cases) {
        Json listed = actions::manifest_actions_for(c.apps, c.shared, c.picker, c.scripts);
        // On a failure the three flags print as digits, so 101 means apps on, not shared, picker
        // on.
        EXPECT_EQ(ids(listed), c.ids) << c.apps << c.shared << c.picker;
    }
    // Script entries pass through unchanged.
    Json shared = actions::manifest_actions_for(false, true, false, scripted);
    // "calm" is the last script and is not interactive, so it stays last in a shared list. Its
    // "extra" key shows that keys beyond the usual ones survive.
    EXPECT_EQ(shared.back(), scripted.back());
}

// ---- the job environment and started programs ----

class ActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is made canonical because the recorder reports its working folder from getcwd,
        // which has symbolic links resolved. With a temporary folder reached through a link, the
        // "cwd" comparisons would otherwise fail.
        base = fs::canonical(temp.path());
        home = base / "home";
        fs::create_directories(home);
        fs::create_directories(base / "projects" / "alpha");
        // A real folder beside "projects", the only storage root that context() offers. Tests use
        // it to show that a shared helper refuses a path for its place and not because it is
        // missing.
        fs::create_directories(base / "outside");
        temp.write("projects/alpha/notes.txt", "notes");

        // The helper's own environment, made known: what passes, what must not.
        std::vector<std::string> locale_names;
        // The names are collected first and cleared in a second loop, because changing the
        // environment while walking environ can move or shift the array under the pointer.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view line(*entry);
            if (line.starts_with("LC_")) locale_names.emplace_back(line.substr(0, line.find('=')));
        }
        for (const auto& name : locale_names) environment.set(name, std::nullopt);
        // These are cleared because the tests compare whole environments. A value from the desktop
        // session or login of whoever runs the tests would otherwise make the result depend on the
        // machine.
        for (const char* name : {"LOGNAME", "SHELL", "TMPDIR", "LANGUAGE", "TZ", "DISPLAY", "WAYLAND_DISPLAY",
                                 "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
                                 "DBUS_SESSION_BUS_ADDRESS", "__CF_USER_TEXT_ENCODING"})
            environment.set(name, std::nullopt);
        environment.set("HOME", home.string());
        environment.set("USER", "tester");
        environment.set("LANG", "C.UTF-8");
        environment.set("LC_TIME", "C");
        environment.set("LOGNAME", "\xff\xfe");   // not text: left out
        environment.set("LC_PAPER", "a4\xff");    // not text: left out
        // Stands for a variable that must not reach a started program. It is absent from
        // base_expected(), and the script test checks for it by name.
        environment.set("HELPER_ONLY", "secret of the helper");
        environment.set("PATH", "/opt/helper/bin:/usr/bin:/bin");

        // Saved before a test replaces the table. TearDown installs it again, and use_open and
        // use_xdg_open start from it.
        saved = system::programs();
        // The two applications cover the two ways of launching: "studio" is a bundle, a folder
        // ending in ".app", and "tool" is a plain executable file. Only "studio" brings settings
        // of its own, and its PATH must replace the fixed one.
        studio.id = "studio";
        studio.name = "Studio";
        studio.path = (base / "Apps" / "Studio.app").string();
        studio.args = {"--fast"};
        studio.env = {{"PATH", "/app/bin"}, {"APP_MODE", "review"}};
        // Only the bundle's folder is made here. The test that runs the bundle's own program adds
        // the Info.plist and the executable itself.
        fs::create_directories(studio.path);
        tool.id = "tool";
        tool.name = "Tool";
        tool.path = recorder("tool").string();
        tool.args = {"-v"};
        // These are copies, so a test may change apps[0] or apps[1] and still rebuild the list
        // from studio and tool. The change must come before context() is called, since that copies
        // the list again.
        apps = {studio, tool};
    }

    void TearDown() override { system::install(saved); }

    // A program that writes what it got (arguments, environment, working folder) to
    // "{name}.json", writes `err` to its error output, waits `linger` seconds and exits `code`.
    fs::path recorder(const std::string& name, int code = 0, const std::string& err = "", double linger = 0,
                      std::optional<fs::path> at = std::nullopt) {
        fs::path program = at.value_or(base / "bin" / name);
        fs::create_directories(program.parent_path());
        // The record is named after `name` and lies directly under base, wherever the program
        // itself is put. A recorder inside the bundle is therefore read back in the same way as
        // one in "bin".
        const std::string out = (base / (name + ".json")).string();
        // Doubled braces are fmt's escape for literal ones. Texts go in as dumped JSON strings,
        // which Python reads as string literals here, so quotes and line breaks in `err` stay
        // intact. The environment comes from /proc/self/environ, which shows what the process was
        // started with, before Python could change os.environ. The record is renamed into place so
        // that a waiting test never parses half a file, and it is written before the error output,
        // the wait and the exit, so failing or lingering programs leave one too.
        std::string source = fmt::format(R"(#!{}
import json, os, sys, time
env = {{}}
with open("/proc/self/environ", "rb") as f:
    for item in f.read().split(b"\0"):
        if item:
            key, _, value = item.partition(b"=")
            env[key.decode("utf-8", "replace")] = value.decode("utf-8", "replace")
record = {{"argv": sys.argv[1:], "env": env, "cwd": os.getcwd()}}
with open({} + ".tmp", "w") as f:
    json.dump(record, f)
os.rename({} + ".tmp", {})
sys.stderr.write({})
sys.stderr.flush()
time.sleep({})
sys.exit({})
)",
                                         kPython, Json(out).dump(), Json(out).dump(), Json(out).dump(), Json(err).dump(),
                                         linger, code);
        // EXPECT is used because googletest's ASSERT macros only work in functions that return
        // void, and this one returns the path.
        EXPECT_TRUE(vesparol_common::files::write_atomic(program, source).has_value());
        ::chmod(program.c_str(), 0755);
        return program;
    }

    // What the recorder called `name` wrote; null when it never ran.
    Json recorded(const std::string& name) {
        const fs::path file = base / (name + ".json");
        // A started program may still be running when the action has answered, so its record is
        // polled for up to five seconds. The null value lets the caller fail with an assertion in
        // place of a parse error.
        if (!wait_until([&] { return fs::exists(file); }, 5s)) return Json(nullptr);
        return Json::parse(*vesparol_common::files::read(file));
    }
    static Env env_of(const Json& record) { return record.at("env").get<Env>(); }
    // Looks once without waiting, unlike recorded(). It serves the checks that a program was not
    // started.
    bool ran(const std::string& name) const { return fs::exists(base / (name + ".json")); }

    // Selects the road where the system's "open" command exists. It builds on the saved table and
    // not on the current one, so the last call to either of these two functions decides alone
    // which opener is in force.
    void use_open(const fs::path& program) {
        system::Programs table = saved;
        table.system_open = true;
        table.open = program.string();
        system::install(table);
    }
    // Selects the other road, without the system's "open": files go to `xdg_open`, and bundles are
    // started through their own program.
    void use_xdg_open(const fs::path& program) {
        system::Programs table = saved;
        table.system_open = false;
        table.xdg_open = program.string();
        system::install(table);
    }

    // Builds a new context on each call and copies the application list as it stands then. The
    // package path need not exist, as a launch only has to carry it in PYTHONPATH. "projects" is
    // the single storage root, so "projects:alpha" resolves to base/projects/alpha.
    run::ActionContext context(bool shared = false) const {
        run::ActionContext c;
        c.workspace = "https://studio.example";
        c.helper_id = "h-1";
        c.apps = std::make_shared<const run::AppList>(apps);
        c.env = {{"STUDIO", "north"}};
        auto s = std::make_shared<scripts::Scripts>();
        s->package = base / "python";
        c.scripts = s;
        c.roots = {{"projects", (base / "projects").string()}};
        c.shared = shared;
        return c;
    }

    // One full job whose values each test a rule: the folder is padded with blanks that must be
    // trimmed, the title holds a NUL that must be dropped, and the task and the board name
    // different boards, of which the board's own entry must win. The title needs its explicit
    // length, 7, because a plain literal would end at the NUL.
    Json job(const std::string& action, const Json& inputs = Json::object()) const {
        return Json{{"id", "job-7"},
                    {"action", action},
                    {"folder", " projects:alpha "},
                    {"inputs", inputs},
                    {"run_token", "tok-1"},
                    {"context",
                     {{"requested_by", {{"name", "Ana"}}},
                      {"task",
                       {{"id", "t1"},
                        {"key", "ST-1"},
                        {"title", std::string("Fix\0 it", 7)},
                        {"board_id", "b-task"},
                        {"board_name", "Task board"}}},
                      {"board", {{"id", "b-real"}, {"name", "Real board"}}}}}};
    }

    // SetUp's variables after filtering: LOGNAME and LC_PAPER are gone because their bytes are not
    // text, HELPER_ONLY because it is not passed on, and PATH is the fixed one. The comparisons
    // are exact, so an extra variable fails as surely as a missing one.
    Env base_expected() const {
        return {{"HOME", home.string()}, {"LANG", "C.UTF-8"}, {"LC_TIME", "C"}, {"PATH", kFixedPath}, {"USER", "tester"}};
    }

    // The environment of a program started for job(): the base, the computer's settings, then
    // the job's variables.
    Env job_expected() const {
        // The job's "run_token" has no entry here. Openers and launched applications are expected
        // not to receive it; the script test finds it as VESPAROL_API_TOKEN.
        Env env = base_expected();
        env.insert({{"STUDIO", "north"},
                    {"VESPAROL_URL", "https://studio.example"},
                    {"VESPAROL_HELPER_ID", "h-1"},
                    {"VESPAROL_JOB_ID", "job-7"},
                    {"VESPAROL_REQUESTED_BY", "Ana"},
                    {"VESPAROL_TASK_ID", "t1"},
                    {"VESPAROL_TASK_KEY", "ST-1"},
                    {"VESPAROL_TASK_TITLE", "Fix it"},
                    {"VESPAROL_BOARD_ID", "b-real"},
                    {"VESPAROL_BOARD_NAME", "Real board"},
                    {"VESPAROL_FOLDER", (base / "projects" / "alpha").string()}});
        return env;
    }

    // A launched app's: the job's, the app's own settings on top, and the Python package first
    // on PYTHONPATH.
    Env launch_expected() const {
        Env env = job_expected();
        // Assigned and not inserted, because PATH is already in the map and insert would keep the
        // old value.
        env["PATH"] = "/app/bin";
        env["APP_MODE"] = "review";
        env["PYTHONPATH"] = (base / "python").string();
        return env;
    }

    std::string notes() const { return (base / "projects" / "alpha" / "notes.txt").string(); }

    TempHome temp;
    fs::path base;
    fs::path home;
    ScopedEnv environment;
    system::Programs saved;
    run::OfferedApp studio;
    run::OfferedApp tool;
    run::AppList apps;
    // Watches as long as the default, 2000 ms, but looks every 20 ms and not every 100 ms, so a
    // program that ends early is noticed sooner and the tests run faster.
    actions::Timings quick{.watch = 2000ms, .look_every = 20ms};
};

TEST_F(ActionsTest, TheBaseEnvironmentPassesOnlyTheListedVariablesAndAFixedPath) {
    EXPECT_EQ(actions::base_env(), base_expected());
}

TEST_F(ActionsTest, TheJobEnvironmentLayersSettingsAppAndJob) {
    // The job as run: its stored root folder already resolved.
    Json resolved = job("open");
    resolved["folder"] = (base / "projects" / "alpha").string();
    EXPECT_EQ(actions::job_env(resolved, context(), {}), job_expected());

    run::ActionContext c = context();
    // The settings replace the fixed PATH, but their VESPAROL_URL must lose to the real workspace
    // address, because the job's variables are laid on last.
    c.env = {{"PATH", "/computer/bin"}, {"SHARED", "computer"}, {"VESPAROL_URL", "https://pretend.example"}};
    // Values of the wrong type count as absent: the number 17 gives no VESPAROL_JOB_ID and the
    // title 5 no VESPAROL_TASK_TITLE. Without a "board" entry the board's id and name come from
    // the task. The folder is trimmed and its "~" becomes the home folder, giving home/work.
    Json sparse = {{"id", 17},
                   {"folder", "  ~/work  "},
                   {"context", {{"task", {{"title", 5}, {"board_id", "b-task"}, {"board_name", "Task board"}}}}}};
    Env settings_only = actions::job_env(sparse, c, {});
    Env expected = base_expected();
    expected.insert({{"SHARED", "computer"},
                     {"VESPAROL_URL", "https://studio.example"},
                     {"VESPAROL_HELPER_ID", "h-1"},
                     {"VESPAROL_BOARD_ID", "b-task"},
                     {"VESPAROL_BOARD_NAME", "Task board"},
                     {"VESPAROL_FOLDER", (home / "work").string()}});
    expected["PATH"] = "/computer/bin";
    EXPECT_EQ(settings_only, expected);

    // The application's layer lies above the settings, so "/app/bin" replaces "/computer/bin" and
    // SHARED changes from "computer" to "app".
    Env with_app = actions::job_env(sparse, c, {{"PATH", "/app/bin"}, {"SHARED", "app"}});
    EXPECT_EQ(with_app.at("PATH"), "/app/bin");
    EXPECT_EQ(with_app.at("SHARED"), "app");
}

TEST_F(ActionsTest, OpenStartsTheOpenerWithThePathAndTheJobEnvironmentAlone) {
    // Runs both roads in one test. The recorders have different names, so the second round waits
    // for a record of its own and cannot read the one left by the first.
    for (bool system_open : {false, true}) {
        const std::string name = system_open ? "open" : "xdg-open";
        fs::path opener = recorder(name);
        if (system_open) use_open(opener);
        else use_xdg_open(opener);

        auto answer = actions::run(job("open", {{"path", "projects:alpha/notes.txt"}}), context());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        // The answer carries the resolved path: the stored form "projects:alpha/notes.txt" has
        // become a full path under base.
        EXPECT_EQ(*answer, Json({{"path", notes()}}));
        Json record = recorded(name);
        ASSERT_FALSE(record.is_null()) << name;
        EXPECT_EQ(record.at("argv"), Json::array({notes()})) << name;
        // An exact match with the job's environment, so opening a file adds neither PYTHONPATH nor
        // an application's settings.
        EXPECT_EQ(env_of(record), job_expected()) << name;
    }
}

TEST_F(ActionsTest, AFullFolderPathOfAPersonalHelperIsKeptAsGiven) {
    use_xdg_open(recorder("xdg-open"));
    Json asked = job("open", {{"path", notes()}});
    // For a helper that is not shared, a full path is neither checked for existence nor held to
    // the storage roots. A shared helper refuses a folder outside its roots, as
    // OnlyWhatTheManifestAnnouncesRuns shows.
    asked["folder"] = "/no/such/place";
    auto answer = actions::run(asked, context());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(env_of(recorded("xdg-open")).at("VESPAROL_FOLDER"), "/no/such/place");
}

TEST_F(ActionsTest, OpenFailuresNameThePath) {
    // The exit status of 4 makes the action fail, and the opener's error output, trimmed at both
    // ends, becomes the reason after the colon.
    use_xdg_open(recorder("says-why", 4, "  no handler for this file \n"));
    auto said = actions::run(job("open", {{"path", notes()}}), context());
    EXPECT_EQ(said, std::unexpected("Could not open " + notes() + ": no handler for this file"));

    // Without error output the message ends at the path, with no dangling colon and no exit
    // status.
    use_xdg_open(recorder("silent", 4));
    EXPECT_EQ(actions::run(job("open", {{"path", notes()}}), context()),
              std::unexpected("Could not open " + notes()));

    // An opener that cannot be started gives the system's own error text as the reason, in the
    // same form as an opener that ran and failed.
    use_xdg_open(base / "bin" / "no-such-opener");
    EXPECT_EQ(actions::run(job("open", {{"path", notes()}}), context()),
              std::unexpected("Could not open " + notes() + ": No such file or directory"));

    // The missing opener is still installed here, so this answer shows that the path is checked
    // before anything is started.
    EXPECT_EQ(actions::run(job("open"), context()), std::unexpected(std::string("No path was given")));
}

TEST_F(ActionsTest, ABundleStartsThroughOpenWithTheExactArguments) {
    use_open(recorder("open"));
    auto answer = actions::run(job("launch", {{"app", "studio"}, {"path", "projects:alpha/notes.txt"}}), context());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, Json({{"app", "studio"}}));

    Json record = recorded("open");
    ASSERT_FALSE(record.is_null());
    const Env expected = launch_expected();
    EXPECT_EQ(env_of(record), expected);
    // "-n" asks the system's open command for a new instance and "-a" names the application. Both
    // must come before the file and the application's own arguments.
    Json argv = Json::array({"-n", "-a", studio.path});
    // Env is a sorted map, so the "--env" pairs are expected in order of variable name. The same
    // values are also in the opener's own environment, which was compared above.
    for (const auto& [name, value] : expected) {
        argv.push_back("--env");
        argv.push_back(name + "=" + value);
    }
    // The file comes before "--args", because open hands everything after that word to the
    // application as plain arguments.
    argv.push_back(notes());
    argv.push_back("--args");
    argv.push_back("--fast");
    EXPECT_EQ(record.at("argv"), argv);

    // An app that takes documents into its running instance gets no "-n"; without a file
    // and arguments the list ends with the environment.
    fs::remove(base / "open.json");
    apps[0].document = true;
    apps[0].args.clear();
    ASSERT_TRUE(actions::run(job("launch", {{"app", "studio"}}), context()).has_value());
    Json again = recorded("open").at("argv");
    EXPECT_EQ(again[0], "-a");
    // VESPAROL_URL sorts last among the expected names, so finding it at the end shows that
    // neither a file nor "--args" follows the environment.
    EXPECT_EQ(again.back(), "VESPAROL_URL=https://studio.example");
}

TEST_F(ActionsTest, ABundleThatOpenCannotStartFails) {
    // A failing open is reported with both the application's name and its bundle path, followed by
    // the trimmed error output if there is any.
    use_open(recorder("open", 1, "LSOpenURLsWithRole() failed\n"));
    EXPECT_EQ(actions::run(job("launch", {{"app", "studio"}}), context()),
              std::unexpected("Could not start Studio " + studio.path + ": LSOpenURLsWithRole() failed"));
    use_open(recorder("quiet-open", 1));
    EXPECT_EQ(actions::run(job("launch", {{"app", "studio"}}), context()),
              std::unexpected("Could not start Studio " + studio.path));
}

TEST_F(ActionsTest, WithoutTheSystemsOpenABundleRunsItsOwnProgramWithTheEnvironment) {
    use_xdg_open(recorder("xdg-open"));
    temp.write("Apps/Studio.app/Contents/Info.plist",
               R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleName</key><string>Studio</string>
  <key>CFBundleExecutable</key><string>studio-bin</string>
</dict></plist>
)");
    // The program lies at Contents/MacOS under the name that CFBundleExecutable gives, which is
    // how a bundle's path leads to the file to start.
    recorder("studio-bin", 0, "", 0, fs::path(studio.path) / "Contents" / "MacOS" / "studio-bin");

    auto answer = actions::run(job("launch", {{"app", "studio"}, {"path", "projects:alpha/notes.txt"}}), context(),
                               quick);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Although the helper starts the program directly here, a bundle's answer has no "pid", the
    // same as when it goes through open.
    EXPECT_EQ(*answer, Json({{"app", "studio"}}));
    Json record = recorded("studio-bin");
    ASSERT_FALSE(record.is_null());
    // Values go by the environment, never on the command line.
    EXPECT_EQ(record.at("argv"), Json::array({"--fast", notes()}));
    EXPECT_EQ(env_of(record), launch_expected());
    // With a file given, the program works in the folder that holds it: notes.txt lies in alpha,
    // so it starts in alpha.
    EXPECT_EQ(record.at("cwd"), (base / "projects" / "alpha").string());
    EXPECT_FALSE(ran("xdg-open"));

    // The executable is still in place, so the failure comes only from the missing
    // CFBundleExecutable. The program's name is not guessed from the folder's contents.
    temp.write("Apps/Studio.app/Contents/Info.plist", "<plist><dict></dict></plist>");
    EXPECT_EQ(actions::run(job("launch", {{"app", "studio"}}), context(), quick),
              std::unexpected(std::string("Could not start Studio: its Info.plist names no CFBundleExecutable")));
}

TEST_F(ActionsTest, AnExecutableStartsWithItsArgumentsTheFileAndTheEnvironment) {
    // The recorder exits with 0 at once. Ending within the watch is a success when the exit status
    // is 0, and the answer still names the process id.
    auto answer = actions::run(job("launch", {{"app", "tool"}}), context(), quick);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(answer->contains("pid"));
    std::vector<std::string> keys;
    // The keys are gathered in the order the answer holds them, so the check covers their order
    // and that there are no others.
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("app", "pid"));
    EXPECT_EQ(answer->at("app"), "tool");
    EXPECT_TRUE(answer->at("pid").is_number_integer());
    EXPECT_GT(answer->at("pid").get<int>(), 0);

    Json record = recorded("tool");
    ASSERT_FALSE(record.is_null());
    EXPECT_EQ(record.at("argv"), Json::array({"-v"}));
    Env expected = job_expected();
    // "tool" has no settings of its own, so PYTHONPATH is the only addition to the job's
    // environment and PATH stays the fixed one.
    expected["PYTHONPATH"] = (base / "python").string();
    EXPECT_EQ(env_of(record), expected);
    // No file: the person's home folder.
    EXPECT_EQ(record.at("cwd"), home.string());

    // A folder as its file is also where it works.
    fs::remove(base / "tool.json");
    ASSERT_TRUE(actions::run(job("launch", {{"app", "tool"}, {"path", "projects:alpha"}}), context(), quick));
    record = recorded("tool");
    EXPECT_EQ(record.at("argv"), Json::array({"-v", (base / "projects" / "alpha").string()}));
    EXPECT_EQ(record.at("cwd"), (base / "projects" / "alpha").string());
}

TEST_F(ActionsTest, AnExecutableThatQuitsWithAFailureRightAwayFails) {
    // An exit status other than 0 within the watch turns the launch into a failure that names the
    // status.
    apps[1].path = recorder("crash", 1).string();
    EXPECT_EQ(actions::run(job("launch", {{"app", "tool"}}), context(), quick),
              std::unexpected(std::string("Tool quit right away (exit status: 1)")));

    // Here the start itself fails, so the message carries the system's error text and no exit
    // status.
    apps[1].path = (base / "bin" / "not-there").string();
    EXPECT_EQ(actions::run(job("launch", {{"app", "tool"}}), context(), quick),
              std::unexpected(std::string("Could not start Tool: No such file or directory")));
}

TEST_F(ActionsTest, AnExecutableStillRunningWhenTheWatchEndsIsLeftRunning) {
    apps[1].path = recorder("lingers", 0, "", 1.5).string();
    // The watch of 300 ms is well below the program's 1.5 seconds, so it must run out while the
    // program is still there.
    actions::Timings watch{.watch = 300ms, .look_every = 20ms};
    const auto started = Clock::now();
    auto answer = actions::run(job("launch", {{"app", "tool"}}), context(), watch);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->contains("pid"));
    // The two bounds belong together. At least 300 ms shows that the helper watched for the full
    // time, and less than 1400 ms shows that it did not wait for the program to end at 1500 ms.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1400ms);
    // It goes on after the answer.
    EXPECT_FALSE(recorded("lingers").is_null());
    // Pins the default timings, since the launch tests with a watch pass their own.
    EXPECT_EQ(actions::Timings{}.watch, 2000ms);
    EXPECT_EQ(actions::Timings{}.look_every, 100ms);
}

TEST_F(ActionsTest, OnlyWhatTheManifestAnnouncesRuns) {
    use_xdg_open(recorder("xdg-open"));
    // The second call replaces the first, so "open" is the opener in force. Both recorders exist
    // all the same, and the checks at the end cover both.
    use_open(recorder("open"));
    struct Case {
        Json job;
        bool shared;
        bool with_apps;
        std::string error;
    };
    // A job without an "action" key is treated like one with an empty name and gets the usual
    // refusal.
    Json no_action = job("open");
    no_action.erase("action");
    Json outside = job("folders.list");
    outside["folder"] = (base / "outside").string();
    Json relative = job("folders.list");
    relative["folder"] = "relative/place";
    Json unknown_root = job("folders.list");
    unknown_root["folder"] = "nowhere:x";
    const std::string outside_text = (base / "outside").string();
    // Each row gives the job, whether the helper is shared, whether it has applications, and the
    // exact error. A shared helper does not know "open" and "launch" at all, while "folders.pick"
    // has a refusal of its own. The launch without applications fails as an unknown action,
    // whereas an unknown application is named in quotes with its inner quotes escaped. A folder on
    // an unknown root fails for a personal helper too, unlike a full path that does not exist.
    const std::vector<Case> cases = {
        {job("render"), false, true, "This helper does not know the action \"render\""},
        {no_action, false, true, "This helper does not know the action \"\""},
        {job("launch", {{"app", "tool"}}), false, false, "This helper does not know the action \"launch\""},
        {job("open", {{"path", notes()}}), true, true, "This helper does not know the action \"open\""},
        {job("launch", {{"app", "tool"}}), true, true, "This helper does not know the action \"launch\""},
        {job("folders.pick"), true, true, "A shared helper never opens windows"},
        {job("launch", {{"app", "no \"such\" app"}}), false, true,
         "This computer has no app called \"no \\\"such\\\" app\""},
        {job("launch", {{"app", "tool"}, {"path", "projects:../x"}}), false, true,
         "projects:../x climbs out of its storage root"},
        {unknown_root, false, true,
         "The folder nowhere:x does not open on this computer: This computer does not see the storage root nowhere"},
        // A shared helper reaches nothing outside its storage roots, whatever form the folder takes.
        {outside, true, true,
         "The folder " + outside_text + " does not open on this computer: " + outside_text +
             " is not on a storage root this computer sees, and a shared helper reaches nothing else"},
        {relative, true, true,
         "The folder relative/place does not open on this computer: relative/place is not a full path"},
    };
    for (const Case& c : cases) {
        // Emptied before context() copies the list, and filled again afterwards so that the next
        // row starts with both applications.
        if (!c.with_apps) apps.clear();
        EXPECT_EQ(actions::run(c.job, context(c.shared), quick), std::unexpected(c.error)) << c.job.dump();
        apps = {studio, tool};
    }
    EXPECT_FALSE(ran("open"));
    EXPECT_FALSE(ran("xdg-open"));
    EXPECT_FALSE(ran("tool"));
}

// A path with a NUL character would be cut there on its way to the system and name
// another file: it is refused whole, whatever the action.
TEST_F(ActionsTest, APathHoldingANulCharacterIsRefused) {
    use_xdg_open(recorder("xdg-open"));
    // The length of 8 counts the NUL and the seven characters of ".secret". Cut at the NUL, the
    // path would name notes.txt, which exists, so a shortened path would open a real file and not
    // fail by chance.
    const std::string cut = notes() + std::string("\0.secret", 8);
    const std::string refused = "The path " + vesparol_common::text::quoted(cut) + " holds a NUL character";
    // Puts the path in the job's folder and not in an input, because both are resolved and both
    // must be refused.
    Json folder_job = job("folders.list");
    folder_job["folder"] = cut;
    const std::vector<Json> jobs{
        job("open", {{"path", cut}}),
        job("folders.list", {{"path", cut}}),
        job("launch", {{"app", "tool"}, {"path", cut}}),
        folder_job,
    };
    for (const Json& j : jobs) EXPECT_EQ(actions::run(j, context(), quick), std::unexpected(refused)) << j.dump();
    EXPECT_FALSE(ran("xdg-open"));
    EXPECT_FALSE(ran("tool"));
}

TEST_F(ActionsTest, ListingsAndCallsReachTheirModules) {
    // The module's own keys, "status" and "path", show that the job reached the folder listing
    // with its path already resolved.
    auto listing = actions::run(job("folders.list", {{"path", "projects:alpha"}}), context());
    ASSERT_TRUE(listing.has_value()) << listing.error();
    EXPECT_EQ(listing->at("status"), "ok");
    EXPECT_EQ(listing->at("path"), (base / "projects" / "alpha").string());

    // A shared helper's folder on a storage root resolves like the stored form.
    Json shared_job = job("folders.list");
    shared_job["folder"] = (base / "projects" / "alpha").string();
    auto shared = actions::run(shared_job, context(true));
    ASSERT_TRUE(shared.has_value()) << shared.error();
    // Without a path input, a shared helper's listing answers the storage root, base/projects, and
    // not the job's own folder alpha. Its "home" is empty.
    EXPECT_EQ(shared->at("path"), (base / "projects").string());
    EXPECT_EQ(shared->at("home"), "");

    // The job has no "url" input, so this error comes from the call itself and shows that the
    // action got that far without a network. It also shows that a shared helper may relay calls.
    EXPECT_EQ(actions::run(job("relay.fetch"), context(true)),
              std::unexpected(std::string("The call named no address.")));
}

TEST_F(ActionsTest, TheFolderDialogStartsWhereTheJobSaysWhenThatResolves) {
    folders::PickerCell picker;
    std::vector<std::string> starts;
    ASSERT_TRUE(picker.set([&](const std::string& start) {
        starts.push_back(start);
        return std::optional<std::string>("/chosen/folder");
    }));
    auto picked = actions::run(job("folders.pick", {{"path", "projects:alpha"}}), context(), quick, picker);
    ASSERT_TRUE(picked.has_value()) << picked.error();
    EXPECT_EQ(*picked, Json({{"path", "/chosen/folder"}}));
    // A start folder that does not resolve is no error here, unlike in the other actions: the
    // dialog opens with an empty start. A path of blanks gives the same.
    ASSERT_TRUE(actions::run(job("folders.pick", {{"path", "nowhere:x"}}), context(), quick, picker).has_value());
    ASSERT_TRUE(actions::run(job("folders.pick", {{"path", "  "}}), context(), quick, picker).has_value());
    EXPECT_THAT(starts, ElementsAre((base / "projects" / "alpha").string(), "", ""));

    EXPECT_EQ(actions::run(job("folders.pick"), context(true), quick, picker),
              std::unexpected(std::string("A shared helper never opens windows")));
    // The count is still three, so the shared helper refused before the dialog was called.
    EXPECT_EQ(starts.size(), 3u);

    // A cell in which no dialog was set stands for a helper without a window, and the action fails
    // with a message in place of waiting.
    folders::PickerCell none;
    EXPECT_EQ(actions::run(job("folders.pick"), context(), quick, none),
              std::unexpected(std::string("This computer runs no window, so it cannot open a folder dialog")));
}

TEST_F(ActionsTest, FailuresReadTheErrorOutputAsTrimmedText) {
    // Error output of nothing but white space counts as empty, so no colon is added.
    EXPECT_EQ(actions::failure("Could not open", "/a b", " \n\t"), "Could not open /a b");
    // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, which is EF BF BD when encoded,
    // so the message can always be sent as text.
    EXPECT_EQ(actions::failure("Could not open", "/a", "  bad \xff thing\n"), "Could not open /a: bad \xef\xbf\xbd thing");
}

// ---- script actions ----

class ScriptRoadTest : public ActionsTest {
protected:
    void SetUp() override {
        // Must run first, because it makes `base` and sets the known environment that discovery
        // uses below.
        ActionsTest::SetUp();
        auto installed = scripts::install_sdk(base / "helper");
        ASSERT_TRUE(installed.has_value()) << installed.error();
        fs::create_directories(base / "actions");
        // "shot" is declared as a path and "note" has no type, so only "shot" may be resolved. The
        // script returns what it received, filtered to the variables the tests look at. "window"
        // is interactive and so must be hidden from a shared helper.
        temp.write("actions/where.py", R"(import os
from vesparol import action

@action(inputs=[{"key": "shot", "type": "path"}, {"key": "note"}], folder=True)
def where(run):
    seen = {k: v for k, v in os.environ.items() if k.startswith("VESPAROL_") or k in ("PATH", "HELPER_ONLY")}
    return {"shot": run.inputs.get("shot"), "note": run.inputs.get("note"), "roots": run.roots,
            "folder": run.folder, "env": seen}

@action(interactive=True)
def window(run):
    return {"opened": True}
)");
        place = std::make_shared<scripts::Scripts>();
        place->actions = base / "actions";
        place->package = *installed;
        place->python = {kPython};
        place->log = [](std::string_view) {};
        actions::Env discovery = actions::base_env();
        // The package must be on the environment before discovery, since where.py imports vesparol
        // from it.
        scripts::with_sdk(discovery, place->package);
        found = std::make_shared<const scripts::Found>(place->discover(discovery));
        // The count is per action and not per source file: where.py alone supplies both "where"
        // and "window". The discovery errors are printed when it differs.
        ASSERT_EQ(found->files.size(), 2u) << Json(found->errors).dump();
    }

    run::ActionContext script_context(bool shared) const {
        run::ActionContext c = context(shared);
        // Replaces the bare Scripts object from context() with the one that knows the interpreter
        // and the actions folder. Without `actions` the helper would have no script to match the
        // job's action with.
        c.scripts = place;
        c.actions = found;
        return c;
    }

    std::shared_ptr<scripts::Scripts> place;
    std::shared_ptr<const scripts::Found> found;
};

TEST_F(ScriptRoadTest, AScriptGetsItsPathsResolvedTheRootsAndTheJobEnvironment) {
    auto answer = actions::run(job("where", {{"shot", "projects:alpha/new/shot.exr"}, {"note", "projects:alpha"}}),
                               script_context(false));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::string alpha = (base / "projects" / "alpha").string();
    // The folder "new" does not exist, so a path input is resolved without having to be there,
    // which lets a script receive the place of a file it is to create.
    EXPECT_EQ(answer->at("shot"), alpha + "/new/shot.exr");
    // The same text form stays as it was, because this input is not declared as a path.
    EXPECT_EQ(answer->at("note"), "projects:alpha");
    EXPECT_EQ(answer->at("roots"), Json({{"projects", (base / "projects").string()}}));
    EXPECT_EQ(answer->at("folder"), alpha);
    Env seen = answer->at("env").get<Env>();
    // The job's "run_token", which the launch and open tests do not find in their programs'
    // environments.
    EXPECT_EQ(seen.at("VESPAROL_API_TOKEN"), "tok-1");
    EXPECT_EQ(seen.at("VESPAROL_FOLDER"), alpha);
    EXPECT_EQ(seen.at("VESPAROL_TASK_TITLE"), "Fix it");
    EXPECT_EQ(seen.at("PATH"), kFixedPath);
    EXPECT_FALSE(seen.contains("HELPER_ONLY"));
}

TEST_F(ScriptRoadTest, APathInputHoldingANulCharacterIsRefused) {
    // The length of 24 is 19 characters up to "shot", the NUL and the four of ".exr". The refusal
    // quotes the input as it was given, not a resolved path.
    const std::string cut = std::string("projects:alpha/shot\0.exr", 24);
    EXPECT_EQ(actions::run(job("where", {{"shot", cut}}), script_context(false)),
              std::unexpected("The path " + vesparol_common::text::quoted(cut) + " holds a NUL character"));
}

TEST_F(ScriptRoadTest, ASharedHelperRunsOnlyItsQuietScriptsWithinItsRoots) {
    auto shared = actions::run(job("where", {{"note", "x"}}), script_context(true));
    ASSERT_TRUE(shared.has_value()) << shared.error();
    EXPECT_EQ(shared->at("note"), "x");

    // The script was found and is in the context, yet its interactive flag makes it unknown to a
    // shared helper. The last check runs the same script on a personal helper, so sharing alone
    // makes the difference.
    EXPECT_EQ(actions::run(job("window"), script_context(true)),
              std::unexpected(std::string("This helper does not know the action \"window\"")));
    const std::string outside = (base / "outside").string();
    // The error starts with the key of the input, "shot", so the reader learns which path was
    // refused.
    EXPECT_EQ(actions::run(job("where", {{"shot", outside}}), script_context(true)),
              std::unexpected("shot: " + outside +
                              " is not on a storage root this computer sees, and a shared helper reaches nothing else"));

    auto personal = actions::run(job("window"), script_context(false));
    ASSERT_TRUE(personal.has_value()) << personal.error();
    EXPECT_EQ(personal->at("opened"), true);
}

}  // namespace
