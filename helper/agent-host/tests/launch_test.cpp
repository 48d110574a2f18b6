#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-host/src/launch.hpp"
#include "common/files.hpp"
#include "common/proc.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_agent_host::launch {
// GoogleTest finds this by argument type, so it has to be in Failure's own namespace. A failed
// comparison then shows the message and the command instead of raw bytes.
void PrintTo(const Failure& failure, std::ostream* out) {
    *out << failure.message << " | command: " << failure.command.value_or("none");
}
}  // namespace vesparol_agent_host::launch

namespace launch = vesparol_agent_host::launch;
namespace fs = std::filesystem;
using launch::CodingTool;
using launch::Failure;
using vesparol_testkit::GitRepo;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

namespace {

const std::string kRemote = "https://github.com/acme/app.git";
// The shared ending of the messages for a missing program; the tests put the tool's own sentence
// before it.
constexpr std::string_view kHint = "or set its path under Program paths on this computer's row in Vesparol.";

// The values go in as they are, without percent-encoding.
std::string open_link(std::string_view tool, std::string_view remote = kRemote) {
    return fmt::format("vesparol://open?tool={}&repo={}", tool, remote);
}

// Program lookup that answers from a table and remembers what it was asked.
class TableLookup final : public launch::ProgramLookup {
public:
    std::map<std::string, fs::path> programs;
    // Mutable because resolve_program is const and still has to note its calls.
    mutable std::vector<std::string> asked;
    std::optional<fs::path> resolve_program(std::string_view name, CodingTool tool) const override {
        // Noted before the table is searched, so misses are kept too, in the form "vscode:code".
        // An empty list therefore shows that a launch failed before any lookup.
        asked.push_back(fmt::format("{}:{}", tool.wire_name(), name));
        auto found = programs.find(std::string(name));
        if (found == programs.end()) return std::nullopt;
        return found->second;
    }
    std::string launch_path() const override { return "/usr/bin:/bin"; }
};

// A program that writes its folder and arguments, one per line, to `record` and exits.
fs::path recorder(const TempHome& home, const std::string& name, const fs::path& record) {
    // The script writes to a .tmp file and renames it, so a waiting test sees either no record or
    // a whole one. The doubled braces are fmt's way to write one brace. The record's path stands
    // in single quotes in the script, so it must not contain one.
    fs::path path = home.write(fs::path("bin") / name,
                               fmt::format("#!/bin/sh\n{{ printf 'cwd=%s\\n' \"$PWD\"; printf 'tool=%s\\n' "
                                           "\"$VESPAROL_TOOL\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; }} "
                                           "> '{0}.tmp' && mv '{0}.tmp' '{0}'\n",
                                           record.native()));
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Started programs are not waited for: the test waits for what they write.
std::string wait_for(const fs::path& file) {
    // Looks every 10 ms, up to 1000 times, so about 10 seconds. On a timeout the placeholder text
    // makes the caller's comparison fail with a readable reason. A record that already exists is
    // returned at once, so each program started needs a record path of its own.
    for (int i = 0; i < 1000; ++i) {
        if (auto text = vesparol_common::files::read(file)) return *text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<nothing recorded>";
}

// Children of this process that have ended and are not reaped.
int zombie_children() {
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries of /proc that are not processes have no such file, and a process may end while
        // the folder is read; both are passed over.
        auto stat = vesparol_common::files::read(entry.path() / "stat");
        if (!stat) continue;
        // The program's name stands in parentheses and may itself hold spaces or a ")", so the
        // fields are counted from the last one. In "42 (a) b) Z 17" the state Z is two characters
        // after it and the parent's id 17 starts four after it.
        auto close = stat->rfind(')');
        if (close == std::string::npos || close + 4 > stat->size()) continue;
        char state = (*stat)[close + 2];
        int ppid = std::atoi(stat->c_str() + close + 4);
        if (ppid == ::getpid() && state == 'Z') ++zombies;
    }
    return zombies;
}

class Launch : public ::testing::Test {
protected:
    // The order of the members matters: system and root are built from home, and resolver from
    // root, so home has to come first.
    TempHome home;
    TableLookup lookup;
    vesparol_launch_core::repo::CommandGitProbe probe;
    launch::System system = [this] {
        launch::System s;
        // The application folder, the temporary folder and the terminal all lie under the test's
        // home, so programs installed on the computer are not picked up. The terminal does not
        // exist until a test names one.
        s.applications = (home.path() / "Applications").native();
        s.temp_folder = home.path() / "tmp";
        s.terminal = (home.path() / "bin" / "no-terminal").native();
        // Gives the same inner path for any bundle without looking at the disk. A test decides
        // whether the start works by putting a program there or not.
        s.bundle_program = [](const fs::path& bundle) -> std::expected<fs::path, std::string> {
            return bundle / "Contents" / "MacOS" / "x";
        };
        return s;
    }();
    fs::path root = home.path() / "code";
    // One root, and cloning off; the clone test turns it on.
    launch::RepoResolverConfig resolver{.clone_roots = {root}, .clone_on_demand = false};

    // The folder is matched through its origin, so the origin must be the remote that open_link
    // names by default.
    GitRepo local_repo() {
        GitRepo repo = GitRepo::init(root / "app");
        repo.set_origin(kRemote);
        return repo;
    }
    launch::Outcome open(std::string_view tool, std::optional<std::string> prompt = std::nullopt, bool clone = false) {
        // The tools are put together anew for each call, so a test may change system or lookup
        // between two launches.
        return launch::open_in_tool(open_link(tool), prompt, clone, resolver, {}, {lookup, system, probe});
    }
};

// Another outcome gives a placeholder failure, so a comparison fails with readable text instead of
// an exception from std::get.
Failure failure_of(const launch::Outcome& outcome) {
    if (auto* failed = std::get_if<Failure>(&outcome)) return *failed;
    return Failure{"<not a failure>"};
}

}  // namespace

TEST(LaunchQuote, ShellQuote) {
    EXPECT_EQ(launch::shell_quote("/Users/a/repo-1"), "/Users/a/repo-1");
    EXPECT_EQ(launch::shell_quote("user@host:a_b.c"), "user@host:a_b.c");
    // An empty argument has to become a pair of quotes, or the shell would drop it.
    EXPECT_EQ(launch::shell_quote(""), "''");
    // Nothing can be escaped inside single quotes, so the quote is closed, a \' is added and a new
    // quote is opened.
    EXPECT_EQ(launch::shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(launch::shell_quote("a b$c"), "'a b$c'");
    EXPECT_EQ(launch::shell_quote_line("codex", {"fix it", "x"}), "codex 'fix it' x");
}

TEST_F(Launch, FailuresBeforeAnythingStarts) {
    // The resolver has no folders either, yet the link's error is the one reported, so the link is
    // checked first.
    EXPECT_EQ(failure_of(launch::open_in_tool("vesparol://open?tool=vim&repo=x", {}, false, {}, {},
                                              {lookup, system, probe})),
              (Failure{"Invalid Vesparol link: tool is not recognized: vim"}));

    local_repo();
    launch::Tools tools{lookup, system, probe};
    // The repository does exist under root, but this resolver is given no roots, so it is never
    // searched for.
    EXPECT_EQ(failure_of(launch::open_in_tool(open_link("zed"), {}, false, {}, {}, tools)),
              (Failure{"No folders hold your repositories on this computer yet: add them on its row in Vesparol."}));

    EXPECT_EQ(failure_of(launch::open_in_tool(open_link("zed", "https://github.com/acme/other"), {}, false, resolver, {},
                                              tools)),
              (Failure{"The repository is not in the folders that hold your repositories here: clone it there, or "
                       "turn on Clone missing repositories on this computer's row in Vesparol."}));
    // The prompt is asked for before the program: no lookup has been made by the end of this test.
    EXPECT_EQ(failure_of(open("codex_cli")), (Failure{"codex_cli needs the task's prompt to start."}));
    EXPECT_TRUE(lookup.asked.empty());
}

TEST_F(Launch, MissingToolTexts) {
    local_repo();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cursor",
         "Cursor's `cursor` command was not found. In Cursor run \"Shell Command: Install 'cursor' command in PATH\", "},
        {"vscode", "VS Code's `code` command was not found. In VS Code run \"Shell Command: Install 'code' command in "
                   "PATH\", "},
        {"zed", "`zed` was not found on this computer. Install Zed, "},
    };
    // No bundle exists under the test's application folder, so the editors have no second way to
    // open. Their failures carry no command, unlike those of the terminal agents below.
    for (const auto& [tool, text] : cases)
        EXPECT_EQ(failure_of(open(tool)), (Failure{text + std::string(kHint)})) << tool;

