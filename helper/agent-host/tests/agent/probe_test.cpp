// The working-folder probe: its readers of git, docker, lsof and ps output, and whole probes
// of real repositories with recorder programs, a local server and a cache on a test clock.

#include "agent-host/src/agent/probe.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/tests/agent/manager_support.hpp"
#include "common/system.hpp"
#include "testkit/block_on.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/loopback.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace probe = vesparol_agent_host::agent::probe;
namespace reap = vesparol_agent_host::agent::reap;
namespace rt = vesparol_agent_host::rt;
using probe::Json;
using vesparol_agent_host::manager_testing::OneFolderLookup;
using vesparol_testkit::block_on;
using vesparol_testkit::GitRepo;
using vesparol_testkit::LineCollector;
using vesparol_testkit::recorded_runs;
using vesparol_testkit::TempHome;
using vesparol_testkit::write_recorder;
using vesparol_testkit::write_script;
using Runs = std::vector<std::vector<std::string>>;

// ---- Readers ----

struct WorktreeCase {
    std::string listing;
    // The folder and the branch, which is empty when none can be read; no value at all when the
    // listing does not open with a worktree line.
    std::optional<std::pair<std::string, std::string>> found;
};

// The first block alone describes the main worktree, and its first line has to start with
// "worktree" and one space; a tab, or a line before it, gives nothing. Further spaces belong to
// the path, while carriage returns are dropped. The last branch line of the block wins, and a ref
// outside refs/heads/ leaves the branch empty.
TEST(ProbeReaders, TheMainWorktreeAndItsBranch) {
    using P = std::pair<std::string, std::string>;
    const std::vector<WorktreeCase> cases = {
        {"worktree /w/app\nHEAD 1a2b\nbranch refs/heads/main\n\nworktree /w/app.worktrees/t1\nbranch refs/heads/t1\n",
         P{"/w/app", "main"}},
        {"worktree /w/app\r\nHEAD 1a2b\r\nbranch refs/heads/feature/x\r\n", P{"/w/app", "feature/x"}},
        {"worktree /w/app\nHEAD 1a2b\ndetached\n\nworktree /w/t\nbranch refs/heads/t\n", P{"/w/app", ""}},
        {"worktree /a\nbranch refs/heads/x\nbranch refs/heads/y\n", P{"/a", "y"}},
        {"worktree  /w/app \nbranch refs/heads/main", P{" /w/app ", "main"}},
        {"worktree ", P{"", ""}},
        {"worktree /a\nbranch refs/remotes/origin/x\n", P{"/a", ""}},
        {"worktree\t/w/app\n", std::nullopt},
        {"worktre /w\n", std::nullopt},
        {"bare\nworktree /w\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(probe::main_worktree(c.listing), c.found) << c.listing;
}

// Each side is read by itself, and one that cannot be read counts as 0: "-1 4 9" gives 0 and 4,
// with the third word ignored. A number too large for 64 bits is 0 too, not the largest value.
TEST(ProbeReaders, LeftAndRightCounts) {
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(probe::left_right("3\t5\n"), P(3, 5));
    EXPECT_EQ(probe::left_right("+2"), P(2, 0));
    EXPECT_EQ(probe::left_right(""), P(0, 0));
    EXPECT_EQ(probe::left_right("-1 4 9"), P(0, 4));
    EXPECT_EQ(probe::left_right("x1 99999999999999999999999"), P(0, 0));
}

// The folder goes first, then the suffixes in a fixed order, each as often as it occurs.
// "tool.cjs.js" loses ".js" and then ".cjs", while "x.json" keeps its ending because only whole
// suffixes count. A word that ends in a slash leaves an empty name.
TEST(ProbeReaders, ShortCommandNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/work/app/server.mjs", "server"}, {"vite", "vite"},     {"a.js.js", "a"},       {"tool.cjs.js", "tool"},
        // ".js" is stripped before ".mjs": what a stripped ".mjs" uncovers stays.
        {"a.js.mjs", "a.js"},               {"app.py", "app"},     {"/usr/local/bin/", ""}, {"x.json", "x.json"},
    };
    for (const auto& [word, name] : cases) EXPECT_EQ(probe::short_command(word), name) << word;
}

// Rows are tab-separated: project, folder, ports, state. A folder has to equal a root once
// trailing slashes are set aside, so /work/app2 does not match /work/app.
TEST(ProbeReaders, StacksOfTheRootsByProject) {
    const std::vector<std::string> roots = {"/work/app.worktrees/t1", "/work/app/"};
    // The three web rows merge into one stack: port 3000 appears once, 6379 is left out because it
    // is not published on the host, and running outranks restarting and exited. For api, 70000 is
    // above the port range and x is no number, which leaves 8080. The row without a project and
    // the one without a folder are dropped.
    const std::string listing =
        "web\t/work/app.worktrees/t1/\t0.0.0.0:3000->3000/tcp, :::3000->3000/tcp\trestarting\n"
        "web\t/work/app.worktrees/t1\t0.0.0.0:5432->5432/tcp, 6379/tcp\trunning\r\n"
        "web\t/work/app.worktrees/t1\t0.0.0.0:3000->3000/tcp\texited\n"
        "api\t/work/app\t127.0.0.1:70000->80/tcp, 0.0.0.0:x->1/tcp,8080->80/tcp\trunning\n"
        "db\t/work/app\t\trestarting\n"
        "db\t/work/app\t\tcreated\n"
        "other\t/work/app2\t0.0.0.0:9000->9000/tcp\trunning\n"
        "\t/work/app\t0.0.0.0:1->1/tcp\trunning\n"
        "lonely\n"
        "short\t/work/app\n";
    // Stacks come out sorted by project. The short row ends after its folder and is still kept,
    // with no ports and an empty state.
    Json expected = Json::parse(R"([
        {"project": "api", "dir": "/work/app", "ports": [8080], "state": "running"},
        {"project": "db", "dir": "/work/app", "ports": [], "state": "restarting"},
        {"project": "short", "dir": "/work/app", "ports": [], "state": ""},
        {"project": "web", "dir": "/work/app.worktrees/t1", "ports": [3000, 5432], "state": "running"}])");
    EXPECT_EQ(probe::stacks_from(listing, roots), expected);
    // Without roots no stack can match, so the result is an empty array rather than all stacks.
    EXPECT_EQ(probe::stacks_from(listing, {}), Json::array());
}

