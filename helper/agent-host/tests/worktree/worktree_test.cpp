/*
 * Exercises the worktree code against real git repositories in a temporary home, after a few pure
 * checks of the branch name rule, the porcelain parser and the JSON form. The git tests ask for a
 * task's worktree or a lane and then inspect the result with git itself. Refusals come back as
 * error values, and most are compared word for word, so changing a message means changing it here
 * too. The lane tests share a fixture that starts with one detached lane, and they move it from
 * branch to branch before checking when it may be switched, called settled or removed.
 */
#include "agent-host/src/worktree/worktree.hpp"

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <gtest/gtest.h>

#include "agent-host/tests/worktree/worktree_fixture.hpp"
#include "common/files.hpp"

namespace worktree = vesparol_agent_host::agent::worktree;
namespace fs = std::filesystem;
using vesparol_agent_host_tests::WorktreeFixture;
using vesparol_testkit::GitRepo;

namespace {

void write_file(const fs::path& path, const std::string& content) {
    // The stream closes on return, so the content is on disk before git or the code under test
    // looks at the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison and not as an exception.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ValidBranch, FollowsTheNamingRule) {
    struct Case {
        std::string name;
        bool usable;
    };
    // The length limit is checked on both sides: 120 characters pass and 121 fail. The rule is
    // stricter than git's own, which would accept "a@b" or a name with non-ASCII letters.
    const std::vector<Case> cases{
        {"feature/ABC-12_fix.2", true}, {"a", true}, {std::string(120, 'x'), true},
        {"", false}, {std::string(121, 'x'), false}, {"a..b", false}, {"a//b", false}, {"x.lock", false},
        {"-x", false}, {".x", false}, {"/x", false}, {"x/", false}, {"x.", false}, {"caf\xc3\xa9", false},
        {"a b", false}, {"a~1", false}, {"a^1", false}, {"a:b", false}, {"a?", false}, {"a*", false},
        {"a[1]", false}, {"a\\b", false}, {"a@b", false}, {"a\tb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(worktree::valid_branch(c.name), c.usable) << c.name;
}

TEST(ParseWorktrees, ReadsPathsAndShortBranches) {
    // Each part covers one irregularity: a branch line before any worktree line is dropped, the
    // first entry has CRLF line ends, the second is detached and so has an empty branch, and the
    // third ends without a blank line and carries an extra attribute.
    std::string porcelain =
        "branch refs/heads/ignored\n"
        "worktree /src/app\r\nHEAD 1111\r\nbranch refs/heads/main\r\n\r\n"
        "worktree /src/app.worktrees/lane-1\nHEAD 2222\ndetached\n\n"
        "worktree /src/app.worktrees/feature-x\nHEAD 3333\nbranch refs/heads/feature/x\nlocked\n";
    auto entries = worktree::parse_worktrees(porcelain);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "/src/app");
    EXPECT_EQ(entries[0].branch, "main");
    EXPECT_EQ(entries[1].branch, "");
    EXPECT_EQ(entries[2].path, "/src/app.worktrees/feature-x");
    // Only the "refs/heads/" prefix is cut off; the slash inside the branch name stays.
    EXPECT_EQ(entries[2].branch, "feature/x");
}

TEST(TaskWorktreeJson, KeepsItsKeyOrder) {
    worktree::TaskWorktree t{.path = "/src/app.worktrees/x", .branch = "x", .base = "main", .main = "/src/app",
                             .created = true};
    // The whole text is compared, so a reordered, renamed or added key fails here.
    EXPECT_EQ(t.to_json().dump(),
              R"({"path":"/src/app.worktrees/x","branch":"x","base":"main","main":"/src/app","created":true})");
}

using WorktreeGit = WorktreeFixture;

TEST_F(WorktreeGit, CommonDirIsAbsoluteFromTheCheckoutAndFromAWorktree) {
    // In the main checkout git answers ".git", relative to the folder it ran in.
    EXPECT_EQ(worktree::common_dir(main_path), common());
    // The trailing "." must not survive into the result, or equal folders would compare as
    // different paths.
    EXPECT_EQ(worktree::common_dir(main_path / "."), common());
    auto t = task("", "feature/x");
    // A linked worktree has a .git file instead of a folder. The answer must still be the main
    // checkout's folder, since the landed records and the script are kept there for all worktrees.
    EXPECT_EQ(worktree::common_dir(t.path), common());
}

TEST_F(WorktreeGit, AFailedGitCallShowsItsArgumentsAndTrimmedError) {
    // The temporary root lies above the checkout and is not a repository, so git itself fails.
    auto listed = worktree::worktrees(root);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("git worktree list --porcelain failed: fatal: not a git repository"))
        << listed.error();
    // Git ends its message with a newline, which has to be trimmed before the text goes into an
    // error.
    EXPECT_FALSE(listed.error().ends_with("\n"));
}

TEST_F(WorktreeGit, EnsureMakesAWorktreeBesideTheCheckoutAndReusesIt) {
    auto made = worktree::ensure(main_path, "", "feature/login");
    ASSERT_TRUE(made) << made.error();
    // The slash in the branch becomes a dash in the folder name, while the branch itself keeps its
    // slash.
    EXPECT_EQ(made->path, worktrees / "feature-login");
    EXPECT_EQ(made->branch, "feature/login");
    EXPECT_EQ(made->base, "main");
    EXPECT_EQ(made->main, main_path);
    EXPECT_TRUE(made->created);
    EXPECT_EQ(GitRepo::at(made->path).git({"symbolic-ref", "--short", "HEAD"}), "feature/login");
    // A new branch starts at the commit the main checkout is on.
    EXPECT_EQ(GitRepo::at(made->path).head(), app.head());

    // From the worktree itself too, the same worktree comes back.
    auto again = worktree::ensure(made->path, "", "feature/login");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->path, made->path);
    EXPECT_FALSE(again->created);
}

