// Reaping what removed worktrees left running: the listing, the choice of victims, stopping
// real processes the test starts, and taking Compose stacks down through a recorder.

#include "agent-host/src/agent/reap.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/tests/agent/manager_support.hpp"
#include "common/proc.hpp"
#include "testkit/block_on.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace reap = vesparol_agent_host::agent::reap;
namespace rt = vesparol_agent_host::rt;
namespace proc = vesparol_common::proc;
using reap::Proc;
using vesparol_agent_host::manager_testing::OneFolderLookup;
using vesparol_testkit::block_on;
using vesparol_testkit::LineCollector;
using vesparol_testkit::process_dead;
using vesparol_testkit::recorded_runs;
using vesparol_testkit::TempHome;
using vesparol_testkit::wait_until;
using vesparol_testkit::write_recorder;
using vesparol_testkit::write_script;
using Runs = std::vector<std::vector<std::string>>;

// ---- The listing ----

struct ParseCase {
    const char* name;
    // Raw text as a process lister would print it. Each line is judged alone, so a bad line drops
    // out without affecting its neighbours.
    std::string listing;
    // Rows expected in listing order, as pid, parent pid and command. An empty list means that no
    // line was accepted.
    std::vector<Proc> rows;
};

// A row needs a pid, white space and a parent pid; the command may be missing. "12 1" therefore
// gives {12, 1, ""}, while "12 " gives nothing. One white space character after the parent pid is
// consumed and the rest is kept, so "12 1  two" yields the command " two". Ids are unsigned 32-bit
// numbers: 4294967295 is accepted, and 4294967296 drops its line in either column.
TEST(ReapParsePs, EachLineGivesAtMostOneRow) {
    const std::vector<ParseCase> cases = {
        {"leading and inner spaces", "   12     1 /bin/sh -c", {{12, 1, "/bin/sh -c"}}},
        {"header skipped", "  PID  PPID COMMAND\n  7 1 x", {{7, 1, "x"}}},
        {"only one white space is taken before the command", "12 1  two", {{12, 1, " two"}}},
        {"tabs separate", "12\t1\tcmd\targ", {{12, 1, "cmd\targ"}}},
        {"no command", "12 1", {{12, 1, ""}}},
        {"no white space after the pid", "12", {}},
        {"nothing after the pid's white space", "12 ", {}},
        {"carriage returns dropped", "5 1 a\r\n6 1 b\r", {{5, 1, "a"}, {6, 1, "b"}}},
        {"a plus sign is allowed", "+12 +1 x", {{12, 1, "x"}}},
        {"a lone plus sign is no number", "+ 1 x", {}},
        {"a minus sign is not", "-12 1 x\n12 -1 x", {}},
        {"other characters", "12a 1 x\n12 1b x\n0x1 1 x", {}},
        {"the largest id", "4294967295 0 x", {{4294967295u, 0, "x"}}},
        {"overflow", "4294967296 0 x\n1 4294967296 x", {}},
        {"no-break spaces are white space", "\u00a012\u00a01\u00a0cmd", {{12, 1, "cmd"}}},
        {"empty lines", "\n\n3 2 z\n\n", {{3, 2, "z"}}},
        {"the command is not trimmed", "3 2 z  ", {{3, 2, "z  "}}},
    };
    for (const auto& c : cases) EXPECT_EQ(reap::parse_ps(c.listing), c.rows) << c.name;
}

struct NamesCase {
    std::string command;
    // May end in one or more slashes, which must not change the answer: "/w/tasks/t1//" still
    // matches a command that ends in "/w/tasks/t1".
    std::string folder;
    bool named;
};