// Joins two listings by pid: lsof tells who listens on which port, and ps tells the command line
// and the environment. A process belongs to a root through its PWD or through a path in its
// command, as rails does here without a PWD.
TEST(ProbeReaders, ServersOfTheRootsByPort) {
    const std::vector<std::string> roots = {"/work/app"};
    // Naming skips launchers and flags: "npx -y vite" becomes vite. "/opt/odd/" has no short name,
    // so the name from lsof, weird, is used, and "node --inspect" names no script and stays node.
    // Pids 30 and 31 are left out although their PWD is the root.
    const std::string ps =
        "  10 1 node /work/app/server.mjs PWD=/work/app\n"
        "  20 1 /usr/local/bin/npx -y vite --port 5173 FOO=1 PWD=/work/app\n"
        "  30 1 /Applications/Claude.app/Contents/MacOS/Claude PWD=/work/app\n"
        "  31 1 codex app-server PWD=/work/app\n"
        "  40 1 python3 -m http.server PWD=/work/other\n"
        "  50 1 /opt/odd/ PWD=/work/app\n"
        "  60 1 node --inspect PWD=/work/app\n"
        "  70 1 ruby /work/app/bin/rails s\n";
    // A p line opens a process, c gives its name and n an address. Pid 10 listens on 3000 twice,
    // for IPv4 and IPv6, and gets one row. Bad ports are skipped without losing 9229 of the same
    // process; pid 99 is unknown to ps and "xx" is no pid, so neither gives a row.
    const std::string lsof =
        "p10\ncnode\nn*:3000\nn[::1]:3000\n"
        "p20\ncnode\nn127.0.0.1:5173\n"
        "p30\ncClaude\nn*:4000\n"
        "p31\ncnode\nn*:4001\n"
        "p40\ncPython\nn*:8000\n"
        "p50\ncweird\nn*:7000\n"
        "p60\ncnode\nn*:9229\nnnot-a-port\nn*:70000\n"
        "p70\ncruby\nn*:3000\n"
        "p99\ncghost\nn*:1234\n"
        "pxx\ncnobody\nn*:1\n"
        "\n";
    // Sorted by port and then by pid, so two processes on port 3000 keep a row each. http stays
    // null because this reader sends no requests.
    Json expected = Json::parse(R"([
        {"port": 3000, "pid": 10, "command": "server", "http": null},
        {"port": 3000, "pid": 70, "command": "rails", "http": null},
        {"port": 5173, "pid": 20, "command": "vite", "http": null},
        {"port": 7000, "pid": 50, "command": "weird", "http": null},
        {"port": 9229, "pid": 60, "command": "node", "http": null}])");
    EXPECT_EQ(probe::servers_from(lsof, ps, roots), expected);
    // The listeners alone do not tell which folder they belong to, so an empty ps listing leaves
    // none.
    EXPECT_EQ(probe::servers_from(lsof, "", roots), Json::array());
}

