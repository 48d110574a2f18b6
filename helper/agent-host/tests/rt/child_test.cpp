// rt::Child: pipes as descriptors, exit through the pidfd, group signals only while the
// leader is unreaped, terminate_group, and the reaping of dropped children.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <stdexcept>
#include <vector>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "agent-host/src/rt/child.hpp"
#include "agent-host/src/rt/children.hpp"
#include "agent-host/src/rt/line_reader.hpp"
#include "agent-host/src/rt/reaper.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "common/proc.hpp"
#include "testkit/block_on.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace rt = vesparol_agent_host::rt;
namespace asio = rt::asio;
namespace proc = vesparol_common::proc;
using vesparol_testkit::block_on;
using vesparol_testkit::wait_until;
using Clock = std::chrono::steady_clock;

// Runs a script with all three streams piped, so a test can take any of them. Inside the script
// `$$` is the spawned shell's own pid and `$!` that of its latest background process.
proc::SpawnRequest shell(std::string script) {
    return {.program = "sh", .args = {"-c", std::move(script)}, .pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true};
}

// The first line the child writes (a pid it reports).
pid_t first_line_pid(rt::Runtime& runtime, rt::Child& child) {
    // This takes stdout away from the child, so it can be used once per child, and before the
    // child is moved elsewhere.
    auto reader = std::make_shared<rt::LineReader>(std::move(*child.take_stdout()));
    // The reader is passed as a parameter because parameters are copied into the coroutine's
    // frame, whereas captures would live in the lambda object.
    auto line = block_on(runtime, [](std::shared_ptr<rt::LineReader> r) -> rt::Task<std::string> {
        auto next = r->next();
        auto got = co_await std::move(next);
        // A failed read and an end of output both become an empty string, which the caller sees as
        // pid -1.
        co_return got && *got ? **got : std::string();
    }(reader));
    return line.empty() ? -1 : std::stoi(line);
}

// Holding the shared pointer by value keeps the child alive in this frame for as long as the
// operation runs.
rt::Task<rt::ExitStatus> terminate(std::shared_ptr<rt::Child> child, std::chrono::milliseconds grace) {
    auto op = child->terminate_group(grace);
    co_return co_await std::move(op);
}

TEST(Child, PipesAreDescriptorsOfTheRunTime) {
    rt::Runtime runtime;
    // The script touches every pipe: it echoes a line from stdin to stdout, writes one to stderr,
    // and exits with 3 so that the status differs from a default success.
    auto child = rt::Child::spawn(runtime.executor(), shell("read line; echo \"got $line\"; echo oops >&2; exit 3"));
    ASSERT_TRUE(child.has_value()) << child.error();
    auto in = std::make_shared<rt::Descriptor>(std::move(*child->take_stdin()));
    // Taking a stream moves it out, so a second take finds nothing.
    EXPECT_FALSE(child->take_stdin());
    auto out = std::make_shared<rt::LineReader>(std::move(*child->take_stdout()));
    auto err = std::make_shared<rt::LineReader>(std::move(*child->take_stderr()));
    // The streams are taken first; what moves into the shared pointer is the child without its
    // pipes, which the coroutine then only waits on.
    auto shared = std::make_shared<rt::Child>(std::move(*child));
    auto result = block_on(runtime, [](std::shared_ptr<rt::Descriptor> in, std::shared_ptr<rt::LineReader> out,
                                       std::shared_ptr<rt::LineReader> err, std::shared_ptr<rt::Child> child) -> rt::Task<std::string> {
        auto write = asio::async_write(*in, asio::buffer(std::string_view("hello\n")), asio::use_awaitable);
        co_await std::move(write);
        in->close();
        auto line = out->next();
        auto first = co_await std::move(line);
        auto oops = err->next();
        auto second = co_await std::move(oops);
        auto waited = child->wait();
        auto status = co_await std::move(waited);
        co_return **first + "|" + **second + "|" + status.text();
    }(in, out, err, shared));
    EXPECT_EQ(result, "got hello|oops|exit status: 3");
    // Once waited for, the child has no pid to offer, since the kernel may give the number to
    // another process.
    EXPECT_FALSE(shared->pid());
}

