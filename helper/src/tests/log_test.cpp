#include "src/log.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/lib.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;
using vesparol_helper::log::Log;
using vesparol_helper::log::SIZE_LIMIT;
using vesparol_testkit::TempHome;

const std::string kKeptNote = "[0-9]{2}:[0-9]{2}:[0-9]{2}Z The log reached 8 MiB: the lines before this are in helper\\.log\\.1\\.\n";
const std::string kLostNote = "[0-9]{2}:[0-9]{2}:[0-9]{2}Z The log reached 8 MiB: the lines before this could not be kept\\.\n";

// The log and its take-over of standard output are process-wide and set once, so tests of
// them run in a child process. The child's result is its exit code (0: all went as
// expected); what it wrote is checked by the parent in the files it left.
// Forks without waiting. Only the main test thread forks: a fork taken while other
// threads hold allocator or sanitizer locks can leave the child stuck forever.
pid_t start_child(const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
            code = 101;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int in_child(const std::function<int()>& body) { return wait_child(start_child(body)); }

// Sends the child's standard output to a file the parent can read afterwards.
void capture_stdout(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

// A log file of exactly `size` bytes that starts with `marker`.
void make_log_of_size(const TempHome& home, std::uint64_t size, const std::string& marker = "first line\n") {
    fs::path path = home.write("helper.log", marker);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

std::string tail(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(-static_cast<std::streamoff>(n), std::ios::end);
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    return out;
}

TEST(LogFile, LimitIsEightMiB) { EXPECT_EQ(SIZE_LIMIT, 8388608u); }

// Both sides of the real limit, at open and right after a write.
TEST(LogFile, RotatesAtTheRealLimit) {
    struct Case {
        std::uint64_t initial;
        bool rotated_at_open;
        std::string line;
        bool rotated_after_line;
    };
    for (const Case& c : {Case{8388608, true, "", false}, Case{8388607, false, "", true},
                          Case{8388606, false, "xy", true}, Case{8388605, false, "x", false}}) {
        SCOPED_TRACE(c.initial);
        TempHome home;
        make_log_of_size(home, c.initial);
        std::optional<Log> log = Log::open(home.path(), false);
        ASSERT_TRUE(log);
        EXPECT_EQ(fs::exists(home.path() / "helper.log.1"), c.rotated_at_open);
        if (c.rotated_at_open) {
            EXPECT_EQ(fs::file_size(home.path() / "helper.log.1"), c.initial);
            EXPECT_EQ(home.read("helper.log.1")->substr(0, 11), "first line\n");
            EXPECT_THAT(*home.read("helper.log"), MatchesRegex(kKeptNote));
            EXPECT_EQ(log->size(), home.read("helper.log")->size());
            continue;
        }
        EXPECT_EQ(log->size(), c.initial);

        log->write(c.line);
        if (c.rotated_after_line) {
            // The line that reached the limit stays with the lines before it.
            EXPECT_EQ(fs::file_size(home.path() / "helper.log.1"), c.initial + c.line.size() + 1);
            EXPECT_EQ(tail(home.path() / "helper.log.1", c.line.size() + 1), c.line + "\n");
            EXPECT_THAT(*home.read("helper.log"), MatchesRegex(kKeptNote));
            EXPECT_EQ(log->size(), home.read("helper.log")->size());
        } else {
            EXPECT_FALSE(fs::exists(home.path() / "helper.log.1"));
            EXPECT_EQ(log->size(), c.initial + c.line.size() + 1);
            EXPECT_EQ(fs::file_size(home.path() / "helper.log"), log->size());
        }
    }
}

TEST(LogFile, RotationReplacesTheEarlierGeneration) {
    TempHome home;
    std::optional<Log> log = Log::open(home.path(), false, 100);
    ASSERT_TRUE(log);
    const std::string one(39, '1'), two(39, '2'), three(39, '3');
    log->write(one);
    log->write(two);  // 80 bytes
    EXPECT_FALSE(fs::exists(home.path() / "helper.log.1"));
    log->write(three);  // 120: rotated after this line
    EXPECT_EQ(home.read("helper.log.1"), one + "\n" + two + "\n" + three + "\n");
    std::string note = *home.read("helper.log");
    EXPECT_THAT(note, MatchesRegex(kKeptNote));
    EXPECT_EQ(log->size(), note.size());

    log->write("four");
    EXPECT_EQ(home.read("helper.log"), note + "four\n");
    const std::string five(20, '5');
    log->write(five);  // the note counts: 76 + 5 + 21 reaches the limit
    EXPECT_EQ(home.read("helper.log.1"), note + "four\n" + five + "\n");
    EXPECT_THAT(*home.read("helper.log"), MatchesRegex(kKeptNote));
}

TEST(LogFile, RenameFailureEmptiesTheFileInPlace) {
    TempHome home;
    // A folder that is not empty cannot be replaced by a file.
    home.write("helper.log.1/keep", "kept");
    std::optional<Log> log = Log::open(home.path(), false, 100);
    ASSERT_TRUE(log);
    log->write(std::string(60, 'b'));
    log->write(std::string(40, 'r'));  // reaches the limit
    std::string content = *home.read("helper.log");
    EXPECT_THAT(content, MatchesRegex(kLostNote));
    EXPECT_EQ(log->size(), content.size());
    EXPECT_EQ(home.read("helper.log.1/keep"), "kept");

    // The log keeps writing through the same file, right after the note.
    log->write("after");
    EXPECT_EQ(home.read("helper.log"), content + "after\n");
}

// Without a descriptor to spare, the moved file cannot be followed by a new one: it is moved
// back and emptied through the log's own handle, and the note says the lines are lost.
TEST(LogFile, RotationWithoutAFreeDescriptor) {
    TempHome home;
    int code = in_child([&] {
        std::optional<Log> log = Log::open(home.path(), false, 100);
        if (!log) return 1;
        int spare = ::dup(0);
        ::close(spare);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(spare);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        log->write(std::string(60, 'b'));
        log->write(std::string(40, 'r'));  // reaches the limit
        log->write("after");
        return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(home.path() / "helper.log.1"));
    std::string content = *home.read("helper.log");
    EXPECT_THAT(content, MatchesRegex(kLostNote + "after\n"));
}

TEST(LogFile, FailedWriteLosesTheLineAndKeepsTheSize) {
    TempHome home;
    fs::create_symlink("/dev/full", home.path() / "helper.log");
    std::optional<Log> log = Log::open(home.path(), false);
    ASSERT_TRUE(log);
    ASSERT_EQ(log->size(), 0u);
    log->write("lost");
    EXPECT_EQ(log->size(), 0u);
}

TEST(LogFile, OpenFailsWithoutAHomeFolder) {
    TempHome home;
    EXPECT_FALSE(Log::open(home.path() / "missing", false));
}

TEST(LogFile, CreatedWithModeLimitedByTheMask) {
    TempHome home;
    mode_t old = ::umask(027);
    std::optional<Log> log = Log::open(home.path(), false);
    ::umask(old);
    ASSERT_TRUE(log);
    EXPECT_EQ(fs::status(home.path() / "helper.log").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Two processes with three threads each append to one helper.log: every line arrives whole.
TEST(LogProcess, LinesOfConcurrentWritersNeverMix) {
    TempHome home;
    constexpr int kLines = 400;
    constexpr std::size_t kWidth = 3000;
    auto writer = [&](char first) {
        return [&, first] {
            vesparol_helper::log::open(home.path(), false);
            std::vector<std::thread> threads;
            for (char c = first; c < first + 3; ++c)
                threads.emplace_back([c] {
                    std::string line(kWidth, c);
                    for (int i = 0; i < kLines; ++i) vesparol_helper::log::write(line);
                });
            for (auto& t : threads) t.join();
            return 0;
        };
    };
    pid_t first = start_child(writer('a'));
    pid_t second = start_child(writer('n'));
    ASSERT_EQ(wait_child(first), 0);
    ASSERT_EQ(wait_child(second), 0);

    std::ifstream in(home.path() / "helper.log");
    std::map<char, int> counts;
    std::string line;
    int bad = 0;
    while (std::getline(in, line)) {
        if (line.size() == kWidth && line.find_first_not_of(line[0]) == std::string::npos) ++counts[line[0]];
        else ++bad;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(counts.size(), 6u);
    for (auto [c, n] : counts) EXPECT_EQ(n, kLines) << c;
}

TEST(LogLine, WithoutALogPrintsOnly) {
    TempHome home;
    int code = in_child([&] {
        capture_stdout(home.path() / "stdout.txt");
        vesparol_helper::log::open(home.path() / "missing", false);  // cannot open: still no log
        vesparol_helper::log_line("12:00:00Z hello");
        return vesparol_helper::log::OWNS_STDOUT.load() ? 1 : 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(home.read("stdout.txt"), "12:00:00Z hello\n");
    EXPECT_EQ(home.list(), std::vector<std::string>{"stdout.txt"});
}

TEST(LogLine, TrayLogWritesTheFileAndPrints) {
    TempHome home;
    int code = in_child([&] {
        capture_stdout(home.path() / "stdout.txt");
        vesparol_helper::log::open(home.path(), false);
        vesparol_helper::log_line("one");
        std::printf("printed\n");
        return vesparol_helper::log::OWNS_STDOUT.load() ? 1 : 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(home.read("helper.log"), "one\n");
    EXPECT_EQ(home.read("stdout.txt"), "one\nprinted\n");
}

TEST(LogLine, ServiceLogTakesOverStandardOutputAndError) {
    TempHome home;
    int code = in_child([&] {
        capture_stdout(home.path() / "stdout.txt");
        vesparol_helper::log::open(home.path(), true);
        vesparol_helper::log_line("one");
        std::printf("printed\n");
        std::fflush(stdout);
        std::fprintf(stderr, "complained\n");
        vesparol_helper::log_line("two");
        return vesparol_helper::log::OWNS_STDOUT.load() ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(home.read("helper.log"), "one\nprinted\ncomplained\ntwo\n");
    EXPECT_EQ(home.read("stdout.txt"), "");
}

TEST(LogLine, SecondOpenChangesNothing) {
    TempHome first, second;
    int code = in_child([&] {
        capture_stdout(first.path() / "stdout.txt");
        vesparol_helper::log::open(first.path(), false);
        vesparol_helper::log::open(second.path(), true);
        vesparol_helper::log_line("line");
        return vesparol_helper::log::OWNS_STDOUT.load() ? 1 : 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(first.read("helper.log"), "line\n");
    EXPECT_EQ(first.read("stdout.txt"), "line\n");
    EXPECT_TRUE(second.list().empty());
}

// After rotation in a service run, whatever the process prints follows the log to the new file.
TEST(LogLine, ServiceOutputFollowsRotation) {
    TempHome home;
    make_log_of_size(home, SIZE_LIMIT - 1);
    int code = in_child([&] {
        capture_stdout(home.path() / "stdout.txt");
        vesparol_helper::log::open(home.path(), true);
        vesparol_helper::log_line("last of the old file");
        std::printf("printed after\n");
        std::fflush(stdout);
        std::fprintf(stderr, "complained after\n");
        return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(fs::file_size(home.path() / "helper.log.1"), SIZE_LIMIT + 20);
    EXPECT_EQ(tail(home.path() / "helper.log.1", 21), "last of the old file\n");
    EXPECT_THAT(*home.read("helper.log"),
                MatchesRegex(kKeptNote + "printed after\ncomplained after\n"));
    EXPECT_EQ(home.read("stdout.txt"), "");
}

}  // namespace
