/*
 * Checks the rules the installers apply around a download: which archive belongs to which
 * computer, whether its digest is right, and who may work in a folder at one time. The Platforms
 * tests swap the system and processor named in the sources and compare the resulting addresses,
 * sizes and paths, without fetching anything. The digest tests hash small files written on the
 * spot and feed lists and pins to the verify functions. The lock test uses a second thread to show
 * that a lock file makes a second holder wait.
 */
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/install/agy_acp.hpp"
#include "agent-host/src/install/install.hpp"
#include "agent-host/src/install/node_rt.hpp"
#include "agent-host/tests/install/install_fixture.hpp"
#include "common/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace agy_acp = vesparol_agent_host::agent::agy_acp;
namespace install = vesparol_agent_host::agent::install;
namespace node_rt = vesparol_agent_host::agent::node_rt;
namespace sha256 = vesparol_common::sha256;
using namespace std::chrono_literals;
using vesparol_install_tests::InstallTest;
using vesparol_install_tests::test_sources;

class Platforms : public InstallTest {
protected:
    // Starts from fresh test sources, not from the current ones, so earlier changes do not carry
    // over. The addresses are just text to compare; nothing here connects to them.
    void computer(std::string os, std::string arch = "x86_64") {
        auto s = test_sources();
        s.os = std::move(os);
        s.arch = std::move(arch);
        s.node_dist = "https://nodejs.org/dist";
        s.agy_host = "https://downloads.example";
        use_sources(std::move(s));
    }
};

TEST_F(Platforms, MacosX64HasBothBuilds) {
    computer("macos");
    EXPECT_EQ(node_rt::archive_url(*sources()), "https://nodejs.org/dist/v24.22.2/node-v24.22.2-darwin-x64.tar.gz");
    EXPECT_EQ(node_rt::checksum_list_url(*sources()), "https://nodejs.org/dist/v24.22.2/SHASUMS256.txt");
    EXPECT_EQ(node_rt::download_bytes(*sources()), 53'477'376u);
    // The unpacked build lies in a folder named after the version, while the partial download
    // below lies beside that folder. A broken download therefore never sits inside an installed
    // version.
    EXPECT_EQ(node_rt::bin_dir("/d", node_rt::build(*sources())->name), "/d/node-runtime/v24.22.2/node-v24.22.2-darwin-x64/bin");
    EXPECT_EQ(node_rt::download_file("/d"), "/d/node-runtime/node-v24.22.2.part");
    EXPECT_EQ(agy_acp::archive_url(*sources()),
              "https://downloads.example/agy-extensions/releases/macos/agy-acp-server-1.2.1-darwin-x86_64.zip");
    EXPECT_EQ(agy_acp::download_file("/d"), "/d/agy-acp-server/agy-acp-server-1.2.1.zip.part");
    EXPECT_EQ(agy_acp::server_dir("/d"), "/d/agy-acp-server/1.2.1");
}

// The two installers decide on their own: the same computer can have a Node.js build and no agent
// archive. The refusal text names the system and processor exactly as the sources give them.
TEST_F(Platforms, LinuxX64HasNodeButNoAntigravity) {
    computer("linux");
    EXPECT_EQ(node_rt::archive_url(*sources()), "https://nodejs.org/dist/v24.22.2/node-v24.22.2-linux-x64.tar.gz");
    EXPECT_EQ(node_rt::download_bytes(*sources()), 53'477'376u);
    EXPECT_EQ(agy_acp::archive_url(*sources()), std::nullopt);
    EXPECT_EQ(agy_acp::unsupported_text(*sources()), "Google publishes no Antigravity agent for this computer (linux x86_64).");
}

// With no build for the computer the address, the size and the installed folder are all absent, so
// a caller gets an empty value and not a path to a build that cannot run.
TEST_F(Platforms, OtherComputersHaveNoBuild) {
    computer("macos", "aarch64");
    EXPECT_EQ(node_rt::build(*sources()), std::nullopt);
    EXPECT_EQ(node_rt::archive_url(*sources()), std::nullopt);
    EXPECT_EQ(node_rt::download_bytes(*sources()), std::nullopt);
    EXPECT_EQ(node_rt::installed_bin_dir(*sources(), data()), std::nullopt);
    EXPECT_EQ(agy_acp::archive_url(*sources()), std::nullopt);
}