TEST_F(WorktreeGit, ATakenFolderNameGetsACounter) {
    fs::create_directories(worktrees);
    // Anything at the wanted path counts as taken, even a plain file, so the folder gets "-2".
    write_file(worktrees / "feature-login", "a plain file\n");
    auto made = worktree::ensure(main_path, "", "feature/login");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, worktrees / "feature-login-2");
    fs::create_directories(worktrees / "feature-other");
    fs::create_directories(worktrees / "feature-other-2");
    // With the plain name and "-2" both taken, counting goes on to "-3".
    EXPECT_EQ(task("", "feature/other").path, worktrees / "feature-other-3");
}

TEST_F(WorktreeGit, TheCardsWorktreeUnderAnOlderBranchNameIsReused) {
    auto old = task("abc-12", "abc-12-old-title");
    auto made = worktree::ensure(main_path, "abc-12", "abc-12-new-title");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, old.path);
    // The worktree is found by its card key, so the caller gets the old branch back and must use
    // the returned name, not the one it asked for.
    EXPECT_EQ(made->branch, "abc-12-old-title");
    EXPECT_FALSE(made->created);

    // The key must be followed by "-": abc-1 is another card.
    auto other = worktree::ensure(main_path, "abc-1", "abc-1-title");
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->created);
    EXPECT_EQ(other->branch, "abc-1-title");
}

TEST_F(WorktreeGit, AnExistingBranchIsCheckedOutRatherThanMade) {
    std::string base = app.head();
    app.branch("feature/x");
    GitRepo::at(main_path).git({"checkout", "--quiet", "feature/x"});
    std::string tip = app.commit("work on x");
    // The main checkout has to leave feature/x first, because a task's branch that is checked out
    // there is refused.
    app.git({"checkout", "--quiet", "main"});
    auto made = worktree::ensure(main_path, "", "feature/x");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(GitRepo::at(made->path).head(), tip);
    // Guards the check above: if tip and base were equal, a branch made afresh from main would
    // pass as well.
    EXPECT_NE(tip, base);
}

TEST_F(WorktreeGit, AnOlderBranchOfTheCardIsCheckedOutInsteadOfANewOne) {
    // Here the card has a branch but no worktree yet, so the older branch gets one and the folder
    // is named after it.
    app.branch("abc-7-first-title");
    auto made = worktree::ensure(main_path, "abc-7", "abc-7-second-title");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->branch, "abc-7-first-title");
    EXPECT_EQ(made->path, worktrees / "abc-7-first-title");
    // Git fails on a ref that does not exist and the helper turns that into an exception, so the
    // throw proves that the second branch was not made.
    EXPECT_THROW(app.git({"rev-parse", "--verify", "refs/heads/abc-7-second-title"}), std::runtime_error);
}

TEST_F(WorktreeGit, AWorktreeWhoseFolderIsGoneIsMadeAgain) {
    auto old = task("", "feature/x");
    // Deleting the folder by hand leaves git's own entry for the worktree behind. Ensure has to
    // get past that stale entry and use the same path again, without adding a counter.
    fs::remove_all(old.path);
    auto made = worktree::ensure(main_path, "", "feature/x");
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->created);
    EXPECT_EQ(made->path, old.path);
    EXPECT_TRUE(fs::is_directory(made->path));
}