    // The command is for the user to run by hand, so the prompt is quoted for the shell, including
    // the two quotes inside it.
    EXPECT_EQ(failure_of(open("codex_cli", "fix the 'login' bug")),
              (Failure{"`codex` was not found on this computer. Install Codex, " + std::string(kHint),
                       "codex 'fix the '\\''login'\\'' bug'"}));
    EXPECT_EQ(failure_of(open("claude_code", "go")).message,
              "`claude` was not found on this computer. Install Claude Code, " + std::string(kHint));
}

TEST_F(Launch, EditorStartsInTheRepositoryAndIsReaped) {
    GitRepo repo = local_repo();
    fs::path record = home.path() / "code.txt";
    lookup.programs["code"] = recorder(home, "code", record);
    ASSERT_TRUE(std::holds_alternative<launch::Opened>(open("vscode")));
    std::string seen = wait_for(record);
    // The program runs in the repository, learns the tool's name from the environment and gets the
    // folder as its one argument.
    EXPECT_EQ(seen, fmt::format("cwd={0}\ntool=vscode\narg={0}\n", repo.path().native()));
    EXPECT_EQ(lookup.asked, std::vector<std::string>{"vscode:code"});

    // Nobody waits for the editor, yet it does not stay behind as a zombie.
    int zombies = zombie_children();
    // Reaping happens after the program has ended, so it gets up to about 5 seconds. The count
    // covers all children of the test process, not just the editor.
    for (int i = 0; i < 500 && zombies > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        zombies = zombie_children();
    }
    EXPECT_EQ(zombies, 0);
}

