#include "common/proc.hpp"

#include <csignal>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;
using vesparol_common::proc::Command;
using vesparol_common::proc::Output;
using vesparol_common::proc::run;
using vesparol_testkit::process_dead;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

Output run_ok(const Command& command) {
    auto result = run(command);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    return result.value_or(Output{});
}

Command sh(const std::string& script) { return Command{.program = "sh", .args = {"-c", script}}; }

void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

// A field of /proc/self/status of a child, e.g. SigBlk or SigIgn, as the child sees it.
std::string child_status_field(const std::string& field) {
    Output out = run_ok(Command{.program = "grep", .args = {"^" + field + ":", "/proc/self/status"}});
    return out.out;
}

TEST(Proc, ExitStatusAndSignal) {
    struct Case {
        std::string script;
        int exit_code;
        std::optional<int> signal;
    };
    for (const Case& c : {Case{"exit 0", 0, std::nullopt}, Case{"exit 3", 3, std::nullopt},
                          Case{"exit 255", 255, std::nullopt}, Case{"kill -9 $$", -1, SIGKILL}}) {
        SCOPED_TRACE(c.script);
        Output out = run_ok(sh(c.script));
        EXPECT_EQ(out.exit_code, c.exit_code);
        EXPECT_EQ(out.signal, c.signal);
        EXPECT_FALSE(out.timed_out);
        EXPECT_EQ(out.success(), c.exit_code == 0);
    }
}

TEST(Proc, CapturesBothStreamsSeparately) {
    Output out = run_ok(sh("printf 'to out'; printf 'to err' >&2; printf ' more'"));
    EXPECT_EQ(out.out, "to out more");
    EXPECT_EQ(out.err, "to err");
}

TEST(Proc, UncapturedStreamsGoNowhere) {
    Command command = sh("printf out; printf err >&2");
    command.capture_stdout = false;
    command.capture_stderr = false;
    Output out = run_ok(command);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(out.success());
}

// The child fills stderr before it writes a byte of stdout: a reader that waits for the end
// of stdout first would never see it.
TEST(Proc, LargeOutputOnBothStreamsDoesNotDeadlock) {
    Output out = run_ok(sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2500000 /dev/zero | tr '\\0' o"));
    EXPECT_TRUE(out.success());
    EXPECT_EQ(out.err.size(), 3000000u);
    EXPECT_EQ(out.out.size(), 2500000u);
    EXPECT_EQ(out.err.find_first_not_of('e'), std::string::npos);
    EXPECT_EQ(out.out.find_first_not_of('o'), std::string::npos);
}

TEST(Proc, FeedsInputWhileReadingOutput) {
    std::string input;
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += std::to_string(i) + "\n";
    Command command{.program = "cat"};
    command.input = input;
    Output out = run_ok(command);
    EXPECT_TRUE(out.success());
    EXPECT_EQ(out.out, input);
}

TEST(Proc, ChildThatStopsReadingItsInputEndsTheRun) {
    // The child reads a little and closes its input while most of it is still unwritten:
    // the rest is dropped, and a SIGPIPE the write may raise neither ends this process nor
    // stays pending on this thread.
    Command command = sh("head -c 1 >/dev/null; exec 0<&-; echo closed; exit 4");
    command.input = std::string(4 * 1024 * 1024, 'x');
    Output out = run_ok(command);
    EXPECT_EQ(out.exit_code, 4);
    EXPECT_EQ(out.out, "closed\n");
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Proc, StandardInputIsDevNullWithoutInput) {
    Output out = run_ok(Command{.program = "readlink", .args = {"/proc/self/fd/0"}});
    EXPECT_EQ(out.out, "/dev/null\n");

    Command empty{.program = "cat"};
    empty.input = "";
    EXPECT_EQ(run_ok(empty).out, "");
}

// A process whose standard input and output are closed gets those numbers back from pipe2;
// the child's streams must still go where they were asked to.
TEST(Proc, WorksWhenOurStandardDescriptorsAreClosed) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        Command command = sh("echo to-out; echo to-err >&2");
        command.capture_stdout = false;
        auto result = run(command);
        bool ok = result && result->err == "to-err\n" && result->success();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Proc, ExactEnvironment) {
    // No PATH in the given environment: `env` is found through the system's default path,
    // and the child sees exactly these entries.
    Command command{.program = "env"};
    command.env = std::vector<std::string>{"A=1", "B=two words", "EMPTY="};
    Output out = run_ok(command);
    EXPECT_EQ(out.out, "A=1\nB=two words\nEMPTY=\n");
}

