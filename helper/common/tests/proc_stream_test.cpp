/*
 * Runs real pipes and shell children against the process helpers: wording of exit statuses,
 * splitting a stream into lines, and starting, signalling and reaping a child. A child's output
 * goes from take_stdout() or take_stderr() into a LineReader, and wait() then gives its status.
 * Several tests depend on who holds the write end of a pipe, because a reader sees the end of the
 * stream once all copies of it are closed.
 */
#include "common/proc_stream.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace ps = vesparol_common::proc_stream;
using vesparol_testkit::process_dead;
using vesparol_testkit::TempHome;

// Collects lines until next() returns nothing. The quit flag is never set here, so the end of the
// stream has to stop the loop; a write end left open would make it wait on.
std::vector<std::string> all_lines(ps::UniqueFd fd, std::size_t buffer = 8192) {
    std::atomic<bool> quit{false};
    ps::LineReader reader(std::move(fd), buffer, 20ms);
    std::vector<std::string> lines;
    while (auto line = reader.next(quit)) lines.push_back(*line);
    return lines;
}

// Scripts that begin with exec replace the shell, so the child's pid is then that of the command
// itself.
ps::Child start_sh(const std::string& script, std::optional<std::string> input = std::nullopt) {
    auto child = ps::Child::start(ps::Options{.program = "sh", .args = {"-c", script}, .input = std::move(input)});
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    return std::move(*child);
}

TEST(ProcStreamStatus, WordingOfHowAChildEnded) {
    struct Case {
        int wait_status;
        std::string text;
        bool success;
    };
    // These are raw wait statuses as Linux lays them out: the exit code in the second byte, the
    // signal in the low seven bits and 0x80 for a core dump. So 3 << 8 is a normal exit with code
    // 3.
    for (const Case& c : std::vector<Case>{
             {0, "exit status: 0", true},
             {3 << 8, "exit status: 3", false},
             {SIGKILL, "signal: 9 (SIGKILL)", false},
             {SIGTERM, "signal: 15 (SIGTERM)", false},
             {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)", false},
         }) {
        auto status = ps::ExitStatus::from_wait(c.wait_status);
        EXPECT_EQ(status.text(), c.text);
        EXPECT_EQ(status.success(), c.success) << c.text;
    }
}

