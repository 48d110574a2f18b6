/*
 * Checks the npm based adapter install from its folder names up to a run of the real npm. The
 * NpmLayout tests call the path, marker, size and error text helpers directly. The NpmInstall
 * tests run install_with_npm to its end on a runtime, with a shell script in npm's place that
 * records its call and then succeeds, fails or hangs as MODE says. They judge the result by the
 * returned path or error text, by what is left in the data folder, and by whether the started
 * processes are gone.
 */
#include "agent-host/src/install/npm_acp.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent-host/tests/install/install_archives.hpp"
#include "agent-host/tests/install/install_fixture.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "common/proc.hpp"
#include "testkit/block_on.hpp"
#include "testkit/loopback.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace npm_acp = vesparol_agent_host::agent::npm_acp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using vesparol_install_tests::InstallTest;

constexpr std::string_view kClaudeSpec = "@agentclientprotocol/claude-agent-acp@0.109.0";
constexpr std::string_view kCodexSpec = "@agentclientprotocol/codex-acp@2.9.0";

// The folder name is the brand and the text after the version's "@", with characters such as "^"
// and "/" turned into "_". The "@" that opens a scope is not a version mark, so a bare package
// name gives "latest". In the last case the slashes go, so "1.0.0/../../x" stays one folder name
// and cannot climb out of acp-adapters.
TEST(NpmLayout, FoldersFollowTheSpecificationsVersion) {
    struct Case {
        const char* brand;
        const char* spec;
        const char* folder;
    };
    const Case cases[] = {
        {"codex", "@agentclientprotocol/codex-acp@2.8.0", "codex-2.8.0"},
        {"codex", "@agentclientprotocol/codex-acp@^1.2", "codex-_1.2"},
        {"claude", "@agentclientprotocol/claude-agent-acp", "claude-latest"},
        {"claude", "claude-agent-acp", "claude-latest"},
        {"claude", "pkg@1.0.0/../../x", "claude-1.0.0_.._.._x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(npm_acp::install_dir("/data", c.brand, c.spec), fs::path("/data/acp-adapters") / c.folder) << c.spec;
    EXPECT_EQ(npm_acp::bin_name("codex"), "codex-acp");
    EXPECT_EQ(npm_acp::bin_name("claude"), "claude-agent-acp");
    EXPECT_EQ(npm_acp::approx_bytes("codex"), 123'731'968u);
    EXPECT_EQ(npm_acp::approx_bytes("claude"), 255'852'544u);
    // The 57 bytes are the package.json text that the success test below compares in full.
    EXPECT_EQ(npm_acp::kPackageJson.size(), 57u);
}

// Builds an install up step by step. A command without the marker does not count, since an npm
// that was cut short could leave one behind. With the marker the .cmd form is accepted, and the
// plain name wins once both exist.
TEST(NpmLayout, InstalledNeedsTheMarkerAndTheCommand) {
    vesparol_testkit::TempHome data;
    auto folder = npm_acp::install_dir(data.path(), "claude", kClaudeSpec);
    auto bin = folder / "node_modules/.bin";
    EXPECT_EQ(npm_acp::installed_bin(data.path(), "claude", kClaudeSpec), std::nullopt);
    data.write(bin / "claude-agent-acp.cmd", "x");
    EXPECT_EQ(npm_acp::installed_bin(data.path(), "claude", kClaudeSpec), std::nullopt);
    data.write(folder / ".installed", std::string(kClaudeSpec));
    EXPECT_EQ(npm_acp::installed_bin(data.path(), "claude", kClaudeSpec), bin / "claude-agent-acp.cmd");
    data.write(bin / "claude-agent-acp", "x");
    EXPECT_EQ(npm_acp::installed_bin(data.path(), "claude", kClaudeSpec), bin / "claude-agent-acp");
}

// The expected 120 is 100 plus 20 bytes. Following the file link would add 5000, and following the
// folder link would lead back into the folder that holds t, without end. An absent folder counts
// as 0 and is no error.
TEST(NpmLayout, TreeBytesCountsRegularFilesWithoutFollowingLinks) {
    vesparol_testkit::TempHome home;
    home.write("t/a", std::string(100, 'a'));
    home.write("t/sub/deeper/b", std::string(20, 'b'));
    home.write("big", std::string(5000, 'c'));
    fs::create_symlink(home.path() / "big", home.path() / "t/link");
    fs::create_directory_symlink(home.path(), home.path() / "t/loop");
    EXPECT_EQ(npm_acp::tree_bytes(home.path() / "t"), 120u);
    EXPECT_EQ(npm_acp::tree_bytes(home.path() / "absent"), 0u);
}

// The lines are joined by single spaces after the outer blanks are trimmed. An empty line in the
// middle still counts as one of the three, which is why "a", "" and "b" give two spaces between b
// and a. Empty output leaves just the prefix and its colon.
TEST(NpmLayout, FailureTextIsTheLastThreeLinesLastFirst) {
    const std::pair<const char*, const char*> cases[] = {
        {"one\ntwo\nthree\nfour\n", "npm_failed:four three two"},
        {"", "npm_failed:"},
        {"  only\r\n", "npm_failed:only"},
        {"a\n\nb", "npm_failed:b  a"},
    };
    for (const auto& [err, text] : cases) EXPECT_EQ(npm_acp::npm_failure(err), text) << err;
}

// install_with_npm with a recording npm of the test's own.
class NpmInstall : public InstallTest {
protected:
    fs::path folder = npm_acp::install_dir(data(), "claude", kClaudeSpec);

    // CMD must stay the last entry, because install() replaces it through back(). SLOW and GATE
    // are not set, so the script goes straight to its mode.
    std::vector<std::string> env(std::string_view mode) {
        return {"PATH=/usr/bin:/bin", "RECORD=" + record().native(), "MODE=" + std::string(mode),
                "CMD=claude-agent-acp"};
    }

    // Runs the recording npm with the folder, size and command name that belong to the brand. CMD
    // has to follow the brand, or the script would make a link that the installer does not look
    // for.
    std::expected<fs::path, std::string> install(std::string_view mode, std::string_view brand = "claude",
                                                 std::string_view spec = kClaudeSpec) {
        fs::path target = npm_acp::install_dir(data(), brand, spec);
        auto environment = env(mode);
        if (brand == "codex") environment.back() = "CMD=codex-acp";
        return run(fake_npm(), target, brand, spec, npm_acp::approx_bytes(brand),
                   [this](std::uint64_t bytes, std::uint64_t size) {
                       // The report may come from a runtime thread while the test's thread waits
                       // in block_on, so the list is filled under the lock.
                       std::lock_guard lock(progress_mutex);
                       reports.emplace_back(bytes, size);
                   },
                   environment);
    }

    // Blocks until the install has ended. The timings are read from the sources here, so a test
    // that needs other limits must change the sources first.
    std::expected<fs::path, std::string> run(const fs::path& npm, const fs::path& target, std::string_view brand,
                                             std::string_view spec, std::uint64_t expected_bytes,
                                             npm_acp::Progress progress, std::vector<std::string> environment) {
        return vesparol_testkit::block_on(
            runtime, npm_acp::install_with_npm(runtime, npm, target, std::string(brand), std::string(spec), expected_bytes,
                                               std::move(progress), std::move(environment), sources()->timings));
    }

    vesparol_agent_host::rt::Runtime runtime;
    std::mutex progress_mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

TEST_F(NpmInstall, SuccessWritesPackageFileMarkerAndReportsTheFinalSize) {
    auto command = install("ok");
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(*command, folder / "node_modules/.bin/claude-agent-acp");
    // The script finds its target as the argument after "--prefix", so these two must stay
    // together. With --ignore-scripts npm does not run the install scripts of the packages it
    // fetches, and --no-save keeps it from editing the package.json compared below.
    EXPECT_THAT(recorded_args(),
                ElementsAre("install", "--no-save", "--no-audit", "--no-fund", "--loglevel=error", "--ignore-scripts",
                            "--prefix", folder.native(), std::string(kClaudeSpec)));
    EXPECT_EQ(read(folder / "package.json"), "{\n  \"name\": \"vesparol-acp-adapters\",\n  \"private\": true\n}\n");
    EXPECT_EQ(read(folder / ".installed"), kClaudeSpec);
    EXPECT_EQ(npm_acp::installed_bin(data(), "claude", kClaudeSpec), command);
    ASSERT_FALSE(reports.empty());
    // The last report carries the tree's size after the marker was written, since the folder is
    // measured here in its finished state.
    EXPECT_EQ(reports.back(), std::pair(npm_acp::tree_bytes(folder), npm_acp::approx_bytes("claude")));
    // Reports made while npm runs must grow strictly. The last one is left out of the comparison,
    // because the closing report may repeat the size already told. With three reports just the
    // second is held against the first.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);
}

TEST_F(NpmInstall, SuccessRemovesTheBrandsOtherVersionsOnly) {
    auto root = data() / "acp-adapters";
    // The two codex- folders must go. The others are near misses: another brand, and a name that
    // begins with codex but lacks the dash. The text file below matches the prefix but is not a
    // folder.
    for (auto name : {"codex-2.8.0", "codex-latest", "claude-0.100.0", "codexx"}) fs::create_directories(root / name);
    write(root / "codex-notes.txt", "stays");
    auto command = install("ok", "codex", kCodexSpec);
    ASSERT_TRUE(command) << command.error();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().native());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAreArray(std::vector<std::string>{"claude-0.100.0", "codex-2.9.0",
                                                                "codex-notes.txt", "codexx"}));
}

// In the loud mode a megabyte comes before the four lines. That is more than a pipe usually holds,
// so error output has to be taken in while npm runs, and its end has to be kept. Both modes must
// give the same text.
TEST_F(NpmInstall, FailedNpmGivesItsLastLinesAndRemovesTheFolder) {
    for (auto mode : {"fail", "fail_loudly"}) {
        auto result = install(mode);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "npm_failed:four three two") << mode;
        EXPECT_FALSE(fs::exists(folder));
    }
}

