// Pruning after a turn, end to end: a real repository with landed task worktrees, sessions on
// a fake adapter working in them, and the workspace's branch setting from a fake workspace.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

#include "agent-host/src/setup.hpp"
#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "agent-host/tests/worktree/worktree_fixture.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "common/proc.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace setup = vesparol_agent_host::setup;
namespace worktree = vesparol_agent_host::agent::worktree;
namespace pb = vesparol_agent_host::pb;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;
using vesparol_agent_host::agent::Json;
using vesparol_agent_host::manager_testing::script_with;
using vesparol_agent_host_tests::TaskRepo;
using vesparol_testkit::Answer;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::GitRepo;

using Paths = std::vector<fs::path>;

// The path without its query. Scripts and request counts go by this, although the request that is
// sent carries a query as well.
constexpr std::string_view kSettingsPath = "/api/collections/settings/records";

// Takes the list by value, so the caller's own stays as it was. Used where several worktrees or
// sessions go in one turn and their order is not promised.
template <class T>
std::vector<T> sorted(std::vector<T> items) {
    std::ranges::sort(items);
    return items;
}

// A settings list answer whose one record is `record`.
Answer one_settings_record(Json record) { return Answer::json({{"items", Json::array({std::move(record)})}}); }
Answer keep_branches(bool keep) { return one_settings_record({{"id", "s1"}, {"git_keep_task_branches", keep}}); }

// Joins a fake codex-acp adapter, a fake workspace that answers the settings request, and the real
// repository in repo_. The session side (runtime_, manager_, open, has_record, closed_ids) comes
// from the base fixture.
class TurnPrune : public vesparol_agent_host::manager_testing::SessionsFixture {
protected:
    void SetUp() override {
        SessionsFixture::SetUp();
        // A skip inside the base SetUp only returns from that function, so without this check the
        // rest would run on a fixture that is half set up.
        if (IsSkipped()) return;
        adapter_ = &fake("codex-acp", script_with(Json::object()));
        source_ = vesparol_testkit::FakeSessionSource::minting(ws_, "u1");
        auto connected = block_on(runtime_, pb::Pb::connect(ws_.address(), source_));
        // A failed connect leaves SetUp here, before *connected is read, and the test body then
        // does not run.
        ASSERT_TRUE(connected) << connected.error();
        pb_ = *connected;
    }

    // Calls manager() before manager_ is read, as the test that uses manager_ directly does too.
    // The result lists the worktree folders that were removed.
    Paths prune(const fs::path& folder) {
        manager();
        return block_on(runtime_, setup::prune_landed_worktrees(folder, pb_, manager_));
    }
    // Three answers are possible: true, false, and nullopt when no boolean could be read. Pruning
    // treats the last two differently, since false deletes branches and nullopt stops the whole
    // prune.
    std::optional<bool> keeps() { return block_on(runtime_, setup::keeps_task_branches(pb_)); }

    // Creates the folder when it is missing, so a path below a worktree such as idle / "src"
    // works. A failed open is recorded as a test failure and gives an empty id, so the missing
    // value is not read.
    std::string session_in(const fs::path& folder) {
        fs::create_directories(folder);
        auto opened = open(codex_, folder);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        return opened ? (*opened)["session_id"].get<std::string>() : std::string();
    }
    // The mark is counted and is no plain flag: after two calls with true, one call with false
    // leaves the session busy, and only the second one frees it.
    void busy(const std::string& id, bool on) { block_on(runtime_, manager_->mark_busy(id, on)); }
    // A lane mark holds the session's folder even while no prompt runs in it.
    void lane(const std::string& id, bool on) { block_on(runtime_, manager_->set_lane(id, on)); }
    std::size_t settings_reads() const { return ws_.requests("GET", kSettingsPath).size(); }
    // git prints nothing and still succeeds when no branch matches, so the output is what tells
    // whether the branch exists.
    bool branch_exists(const std::string& branch) { return !repo_.app.git({"branch", "--list", branch}).empty(); }

