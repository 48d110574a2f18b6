/*
 * Runs the pruning of task worktrees against a real temporary repository and checks what
 * disappears: folder, branch and landed record. A worktree can go for two reasons: a landed record
 * that still matches its branch, or a merged branch whose worktree has been idle too long inside
 * the worktrees folder. Session folders hold back the second kind, busy folders the first. The
 * time is passed in, so ages are set by backdating each worktree's .git file. The returned list of
 * paths is compared with what is left on disk.
 */
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "agent-host/src/worktree/worktree.hpp"
#include "agent-host/tests/worktree/worktree_fixture.hpp"

namespace worktree = vesparol_agent_host::agent::worktree;
namespace fs = std::filesystem;
using vesparol_testkit::GitRepo;

namespace {

using Paths = std::vector<fs::path>;

class PruneTest : public vesparol_agent_host_tests::WorktreeFixture {
protected:
    // A task worktree without commits of its own whose .git file is `age` old.
    fs::path aged_task(const std::string& branch, std::chrono::seconds age) {
        auto t = task("", branch);
        // The age is read from this file's modification time. A negative age puts it in the
        // future.
        fs::last_write_time(t.path / ".git", now - age);
        return t.path;
    }
    static std::string leaf(const std::string& branch) { return worktree::leaf_of(branch); }
    static void write(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    bool branch_exists(const std::string& branch) { return !app.git({"branch", "--list", branch}).empty(); }
    // Passes the fixture's `now`, the same reading that `aged_task` subtracts from, so an age of
    // exactly the limit does not drift while git runs. The last-look callback is left empty.
    Paths prune(const Paths& sessions = {}, const Paths& busy = {}, bool keep = false) {
        return worktree::prune_idle(main_path, sessions, busy, keep, {}, now);
    }

    fs::file_time_type now = fs::file_time_type::clock::now();
};

TEST_F(PruneTest, HasLandedFollowsTheLandedRecords) {
    EXPECT_FALSE(worktree::has_landed(main_path));
    fs::path wt = landed_task("feature/x");
    EXPECT_TRUE(worktree::has_landed(wt));
    // The record lies in the git folder shared by all worktrees, so the main checkout and the
    // worktree give the same answer.
    EXPECT_TRUE(worktree::has_landed(main_path));
    EXPECT_EQ(prune(), Paths{wt});
    EXPECT_FALSE(worktree::has_landed(main_path));
    EXPECT_FALSE(worktree::has_landed(root)) << "not a repository";
}

TEST_F(PruneTest, ALandedWorktreeGoesWithItsRecordButNotItsHistory) {
    fs::path wt = landed_task("feature/x");
    EXPECT_EQ(prune({wt}, {}), Paths{wt}) << "an idle session does not protect a landed worktree";
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_FALSE(branch_exists("feature/x"));
    EXPECT_FALSE(fs::exists(landed("feature-x")));
    EXPECT_TRUE(fs::exists(history("feature-x")));
    // The one left is the main checkout, which git lists as a worktree too.
    EXPECT_EQ(worktree_count(), 1u);
}

TEST_F(PruneTest, KeptBranchesStay) {
    fs::path wt = landed_task("feature/x");
    EXPECT_EQ(prune({}, {}, true), Paths{wt});
    EXPECT_TRUE(branch_exists("feature/x"));
    // Keeping branches spares the branch alone; the folder and the landed record still go.
    EXPECT_FALSE(fs::exists(landed("feature-x")));
}

TEST_F(PruneTest, WhatCannotGoSafelyStays) {
    fs::path more = landed_task("more");
    // Moves the branch past the commit named in its landed record, so the record no longer covers
    // all of its work.
    GitRepo::at(more).commit("after landing");
    fs::path notes = landed_task("notes");
    write(notes / "notes.txt", "a person's notes\n");
    fs::path edited = landed_task("edited");
    write(edited / "README.md", "edited\n");

    EXPECT_EQ(prune(), Paths{});
    EXPECT_TRUE(fs::exists(landed("more"))) << "commits after the landing keep the record";
    EXPECT_TRUE(fs::exists(notes / "notes.txt")) << "untracked files are never deleted";
    EXPECT_TRUE(fs::exists(edited / "README.md"));
    // The main checkout and the three worktrees that stayed.
    EXPECT_EQ(worktree_count(), 4u);
}

TEST_F(PruneTest, BusyFoldersProtectLandedWorktreesByWholeComponents) {
    fs::path x = landed_task("x");
    fs::path xy = landed_task("xy");
    fs::create_directories(x / "sub");
    // "x/sub" lies inside "x" and protects it. "xy" merely starts with the same letter, so a plain
    // text prefix check would wrongly keep it. A busy folder that does not exist does no harm.
    EXPECT_EQ(prune({}, {x / "sub", root / "gone"}), Paths{xy});
    EXPECT_TRUE(fs::exists(x));
    EXPECT_EQ(prune({}, {}), Paths{x});
}

TEST_F(PruneTest, OldMergedWorktreesInsideTheWorktreesFolderGo) {
    using namespace std::chrono_literals;
    fs::path old = aged_task("old", 25h);
    // Exactly at the limit is still kept: a task worktree has to be older than the limit, whereas
    // a lane in the table is retired on reaching it.
    fs::path at_limit = aged_task("at-limit", worktree::kIdleAge);
    fs::path young = aged_task("young", 1h);
    fs::path future = aged_task("future", -1h);
    fs::path unmerged = aged_task("unmerged", 25h);
    GitRepo::at(unmerged).commit("not on main");
    // Outside the worktrees folder only a landed record makes a worktree go.
    GitRepo outside = app.add_worktree(root / "outside", "outside");
    fs::last_write_time(outside.path() / ".git", now - 25h);
    // Lanes between tasks are detached and never pruned here.
    auto lane = worktree::ensure_lane(main_path, "lane-one");
    ASSERT_TRUE(lane);
    fs::last_write_time(lane->path / ".git", now - 25h);

    fs::create_directories(old / "deep" / "er");
    // "ol" is a text prefix of "old" but another folder, so a session there must not protect
    // "old".
    fs::create_directories(worktrees / "ol");
    EXPECT_EQ(prune({old / "deep" / "er"}), Paths{}) << "a session protects an old worktree";
    EXPECT_EQ(prune({worktrees / "ol"}), Paths{old});
    EXPECT_FALSE(branch_exists("old"));
    EXPECT_TRUE(fs::exists(at_limit));
    // Eight before the prune: the main checkout, five aged tasks, the outside one and the lane.
    // Only "old" went.
    EXPECT_EQ(worktree_count(), 7u);
}

TEST_F(PruneTest, TheLastLookBeforeARemovalKeepsWhatItCallsHeld) {
    fs::path held = landed_task("held");
    fs::path free = landed_task("free");
    fs::path busy = landed_task("busy");
    fs::path moved_on = landed_task("moved-on");
    GitRepo::at(moved_on).commit("after landing");

    Paths asked;
    auto still_held = [&](const fs::path& worktree) {
        asked.push_back(worktree);
        return worktree == held;
    };
    // Of the four landed worktrees, "busy" is held back by its folder, "moved-on" by its newer
    // commit and "held" by the callback, which leaves "free".
    EXPECT_EQ(worktree::prune_idle(main_path, {}, {busy}, false, still_held, now), Paths{free});
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(landed("held"))) << "a kept worktree keeps its record for a later run";
    EXPECT_TRUE(branch_exists("held"));
    // Asked only for what would otherwise go: not for the protected one, nor for the one whose
    // branch moved on.
    std::ranges::sort(asked);
    Paths would_go{held, free};
    // Both lists are sorted because the order in which worktrees are visited is not part of what
    // is checked.
    std::ranges::sort(would_go);
    EXPECT_EQ(asked, would_go);

    // Without the callback the kept record does its work and "held" goes on this run.
    EXPECT_EQ(prune({}, {busy}), Paths{held});
}

TEST_F(PruneTest, ADetachedMainCheckoutStopsPruning) {
    fs::path wt = landed_task("feature/x");
    app.git({"checkout", "--quiet", "--detach"});
    // A detached main checkout names no branch to compare with, so even a landed worktree is left
    // alone.
    EXPECT_EQ(prune(), Paths{});
    EXPECT_TRUE(fs::exists(wt));
    EXPECT_EQ(worktree::prune_idle(root, {}, {}, false), Paths{}) << "not a repository";
}

}  // namespace
