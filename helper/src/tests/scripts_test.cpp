/*
 * Tests how Python action scripts are installed, discovered and run. The first tests call single
 * functions on temporary folders and hand-made JSON; the ScriptsTest fixture then sets up a home
 * with the package installed and short timings, and most of its tests start real child processes.
 * There an action is reached in one of two ways: discover() reads the action files and returns the
 * table that run() looks ids up in, or plain() builds that table by hand so that a script can
 * write raw protocol lines. run() gives back either the JSON outputs or an error text, and the
 * tests compare that text exactly. The set behind running() belongs to the process, not to one
 * Scripts object, so several tests check that it is empty when they end.
 */
#include "src/scripts.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "src/lib.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace scripts = vesparol_helper::scripts;
using namespace std::chrono_literals;
using vesparol_common::json::Json;
using vesparol_testkit::process_dead;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* kPython = VESPAROL_TEST_PYTHON;
// Sent as the run token of the jobs below and, in one test, also through the environment. Wherever
// a script repeats it, the tests expect *** in its place.
constexpr const char* kToken = "tok-SECRET-42";

// Runs an action file as a plain script, so a test can speak the protocol byte by byte:
// `python runner.py -m vesparol run FILE ID` runs FILE with the arguments [FILE, ID].
constexpr const char* kPlainRunner = R"(import runpy, sys
sys.argv = sys.argv[4:]
runpy.run_path(sys.argv[0], run_name="__main__")
)";

// The mask drops the file type bits that stat also returns, so a regular file with mode 0100644
// compares equal to 0644.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Tells a replaced file from an untouched one: putting a new file in place of the old changes the
// inode, while leaving the file alone or changing only its mode keeps it.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// A missing or unreadable file gives a marker text, so a comparison fails and prints it rather
// than ending the test here.
std::string read_file(const fs::path& path) {
    auto bytes = vesparol_common::files::read(path);
    return bytes ? *bytes : std::string("<unreadable>");
}

// The umask belongs to the whole process, so it must be put back when the test ends or it would
// change the modes of files that later tests create.
class ScopedUmask {
public:
    // umask() returns the previous mask while setting the new one, so a single call both saves and
    // replaces it.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// ---- the package ----

TEST(ScriptsPackage, CarriesTheSourceFilesByteForByte) {
    auto files = scripts::package_files();
    ASSERT_EQ(files.size(), 4u);
    std::vector<std::string> names;
    for (const auto& file : files) {
        names.emplace_back(file.name);
        // Compares the contents built into the helper with the package's source folder, so a stale
        // or altered copy shows up here.
        EXPECT_EQ(file.contents, read_file(fs::path(VESPAROL_PYTHON_PACKAGE_DIR) / file.name)) << file.name;
    }
    EXPECT_THAT(names, ElementsAre("__init__.py", "__main__.py", "actions.py", "client.py"));
}

TEST(ScriptsPackage, InstallRewritesOnlyWhatDiffersAndFixesLaxModes) {
    TempHome home;
    // With a usual mask of 022, 0666 would be cut to 0644 on creation and a lax mode could go
    // unnoticed. A mask of 0 hides nothing.
    ScopedUmask lax(0);
    const fs::path target = home.path() / "python" / "vesparol";
    fs::create_directories(target);
    ::chmod((home.path() / "python").c_str(), 0777);
    ::chmod(target.c_str(), 0777);
    auto files = scripts::package_files();
    // The two files differ in opposite ways. __init__.py has the right contents but mode 0666, so
    // only its mode needs fixing; actions.py has mode 0644 but old contents, so it must be
    // replaced. files[0] is __init__.py by the order checked in the test above.
    home.write("python/vesparol/__init__.py", std::string(files[0].contents));
    ::chmod((target / "__init__.py").c_str(), 0666);
    home.write("python/vesparol/actions.py", "# an older package\n");
    ::chmod((target / "actions.py").c_str(), 0644);
    // Taken before the install, so that the checks after it can tell which of the two files was
    // replaced.
    const ino_t same_init = inode_of(target / "__init__.py");
    const ino_t old_actions = inode_of(target / "actions.py");

    auto installed = scripts::install_sdk(home.path());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, home.path() / "python");
    EXPECT_EQ(home.list("python/vesparol"),
              (std::vector<std::string>{"__init__.py", "__main__.py", "actions.py", "client.py"}));
    for (const auto& file : files) {
        EXPECT_EQ(read_file(target / file.name), file.contents) << file.name;
        EXPECT_EQ(mode_of(target / file.name), 0644u) << file.name;
    }
    EXPECT_EQ(mode_of(home.path() / "python"), 0755u);
    EXPECT_EQ(mode_of(target), 0755u);
    // The mode went from 0666 to 0644 while the inode stayed, so the file was corrected in place
    // and not written anew.
    EXPECT_EQ(inode_of(target / "__init__.py"), same_init);
    EXPECT_NE(inode_of(target / "actions.py"), old_actions);

    // Nothing differs any more: a second set-up writes nothing.
    std::vector<ino_t> before;
    for (const auto& file : files) before.push_back(inode_of(target / file.name));
    // Under this mask a new file asked for as 0644 would come out as 0600 unless its mode were set
    // afterwards. As contents and modes already match, the second install must leave every inode
    // as it was.
    ScopedUmask strict(077);
    ASSERT_TRUE(scripts::install_sdk(home.path()));
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(inode_of(target / files[i].name), before[i]);
}

TEST(ScriptsPackage, InstallFailures) {
    {
        TempHome home;
        // A regular file sits where a parent folder has to go, so creating python/vesparol below
        // it fails with "Not a directory".
        home.write("python", "a file where the folder belongs");
        auto installed = scripts::install_sdk(home.path());
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(),
                  fmt::format("could not create {}: Not a directory", (home.path() / "python" / "vesparol").string()));
    }
    {
        TempHome home;
        const fs::path target = home.path() / "python" / "vesparol";
        // A folder that is not empty takes the place of actions.py, so a file cannot be moved onto
        // it. The install works in package order: __init__.py and __main__.py are written before
        // the failure, client.py would come after it.
        fs::create_directories(target / "actions.py" / "in-the-way");
        auto installed = scripts::install_sdk(home.path());
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), fmt::format("could not write {}: Is a directory", (target / "actions.py").string()));
        // The staged file is gone and the files after the failing one were not written.
        EXPECT_EQ(home.list("python/vesparol"), (std::vector<std::string>{"__init__.py", "__main__.py", "actions.py"}));
    }
}