    TaskRepo repo_;
    vesparol_testkit::FakeWorkspace ws_;
    std::shared_ptr<vesparol_testkit::FakeSessionSource> source_;
    std::shared_ptr<pb::Pb> pb_;
    FakeAgent* adapter_ = nullptr;
};

TEST_F(TurnPrune, TheBranchSettingIsTheFirstSettingsRecordsBooleanAndNothingElse) {
    ws_.add_collection("settings", {{{"id", "s1"}, {"git_keep_task_branches", true}, {"theme", "dark"}},
                                    {{"id", "s2"}, {"git_keep_task_branches", false}}});
    // The second record says false, so true can only have come from the first.
    EXPECT_EQ(keeps(), true);
    auto sent = ws_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    // The whole target is compared, so asking for more records or more fields than the one needed
    // fails here.
    EXPECT_EQ(sent[0].target,
              "/api/collections/settings/records?page=1&perPage=1&skipTotal=1&fields=git_keep_task_branches");

    struct Case {
        const char* what;
        Answer answer;
        std::optional<bool> expected;
    };
    // Near misses are not converted: the text "true" and the number 1 both give nullopt. A refused
    // request does too, so the caller needs no error path of its own.
    const Case cases[] = {
        {"false", keep_branches(false), false},
        {"no record", Answer::json({{"items", Json::array()}}), std::nullopt},
        {"no field", one_settings_record({{"id", "s1"}}), std::nullopt},
        {"null", one_settings_record({{"git_keep_task_branches", nullptr}}), std::nullopt},
        {"a text", one_settings_record({{"git_keep_task_branches", "true"}}), std::nullopt},
        {"a number", one_settings_record({{"git_keep_task_branches", 1}}), std::nullopt},
        {"a record that is no object", Answer::json({{"items", Json::array({true})}}), std::nullopt},
        {"an answer without items", Answer::json(Json::object()), std::nullopt},
        {"a failed request", vesparol_testkit::error_answer(403, "Only superusers can perform this action."),
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The scripted answer goes before the collection added above, whose first record would
        // otherwise give true in each case.
        ws_.script("GET", std::string(kSettingsPath), c.answer);
        EXPECT_EQ(keeps(), c.expected) << c.what;
    }
}

TEST_F(TurnPrune, AnIdleSessionLosesItsLandedWorktreeWhileBusyAndLaneSessionsKeepTheirs) {
    ws_.script_default("GET", std::string(kSettingsPath), keep_branches(false));
    fs::path idle = repo_.landed_task("feature/idle");
    fs::path working = repo_.landed_task("feature/working");
    fs::path laned = repo_.landed_task("feature/laned");
    // This session works below the top of its worktree and must still be found and closed when the
    // worktree goes.
    std::string in_idle = session_in(idle / "src");
    std::string in_working = session_in(working);
    std::string in_laned = session_in(laned);
    // A session in the main checkout, idle like the first one. It must outlive both prunes,
    // because its folder is no task worktree.
    std::string in_main = session_in(repo_.main_path);
    busy(in_working, true);
    lane(in_laned, true);

    // What the reaper is handed is exactly what went.
    EXPECT_EQ(prune(repo_.main_path), Paths{idle});
    EXPECT_FALSE(fs::exists(idle));
    EXPECT_FALSE(branch_exists("feature/idle"));
    // The record is filed under the branch name with its slash turned into a dash, so feature/idle
    // is looked up as feature-idle. It has to go with the worktree, or later turns would keep
    // asking for the setting.
    EXPECT_FALSE(fs::exists(repo_.landed("feature-idle")));
    EXPECT_EQ(closed_ids(*adapter_), std::vector<std::string>{in_idle}) << "closed in its adapter";
    EXPECT_FALSE(has_record(in_idle));
    for (const auto& kept : {in_working, in_laned, in_main}) EXPECT_TRUE(has_record(kept)) << kept;
    EXPECT_TRUE(fs::exists(working));
    EXPECT_TRUE(fs::exists(laned));
    EXPECT_TRUE(fs::exists(repo_.landed("feature-working")));

    // Once the prompt ended and the lane moved on, a later turn (in another of its folders)
    // takes them too.
    busy(in_working, false);
    lane(in_laned, false);
    // The folder this prune starts from is itself one of the two it removes.
    EXPECT_EQ(sorted(prune(working)), sorted(Paths{working, laned}));
    EXPECT_EQ(sorted(closed_ids(*adapter_)), sorted(std::vector<std::string>{in_idle, in_working, in_laned}));
    EXPECT_TRUE(has_record(in_main));
    EXPECT_FALSE(worktree::has_landed(repo_.main_path));

    // With no landed record left, a turn costs no request.
    ws_.clear_requests();
    EXPECT_EQ(prune(repo_.main_path), Paths{});
    EXPECT_EQ(ws_.requests().size(), 0u);
}

TEST_F(TurnPrune, WhatARemovedWorktreesTaskLeftRunningIsStoppedButWhatAKeptOneRunsIsNot) {
    namespace proc = vesparol_common::proc;
    ws_.script_default("GET", std::string(kSettingsPath), keep_branches(false));
    fs::path idle = repo_.landed_task("feature/idle");
    fs::path working = repo_.landed_task("feature/working");
    session_in(idle);
    busy(session_in(working), true);
    // The fake adapter's own process, taken from its latest start, so that the end of the test can
    // show it survived.
    const pid_t adapter = adapter_->starts().back()["pid"].get<pid_t>();

    // What a task started in each worktree, carrying the marker an adapter's children inherit.
    auto left_in = [](const fs::path& folder) {
        // After -c and its script, "left-behind" becomes $0 and the path $1. No working directory
        // is set here, so that argument is what ties the process to the worktree. The trailing
        // colon gives the shell something to do after sleep, so it stays alive with the path on
        // its command line instead of turning into sleep.
        proc::SpawnRequest spawn{.program = "/bin/sh",
                                 .args = {"-c", "sleep 300; :", "left-behind", (folder / "server").string()},
                                 .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "VESPAROL_AGENT_HOST=1"}};
        auto started = proc::spawn(spawn);
        EXPECT_TRUE(started.has_value());
        return started ? started->pid : pid_t{-1};
    };
    const pid_t in_idle = left_in(idle);
    const pid_t in_working = left_in(working);
    // A failed spawn gives -1 and must stop the test here: kill(-in_idle, ...) would then signal
    // process 1, and waitpid(-1, ...) would wait for just any child.
    ASSERT_GT(in_idle, 0);
    ASSERT_GT(in_working, 0);

    EXPECT_EQ(prune(repo_.main_path), Paths{idle});
    // Stopping the processes goes on apart from prune. Without this wait the checks on the
    // survivors could pass merely because the reap had not reached them yet.
    block_on(runtime_, manager_->reaps_ended());

    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return vesparol_testkit::process_dead(in_idle); }));
    // If the stop did not work, this keeps the waitpid below from blocking until the sleep of 300
    // seconds ends. The status then shows SIGKILL, so the check for SIGTERM still fails as it
    // should.
    if (!vesparol_testkit::process_dead(in_idle)) ::kill(-in_idle, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(in_idle, &status, 0), in_idle);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The reap is over: what still runs now is what it left alone.
    EXPECT_FALSE(vesparol_testkit::process_dead(in_working)) << "its worktree stayed";
    EXPECT_FALSE(vesparol_testkit::process_dead(adapter)) << "the adapter is never reaped";
    ::kill(-in_working, SIGKILL);  // its group, its sleep included
    EXPECT_EQ(::waitpid(in_working, &status, 0), in_working);
}

