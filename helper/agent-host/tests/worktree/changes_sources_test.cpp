/*
 * Checks where a task's changes are taken from, using real git repositories in a temporary home.
 * For a key such as "ABC-12", changes::task_changes tries a worktree whose branch names the key,
 * then the record of landings, then a branch, and passes on when one has nothing to show;
 * changes::commit_changes looks for commits on the base branch that name the key. Each test builds
 * one such state with GitRepo, and found() unwraps the answer so that the source, the commit range
 * and the files can be compared. The last test checks that reading git's output in pieces gives
 * the same text as converting it whole.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/worktree/changes.hpp"
#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace changes = vesparol_agent_host::agent::changes;
namespace fs = std::filesystem;
using vesparol_testkit::GitRepo;
using vesparol_testkit::TempHome;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends and git can
// read it right after.
void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// A file that cannot be read gives "<missing>", which makes the comparison fail with a readable
// text.
std::string read(const fs::path& file) { return vesparol_common::files::read(file).value_or("<missing>"); }

// Appends landings to the repository's history record for `leaf`.
void record_landings(const GitRepo& repo, const std::string& leaf, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // write() truncates the file, so a second call in a test leaves just its own lines. Each line
    // is "<commit before> <commit after>".
    write(repo.path() / ".git" / "vesparol" / "history" / leaf, text);
}

// A Lookup has two layers: an error, or an optional that is empty when nothing names the key. Both
// cases record a failure and return an empty value, so the test goes on without reading through an
// empty optional.
changes::TaskChanges found(const changes::Lookup& lookup) {
    EXPECT_TRUE(lookup.has_value()) << (lookup ? "" : lookup.error());
    if (!lookup || !*lookup) {
        ADD_FAILURE() << "nothing found";
        return {};
    }
    return **lookup;
}

class ChangesSources : public ::testing::Test {
protected:
    // `home` must be declared before `repo`: members are built in this order and the repository
    // lives in the home's folder.
    TempHome home;
    GitRepo repo = GitRepo::init(home.path() / "app");
};

}  // namespace

// A key matches in any letter case, but not as part of a longer word or number: "abc-123" does not
// name ABC-12. A failed match does not end the search, so "abc-123 then abc-12." does. "/" in a
// key also matches "-" in the text, and an empty key names nothing.
TEST_F(ChangesSources, NamesIsBoundedAndCaseBlind) {
    struct Case {
        const char* text;
        const char* key;
        bool names;
    };
    for (const Case& c : std::vector<Case>{{"feature/abc-12-login", "ABC-12", true},
                                           {"abc-12", "ABC-12", true},
                                           {"ABC-12", "abc-12", true},
                                           {"abc-123", "ABC-12", false},
                                           {"xabc-12", "ABC-12", false},
                                           {"abc-123 then abc-12.", "ABC-12", true},
                                           {"fix feature-x", "feature/x", true},
                                           {"anything", "", false}})
        EXPECT_EQ(changes::names(c.text, c.key), c.names) << c.text << " / " << c.key;
}

// Asked from a linked worktree, repository() still answers with the main checkout's folder, branch
// and commit.
TEST_F(ChangesSources, RepositoryReadsTheMainCheckout) {
    auto worktree = repo.add_worktree(home.path() / "app.worktrees" / "abc-1", "abc-1");
    auto from_worktree = changes::repository(worktree.path());
    ASSERT_TRUE(from_worktree);
    EXPECT_EQ(from_worktree->top, repo.path());
    EXPECT_EQ(from_worktree->base, "main");
    EXPECT_EQ(from_worktree->base_sha, repo.head());

    // A detached main checkout has no branch name, so `base` is empty while `base_sha` is still
    // its commit.
    repo.git({"checkout", "--quiet", "--detach"});
    auto detached = changes::repository(repo.path());
    ASSERT_TRUE(detached);
    EXPECT_EQ(detached->base, "");
    EXPECT_EQ(detached->base_sha, repo.head());

    auto empty = GitRepo::run({"init", "-q", (home.path() / "empty").native()});
    // A repository without a commit and a folder without a repository are different misses, and
    // callers can tell them apart.
    EXPECT_EQ(changes::repository(home.path() / "empty").error(), changes::RepositoryMiss::NoCommit);
    fs::create_directories(home.path() / "plain");
    EXPECT_EQ(changes::repository(home.path() / "plain").error(), changes::RepositoryMiss::NotRepository);
}

TEST_F(ChangesSources, WorktreeSourceShowsUntrackedFilesAndLeavesTheIndexAlone) {
    repo.commit("base file", "kept.txt", "one\n");  // the test kit appends to a file
    // The branch is cut after the commit above, so kept.txt is in both and its edit shows as one
    // added line.
    auto worktree = repo.add_worktree(home.path() / "app.worktrees" / "abc-12-login", "feature/abc-12-login");
    write(worktree.path() / "kept.txt", "one\ntwo\n");
    write(worktree.path() / "fresh.txt", "new\n");
    // A linked worktree has its own index outside its folder, so git is asked for the path.
    fs::path index = worktree.git({"rev-parse", "--path-format=absolute", "--git-path", "index"});
    std::string index_before = read(index);
    auto temp_before = home.list();

    auto changes = found(changes::task_changes(repo.path(), "ABC-12"));
    EXPECT_EQ(changes.source, "worktree");
    EXPECT_EQ(changes.branch, "feature/abc-12-login");
    EXPECT_EQ(changes.base, "main");
    EXPECT_EQ(changes.base_sha, repo.head());
    // The changes are not committed, so there is no head commit to name.
    EXPECT_EQ(changes.head_sha, "");
    ASSERT_EQ(changes.files.size(), 2u);
    EXPECT_EQ(changes.files[0], (changes::FileChange{"fresh.txt", 1, 0, false, false}));
    EXPECT_EQ(changes.files[1], (changes::FileChange{"kept.txt", 1, 0, false, false}));
    EXPECT_NE(changes.diff.find("new file mode"), std::string::npos);

    // This comes before `git status`, which may itself refresh the index and change its bytes.
    EXPECT_EQ(read(index), index_before);
    // fresh.txt is still untracked: showing it in the diff did not add it to the real index.
    EXPECT_EQ(worktree.git({"status", "--porcelain"}), "M kept.txt\n?? fresh.txt");
    // The private index folder is gone again.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_FALSE(entry.path().filename().native().starts_with(
            "vesparol-changes-" + std::to_string(::getpid()) + "-"))
            << entry.path();
}

TEST_F(ChangesSources, LandedHistoryJoinsConsecutiveLandings) {
    std::string a = repo.head();
    std::string b = repo.commit("b", "f.txt", "b\n");
    std::string c = repo.commit("c", "f.txt", "c\n");
    std::string d = repo.commit("d", "f.txt", "d\n");
    // A clean worktree of the task: its empty diff passes on to the landed source.
    repo.add_worktree(home.path() / "app.worktrees" / "abc-7", "abc-7");

    // The second landing starts at the commit where the first ended, so the two join into one
    // range from a to c with nothing earlier.
    record_landings(repo, "abc-7", {a + " " + b, b + " " + c});
    auto joined = found(changes::task_changes(repo.path(), "abc-7"));
    EXPECT_EQ(joined.source, "landed");
    EXPECT_EQ(joined.branch, "abc-7");
    EXPECT_EQ(joined.base_sha, a);
    EXPECT_EQ(joined.head_sha, c);
    EXPECT_EQ(joined.earlier, 0u);

    // The first landing ends at b and the next starts at c, so they do not join. The newest range,
    // c to d, is shown and the other one is counted in `earlier`.
    record_landings(repo, "abc-7", {a + " " + b, c + " " + d});
    auto separate = found(changes::task_changes(repo.path(), "abc-7"));
    EXPECT_EQ(separate.base_sha, c);
    EXPECT_EQ(separate.head_sha, d);
    EXPECT_EQ(separate.earlier, 1u);
    EXPECT_EQ(separate.files.at(0), (changes::FileChange{"f.txt", 1, 0, false, false}));

    // A record naming a commit that is gone gives way to the branch source.
    record_landings(repo, "abc-7", {a + " " + std::string(40, 'e')});
    auto branch = found(changes::task_changes(repo.path(), "abc-7"));
    EXPECT_EQ(branch.source, "branch");
    EXPECT_EQ(branch.branch, "abc-7");
}

TEST_F(ChangesSources, BranchSourceSkipsTheBaseBranch) {
    // The main checkout's own branch names the key: it is never the task's branch.
    repo.git({"checkout", "--quiet", "-b", "abc-3-main"});
    // No other branch names the key here, so the answer is "nothing" and not an error.
    EXPECT_FALSE(changes::task_changes(repo.path(), "ABC-3").value().has_value());

    std::string base = repo.head();
    repo.branch("feature/abc-3");
    // The branch has no commits of its own, yet it is a result with an empty diff. The branch
    // source does not pass on an empty diff as the worktree source does.
    auto at_base = found(changes::task_changes(repo.path(), "ABC-3"));
    EXPECT_EQ(at_base.source, "branch");
    EXPECT_EQ(at_base.branch, "feature/abc-3");
    EXPECT_EQ(at_base.base, "abc-3-main");
    EXPECT_EQ(at_base.base_sha, base);
    EXPECT_EQ(at_base.head_sha, base);
    EXPECT_EQ(at_base.diff, "");
    EXPECT_TRUE(at_base.files.empty());
}

TEST_F(ChangesSources, CommitRunsOnTheBaseBranch) {
    std::string start = repo.head();
    repo.commit("ABC-5: one", "a.txt", "1\n");
    repo.commit("abc-5 two", "a.txt", "2\n");
    std::string third = repo.commit("more for abc-5", "a.txt", "3\n");
    repo.commit("unrelated", "b.txt", "x\n");
    // The three commits that name the key in different ways form one run. Its base is the parent
    // of the first, its head is the third, and the later unrelated commit stays out. Each commit
    // appended a line to a.txt, so three are added.
    auto run = found(changes::commit_changes(repo.path(), "ABC-5"));
    EXPECT_EQ(run.source, "commits");
    EXPECT_EQ(run.branch, "main");
    EXPECT_EQ(run.base, "");
    EXPECT_EQ(run.base_sha, start);
    EXPECT_EQ(run.head_sha, third);
    EXPECT_EQ(run.earlier, 0u);
    EXPECT_EQ(run.files.at(0), (changes::FileChange{"a.txt", 3, 0, false, false}));

    // Two runs of the same size: the older one, with one earlier range.
    std::string before_first = repo.head();
    std::string first = repo.commit("XY-1 first", "c.txt", "c\n");
    repo.commit("between", "d.txt", "d\n");
    repo.commit("XY-1 second", "e.txt", "e\n");
    // Each XY-1 commit is a run of one, because the commit between them names no key. `earlier`
    // counts the run that is not shown, although here it is the newer one.
    auto older = found(changes::commit_changes(repo.path(), "XY-1"));
    EXPECT_EQ(older.base_sha, before_first);
    EXPECT_EQ(older.head_sha, first);
    EXPECT_EQ(older.earlier, 1u);
}

TEST_F(ChangesSources, MissesAndFailures) {
    // A key that is no branch name runs no git at all and finds nothing.
    repo.commit("a b", "x.txt", "x\n");
    // "a b" is also the message of the commit above, so a search without the check on the key
    // would find it.
    for (const char* key : {"a b", "-x", "", "x..y", "k.lock"}) {
        EXPECT_FALSE(changes::task_changes(repo.path(), key).value().has_value()) << key;
        EXPECT_FALSE(changes::commit_changes(repo.path(), key).value().has_value()) << key;
    }
    // A folder that is no repository also gives an empty answer instead of an error.
    EXPECT_FALSE(changes::task_changes(home.path(), "abc-1").value().has_value());

    // A diff that git refuses names the command as given.
    repo.branch("abc-9");
    // The bad value makes `git diff` stop while it reads its configuration, after the branch has
    // been found.
    repo.git({"config", "diff.renames", "not-a-boolean"});
    auto refused = changes::task_changes(repo.path(), "abc-9");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("git diff --no-color --no-ext-diff --no-textconv --find-renames "
                                            "--src-prefix=a/ --dst-prefix=b/ "))
        << refused.error();
    EXPECT_NE(refused.error().find(" failed: fatal: bad boolean config value"), std::string::npos) << refused.error();
}

// A commit without a parent is compared with the empty tree.
TEST_F(ChangesSources, FirstCommitOfTheRepository) {
    // This needs a repository of its own, because the fixture's already has a commit after init.
    TempHome other;
    GitRepo::run({"init", "-q", "-b", "main", (other.path() / "r").native()});
    write(other.path() / "r" / "a.txt", "hello\n");
    GitRepo::run({"-C", (other.path() / "r").native(), "add", "a.txt"});
    GitRepo::run({"-C", (other.path() / "r").native(), "commit", "-q", "-m", "QQ-1 start"});
    auto first = found(changes::commit_changes(other.path() / "r", "QQ-1"));
    // There is no parent to name, so base_sha is empty while the file still shows as added.
    EXPECT_EQ(first.base_sha, "");
    EXPECT_EQ(first.files.at(0), (changes::FileChange{"a.txt", 1, 0, false, false}));
}

// Output read in pieces converts invalid and multi-byte text as the whole output would.
TEST_F(ChangesSources, LargeDiffsMatchShapingGitsWholeOutput) {
    std::string content;
    // Each line holds a three-byte character, and every seventh, from 0 on, ends in two bytes that
    // are not valid UTF-8, so a read may end inside either. The lines come to at least 588890
    // bytes, which puts big.txt past the section limit of 524288.
    for (int i = 0; i < 60000; ++i) content += "l\xe2\x82\xac" + std::to_string(i) + (i % 7 ? "\n" : "\xff\xfe\n");
    std::string base = repo.head();
    std::string head = repo.commit("big", "big.txt", content);
    repo.commit("second", "small.txt", "s\n");
    std::string last = repo.head();

    vesparol_common::proc::Command command{.program = "git"};
    command.args = {"-C", repo.path().native(), "diff", "--no-color", "--find-renames", "--src-prefix=a/",
                    "--dst-prefix=b/", base, last};
    auto raw = vesparol_common::proc::run(command);
    ASSERT_TRUE(raw && raw->success());
    // The reference converts git's whole output at once; commit_diff() must give text that shapes
    // the same way.
    auto expected = changes::shaped("commits", "main", "", base, last, vesparol_common::text::lossy_utf8(raw->out));
    auto via_commit = changes::commit_diff(repo.path(), base, last);
    ASSERT_TRUE(via_commit);
    EXPECT_EQ(changes::shaped("commits", "main", "", base, last, *via_commit), expected);
    // And the same through a source, which shapes as git writes.
    repo.branch("zz-4", head);
    // Moving main back to `base` leaves the big commit on zz-4 alone, so the branch source has a
    // range to show.
    repo.git({"reset", "--quiet", "--hard", base});
    auto branch = found(changes::task_changes(repo.path(), "ZZ-4"));
    auto only_big = changes::commit_diff(repo.path(), base, head);
    ASSERT_TRUE(only_big);
    EXPECT_EQ(branch.diff, changes::shaped("branch", "zz-4", "main", base, head, *only_big).diff);
    EXPECT_EQ(expected.files.at(0).path, "big.txt");
    EXPECT_TRUE(expected.files.at(0).cut);
    // The section is cut, but all 60000 lines are counted. small.txt after it still goes in whole.
    EXPECT_EQ(expected.files.at(0).added, 60000u);
    EXPECT_FALSE(expected.files.at(1).cut);
}