// An absent optional stands for a variable that is not set, which is kept apart from one set to an
// empty string, both before and after the call.
TEST(ScriptsEnv, PackageGoesFirstOnThePythonPath) {
    struct Case {
        std::optional<std::string> before;
        fs::path package;
        std::optional<std::string> after;
    };
    // An empty value counts as not set, so no stray colon is added after the package. Entries
    // already there are kept as written, even the empty one in "/a::/b". A package path that
    // contains a colon cannot be written in PYTHONPATH, where the colon separates entries, so the
    // variable is then left alone, or left unset.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "/h/python", "/h/python"},
             {"", "/h/python", "/h/python"},
             {"/a:/b", "/h/python", "/h/python:/a:/b"},
             {"/a::/b", "/h/python", "/h/python:/a::/b"},
             {"/a", "/odd:name/python", "/a"},
             {std::nullopt, "/odd:name/python", std::nullopt},
         }) {
        scripts::Env env{{"HOME", "/home/ana"}};
        if (c.before) env["PYTHONPATH"] = *c.before;
        scripts::with_sdk(env, c.package);
        // contains() has to come first, because env["PYTHONPATH"] would add an empty entry for a
        // missing name and hide the difference between unset and empty.
        EXPECT_EQ(env.contains("PYTHONPATH") ? std::optional(env["PYTHONPATH"]) : std::nullopt, c.after)
            << c.package << " " << c.before.value_or("<none>");
        EXPECT_EQ(env["HOME"], "/home/ana");
    }
}

TEST(ScriptsEnv, ExpandHome) {
    // expand_home() reads HOME from the process itself, so the test replaces it there for its own
    // duration.
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(scripts::expand_home("~"), fs::path("/home/ana"));
    EXPECT_EQ(scripts::expand_home("~/work/a b"), fs::path("/home/ana/work/a b"));
    // Only a lone "~" or a leading "~/" is expanded. Another person's "~ana", a "~" further inside
    // the path, "~~" and the empty string come back unchanged.
    for (const char* unchanged : {"~ana/x", "/a/~/b", "", "work", "~~"})
        EXPECT_EQ(scripts::expand_home(unchanged), fs::path(unchanged)) << unchanged;
}

// ---- choosing the interpreter ----

TEST(ScriptsCommand, ChoosesAndFindsTheInterpreter) {
    TempHome bins;
    for (const char* file : {"first/py", "first/python3", "second/py", "second/tool", "exe/only.exe", "exe/only2"})
        bins.write(file, "");
    // A folder named like the program comes first on the PATH. The search has to pass over it and
    // go on to first/py.
    fs::create_directories(bins.path() / "dir-named/py");
    // The order decides the results below: dir-named holds only a folder, the empty entry between
    // the two colons matches nothing, and py in first comes before py in second. "tool" is found
    // in second and "only" in exe, by way of its .exe name.
    ScopedEnv path("PATH", fmt::format("{0}/dir-named::{0}/first:{0}/second:{0}/exe", bins.path().string()));
    const std::string dir = bins.path().string();

    scripts::Scripts s;
    // Programs with a slash, such as /Applications/Nuke/python and tools/py, are used as written;
    // bare names are looked up on the PATH. Further words, such as "-I", follow the program
    // unchanged.
    s.interpreters = {
        {"nuke", {"/Applications/Nuke/python", "-u"}},
        {"relative", {"tools/py", "-E"}},
        {"bare", {"py", "-I"}},
        {"tool", {"tool"}},
        {"exe", {"only"}},
        {"unknown", {"vesparol-test-no-such-python"}},
        {"empty", {}},
        {"blank", {"  \t"}},
    };
    struct Case {
        std::string name;
        std::vector<std::string> python;
        std::vector<std::string> command;
    };
    // An empty name asks for the default: s.python when it is set, otherwise default_python(). A
    // bare name that is not found, as in the "unknown" case, is passed through unchanged, so the
    // error comes when the program is started and not here.
    for (const Case& c : std::vector<Case>{
             {"", {}, {dir + "/first/python3"}},
             {"", {"py", "-X", "utf8"}, {dir + "/first/py", "-X", "utf8"}},
             {"nuke", {}, {"/Applications/Nuke/python", "-u"}},
             {"relative", {}, {"tools/py", "-E"}},
             {"bare", {}, {dir + "/first/py", "-I"}},
             {"tool", {}, {dir + "/second/tool"}},
             {"exe", {}, {dir + "/exe/only.exe"}},
             {"unknown", {}, {"vesparol-test-no-such-python"}},
         }) {
        s.python = c.python;
        auto command = s.command(c.name);
        ASSERT_TRUE(command) << command.error();
        EXPECT_EQ(*command, c.command) << c.name;
    }
    EXPECT_EQ(scripts::default_python(), std::vector<std::string>{"python3"});

    // A program made of blanks counts as none, so now the default has no interpreter either and
    // the empty name fails like the others. "empty" and "blank" show that an entry with no usable
    // program gives the same error as a missing one. Names are quoted with their inner quotes
    // escaped.
    s.python = {" "};
    for (const auto& [name, shown] : std::vector<std::pair<std::string, std::string>>{
             {"maya", "\"maya\""},
             {"empty", "\"empty\""},
             {"blank", "\"blank\""},
             {"", "\"\""},
             {"say \"hi\"", "\"say \\\"hi\\\"\""},
         }) {
        auto command = s.command(name);
        ASSERT_FALSE(command) << name;
        EXPECT_EQ(command.error(),
                  fmt::format("This helper has no interpreter called {}: add it under \"interpreters\" in its config.json",
                              shown));
    }
}

// ---- reading the manifest answer ----