TEST_F(Launch, MissingEditorOpensThroughItsBundle) {
    GitRepo repo = local_repo();
    fs::path record = home.path() / "bundle.txt";
    fs::path bundle = home.path() / "Applications" / "Visual Studio Code.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    // The copied script still writes to the same record, since the path is part of its text. Its
    // name must be the one that bundle_program answers.
    fs::copy_file(recorder(home, "x", record), bundle / "Contents" / "MacOS" / "x");
    ASSERT_TRUE(std::holds_alternative<launch::Opened>(open("vscode")));
    // The tool line is empty: a program started through its bundle gets no VESPAROL_TOOL.
    EXPECT_EQ(wait_for(record), fmt::format("cwd={0}\ntool=\narg={0}\n", repo.path().native()));

    // Where `open` is the system's own, it is asked to open the application by name.
    fs::path open_record = home.path() / "open.txt";
    system.system_open = true;
    system.open = recorder(home, "open", open_record).native();
    ASSERT_TRUE(std::holds_alternative<launch::Opened>(open("vscode")));
    // The working folder and tool lines are cut off, as just the arguments matter here. The second
    // call finds the finished record at once.
    EXPECT_EQ(wait_for(open_record).substr(wait_for(open_record).find("arg=")),
              fmt::format("arg=-a\narg=Visual Studio Code\narg={}\n", repo.path().native()));

    // A bundle whose program cannot start.
    system.system_open = false;
    // The bundle's folder stays, so it is still chosen, and the failure comes from starting its
    // program.
    fs::remove(bundle / "Contents" / "MacOS" / "x");
    EXPECT_EQ(failure_of(open("vscode")).message, "could not open Visual Studio Code: No such file or directory");
}