// ---- Whole probes ----

class Probing : public testing::Test {
protected:
    // Puts a git into the search folder that notes its arguments and then becomes the real
    // /usr/bin/git, so its output and exit code are genuine. The file is not written through
    // lookup_.add, hence the separate clearing of the cache.
    Probing() {
        // The git wrapper writes one whole record per run, so that concurrent runs never mix.
        write_script(search_.path() / "git",
                     "r=\"GIT_OPTIONAL_LOCKS=${GIT_OPTIONAL_LOCKS-unset}\"\n"
                     "for a in \"$@\"; do r=\"$r\n$a\"; done\n"
                     "printf '%s\\n--\\n' \"$r\" >> '" + git_log_.string() + "'\n"
                     "exec /usr/bin/git \"$@\"");
        lookup_.programs()->clear_cache();
    }
    // Stops the runtime while the other members still exist; they are destroyed after this body
    // has run.
    ~Probing() override { runtime_.stop(); }

    // Until this is called there is no docker to find. The text in then is shell code that runs
    // after the recording, to print output or to hang.
    void add_docker(const std::string& then = "") { write_recorder(search_.path() / "docker", docker_log_, then); }
    void add_lsof(const std::string& then = "") { write_recorder(search_.path() / "lsof", lsof_log_, then); }
    // Lies outside the search folder and is passed on by its path. A later call rewrites the same
    // file, so ps_program_ stays valid.
    fs::path ps_program(const std::string& then = "") { return write_recorder(home_.path() / "ps", ps_log_, then); }

    // Built anew for each probe and after clearing the cache, so that programs added and timings
    // changed since the last probe take effect.
    probe::Tools tools() {
        lookup_.programs()->clear_cache();
        auto ps = reap::Listing{ps_program_.string(), vesparol_common::system::ps_listing_args(
                                                          vesparol_common::system::programs())};
        return block_on(runtime_, probe::Tools::here(lookup_.programs(), timings_, ps));
    }
    Json probe_with(const fs::path& folder, const std::string& kind = "repo") {
        return block_on(runtime_, probe::probe_with(folder, kind, tools(), lines_.sink()));
    }
    // The git runs, each its GIT_OPTIONAL_LOCKS then its arguments, sorted.
    Runs git_runs() const {
        // The git commands overlap and finish in any order, so the runs are sorted to be
        // comparable.
        auto runs = recorded_runs(git_log_);
        std::sort(runs.begin(), runs.end());
        return runs;
    }
    // What each git run of the probe has to start with. GIT_OPTIONAL_LOCKS=0 keeps git status from
    // taking the index lock just to refresh it, which could disturb a git command the user is
    // running.
    static std::vector<std::string> git(const fs::path& folder, std::vector<std::string> rest) {
        std::vector<std::string> run = {"GIT_OPTIONAL_LOCKS=0", "-c", "core.fsmonitor=false", "-C", folder.string()};
        run.insert(run.end(), rest.begin(), rest.end());
        return run;
    }

    TempHome home_;
    TempHome search_;
    OneFolderLookup lookup_{search_.path()};
    fs::path git_log_ = home_.path() / "git.log";
    fs::path docker_log_ = home_.path() / "docker.log";
    fs::path lsof_log_ = home_.path() / "lsof.log";
    fs::path ps_log_ = home_.path() / "ps.log";
    // Writes the recorder as it is initialised, so home_ and ps_log_ have to be declared above it.
    fs::path ps_program_ = ps_program();
    probe::Timings timings_;
    LineCollector lines_;
    rt::Runtime runtime_;
};