TEST(ProcStreamLines, SplitsAtLineFeedsWhateverTheBytes) {
    struct Case {
        std::string name;
        std::string bytes;
        std::size_t buffer;
        std::vector<std::string> lines;
    };
    const std::string long_line(20000, 'x');
    // A final line feed doesn't add an empty last line, and a carriage return is dropped just
    // where a line feed follows it. The 7-byte buffer forces the 20,000-byte line to be gathered
    // over many fills.
    for (const Case& c : std::vector<Case>{
             {"plain", "a\nb\n", 8192, {"a", "b"}},
             {"carriage return before the line feed only", "a\r\nb\rc\n\r\n", 8192, {"a", "b\rc", ""}},
             {"last line without a line feed", "a\nlast", 8192, {"a", "last"}},
             {"empty lines", "\n\n", 8192, {"", ""}},
             {"invalid UTF-8 is handed on as it came", "ok\n\xff\xfe bad\nafter\n", 8192, {"ok", "\xff\xfe bad", "after"}},
             {"lines longer than the buffer", long_line + "\nshort\n", 7, {long_line, "short"}},
             {"nothing", "", 8192, {}},
         }) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // A separate thread lets reading and writing overlap, so a full pipe can't block the test.
        // Closing the write end afterwards is what ends all_lines().
        std::thread writer([&, fd = fds[1]] {
            std::size_t done = 0;
            while (done < c.bytes.size()) {
                ssize_t n = ::write(fd, c.bytes.data() + done, std::min<std::size_t>(c.bytes.size() - done, 5000));
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        EXPECT_EQ(all_lines(ps::UniqueFd(fds[0]), c.buffer), c.lines) << c.name;
        // Joining must come after the reading, since the writer may need the reader to make room.
        writer.join();
    }
}

TEST(ProcStreamLines, QuitEndsTheWaitForAStreamThatStaysOpen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Holding the write end open means the stream never ends by itself, and the bytes written next
    // contain no line feed. Only the flag can then release the reader.
    ps::UniqueFd keep_open(fds[1]);
    ASSERT_EQ(::write(fds[1], "partial", 7), 7);
    std::atomic<bool> quit{false};
    ps::LineReader reader(ps::UniqueFd(fds[0]), 8192, 10ms);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        quit.store(true);
    });
    auto started = std::chrono::steady_clock::now();
    // The unfinished text is not handed out as a line on quit, unlike at the end of a stream.
    EXPECT_EQ(reader.next(quit), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    stopper.join();
}

TEST(ProcStreamChild, InputArrivesWholeAndOutputsAreSeparate) {
    TempHome home;
    std::string input = "{\"a\":1}";
    // $0 of `sh -c` is the first argument after the script.
    auto with_file = ps::Child::start(ps::Options{
        .program = "sh",
        .args = {"-c", "cat > \"$0\"; echo out; echo err >&2", (home.path() / "stdin.bin").string()},
        .input = input,
    });
    ASSERT_TRUE(with_file) << with_file.error();
    // Reading one output to its end before the other works because both are a few bytes; a child
    // filling its error pipe meanwhile would block.
    EXPECT_EQ(all_lines(with_file->take_stdout()), std::vector<std::string>{"out"});
    EXPECT_EQ(all_lines(with_file->take_stderr()), std::vector<std::string>{"err"});
    auto status = with_file->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    // The file is complete by now, since the shell ran cat to its end before it exited.
    EXPECT_EQ(home.read("stdin.bin"), input);
}

TEST(ProcStreamChild, AChildThatNeverReadsItsLargeInputCanStillBeWaitedFor) {
    // Four MiB is far more than a Linux pipe holds by default, so a start or wait that insisted on
    // delivering it all would hang or fail.
    ps::Child child = start_sh("exec sleep 0.1", std::string(4 * 1024 * 1024, 'x'));
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit status: 0");
}

TEST(ProcStreamChild, SignalsReachTheWholeGroup) {
    // The child starts a grandchild and tells its id; both are in the child's group.
    ps::Child child = start_sh("sleep 30 & echo $!; wait");
    std::atomic<bool> quit{false};
    ps::LineReader out(child.take_stdout(), 8192, 20ms);
    auto line = out.next(quit);
    ASSERT_TRUE(line);
    pid_t grandchild = std::stoi(*line);
    // A group id equal to the child's pid shows that the child leads its own group, which
    // signal_group() relies on to reach the grandchild.
    EXPECT_EQ(::getpgid(grandchild), child.pid());

    auto running = child.try_wait();
    ASSERT_TRUE(running);
    // The outer result says whether the check worked; the empty inner one says the child still
    // runs.
    EXPECT_FALSE(running->has_value());
    child.signal_group(SIGKILL);
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
    auto again = child.try_wait();
    ASSERT_TRUE(again);
    // The kernel gives a status out once, so the child must remember it for later calls.
    EXPECT_EQ(**again, *status);
    // The grandchild is not ours to reap, so its end is polled for, up to two seconds.
    for (int i = 0; i < 200 && !process_dead(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_dead(grandchild));
}

TEST(ProcStreamChild, DroppingARunningChildKillsItsGroup) {
    pid_t pid = 0;
    {
        ps::Child child = start_sh("exec sleep 30");
        pid = child.pid();
    }
    // There is no retry here: the destructor must have finished the kill before it returns.
    EXPECT_TRUE(process_dead(pid));
}

TEST(ProcStreamChild, AProgramThatCannotStartGivesTheSystemsReason) {
    auto missing = ps::Child::start(ps::Options{.program = "/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    // The program is looked up in the PATH given for the child, so sh is not found even though the
    // test's own PATH has it.
    auto bare = ps::Child::start(ps::Options{.program = "sh", .env = std::vector<std::string>{"PATH=/nonexistent"}});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "No such file or directory");
}

}  // namespace