TEST(ScriptsFound, FromTheManifestAnswer) {
    // Three of the twelve entries survive: publish, render and tidy. The second publish loses to
    // the first; "open" and "launch" are dropped although they have a file; the others lack a
    // usable id or file, or are not objects.
    Json answer = Json::parse(R"({
        "actions": [
            {"id": "publish", "name": "Publish", "file": "a.py"},
            {"id": "render", "name": "Render", "interpreter": "nuke", "file": "a.py"},
            {"id": "publish", "name": "Second publish", "file": "b.py"},
            {"id": "open", "file": "b.py"},
            {"id": "launch", "file": "b.py"},
            {"id": "", "file": "b.py"},
            {"id": 7, "file": "b.py"},
            {"id": "no_file"},
            {"id": "empty_file", "file": ""},
            {"id": "number_file", "file": 3},
            "not an object",
            {"id": "tidy", "interpreter": 5, "file": "c.py", "folder": true}
        ],
        "errors": [{"file": "b.py", "error": "publish is already an action in a.py"}, {"odd": 1}]
    })");
    scripts::Found found = scripts::found_from(answer);
    // Comparing the dumped text rather than the values also fixes the order of the keys, and shows
    // that "file" was taken out of the action.
    std::vector<std::string> dumped;
    for (const auto& action : found.actions) dumped.push_back(action.dump());
    EXPECT_THAT(dumped, ElementsAre(R"({"id":"publish","name":"Publish"})",
                                    R"({"id":"render","name":"Render","interpreter":"nuke"})",
                                    R"({"id":"tidy","interpreter":5,"folder":true})"));
    using Files = std::map<std::string, std::pair<std::string, std::string>>;
    // Each id maps to its file and interpreter name. The 5 given as tidy's interpreter is not a
    // string, so the table holds an empty name, which means the default, though the action itself
    // still carries the 5.
    EXPECT_EQ(found.files, (Files{{"publish", {"a.py", ""}}, {"render", {"a.py", "nuke"}}, {"tidy", {"c.py", ""}}}));
    // Errors are passed on as they came, even {"odd":1}, which has neither a file nor an error.
    EXPECT_EQ(Json(found.errors), answer["errors"]);

    // An answer of the wrong shape yields an empty result instead of an exception: here an object
    // for the actions and a string for the errors, then an array at the top level.
    EXPECT_EQ(scripts::found_from(Json::parse(R"({"actions": {}, "errors": "x"})")), scripts::Found{});
    EXPECT_EQ(scripts::found_from(Json::array()), scripts::Found{});

    // A failure of the whole discovery is reported as a single error with an empty file name, as
    // it belongs to no one file.
    scripts::Found failed = scripts::Found::failed("it broke");
    EXPECT_TRUE(failed.actions.empty());
    EXPECT_TRUE(failed.files.empty());
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_EQ(failed.errors[0].dump(), R"({"file":"","error":"it broke"})");
}

// ---- the folder and its discovery ----

class ScriptsTest : public ::testing::Test {
protected:
    // Installs the package before setting s.package, since the environment and the scripts both
    // need its real path. Tests may change s and env afterwards, before calling discover() or
    // run().
    void SetUp() override {
        auto installed = scripts::install_sdk(home.path());
        ASSERT_TRUE(installed) << installed.error();
        home.write("runner.py", kPlainRunner);
        fs::create_directories(home.path() / "actions");
        s.actions = home.path() / "actions";
        s.package = *installed;
        s.python = {kPython};
        // The helper adds "-m vesparol run FILE ID" to this command, so the runner sees
        // [runner.py, -m, vesparol, run, FILE, ID]. Its sys.argv[4:] leaves [FILE, ID], and the
        // file runs without the package's own code around it.
        s.interpreters["plain"] = {kPython, (home.path() / "runner.py").string()};
        // These replace the defaults so that limits are reached in fractions of a second. Some
        // tests also look at a fresh Timings{} to check the values used outside the tests.
        s.timings.line_wait = 20ms;
        s.timings.progress_every = 300ms;
        s.timings.stop_poll = 20ms;
        s.timings.kill_after = 500ms;
        s.timings.reader_poll = 20ms;
        s.timings.error_drain = 200ms;
        // The lock is needed because lines can arrive from more than one thread, for example when
        // a test runs two scripts at the same time.
        s.log = [this](std::string_view line) {
            std::lock_guard lock(log_lock_);
            logged_.emplace_back(line);
        };
        // This is the whole environment a script gets, not an addition to that of the test
        // process. with_sdk() adds the PYTHONPATH through which scripts import vesparol.
        env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home.path().string()}};
        scripts::with_sdk(env, s.package);
    }

    void action_file(const std::string& name, const std::string& source) { home.write(fs::path("actions") / name, source); }

    // A table of files for actions run as plain scripts.
    scripts::Found plain(const std::string& file, std::initializer_list<std::string> ids) {
        // Fills in only the table of files, because run() finds an action there by its id. The
        // list of actions stays empty.
        scripts::Found found;
        for (const auto& id : ids) found.files[id] = {file, "plain"};
        return found;
    }

    // The title and the run token belong to the job but are not passed to the script on its input,
    // as the test of the sent bytes shows.
    Json job(const std::string& action) {
        return Json{{"id", "j1"}, {"action", action}, {"title", "A job"}, {"run_token", kToken}};
    }

    std::expected<Json, std::string> run(const scripts::Found& found, const Json& job,
                                         const scripts::Progress& progress = {},
                                         std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
        return s.run(found, job, env, progress, cancel);
    }

    // What the script lines said, without the clock in front; each must have the log form.
    std::vector<std::string> logged(const std::string& label = "") {
        // For the label "job-7", a line such as "12:34:56Z [job-7]   plain text" is cut down to
        // "plain text". Without a label, two spaces stand in place of the bracketed part.
        std::lock_guard lock(log_lock_);
        const std::regex form(R"(^\d\d:\d\d:\d\dZ (.*)$)");
        const std::string prefix = label.empty() ? "  " : fmt::format("[{}]   ", label);
        std::vector<std::string> out;
        for (const auto& line : logged_) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, form)) << line;
            std::string rest = m[1].str();
            EXPECT_TRUE(rest.starts_with(prefix)) << line;
            // A line shorter than the prefix has already failed the check above; the min keeps
            // substr() from throwing on it as well.
            out.push_back(rest.substr(std::min(prefix.size(), rest.size())));
        }
        return out;
    }

    TempHome home;
    scripts::Scripts s;
    scripts::Env env;

private:
    std::mutex log_lock_;
    std::vector<std::string> logged_;
};

