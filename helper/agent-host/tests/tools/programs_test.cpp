/*
 * Tests how a program name becomes a path, and how the folder list and launch environment behind
 * that are built. The fixture points the lookup at a temporary tree, a hand-moved clock and a
 * recording script in place of the login shell. Tests create or remove executables, resolve a
 * name, then count shell runs to tell an answer from the folders or cache from one that went on to
 * the shell. Answers are cached, so a test that changes the tree must clear the cache or advance
 * the clock to see the effect. The last two tests use a default lookup and the environment alone.
 */
#include "agent-host/src/tools/programs.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/tests/tools/coding_tools_support.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace programs = vesparol_agent_host::programs;
using programs::CodingTool;
using vesparol_agent_host::coding_tools_testing::ManualClock;
using vesparol_testkit::recorded_runs;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using vesparol_testkit::write_recorder;
using vesparol_testkit::write_script;
using Paths = std::vector<fs::path>;

// A search base of two system folders and three bundles inside a temporary folder, a home
// folder there, no version managers, and a login shell that records how it was asked and
// answers nothing.
class ProgramLookup : public testing::Test {
protected:
    // The environment is set after lookup_ has been constructed, which works because the lookup
    // reads these variables when asked; SearchFoldersAreAbsoluteOnly relies on the same thing. The
    // version-manager variables are cleared so that installations on the machine running the tests
    // cannot add folders.
    ProgramLookup() {
        env_.set("HOME", (root_.path() / "home").string())
            .set("NVM_DIR", std::nullopt)
            .set("FNM_DIR", std::nullopt)
            .set("SHELL", shell_.string());
        fs::create_directories(root_.path() / "home");
        // By default the shell fails, so a name missing from the folders ends as not found while
        // the attempt is still logged and counted by shell_runs.
        shell_answers("exit 1");
    }

    // Runs while lookup_ is being initialised, before env_, shell_ and shell_log_ exist. It may
    // therefore use just root_ and clock_, which are declared earlier; keep that order.
    programs::Seams make_seams() {
        programs::Seams seams;
        seams.search_base = {.system_dirs = {sys1(), sys2()},
                             .cursor_app = root_.path() / "Apps/Cursor/cursor",
                             .vscode_app = root_.path() / "Apps/Code/code",
                             .zed_app = root_.path() / "Apps/Zed/cli"};
        // A real-time limit, not one driven by the manual clock, kept short so that the
        // hanging-shell test finishes quickly.
        seams.timings.shell_limit = 300ms;
        // The function shares the clock's offset, so advancing clock_ also moves time for lookups
        // already built from these seams.
        seams.now = clock_.function();
        return seams;
    }

    fs::path sys1() const { return root_.path() / "sys1"; }
    fs::path sys2() const { return root_.path() / "sys2"; }
    fs::path home() const { return root_.path() / "home"; }
    fs::path tool(const fs::path& path) const { return write_script(path, "exit 0"); }
    // Rewrites the fake shell: it logs its arguments and then runs the given shell text, which
    // supplies its output and exit status. Cached answers are not affected, so clear the cache
    // when the same name is asked again.
    void shell_answers(const std::string& then) { write_recorder(shell_, shell_log_, then); }
    std::size_t shell_runs() const { return recorded_runs(shell_log_).size(); }

    TempHome root_;
    ManualClock clock_;
    std::shared_ptr<const programs::Lookup> lookup_ = std::make_shared<const programs::Lookup>(make_seams());
    ScopedEnv env_;
    fs::path shell_ = root_.path() / "shell";
    fs::path shell_log_ = root_.path() / "shell.log";
};