// The task branch has two commits of its own and main has one. In "main...HEAD" the left count is
// main's, so it is behind by 1 and ahead by 2. The untracked file and the edited README make 2
// dirty entries.
TEST_F(Probing, ATaskWorktreeAgainstItsMainWorktreeWithTheSixCommandsAsTheyAre) {
    auto repo = GitRepo::init(home_.path() / "app");
    auto task = repo.add_worktree(home_.path() / "app.worktrees" / "t1", "t1");
    task.commit("task work", "task.txt", "1");
    task.commit("more task work", "task2.txt", "2");
    repo.commit("main moved", "main.txt", "3");
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // probe asks for the status.
    std::ofstream(task.path() / "untracked.txt") << "x";
    std::ofstream(task.path() / "README.md", std::ios::app) << "edited";
    add_docker();
    add_lsof();

    Json result = probe_with(task.path());

    EXPECT_EQ(result["git"], (Json{{"branch", "t1"}, {"base", "main"}, {"main", repo.path().string()},
                                   {"dirty", 2}, {"ahead", 2}, {"behind", 1}}));
    // Listed in sorted order to match git_runs, not in the order of running.
    EXPECT_EQ(git_runs(), (Runs{git(task.path(), {"rev-list", "--left-right", "--count", "main...HEAD"}),
                                git(task.path(), {"rev-parse", "--abbrev-ref", "HEAD"}),
                                git(task.path(), {"status", "--porcelain"}),
                                git(task.path(), {"worktree", "list", "--porcelain"})}));
    const Runs docker = recorded_runs(docker_log_);
    EXPECT_EQ(docker, (Runs{{"ps", "--format", std::string(probe::kDockerTemplate)}}));
    // The check above compares the template with itself and would pass after any edit; the fixed
    // size notices one that changes the length.
    EXPECT_EQ(probe::kDockerTemplate.size(), 113u);
    EXPECT_EQ(recorded_runs(lsof_log_), (Runs{{"-nP", "-iTCP", "-sTCP:LISTEN", "-Fpcn"}}));
    // The e adds each process's environment, where PWD is found, and -ww keeps long lines from
    // being cut before it.
    EXPECT_EQ(recorded_runs(ps_log_), (Runs{{"-A", "e", "-ww", "-o", "pid=,ppid=,command="}}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "kind", "git", "stacks", "servers", "ready", "partial", "ms"}));
    EXPECT_EQ(result["cwd"], task.path().string());
    EXPECT_EQ(result["kind"], "repo");
    EXPECT_EQ(result["partial"], false);
    // When the commands succeed, nothing is logged.
    EXPECT_EQ(lines_.lines(), std::vector<std::string>{});
}

TEST_F(Probing, TheMainWorktreeAndADetachedHeadCountNothing) {
    auto repo = GitRepo::init(home_.path() / "app");
    // The branch and the base are both main, so there is nothing to count between them.
    Json main = probe_with(repo.path());
    EXPECT_EQ(main["git"], (Json{{"branch", "main"}, {"base", "main"}, {"main", repo.path().string()},
                                 {"dirty", 0}, {"ahead", 0}, {"behind", 0}}));

    auto task = repo.add_worktree(home_.path() / "app.worktrees" / "t1", "t1");
    task.commit("task work", "task.txt", "1");
    // For a detached HEAD, git prints the word HEAD as the branch. The commit above would count as
    // one ahead if the probe compared it with main, so 0 shows that it did not.
    task.git({"checkout", "--detach", "HEAD"});
    Json detached = probe_with(task.path());
    EXPECT_EQ(detached["git"]["branch"], "HEAD");
    EXPECT_EQ(detached["git"]["ahead"], 0);
    EXPECT_EQ(detached["git"]["behind"], 0);
    // The log holds the runs of both probes, so this covers the main worktree as well as the
    // detached one.
    for (const auto& run : git_runs()) EXPECT_THAT(run, testing::Not(testing::Contains("rev-list")));
    // Without lsof no listener needs naming, and the process listing is not taken.
    EXPECT_FALSE(fs::exists(ps_log_));
}

// Outside git, the git commands fail and log; docker is absent and says nothing; the stack
// of the folder counts.
TEST_F(Probing, AFolderOutsideGitIsMatchedAlone) {
    // A temporary folder of its own, which belongs to no repository.
    TempHome plain;
    add_lsof();
    Json result = probe_with(plain.path(), "folder");
    EXPECT_TRUE(result["git"].is_null());
    EXPECT_EQ(result["stacks"], Json::array());
    EXPECT_EQ(result["partial"], false);
    const auto lines = lines_.lines();
    // The branch, the status and the worktree list each fail once. There is no fourth line, since
    // without a main worktree there is no base for a count.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    for (const auto& line : lines) {
        EXPECT_THAT(line, testing::StartsWith("[vesparol agent] " + (search_.path() / "git").string() +
                                              " -c core.fsmonitor=false -C " + plain.path().string() + " "));
        EXPECT_THAT(line, testing::HasSubstr(": fatal: not a git repository"));
    }

    // Docker appears after the first probe and is found because tools() clears the cache. The
    // folder is printed with a trailing slash, which the result drops, and the stack in /x is left
    // out.
    add_docker("printf 'site\\t%s/\\t0.0.0.0:8080->80/tcp\\trunning\\nelse\\t/x\\t\\trunning\\n' '" +
               plain.path().string() + "'");
    Json with_docker = probe_with(plain.path(), "folder");
    EXPECT_EQ(with_docker["stacks"], Json::parse(fmt::format(
                                         R"([{{"project":"site","dir":"{}","ports":[8080],"state":"running"}}])",
                                         plain.path().string())));
}