TEST(Proc, ProgramIsLookedUpInTheChildsPath) {
    TempHome tools;
    write_script(tools.path() / "only-here", "echo found $MARK");

    Command command{.program = "only-here"};
    command.env = std::vector<std::string>{"PATH=/nonexistent:" + tools.path().string(), "MARK=m"};
    EXPECT_EQ(run_ok(command).out, "found m\n");

    // Our own PATH knows the program, the child's does not.
    ScopedEnv env("PATH", tools.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(run_ok(Command{.program = "only-here"}).out, "found\n");
    command.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto missing = run(command);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "could not run only-here: No such file or directory");
}

TEST(Proc, LocateFindsOnlyRunnableFiles) {
    TempHome tools;
    write_script(tools.path() / "tool", "true");
    std::filesystem::create_directory(tools.path() / "folder");
    ::chmod((tools.path() / "folder").c_str(), 0755);
    std::ofstream(tools.path() / "plain") << "not a program\n";
    ScopedEnv env("PATH", (tools.path() / "folder").string() + ":" + tools.path().string());
    const std::string tool = (tools.path() / "tool").string();
    struct Case {
        std::string program;
        std::optional<std::string> found;
    } cases[] = {
        {"tool", tool},
        {tool, tool},
        {"folder", std::nullopt},  // a folder on PATH is not a program, whatever its mode
        {(tools.path() / "folder").string(), std::nullopt},
        {"plain", std::nullopt},
        {"missing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vesparol_common::proc::locate(c.program), c.found) << c.program;
}

TEST(Proc, WorkingFolder) {
    TempHome home;
    Command command{.program = "pwd"};
    command.cwd = home.path();
    EXPECT_EQ(run_ok(command).out, std::filesystem::canonical(home.path()).string() + "\n");

    command.cwd = home.path() / "missing";
    auto result = run(command);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "could not run pwd: No such file or directory");
}

TEST(Proc, StartFailures) {
    TempHome home;
    std::ofstream(home.path() / "not-executable") << "#!/bin/sh\necho hi\n";
    ::chmod((home.path() / "not-executable").c_str(), 0644);
    using Kind = vesparol_common::proc::RunError::Kind;
    struct Case {
        std::string program;
        std::optional<std::vector<std::string>> env;
        std::string error;
        Kind kind;
        std::string reason;
    };
    const std::string in_path = "PATH=" + home.path().string();
    const std::string absent = "No such file or directory", denied = "Permission denied";
    for (const Case& c : {
             Case{"vesparol-no-such-program", std::nullopt,
                  "could not run vesparol-no-such-program: No such file or directory", Kind::NotFound, absent},
             Case{"/nonexistent/tool", std::nullopt, "could not run /nonexistent/tool: No such file or directory",
                  Kind::NotFound, absent},
             Case{(home.path() / "not-executable").string(), std::nullopt,
                  "could not run " + (home.path() / "not-executable").string() + ": Permission denied", Kind::Denied,
                  denied},
             Case{"not-executable", std::vector<std::string>{in_path}, "could not run not-executable: Permission denied",
                  Kind::Denied, denied},
             Case{"", std::nullopt, "could not run : No such file or directory", Kind::NotFound, absent},
         }) {
        SCOPED_TRACE(c.program);
        Command command{.program = c.program};
        command.env = c.env;
        auto result = run(command);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.error);
        // The reason stands apart from the program's name, for callers with their own wording.
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().reason, c.reason);
        EXPECT_EQ(result.error().program, c.program);
    }
}