TEST_F(Launch, CloneRequiredStartsNothingAndCloneOpensTheClone) {
    // The remote is redirected to a local bare repository.
    GitRepo upstream = GitRepo::init(home.path() / "upstream");
    fs::path bare = home.path() / "bare.git";
    GitRepo::run({"clone", "--quiet", "--bare", upstream.path().native(), bare.native()});
    ScopedEnv env;
    // Git reads these variables as extra settings, in child processes too. With insteadOf a clone
    // of the remote's address is served from the bare repository, so no network is needed.
    env.set("GIT_CONFIG_COUNT", "1")
        .set("GIT_CONFIG_KEY_0", "url." + bare.native() + ".insteadOf")
        .set("GIT_CONFIG_VALUE_0", kRemote);
    // The redirect also rewrites what `remote get-url` shows; the probe reads the origin as stored.
    class StoredOrigin final : public vesparol_launch_core::repo::GitProbe {
    public:
        std::expected<std::string, vesparol_launch_core::repo::RepoResolveError> origin_url(
            const fs::path& repo) const override {
            // Reads the setting itself, which git does not rewrite. The other two questions go to
            // the ordinary probe.
            return GitRepo::run({"-C", repo.native(), "config", "--get", "remote.origin.url"});
        }
        std::expected<bool, vesparol_launch_core::repo::RepoResolveError> branch_exists(
            const fs::path& repo, std::string_view branch) const override {
            return git.branch_exists(repo, branch);
        }
        std::expected<bool, vesparol_launch_core::repo::RepoResolveError> commit_exists(
            const fs::path& repo, std::string_view sha) const override {
            return git.commit_exists(repo, sha);
        }
        vesparol_launch_core::repo::CommandGitProbe git;
    } stored;
    fs::path record = home.path() / "zed.txt";
    lookup.programs["zed"] = recorder(home, "zed", record);
    resolver.clone_on_demand = true;
    fs::create_directories(root);
    launch::Tools tools{lookup, system, stored};

    // Cloning is allowed but not yet agreed to, so the answer is a plan with the remote and the
    // target. The checks below show that no folder was made and no program was looked up.
    auto required = launch::open_in_tool(open_link("zed"), {}, false, resolver, {}, tools);
    ASSERT_TRUE(std::holds_alternative<launch::CloneRequired>(required)) << failure_of(required).message;
    auto plan = std::get<launch::CloneRequired>(required);
    EXPECT_EQ(plan.remote, kRemote);
    EXPECT_FALSE(fs::exists(plan.target));
    EXPECT_TRUE(lookup.asked.empty());

    // The same link with the clone flag set now clones into the planned target and opens the
    // editor there. The equal commit ids show that the clone came from the upstream repository.
    auto opened = launch::open_in_tool(open_link("zed"), {}, true, resolver, {}, tools);
    ASSERT_TRUE(std::holds_alternative<launch::Opened>(opened)) << failure_of(opened).message;
    EXPECT_EQ(GitRepo::run({"-C", plan.target, "rev-parse", "HEAD"}), upstream.head());
    EXPECT_EQ(wait_for(record), fmt::format("cwd={0}\ntool=zed\narg={0}\n", plan.target));
}

TEST_F(Launch, GitCloneFailures) {
    // A plain file where a parent folder is needed, so creating the folders fails before git has
    // anything to do. The message names the parent folder, not the clone's target.
    fs::path blocker = home.write("file", "x");
    EXPECT_EQ(launch::git_clone({kRemote, blocker / "sub" / "app"}, lookup),
              fmt::format("could not create \"{}\": Not a directory", (blocker / "sub").native()));
    // A local path that does not exist makes git itself fail without the network. The result holds
    // a text when the clone failed, and git's own first error is part of it.
    auto failed = launch::git_clone({(home.path() / "no-such-repo").native(), home.path() / "t"}, lookup);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("git clone failed: fatal: ")) << *failed;
}

TEST_F(Launch, TerminalAgentRunsThroughItsOwnLauncherFiles) {
    GitRepo repo = local_repo();
    fs::path agent_record = home.path() / "agent.txt";
    fs::path agent = recorder(home, "codex", agent_record);
    lookup.programs["codex"] = agent;
    fs::path terminal_record = home.path() / "terminal.txt";
    // This terminal just records its arguments and does not run the script it is given; the test
    // runs the script itself further down.
    system.terminal = recorder(home, "x-terminal-emulator", terminal_record).native();

    // The plan trims the prompt; line feeds inside it stay.
    const std::string prompt = "Fix \"it\" and 'that': $HOME `id`\nsecond line";
    // The prompt holds double and single quotes, a variable, backticks and a line feed, which a
    // shell would change if the text were put into the script unquoted.
    ASSERT_TRUE(std::holds_alternative<launch::Opened>(open("codex_cli", prompt)));
    std::string terminal = wait_for(terminal_record);
    auto script_at = terminal.find("arg=-e\narg=");
    ASSERT_NE(script_at, std::string::npos) << terminal;
    // The text searched for is 11 characters long, so the script's path starts there. Taking 12
    // off the length also leaves out the record's final line feed.
    fs::path script(terminal.substr(script_at + 11, terminal.size() - script_at - 12));

    fs::path folder = home.path() / "tmp" / "vesparol-launch";
    std::string name = script.filename().native();
    ASSERT_TRUE(name.starts_with("codex_cli-") && name.ends_with("-launch.sh")) << name;
    // "-launch.sh" is 10 characters, and what is left is the stem that both files of one launch
    // share.
    fs::path prompt_file = folder / (name.substr(0, name.size() - 10) + "-prompt.txt");
    EXPECT_EQ(vesparol_common::files::read(prompt_file).value_or(""), prompt);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type. Folder and script are for the
    // owner alone, and the prompt file is not executable.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(script.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(prompt_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    std::string expected = "#!/bin/sh\n";
    expected += "VESPAROL_TOOL=codex_cli; export VESPAROL_TOOL\n";
    EXPECT_TRUE(vesparol_common::files::read(script).value_or("").starts_with(expected));
    std::string text = vesparol_common::files::read(script).value_or("");
    // The prompt is read from its file when the script runs and never stands in the script, so its
    // characters cannot act as shell code.
    EXPECT_NE(text.find(fmt::format("VESPAROL_PROMPT_TEXT=$(cat {}); export VESPAROL_PROMPT_TEXT\n", prompt_file.native())),
              std::string::npos)
        << text;
    // The double quotes around $(cat ...) keep the prompt one argument, with its blanks and line
    // feeds.
    EXPECT_TRUE(text.ends_with(fmt::format("cd {} || exit 1\nexec {} \"$(cat {})\"\n", repo.path().native(),
                                           agent.native(), prompt_file.native())))
        << text;

    // Run as Terminal would: the prompt arrives as one argument, only its final line feeds gone.
    auto ran = vesparol_common::proc::run({.program = "/bin/sh", .args = {script.native()}});
    ASSERT_TRUE(ran && ran->success());
    EXPECT_EQ(wait_for(agent_record),
              fmt::format("cwd={}\ntool=codex_cli\narg=Fix \"it\" and 'that': $HOME `id`\nsecond line\n",
                          repo.path().native()));

    // A second launch gets files of its own.
    ASSERT_TRUE(std::holds_alternative<launch::Opened>(open("codex_cli", "other")));
    // Two files for each of two launches. The first prompt must be unchanged, because the first
    // terminal may read it later than the second launch starts.
    EXPECT_EQ(home.list("tmp/vesparol-launch").size(), 4u);
    EXPECT_EQ(vesparol_common::files::read(prompt_file).value_or(""), prompt);
}