// Files starting with an underscore count too, since action files may import them and a change
// there can change what is discovered. Text files and folders are left out.
TEST_F(ScriptsTest, FingerprintSeesNamesSizesAndTimesOfPythonFiles) {
    action_file("b.py", "x = 1\n");
    action_file("a.py", "y = 22\n");
    action_file("_shared.py", "");
    action_file("notes.txt", "not python");
    fs::create_directories(s.actions / "sub.d");
    scripts::Fingerprint first = s.fingerprint();
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    for (const auto& file : first) seen.emplace_back(file.name, file.size);
    // The entries are sorted by name, and "_" comes before "a" in byte order. The sizes are plain
    // byte counts with the line feed: "y = 22\n" has 7 bytes, "x = 1\n" has 6.
    EXPECT_THAT(seen, ElementsAre(std::pair<std::string, std::uint64_t>{"_shared.py", 0},
                                  std::pair<std::string, std::uint64_t>{"a.py", 7},
                                  std::pair<std::string, std::uint64_t>{"b.py", 6}));
    EXPECT_NE(first[1].seconds, 0);

    // Unchanged folder, unchanged fingerprint: the watcher does not discover again.
    EXPECT_EQ(s.fingerprint(), first);
    action_file("notes.txt", "still not python, and longer");
    EXPECT_EQ(s.fingerprint(), first);

    auto mtime = fs::last_write_time(s.actions / "a.py");
    // Only the time changes here, by one second. An edit that keeps the size of a file must still
    // be noticed.
    fs::last_write_time(s.actions / "a.py", mtime + 1s);
    EXPECT_NE(s.fingerprint(), first);

    // A missing folder gives an empty fingerprint, the same as one without Python files, and no
    // error.
    scripts::Scripts missing;
    missing.actions = home.path() / "no-such-folder";
    EXPECT_TRUE(missing.fingerprint().empty());
}

TEST_F(ScriptsTest, DiscoveryFindsTheActionsOfThreeFiles) {
    action_file("_common.py", "NAME = 'shared'\n");
    // This file and _broken_helper.py would fail if they were loaded. That the only error below is
    // about b_more.py proves they were skipped, while _common.py is still importable from
    // a_tools.py.
    action_file(".hidden.py", "raise SystemExit(3)\n");
    action_file("_broken_helper.py", "raise RuntimeError('never loaded on its own')\n");
    action_file("a_tools.py", R"(from vesparol import action
import _common

@action(applies_to="task", inputs=["shot"])
def publish(run):
    """Publishes a shot."""
    return {"by": _common.NAME}

@action(interpreter="nuke")
def render(run):
    pass
)");
    // Repeats the id publish. The file that comes first by name keeps it, and the repeat costs
    // only that one action: tidy from the same file is still found.
    action_file("b_more.py", R"(from vesparol import action

@action
def publish(run):
    pass

@action(name="Tidy up", applies_to="board")
def tidy(run):
    pass
)");
    // Prints while it is being loaded. The text must not mix with the manifest, or the whole
    // answer would become unreadable.
    action_file("c_last.py", R"(from vesparol import action
print("printed while loading")

@action(folder=True)
def archive(run):
    pass
)");

    scripts::Found found = s.discover(env);
    std::vector<std::string> ids;
    for (const auto& action : found.actions) ids.push_back(action.value("id", ""));
    EXPECT_THAT(ids, ElementsAre("publish", "render", "tidy", "archive"));
    ASSERT_FALSE(found.actions.empty());
    // The function name gives the id and, with a capital, the name; the docstring gives the
    // description. The bare input "shot" is expanded into an object with a label, the type text
    // and required set to false.
    EXPECT_EQ(found.actions[0].dump(),
              R"({"id":"publish","name":"Publish","description":"Publishes a shot.","applies_to":"task",)"
              R"("interactive":false,"inputs":[{"key":"shot","label":"Shot","type":"text","required":false}]})");
    // The file name stays in found.files, on this side; the actions themselves do not carry it.
    for (const auto& action : found.actions) EXPECT_FALSE(action.contains("file")) << action.dump();
    using Files = std::map<std::string, std::pair<std::string, std::string>>;
    EXPECT_EQ(found.files, (Files{{"publish", {"a_tools.py", ""}},
                                  {"render", {"a_tools.py", "nuke"}},
                                  {"tidy", {"b_more.py", ""}},
                                  {"archive", {"c_last.py", ""}}}));
    ASSERT_EQ(found.errors.size(), 1u);
    EXPECT_EQ(found.errors[0].dump(), R"({"file":"b_more.py","error":"publish is already an action in a_tools.py"})");
    // The interpreter wrote no compiled files beside the actions or the package.
    EXPECT_FALSE(fs::exists(s.actions / "__pycache__"));
    EXPECT_FALSE(fs::exists(s.package / "vesparol" / "__pycache__"));
}

// Names that start with an underscore or a dot, and names without .py, are not action files. When
// nothing else is in the folder, discover() returns an empty result without starting a process.
TEST_F(ScriptsTest, SharedModulesAloneStartNoInterpreter) {
    action_file("_shared.py", "");
    action_file(".hidden.py", "");
    action_file("readme.txt", "");
    // An interpreter that cannot start would leave an error if anything were started.
    s.python = {"/nonexistent/python"};
    EXPECT_EQ(s.discover(env), scripts::Found{});
}

TEST_F(ScriptsTest, AHangingDiscoveryIsKilledAtTheLimit) {
    // The sleep is in the module body, so loading the file would take 60 seconds and the manifest
    // cannot be written before that.
    action_file("slow.py", "import time\ntime.sleep(60)\n");
    s.timings.discovery_limit = 1000ms;
    auto started = Clock::now();
    scripts::Found found = s.discover(env);
    auto took = Clock::now() - started;
    EXPECT_EQ(found, scripts::Found::failed("Reading the actions took longer than 1s"));
    EXPECT_GE(took, 1000ms);
    // Far below the 60 seconds the file would sleep, so the process was ended and not waited for.
    // The lower bound above shows it was not ended early.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(scripts::Timings{}.discovery_limit, 60s);
}