// The shell's background sleep holds the output pipe, so only killing the whole group lets
// the run end before the sleeps do.
TEST(Proc, TimeOutKillsTheWholeGroup) {
    Command command = sh("sleep 30 & echo $!; sleep 30");
    command.timeout = 200ms;
    command.kill_grace = 5s;
    auto started = std::chrono::steady_clock::now();
    Output out = run_ok(command);
    auto took = std::chrono::steady_clock::now() - started;

    EXPECT_LT(took, 4s);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.signal, SIGTERM);
    EXPECT_EQ(out.exit_code, -1);
    EXPECT_FALSE(out.success());
    pid_t grandchild = std::stoi(out.out);
    for (int i = 0; i < 100 && !process_dead(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_dead(grandchild));
}

TEST(Proc, TimeOutEscalatesToKill) {
    // SIGTERM is ignored by the whole group; SIGKILL follows after the grace period.
    Command command = sh("trap '' TERM; sleep 30 & sleep 30");
    command.timeout = 100ms;
    command.kill_grace = 200ms;
    auto started = std::chrono::steady_clock::now();
    Output out = run_ok(command);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.signal, SIGKILL);
}

TEST(Proc, KillAtTimeoutSkipsTheGrace) {
    // The group ignores SIGTERM and the grace is far longer than the test: only an immediate
    // SIGKILL to the whole group ends it in time.
    Command command = sh("trap '' TERM; sleep 30 & echo $!; sleep 30");
    command.timeout = 100ms;
    command.kill_grace = 60s;
    command.kill_at_timeout = true;
    auto started = std::chrono::steady_clock::now();
    Output out = run_ok(command);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.signal, SIGKILL);
    pid_t grandchild = std::stoi(out.out);
    for (int i = 0; i < 100 && !process_dead(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_dead(grandchild));
}

TEST(Proc, TimeOutDoesNotWaitForADescendantThatLeftTheGroup) {
    Command command = sh("setsid sleep 30 & echo $!; sleep 30");
    command.timeout = 100ms;
    command.kill_grace = 100ms;
    auto started = std::chrono::steady_clock::now();
    Output out = run_ok(command);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(out.timed_out);
    ASSERT_FALSE(out.out.empty());
    ::kill(std::stoi(out.out), SIGKILL);
}

// A cut ends the command that `run` runs under the Cutoff on another thread, with its group,
// long before the command's own time-out; later runs under it start nothing. Until then a run
// under it is like any other, and a run on a thread without it is never touched.
TEST(Proc, ACutEndsTheGroupOfARunningCommandAndRefusesLaterOnes) {
    using vesparol_common::proc::Cutoff;
    using vesparol_common::proc::run_or_errno;
    using Ran = std::expected<Output, int>;
    TempHome dir;
    auto pid_in = [&](const char* name) {
        std::ifstream in(dir.path() / name);
        pid_t pid = -1;
        in >> pid;
        return pid;
    };
    auto in_dir = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
    auto long_running = [](const std::string& script) {
        Command command = sh(script);
        command.timeout = 60s;
        return command;
    };

    Cutoff cutoff;
    Ran before, cut_short, after;
    std::thread under([&] {
        Cutoff::Scope scope(cutoff);
        before = run_or_errno(sh("exit 0"));
        cut_short = run_or_errno(long_running("trap '' TERM; sleep 60 & echo $! > " + in_dir("member") + "; wait"));
        after = run_or_errno(sh("touch " + in_dir("after")));
    });
    Ran beside;
    std::thread outside([&] { beside = run_or_errno(long_running("echo $$ > " + in_dir("beside") + "; sleep 60")); });
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return pid_in("member") > 0 && pid_in("beside") > 0; }));
    EXPECT_FALSE(cutoff.is_cut());
    auto cut_at = std::chrono::steady_clock::now();
    cutoff.cut();
    under.join();
    auto took = std::chrono::steady_clock::now() - cut_at;

    EXPECT_TRUE(cutoff.is_cut());
    EXPECT_LT(took, 30s);
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(before->success());
    ASSERT_TRUE(cut_short.has_value());
    EXPECT_EQ(cut_short->signal, SIGKILL);
    EXPECT_FALSE(cut_short->timed_out);
    const pid_t member = pid_in("member");
    vesparol_testkit::wait_until([&] { return process_dead(member); });
    EXPECT_TRUE(process_dead(member)) << "the command's group outlived it";
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), ECANCELED);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "after")) << "a command started after the cut";

    const pid_t beside_pid = pid_in("beside");
    EXPECT_FALSE(process_dead(beside_pid)) << "a run without the Cutoff was ended";
    ::kill(-beside_pid, SIGKILL);
    outside.join();
    ASSERT_TRUE(beside.has_value());
    EXPECT_EQ(beside->signal, SIGKILL);
}