// After the folder's text must come the end of the command, a slash, a space or a quote. A digit,
// letter, tab or colon there means another path, so "/w/tasks/t10/x" does not name "/w/tasks/t1/".
// The root and the empty folder name nothing, since otherwise almost any command would match them.
TEST(ReapNames, AFolderIsNamedOnlyWhenItsTextEndsThereOrAPathGoesOn) {
    const std::vector<NamesCase> cases = {
        {"node /w/tasks/t1/server.js", "/w/tasks/t1/", true},
        {"run /w/tasks/t1 --watch", "/w/tasks/t1/", true},
        {"sh -c 'cd /w/tasks/t1'", "/w/tasks/t1", true},
        {"sh -c \"cd /w/tasks/t1\"", "/w/tasks/t1", true},
        {"cd /w/tasks/t1", "/w/tasks/t1//", true},
        {"node /w/tasks/t10/x", "/w/tasks/t1/", false},
        {"node /w/tasks/t1\tx", "/w/tasks/t1", false},
        {"node /w/tasks/t1:3000", "/w/tasks/t1", false},
        {"node /w/tasks/t1\u00e9", "/w/tasks/t1", false},
        // The character before is not looked at.
        {"x/w/tasks/t1 y", "/w/tasks/t1", true},
        // A later occurrence may count where an earlier one does not.
        {"/w/tasks/t1x /w/tasks/t1/a", "/w/tasks/t1", true},
        // Occurrences do not overlap: "aa" at 0 is followed by "a", and the search goes on at 2.
        {"aaa", "aa", false},
        {"anything /", "/", false},
        {"anything", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(reap::names(c.command, c.folder), c.named) << c.command << " | " << c.folder;
}

// ---- Victims ----

constexpr std::uint32_t kSelf = 100;
// The tests below append this to executable paths or find it again in the environment text of
// `kMarked`. It has no trailing slash, although the call to `victims` adds one.
const std::string kFolder = "/w/app.worktrees/t1";
// Environment text as it may follow a command in the listing. It satisfies both conditions for a
// root: the marker stands as a word of its own, thanks to the leading space, and the folder is
// named by the PWD entry, where "/web" goes on after it.
const std::string kMarked = " VESPAROL_AGENT_HOST=1 PWD=/w/app.worktrees/t1/web";

struct VictimsCase {
    const char* name;
    std::vector<Proc> rows;
    // Pids that must be spared even when their own row carries the marker and names the folder.
    std::vector<std::uint32_t> adapters;
    // Expected pids in ascending order, whatever the order of the rows.
    std::vector<std::uint32_t> stopped;
};

// A row is a root when it carries the marker with the exact value 1 and names one of the folders;
// its descendants follow through their parent ids and need neither. Being below a spared process
// does not by itself make a victim, nor does it protect a process that is a root in its own right.
TEST(ReapVictims, RootsAndTheirDescendantsButNeverThisProcessItsAncestorsOrAnAdapter) {
    // This process (100) under its parent (50) under 1.
    const std::vector<Proc> lineage = {{1, 0, "/sbin/init"}, {50, 1, "vesparol-helper"}, {kSelf, 50, "agent host"}};
    // Copies the lineage before adding rows, so every case built with it has this process and its
    // ancestors in place and no case sees the rows of another.
    auto with = [&](std::vector<Proc> more) {
        auto rows = lineage;
        rows.insert(rows.end(), more.begin(), more.end());
        return rows;
    };
    // In the adapter case 300 is spared and 301, an unmarked child, is reached only through it, so
    // it stays too; 302 has the same parent but is marked itself and is stopped. In the loop cases
    // two processes name each other as parent, such as 200 and 201, so a walk that did not
    // remember visited ids would never return.
    const std::vector<VictimsCase> cases = {
        {"a root and everything below it, whatever they carry",
         with({{200, 1, "node server.js" + kMarked}, {201, 200, "sh -c build"}, {202, 201, "esbuild"}}), {},
         {200, 201, 202}},
        {"no marker", with({{200, 1, "node " + kFolder + "/server.js"}}), {}, {}},
        {"the marker inside a longer word",
         with({{200, 1, "node " + kFolder + "/a XVESPAROL_AGENT_HOST=1"}, {201, 1, "node " + kFolder + "/a VESPAROL_AGENT_HOST=1X"}}),
         {}, {}},
        {"the marker with another value", with({{200, 1, "node " + kFolder + "/a VESPAROL_AGENT_HOST=10"}}), {}, {}},
        {"the marker without the folder", with({{200, 1, "node /w/other/a VESPAROL_AGENT_HOST=1"}}), {}, {}},
        {"this process and its ancestors, marked and naming the folder",
         {{1, 0, "/sbin/init" + kMarked}, {50, 1, "vesparol-helper" + kMarked}, {kSelf, 50, "agent host" + kMarked},
          {101, kSelf, "git status"}, {51, 50, "other child"}, {52, 50, "node" + kMarked}},
         {},
         {52}},
        {"an adapter, and what is reached only through it",
         with({{300, kSelf, "claude-agent-acp" + kMarked}, {301, 300, "node" }, {302, 300, "vite" + kMarked}}), {300},
         {302}},
        {"ascending ids", with({{900, 1, "a" + kMarked}, {20, 1, "b" + kMarked}, {901, 900, "c"}}), {}, {20, 900, 901}},
        {"a loop among the ancestors ends",
         {{kSelf, 50, "agent host"}, {50, kSelf, "loop"}, {200, 1, "x" + kMarked}}, {}, {200}},
        {"a loop below a root ends", with({{200, 201, "x" + kMarked}, {201, 200, "y"}}), {}, {200, 201}},
    };
    // The unrelated folder comes first and the matching one second, so the expected victims appear
    // only if all given folders are tried.
    for (const auto& c : cases)
        EXPECT_EQ(reap::victims(c.rows, {"/w/elsewhere", kFolder + "/"}, kSelf, c.adapters), c.stopped) << c.name;
}

// Home is recognised in other spellings too, with a trailing slash or "/./", but a folder below it
// stays eligible. Accepted folders come back as they were written: "/w/t2/" keeps its slash.
TEST(ReapFolders, OnlyAbsoluteFoldersOtherThanTheRootAndTheHomeFolder) {
    const std::optional<fs::path> home = fs::path("/home/pat");
    EXPECT_EQ(reap::reapable_folders({"relative/t1", "/", "//", "/home/pat", "/home/pat/", "/home/pat/./",
                                      "/home/pat/app.worktrees/t1", "/w/t2/"},
                                     home),
              (std::vector<std::string>{"/home/pat/app.worktrees/t1", "/w/t2/"}));
    // With no known home there is nothing to compare against, so the same path is accepted.
    EXPECT_EQ(reap::reapable_folders({"/home/pat"}, std::nullopt), (std::vector<std::string>{"/home/pat"}));
}

// Names are trimmed, blank lines dropped, repeats merged and the result sorted, which fixes the
// order in which stacks are handled later.
TEST(ReapCompose, ProjectNamesAndWhoOwnsThem) {
    EXPECT_EQ(reap::project_names("web\n\n web \napi\r\n\nweb\n"), (std::vector<std::string>{"api", "web"}));
    EXPECT_EQ(reap::project_names("\n \n"), std::vector<std::string>{});

    // A name starts with a lowercase ASCII letter or a digit; underscores and hyphens may follow.
    // Names that break this rule, such as "-x", are never passed on to docker in the stack test
    // below.
    for (const char* good : {"web", "0app", "my_app-2"}) EXPECT_TRUE(reap::valid_project_name(good)) << good;
    for (const char* bad : {"", "-x", "_x", "Web", "we b", "web.1", "wéb"})
        EXPECT_FALSE(reap::valid_project_name(bad)) << bad;

    // Ownership needs every listed folder to be a removed one or to lie below it. A single line
    // outside, such as "/w/a", denies it, and so does a list with only blank lines: knowing no
    // folder is not proof of ownership.
    const std::vector<std::string> removed = {"/w/a.worktrees/t1/", "/w/a.worktrees/t2"};
    EXPECT_TRUE(reap::all_within("/w/a.worktrees/t1\n/w/a.worktrees/t2/\n", removed));
    EXPECT_TRUE(reap::all_within("/w/a.worktrees/t1/db\n", removed));
    EXPECT_FALSE(reap::all_within("/w/a.worktrees/t1\n/w/a\n", removed));
    EXPECT_FALSE(reap::all_within("/w/a.worktrees/t10\n", removed));
    EXPECT_FALSE(reap::all_within("\n\n", removed));
}

// ---- Real processes ----

class Reaping : public testing::Test {
protected:
    ~Reaping() override {
        // The negative pid addresses the process group led by the child, which takes background
        // sleeps along; the second kill still reaches the child if it leads no group. The blocking
        // waitpid then cannot last, because SIGKILL cannot be ignored.
        for (pid_t pid : started_) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Stopped here, while the log sink, the program lookup and the folders that its tasks may
        // use still exist.
        runtime_.stop();
    }

    // A shell of ours that names `named` among its arguments, with `marker` as the value of
    // VESPAROL_AGENT_HOST (none: no marker at all). It writes the pid of its background
    // child to `pid_file` (when given) once that child runs, then waits.
    pid_t start(const std::string& script, const fs::path& named, std::optional<std::string> marker) {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        if (marker) env.push_back("VESPAROL_AGENT_HOST=" + *marker);
        // With `sh -c`, the argument after the script becomes $0 and the next one $1. The scripts
        // never read $1; the folder is there just so that it shows in the shell's command line.
        proc::SpawnRequest request{.program = "/bin/sh", .args = {"-c", script, "reap-test", named.string()},
                                   .env = env};
        auto spawned = proc::spawn(request);
        EXPECT_TRUE(spawned.has_value());
        // A failed spawn must not reach `started_`: with -1 in it, the destructor would call
        // kill(-1, SIGKILL), which addresses every process this user may signal.
        if (!spawned) return -1;
        started_.push_back(spawned->pid);
        return spawned->pid;
    }
    // The shell creates the file before `echo` fills it, so an existing but empty file is a normal
    // state and counts as not written yet.
    static std::optional<pid_t> read_pid(const fs::path& file) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        return std::nullopt;
    }
    // The pid a shell wrote, once it wrote it.
    static pid_t await_pid(const fs::path& file) {
        std::optional<pid_t> pid;
        // The poll stores each reading in `pid`, so the value returned is the one that passed the
        // check. On a timeout the test is marked as failed and -1 is returned.
        EXPECT_TRUE(wait_until([&] { return (pid = read_pid(file)).has_value(); })) << file;
        return pid.value_or(-1);
    }
    // How a child of ours ended: the signal that ended it, or none.
    std::optional<int> reap_child(pid_t pid) {
        // waitpid would block for as long as the child runs, so this bounded wait comes first. An
        // empty result can mean a child that is still alive, one that could not be collected, or
        // one that exited without a signal.
        if (!wait_until([&] { return process_dead(pid); })) return std::nullopt;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
        // Once collected, the pid may be given to an unrelated process, so the destructor must no
        // longer signal it.
        std::erase(started_, pid);
        return WIFSIGNALED(status) ? std::optional<int>(WTERMSIG(status)) : std::nullopt;
    }

    // Reads `timings_` when called, so a test has to change a limit before it asks for a setup.
    // `ps` keeps its default here; tests with a recorder replace it on the returned value.
    reap::Setup setup() {
        reap::Setup made;
        made.programs = lookup_.programs();
        made.log = lines_.sink();
        made.timings = timings_;
        return made;
    }
    void reap_under(std::vector<fs::path> folders) { block_on(runtime_, reap::reap_under(std::move(folders), setup())); }

    TempHome root_;
    // The folder where programs are looked up. Docker is found there only if a test writes a
    // script of that name into it.
    TempHome search_;
    // Built from `search_`, so it has to be declared after it.
    OneFolderLookup lookup_{search_.path()};
    fs::path removed_ = root_.path() / "app.worktrees" / "t1";
    // The limits are long enough that a test meets one only if it lowers it; the short poll keeps
    // the ordinary cases quick.
    reap::Timings timings_{.listing = 30s, .take_down = 30s, .stop = 30s, .poll = 20ms};
    LineCollector lines_;
    rt::Runtime runtime_;
    // Children not yet collected by `reap_child`; the destructor kills and collects whatever
    // remains.
    std::vector<pid_t> started_;
};

TEST_F(Reaping, AMarkedRootAndItsGrandchildStopWhileOthersRunOn) {
    const fs::path grandchild_file = root_.path() / "grandchild";
    // The outer shell forks a subshell, which starts the sleep and writes its pid. The sleep does
    // not have the folder among its arguments, so it has to be found as a descendant of the marked
    // root.
    const pid_t root = start("(sleep 300 & echo $! > '" + grandchild_file.string() + "'; wait) & wait",
                             removed_ / "server.js", "1");
    // The trailing `:` keeps the shell from replacing itself with its last command. Were it to
    // become `sleep 300`, the folder would vanish from its arguments and the test would no longer
    // show that the missing marker spares it.
    const pid_t unmarked = start("sleep 300; :", removed_ / "server.js", std::nullopt);
    const pid_t other_value = start("sleep 300; :", removed_ / "server.js", "10");
    // Waiting for the pid makes sure that the whole tree exists before the listing is taken;
    // otherwise the count of 3 would depend on timing.
    const pid_t grandchild = await_pid(grandchild_file);

    reap_under({removed_});

    EXPECT_TRUE(wait_until([&] { return process_dead(root) && process_dead(grandchild); }));
    EXPECT_EQ(reap_child(root), SIGTERM);
    EXPECT_FALSE(process_dead(unmarked));
    EXPECT_FALSE(process_dead(other_value));
    // Root, the subshell between and the grandchild.
    EXPECT_THAT(lines_.lines(), testing::Contains(
                                    "[vesparol agent] stopping 3 process(es) a task left running in its removed worktree"));
}

TEST_F(Reaping, VictimsIgnoringSigtermAreKilledAtTheStopLimit) {
    // Shortened so that the step from SIGTERM to SIGKILL comes after 300 ms and not after 30 s.
    timings_.stop = 300ms;
    const fs::path child_file = root_.path() / "child";
    // An ignored signal stays ignored in child processes, so the sleep survives SIGTERM just as
    // the shell does and both need SIGKILL.
    const pid_t root = start("trap '' TERM; sleep 300 & echo $! > '" + child_file.string() + "'; wait; wait",
                             removed_, "1");
    const pid_t child = await_pid(child_file);

    reap_under({removed_});

    EXPECT_EQ(reap_child(root), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return process_dead(child); }));
    EXPECT_EQ(lines_.lines(), (std::vector<std::string>{
                                  "[vesparol agent] stopping 2 process(es) a task left running in its removed worktree"}));
}

