// The system programs table: which program opens addresses, and what counts as runnable.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/proc.hpp"
#include "common/system.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace system_programs = vesparol_common::system;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

// The flag alone decides: the same table answers with open while system_open is set and with
// xdg_open once it is cleared, and neither path has to exist.
TEST(SystemPrograms, AddressesOpenWithTheSystemsOpenOnlyWhereItIsTheSystemsOwn) {
    system_programs::Programs table;
    table.open = "/recorded/open";
    table.xdg_open = "/recorded/xdg-open";
    table.system_open = true;
    EXPECT_EQ(system_programs::opener(table), "/recorded/open");
    table.system_open = false;
    EXPECT_EQ(system_programs::opener(table), "/recorded/xdg-open");
}

TEST(SystemPrograms, TheProcessListingAsksForEnvironmentsTheWayTheTablesPsTakesIt) {
    system_programs::Programs table;
    table.system_ps = true;
    // A dashed E is how the ps of macOS adds environments, a bare e is how procps does. The =
    // after each column name drops the header line, and -ww keeps long lines from being cut before
    // the variable.
    EXPECT_EQ(system_programs::ps_listing_args(table),
              (std::vector<std::string>{"-A", "-E", "-ww", "-o", "pid=,ppid=,command="}));
    table.system_ps = false;
    EXPECT_EQ(system_programs::ps_listing_args(table),
              (std::vector<std::string>{"-A", "e", "-ww", "-o", "pid=,ppid=,command="}));
}

// The table of this build, run as it stands: a child of ours is listed by its id, with a
// variable of its environment after its command.
TEST(SystemPrograms, TheTablesPsListsAProcessWithItsEnvironment) {
    namespace proc = vesparol_common::proc;
    // The child sleeps for twice the listing's time limit, so it is still alive whenever ps looks.
    proc::SpawnRequest request{.program = "/bin/sleep", .args = {"60"}, .env = std::vector<std::string>{
                                   "VESPAROL_LISTING_PROBE=seen-in-listing"}};
    auto sleeper = proc::spawn(request);
    ASSERT_TRUE(sleeper.has_value());
    const auto table = system_programs::programs();
    proc::Command command;
    command.program = table.ps;
    command.args = system_programs::ps_listing_args(table);
    command.timeout = std::chrono::seconds(30);
    auto ran = proc::run(command);
    ::kill(sleeper->pid, SIGKILL);
    ::waitpid(sleeper->pid, nullptr, 0);
    // A failed ASSERT leaves the test at once, so the child is killed and reaped before the first
    // one that follows the listing.
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    ASSERT_TRUE(ran->success()) << ran->err;
    // The trailing space makes the match exact: 123 must not find the line of process 1234.
    const std::string own = std::to_string(sleeper->pid) + " ";
    bool found = false;
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) {
        // ps pads ids on the left to line them up, so the comparison starts at the first character
        // that is not a space. Blank lines are skipped before compare, which would throw on npos.
        auto start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, own.size(), own) != 0) continue;
        found = true;
        EXPECT_NE(line.find("/bin/sleep 60 VESPAROL_LISTING_PROBE=seen-in-listing"), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << ran->out.substr(0, 2000);
}

TEST(SystemPrograms, OnlyAnExecutableFileIsRunnable) {
    TempHome dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin / "tool-folder");
    ::chmod((bin / "tool-folder").c_str(), 0755);
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // the mode is set.
    std::ofstream(bin / "tool") << "#!/bin/sh\nexit 0\n";
    ::chmod((bin / "tool").c_str(), 0755);
    std::ofstream(bin / "plain") << "not a program\n";
    ::chmod((bin / "plain").c_str(), 0644);
    // PATH holds this one folder, so the bare names below can only be found here.
    ScopedEnv path("PATH", bin.string());

    EXPECT_TRUE(system_programs::runnable("tool"));
    EXPECT_TRUE(system_programs::runnable((bin / "tool").string()));
    // A folder passes an execute check, but nothing can start it.
    EXPECT_FALSE(system_programs::runnable("tool-folder"));
    EXPECT_FALSE(system_programs::runnable((bin / "tool-folder").string()));
    // Found on PATH, but mode 0644 has no execute bit.
    EXPECT_FALSE(system_programs::runnable("plain"));
    EXPECT_FALSE(system_programs::runnable("missing"));
    EXPECT_FALSE(system_programs::runnable(""));
}

}  // namespace