// Even with docker and lsof at hand, a scratch folder that exists, a missing path and a plain file
// each give the full result shape with nothing in it.
TEST_F(Probing, ScratchAMissingFolderAndAFileRunNothing) {
    add_docker();
    add_lsof();
    TempHome plain;
    std::ofstream(plain.path() / "file") << "x";
    for (const auto& [folder, kind] : std::vector<std::pair<fs::path, std::string>>{
             {plain.path(), "scratch"}, {plain.path() / "missing", "folder"}, {plain.path() / "file", "folder"}}) {
        Json result = probe_with(folder, kind);
        // The duration differs from run to run, so it is removed before the comparison.
        result.erase("ms");
        EXPECT_EQ(result, (Json{{"cwd", folder.string()}, {"kind", kind}, {"git", nullptr}, {"stacks", Json::array()},
                                {"servers", Json::array()}, {"ready", false}, {"partial", false}}));
    }
    // A recorder creates its log on its first run, so a missing log means that the program was not
    // started.
    EXPECT_FALSE(fs::exists(git_log_));
    EXPECT_FALSE(fs::exists(docker_log_));
    EXPECT_FALSE(fs::exists(lsof_log_));
    EXPECT_FALSE(fs::exists(ps_log_));
}

TEST_F(Probing, TheRepositorysFileSystemMonitorHookNeverRuns) {
    auto repo = GitRepo::init(home_.path() / "app");
    const fs::path touched = home_.path() / "hook-ran";
    auto hook = write_script(home_.path() / "fsmonitor-hook", "touch '" + touched.string() + "'\nexit 1");
    // Makes the hook part of the repository's own settings, from where git status would start it.
    repo.git({"config", "core.fsmonitor", hook.string()});
    // The hook does run for a git that leaves the setting on.
    repo.git({"status", "--porcelain"});
    // Stops the test if the hook did not run here, because its absence after the probe would then
    // prove nothing.
    ASSERT_TRUE(fs::exists(touched));
    // Clears the trace, so that only a run during the probe could bring it back.
    fs::remove(touched);

    Json result = probe_with(repo.path());
    EXPECT_EQ(result["git"]["branch"], "main");
    EXPECT_FALSE(fs::exists(touched));
}

// The server has no routes and answers 404. That still shows something is serving on the port, so
// ready becomes true; a refused connection leaves http null.
TEST_F(Probing, ServersAreAskedOverHttpAndA404IsAnAnswer) {
    httplib::Server server;
    std::atomic<int> asked{0};
    // Counted before the answer is written: a logger runs after it, when the probe may be done.
    server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
        ++asked;
        // Lets the request go on to the routing, which finds nothing and produces the 404.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Bound before the thread starts, so the port is known by the time it is written into the lsof
    // output.
    const int answering = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    // A port on which nothing listens, although lsof will claim that pid 4243 does.
    const int refusing = vesparol_testkit::unused_loopback_port().value_or(1);

    TempHome plain;
    const std::string folder = plain.path().string();
    // The pids are made up and only have to agree between the two outputs. The ps lines tie them
    // to the folder through the script paths.
    add_lsof(fmt::format("printf 'p4242\\ncnode\\nn127.0.0.1:{}\\np4243\\ncnode\\nn*:{}\\n'", answering, refusing));
    ps_program(fmt::format("printf ' 4242 1 node {0}/server.js\\n 4243 1 node {0}/other.js\\n'", folder));

    Json result = probe_with(plain.path(), "folder");
    Json servers = Json::parse(fmt::format(R"([{{"port":{},"pid":4242,"command":"server","http":404}},
                                               {{"port":{},"pid":4243,"command":"other","http":null}}])",
                                           answering, refusing));
    // Both ports are picked at run time and either may be the lower one, so the expected rows are
    // put into the port order of the result.
    std::sort(servers.begin(), servers.end(), [](const Json& a, const Json& b) { return a["port"] < b["port"]; });
    EXPECT_EQ(result["servers"], servers);
    EXPECT_EQ(result["ready"], true);
    EXPECT_EQ(result["partial"], false);
    EXPECT_EQ(asked.load(), 1);

    // With no time left for the checks, no request goes out.
    timings_.budget = 1ms;
    Json late = probe_with(plain.path(), "folder");
    // The listener is still reported; just its HTTP answer is missing, and partial says that the
    // result is incomplete.
    EXPECT_EQ(late["servers"][0]["http"], nullptr);
    EXPECT_EQ(late["ready"], false);
    EXPECT_EQ(late["partial"], true);
    EXPECT_EQ(asked.load(), 1);

    // listen_after_bind returns only once the server is stopped, so joining first would hang.
    server.stop();
    serving.join();
}