TEST_F(Reaping, VictimsThatEndAtOnceAreNotWaitedForNorKilled) {
    // Were the reaper to wait for the stop limit and then send SIGKILL, it would take these
    // 30 s; it ends as soon as the victims are gone.
    const fs::path child_file = root_.path() / "child";
    const pid_t root = start("sleep 300 & echo $! > '" + child_file.string() + "'; wait", removed_, "1");
    // The pid itself is not needed; the call only holds the test back until the background child
    // runs.
    await_pid(child_file);

    const auto started = std::chrono::steady_clock::now();
    reap_under({removed_});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(reap_child(root), SIGTERM);
}

TEST_F(Reaping, NoFolderThatMayBeReapedRunsNothing) {
    const fs::path log = root_.path() / "runs.log";
    write_recorder(search_.path() / "docker", log);
    const fs::path ps = write_recorder(root_.path() / "ps", log);
    timings_.stop = 30s;
    auto made = setup();
    made.ps = reap::Listing{ps.string(), {"-A"}};
    // An empty list and a list whose entries are all refused must both end before any program
    // starts. Both recorders share one log, so its absence shows that neither ran.
    block_on(runtime_, reap::reap_under({}, made));
    block_on(runtime_, reap::reap_under({"relative/t1", "/"}, made));
    EXPECT_FALSE(fs::exists(log));
}