TEST(Proc, FinishedChildIsNotReportedAsTimedOut) {
    Command command = sh("echo done");
    command.timeout = 5s;
    Output out = run_ok(command);
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.success());
    EXPECT_EQ(out.out, "done\n");
}

// With SIGCHLD ignored the system reaps the child itself and waitpid answers ECHILD: how
// the child ended is unknown then, which must never read as a success.
TEST(Proc, ChildReapedBehindOurBackIsNoSuccess) {
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGCHLD, &ignore, &saved);

    // Without a time-out the end is awaited blocking; with one it is polled for.
    Command blocking = sh("echo done");
    Command polled = sh("echo done");
    polled.timeout = 5s;
    auto first = run(blocking);
    auto second = run(polled);

    ::sigaction(SIGCHLD, &saved, nullptr);

    for (const auto* result : {&first, &second}) {
        SCOPED_TRACE(result == &first ? "without a time-out" : "with a time-out");
        ASSERT_TRUE(result->has_value()) << result->error().text();
        const Output& out = **result;
        EXPECT_EQ(out.exit_code, -1);
        EXPECT_EQ(out.signal, std::nullopt);
        EXPECT_FALSE(out.timed_out);
        EXPECT_FALSE(out.success());
        EXPECT_EQ(out.out, "done\n");
    }
}

TEST(Proc, ChildStartsWithACleanSignalState) {
    struct sigaction saved {};
    ::sigaction(SIGPIPE, nullptr, &saved);
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);

    vesparol_common::proc::ignore_sigpipe();
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    std::string blocked = child_status_field("SigBlk");
    std::string ignored = child_status_field("SigIgn");
    std::string group = run_ok(sh("cut -d' ' -f5 /proc/$$/stat; echo $$")).out;

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &saved, nullptr);

    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000\n");
    ASSERT_THAT(ignored, testing::StartsWith("SigIgn:\t"));
    unsigned long long mask = std::stoull(ignored.substr(8), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);

    // The child leads a process group of its own.
    std::istringstream ids(group);
    long pgid = 0, pid = 0;
    ASSERT_TRUE(ids >> pgid >> pid) << group;
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

// The public start hands back the pid and our ends of all three pipes, each close-on-exec,
// so that a later child (here `cat`, started while they are open) inherits none of them.
TEST(Proc, SpawnHandsOverPipesThatNoOtherChildInherits) {
    using vesparol_common::proc::spawn;
    auto first = spawn({.program = "cat", .pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true});
    ASSERT_TRUE(first.has_value());
    for (int fd : {first->in.get(), first->out.get(), first->err.get()}) {
        ASSERT_GT(fd, STDERR_FILENO);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    EXPECT_EQ(::getpgid(first->pid), first->pid);

    Output held = run_ok(sh("readlink /proc/$$/fd/*"));
    for (int fd : {first->in.get(), first->out.get(), first->err.get()}) {
        struct stat info {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        EXPECT_THAT(held.out, testing::Not(testing::HasSubstr("pipe:[" + std::to_string(info.st_ino) + "]")));
    }

    ASSERT_EQ(::write(first->in.get(), "echo\n", 5), 5);
    first->in.reset();
    char buffer[16] = {};
    EXPECT_EQ(::read(first->out.get(), buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "echo\n");
    int status = 0;
    ASSERT_EQ(::waitpid(first->pid, &status, 0), first->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
