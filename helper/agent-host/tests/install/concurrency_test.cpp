/*
 * Checks that two overlapping installs of the same thing do the work once: one archive download or
 * one npm run, with both callers given the same path. The fixture serves archives from a local
 * server and limits program lookup to a recording npm. One helper starts a first install, waits
 * for evidence that it is under way and starts the second beside it. For the two-process tests the
 * first install runs in a copy of this test program, which gets its settings through environment
 * variables and hands its result back in a file.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/install/npm_acp.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "agent-host/tests/install/install_served.hpp"
#include "common/proc.hpp"
#include "testkit/wait.hpp"

// POSIX leaves this declaration to the program, and it has to stand outside the anonymous
// namespace to name the C library's variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace npm_acp = vesparol_agent_host::agent::npm_acp;
namespace programs = vesparol_agent_host::programs;
namespace proc = vesparol_common::proc;
using namespace vesparol_install_tests;
using namespace std::chrono_literals;

constexpr std::string_view kSpec = "@agentclientprotocol/claude-agent-acp";
using Result = std::expected<fs::path, std::string>;

using vesparol_testkit::wait_until;

// The installs with npm found by program lookup: the recording npm in a folder of its own
// is the only program lookup can see.
class Installs : public ServedInstall {
protected:
    Installs() {
        npm_dir_ = fake_npm().parent_path();
        env_.set("HOME", home_.path().native())
            .set("SHELL", "/bin/false")
            .set("RECORD", record().native())
            .set("MODE", "ok")
            .set("CMD", "claude-agent-acp")
            .set("SLOW", std::nullopt);
        look_for_npm_in(npm_dir_);
        // npm's own start may be slow on a loaded machine: only the tests of the watch stop it.
        change_sources([](install::InstallSources& s) {
            s.timings.npm_stall_limit = 20s;
            s.timings.npm_total_limit = 40s;
        });
    }
    // Program lookup that searches `folder` alone.
    void look_for_npm_in(const fs::path& folder) {
        // Replaces the whole lookup instead of changing it, so a test calls this before
        // install_npm, which passes on whatever programs_ holds at that moment.
        programs::Seams seams;
        seams.search_base.system_dirs = {folder};
        programs_ = std::make_shared<const programs::Lookup>(std::move(seams));
    }

    Result install_npm() {
        return vesparol_testkit::block_on(
            runtime, npm_acp::ensure_installed(runtime, sources(), programs_, data(), "claude", std::string(kSpec), {}));
    }
    std::size_t npm_runs() const {
        // One newline stands for one run. A missing file reads as no runs, which lets a test poll
        // this before npm has started.
        auto calls = read(record().native() + ".calls").value_or("");
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n'));
    }
    std::size_t archive_requests(const char* path) const { return workspace.requests("GET", path).size(); }

    // Runs `first`, waits until `started` says it is under way, then runs `second` while it
    // goes on; gives both results.
    static std::pair<Result, Result> overlapping(const std::function<Result()>& first, const std::function<bool()>& started,
                                                 const std::function<Result()>& second) {
        // This placeholder is an error, so a first install that never assigned its result cannot
        // pass for a success.
        Result one = std::unexpected(std::string("did not run"));
        std::thread thread([&] { one = first(); });
        bool began = wait_until(started);
        // Skipping the second install when the first never showed itself keeps a late start from
        // looking like a correct overlap.
        Result two = began ? second() : std::unexpected(std::string("the first install never started"));
        // The join is needed on both paths: destroying a joinable thread ends the program, and
        // `one` may be read only after its writer has finished.
        thread.join();
        return {one, two};
    }

    // The same install in another process: this test program, running only InstallChild.
    std::function<Result()> in_child(const std::string& kind) {
        return [this, kind]() -> Result {
            fs::path out = home_.path() / fmt::format("child-{}.out", kind);
            // The filter keeps the child to that single test, so it cannot start the two-process
            // tests again.
            proc::Command command{.program = "/proc/self/exe", .args = {"--gtest_filter=InstallChild.RunsOneInstall"}};
            std::vector<std::string> env;
            // The copy is taken when the install starts, so RECORD, MODE and a SLOW set by the
            // running test reach the child along with the INSTALL_ values added below.
            for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
            auto agy_digest = sources()->agy_sha256.value_or("");
            for (auto extra : {"INSTALL_CHILD_KIND=" + kind, "INSTALL_DATA=" + data().native(),
                               "INSTALL_SITE=" + workspace.address(), "INSTALL_AGY_DIGEST=" + agy_digest,
                               "INSTALL_NPM_DIR=" + npm_dir_.native(), "INSTALL_CHILD_OUT=" + out.native()})
                env.push_back(extra);
            command.env = env;
            // Longer than the 40 s the child allows npm in total, so the child's own limit can run
            // out first and its reason still be written.
            command.timeout = 60s;
            auto ran = proc::run(command);
            if (!ran || !ran->success()) return std::unexpected("the child failed: " + (ran ? ran->out : ran.error().text()));
            auto text = read(out).value_or("error:no answer");
            // The prefix is six characters long, so "error:npm_missing" comes back as
            // "npm_missing", the same text an install in this process would give.
            if (text.starts_with("error:")) return std::unexpected(text.substr(6));
            return fs::path(text);
        };
    }

    fs::path npm_dir_;
    std::shared_ptr<const programs::Lookup> programs_;

private:
    vesparol_testkit::ScopedEnv env_;
};

TEST_F(Installs, AnInstalledAdapterIsReturnedEvenWithoutNpm) {
    fs::path folder = npm_acp::install_dir(data(), "claude", kSpec);
    // The command and a marker holding the spec together make up a finished install; lookup is
    // then pointed at a folder without npm, so only that state on disk can answer.
    write(folder / "node_modules/.bin/claude-agent-acp", "#!/bin/sh\n");
    write(folder / ".installed", std::string(kSpec));
    look_for_npm_in(home_.path() / "empty");
    EXPECT_EQ(install_npm(), folder / "node_modules/.bin/claude-agent-acp");
    EXPECT_EQ(npm_runs(), 0u);
}

TEST_F(Installs, WithoutNpmNothingIsTouched) {
    look_for_npm_in(home_.path() / "empty");
    EXPECT_EQ(install_npm(), std::unexpected(std::string("npm_missing")));
    // The npm check has to come before any folder is made, or a failed attempt would leave an
    // empty data folder behind.
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Installs, TheFoundNpmRunsWithTheLaunchPath) {
    auto command = install_npm();
    fs::path folder = data() / "acp-adapters/claude-latest";
    ASSERT_EQ(command, folder / "node_modules/.bin/claude-agent-acp");
    // ElementsAre also fixes the order and the count, so an added or dropped npm option fails
    // here.
    EXPECT_THAT(recorded_args(),
                ::testing::ElementsAre("install", "--no-save", "--no-audit", "--no-fund", "--loglevel=error",
                                       "--ignore-scripts", "--prefix", folder.native(), std::string(kSpec)));
    EXPECT_EQ(read(record().native() + ".path"), programs_->launch_path());
    EXPECT_EQ(read(folder / ".installed"), kSpec);
}

TEST_F(Installs, TwoRuntimeInstallsInOneProcessDownloadOnce) {
    // The gap stretches the download so that the second install arrives in the middle of it. With
    // a quick body it could simply find a finished install and the test would show nothing about
    // overlap.
    serve_node(node_archive(), 20ms);
    auto [one, two] = overlapping([this] { return install_node(); },
                                  [this] { return archive_requests(kNodeArchivePath) > 0; },
                                  [this] { return install_node(); });
    // Comes before the comparison because two installs that failed with the same text would
    // compare equal.
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(two, one);
    EXPECT_EQ(archive_requests(kNodeArchivePath), 1u);
}

TEST_F(Installs, TwoServerInstallsInOneProcessDownloadOnce) {
    serve_agy(agy_archive(), 20ms);
    auto [one, two] = overlapping([this] { return install_agy(); }, [this] { return archive_requests(kAgyPath) > 0; },
                                  [this] { return install_agy(); });
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(two, one);
    EXPECT_EQ(archive_requests(kAgyPath), 1u);
}

TEST_F(Installs, TwoAdapterInstallsInOneProcessRunNpmOnce) {
    // npm has to be still at work when the second install begins, just as the slow download is in
    // the tests above.
    vesparol_testkit::ScopedEnv slow("SLOW", "0.5");
    auto [one, two] = overlapping([this] { return install_npm(); }, [this] { return npm_runs() > 0; },
                                  [this] { return install_npm(); });
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(two, one);
    EXPECT_EQ(npm_runs(), 1u);
}

TEST_F(Installs, TwoRuntimeInstallsInTwoProcessesDownloadOnce) {
    serve_node(node_archive(), 20ms);
    // A lock held in memory cannot join these two, so they can only meet through the data folder
    // they share. Both ask the same local server, which makes the request count cover both
    // processes.
    auto [child, here] = overlapping(in_child("node"), [this] { return archive_requests(kNodeArchivePath) > 0; },
                                     [this] { return install_node(); });
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(here, child);
    EXPECT_EQ(archive_requests(kNodeArchivePath), 1u);
}

TEST_F(Installs, TwoServerInstallsInTwoProcessesDownloadOnce) {
    serve_agy(agy_archive(), 20ms);
    auto [child, here] = overlapping(in_child("agy"), [this] { return archive_requests(kAgyPath) > 0; },
                                     [this] { return install_agy(); });
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(here, child);
    EXPECT_EQ(archive_requests(kAgyPath), 1u);
}

TEST_F(Installs, TwoAdapterInstallsInTwoProcessesRunNpmOnce) {
    vesparol_testkit::ScopedEnv slow("SLOW", "0.5");
    auto [child, here] = overlapping(in_child("npm"), [this] { return npm_runs() > 0; }, [this] { return install_npm(); });
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(here, child);
    EXPECT_EQ(npm_runs(), 1u);
}

// The other side of the two-process tests; skipped unless one of them runs it.
TEST(InstallChild, RunsOneInstall) {
    const char* kind = std::getenv("INSTALL_CHILD_KIND");
    if (kind == nullptr) GTEST_SKIP() << "run by the two-process install tests";
    fs::path data = std::getenv("INSTALL_DATA");
    std::string site = std::getenv("INSTALL_SITE");
    auto sources = test_sources();
    // These settings repeat by hand what the parent's fixture uses; a difference would send the
    // child to another address and out of the parent's request count.
    sources.node_dist = site + "/dist";
    sources.agy_host = site;
    sources.timings.npm_stall_limit = 20s;
    sources.timings.npm_total_limit = 40s;
    if (std::string digest = std::getenv("INSTALL_AGY_DIGEST"); !digest.empty()) sources.agy_sha256 = digest;
    auto given = std::make_shared<const install::InstallSources>(std::move(sources));
    programs::Seams seams;
    seams.search_base.system_dirs = {fs::path(std::getenv("INSTALL_NPM_DIR"))};
    auto lookup = std::make_shared<const programs::Lookup>(std::move(seams));

    vesparol_agent_host::rt::Runtime runtime;
    Result result;
    std::string which = kind;
    if (which == "node") {
        result = vesparol_testkit::block_on(runtime, node_rt::ensure_installed(runtime, given, data, {}));
    } else if (which == "agy") {
        result = vesparol_testkit::block_on(runtime, agy_acp::ensure_installed(runtime, given, data));
    } else {
        result = vesparol_testkit::block_on(runtime, npm_acp::ensure_installed(runtime, given, lookup, data, "claude", std::string(kSpec), {}));
    }
    // A failed install is written out and not asserted, so the child still exits with success and
    // the parent reads the reason from the file.
    std::ofstream(std::getenv("INSTALL_CHILD_OUT")) << (result ? result->native() : "error:" + result.error());
}

}  // namespace