TEST_F(ScriptsTest, DiscoveryFailuresBecomeOneError) {
    // An empty action file is enough: without one, discover() would not start an interpreter and
    // no case would fail.
    action_file("a.py", "");
    const std::string folder = s.actions.string();
    struct Case {
        std::vector<std::string> python;
        std::string error;  // empty: the answer is read
    };
    // The last error line that is not blank is used, trimmed: "first", "  last words \r", "" and "
    // " give "last words". Without such a line, the way the process ended is shown. A failing exit
    // status outweighs a readable answer, and an unreadable answer is a failure even with status
    // 0. The closing "sh" becomes $0, so that the arguments added by the helper start at $1.
    for (const Case& c : std::vector<Case>{
             {{"/bin/sh", "-c", R"(echo first >&2; printf '  last words \r\n\n   \n' >&2; exit 3)", "sh"},
              "/bin/sh could not read the actions: last words"},
             {{"/bin/sh", "-c", "exit 4", "sh"}, "/bin/sh could not read the actions (exit status: 4)"},
             {{"/bin/sh", "-c", R"(echo '{"actions": []}'; exit 1)", "sh"},
              "/bin/sh could not read the actions (exit status: 1)"},
             {{"/bin/sh", "-c", "echo not json", "sh"}, "/bin/sh could not read the actions (exit status: 0)"},
             {{"/bin/sh", "-c", "kill -9 $$", "sh"}, "/bin/sh could not read the actions (signal: 9 (SIGKILL))"},
             {{"/nonexistent/python"}, "Could not start /nonexistent/python: No such file or directory"},
             {{""}, "This helper has no interpreter called \"\": add it under \"interpreters\" in its config.json"},
         }) {
        s.python = c.python;
        EXPECT_EQ(s.discover(env), scripts::Found::failed(c.error)) << c.python.back();
    }

    // The command line, working folder and environment of a discovery, echoed back as errors.
    s.python = {"/bin/sh", "-c",
                R"sh(printf '{"actions": [], "errors": [{"file": "%s", "error": "%s|%s|%s|%s"}, {"file": "env", "error": "%s"}]}\n' )sh"
                R"sh("$(pwd)" "$1" "$2" "$3" "$4" "$PYTHONDONTWRITEBYTECODE $PYTHONPATH")sh",
                "sh"};
    scripts::Found echoed = s.discover(env);
    ASSERT_EQ(echoed.errors.size(), 2u);
    // canonical() is needed because the shell's pwd may show the folder with symbolic links
    // resolved, and the temporary folder may lie behind one.
    EXPECT_EQ(echoed.errors[0]["file"], fs::canonical(s.actions).string());
    EXPECT_EQ(echoed.errors[0]["error"], fmt::format("-m|vesparol|manifest|{}", folder));
    // The 1 is the value of PYTHONDONTWRITEBYTECODE, which discovery adds by itself, as env does
    // not contain it. It keeps compiled files out of the folders. The rest is the PYTHONPATH, here
    // just the package.
    EXPECT_EQ(echoed.errors[1]["error"], fmt::format("1 {}", s.package.string()));
}

// ---- running one action ----

TEST_F(ScriptsTest, RunSendsOneJsonObjectWithoutALineFeed) {
    // Writes down all it was given: input, arguments, folder and environment. Decoding as latin-1
    // turns each byte into one character, so no input can make the decoding fail, and an extra
    // line feed would show up.
    action_file("record.py", R"(import json, os, sys
data = sys.stdin.buffer.read()
with open(os.environ["RECORD"], "w") as out:
    json.dump({"stdin": data.decode("latin-1"), "argv": sys.argv, "cwd": os.getcwd(), "env": dict(os.environ)}, out)
print(json.dumps({"type": "result", "outputs": {"ok": True}}))
)");
    fs::create_directories(home.path() / "work");
    // "~" in a job's folder is expanded from the HOME of the helper's process and not from env, so
    // it has to be set here as well.
    ScopedEnv person("HOME", home.path().string());
    env["RECORD"] = (home.path() / "record.json").string();
    scripts::Found found = plain("record.py", {"record"});

    Json full = job("record");
    full["inputs"] = Json{{"shot", "a"}};
    full["context"] = Json{{"task", Json{{"id", "t1"}}}};
    full["roots"] = Json{{"projects", "/p"}};
    // Only the action is given. The other fields are still sent, as null, and the folder as an
    // empty string, so a script can rely on the keys being there.
    Json bare = Json{{"action", "record"}};
    Json in_home = job("record");
    // The blanks around the folder are removed before "~" is expanded. The script is sent the full
    // path and is started in that folder; without a folder it starts in the actions folder.
    in_home["folder"] = " ~/work ";
    Json absolute = job("record");
    absolute["folder"] = (home.path() / "work").string();
    const std::string work = (home.path() / "work").string();

    struct Case {
        Json job;
        std::string stdin_bytes;
        fs::path cwd;
    };
    for (const Case& c : std::vector<Case>{
             {full,
              R"({"id":"j1","action":"record","inputs":{"shot":"a"},"context":{"task":{"id":"t1"}},"roots":{"projects":"/p"},"folder":""})",
              s.actions},
             {bare, R"({"id":null,"action":"record","inputs":null,"context":null,"roots":null,"folder":""})", s.actions},
             {in_home,
              fmt::format(R"({{"id":"j1","action":"record","inputs":null,"context":null,"roots":null,"folder":"{}"}})", work),
              home.path() / "work"},
             {absolute,
              fmt::format(R"({{"id":"j1","action":"record","inputs":null,"context":null,"roots":null,"folder":"{}"}})", work),
              home.path() / "work"},
         }) {
        auto result = run(found, c.job);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, (Json{{"ok", true}}));
        Json record = Json::parse(read_file(home.path() / "record.json"));
        EXPECT_EQ(record["stdin"], c.stdin_bytes);
        // The script is named by its full path, so it is found even when the working folder is
        // another one.
        EXPECT_EQ(record["argv"], Json::array({(s.actions / "record.py").string(), "record"}));
        EXPECT_EQ(record["cwd"], fs::canonical(c.cwd).string());
        // Exactly the given environment and no compiled files; Python itself may only add
        // its locale coercion.
        scripts::Env expected = env;
        expected["PYTHONDONTWRITEBYTECODE"] = "1";
        // First everything expected must be present with its value, then the loop after it looks
        // the other way for names that should not be there. Together they rule out anything
        // inherited from the test process.
        for (const auto& [name, value] : expected) EXPECT_EQ(record["env"].value(name, "<absent>"), value) << name;
        for (const auto& item : record["env"].items())
            if (!expected.contains(item.key())) {
                EXPECT_EQ(item.key(), "LC_CTYPE");
            }
    }
    EXPECT_TRUE(scripts::running().empty());
}