// A failed start is reported by `spawn` itself, with the system's text for the error, rather than
// as a child that exits at once.
TEST(Child, AProgramThatCannotStartIsAnError) {
    rt::Runtime runtime;
    auto child = rt::Child::spawn(runtime.executor(), {.program = "/nonexistent/program"});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), "No such file or directory");
}

// A child that takes a moment to exit on SIGTERM ends after that moment, well before the grace.
TEST(Child, TerminateGroupEndsAChildThatExitsOnSigterm) {
    rt::Runtime runtime;
    // The pid is echoed after the trap is set, so reading it proves that the trap is in place. The
    // loop sleeps in short steps because a shell runs a trap only after its foreground command
    // ends.
    auto child = rt::Child::spawn(runtime.executor(), shell("trap 'sleep 0.2; exit 0' TERM; echo $$; while :; do sleep 0.05; done"));
    ASSERT_TRUE(child.has_value());
    // The pid is not needed; the read is the synchronization. Without it SIGTERM could arrive
    // before the trap and end the shell by signal, not with status 0.
    first_line_pid(runtime, *child);
    auto shared = std::make_shared<rt::Child>(std::move(*child));
    auto started = Clock::now();
    auto status = block_on(runtime, terminate(shared, 5s));
    auto took = Clock::now() - started;
    EXPECT_EQ(status.text(), "exit status: 0");
    // The trap sleeps 200ms, so the lower bound shows that the exit was waited for, with some
    // slack. The upper bound stays clear of the 5s grace.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 4s);
}

// The leader and a child in its group ignore SIGTERM: both end with the SIGKILL at the grace,
// while a child that moved to a group of its own is not signalled at all.
TEST(Child, TerminateGroupKillsAtTheGraceAndSparesOtherGroups) {
    rt::Runtime runtime;
    // An ignored signal stays ignored in the programs a shell starts, so the leader's sleep and
    // the group's other member also outlast SIGTERM. `setsid` gives the second background process
    // a session, and so a group, of its own.
    auto child = rt::Child::spawn(
        runtime.executor(),
        shell("trap '' TERM; sh -c 'trap \"\" TERM; sleep 30' & in_group=$!; "
              "setsid sh -c 'trap \"exit 0\" TERM; sleep 30 & wait' & own=$!; echo \"$in_group $own\"; sleep 30"));
    ASSERT_TRUE(child.has_value());
    auto reader = std::make_shared<rt::LineReader>(std::move(*child->take_stdout()));
    auto line = block_on(runtime, [](std::shared_ptr<rt::LineReader> r) -> rt::Task<std::string> {
        auto next = r->next();
        auto got = co_await std::move(next);
        co_return **got;
    }(reader));
    // The line holds two pids, such as "120 121": the part before the space stayed in the group,
    // the part after it leaves.
    pid_t in_group = std::stoi(line.substr(0, line.find(' ')));
    pid_t own = std::stoi(line.substr(line.find(' ') + 1));
    // The pid is printed possibly before `setsid` has run. Until then that process is still in the
    // leader's group and would rightly be killed with it.
    wait_until([&] { return ::getpgid(own) == own; });  // setsid has run

    auto shared = std::make_shared<rt::Child>(std::move(*child));
    auto started = Clock::now();
    auto status = block_on(runtime, terminate(shared, 300ms));
    auto took = Clock::now() - started;
    EXPECT_EQ(status.signal, SIGKILL);
    // Slightly under the 300ms grace to allow for timing; an earlier end would mean the group was
    // killed without its grace.
    EXPECT_GE(took, 250ms);
    // This process is the shell's child and not the test's, so the test cannot wait for it and
    // polls until it is dead.
    wait_until([&] { return vesparol_testkit::process_dead(in_group); });
    EXPECT_TRUE(vesparol_testkit::process_dead(in_group));
    EXPECT_FALSE(vesparol_testkit::process_dead(own)) << "a group of its own was signalled";
    ::kill(-own, SIGKILL);
    // The negative pid addressed the whole separate group, which `terminate_group` left running
    // and the test therefore has to end itself.
    wait_until([&] { return vesparol_testkit::process_dead(own); });
}