TEST_F(WorktreeGit, RefusesWhatCannotBeWorkedOnAndCreatesNothing) {
    struct Case {
        std::string key, branch, checkout, message;
    };
    const std::string at = main_path.string();
    // Each row names the state of the main checkout and the refusal it leads to. A bad key is
    // reported with the branch name, as in the second row. In the last row key abc-3 leads to the
    // older branch abc-3-old, and that is the one found in the main checkout.
    const std::vector<Case> cases{
        {"", "bad..name", "main", R"(not a usable branch name: "bad..name")"},
        {"bad key", "fine", "main", R"(not a usable branch name: "fine")"},
        {"", "feature/x", "--detach", at + " is on a detached HEAD, so there is no branch to work from"},
        {"", "feature/x", "feature/x", "the task's branch feature/x is checked out in " + at + " itself"},
        {"abc-3", "abc-3-new", "abc-3-old", "the task's branch abc-3-old is checked out in " + at + " itself"},
    };
    for (const auto& c : cases) {
        if (c.checkout == "--detach") app.git({"checkout", "--quiet", "--detach"});
        else app.git({"checkout", "--quiet", "-B", c.checkout});
        auto made = worktree::ensure(main_path, c.key, c.branch);
        ASSERT_FALSE(made) << c.branch;
        EXPECT_EQ(made.error(), c.message);
        // A refusal must come before anything is created, so not even the parent folder may exist.
        EXPECT_FALSE(fs::exists(worktrees)) << c.branch;
        EXPECT_EQ(worktree_count(), 1u);
    }
}

// The landing script's installer.

TEST_F(WorktreeGit, InstallsTheScriptInTheCommonFolder) {
    auto t = task("", "feature/x");
    fs::path script = common() / "vesparol" / "land.sh";
    EXPECT_EQ(worktree::install_land_script(t.path), script);
    std::string text = read_file(script);
    EXPECT_EQ(text, vesparol_agent_host::embedded::land_sh());
    EXPECT_TRUE(text.starts_with("#!/bin/sh\n"));
    auto perms = fs::status(script).permissions();
    // Nobody gets execute permission, so the script has to be started through a shell.
    EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), fs::perms::none);
}

TEST_F(WorktreeGit, AChangedScriptIsReplacedAndAnIdenticalOneLeftAlone) {
    auto script = worktree::install_land_script(main_path);
    ASSERT_TRUE(script) << script.error();
    std::string changed(vesparol_agent_host::embedded::land_sh());
    // Flips one bit in the middle. The length stays the same, so comparing sizes alone would miss
    // the change.
    changed[changed.size() / 2] ^= 1;
    write_file(*script, changed);
    std::ifstream reader(*script, std::ios::binary);  // a landing that started with the old text

    ASSERT_TRUE(worktree::install_land_script(main_path));
    EXPECT_EQ(read_file(*script), vesparol_agent_host::embedded::land_sh());
    std::string seen{std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()};
    // The reader was opened before the replacement and reads only now. It still sees the old text,
    // so the new script must arrive as a new file put in place of the old one. Overwriting in
    // place would change a script that a shell is still reading.
    EXPECT_EQ(seen, changed);

    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // Two hours back, so that even a rewrite with the same text would show in the modification
    // time.
    fs::last_write_time(*script, old_time);
    struct stat before {};
    ASSERT_EQ(::stat(script->c_str(), &before), 0);
    ASSERT_TRUE(worktree::install_land_script(main_path));
    struct stat after {};
    ASSERT_EQ(::stat(script->c_str(), &after), 0);
    // The same inode and the same time together show that the file was neither replaced nor
    // written.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(fs::last_write_time(*script), old_time);
}

TEST_F(WorktreeGit, AnUnwritableScriptFolderFailsWithItsName) {
    fs::create_directories(common());
    // A plain file where the folder should be makes the script impossible to install, and ensure
    // then fails as a whole. Only the start of the message is compared, because the system's
    // reason follows it.
    write_file(common() / "vesparol", "not a folder\n");
    auto made = worktree::ensure(main_path, "", "feature/x");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("cannot write " + (common() / "vesparol").string() + ": ")) << made.error();
}

// Warm lanes' worktrees.

