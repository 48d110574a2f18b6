/*
 * Checks how a session's working folder is chosen, using real temporary folders and git
 * repositories. Tilde expansion is tested alone first. Then a folder setting is tried ahead of a
 * local clone, with a path-less scratch result when neither fits. Finally a task gets a git
 * worktree, in a named lane if that lane can take it and otherwise in one of its own. Log lines go
 * to a collector, so the tests pin down which fallbacks are reported and which stay silent.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/setup/session.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_agent_host::setup_testing {
namespace {

namespace fs = std::filesystem;
using vesparol_launch_core::roots::Root;
using vesparol_testkit::GitRepo;
using vesparol_testkit::LineCollector;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

const std::string kRemote = GitRepo::web_remote("git.example", "acme/app");

}  // namespace
}  // namespace vesparol_agent_host::setup_testing

namespace vesparol_agent_host::setup {
// Lives in the namespace of ResolvedFolder because googletest finds PrintTo by argument-dependent
// lookup; elsewhere a failed comparison would not use it.
void PrintTo(const ResolvedFolder& resolved, std::ostream* out) {
    *out << "(" << (resolved.path ? resolved.path->string() : std::string("none")) << ", " << resolved.kind << ")";
}
}  // namespace vesparol_agent_host::setup

namespace vesparol_agent_host::setup_testing {
namespace {

TEST(ExpandHome, OnlyTildeAndTildeSlashReachTheHomeFolder) {
    TempHome home;
    // HOME ends in a slash here while h does not, so the expectations also require that slash to
    // be dropped: "~" must give h, not h plus "/".
    ScopedEnv env("HOME", home.path().string() + "/");
    const std::string h = home.path().string();
    // "~//code" is the subtle case: joining an fs::path with "/code" would discard the home part,
    // so the extra slash has to go before the join. "~name/x" stays as written, since only a bare
    // tilde or "~/" is expanded.
    const std::pair<std::string, std::string> cases[] = {
        {"~", h},
        {"~/", h},
        {"~/code/app", h + "/code/app"},
        {"~//code", h + "/code"},
        {"~name/x", "~name/x"},
        {"/abs/~", "/abs/~"},
        {"code", "code"},
        {"", ""},
    };
    for (const auto& [given, expanded] : cases) EXPECT_EQ(setup::expand_home(given).string(), expanded) << given;

    // With HOME unset or relative there is no absolute folder to substitute, so the text comes
    // back unchanged.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(setup::expand_home("~/x").string(), "~/x");
    ScopedEnv relative_home("HOME", "rel");
    EXPECT_EQ(setup::expand_home("~").string(), "~");
}

// The home folder holds code/app, and a separate clone root holds acme/app with kRemote as its
// origin. Each result is therefore distinguishable: a path with kind "folder", the clone with kind
// "repo", or scratch with no path.
class WorkingFolder : public testing::Test {
protected:
    WorkingFolder() : env_("HOME", home_.path().string()) {
        fs::create_directories(home_.path() / "code" / "app");
        settings_.clone_roots = {clones_.path().string()};
        clone_ = GitRepo::init(clones_.path() / "acme" / "app");
        clone_->set_origin(kRemote);
    }
    // Reads settings_ at the time of the call, so a test can change the clone roots between calls.
    // The defaults mean no repository and no storage roots.
    setup::ResolvedFolder resolve(std::string_view folder, std::string_view repository = "",
                                  const std::vector<Root>& roots = {}) {
        return setup::session_cwd(settings_, roots, repository, folder, lines_.sink());
    }
    setup::ResolvedFolder folder(const fs::path& path) { return {path, "folder"}; }
    setup::ResolvedFolder repo() { return {clone_->path(), "repo"}; }
    const setup::ResolvedFolder scratch{std::nullopt, "scratch"};

    TempHome home_;
    TempHome clones_;
    TempHome shared_;
    // Must stay declared after home_: members are initialised in declaration order, and the
    // constructor takes HOME from home_.path().
    ScopedEnv env_;
    env::HostSettings settings_;
    std::optional<GitRepo> clone_;
    LineCollector lines_;
};

TEST_F(WorkingFolder, ASettingThatNamesADirectoryHereWins) {
    fs::create_directories(shared_.path() / "proj");
    const std::vector<Root> roots = {{"shared", shared_.path().string()}};
    struct Case {
        std::string setting;
        std::vector<Root> roots;
        setup::ResolvedFolder expected;
    };
    // Surrounding blanks, tabs and newlines are trimmed before the tilde is expanded. A setting
    // such as "shared:proj" is looked up below the root of that name, and its result is compared
    // in canonical form.
    const Case cases[] = {
        {"  ~/code/app  ", {}, folder(home_.path() / "code" / "app")},
        {"~", {}, folder(home_.path())},
        {"\t" + (home_.path() / "code").string() + "\n", {}, folder(home_.path() / "code")},
        {"shared:proj", roots, folder(fs::canonical(shared_.path() / "proj"))},
        // The folder setting comes before the repository.
        {"~/code", {}, folder(home_.path() / "code")},
    };
    // kRemote has a clone in every case, so getting the folder shows that the setting beat a
    // repository that would also have matched.
    for (const auto& c : cases) EXPECT_EQ(resolve(c.setting, kRemote, c.roots), c.expected) << c.setting;
    EXPECT_TRUE(lines_.lines().empty());
}

TEST_F(WorkingFolder, ASettingThatOpensNothingHereFallsThroughToTheRepository) {
    home_.write("notes.txt", "x");
    // Each entry misses differently: empty, blank, a file instead of a directory, missing below
    // home, missing absolute path, and a tilde form that is not expanded. None of them is logged.
    const std::string settings[] = {"", "   ", "~/notes.txt", "~/missing", "/nonexistent/place", "~other/code"};
    for (const auto& setting : settings) {
        EXPECT_EQ(resolve(setting, kRemote), repo()) << setting;
        EXPECT_EQ(resolve(setting), scratch) << setting;
    }
    EXPECT_TRUE(lines_.lines().empty());
}

TEST_F(WorkingFolder, WithNothingToLookAtTheFolderIsScratchWithoutALook) {
    struct Case {
        std::string setting;
        std::string repository;
        bool clone_roots;
        bool look;
    };
    // A true look only means something might be found. Any non-blank setting is enough for that,
    // even "code", but a repository counts only when there are clone roots to search.
    const Case cases[] = {
        {"", "", true, false},
        {" \t\n", "", true, false},
        {"\xE3\x80\x80", "", true, false},
        {"", kRemote, false, false},
        {"", kRemote, true, true},
        {"~/code/app", "", false, true},
        {"code", "", false, true},
        {" ~ ", kRemote, true, true},
    };
    // A copy, because the loop overwrites settings_.clone_roots and later cases need the original
    // list back.
    const auto roots = settings_.clone_roots;
    for (const auto& c : cases) {
        settings_.clone_roots = c.clone_roots ? roots : std::vector<std::string>{};
        EXPECT_EQ(setup::folder_to_look_up(settings_, c.repository, c.setting), c.look) << c.setting << c.repository;
        // What is never looked at must be what the look would have found.
        if (!c.look) {
            EXPECT_EQ(resolve(c.setting, c.repository), scratch) << c.setting << c.repository;
        }
    }
}

TEST_F(WorkingFolder, ARelativeSettingNeverNamesAFolderBelowOurOwn) {
    // A folder that exists relative to the process's working folder.
    TempHome here;
    fs::create_directories(here.path() / "rel" / "app");
    auto before = fs::current_path();
    // Makes "rel/app" a real directory for a plain relative lookup, so a careless check would
    // return it. The old working folder is restored before the temporary one goes away.
    fs::current_path(here.path());
    auto resolved = resolve("rel/app", kRemote);
    auto dotted = resolve("./rel");
    fs::current_path(before);
    EXPECT_EQ(resolved, repo());
    EXPECT_EQ(dotted, scratch);
}

TEST_F(WorkingFolder, AStorageRootThisComputerDoesNotSeeIsLoggedAndSkipped) {
    // No roots are passed, so "vault" is unknown and the lookup moves on to the repository.
    EXPECT_EQ(resolve("  vault:proj/x ", kRemote), repo());
    auto logged = lines_.lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("agent host: the board's folder vault:proj/x does not open here: ")) << logged[0];
    // The line must be longer than its fixed prefix, meaning a reason follows the colon.
    EXPECT_GT(logged[0].size(), std::string("agent host: the board's folder vault:proj/x does not open here: ").size());
}

TEST_F(WorkingFolder, ARepositoryIsFoundOnlyUnderTheCloneRootsAndNeverCloned) {
    EXPECT_EQ(resolve("", kRemote), repo());
    // The clone's origin was set in web form, so finding it by the scp form shows that remotes are
    // matched by what they name, not by their text.
    EXPECT_EQ(resolve("", GitRepo::scp_remote("git.example", "acme/app")), repo());
    EXPECT_EQ(resolve("", GitRepo::web_remote("git.example", "acme/other")), scratch);
    // The lookup of acme/other just above must not have created anything, so the clone root still
    // holds only acme/app.
    EXPECT_EQ(clones_.list(), std::vector<std::string>{"acme"});
    EXPECT_EQ(clones_.list("acme"), std::vector<std::string>{"app"});

    settings_.clone_roots.clear();
    EXPECT_EQ(resolve("", kRemote), scratch);
}

class TaskWorktree : public testing::Test {
protected:
    // Needs root_ declared before repo_, as the repository is created inside it. Worktrees are
    // expected in the sibling folder "app.worktrees".
    TaskWorktree() : repo_(GitRepo::init(root_.path() / "app")) {}
    fs::path worktrees() const { return root_.path() / "app.worktrees"; }
    std::vector<std::string> worktree_folders() const {
        return fs::exists(worktrees()) ? root_.list("app.worktrees") : std::vector<std::string>{};
    }

    TempHome root_;
    GitRepo repo_;
    LineCollector lines_;
};

TEST_F(TaskWorktree, WithoutALaneTheTaskGetsItsOwnWorktree) {
    auto made = setup::task_worktree(repo_.path(), {"ab12", "task/ab12"}, "", lines_.sink());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->branch, "task/ab12");
    EXPECT_TRUE(made->created);
    EXPECT_EQ(made->path.parent_path(), worktrees());
    // Repeating the call with the same task returns the existing worktree, with created now false.
    auto again = setup::task_worktree(repo_.path(), {"ab12", "task/ab12"}, "", lines_.sink());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, made->path);
    EXPECT_FALSE(again->created);
    // Git forbids ".." in branch names. An unusable task branch is a returned error with no
    // fallback and no log line.
    auto refused = setup::task_worktree(repo_.path(), {"ab12", "bad..name"}, "", lines_.sink());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not a usable branch name"), std::string::npos) << refused.error();
    EXPECT_TRUE(lines_.lines().empty());
}

TEST_F(TaskWorktree, ALaneThatTakesTheTaskIsUsed) {
    auto made = setup::task_worktree(repo_.path(), {"ab12", "task/ab12"}, "lane-0123456789ab", lines_.sink());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, worktrees() / "lane-0123456789ab");
    EXPECT_EQ(made->branch, "task/ab12");
    // Asks git itself, so the reported branch is checked against what is really checked out: the
    // lane names the folder, the task names the branch.
    EXPECT_EQ(GitRepo::at(made->path).git({"rev-parse", "--abbrev-ref", "HEAD"}), "task/ab12");
    EXPECT_EQ(worktree_folders(), std::vector<std::string>{"lane-0123456789ab"});
}

TEST_F(TaskWorktree, ARefusedSwitchLeavesNoFreshLaneBehind) {
    // The task's branch is checked out in another worktree, so the lane cannot take it.
    repo_.add_worktree(root_.path() / "elsewhere", "task/ab12");
    auto made = setup::task_worktree(repo_.path(), {"ab12", "task/ab12"}, "lane-0123456789ab", lines_.sink());
    auto logged = lines_.lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("agent host: the warm lane's worktree could not take the task (")) << logged[0];
    EXPECT_TRUE(logged[0].ends_with("); it works in its own")) << logged[0];
    EXPECT_FALSE(fs::exists(worktrees() / "lane-0123456789ab"));
    // Git keeps its own record of worktrees, so removing the directory alone would still leave the
    // lane in this list.
    EXPECT_EQ(repo_.git({"worktree", "list", "--porcelain"}).find("lane-0123456789ab"), std::string::npos);
    // Its own worktree is the other one, which `ensure` reuses.
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->branch, "task/ab12");
    EXPECT_EQ(fs::canonical(made->path), fs::canonical(root_.path() / "elsewhere"));
}

TEST_F(TaskWorktree, AnOlderLaneIsKeptWhenItCannotTakeTheTask) {
    auto lane = setup::task_worktree(repo_.path(), {"c1", "task/c1"}, "lane-0123456789ab", lines_.sink());
    ASSERT_TRUE(lane) << lane.error();
    // Uncommitted work in the lane keeps it from switching.
    std::ofstream(lane->path / "wip.txt") << "wip";
    // The temporary stream above closes at the end of its statement, so the file is fully written
    // before it is staged.
    GitRepo::at(lane->path).git({"add", "wip.txt"});
    auto made = setup::task_worktree(repo_.path(), {"c2", "task/c2"}, "lane-0123456789ab", lines_.sink());
    ASSERT_TRUE(made) << made.error();
    EXPECT_NE(made->path, lane->path);
    EXPECT_EQ(made->branch, "task/c2");
    // Unlike a lane created during the failing call, this one existed beforehand and must survive
    // with its file.
    EXPECT_TRUE(fs::exists(lane->path / "wip.txt"));
    // A zero wait suffices because the line must already be there when task_worktree returns.
    EXPECT_TRUE(lines_.wait_for("could not take the task", std::chrono::milliseconds(0)));
}

TEST_F(TaskWorktree, ALaneThatWillNotOpenIsLoggedAndTheTaskWorksInItsOwn) {
    // Unlike a bad task branch, a bad lane name is not fatal: it costs one log line and the task
    // gets its own worktree.
    auto made = setup::task_worktree(repo_.path(), {"ab12", "task/ab12"}, "bad..lane", lines_.sink());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->branch, "task/ab12");
    auto logged = lines_.lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("agent host: the warm lane's worktree would not open (")) << logged[0];
    EXPECT_TRUE(logged[0].ends_with("); the task works in its own")) << logged[0];
}

}  // namespace
}  // namespace vesparol_agent_host::setup_testing