// The recorder `docker` lists, under the removed folder, the project "web" three times
// among blank lines, "api", "-x" and "shared"; "shared" has a container elsewhere; taking
// "web" down fails.
TEST_F(Reaping, StacksOfTheRemovedFoldersGoDownAfterTheProcesses) {
    const fs::path log = root_.path() / "runs.log";
    const std::string folder = removed_.string();
    // The first matching `case` pattern wins, so the one for "shared" has to stand before the
    // general project pattern. Sorted and merged, the names are -x, api, shared and web: -x is not
    // a valid name, shared also lists /w/main, and only api and web are left to take down.
    const fs::path docker = write_recorder(search_.path() / "docker", log,
        "case \"$*\" in\n"
        "  \"ps -a --filter label=com.docker.compose.project.working_dir=" + folder + " \"*)\n"
        "    printf 'web\\n\\nweb\\n-x\\n\\nshared\\napi\\nweb\\n' ;;\n"
        "  \"ps -a --filter label=com.docker.compose.project=shared \"*) printf '%s\\n/w/main\\n' '" + folder + "' ;;\n"
        "  \"ps -a --filter label=com.docker.compose.project=\"*) printf '%s/\\n' '" + folder + "' ;;\n"
        "  \"compose -p web \"*) echo ' boom ' >&2; exit 1 ;;\n"
        "esac\n");
    // Records its arguments and prints nothing, so there are no victims and no line about stopping
    // processes.
    const fs::path ps = write_recorder(root_.path() / "ps", log);
    auto made = setup();
    made.ps = reap::Listing{ps.string(), {"-A", "e"}};

    block_on(runtime_, reap::reap_under({removed_}, made));

    const std::string projects = "{{.Label \"com.docker.compose.project\"}}";
    const std::string dirs = "{{.Label \"com.docker.compose.project.working_dir\"}}";
    // The process listing comes first, then the search for projects. Each project's folders are
    // checked right before its own `down`, and for "shared" the check is not followed by one.
    EXPECT_EQ(recorded_runs(log),
              (Runs{{"-A", "e"},
                    {"ps", "-a", "--filter", "label=com.docker.compose.project.working_dir=" + folder, "--format", projects},
                    {"ps", "-a", "--filter", "label=com.docker.compose.project=api", "--format", dirs},
                    {"compose", "-p", "api", "down", "--volumes", "--remove-orphans"},
                    {"ps", "-a", "--filter", "label=com.docker.compose.project=shared", "--format", dirs},
                    {"ps", "-a", "--filter", "label=com.docker.compose.project=web", "--format", dirs},
                    {"compose", "-p", "web", "down", "--volumes", "--remove-orphans"}}));
    // The failing `down` is reported with its full command line and its trimmed error output, so "
    // boom " ends the line as "boom".
    EXPECT_EQ(lines_.lines(),
              (std::vector<std::string>{
                  "[vesparol agent] taking down the api stack of a removed task worktree",
                  "[vesparol agent] taking down the web stack of a removed task worktree",
                  "[vesparol agent] " + docker.string() + " compose -p web down --volumes --remove-orphans: boom"}));
}