TEST_F(WorktreeGit, EnsureLaneMakesADetachedWorktreeAtTheBase) {
    auto lane = worktree::ensure_lane(main_path, "lane-cbf29ce48422");
    ASSERT_TRUE(lane) << lane.error();
    EXPECT_EQ(lane->path, worktrees / "lane-cbf29ce48422");
    EXPECT_EQ(lane->branch, "");
    EXPECT_EQ(lane->base, "main");
    EXPECT_TRUE(lane->created);
    EXPECT_EQ(GitRepo::at(lane->path).head(), app.head());
    // On a detached HEAD this git call fails, and the helper throws.
    EXPECT_THROW(GitRepo::at(lane->path).git({"symbolic-ref", "HEAD"}), std::runtime_error);
    // Making a lane installs the landing script too, just as making a task worktree does.
    EXPECT_TRUE(fs::exists(common() / "vesparol" / "land.sh"));

    auto again = worktree::ensure_lane(main_path, "lane-cbf29ce48422");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->path, lane->path);
    EXPECT_FALSE(again->created);
}

TEST_F(WorktreeGit, ALaneWhoseFolderWasDeletedIsMadeAgain) {
    auto lane = worktree::ensure_lane(main_path, "lane-one");
    ASSERT_TRUE(lane) << lane.error();
    fs::remove_all(lane->path);
    auto again = worktree::ensure_lane(main_path, "lane-one");
    ASSERT_TRUE(again) << again.error();
    // A folder deleted by hand is made again under the same name and reported as created.
    EXPECT_TRUE(again->created);
    EXPECT_TRUE(fs::exists(again->path / ".git"));
}

TEST_F(WorktreeGit, EnsureLaneRefusesBadNamesAndForeignFolders) {
    // "lane/x" would pass as a branch name, but a lane's name has to be a single folder.
    for (std::string name : {"lane/x", ".lane", "", "a..b"}) {
        auto lane = worktree::ensure_lane(main_path, name);
        ASSERT_FALSE(lane) << name;
        EXPECT_EQ(lane.error(), "not a usable lane folder: \"" + name + "\"");
    }
    // A folder that git does not know as a worktree is refused. Unlike a task worktree, a lane
    // gets no counter, so its name stays fixed.
    fs::create_directories(worktrees / "lane-x");
    auto lane = worktree::ensure_lane(main_path, "lane-x");
    ASSERT_FALSE(lane);
    EXPECT_EQ(lane.error(), (worktrees / "lane-x").string() + " exists and is not this lane's worktree");
}

// Starts each test with a detached lane named lane-one. If that fails, the fatal assertion in the
// setup keeps the test body from running.
class LaneGit : public WorktreeFixture {
protected:
    fs::path lane;
    void SetUp() override {
        auto made = worktree::ensure_lane(main_path, "lane-one");
        ASSERT_TRUE(made) << made.error();
        lane = made->path;
    }
    worktree::TaskWorktree switch_to(const std::string& branch, const std::string& previous, bool keep) {
        // The branch name doubles as the card key. A refusal becomes an exception, so tests that
        // expect one call `lane_switch` directly.
        auto switched = worktree::lane_switch(lane, branch, branch, previous, keep);
        if (!switched) throw std::runtime_error(switched.error());
        return *switched;
    }
    // Moves main to the branch and writes the landed record. The lane must be on that branch,
    // because the record takes the lane's current commit, and main must not have diverged or the
    // fast-forward fails.
    void land(const std::string& branch) {
        app.git({"merge", "--ff-only", "--quiet", branch});
        fs::create_directories(common() / "vesparol" / "landed");
        write_file(landed(worktree::leaf_of(branch)), GitRepo::at(lane).head() + "\n");
    }
    bool branch_exists(const std::string& branch) {
        return !app.git({"branch", "--list", branch}).empty();
    }
};

TEST_F(LaneGit, SwitchingOnDeletesTheMergedPreviousBranchAndItsLandedRecord) {
    auto first = switch_to("abc-1", "", true);
    EXPECT_EQ(first.branch, "abc-1");
    EXPECT_EQ(first.path, lane);
    // Switching reuses the folder that is already there, so nothing counts as created.
    EXPECT_FALSE(first.created);
    GitRepo::at(lane).commit("abc-1 work");
    land("abc-1");

    // With keep set to false, moving on cleans up after the previous branch: it is merged, so both
    // the branch and its record go.
    auto second = switch_to("abc-2", "abc-1", false);
    EXPECT_EQ(second.branch, "abc-2");
    EXPECT_EQ(GitRepo::at(lane).git({"symbolic-ref", "--short", "HEAD"}), "abc-2");
    EXPECT_FALSE(branch_exists("abc-1"));
    EXPECT_FALSE(fs::exists(landed("abc-1")));
}