TEST(Child, AReapedChildGetsNoSignal) {
    rt::Runtime runtime;
    auto child = rt::Child::spawn(runtime.executor(), {.program = "true"});
    ASSERT_TRUE(child.has_value());
    auto shared = std::make_shared<rt::Child>(std::move(*child));
    auto status = block_on(runtime, [](std::shared_ptr<rt::Child> c) -> rt::Task<rt::ExitStatus> {
        auto op = c->wait();
        co_return co_await std::move(op);
    }(shared));
    EXPECT_TRUE(status.success());
    EXPECT_FALSE(shared->pid());
    // Both calls report false: after the reap the pid may belong to an unrelated process, so there
    // is nothing they may signal.
    EXPECT_FALSE(shared->signal_group(SIGTERM));
    EXPECT_FALSE(shared->kill());
    auto started = Clock::now();
    // Terminating a reaped child gives back the status already collected, without spending any of
    // the 5s grace.
    EXPECT_EQ(block_on(runtime, terminate(shared, 5s)), status);
    EXPECT_LT(Clock::now() - started, 1s);
}

TEST(Child, ADroppedChildHasItsGroupKilledAndIsReaped) {
    rt::Runtime runtime;
    // The shell waits on its background sleep, so both are alive at the drop and would stay so for
    // 30 seconds if it did not kill the group.
    auto child = rt::Child::spawn(runtime.executor(), shell("sleep 30 & echo $!; wait"));
    ASSERT_TRUE(child.has_value());
    // Both pids are read while the child is still held; after the move below there is nothing left
    // to ask.
    pid_t leader = *child->pid();
    pid_t member = first_line_pid(runtime, *child);
    { auto dropped = std::move(*child); }
    // The drop does not block until the child is gone, so the reap is polled for. The member is
    // checked for death instead, because it is not a child of this process.
    wait_until([&] { return vesparol_testkit::child_reaped(leader); });
    EXPECT_TRUE(vesparol_testkit::child_reaped(leader));
    wait_until([&] { return vesparol_testkit::process_dead(member); });
    EXPECT_TRUE(vesparol_testkit::process_dead(member));
}

// Like `terminate`, this keeps the child alive in its own frame until the exit is known.
rt::Task<rt::ExitStatus> wait_for_exit(std::shared_ptr<rt::Child> child) {
    auto op = child->wait();
    co_return co_await std::move(op);
}

