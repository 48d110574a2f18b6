/*
 * These tests pin down the hosting lock, a small JSON file per workspace that names the process
 * holding it and when it was written, and the in-process registries beside it. Most lock tests
 * write lock files by hand with a chosen pid and time, then ask who holds the lock, take it or
 * release it under a fixed clock, so that age never depends on real time. One test forks and lets
 * two real processes compete for the same locks. The registry tests share process-wide state, so
 * they compare against earlier counts and put back what they change.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "src/agents.hpp"
#include "src/config.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = vesparol_helper::agents;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

constexpr const char* kLockWorkspace = "https://acme.example";
constexpr std::uint64_t kNow = 1714564800;

agents::EpochClock clock_at(std::optional<std::uint64_t> now) {
    return [now] { return now; };
}

// Writes the text directly instead of through the code under test, so a case can hold a pid or
// time that no real lock would get. The pid is a long because one case needs 4294967295, which
// does not fit a signed 32-bit int.
std::string lock_text(long pid, std::uint64_t at) {
    return fmt::format(R"({{"app":"helper","pid":{},"at":{}}})", pid, at);
}

std::uint32_t our_pid() { return static_cast<std::uint32_t>(::getpid()); }

TEST(AgentsLock, SharedFolderAndLockName) {
    {
        // The inner block ends this override before the next one begins. The folder from the
        // variable is used exactly as given, even when it is relative; only without it is the path
        // built from HOME.
        ScopedEnv env("VESPAROL_AGENT_HOST_HOME", "relative/place");
        EXPECT_EQ(agents::shared_dir(), fs::path("relative/place"));
    }
    ScopedEnv env("VESPAROL_AGENT_HOST_HOME", std::nullopt);
    env.set("HOME", "/home/someone");
    EXPECT_EQ(agents::shared_dir(), fs::path("/home/someone/.vesparol/agent-host"));
    EXPECT_EQ(agents::lock_path("/s", kLockWorkspace),
              fs::path("/s") / ("lock-" + vesparol_helper::config::folder_name(kLockWorkspace)));
}

TEST(AgentsLock, WhoHolds) {
    TempHome home;
    long other = static_cast<long>(::getppid());  // a process that runs and is not this one
    long gone = static_cast<long>(vesparol_testkit::ended_process());
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::optional<std::uint64_t> now;
        bool live;
    };
    // The age limit is 45 seconds and inclusive: kNow - 45 is still live, kNow - 46 is not. A time
    // in the future also counts as live, so the age must not come from a plain unsigned
    // subtraction, where kNow - (kNow + 1000) would wrap to a huge number. The pid 4294967295
    // becomes -1 as a signed 32-bit value, and signalling -1 addresses every process the user may
    // signal, so it has to be refused before the process is looked up.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, kNow, false},
        {"unparsable", std::string("{\"app\":"), kNow, false},
        {"pid 0", lock_text(0, kNow), kNow, false},
        {"pid negative as 32 bits", lock_text(4294967295L, kNow), kNow, false},
        {"no such process", lock_text(gone, kNow), kNow, false},
        {"written 45 s ago", lock_text(other, kNow - 45), kNow, true},
        {"written 46 s ago", lock_text(other, kNow - 46), kNow, false},
        {"written in the future", lock_text(other, kNow + 1000), kNow, true},
        {"a clock before the epoch checks no age", lock_text(other, 5), std::nullopt, true},
        {"pid 1 exists, whoever owns it", lock_text(1, kNow), kNow, true},
    };
    for (const auto& c : cases) {
        // Each case starts without a lock, otherwise "no file" and later cases could see the text
        // of the one before.
        fs::remove(agents::lock_path(home.path(), kLockWorkspace));
        if (c.content) vesparol_common::files::write_atomic(agents::lock_path(home.path(), kLockWorkspace), *c.content).value();
        EXPECT_EQ(agents::holder(home.path(), kLockWorkspace, clock_at(c.now)).has_value(), c.live) << c.name;
    }
}

TEST(AgentsLock, TakeRefreshAndRelease) {
    TempHome home;
    // Neither level of this folder exists yet, so taking the lock has to create the whole path.
    fs::path folder = home.path() / "not" / "yet";
    auto taken = agents::take_lock(folder, kLockWorkspace, "helper", clock_at(kNow));
    // There are two layers to check: the outer result says whether the attempt worked at all, and
    // the optional inside names a live holder that refused us. Success is therefore a result that
    // holds an empty optional.
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_FALSE(*taken);
    fs::path file = agents::lock_path(folder, kLockWorkspace);
    EXPECT_EQ(vesparol_common::files::read(file).value(), fmt::format(R"({{"app":"helper","pid":{},"at":{}}})", our_pid(), kNow));

    // The same process taking its lock again is not refused; it moves the time forward, which is
    // what keeps a lock from passing the 45 second limit.
    auto refreshed = agents::take_lock(folder, kLockWorkspace, "helper", clock_at(kNow + 10));
    ASSERT_TRUE(refreshed);
    EXPECT_FALSE(*refreshed);
    EXPECT_EQ(agents::holder(folder, kLockWorkspace, clock_at(kNow + 10))->at, kNow + 10);

    // Before the epoch the lock is written with at 0.
    ASSERT_TRUE(agents::take_lock(folder, kLockWorkspace, "helper", clock_at(std::nullopt)));
    // Asking with the same missing clock skips the age check, so a lock with time 0 is still live
    // here. With kNow as the clock it would be far too old.
    EXPECT_EQ(agents::holder(folder, kLockWorkspace, clock_at(std::nullopt))->at, 0u);

    // Another live holder keeps it, and nothing is written.
    std::string others = lock_text(::getppid(), kNow);
    vesparol_common::files::write_atomic(file, others).value();
    // The parent's pid runs and the time is fresh, so the attempt succeeds as a call but returns
    // that holder. The file is compared byte for byte to show that a refusal leaves it alone.
    auto refused = agents::take_lock(folder, kLockWorkspace, "helper", clock_at(kNow));
    ASSERT_TRUE(refused);
    ASSERT_TRUE(*refused);
    EXPECT_EQ((*refused)->pid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(vesparol_common::files::read(file).value(), others);
    agents::release_lock(folder, kLockWorkspace, clock_at(kNow));
    EXPECT_TRUE(fs::exists(file)) << "another process's lock stays";

    // Our own stale lock stays for release_locks.
    vesparol_common::files::write_atomic(file, lock_text(::getpid(), kNow - 100)).value();
    // At 100 seconds the lock is past the limit and has no live holder, so this call leaves it
    // even though the pid is ours. The same pid with a fresh time is removed below.
    agents::release_lock(folder, kLockWorkspace, clock_at(kNow));
    EXPECT_TRUE(fs::exists(file));
    vesparol_common::files::write_atomic(file, lock_text(::getpid(), kNow)).value();
    agents::release_lock(folder, kLockWorkspace, clock_at(kNow));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(home.list("not/yet").empty()) << "no temporary left";
}

TEST(AgentsLock, AnUnwritableLockIsNeverTaken) {
    TempHome home;
    // A plain file stands where the folder should be, so the folder cannot be created. That has to
    // come back as an error, never as an empty optional, which a caller would read as having the
    // lock.
    home.write("shared", "a file where the folder should be");
    auto blocked = agents::take_lock(home.path() / "shared", kLockWorkspace, "helper");
    ASSERT_FALSE(blocked);
    EXPECT_THAT(blocked.error(),
                testing::StartsWith(fmt::format("could not write the hosting lock {}: ",
                                                agents::lock_path(home.path() / "shared", kLockWorkspace).string())));
    EXPECT_EQ(home.read("shared"), "a file where the folder should be");

    if (::geteuid() == 0) return;  // root writes into a read-only folder all the same
    fs::create_directories(home.path() / "ro");
    fs::permissions(home.path() / "ro", fs::perms(0555));
    auto read_only = agents::take_lock(home.path() / "ro", kLockWorkspace, "helper");
    // Write permission returns before the first ASSERT, which leaves the test on failure and would
    // otherwise keep the folder read-only during cleanup.
    fs::permissions(home.path() / "ro", fs::perms(0755));
    ASSERT_FALSE(read_only);
    EXPECT_THAT(read_only.error(), testing::HasSubstr("Permission denied"));
    EXPECT_TRUE(home.list("ro").empty());
}

TEST(AgentsLock, ReleaseLocksRemovesOnlyThisProcesssLocks) {
    TempHome home;
    const fs::path folder = home.path();
    home.write("lock-a", lock_text(::getpid(), kNow));
    // Time 5 is long past the limit, yet this lock goes too: releasing everything looks at the pid
    // and not at the age, unlike release_lock.
    home.write("lock-stale", lock_text(::getpid(), 5));
    home.write("lock-other", lock_text(::getppid(), kNow));
    // A lock that cannot be parsed names no process, so it cannot be shown to be ours and stays.
    home.write("lock-broken", "{");
    // This carries our pid, but its name starts with a dot instead of "lock-", so it is not
    // treated as a lock.
    home.write(".lock-a.1.2.tmp", lock_text(::getpid(), kNow));
    home.write("device", "c0011223344556677");
    agents::release_locks(folder);
    EXPECT_THAT(home.list(), testing::UnorderedElementsAre("lock-other", "lock-broken", ".lock-a.1.2.tmp", "device"));

    ScopedEnv env("VESPAROL_AGENT_HOST_HOME", (home.path() / "s").string());
    home.write("s/lock-x", lock_text(::getpid(), kNow));
    // Without an argument the folder comes from shared_dir(), here the overridden one.
    agents::release_locks();
    EXPECT_TRUE(home.list("s").empty());
}

// Two processes of one user share a device id, so only one of them may ever take a lock.
TEST(AgentsLock, TwoProcessesRacingTakeItOnce) {
    TempHome home;
    constexpr int kRounds = 200;
    // Three pipes order the two processes: go starts the child, done tells the parent that the
    // child has finished its rounds, and hold keeps the child alive until the parent has counted.
    int go[2], done[2], hold[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(hold), 0);
    // Both processes walk the same folders r0 to r199, and whoever gets a lock leaves a file with
    // its own mark. The real clock is used, so the slower process must reach each round within 45
    // seconds of the faster one; after that the lock would count as stale and could be taken a
    // second time.
    auto race = [&](const char* mark) {
        for (int round = 0; round < kRounds; ++round) {
            fs::path folder = home.path() / fmt::format("r{}", round);
            auto taken = agents::take_lock(folder, kLockWorkspace, "helper");
            if (taken && !*taken) (void)vesparol_common::files::write_atomic(folder / mark, "won");
        }
    };
    // The child leaves through _exit, so it runs neither the destructors nor the rest of the test
    // program. A normal return would remove the temporary home while the parent still uses it.
    pid_t child = ::fork();
    if (child == 0) {
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        race("child");
        (void)::write(done[1], "d", 1);
        // Stays alive, so its locks stay live while the parent counts.
        (void)::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    (void)::write(go[1], "g", 1);
    race("parent");
    char byte;
    ASSERT_EQ(::read(done[0], &byte, 1), 1);
    int single = 0;
    for (int round = 0; round < kRounds; ++round) {
        fs::path folder = home.path() / fmt::format("r{}", round);
        // The two booleans add up to 0, 1 or 2. Two means both processes believed they had the
        // lock, and zero means each was turned away; both are failures.
        int winners = fs::exists(folder / "child") + fs::exists(folder / "parent");
        EXPECT_EQ(winners, 1) << "round " << round;
        single += winners == 1;
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "temporary left in round " << round;
    }
    (void)::write(hold[1], "h", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(single, kRounds);
}

TEST(AgentsRegistries, RecheckRunningAndHosts) {
    const std::string a = "https://reg-a.example", b = "https://reg-b.example";
    EXPECT_FALSE(agents::rechecking(a));
    // Asking twice leaves one mark, not a count: the first take_recheck below clears it and the
    // second finds nothing.
    agents::recheck(a);
    agents::recheck(a);
    EXPECT_TRUE(agents::rechecking(a));
    EXPECT_TRUE(agents::rechecking(a)) << "looking does not take it";
    EXPECT_FALSE(agents::rechecking(b));
    EXPECT_TRUE(agents::take_recheck(a));
    EXPECT_FALSE(agents::take_recheck(a));

    // Other tests in this process may have left counts behind, so the sums are measured from here.
    // With 3 for a and 4 for b the total grows by 7, and running_elsewhere(a) leaves out a's own 3
    // and sees 4.
    std::uint32_t before = agents::tasks_running();
    agents::set_running(a, 3);
    agents::set_running(b, 4);
    EXPECT_EQ(agents::tasks_running(), before + 7);
    EXPECT_EQ(agents::running_elsewhere(a), before + 4);
    EXPECT_EQ(agents::running_elsewhere(b), before + 3);
    agents::set_running(a, 0);
    agents::set_running(b, 0);
    EXPECT_EQ(agents::tasks_running(), before);

    agents::hosting(a, {"folder-a", nullptr, nullptr});
    // Hosting an address again replaces its entry, and taking it off twice is harmless.
    agents::hosting(a, {"folder-a2", nullptr, nullptr});
    ASSERT_TRUE(agents::hosted().contains(a));
    EXPECT_EQ(agents::hosted().at(a).folder, "folder-a2");
    agents::not_hosting(a);
    agents::not_hosting(a);
    EXPECT_FALSE(agents::hosted().contains(a));
}

TEST(AgentsRegistries, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> seen{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &seen] {
            // Each thread has an address of its own, so no other thread can take its recheck mark
            // and every take succeeds: 8 threads times 200 rounds gives 1600. The totals read in
            // the loop depend on the other threads, so they are only called to overlap reads with
            // writes.
            std::string mine = fmt::format("https://threads-{}.example", t);
            for (int i = 0; i < 200; ++i) {
                agents::recheck(mine);
                agents::set_running(mine, static_cast<std::uint32_t>(i));
                agents::hosting(mine, {"f", nullptr, nullptr});
                seen += agents::take_recheck(mine) ? 1 : 0;
                (void)agents::tasks_running();
                (void)agents::running_elsewhere(mine);
                (void)agents::hosted();
                agents::not_hosting(mine);
            }
            // The last round sets 199, which would stay in the shared total for later tests.
            agents::set_running(mine, 0);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(seen.load(), 8 * 200);
}

}  // namespace