TEST_F(LaneGit, AnUnmergedPreviousBranchSurvivesButLosesItsLandedRecord) {
    switch_to("abc-1", "", true);
    GitRepo::at(lane).commit("abc-1 work");
    fs::create_directories(common() / "vesparol" / "landed");
    // A record without a merge. The two are handled apart: the record is dropped on switching,
    // while the branch stays because its commit is not on main.
    write_file(landed("abc-1"), "x\n");
    switch_to("abc-2", "abc-1", false);
    EXPECT_TRUE(branch_exists("abc-1"));
    EXPECT_FALSE(fs::exists(landed("abc-1")));

    // With branches kept, even a merged one stays.
    switch_to("abc-3", "abc-2", true);
    EXPECT_TRUE(branch_exists("abc-2"));
}

TEST_F(LaneGit, SwitchRefusals) {
    switch_to("abc-1", "", true);
    write_file(lane / "README.md", "changed\n");
    auto dirty = worktree::lane_switch(lane, "", "abc-2", "abc-1", true);
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error(), "the lane's worktree has uncommitted changes");
    // Restores the tracked file, so the refusals below have their own cause and not the leftover
    // change.
    GitRepo::at(lane).git({"checkout", "--quiet", "--", "README.md"});
    write_file(lane / "notes.txt", "untracked does not count\n");

    // Git allows a branch to be checked out in one worktree at a time, so the lane cannot have
    // abc-9.
    app.add_worktree(root / "elsewhere", "abc-9");
    auto elsewhere = worktree::lane_switch(lane, "", "abc-9", "abc-1", true);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "the task's branch abc-9 is checked out in another worktree");

    auto bad = worktree::lane_switch(lane, "", "a b", "", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a usable branch name: \"a b\"");
    // The untracked file is still there, and the switch succeeds all the same.
    EXPECT_TRUE(worktree::lane_switch(lane, "", "abc-2", "abc-1", true));
}

TEST_F(LaneGit, ADetachedLaneWithCommitsOfItsOwnIsNeitherSwitchedNorRemoved) {
    // No branch points at this commit, so leaving or removing the lane would leave nothing that
    // leads back to it.
    GitRepo::at(lane).commit("work on a detached lane");
    auto switched = worktree::lane_switch(lane, "", "abc-1", "", true);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "the lane's worktree holds commits that are not on main");
    EXPECT_FALSE(worktree::remove_lane(lane, false));
    EXPECT_TRUE(fs::exists(lane));
}

TEST_F(LaneGit, RemoveLane) {
    // A detached lane at the base goes.
    EXPECT_TRUE(worktree::remove_lane(lane, false));
    EXPECT_FALSE(fs::exists(lane));
    EXPECT_EQ(worktree_count(), 1u);

    // A lane on an unmerged branch stays; once merged it goes, with its branch unless kept.
    lane = worktree::ensure_lane(main_path, "lane-two")->path;
    switch_to("abc-1", "", true);
    GitRepo::at(lane).commit("abc-1 work");
    EXPECT_FALSE(worktree::remove_lane(lane, false));
    EXPECT_TRUE(fs::exists(lane));
    land("abc-1");
    EXPECT_TRUE(worktree::remove_lane(lane, false));
    EXPECT_FALSE(fs::exists(lane));
    EXPECT_FALSE(branch_exists("abc-1"));
    EXPECT_FALSE(fs::exists(landed("abc-1")));

    lane = worktree::ensure_lane(main_path, "lane-three")->path;
    switch_to("abc-2", "", true);
    // The branch has no commits of its own and so counts as merged. The last argument keeps it
    // while the folder goes.
    EXPECT_TRUE(worktree::remove_lane(lane, true));
    EXPECT_TRUE(branch_exists("abc-2"));
}

TEST_F(LaneGit, LaneSettled) {
    EXPECT_TRUE(worktree::lane_settled(lane, "", false)) << "a fresh lane holds nothing beyond the base";
    switch_to("abc-1", "", true);
    write_file(lane / "notes.txt", "untracked\n");
    EXPECT_TRUE(worktree::lane_settled(lane, "abc-1", false)) << "untracked files do not count";

    GitRepo::at(lane).commit("abc-1 work");
    EXPECT_FALSE(worktree::lane_settled(lane, "abc-1", false)) << "work that has not landed";
    // The last argument asks for clean tracked files only and skips the question of whether the
    // commits have landed.
    EXPECT_TRUE(worktree::lane_settled(lane, "abc-1", true)) << "clean is all a clean-only lane needs";
    land("abc-1");
    EXPECT_TRUE(worktree::lane_settled(lane, "abc-1", false));

    write_file(lane / "README.md", "modified\n");
    // A modified tracked file makes the lane unsettled in both modes, even though its commits have
    // landed.
    EXPECT_FALSE(worktree::lane_settled(lane, "abc-1", false));
    EXPECT_FALSE(worktree::lane_settled(lane, "abc-1", true));
}

}  // namespace