TEST(Child, KillingARunTimesChildrenEndsTheirGroupsAndSparesOtherRunTimes) {
    rt::Runtime runtime;
    rt::Runtime other;
    // Both ignore SIGTERM and keep a child in their group.
    const char* stubborn = "trap '' TERM; sh -c 'trap \"\" TERM; sleep 30' & echo $!; sleep 30";
    // Three children: one to be killed, one under another run time to be spared, and one that has
    // already ended by the time of the kill.
    auto first = rt::Child::spawn(runtime.executor(), shell(stubborn));
    auto elsewhere = rt::Child::spawn(other.executor(), shell(stubborn));
    auto done = rt::Child::spawn(runtime.executor(), {.program = "true"});
    ASSERT_TRUE(first && elsewhere && done);
    // Each pid is printed after the outer trap is set, and the member inherits the ignored
    // SIGTERM, so from here on only SIGKILL ends either group.
    const pid_t member = first_line_pid(runtime, *first);
    const pid_t other_member = first_line_pid(other, *elsewhere);
    auto finished = std::make_shared<rt::Child>(std::move(*done));
    // Reaped before the kill, so `kill_children` meets a run time that has both a live child and a
    // finished one.
    EXPECT_TRUE(block_on(runtime, wait_for_exit(finished)).success());

    rt::kill_children(runtime);
    auto killed = std::make_shared<rt::Child>(std::move(*first));
    // Killing does not consume the exit status: the owner can still wait and learn that SIGKILL
    // ended the child.
    EXPECT_EQ(block_on(runtime, wait_for_exit(killed)).signal, SIGKILL);
    wait_until([&] { return vesparol_testkit::process_dead(member); });
    EXPECT_TRUE(vesparol_testkit::process_dead(member)) << "the group's other process was left";
    auto spared = std::make_shared<rt::Child>(std::move(*elsewhere));
    // A pid is offered only while the child is unreaped, so its presence shows that the other run
    // time's child was left alone.
    EXPECT_TRUE(spared->pid()) << "another run time's child was reaped";
    EXPECT_FALSE(vesparol_testkit::process_dead(other_member)) << "another run time's child was killed";
    // Once a run time's children are reaped, killing them again signals nothing.
    rt::kill_children(runtime);
    // The other run time's children do end when it is the one named, which shows that they were
    // spared by choice and not for being unkillable.
    rt::kill_children(other);
    EXPECT_EQ(block_on(other, wait_for_exit(spared)).signal, SIGKILL);
    wait_until([&] { return vesparol_testkit::process_dead(other_member); });
    EXPECT_TRUE(vesparol_testkit::process_dead(other_member));
}

// Blocking work that runs programs one after another, each of which would outlast the test:
// killing the run time's children ends the one running, with its group, and the next one is
// refused, so the work ends and the stop joins the blocking threads at once. Another run
// time's blocking program runs on.
TEST(Child, KillingARunTimesChildrenEndsTheProgramsOfItsBlockingWork) {
    rt::Runtime runtime;
    rt::Runtime other;
    vesparol_testkit::TempHome dir;
    // The files carry pids and marks out of the scripts, as the programs run inside blocking calls
    // that return only when they end.
    const auto member_file = dir.path() / "member";
    const auto second_file = dir.path() / "second";
    const auto spared_file = dir.path() / "spared";
    // Gives a value that is not above zero while the file is missing or still empty, so callers
    // can poll it until the script has written.
    auto pid_in = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        pid_t pid = -1;
        in >> pid;
        return pid;
    };
    auto command = [](std::string script) {
        proc::Command c{.program = "sh", .args = {"-c", std::move(script)}};
        // Long enough that the timeout cannot be what ends a program in this test; the check of
        // `timed_out` relies on that.
        c.timeout = 60s;
        return c;
    };
    using Ran = std::expected<proc::Output, int>;
    auto first = command("trap '' TERM; sleep 60 & echo $! > '" + member_file.string() + "'; wait");
    // The mark is made before the sleep, so the file's existence alone proves that the program was
    // started.
    auto second = command("touch '" + second_file.string() + "'; sleep 60");
    auto spared = command("echo $$ > '" + spared_file.string() + "'; sleep 60");

    // A separate thread is needed because the test's own is held in `block_on`. It waits for both
    // pid files, so the kill finds the first program running and the spared one already there to
    // be wrongly hit.
    std::thread killer([&] {
        wait_until([&] { return pid_in(member_file) > 0 && pid_in(spared_file) > 0; });
        rt::kill_children(runtime);
    });
    // Runs on the other run time alongside everything below; its result is collected from the
    // future at the very end.
    auto spared_run = asio::co_spawn(other.executor(), other.blocking([spared] { return proc::run_or_errno(spared); }),
                                     asio::use_future);
    auto started = Clock::now();
    // Both programs run in one blocking call, so the second is attempted right after the kill ends
    // the first. Refusing it matters: otherwise it would hold this thread for another minute.
    auto both = block_on(runtime, runtime.blocking([first, second] {
        Ran one = proc::run_or_errno(first);
        Ran two = proc::run_or_errno(second);
        return std::pair{std::move(one), std::move(two)};
    }));
    runtime.stop();
    // Taken after `stop`, so the time includes joining the blocking threads.
    auto took = Clock::now() - started;
    killer.join();

    // Half of what either program would have slept, so it passes only if neither ran to its end.
    EXPECT_LT(took, 30s) << "the stop waited for the blocking work's programs";
    ASSERT_TRUE(both.first.has_value());
    EXPECT_EQ(both.first->signal, SIGKILL);
    // Tells the kill apart from a timeout, which could also end a program by signal.
    EXPECT_FALSE(both.first->timed_out);
    const pid_t member = pid_in(member_file);
    wait_until([&] { return vesparol_testkit::process_dead(member); });
    EXPECT_TRUE(vesparol_testkit::process_dead(member)) << "the program's group outlived it";
    ASSERT_FALSE(both.second.has_value());
    // The refusal comes as an error number and not as an output, so callers can tell a program
    // that was not started from one that was killed.
    EXPECT_EQ(both.second.error(), ECANCELED);
    EXPECT_FALSE(std::filesystem::exists(second_file)) << "a program started after the kill";

    const pid_t spared_pid = pid_in(spared_file);
    EXPECT_FALSE(vesparol_testkit::process_dead(spared_pid)) << "another run time's program was killed";
    ::kill(-spared_pid, SIGKILL);
    // The negative pid reached the spared program's group, and `get` blocks until its blocking
    // call returns. SIGKILL as the result shows that it lived until this point.
    EXPECT_EQ(spared_run.get()->signal, SIGKILL);
}