TEST(InstallPins, BuildSettingTextGivesLowerCaseDigestsPerBuild) {
    // Blanks around an entry are dropped and digests become lower case. An entry without a colon
    // ("broken") and one without a build name (":x") are left out, and neither spoils the good
    // entries beside them.
    auto pins = install::parse_pins(" darwin-x64:ABCDEF ,linux-x64:0123,broken,:x");
    EXPECT_EQ(pins, (std::map<std::string, std::string>{{"darwin-x64", "abcdef"}, {"linux-x64", "0123"}}));
    EXPECT_TRUE(install::parse_pins("").empty());
}

TEST_F(InstallTest, NodeArchiveMustMatchItsChecksumListAndPin) {
    const std::string file = "node-v24.22.2-darwin-x64.tar.gz";
    fs::path archive = home_.write("a.tar.gz", "archive bytes");
    std::string good = sha256::hex("archive bytes");
    std::string other = sha256::hex("other bytes");
    std::string upper = good;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto list = [&](const std::string& digest) {
        // The wanted line stands between two decoys with a wrong digest: another system's archive
        // before it, and after it a name that merely begins with the wanted one. A search by part
        // of the name could pick the wrong digest.
        return other + "  node-v24.22.2-linux-x64.tar.gz\n" + digest + "  " + file + "\n" + other + "  " + file + ".sig\n";
    };
    const std::string kMismatch = "the Node.js runtime archive does not match its published checksum";
    struct Case {
        std::string list;
        std::optional<std::string> pin;
        std::string failure;  // empty: passes
    };
    // Letter case does not matter in the list or the pin, and the "*" that checksum tools put
    // before a name is accepted. The list and the pin must both agree with the file: a right list
    // does not excuse a wrong pin, and a right pin does not stand in for a list that lacks the
    // name.
    const Case cases[] = {
        {list(good), std::nullopt, ""},
        {list(upper), good, ""},
        {good + " *" + file + "\n", std::nullopt, ""},
        {list(good), upper, ""},
        {list(other), std::nullopt, kMismatch},
        {list(good), other, kMismatch},
        {other + "  node-v24.22.2-linux-x64.tar.gz\n", std::nullopt,
         "the Node.js checksum list does not name node-v24.22.2-darwin-x64.tar.gz"},
        {"<html>not found</html>", good, "the Node.js checksum list does not name node-v24.22.2-darwin-x64.tar.gz"},
    };
    for (const auto& c : cases) {
        auto result = node_rt::verify_archive(archive, file, c.list, c.pin);
        EXPECT_EQ(result ? "" : result.error(), c.failure) << c.list;
    }
}

// There is no list here: the file is held against the one digest that is passed in.
TEST_F(InstallTest, AntigravityArchiveMustMatchTheStoredDigest) {
    fs::path archive = home_.write("a.zip", "zip bytes");
    EXPECT_TRUE(agy_acp::verify_archive(archive, sha256::hex("zip bytes")));
    auto wrong = agy_acp::verify_archive(archive, sha256::hex("other"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "the Antigravity agent archive does not match its checksum");
}

TEST_F(InstallTest, LockFilesKeepTwoHoldersApart) {
    // The folder must exist first, as acquire does not create it; the last step of this test shows
    // the error for an absent one.
    fs::create_directories(data());
    auto first = install::FileLock::acquire(data(), "v1");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(fs::exists(data() / ".v1.lock"));
    // Another open of the same file stands for another process: it must wait.
    std::atomic<bool> taken{false};
    // The second lock ends with this function's scope, after the result is stored.
    std::thread other([&] {
        auto second = install::FileLock::acquire(data(), "v1");
        taken = second.has_value();
    });
    // Gives the thread time to reach acquire. A lock that did not hold would have set taken by
    // now.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(taken.load());
    // Putting an error in its place destroys the held lock, which releases it. Without this the
    // join below would wait for ever.
    first = std::unexpected(std::string("released"));
    other.join();
    EXPECT_TRUE(taken.load());
    auto missing = install::FileLock::acquire(data() / "absent", "v1");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), ::testing::StartsWith("could not lock "));
}

}  // namespace