TEST_F(ScriptsTest, RunFailsBeforeStartingAnything) {
    ScopedEnv person("HOME", home.path().string());
    home.write("a-file", "");
    // x.py does not exist, but no case gets far enough to need it: "go" fails at its folder,
    // "rend" at its interpreter and "gone" when its program is started.
    scripts::Found found = plain("x.py", {"go"});
    found.files["rend"] = {"x.py", "maya"};
    found.files["gone"] = {"x.py", "gone"};
    s.interpreters["gone"] = {"/nonexistent/python", "-u"};
    auto with_folder = [&](const std::string& action, const std::string& folder) {
        Json j = job(action);
        j["folder"] = folder;
        return j;
    };
    struct Case {
        Json job;
        std::string error;
    };
    // An action that is missing or not a string counts as an empty id. The folder is shown as the
    // person wrote it, trimmed but with "~" kept, and a regular file does not pass for a folder.
    for (const Case& c : std::vector<Case>{
             {job("nope"), R"(This helper does not know the action "nope")"},
             {Json{{"id", "j"}}, R"(This helper does not know the action "")"},
             {Json{{"action", 5}}, R"(This helper does not know the action "")"},
             {job("rend"), R"(This helper has no interpreter called "maya": add it under "interpreters" in its config.json)"},
             {with_folder("go", " ~/missing "), "The folder ~/missing is not on this computer"},
             {with_folder("go", (home.path() / "a-file").string()),
              fmt::format("The folder {} is not on this computer", (home.path() / "a-file").string())},
             {job("gone"), "Could not start /nonexistent/python: No such file or directory"},
         }) {
        auto result = run(found, c.job);
        ASSERT_FALSE(result) << c.job.dump();
        EXPECT_EQ(result.error(), c.error);
    }
    // The "gone" case did try to start a program, and that attempt must leave no entry behind.
    EXPECT_TRUE(scripts::running().empty());
}

TEST_F(ScriptsTest, ActionsOfThePackageAnswer) {
    action_file("shots.py", R"(from vesparol import action

@action(inputs=[{"key": "shot", "required": True}, {"key": "size", "default": 720}], folder=True)
def describe(run):
    return {"shot": run.inputs["shot"], "size": run.inputs["size"], "folder": run.folder, "job": run.job_id}

@action
def count(run):
    return 42

@action
def nothing(run):
    pass

@action
def fails(run):
    raise ValueError("no such shot")
)");
    scripts::Found found = s.discover(env);
    // Stops here with the discovery errors shown; otherwise each case would fail with an unknown
    // action and hide the cause.
    ASSERT_EQ(found.files.size(), 4u) << Json(found.errors).dump();
    Json describe = job("describe");
    // An input sent as an empty string counts as not given: size falls back to its default of 720,
    // while shot, which is required, gives an error in the missing case and is named by its label.
    describe["inputs"] = Json{{"shot", "SH-1"}, {"size", ""}};
    Json missing = job("describe");
    missing["inputs"] = Json{{"shot", ""}};

    struct Case {
        Json job;
        std::expected<Json, std::string> answer;
    };
    // A returned dictionary is passed on as it is, another value such as 42 is wrapped as
    // {"result": 42}, and a function that returns nothing gives an empty object.
    for (const Case& c : std::vector<Case>{
             {describe, Json{{"shot", "SH-1"}, {"size", 720}, {"folder", ""}, {"job", "j1"}}},
             {job("count"), Json{{"result", 42}}},
             {job("nothing"), Json::object()},
             {job("fails"), std::unexpected("ValueError: no such shot (line 17)")},
             {missing, std::unexpected("The input 'Shot' is missing")},
         }) {
        EXPECT_EQ(run(found, c.job), c.answer) << c.job.dump();
    }
}

TEST_F(ScriptsTest, WhatAScriptAnswersDecidesTheOutcome) {
    // Picks its behaviour by the action id, which arrives as the second argument, so this one file
    // covers the whole table below.
    action_file("outcomes.py", R"(import json, os, signal, sys
case = sys.argv[1]
def send(line):
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()
result = {"type": "result", "outputs": {"a": 1}}
if case == "result_then_error":
    send(result)
    send({"type": "error", "message": "it broke"})
elif case == "error_then_result":
    send({"type": "error", "message": "first broke"})
    send(result)
elif case == "later_result_wins":
    send(result)
    send({"type": "result", "outputs": [1, 2]})
elif case == "result_without_outputs":
    send({"type": "result"})
elif case == "result_and_exit_1":
    send(result)
    sys.stderr.write("first\nlast words\n")
    sys.exit(1)
elif case == "result_and_exit_1_quietly":
    send(result)
    sys.exit(1)
elif case == "nothing":
    pass
elif case == "blank_last_error_line":
    sys.stderr.write("x\n\n")
elif case == "error_without_message":
    send({"type": "error"})
elif case == "killed":
    sys.stderr.write("going\n")
    sys.stderr.flush()
    os.kill(os.getpid(), signal.SIGKILL)
elif case == "token_in_error":
    send({"type": "error", "message": "bad token " + os.environ.get("VESPAROL_API_TOKEN", "")})
elif case == "token_on_stderr":
    sys.stderr.write("token " + os.environ.get("VESPAROL_API_TOKEN", "") + "\n")
    sys.exit(2)
)");
    // The same value as the job's run token, so the script can repeat it in an error message and
    // on its error stream without having it written into its source.
    env["VESPAROL_API_TOKEN"] = kToken;
    scripts::Found found = plain("outcomes.py", {"result_then_error", "error_then_result", "later_result_wins",
                                                 "result_without_outputs", "result_and_exit_1",
                                                 "result_and_exit_1_quietly", "nothing", "blank_last_error_line",
                                                 "error_without_message", "killed", "token_in_error",
                                                 "token_on_stderr"});
    struct Case {
        std::string id;
        std::expected<Json, std::string> answer;
    };
    // An error message wins over a result, whichever came first, and of two results the later
    // counts. A result followed by a failing exit is no answer. The last line of the error stream
    // is added even when blank, so "x\n\n" leaves an error ending in ": "; discovery, in contrast,
    // passes over blank lines.
    for (const Case& c : std::vector<Case>{
             {"result_then_error", std::unexpected("it broke")},
             {"error_then_result", std::unexpected("first broke")},
             {"later_result_wins", Json::array({1, 2})},
             {"result_without_outputs", Json(nullptr)},
             {"result_and_exit_1", std::unexpected("The action ended without an answer (exit status: 1): last words")},
             {"result_and_exit_1_quietly", std::unexpected("The action ended without an answer (exit status: 1)")},
             {"nothing", std::unexpected("The action ended without an answer (exit status: 0)")},
             {"blank_last_error_line", std::unexpected("The action ended without an answer (exit status: 0): ")},
             {"error_without_message", std::unexpected("")},
             {"killed", std::unexpected("The action ended without an answer (signal: 9 (SIGKILL)): going")},
             {"token_in_error", std::unexpected("bad token ***")},
             {"token_on_stderr", std::unexpected("The action ended without an answer (exit status: 2): token ***")},
         }) {
        EXPECT_EQ(run(found, job(c.id)), c.answer) << c.id;
    }
}