TEST_F(Launch, LauncherScriptLines) {
    vesparol_launch_core::plan::LaunchPlan plan{
        "claude", {"the prompt"}, "/repos/my app", {{"VESPAROL_TOOL", "claude_code"}, {"VESPAROL_BRANCH", "it's"},
                                                     {"VESPAROL_PROMPT_TEXT", "the prompt"}},
        CodingTool::claude_code};
    // Variables keep the plan's order, and values are quoted just where needed. The prompt, both
    // as a variable and as an argument, is replaced by a read of its file. A failed cd ends the
    // script, so the agent cannot start in a wrong folder, and exec puts the agent in the shell's
    // place.
    EXPECT_EQ(launch::launcher_script(plan, "/usr/local/bin/claude", "/tmp/vesparol-launch/p.txt"),
              "#!/bin/sh\n"
              "VESPAROL_TOOL=claude_code; export VESPAROL_TOOL\n"
              "VESPAROL_BRANCH='it'\\''s'; export VESPAROL_BRANCH\n"
              "VESPAROL_PROMPT_TEXT=$(cat /tmp/vesparol-launch/p.txt); export VESPAROL_PROMPT_TEXT\n"
              "cd '/repos/my app' || exit 1\n"
              "exec /usr/local/bin/claude \"$(cat /tmp/vesparol-launch/p.txt)\"\n");
}

TEST_F(Launch, UnsafeLaunchFolderOrNoTerminal) {
    local_repo();
    lookup.programs["claude"] = recorder(home, "claude", home.path() / "claude.txt");
    // The agent is found and the terminal is not. The launcher files are written before the
    // terminal is started, so the folder changed below already exists.
    EXPECT_EQ(failure_of(open("claude_code", "go")).message,
              "could not open Terminal: No such file or directory");

    fs::path folder = home.path() / "tmp" / "vesparol-launch";
    // Open to all users, the folder could hold files that others have placed or changed, so the
    // launch is refused and the permissions are not quietly repaired.
    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(failure_of(open("claude_code", "go")).message,
              fmt::format("could not prepare launcher: {} is not a folder of this user alone", folder.native()));

    fs::remove_all(folder);
    fs::create_directories(home.path() / "elsewhere");
    // A link in the folder's place is refused as well, even though it leads to a folder of the
    // same user. The empty target shows that nothing was written through it.
    fs::create_directory_symlink(home.path() / "elsewhere", folder);
    EXPECT_TRUE(failure_of(open("claude_code", "go")).message.starts_with("could not prepare launcher: "));
    EXPECT_TRUE(fs::is_empty(home.path() / "elsewhere"));
}