// Even ones are waited for; odd ones are dropped unreaped, and the drop reaps them.
rt::Task<void> start_and_end(int index) {
    // The children belong to whichever run time runs this task, so the caller chooses it by where
    // it spawns.
    auto executor = co_await asio::this_coro::executor;
    proc::SpawnRequest request{.program = "true", .pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true};
    auto child = rt::Child::spawn(executor, request);
    // The exception surfaces in the outcome of the task's join, where the test turns it into a
    // failure.
    if (!child) throw std::runtime_error(child.error());
    // For odd indexes the function ends here and the local child goes out of scope without having
    // been waited for.
    if (index % 2 == 0) {
        auto op = child->wait();
        co_await std::move(op);
    }
}

TEST(Child, AThousandChildrenLeaveNoDescriptorOrZombieBehind) {
    rt::Runtime runtime;
    // The first descriptor starts the run time's reactor (epoll, its wake-up and timer fds).
    block_on(runtime, start_and_end(0));
    // Counted after one complete start and end, so the run time's lasting descriptors are part of
    // the baseline and are not mistaken for leaks.
    const auto before = vesparol_testkit::open_descriptor_count();
    block_on(runtime, [](rt::Runtime* runtime) -> rt::Task<void> {
        // Twenty batches of 50 make the thousand, half of them waited for and half dropped.
        // Joining each batch before the next limits how many tasks, and so pipes, are open
        // together.
        for (int batch = 0; batch < 1000; batch += 50) {
            std::vector<rt::JoinHandle<void>> handles;
            for (int i = batch; i < batch + 50; ++i) handles.push_back(rt::spawn(*runtime, start_and_end(i)));
            for (auto& handle : handles) {
                auto join = handle.join();
                auto outcome = co_await std::move(join);
                if (!outcome) throw std::runtime_error("a child task failed: " + outcome.error().message);
            }
        }
    }(&runtime));
    wait_until([] { return vesparol_testkit::zombie_children().empty(); });
    EXPECT_TRUE(vesparol_testkit::zombie_children().empty());
    // A dropped child's pidfd closes just after its reap.
    wait_until([&] { return vesparol_testkit::open_descriptor_count() == before; });
    EXPECT_EQ(vesparol_testkit::open_descriptor_count(), before);
}


// ---- the reaper ----