TEST_F(ScriptsTest, LinesThatAreNotProtocolAreLoggedIndentedWithTheTokenMasked) {
    // Text that is not JSON is logged as it stands, but JSON that is no known message, such as [1,
    // 2] or the type "other", is dropped without a trace. The line ending in a carriage return and
    // line feed is still read as a log message.
    action_file("chatty.py", R"(import sys
out = sys.stdout.buffer
out.write(b"plain text\n")
out.write(b"[1, 2]\n")
out.write(b'{"type": 5, "message": "ignored"}\n')
out.write(b'{"no": "type"}\n')
out.write(b'{"type": "other", "message": "ignored"}\n')
out.write(b"bad \xff\xfe bytes\n")
out.write(b'{"type": "log", "message": "token tok-SECRET-42 in a log"}\r\n')
out.write(b'{"type": "log", "message": "caf\xc3\xa9 \xff"}\n')
out.write(b'{"type": "result", "outputs": {"ok": true}}\n')
out.flush()
sys.stderr.write("stderr says tok-SECRET-42\n")
)");
    // The lines are logged under the label of the thread that calls run(). It is set back to empty
    // right after the run, before any assertion can leave the test.
    vesparol_helper::set_label("job-7");
    auto result = run(plain("chatty.py", {"chatty"}), job("chatty"));
    vesparol_helper::set_label("");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"ok", true}}));
    // Output and error stream are separate pipes, so the order between them is not fixed and the
    // match ignores it. Each byte that is not valid UTF-8 becomes the replacement character EF BF
    // BD, so \xff\xfe gives two of them.
    EXPECT_THAT(logged("job-7"), UnorderedElementsAre("plain text", "bad \xEF\xBF\xBD\xEF\xBF\xBD" " bytes",
                                                      "token *** in a log", "caf\xC3\xA9 \xEF\xBF\xBD",
                                                      "stderr says ***"));
}

TEST_F(ScriptsTest, ProgressReachesTheJobAtMostOncePerInterval) {
    // Sends ten reports almost at once. The 0.8 second pause outlasts the 300ms interval, so the
    // last held-back report can still go out before the action ends.
    action_file("burst.py", R"(import time
from vesparol import action

@action
def burst(run):
    for i in range(9):
        run.progress(i / 10, "step {}".format(i))
    run.progress(message="step 9")
    time.sleep(0.8)
    return {"done": True}
)");
    // Uses discovery and not plain(), since run.progress comes from the package.
    scripts::Found found = s.discover(env);
    ASSERT_TRUE(found.files.contains("burst")) << Json(found.errors).dump();
    struct Report {
        std::optional<double> fraction;
        std::string message;
        Clock::time_point at;
    };
    std::vector<Report> reports;
    auto result = run(found, job("burst"), [&](std::optional<double> fraction, std::string_view message) {
        reports.push_back({fraction, std::string(message), Clock::now()});
        // True lets the script go on. Returning false would stop it, as the cancelling test below
        // shows.
        return true;
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"done", true}}));
    // The first report goes out at once. Those that follow within the interval replace one
    // another, so only the newest, "step 9", is sent when it is over; steps 1 to 8 do not arrive.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].fraction, 0.0);
    EXPECT_EQ(reports[0].message, "step 0");
    // The last report had no fraction. It arrives without one and does not take over the 0.8 of
    // step 8.
    EXPECT_EQ(reports[1].fraction, std::nullopt);
    EXPECT_EQ(reports[1].message, "step 9");
    EXPECT_GE(reports[1].at - reports[0].at, s.timings.progress_every);
    EXPECT_EQ(scripts::Timings{}.progress_every, 1s);
}

TEST_F(ScriptsTest, AProgramTheScriptLeftRunningDoesNotHoldTheAnswer) {
    // The package points a started program's output at the error stream, so the program
    // holds that stream open long after the script has ended.
    action_file("starts.py", R"(import subprocess
from vesparol import action

@action
def starts(run):
    return {"pid": subprocess.Popen(["sleep", "20"]).pid}
)");
    // Named so that discovery, which runs every other file, leaves it alone.
    action_file("_leaves.py", R"(import os, subprocess, sys
pid = subprocess.Popen(["sleep", "20"], stdout=sys.stderr).pid
with open(os.path.join(os.environ["MARKS"], "pid"), "w") as out:
    out.write(str(pid))
sys.stderr.write("first\nlast words\n")
sys.stderr.flush()
sys.exit(1)
)");
    scripts::Found found = s.discover(env);
    ASSERT_TRUE(found.files.contains("starts")) << Json(found.errors).dump();
    // Added to the discovered table by hand, so one table serves a package action and a plain
    // script.
    found.files["leaves"] = {"_leaves.py", "plain"};
    TempHome marks;
    env["MARKS"] = marks.path().string();

    auto started = Clock::now();
    auto answered = run(found, job("starts"));
    auto took = Clock::now() - started;
    ASSERT_TRUE(answered) << answered.error();
    const pid_t program = answered->value("pid", 0);
    // Without this check a missing pid would be 0, and kill(0, SIGKILL) would hit the test's own
    // process group.
    ASSERT_GT(program, 0);
    EXPECT_FALSE(process_dead(program)) << "the started program is left running";
    ::kill(program, SIGKILL);
    // The program sleeps for 20 seconds and holds the error stream open, so a run that waited for
    // that stream to close would go well past this bound.
    EXPECT_LT(took, 5s);

    // What the script wrote before it ended still makes the error.
    started = Clock::now();
    auto failed = run(found, job("leaves"));
    took = Clock::now() - started;
    // The sleeper is ended before the checks, so it does not stay behind if one fails. A missing
    // pid file gives "" and atoi() returns 0, which the condition keeps away from kill().
    if (auto pid = std::atoi(marks.read("pid").value_or("").c_str()); pid > 0) ::kill(pid, SIGKILL);
    // The error stream does not reach its end while the sleeper lives, so the message has to be
    // made from the text that had already arrived.
    EXPECT_EQ(failed, std::unexpected(std::string("The action ended without an answer (exit status: 1): last words")));
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(scripts::running().empty());
    EXPECT_EQ(scripts::Timings{}.error_drain, 1s);
}