// Npm ends with success here, so the missing command is found by the installer's own check. The
// folder may stay because it has no marker, and installed_bin asks for one.
TEST_F(NpmInstall, APackageWithoutItsCommandKeepsTheFolderUnmarked) {
    auto result = install("no_command");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "npm_failed:the adapter package has no claude-agent-acp command");
    EXPECT_TRUE(fs::exists(folder / "package.json"));
    EXPECT_FALSE(fs::exists(folder / ".installed"));
}

// With the test's timings a tree that does not change for 1000 ms is a stall, and 2500 ms is the
// limit for the whole run. The grow mode adds a file about every 20 ms, so it never looks stalled
// and meets the total limit instead. The mode that ignores SIGTERM, which its sleeper inherits,
// ends only by the harder kill after the 200 ms grace.
TEST_F(NpmInstall, StalledAndOverlongInstallsAreStoppedAndCleared) {
    struct Case {
        const char* mode;
        const char* text;
    };
    for (const Case& c : {Case{"stall", "adapter_download_stalled"}, Case{"stall_ignoring_term", "adapter_download_stalled"},
                          Case{"grow", "adapter_download_timeout"}}) {
        auto result = install(c.mode);
        ASSERT_FALSE(result) << c.mode;
        EXPECT_EQ(result.error(), c.text) << c.mode;
        EXPECT_FALSE(fs::exists(folder)) << c.mode;
        auto pid = recorded_pid();
        ASSERT_TRUE(pid) << c.mode;
        EXPECT_TRUE(vesparol_testkit::process_dead(*pid)) << c.mode;
        // Its whole group goes: the sleeper it started too. The group's kill is delivered
        // while the install returns, so a loaded machine may still be ending the sleeper.
        auto child = read_pid(record().native() + ".child");
        if (child) {
            EXPECT_TRUE(vesparol_testkit::wait_until([&] { return vesparol_testkit::process_dead(*child); }))
                << c.mode;
        }
    }
}