TEST_F(ProgramLookup, FindsTrimmedNamesInSearchOrder) {
    // sys1 comes earlier in the search but holds no claude, so the search must carry on to the
    // second folder.
    fs::path later = tool(sys2() / "claude");
    EXPECT_EQ(lookup_->resolve_program("  claude\t", CodingTool::claude_code), later);
    tool(home() / ".local/bin/grok");
    EXPECT_EQ(lookup_->resolve_program("grok", CodingTool::claude_code), home() / ".local/bin/grok");

    // Not executable, or a folder: passed over for the next folder.
    write_script(sys1() / "codex", "exit 0");
    ::chmod((sys1() / "codex").c_str(), 0644);
    // Folders normally carry execute permission, so a check of permission bits alone would accept
    // this one. The lookup also has to require a file.
    fs::create_directories(home() / ".local/bin/codex");
    fs::path found = tool(home() / "bin/codex");
    EXPECT_EQ(lookup_->resolve_program("codex", CodingTool::codex_cli), found);

    for (const char* blank : {"", "   "}) EXPECT_EQ(lookup_->resolve_program(blank, CodingTool::claude_code), std::nullopt);
    // Blank names return before the shell step and the other names were found in folders, so
    // nothing here should have reached the shell.
    EXPECT_EQ(shell_runs(), 0u);
}

TEST_F(ProgramLookup, PathsAreOnlyTestedAndNeverCached) {
    // A name containing a slash is treated as a path: it is tested where it stands and is neither
    // searched for nor passed to the shell, even when the test fails.
    fs::path file = tool(root_.path() / "elsewhere/my-claude");
    std::string given = "  " + file.string() + " ";
    EXPECT_EQ(lookup_->resolve_program(given, CodingTool::claude_code), file);
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(lookup_->resolve_program(given, CodingTool::claude_code), std::nullopt) << "asked again, not cached";
    EXPECT_EQ(lookup_->resolve_program((root_.path() / "elsewhere").string(), CodingTool::claude_code), std::nullopt);
    // A backslash does not make a path here; such a name is refused, again without a shell run.
    EXPECT_EQ(lookup_->resolve_program("dir\\claude", CodingTool::claude_code), std::nullopt);
    EXPECT_EQ(shell_runs(), 0u);
}

TEST_F(ProgramLookup, RefusedCharactersStartNoSearchAndNoShell) {
    // A real executable with this name sits in a searched folder, so not found proves the name was
    // refused before the search. The rule matters because the name becomes part of the shell's
    // command text, as LoginShellIsAskedWithCommandV shows.
    tool(sys1() / "a;b");
    for (const char* name : {"to ol", "a;b", "caf\xc3\xa9", "$(touch x)", "a*"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lookup_->resolve_program(name, CodingTool::claude_code), std::nullopt);
    }
    EXPECT_EQ(shell_runs(), 0u);
}

TEST_F(ProgramLookup, AnswersAreCachedPerToolKindForFiveSeconds) {
    fs::path found = tool(sys1() / "claude");
    EXPECT_EQ(lookup_->resolve_program("claude", CodingTool::claude_code), found);
    // With the file gone, a fresh search would fail, so getting the path back can only come from
    // the cache.
    fs::remove(found);
    clock_.advance(4999ms);
    EXPECT_EQ(lookup_->resolve_program("claude", CodingTool::claude_code), found) << "still the cached answer";
    // The other tool kind misses the cache, searches and asks the shell, which accounts for the
    // single run counted below.
    EXPECT_EQ(lookup_->resolve_program("claude", CodingTool::codex_cli), std::nullopt) << "a key of its own";
    EXPECT_EQ(shell_runs(), 1u);
    // 4999 ms plus 1 ms makes exactly 5000 ms, at which the answer has already expired. The
    // lifetime therefore excludes its end point.
    clock_.advance(1ms);
    EXPECT_EQ(lookup_->resolve_program("claude", CodingTool::claude_code), std::nullopt);
    EXPECT_EQ(shell_runs(), 2u);

    // Not found is cached too: the shell is not asked again within the lifetime.
    tool(sys2() / "claude");
    EXPECT_EQ(lookup_->resolve_program("claude", CodingTool::claude_code), std::nullopt);
    EXPECT_EQ(shell_runs(), 2u);
    lookup_->clear_cache();
    EXPECT_EQ(lookup_->resolve_program("claude", CodingTool::claude_code), sys2() / "claude");
}