// The script and a grandchild both note SIGTERM and go on; only SIGKILL ends them.
constexpr const char* kStubborn = R"(import json, os, signal, subprocess, sys, time
marks = os.environ["MARKS"]
def noting(name):
    def on_term(signum, frame):
        with open(os.path.join(marks, name), "a") as out:
            out.write("term\n")
    return on_term
signal.signal(signal.SIGTERM, noting("script"))
grandchild = subprocess.Popen([sys.executable, "-c", """
import os, signal, sys, time
def on_term(signum, frame):
    with open(os.path.join(sys.argv[1], "grandchild"), "a") as out:
        out.write("term\\n")
signal.signal(signal.SIGTERM, on_term)
print("up", flush=True)
while True:
    time.sleep(0.02)
""", marks], stdout=subprocess.PIPE)
grandchild.stdout.readline()
print(json.dumps({"type": "result", "outputs": {"too": "early"}}), flush=True)
print(json.dumps({"type": "progress", "message": str(grandchild.pid)}), flush=True)
while True:
    time.sleep(0.02)
)";

TEST_F(ScriptsTest, CancellingStopsTheWholeGroupTermFirstThenKill) {
    action_file("stubborn.py", kStubborn);
    // The two ways to cancel are tried separately: the progress callback returns false, or the
    // shared flag is set while the callback still returns true.
    for (bool by_flag : {false, true}) {
        SCOPED_TRACE(by_flag ? "the cancel flag was set" : "the progress was answered 409");
        TempHome marks;
        env["MARKS"] = marks.path().string();
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        pid_t grandchild = 0;
        Clock::time_point asked{};
        auto result = run(
            plain("stubborn.py", {"stubborn"}), job("stubborn"),
            [&](std::optional<double>, std::string_view message) {
                // The script sends the grandchild's pid as its progress message, and only after
                // the grandchild has said "up", so both handlers are in place before the stop
                // begins.
                grandchild = std::stoi(std::string(message));
                // The clock starts at the moment of the request, which leaves the start-up time of
                // the two interpreters out of the measurement.
                asked = Clock::now();
                if (by_flag) cancel->store(true);  // as the heartbeat's 409 does
                return by_flag;
            },
            cancel);
        auto took = Clock::now() - asked;
        // The script had already sent a result before it was cancelled; the stop outweighs it.
        EXPECT_EQ(result, std::unexpected(std::string("Stopped: the job ended in the workspace")));
        // A single "term" in each file shows that SIGTERM reached both processes once, and that
        // the grandchild was signalled as well as the script.
        EXPECT_EQ(marks.read("script"), "term\n");
        EXPECT_EQ(marks.read("grandchild"), "term\n");
        // Both processes go on after SIGTERM, so the run cannot end before the 500ms until SIGKILL
        // have passed.
        EXPECT_GE(took, s.timings.kill_after);
        EXPECT_LT(took, s.timings.kill_after + 5s);
        ASSERT_GT(grandchild, 0);
        // The grandchild is no child of the test and cannot be waited for, so its end is polled:
        // 200 times 10ms, about two seconds at most.
        for (int i = 0; i < 200 && !process_dead(grandchild); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(process_dead(grandchild));
        EXPECT_TRUE(scripts::running().empty());
    }
    EXPECT_EQ(scripts::Timings{}.kill_after, 3s);
}

TEST_F(ScriptsTest, StopAllEndsEveryRunningScript) {
    // SIGTERM is ignored before "ready" is printed, so once the test has seen that message the
    // signal can no longer arrive too early.
    action_file("waits.py", R"(import json, signal, sys, time
if sys.argv[1] == "ignores_term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
print(json.dumps({"type": "progress", "message": "ready"}), flush=True)
while True:
    time.sleep(0.02)
)");
    scripts::Found found = plain("waits.py", {"ends_on_term", "ignores_term"});
    std::mutex lock;
    std::condition_variable changed;
    int ready = 0;
    // Called from both running threads, hence the lock around the counter.
    auto progress = [&](std::optional<double>, std::string_view) {
        std::lock_guard guard(lock);
        ++ready;
        changed.notify_all();
        return true;
    };
    // Each thread writes its own result, and the test reads them after both joins, so they need no
    // lock.
    std::expected<Json, std::string> ends_on_term, ignores_term;
    std::thread first([&] { ends_on_term = run(found, job("ends_on_term"), progress); });
    std::thread second([&] { ignores_term = run(found, job("ignores_term"), progress); });
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, 20s, [&] { return ready == 2; }));
    }
    // Both scripts have to be registered before stop_all() is called, as it is meant to reach
    // exactly those.
    EXPECT_EQ(scripts::running().size(), 2u);
    scripts::stop_all(scripts::Timings{.kill_after = 300ms});
    first.join();
    second.join();
    // These jobs were not cancelled, so the error tells how the process ended: the first by
    // SIGTERM, the second by the SIGKILL that follows after 300ms.
    EXPECT_EQ(ends_on_term, std::unexpected(std::string("The action ended without an answer (signal: 15 (SIGTERM))")));
    EXPECT_EQ(ignores_term, std::unexpected(std::string("The action ended without an answer (signal: 9 (SIGKILL))")));
    EXPECT_TRUE(scripts::running().empty());

    // With nothing running there is nothing to wait for.
    auto started = Clock::now();
    scripts::stop_all();
    // The default wait before SIGKILL is 3 seconds, so finishing within one shows that it was not
    // waited out.
    EXPECT_LT(Clock::now() - started, 1s);
}

}  // namespace