// The command limit is below the budget, so lsof runs into its own limit while the probe as a
// whole still has time left.
TEST_F(Probing, AHangingLsofIsKilledAtItsLimitAndTheProbeEndsWithinItsBudget) {
    timings_.per_command = 500ms;
    timings_.budget = 900ms;
    auto repo = GitRepo::init(home_.path() / "app");
    auto task = repo.add_worktree(home_.path() / "app.worktrees" / "t1", "t1");
    const fs::path pid_file = home_.path() / "lsof-child";
    // The shell starts a child, writes down its pid and waits. Killing the shell alone would leave
    // the child asleep for 300 seconds, so the test can tell whether the whole group is ended.
    add_lsof("sleep 300 & echo $! > '" + pid_file.string() + "'; wait");

    const auto started = std::chrono::steady_clock::now();
    Json result = probe_with(task.path());
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(result["partial"], true);
    EXPECT_EQ(result["servers"], Json::array());
    // A hanging command costs only its own part of the result: what git found is kept.
    EXPECT_EQ(result["git"]["branch"], "t1");
    // The lower bound shows that lsof was given its full 500 ms. The upper one is loose to allow
    // for slow machines, but far below the child's 300 seconds.
    EXPECT_GE(result["ms"].get<int>(), 500);
    EXPECT_LT(took, 5s);
    std::ifstream in(pid_file);
    pid_t child = 0;
    ASSERT_TRUE(in >> child);
    // The child may take a moment to disappear after the kill, so this polls instead of checking
    // once.
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return vesparol_testkit::process_dead(child); }));
}

// Counts the docker runs to see how many probes did real work, as an answer from the cache starts
// no program.
TEST_F(Probing, TheCacheAnswersTheSameFolderAndKindForUnderAMinute) {
    add_docker();
    TempHome plain;
    // Seconds added to a fixed start, so that an entry ages only when the test says so.
    std::atomic<std::int64_t> offset{0};
    const auto base = std::chrono::steady_clock::now();
    probe::Setup setup;
    setup.programs = lookup_.programs();
    setup.log = lines_.sink();
    // Needs no arguments, since the recorder prints nothing here and no lsof exists to give it
    // listeners to name.
    setup.ps = reap::Listing{ps_program_.string(), {}};
    setup.cache = std::make_shared<probe::Cache>([&] { return base + std::chrono::seconds(offset.load()); });
    auto probe_now = [&](const std::string& kind) {
        return block_on(runtime_, probe::probe(plain.path(), kind, setup));
    };

    Json first = probe_now("folder");
    offset = 59;
    // The whole result is compared, its duration included, so it has to be the stored one.
    EXPECT_EQ(probe_now("folder"), first);
    EXPECT_EQ(recorded_runs(docker_log_).size(), 1u);
    // An entry exactly 60 seconds old is no longer used; at 59 it still was.
    offset = 60;
    probe_now("folder");
    EXPECT_EQ(recorded_runs(docker_log_).size(), 2u);
    // The clock has not moved, so the different kind alone causes this run.
    probe_now("repo");
    EXPECT_EQ(recorded_runs(docker_log_).size(), 3u);
    // The other kind replaced the entry.
    probe_now("folder");
    // With an entry for each kind, the folder result stored at 60 seconds would have answered here
    // and the count would have stayed at 3.
    EXPECT_EQ(recorded_runs(docker_log_).size(), 4u);
}

}  // namespace