TEST_F(ProgramLookup, TheBroughtNodeFolderIsSearchedLast) {
    fs::path node_bin = root_.path() / "node-runtime/bin";
    fs::path npm = tool(node_bin / "npm");
    // npm exists on disk, but this lookup has not been told about the folder. Its cached not-found
    // does not affect with_node, which keeps a cache of its own.
    EXPECT_EQ(lookup_->resolve_program("npm", CodingTool::claude_code), std::nullopt);

    programs::Lookup with_node(make_seams(), node_bin);
    EXPECT_EQ(with_node.resolve_program("npm", CodingTool::claude_code), npm);
    Paths dirs = with_node.search_dirs();
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.back(), node_bin);
    EXPECT_EQ(Paths(dirs.begin(), dirs.end() - 1), lookup_->search_dirs());

    // A program of the same name in a search folder comes first.
    fs::path own = tool(sys2() / "npm");
    // with_node still holds the answer from the node folder and the clock has not moved, so
    // without this the new file in sys2 would go unseen.
    with_node.clear_cache();
    EXPECT_EQ(with_node.resolve_program("npm", CodingTool::claude_code), own);

    // A relative folder would be looked in relative to the working folder: never searched.
    programs::Lookup relative(make_seams(), fs::path("node-runtime/bin"));
    EXPECT_EQ(relative.search_dirs(), lookup_->search_dirs());
}

TEST_F(ProgramLookup, ABroughtNodeFolderRecordedLaterForgetsNotFound) {
    fs::path node_bin = root_.path() / "node-runtime/bin";
    fs::path npm = tool(node_bin / "npm");
    EXPECT_EQ(lookup_->resolve_program("npm", CodingTool::claude_code), std::nullopt);

    // Recording a new folder must drop earlier answers, otherwise the not-found from above would
    // hide npm until it expired.
    lookup_->set_brought_node_bin(node_bin);
    EXPECT_EQ(lookup_->resolve_program("npm", CodingTool::claude_code), npm) << "the cached not-found is gone";
    EXPECT_EQ(lookup_->search_dirs().back(), node_bin);
    EXPECT_TRUE(lookup_->launch_path().ends_with(":" + node_bin.string()));

    // The same folder again keeps the answers: a program removed since is still served.
    fs::remove(npm);
    lookup_->set_brought_node_bin(node_bin);
    EXPECT_EQ(lookup_->resolve_program("npm", CodingTool::claude_code), npm);
}

TEST_F(ProgramLookup, BundleFallbackOnlyForEditors) {
    struct Case {
        CodingTool tool;
        fs::path bundle;
    };
    // No search folder holds a program called editor, so each hit comes from the bundle path for
    // that tool kind, created just before the call.
    for (const auto& c : {Case{CodingTool::cursor, root_.path() / "Apps/Cursor/cursor"},
                          Case{CodingTool::vscode, root_.path() / "Apps/Code/code"},
                          Case{CodingTool::zed, root_.path() / "Apps/Zed/cli"}}) {
        SCOPED_TRACE(c.tool.wire_name());
        tool(c.bundle);
        EXPECT_EQ(lookup_->resolve_program("editor", c.tool), c.bundle);
    }
    EXPECT_EQ(shell_runs(), 0u);
    // Claude Code has no bundle to fall back on, and the editors' cached answers for the same name
    // do not leak to it because the tool kind is part of the key.
    EXPECT_EQ(lookup_->resolve_program("editor", CodingTool::claude_code), std::nullopt);
    EXPECT_EQ(shell_runs(), 1u) << "went on to the login shell instead";
}