TEST(Reaper, AHandedOverProgramRunsToItsEndAndIsReaped) {
    vesparol_testkit::TempHome dir;
    const auto mark = dir.path() / "ended";
    rt::Reaper reaper;
    // With `sh -c`, the first argument after the script becomes `$0`, so the path reaches `touch`
    // without being quoted into the script. The 200ms sleep leaves time for the handover while the
    // program still runs.
    auto started = proc::spawn({.program = "sh", .args = {"-c", "sleep 0.2; touch \"$0\"", mark.native()},
                                .pipe_stdin = true, .pipe_stdout = true});
    ASSERT_TRUE(started.has_value());
    // The pid is copied first because `adopt` takes the process over and `started` is moved from
    // afterwards.
    pid_t pid = started->pid;
    reaper.adopt(std::move(*started));
    wait_until([&] { return vesparol_testkit::child_reaped(pid); });
    EXPECT_TRUE(vesparol_testkit::child_reaped(pid));
    // The mark is made by the script's last command, so it is missing if the handover cut the
    // program short.
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the program was ended before its end";
}

// Children in the reaper's care when the run time stops (a handed-over child, a dropped one)
// are killed by group and reaped by the time `stop` returns.
TEST(Reaper, NoChildOfARunTimeIsLeftUnreapedOnceItStops) {
    rt::Runtime runtime;
    auto handed = rt::Child::spawn(runtime.executor(), shell("sleep 30 & echo $!; wait"));
    auto dropped = rt::Child::spawn(runtime.executor(), shell("sleep 30"));
    ASSERT_TRUE(handed.has_value());
    ASSERT_TRUE(dropped.has_value());
    pid_t leader = *handed->pid();
    // The pid line has to be read before the handover, as the child and its stdout are then no
    // longer at hand.
    pid_t member = first_line_pid(runtime, *handed);
    pid_t other = *dropped->pid();
    runtime.reaper().adopt(std::move(*handed));
    { auto gone = std::move(*dropped); }
    // Adopting must not kill by itself. The program sleeps for 30 seconds, so finding it reaped
    // here would mean that it was ended early.
    EXPECT_FALSE(vesparol_testkit::child_reaped(leader)) << "a handed-over child was not left to run";
    runtime.stop();
    // Checked at once, without polling: `stop` must not return before both children are reaped.
    // The member below is polled because it is not this process's child.
    EXPECT_TRUE(vesparol_testkit::child_reaped(leader));
    EXPECT_TRUE(vesparol_testkit::child_reaped(other));
    wait_until([&] { return vesparol_testkit::process_dead(member); });
    EXPECT_TRUE(vesparol_testkit::process_dead(member));
}

// A task still waiting for its child when the run time goes: the io_context's destruction
// ends the task's frame, which drops the child after the run time's own stop; the reaper
// must still be there to kill and reap it.
TEST(Reaper, AChildDroppedWhileTheRunTimeIsDestroyedIsKilledAndReaped) {
    // Shared with the task and declared outside the scope, so the pid can still be read once the
    // run time and the task's frame are gone; -1 means not started yet.
    auto pid = std::make_shared<std::atomic<pid_t>>(-1);
    {
        rt::Runtime runtime;
        auto waiting = [](std::shared_ptr<std::atomic<pid_t>> pid) -> rt::Task<void> {
            auto executor = co_await asio::this_coro::executor;
            // The child is a local of the coroutine, so destroying the suspended frame is what
            // drops it.
            auto child = rt::Child::spawn(executor, {.program = "sleep", .args = {"30"}});
            if (!child) co_return;
            pid->store(*child->pid());
            // The program sleeps for 30 seconds, so the task is still suspended here when the
            // scope ends.
            auto exit = child->exited();
            co_await std::move(exit);
        };
        auto task = rt::spawn(runtime, waiting(pid));
        task.keep_on(runtime);
        // Without this wait the run time could be destroyed before the child exists, and the test
        // would have no pid to check.
        ASSERT_TRUE(wait_until([&] { return pid->load() > 0; }));
    }
    // No polling here either: the reap must be complete when the run time's destructor returns.
    EXPECT_TRUE(vesparol_testkit::child_reaped(pid->load()));
}

}  // namespace