// A plain file in the place of acp-adapters makes creating the folder fail. The script writes its
// .args file early in a run, so its absence shows that npm was not started.
TEST_F(NpmInstall, AFolderThatCannotBeMadeFailsBeforeNpmStarts) {
    write(data() / "acp-adapters", "a file where the root folder belongs");
    auto result = install("ok");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::StartsWith("could not prepare the adapter folder: "));
    EXPECT_FALSE(fs::exists(record().native() + ".args"));
}

// The folder and its package.json are made before npm is started, so they are there even when the
// start fails. The empty progress function must be accepted too.
TEST_F(NpmInstall, ANpmThatCannotStartSaysSo) {
    auto result = run(data() / "no-such-npm", folder, "claude", kClaudeSpec, 1, {}, env("ok"));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::StartsWith("could not start npm: "));
    EXPECT_TRUE(fs::exists(folder / "package.json"));
}

}  // namespace

namespace {

// The real npm installs a package packed here, with its registry on a closed loopback port:
// nothing may need the network.
TEST_F(NpmInstall, RealNpmInstallsALocallyPackedAdapter) {
    auto npm = vesparol_common::proc::locate("npm");
    // A computer without npm skips the test, so it does not count as a failure there.
    if (!npm) GTEST_SKIP() << "npm is not installed";
    // Nothing listens on this port, so a registry request is refused at once on this computer.
    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);
    using vesparol_install_tests::TarEntry;
    // Npm expects a package's files under one top folder, here "package/". The bin entry decides
    // the name of the command link that is checked below.
    auto packed = vesparol_install_tests::tar_gz({
        {.name = "package/package.json",
         .data = R"({"name": "@agentclientprotocol/claude-agent-acp", "version": "0.109.0",)"
                 R"( "bin": {"claude-agent-acp": "dist/index.js"}})"},
        {.name = "package/dist/index.js", .data = "#!/usr/bin/env node\nconsole.log('adapter');\n", .mode = 0755},
    });
    // The specification is the archive's path, so npm unpacks it without asking a registry. The
    // marker must later hold this same path.
    std::string spec = home_.write("claude-agent-acp-0.109.0.tgz", packed).native();
    fs::path target = npm_acp::install_dir(data(), "claude", spec);
    // PATH starts with npm's own folder so that the node beside it is found. HOME and the cache
    // lie in the temporary folder, which keeps the user's npm settings and cache out of the run.
    std::vector<std::string> environment = {
        "PATH=" + fs::path(*npm).parent_path().native() + ":/usr/bin:/bin",
        "HOME=" + home_.path().native(),
        "npm_config_registry=http://127.0.0.1:" + std::to_string(*port) + "/",
        "npm_config_cache=" + (home_.path() / "npm-cache").native(),
        "npm_config_update_notifier=false",
    };
    // npm itself takes a while to start: generous limits, looked at often.
    change_sources([](auto& s) {
        s.timings.npm_look_every = 100ms;
        s.timings.npm_stall_limit = 30s;
        s.timings.npm_total_limit = 60s;
    });
    auto command = run(*npm, target, "claude", spec, 1000, {}, environment);
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(*command, target / "node_modules/.bin/claude-agent-acp");
    EXPECT_EQ(read(target / ".installed"), spec);
    // Reading the command follows npm's link to dist/index.js, so the packed script's text comes
    // back.
    EXPECT_EQ(read(*command), "#!/usr/bin/env node\nconsole.log('adapter');\n");
}

}  // namespace