TEST_F(TurnPrune, OnlyMergedWorktreesThatNoSessionInUseHoldsGo) {
    ws_.script_default("GET", std::string(kSettingsPath), keep_branches(false));
    fs::path moved_on = repo_.landed_task("moved-on");
    // The new commit puts the branch ahead of what landed, so removing the worktree now would drop
    // work that is not merged.
    GitRepo::at(moved_on).commit("after landing");
    fs::path edited = repo_.landed_task("edited");
    // A change that is not committed: the branch itself is still merged, and only the state of the
    // files speaks against removal.
    std::ofstream(edited / "README.md", std::ios::trunc) << "edited\n";
    fs::path x = repo_.landed_task("x");
    fs::path xy = repo_.landed_task("xy");
    // The busy session sits in x/sub and holds x, but not its neighbour xy, although the two names
    // begin alike.
    busy(session_in(x / "sub"), true);
    // An idle session does not protect its worktree, so xy goes together with this session.
    session_in(xy);

    // Old and merged inside the worktrees folder: goes while something has landed.
    auto old = repo_.task("", "old");
    // In a linked worktree .git is a file, and its write time serves as the age of the worktree.
    // Here it is set back 25 hours.
    fs::last_write_time(old.path / ".git", fs::file_time_type::clock::now() - 25h);
    // The same outside it, and a lane between tasks: never, without a landed record.
    GitRepo outside = repo_.app.add_worktree(repo_.root / "outside", "outside");
    fs::last_write_time(outside.path() / ".git", fs::file_time_type::clock::now() - 25h);
    auto lane_worktree = worktree::ensure_lane(repo_.main_path, "lane-one");
    ASSERT_TRUE(lane_worktree) << lane_worktree.error();
    fs::last_write_time(lane_worktree->path / ".git", fs::file_time_type::clock::now() - 25h);

    // xy goes because it landed, and old because of its age. The five that stay each have another
    // reason to.
    EXPECT_EQ(sorted(prune(repo_.main_path)), sorted(Paths{xy, old.path}));
    for (const auto& stays : {moved_on, edited, x, outside.path(), lane_worktree->path})
        EXPECT_TRUE(fs::exists(stays)) << stays;
    EXPECT_TRUE(fs::exists(repo_.landed("moved-on"))) << "commits after the landing keep the record";
    EXPECT_TRUE(fs::exists(repo_.landed("edited")));
    std::ifstream kept_edit(edited / "README.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_edit), {}), "edited\n") << "a person's edit is never lost";
}

TEST_F(TurnPrune, WithoutLandedRecordsNothingIsAskedAndNothingGoes) {
    // The setting would allow removal, so the empty results below come from the missing landed
    // records and not from the answer.
    ws_.script_default("GET", std::string(kSettingsPath), keep_branches(false));
    auto old = repo_.task("", "old");
    fs::last_write_time(old.path / ".git", fs::file_time_type::clock::now() - 25h);
    session_in(old.path);

    EXPECT_EQ(prune(repo_.main_path), Paths{});
    EXPECT_EQ(prune(old.path), Paths{});
    fs::create_directories(repo_.root / "plain");
    EXPECT_EQ(prune(repo_.root / "plain"), Paths{}) << "not a repository";
    // A folder that does not exist gives an empty result as well, not an exception.
    EXPECT_EQ(prune(repo_.root / "missing"), Paths{});
    EXPECT_TRUE(fs::exists(old.path));
    EXPECT_EQ(ws_.requests().size(), 0u);
    EXPECT_TRUE(closed_ids(*adapter_).empty());
}

TEST_F(TurnPrune, TheBranchSettingDecidesTheBranchAndAnUnreadableOneStopsEverything) {
    struct Case {
        const char* what;
        Answer answer;
        bool removed;
        bool branch_stays;
    };
    // With true the worktree and its record go and the branch stays; with false all three go.
    // Without a readable boolean nothing goes, as a guess of false could delete a branch somebody
    // wants to keep.
    const Case cases[] = {
        {"kept", keep_branches(true), true, true},
        {"not-kept", keep_branches(false), true, false},
        {"missing", one_settings_record({{"id", "s1"}}), false, true},
        {"unreadable", vesparol_testkit::error_answer(500, "Something went wrong."), false, true},
    };
    for (const auto& c : cases) {
        // A repository for each case, so a record left standing by "missing" cannot show up in the
        // prune of "unreadable".
        TaskRepo repo;
        const std::string branch = std::string("task/") + c.what;
        fs::path landed = repo.landed_task(branch);
        ws_.script("GET", std::string(kSettingsPath), c.answer);
        std::string id = session_in(landed);
        // Cleared after the session was opened, so the count of one below covers the prune alone.
        ws_.clear_requests();

        EXPECT_EQ(prune(repo.main_path), c.removed ? Paths{landed} : Paths{}) << c.what;
        EXPECT_EQ(settings_reads(), 1u) << c.what;
        EXPECT_EQ(fs::exists(landed), !c.removed) << c.what;
        // leaf_of gives the name a branch's record is filed under, the same mapping that the other
        // tests write out by hand.
        EXPECT_EQ(fs::exists(repo.landed(worktree::leaf_of(branch))), !c.removed) << c.what;
        EXPECT_EQ(!repo.app.git({"branch", "--list", branch}).empty(), c.branch_stays) << c.what;
        EXPECT_EQ(has_record(id), !c.removed) << c.what << ": the session goes with its worktree only";
    }
}

TEST_F(TurnPrune, ADetachedMainCheckoutStopsPruningAfterTheSettingWasRead) {
    ws_.script_default("GET", std::string(kSettingsPath), keep_branches(false));
    fs::path landed = repo_.landed_task("feature/x");
    // With HEAD detached the main checkout is on no branch, so the worktree stays although the
    // setting would let it go.
    repo_.app.git({"checkout", "--quiet", "--detach"});
    EXPECT_EQ(prune(landed), Paths{});
    EXPECT_TRUE(fs::exists(landed));
    EXPECT_EQ(settings_reads(), 1u);
}

TEST_F(TurnPrune, TheLastLookKeepsAWorktreeInWhichAHeldSessionWorksByThen) {
    fs::path x = repo_.landed_task("x");
    fs::path xy = repo_.landed_task("xy");
    std::string id = session_in(x / "deep" / "er");
    manager();
    // The returned check is made once and asked again after each change below. It has to follow
    // the manager's state at the time of the question, not a copy from when it was made.
    auto still_held = setup::held_by_sessions(manager_);
    // The check is asked about canonical paths, which can differ from x and xy when the temporary
    // folder is itself reached through a symlink.
    const fs::path rx = fs::canonical(x);
    const fs::path rxy = fs::canonical(xy);

    EXPECT_FALSE(still_held(rx)) << "an idle session holds nothing";
    busy(id, true);
    busy(id, true);
    EXPECT_TRUE(still_held(rx));
    EXPECT_FALSE(still_held(rxy)) << "whole components: x/deep is not inside xy";
    busy(id, false);
    EXPECT_TRUE(still_held(rx)) << "one of two prompts still runs";
    busy(id, false);
    EXPECT_FALSE(still_held(rx));
    lane(id, true);
    EXPECT_TRUE(still_held(rx)) << "a warm lane holds its folder";
    block_on(runtime_, manager_->close_session(id));
    EXPECT_FALSE(still_held(rx)) << "a closed session holds nothing";

    // A session held through a path that is not canonical holds the worktree all the same.
    std::string linked = session_in(repo_.root / "link-to-xy");
    // The session was opened while this was a plain folder. fs::remove takes it away because it is
    // empty, and a symlink to xy replaces it, so the check must resolve the session's path when
    // asked and not rely on what it was at opening.
    fs::remove(repo_.root / "link-to-xy");
    fs::create_directory_symlink(xy, repo_.root / "link-to-xy");
    busy(linked, true);
    EXPECT_TRUE(still_held(rxy));
}

}  // namespace
