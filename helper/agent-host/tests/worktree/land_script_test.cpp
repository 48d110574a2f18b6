/*
 * Runs the landing script as a child process in real worktrees and checks its exit code, its exact
 * output and what it did to the repository. LandScript makes a task worktree on feature/x and
 * land() runs the script from it; LandCarry adds uncommitted edits in the main checkout, and
 * LandCarryInterrupted puts a fake git in front to disturb that step. A landing fast-forwards the
 * main checkout's branch to the task's tip and then writes the records, under a lock folder. Exit
 * code 0 means landed or nothing to do, 2 rebase first, 3 commit first, 4 blocked by files in the
 * main checkout, and 5 other refusals and landings that ended incompletely.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-host/src/worktree/worktree.hpp"
#include "agent-host/tests/worktree/worktree_fixture.hpp"
#include "common/proc.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace worktree = vesparol_agent_host::agent::worktree;
namespace fs = std::filesystem;
namespace proc = vesparol_common::proc;
using vesparol_testkit::GitRepo;
using namespace std::chrono_literals;

namespace {

// `code` starts at -1, which is none of the script's exit codes, so a run that never filled this
// in cannot pass for a success.
struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// The folder must exist already; the stream would otherwise fail without a word and write nothing.
void write_text(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A missing file reads as an empty string, so tests that must tell the two apart use fs::exists.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string lines(std::initializer_list<std::string> each) {
    std::string out;
    for (const auto& line : each) out += line + "\n";
    return out;
}

// The landing script in a task worktree of feature/x, run the way agents run it: `sh` with
// the script's path, from the worktree, under each POSIX shell we promise.
class LandScript : public vesparol_agent_host_tests::WorktreeFixture,
                   public ::testing::WithParamInterface<std::vector<std::string>> {
protected:
    // The order of these members matters: `wt` opens the folder that task() has just made for `t`.
    worktree::TaskWorktree t = task("", "feature/x");
    GitRepo wt = GitRepo::at(t.path);
    fs::path script = common() / "vesparol" / "land.sh";
    std::string main_text = main_path.string();
    std::vector<std::string> extra_env;

    Ran run(const fs::path& from) {
        // The parameter is a command line: its first word is the program and the rest are options
        // that must come before the script's path, as in `bash --posix <script>`.
        proc::Command command{.program = GetParam().front()};
        command.args.assign(GetParam().begin() + 1, GetParam().end());
        command.args.push_back(script.string());
        command.cwd = from;
        command.env = GitRepo::environment();
        command.env->insert(command.env->end(), extra_env.begin(), extra_env.end());
        // A script that waits for a lock that never goes would hang the test, so the run ends
        // after a minute.
        command.timeout = 60s;
        auto output = proc::run(command);
        // A shell that could not be run is not a result of the script, so it throws instead of
        // returning a code.
        if (!output) throw std::runtime_error(output.error().text());
        return {output->exit_code, output->out, output->err};
    }
    Ran land() { return run(t.path); }

    // Git shortens the hash itself, so the expected text follows whatever length it picks for this
    // repository.
    std::string landed_lines(const std::string& tip) {
        return lines({fmt::format("Landed feature/x on main in {} ({}).", main_text,
                                  app.git({"rev-parse", "--short", tip})),
                      "Leave this worktree and its branch in place: the app removes both once this turn ends."});
    }
};

// Even with nothing to land the script takes the lock, so the lock has to be gone afterwards, and
// no landing may be recorded.
TEST_P(LandScript, NothingToLandWritesNoRecord) {
    Ran ran = land();
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "Nothing to land: feature/x has no commits beyond main.\n");
    EXPECT_FALSE(fs::exists(common() / "vesparol" / "landed"));
    EXPECT_FALSE(fs::exists(common() / "vesparol" / "land.lock")) << "the lock goes when the script ends";
}

TEST_P(LandScript, LandsAndRecordsEveryLanding) {
    std::string before = app.head();
    std::string first = wt.commit("first change", "x.txt");
    // An untracked file in the worktree is only reported, while an edit to a tracked file stops
    // the landing with code 3.
    write_text(t.path / "scratch.log", "left behind\n");
    Ran ran = land();
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out, lines({"Not in the commit (untracked here, left behind):", "scratch.log"}) + landed_lines(first));
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(app.head(), first);
    // The "/" of the branch becomes "-" in the file name. The landed file holds the newest tip
    // alone; the history keeps one "<before> <after>" line for each landing.
    EXPECT_EQ(read_text(landed("feature-x")), first + "\n");
    EXPECT_EQ(read_text(history("feature-x")), before + " " + first + "\n");

    std::string second = wt.commit("second change", "x.txt");
    ran = land();
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    EXPECT_EQ(app.head(), second);
    EXPECT_EQ(read_text(landed("feature-x")), second + "\n");
    // The second line starts with the tip of the first landing, which is what lets a reader of the
    // history join the two into one range.
    EXPECT_EQ(read_text(history("feature-x")), before + " " + first + "\n" + first + " " + second + "\n");
    EXPECT_FALSE(fs::exists(common() / "vesparol" / "land.lock"));
}

TEST_P(LandScript, UncommittedChangesInTheWorktreeAreCommittedFirst) {
    wt.commit("change", "x.txt");
    // README.md is tracked, so this is an uncommitted change and not a file to leave behind.
    write_text(t.path / "README.md", "edited\n");
    Ran ran = land();
    EXPECT_EQ(ran.code, 3);
    EXPECT_EQ(ran.out, lines({"This worktree has uncommitted changes. Commit the files the task touched, then run this again:",
                              " M README.md"}));
    EXPECT_FALSE(fs::exists(common() / "vesparol" / "land.lock"));
}

TEST_P(LandScript, AMovedBaseAsksForARebase) {
    wt.commit("change", "x.txt");
    // Now each branch has a commit the other lacks, so main cannot be fast-forwarded. The script
    // asks for the rebase and does not do it itself.
    app.commit("someone else", "other.txt");
    Ran ran = land();
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, lines({"main has moved since feature/x was cut. Rebase here and land again:", "    git rebase main",
                              "Resolve any conflicts in this worktree (you know this change), re-run the checks it "
                              "needs, commit, then run this again."}));
}

// Four places or states where a landing makes no sense. They share code 5, so the message is what
// tells them apart.
TEST_P(LandScript, RefusesToRunWhereThereIsNothingToLandFrom) {
    Ran in_main = run(main_path);
    EXPECT_EQ(in_main.code, 5);
    EXPECT_EQ(in_main.out, "Run this from the task's worktree, not from the main checkout.\n");

    Ran outside = run(root);
    EXPECT_EQ(outside.code, 5);
    EXPECT_EQ(outside.out, "Not inside a git worktree.\n");

    wt.git({"checkout", "--quiet", "--detach"});
    Ran detached = land();
    EXPECT_EQ(detached.code, 5);
    EXPECT_EQ(detached.out, "This worktree is on a detached HEAD: check out the task branch first.\n");
    // The worktree goes back to its branch, or the next case would stop at the check for a
    // detached worktree again.
    wt.git({"checkout", "--quiet", "feature/x"});

    app.git({"checkout", "--quiet", "--detach"});
    Ran main_detached = land();
    EXPECT_EQ(main_detached.code, 5);
    EXPECT_EQ(main_detached.out,
              "The main checkout (" + main_text + ") is on a detached HEAD, so there is no branch to land on.\n");
}

TEST_P(LandScript, UntrackedFilesInTheMainCheckoutBlock) {
    wt.commit("adds new.txt", "new.txt", "from the task\n");
    write_text(main_path / "new.txt", "a person's file\n");
    // Taken before the run, so that the comparison afterwards shows that the main checkout was
    // left as it was.
    std::string status = app.git({"status", "--porcelain"});
    Ran ran = land();
    EXPECT_EQ(ran.code, 4);
    EXPECT_EQ(ran.out, lines({"Blocked: untracked files in the main checkout (" + main_text +
                                  ") would be overwritten by this change:",
                              "new.txt",
                              "They belong to whoever works there. Ask a person to move or commit them, then run "
                              "this again."}));
    EXPECT_EQ(app.git({"status", "--porcelain"}), status);
    EXPECT_EQ(read_text(main_path / "new.txt"), "a person's file\n");
}

// A file the main checkout holds as ignored is a person's file as much as an untracked one:
// the task adds it (force-added, or after dropping the pattern), and the landing must stop
// rather than overwrite it.
TEST_P(LandScript, IgnoredFilesInTheMainCheckoutBlockToo) {
    app.commit("ignores env files", ".gitignore", "*.env\n");
    // The task's branch catches up with main first. Otherwise the landing would stop with code 2
    // before it looked at any files.
    wt.git({"merge", "--ff-only", "--quiet", "main"});
    for (bool force_added : {true, false}) {
        SCOPED_TRACE(force_added ? "force-added" : "pattern dropped");
        // Both rounds start from this commit, and the reset at the end of the loop returns to it.
        std::string tip_before = wt.head();
        if (force_added) {
            write_text(t.path / "local.env", "from the task\n");
            // The pattern still applies in this round, so a plain `git add` would refuse the file.
            wt.git({"add", "-f", "local.env"});
            wt.git({"commit", "--quiet", "-m", "adds local.env"});
        } else {
            // With the pattern gone from the branch the file can be added normally, but the main
            // checkout still ignores its own copy.
            write_text(t.path / ".gitignore", "");
            wt.git({"commit", "--quiet", "-am", "drops the pattern"});
            wt.commit("adds local.env", "local.env", "from the task\n");
        }
        write_text(main_path / "local.env", "TOKEN=a person's secret\n");
        std::string main_head = app.head();
        Ran ran = land();
        EXPECT_EQ(ran.code, 4) << ran.out << ran.err;
        EXPECT_EQ(ran.out, lines({"Blocked: untracked files in the main checkout (" + main_text +
                                      ") would be overwritten by this change:",
                                  "local.env",
                                  "They belong to whoever works there. Ask a person to move or commit them, then "
                                  "run this again."}));
        EXPECT_EQ(read_text(main_path / "local.env"), "TOKEN=a person's secret\n");
        EXPECT_EQ(app.head(), main_head);
        EXPECT_FALSE(fs::exists(common() / "vesparol" / "landed"));
        // A hard reset also removes the committed local.env and brings .gitignore back, so the
        // second round meets the same worktree as the first.
        wt.git({"reset", "--hard", "--quiet", tip_before});
    }
}

// A file of ten lines, so that edits at its two ends merge cleanly.
std::string ten_lines(const std::string& first, const std::string& last) {
    // Just the first and last lines vary. The eight equal lines between them keep the two edits in
    // separate hunks, while two edits to the same end conflict.
    std::string out = first + "\n";
    for (int i = 2; i < 10; ++i) out += fmt::format("line {}\n", i);
    return out + last + "\n";
}

// Main and the task's branch start level here, with two files that both sides can edit.
class LandCarry : public LandScript {
protected:
    void SetUp() override {
        // Two files on main that the task's branch then catches up with.
        app.commit("two files", "a.txt", ten_lines("a1", "a10"));
        app.commit("two files", "b.txt", ten_lines("b1", "b10"));
        // The worktree was cut before these commits. After this its next commit sits directly on
        // main's tip and can be landed as a fast-forward.
        wt.git({"merge", "--ff-only", "--quiet", "main"});
    }
};

TEST_P(LandCarry, ConflictingEditsInTheMainCheckoutBlockAndNothingIsTouched) {
    write_text(t.path / "a.txt", ten_lines("task a1", "a10"));
    wt.git({"commit", "--quiet", "-am", "task edits a.txt"});
    write_text(main_path / "a.txt", ten_lines("person a1", "a10"));
    std::string head = app.head();
    std::string status = app.git({"status", "--porcelain"});
    Ran ran = land();
    EXPECT_EQ(ran.code, 4) << ran.out << ran.err;
    EXPECT_EQ(ran.out, lines({"Blocked: this change conflicts with uncommitted edits in the main checkout (" +
                                  main_text + ") in:",
                              "a.txt",
                              "Those edits belong to whoever works there and nothing was touched. Ask a person to "
                              "commit or finish them, then run this again."}));
    EXPECT_EQ(app.head(), head);
    EXPECT_EQ(app.git({"status", "--porcelain"}), status);
    // Nothing may be left in the stash either: the script has to find the conflict before it
    // changes anything a person would notice.
    EXPECT_EQ(app.git({"stash", "list"}), "");
    EXPECT_EQ(read_text(main_path / "a.txt"), ten_lines("person a1", "a10"));
}

TEST_P(LandCarry, EditsThatMergeAreCarriedAcrossWithTheirStagedState) {
    write_text(t.path / "a.txt", ten_lines("task a1", "a10"));
    write_text(t.path / "b.txt", ten_lines("task b1", "b10"));
    wt.git({"commit", "--quiet", "-am", "task edits both"});
    std::string tip = wt.head();
    write_text(main_path / "a.txt", ten_lines("a1", "person a10"));
    write_text(main_path / "b.txt", ten_lines("b1", "person b10"));
    // One file is staged and the other is not, which shows whether the carry keeps them apart.
    app.git({"add", "b.txt"});

    Ran ran = land();
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out, "Carried the uncommitted edits in the main checkout across the fast-forward.\n" + landed_lines(tip));
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(app.head(), tip);
    EXPECT_EQ(read_text(main_path / "a.txt"), ten_lines("task a1", "person a10"));
    EXPECT_EQ(read_text(main_path / "b.txt"), ten_lines("task b1", "person b10"));
    // Only b.txt may be in the index and only a.txt outside it. A carry that restored the contents
    // but not the index would fail here.
    EXPECT_EQ(app.git({"diff", "--cached", "--name-only"}), "b.txt");
    EXPECT_EQ(app.git({"diff", "--name-only"}), "a.txt");
    EXPECT_EQ(app.git({"stash", "list"}), "");
    EXPECT_EQ(read_text(landed("feature-x")), tip + "\n");
}

// A git in front of the real one that acts at one step of the carry, as a person or a
// failing disk would.
class LandCarryInterrupted : public LandCarry {
protected:
    // The fake git passes every call on and keeps its exit code, except at two steps that a
    // variable switches on. FAIL_APPLY makes `stash apply` fail without running it;
    // EDIT_AFTER_STORE appends a line to the named file once `stash store` has run. The spaces
    // around `$*` let the patterns match whole words, also at the end of the command line.
    void SetUp() override {
        LandCarry::SetUp();
        // The real git is found before the PATH is changed, and the fake calls it by that path, so
        // it cannot call itself.
        auto real = proc::locate("git");
        ASSERT_TRUE(real);
        fs::create_directories(root / "bin");
        write_text(root / "bin" / "git", fmt::format(R"(#!/bin/sh
case " $* " in
    *" stash apply "*) if [ -n "$FAIL_APPLY" ]; then exit 1; fi ;;
esac
"{}" "$@"
code=$?
case " $* " in
    *" stash store "*) if [ -n "$EDIT_AFTER_STORE" ]; then printf 'late edit\n' >>"$EDIT_AFTER_STORE"; fi ;;
esac
exit "$code"
)", *real));
        fs::permissions(root / "bin" / "git", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The fake's folder comes first in the PATH. It goes in extra_env, which run() alone hands
        // on, so the tests' own git calls still use the real one.
        extra_env.push_back(fmt::format("PATH={}:{}", (root / "bin").string(), path ? path : "/usr/bin:/bin"));
        write_text(t.path / "a.txt", ten_lines("task a1", "a10"));
        wt.git({"commit", "--quiet", "-am", "task edits a.txt"});
        tip = wt.head();
        write_text(main_path / "a.txt", ten_lines("a1", "person a10"));
    }
    std::string tip;
};

TEST_P(LandCarryInterrupted, AnEditDuringTheLandingLeavesTheCheckoutAlone) {
    // The late edit comes after the safety copy was stored, so that copy no longer holds
    // everything in the checkout. Going on would risk the new line, so the script has to stop
    // before main moves.
    extra_env.push_back("EDIT_AFTER_STORE=" + (main_path / "a.txt").string());
    std::string head = app.head();
    Ran ran = land();
    EXPECT_EQ(ran.code, 5) << ran.out << ran.err;
    EXPECT_EQ(ran.out,
              "The main checkout (" + main_text + ") changed during the landing; nothing was touched. Run this again.\n");
    EXPECT_EQ(app.head(), head);
    // Both the earlier edit and the late line must still be there.
    EXPECT_EQ(read_text(main_path / "a.txt"), ten_lines("a1", "person a10") + "late edit\n");
    EXPECT_EQ(app.git({"stash", "list"}), "") << "the safety copy is dropped";
    EXPECT_FALSE(fs::exists(landed("feature-x")));
}

TEST_P(LandCarryInterrupted, EditsThatDoNotComeBackStayInTheStashAndTheLandingIsRecorded) {
    // The apply fails after the fast-forward, so main has already moved. The landing still counts
    // and is recorded, and the code is 5 because a person has to bring the edits back.
    extra_env.push_back("FAIL_APPLY=1");
    Ran ran = land();
    EXPECT_EQ(ran.code, 5) << ran.out << ran.err;
    EXPECT_EQ(ran.out, lines({"Landed, but the main checkout's uncommitted edits did not come back cleanly.",
                              "They are safe in stash@{0}: tell the person who works in " + main_text +
                                  " to run 'git stash pop' there."}));
    EXPECT_EQ(app.head(), tip);
    EXPECT_EQ(read_text(landed("feature-x")), tip + "\n");
    // This follows the script's own advice with the real git, and shows that the stash still held
    // the edit and merges with the landed change.
    app.git({"stash", "pop", "--quiet"});
    EXPECT_EQ(read_text(main_path / "a.txt"), ten_lines("task a1", "person a10"));
}

TEST_P(LandScript, ALandingThatCannotBeRecordedSaysSo) {
    std::string tip = wt.commit("change", "x.txt");
    // A plain file at this path keeps the script from writing records below it, while the landing
    // itself is not affected.
    write_text(common() / "vesparol" / "landed", "a file where the folder belongs\n");
    Ran ran = land();
    EXPECT_EQ(ran.code, 5);
    EXPECT_EQ(ran.out, "Landed feature/x on main in " + main_text + ", but the landing could not be recorded in " +
                           (common() / "vesparol").string() + ".\n");
    // Main has moved in spite of code 5: the record is written after the fast-forward, and a
    // failure there does not undo it.
    EXPECT_EQ(app.head(), tip);
}

TEST_P(LandScript, AStaleLockIsRemovedAtOnce) {
    // A process that has ended and been reaped.
    auto gone = proc::run({.program = "sh", .args = {"-c", "echo $$"}});
    ASSERT_TRUE(gone && gone->success());
    fs::path lock = common() / "vesparol" / "land.lock";
    // The lock is a folder with a `pid` file in it, and the output above already ends in the
    // newline such a file has.
    fs::create_directories(lock);
    write_text(lock / "pid", gone->out);
    std::string tip = wt.commit("change", "x.txt");
    Ran ran = land();
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    EXPECT_EQ(app.head(), tip);
    EXPECT_FALSE(fs::exists(lock));
}

// Only a lock whose process is known to be gone may be removed. When the id cannot be read, the
// script has to assume that another landing is at work and wait.
TEST_P(LandScript, ALockWithoutAUsablePidIsWaitedFor) {
    fs::path lock = common() / "vesparol" / "land.lock";
    std::string tip = wt.commit("change", "x.txt");
    // No pid yet (its landing has only just made the lock), and a pid that is not a number.
    for (std::optional<std::string> pid : {std::optional<std::string>(), std::optional<std::string>("1x\n")}) {
        fs::create_directories(lock);
        if (pid) write_text(lock / "pid", *pid);
        // The flag is atomic because it is read while the thread runs; `ran` is not touched here
        // until after join().
        std::atomic<bool> done{false};
        Ran ran;
        std::thread landing([&] {
            ran = land();
            done = true;
        });
        // Long enough for a script that ignored the lock to finish, and far below the timeout of
        // run().
        std::this_thread::sleep_for(1500ms);
        // This has to be read before the lock is removed, since after that the script is free to
        // finish.
        bool waited = !done;
        fs::remove_all(lock);
        landing.join();
        EXPECT_TRUE(waited) << ran.out;
        // The first round lands the commit, so in the second there is nothing left to land and the
        // code is 0 as well.
        EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    }
    EXPECT_EQ(app.head(), tip);
}

// A main checkout whose folder name holds a line feed, beside another worktree whose folder
// is the name's first line: read line by line, the list would name that worktree as the main
// checkout and land on its branch.
class LandOddMainFolder : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(LandOddMainFolder, AFolderNameWithALineFeedIsRefusedAndNoBranchMoves) {
    // Both names have "proj" as their first line. The second ends in the line feed, which a
    // shell's `$(...)` would strip, so the name would look like an ordinary one.
    for (std::string name : {std::string("proj\nx"), std::string("proj\n")}) {
        SCOPED_TRACE(name);
        vesparol_testkit::ScopedEnv isolated;
        // Keeps the machine's and the user's git settings out of the test.
        isolated.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
        vesparol_testkit::TempHome home;
        // Git reports resolved paths, so a temporary folder behind a symbolic link has to be
        // resolved here too.
        fs::path root = fs::canonical(home.path());
        GitRepo app = GitRepo::init(root / name);
        std::string base = app.head();
        // This is the worktree that a wrong reading would take for the main checkout, with a
        // branch of its own that could be moved by mistake.
        app.git({"worktree", "add", "--quiet", "-b", "other", (root / "proj").string()});
        app.git({"worktree", "add", "--quiet", "-b", "feature/x", (root / "task").string()});
        GitRepo wt = GitRepo::at(root / "task");
        // There must be a real commit to land, or a branch that stays where it was would prove
        // nothing.
        wt.commit("change", "x.txt");
        fs::path script = root / name / ".git" / "vesparol" / "land.sh";
        fs::create_directories(script.parent_path());
        // This class does not use the worktree fixture, so the test puts the embedded script in
        // place itself.
        write_text(script, std::string(vesparol_agent_host::embedded::land_sh()));

        proc::Command command{.program = GetParam().front()};
        command.args.assign(GetParam().begin() + 1, GetParam().end());
        command.args.push_back(script.string());
        command.cwd = root / "task";
        command.env = GitRepo::environment();
        command.timeout = 60s;
        auto ran = proc::run(command);
        ASSERT_TRUE(ran) << ran.error().text();
        EXPECT_EQ(ran->exit_code, 5) << ran->out << ran->err;
        EXPECT_EQ(ran->out, "The main checkout's folder name holds a line feed, which this script cannot land on "
                            "safely. Land this branch by hand.\n");
        // Both branches must still be at the first commit: the one a wrong reading would land on
        // and the real main.
        EXPECT_EQ(app.git({"rev-parse", "other"}), base);
        EXPECT_EQ(app.head(), base);
        EXPECT_FALSE(fs::exists(root / name / ".git" / "vesparol" / "landed"));
    }
}

// Both shells must be on the PATH. `--posix` makes bash follow the standard where its own defaults
// differ.
const std::vector<std::vector<std::string>> kShells{{"dash"}, {"bash", "--posix"}};
// Test names may hold letters, digits and underscores only, so the shell's name is used without
// its options; the names must also differ from each other.
std::string shell_name(const ::testing::TestParamInfo<std::vector<std::string>>& info) { return info.param.front(); }

// Each fixture class needs its own line. A derived class does not take over the parameters of its
// base, and it runs just the tests declared with its own name.
INSTANTIATE_TEST_SUITE_P(Shells, LandScript, ::testing::ValuesIn(kShells), shell_name);
INSTANTIATE_TEST_SUITE_P(Shells, LandCarry, ::testing::ValuesIn(kShells), shell_name);
INSTANTIATE_TEST_SUITE_P(Shells, LandCarryInterrupted, ::testing::ValuesIn(kShells), shell_name);
INSTANTIATE_TEST_SUITE_P(Shells, LandOddMainFolder, ::testing::ValuesIn(kShells), shell_name);

}  // namespace