TEST_F(Reaping, WithoutDockerOnlyProcessesAreLookedAt) {
    const fs::path log = root_.path() / "runs.log";
    // Exits with 3 and writes no error text, which is why the expected log line has nothing after
    // its colon.
    const fs::path ps = write_recorder(root_.path() / "ps", log, "exit 3");
    auto made = setup();
    made.ps = reap::Listing{ps.string(), {"-A"}};
    block_on(runtime_, reap::reap_under({removed_}, made));
    EXPECT_EQ(recorded_runs(log), (Runs{{"-A"}}));
    EXPECT_EQ(lines_.lines(), (std::vector<std::string>{"[vesparol agent] " + ps.string() + " -A: "}));
}

TEST_F(Reaping, AListingPastItsLimitIsKilledWithItsGroup) {
    const fs::path child_file = root_.path() / "child";
    // The script leaves a sleep in the background and waits for it. Killing the script alone would
    // leave that sleep running, so its end shows that the whole group was killed.
    const fs::path ps = write_script(root_.path() / "ps", "sleep 300 & echo $! > '" + child_file.string() + "'; wait");
    // Leaves the script time to write the child's pid before it is killed; without that pid the
    // test could not check the child.
    timings_.listing = 1s;
    auto made = setup();
    made.ps = reap::Listing{ps.string(), {}};
    block_on(runtime_, reap::reap_under({removed_}, made));
    const pid_t child = await_pid(child_file);
    EXPECT_TRUE(wait_until([&] { return process_dead(child); }));
    EXPECT_EQ(lines_.lines(), std::vector<std::string>{});
}

}  // namespace