TEST_F(ProgramLookup, LoginShellIsAskedWithCommandV) {
    // This folder is not among the search folders, so the shell's output is the one way to find
    // the program. The padding and newline printed around the path must be trimmed.
    fs::path hidden = tool(root_.path() / "profile-bin/codex");
    shell_answers("printf '  %s\\n' '" + hidden.string() + "'");
    EXPECT_EQ(lookup_->resolve_program("codex", CodingTool::codex_cli), hidden);
    EXPECT_EQ(recorded_runs(shell_log_), (std::vector<std::vector<std::string>>{{"-lc", "command -v codex"}}));

    struct Case {
        std::string then;
        const char* why;
    };
    // Output is accepted when the shell exits with zero and prints the path of an executable file.
    // Each row breaks one part of that: the exit status, an absolute path (twice), or being a
    // file.
    const Case refused[] = {
        {"echo '" + hidden.string() + "'; exit 1", "a non-zero exit"},
        {"echo \"alias codex='codex --fast'\"", "an alias definition"},
        {"echo codex", "a shell function name"},
        {"echo '" + root_.path().string() + "'", "a folder"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        // Without this, the answer from the previous round would be served and the new shell
        // script would never run.
        lookup_->clear_cache();
        shell_answers(c.then);
        EXPECT_EQ(lookup_->resolve_program("codex", CodingTool::codex_cli), std::nullopt);
    }
}

TEST_F(ProgramLookup, HangingShellIsKilledWithItsChildAtTheLimit) {
    fs::path pid_file = root_.path() / "child.pid";
    // The shell starts a sleeping child, writes the child's process id to a file, then waits, so
    // both are still alive when the 300 ms limit passes. Killing the shell alone would leave the
    // sleep running.
    shell_answers("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup_->resolve_program("claude", CodingTool::claude_code), std::nullopt);
    // Well above the limit to allow for a slow machine, but below the child's 30 s sleep, so
    // waiting for the child to finish on its own would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    std::ifstream in(pid_file);
    pid_t child = 0;
    ASSERT_TRUE(in >> child);
    // The child may take a moment to disappear after being killed, so this polls for up to 200
    // times 10 ms, about two seconds.
    for (int i = 0; i < 200 && !vesparol_testkit::process_dead(child); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(vesparol_testkit::process_dead(child));
}

TEST_F(ProgramLookup, VersionFoldersNewestFirst) {
    fs::path versions = root_.path() / "versions";
    // None of these folders contains a bin folder, yet the results list one for each: version_dirs
    // composes the path without checking that it exists.
    for (const char* name : {"v20.11.0", "v9.1.0", "latest", "v20.9.0", "v20.11", "vv0.5"})
        fs::create_directories(versions / name);
    // If plain files counted, this one would sort first.
    write_script(versions / "v99.0.0", "");  // a file, not a version folder
    fs::create_directory_symlink(versions / "v9.1.0", versions / "v21.0.0-link");

    // Results look like versions/v9.1.0/bin, so the version name is the file name of the parent
    // folder.
    auto names = [&](const Paths& dirs) {
        std::vector<std::string> out;
        for (const auto& dir : dirs) out.push_back(dir.parent_path().filename().string());
        return out;
    };
    auto all = programs::version_dirs(versions, std::nullopt, "bin");
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), versions / "v21.0.0-link" / "bin");
    // Parts compare as numbers, so v20.11 comes before v20.9.0 and v9.1.0 after both, and a longer
    // version precedes its shorter form. Names that do not read as a plain version go last, and
    // the link to a folder is listed under its own name.
    EXPECT_EQ(names(all), (std::vector<std::string>{"v21.0.0-link", "v20.11.0", "v20.11", "v20.9.0", "v9.1.0", "vv0.5",
                                                     "latest"}));
    // The prefix is compared as text without the leading v: "20.1" matches v20.11.0 and v20.11 but
    // not v20.9.0.
    EXPECT_EQ(names(programs::version_dirs(versions, "20.1", "bin")), (std::vector<std::string>{"v20.11.0", "v20.11"}));
    EXPECT_TRUE(programs::version_dirs(root_.path() / "missing", std::nullopt, "bin").empty());
}

TEST_F(ProgramLookup, NvmAndFnmFolders) {
    fs::path nvm = root_.path() / "nvm";
    fs::path node = nvm / "versions/node";
    for (const char* name : {"v18.2.0", "v20.1.0", "v20.9.0"}) fs::create_directories(node / name / "bin");
    // Writes the default alias and reads the folders back with no home given, so only the NVM_DIR
    // part can appear. The temporary stream closes at the end of its statement, which puts the
    // text on disk before the lookup reads it.
    auto nvm_part = [&](const std::string& alias) {
        fs::create_directories(nvm / "alias");
        std::ofstream(nvm / "alias/default") << alias;
        return programs::node_manager_dirs(std::nullopt);
    };
    env_.set("NVM_DIR", nvm.string());
    Paths every{node / "v20.9.0/bin", node / "v20.1.0/bin", node / "v18.2.0/bin"};
    // Folders matching the alias are put in front of the full list, not moved within it. For "20"
    // the result is v20.9.0, v20.1.0, then all three versions again, so repeats are expected here.
    auto with_first = [&](Paths first) {
        first.insert(first.end(), every.begin(), every.end());
        return first;
    };
    EXPECT_EQ(nvm_part(" v20.1.0\n"), with_first({node / "v20.1.0/bin"})) << "an installed version, named exactly";
    EXPECT_EQ(nvm_part("20"), with_first({node / "v20.9.0/bin", node / "v20.1.0/bin"})) << "a prefix";
    EXPECT_EQ(nvm_part("lts/iron"), every) << "an alias with a slash";

    // fnm: its own variable alone, else three roots under the home folder in order.
    env_.set("NVM_DIR", std::nullopt);
    fs::create_directories(home() / ".fnm/node-versions/v22.0.0/installation/bin");
    fs::create_directories(home() / ".local/share/fnm/node-versions/v21.0.0/installation/bin");
    // The order of the roots outranks the version: v21.0.0 under .local/share/fnm precedes v22.0.0
    // under .fnm. The first three folders are listed although nothing created them.
    Paths under_home = programs::node_manager_dirs(home());
    EXPECT_EQ(under_home, (Paths{home() / ".claude/local", home() / ".volta/bin", home() / ".asdf/shims",
                                 home() / ".local/share/fnm/node-versions/v21.0.0/installation/bin",
                                 home() / ".fnm/node-versions/v22.0.0/installation/bin"}));
    fs::path fnm = root_.path() / "fnm";
    fs::create_directories(fnm / "node-versions/v23.1.0/installation/bin");
    env_.set("FNM_DIR", fnm.string());
    EXPECT_EQ(programs::node_manager_dirs(std::nullopt), Paths{fnm / "node-versions/v23.1.0/installation/bin"});
}

TEST_F(ProgramLookup, SearchFoldersAreAbsoluteOnly) {
    // Created without a bin folder, which is still expected as the last search entry.
    fs::create_directories(home() / ".nvm/versions/node/v20.0.0");
    Paths expected{sys1(),
                   sys2(),
                   home() / ".local/bin",
                   home() / "bin",
                   home() / ".grok/bin",
                   home() / ".claude/local",
                   home() / ".volta/bin",
                   home() / ".asdf/shims",
                   home() / ".nvm/versions/node/v20.0.0/bin"};
    EXPECT_EQ(lookup_->search_dirs(), expected);

    // A relative home or version-manager folder would be looked in relative to the working
    // folder of whoever asks; such folders are left out.
    for (std::optional<std::string> relative : {std::optional<std::string>("home"), std::optional<std::string>(""),
                                                std::optional<std::string>()}) {
        env_.set("HOME", relative);
        // A relative, empty or unset HOME removes all the home-based folders and leaves the system
        // ones in place.
        EXPECT_EQ(lookup_->search_dirs(), (Paths{sys1(), sys2()}));
    }
    // Relative version-manager roots that exist below the working folder are not listed.
    fs::path was = fs::current_path();
    // The relative folders made below really exist from here, so leaving them out must come from
    // their being relative and not from their being missing. The working folder belongs to the
    // whole process and is put back before the check, so later tests are unaffected.
    fs::current_path(root_.path());
    env_.set("HOME", home().string()).set("NVM_DIR", "nvm").set("FNM_DIR", "fnm");
    fs::create_directories("nvm/versions/node/v1.0.0");
    fs::create_directories("fnm/node-versions/v1.0.0/installation/bin");
    Paths dirs = lookup_->search_dirs();
    fs::current_path(was);
    // The dropped last entry is the one under .nvm in the home folder: a set NVM_DIR replaces that
    // default even when its own value is unusable.
    EXPECT_EQ(dirs, Paths(expected.begin(), expected.end() - 1));
}

TEST(LaunchPath, InheritedEntriesFirstThenSearchFoldersOnce) {
    programs::Lookup lookup;
    TempHome home;
    ScopedEnv env;
    env.set("HOME", home.path().string())
        .set("NVM_DIR", std::nullopt)
        .set("FNM_DIR", std::nullopt)
        .set("PATH", "/usr/bin:/usr/local/bin/:relative/bin::./also");
    const std::string h = home.path().string();
    // Absolute inherited entries keep their order and spelling; the relative and empty ones are
    // dropped. Search folders follow unless already present, and the trailing slash does not hide
    // a match: /usr/local/bin/ stands for /usr/local/bin, which is not added again.
    EXPECT_EQ(lookup.launch_path(), "/usr/bin:/usr/local/bin/:/opt/homebrew/bin:/opt/local/bin:/bin:" + h +
                                           "/.local/bin:" + h + "/bin:" + h + "/.grok/bin:" + h + "/.claude/local:" + h +
                                           "/.volta/bin:" + h + "/.asdf/shims");

    env.set("PATH", std::nullopt);
    // With no inherited PATH the result begins directly with the search folders in their own
    // order.
    EXPECT_TRUE(lookup.launch_path().starts_with("/usr/local/bin:/opt/homebrew/bin:"));

    // A folder holding a colon cannot be joined: the inherited entries stand alone.
    fs::path odd = home.path() / "a:b";
    fs::create_directories(odd);
    // A colon separates PATH entries, so this home would be split into two wrong folders. The
    // expected result gives up all search folders, not just those under home, and "rel" is dropped
    // for being relative.
    env.set("HOME", odd.string()).set("PATH", "/usr/bin:rel");
    EXPECT_EQ(lookup.launch_path(), "/usr/bin");
}

TEST(LaunchPath, EnvironmentReplacesPathAndGivenEntries) {
    ScopedEnv env;
    env.set("PATH", "/usr/bin").set("VESPAROL_TEST_KEEP", "kept").set("NO_OPEN_BROWSER", "0");
    programs::Lookup lookup;
    // The given pair must replace the inherited value 0 rather than sit beside it, while unrelated
    // variables pass through.
    auto entries = lookup.launch_environment(std::vector<std::pair<std::string, std::string>>{{"NO_OPEN_BROWSER", "1"}});
    EXPECT_THAT(entries, testing::Contains("VESPAROL_TEST_KEEP=kept"));
    EXPECT_THAT(entries, testing::Contains("NO_OPEN_BROWSER=1"));
    EXPECT_THAT(entries, testing::Not(testing::Contains("NO_OPEN_BROWSER=0")));
    EXPECT_THAT(entries, testing::Contains("PATH=" + lookup.launch_path()));
    // The inherited PATH has to be replaced, not joined by a second entry: with two, the one a
    // started program sees would depend on how it reads its environment.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("PATH="); }),
              1);
}

}  // namespace
