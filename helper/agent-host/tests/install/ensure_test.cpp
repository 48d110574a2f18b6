/*
 * Runs the archive download and the Node.js and Antigravity installers against a local scripted
 * server and checks the files, modes, progress, log lines and error texts they leave. The download
 * tests call the download directly with a progress callback that stores each count with its time.
 * The installer tests first arrange served archives and sources, then install and look at the data
 * folder. A repeated install must send no request, and a failed one must leave no marker, since
 * the marker is part of what makes a later call skip the work.
 */
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent-host/src/install/archive.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "agent-host/tests/install/install_served.hpp"
#include "testkit/loopback.hpp"

namespace {

namespace fs = std::filesystem;
namespace archive = vesparol_agent_host::agent::archive;
using namespace vesparol_install_tests;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// regular file's 0100755 gives 0755. A failed stat is recorded as a test failure and yields 0 from
// the zeroed struct.
unsigned installed_mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// ---- the archive download -------------------------------------------------------------

class ArchiveDownload : public ServedInstall {
protected:
    struct Report {
        std::uint64_t count;
        // Time since just before the download was started, so it includes connecting and waiting
        // for the answer.
        Clock::duration at;
    };

    std::expected<std::uint64_t, std::string> fetch(const std::string& path) {
        // Each fetch starts from an empty list, so a test sees only the reports of its latest
        // download.
        reports.clear();
        auto start = Clock::now();
        auto progress = [this, start](std::uint64_t count) {
            // Guards the appends, whichever thread reports progress. The tests read the list
            // without the lock, which is sound only because block_on has returned by then.
            std::lock_guard lock(mutex);
            reports.push_back({count, Clock::now() - start});
        };
        return vesparol_testkit::block_on(runtime, archive::download(runtime, sources(), workspace.address() + path, target,
                                                                     "Node.js runtime", progress));
    }

    // Lies directly in the data folder, so the tests create that folder before they fetch.
    fs::path target = data() / "node.part";
    std::mutex mutex;
    std::vector<Report> reports;
};

TEST_F(ArchiveDownload, FailuresNameTheLabelAndWhatWentWrong) {
    fs::create_directories(data());
    workspace.script_default("GET", "/missing", Answer::text(404, "no"));
    workspace.script_default("GET", "/empty", Answer::text(200, "", "application/gzip"));
    workspace.script_default("GET", "/cut",
                             Answer{.content_type = "application/gzip", .pieces = {"so", "me"}, .cut_off = true});
    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);

    // The 404 case runs first because it needs this content untouched: an error status must not
    // open or truncate the target.
    write(target, "an earlier attempt");
    EXPECT_EQ(fetch("/missing"), std::unexpected(std::string("could not download the Node.js runtime: 404 Not Found")));
    EXPECT_EQ(read(target), "an earlier attempt");

    EXPECT_EQ(fetch("/empty"), std::unexpected(std::string("the Node.js runtime download was empty")));
    // An empty body counts as a failure and gives no report, not even a final one with a count of
    // 0.
    EXPECT_TRUE(reports.empty());

    EXPECT_EQ(fetch("/cut"), std::unexpected(std::string("the Node.js runtime download broke off: the answer ended early")));
    // The pieces "so" and "me" that came before the break stay in the target, so a caller has to
    // go by the result and not by the file being there.
    EXPECT_EQ(read(target), "some");

    auto refused = vesparol_testkit::block_on(
        runtime,
        archive::download(runtime, sources(), fmt::format("http://127.0.0.1:{}/x", *port), target, "Antigravity agent", {}));
    EXPECT_EQ(refused, std::unexpected(std::string("could not download the Antigravity agent: connection refused")));
    // The archive size is logged for a finished download only, and none of the four attempts above
    // got that far.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ArchiveDownload, ASteadyBodyIsReportedEachIntervalAndOnceMoreAtTheEnd) {
    fs::create_directories(data());
    // Ten pieces 100 ms apart: about five reporting intervals of 200 ms.
    std::vector<std::string> pieces(10, std::string(1000, 'x'));
    workspace.script_default("GET", "/steady", Answer{.content_type = "application/gzip", .pieces = pieces,
                                                      .piece_gap = std::chrono::milliseconds(100)});
    auto got = fetch("/steady");
    // Ten pieces of 1000 bytes make 10,000.
    ASSERT_EQ(got, 10'000u);
    // Nine gaps of 100 ms give a body of roughly 0.9 s, enough for about four interval reports and
    // the final one. Three is the floor so that a loaded machine still passes.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.back().count, 10'000u);
    EXPECT_GE(reports.front().at, std::chrono::milliseconds(200)) << "nothing in the first interval";
    // The last report is left out: it comes when the body ends, which may be less than 200 ms
    // after the one before it and need not bring a higher count.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_GT(reports[i].count, reports[i - 1].count);
        EXPECT_GE(reports[i].at - reports[i - 1].at, std::chrono::milliseconds(200)) << "one report per interval";
    }
    EXPECT_THAT(log_lines(), ElementsAre("[vesparol agent] Node.js runtime archive: 10000 bytes"));
}

TEST_F(ArchiveDownload, AQuickBodyIsReportedOnceWithItsFinalCount) {
    fs::create_directories(data());
    workspace.script_default("GET", "/quick", Answer::text(200, "quick body", "application/gzip"));
    ASSERT_EQ(fetch("/quick"), 10u);
    // The body ends within the first interval, so the one report is the closing one: without it a
    // short download would show no progress at all.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].count, 10u);
    EXPECT_EQ(read(target), "quick body");
}

TEST_F(ArchiveDownload, AStalledBodyBreaksOffThroughTheLowSpeedLimit) {
    fs::create_directories(data());
    // Five bytes arrive and then the answer is held open. The connection never fails by itself, so
    // only the speed limit can end this download.
    workspace.script_default("GET", "/stalled", Answer::streamed({"first"}, "application/gzip").held());
    EXPECT_EQ(fetch("/stalled"), std::unexpected(std::string("the Node.js runtime download broke off: "
                                                             "less than 1024 bytes a second arrived for 1 s")));
    // Called only after the result is in; releasing the answer earlier would let the body end and
    // hide the stall.
    workspace.release();
}

// ---- the Node.js runtime ----------------------------------------------------------------

using NodeRuntime = ServedInstall;

TEST_F(NodeRuntime, InstallsTheReleaseInItsLayout) {
    // Under 022 a mode of 0755 stays 0755, while a stricter mask such as 077 would turn it into
    // 0700 and fail the mode check below.
    ScopedUmask usual(022);  // the archive's modes go through it
    auto archive_bytes = node_archive();
    serve_node(archive_bytes);
    // An older release and an unrelated file sit side by side: the install has to remove the first
    // and keep the second, so its cleanup cannot just empty the folder.
    write(data() / "node-runtime/v22.1.0/node-v22.1.0-darwin-x64/bin/node", "old");
    write(data() / "node-runtime/notes.txt", "stays");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto bin = install_node([&](std::uint64_t got, std::uint64_t size) { progress.emplace_back(got, size); });

    fs::path runtime_dir = data() / "node-runtime/v24.22.2";
    fs::path unpacked = runtime_dir / "node-v24.22.2-darwin-x64";
    ASSERT_EQ(bin, unpacked / "bin");
    EXPECT_EQ(node_rt::installed_bin_dir(*sources(), data()), bin);
    EXPECT_EQ(read(runtime_dir / ".installed"), "24.22.2");
    EXPECT_EQ(read(unpacked / "bin/npm"), "#!/usr/bin/env node\n");
    EXPECT_EQ(installed_mode_of(unpacked / "bin/node"), 0755u);
    EXPECT_FALSE(fs::exists(unpacked / "include"));
    EXPECT_FALSE(fs::exists(unpacked / "share"));
    EXPECT_TRUE(fs::exists(unpacked / "README.md"));
    EXPECT_FALSE(fs::exists(data() / "node-runtime/v22.1.0"));
    EXPECT_FALSE(fs::exists(data() / "node-runtime/node-v24.22.2.part"));
    EXPECT_EQ(read(data() / "node-runtime/notes.txt"), "stays");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, archive_bytes.size());
    // The total is a fixed figure and does not follow the size of the archive served here, so only
    // the received count is compared with the real bytes. It is exactly 51 times 1,048,576, which
    // the shift by 20 turns into 51.
    EXPECT_EQ(progress.back().second, 53'477'376u);
    EXPECT_EQ(progress.back().second >> 20, 51u);
    EXPECT_THAT(log_lines(), ElementsAre(fmt::format("[vesparol agent] Node.js runtime archive: {} bytes", archive_bytes.size()),
                                         "[vesparol agent] Node.js 24.22.2 brought for the agent adapters"));
    EXPECT_EQ(workspace.requests("GET", kNodeArchivePath).at(0).header("User-Agent"), "vesparol-desktop/0.1.0");

    // Forgets the first install's requests, so whatever is listed afterwards was sent by the
    // second call.
    workspace.clear_requests();
    EXPECT_EQ(install_node(), bin);
    EXPECT_TRUE(workspace.requests().empty()) << "an installed runtime asks nothing";
}

TEST_F(NodeRuntime, AHalfInstalledRuntimeIsInstalledAgain) {
    serve_node(node_archive());
    fs::path runtime_dir = data() / "node-runtime/v24.22.2";
    write(runtime_dir / ".installed", "24.22.2");  // a marker without node
    // The stale file shows that the version folder is cleared before unpacking; unpacking over it
    // would leave this file in place.
    write(runtime_dir / "stale-file", "left by an interrupted install");
    ASSERT_TRUE(install_node());
    EXPECT_FALSE(fs::exists(runtime_dir / "stale-file"));
    EXPECT_EQ(workspace.requests("GET", kNodeArchivePath).size(), 1u);
}

TEST_F(NodeRuntime, EachFailureHasItsText) {
    const std::string good = node_archive();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;  // a full text, or a prefix ending in ": "
    };
    const std::string mismatch = "node_download_failed:the Node.js runtime archive does not match its published checksum";
    const Case cases[] = {
        {"no build", [&] { change_sources([](auto& s) { s.arch = "aarch64"; }); }, "node_unsupported"},
        {"404", [&] { workspace.script_default("GET", kNodeArchivePath, Answer::text(404, "")); },
         "node_download_failed:could not download the Node.js runtime: 404 Not Found"},
        {"no checksum list",
         [&] {
             serve(kNodeArchivePath, good, {});
             workspace.script_default("GET", kNodeListPath, Answer::text(404, ""));
         },
         "node_download_failed:the Node.js checksum list could not be fetched: 404 Not Found"},
        {"list without the file",
         [&] {
             // The archive itself is good and the list is served, but its only line is for another
             // platform, so the lookup by file name is what fails.
             serve(kNodeArchivePath, good, {});
             workspace.script_default("GET", kNodeListPath, Answer::text(200, "abc  node-v24.22.2-win-x64.zip\n"));
         },
         "node_download_failed:the Node.js checksum list does not name node-v24.22.2-darwin-x64.tar.gz"},
        {"other digest",
         [&] {
             // The list names the right file with the digest of different bytes, so the check has
             // to compare digests and not just find the name.
             serve(kNodeArchivePath, good, {});
             workspace.script_default("GET", kNodeListPath, Answer::text(200, checksum_list("other bytes")));
         },
         mismatch},
        {"pin differs",
         [&] {
             // Here the served files are left as serve_node made them and only the pin is changed,
             // which shows that the pin is checked as well as the list.
             serve_node(good);
             change_sources([](auto& s) { s.node_pins["darwin-x64"] = vesparol_common::sha256::hex("pinned"); });
         },
         mismatch},
        {"no node command", [&] { serve_node(node_archive(false)); },
         "node_unpack_failed:the Node.js archive did not carry its node command"},
        {"not gzip", [&] { serve_node("plain bytes"); }, "node_unpack_failed:not a gzipped tar archive: "},
        {"root not a folder", [&] { write(data() / "node-runtime", "a file"); },
         "node_unpack_failed:could not prepare the runtime folder: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left on disk. The sources are put back before arrange
        // runs, because arrange may edit them and a later reset would undo that edit.
        fs::remove_all(data());
        use_sources(sources_for(workspace.address()));
        c.arrange();
        auto result = install_node();
        ASSERT_FALSE(result);
        // These texts go on with a detail from the system or the archive library, so only the part
        // before it is compared.
        if (c.text.ends_with(": "))
            EXPECT_THAT(result.error(), StartsWith(c.text));
        else
            EXPECT_EQ(result.error(), c.text);
        // A marker left by a failed install could make the next call take the broken folder for a
        // finished one.
        EXPECT_FALSE(fs::exists(data() / "node-runtime/v24.22.2/.installed"));
    }
}

TEST_F(NodeRuntime, NodeHereFollowsProgramLookup) {
    // Program lookup's own seams decide; here only that npm, then npx, answers.
    auto with_programs = [&](std::vector<std::string> names) {
        // The folder is named after the number of programs, so each list in this test needs a
        // different length. That is why the last one has three names: with two it would share bin2
        // with the npx written before, and npx would be found.
        fs::path bin = home_.path() / fmt::format("bin{}", names.size());
        fs::create_directories(bin);
        for (const auto& name : names) {
            write(bin / name, "#!/bin/sh\n");
            // Lookup is after programs that can be run, so a plain file is given its execute bit.
            fs::permissions(bin / name, fs::perms::owner_all);
        }
        vesparol_agent_host::programs::Seams seams;
        seams.search_base.system_dirs = {bin};
        return node_rt::node_here(vesparol_agent_host::programs::Lookup(std::move(seams)));
    };
    vesparol_testkit::ScopedEnv env;
    // Set before the first lookup is built, so the home folder and shell of whoever runs the tests
    // have no say in what is found.
    env.set("HOME", home_.path().native()).set("SHELL", "/bin/false");
    EXPECT_TRUE(with_programs({"npm"}));
    EXPECT_TRUE(with_programs({"npx", "other"}));
    EXPECT_FALSE(with_programs({"node", "other", "third"}));
}

// ---- the Antigravity server ---------------------------------------------------------------

using AntigravityServer = ServedInstall;

TEST_F(AntigravityServer, InstallsTheServerExecutable) {
    // The companion program is optional: with it both files must be executable, and without it the
    // install must still succeed.
    for (bool companion : {true, false}) {
        SCOPED_TRACE(companion);
        fs::remove_all(data());
        serve_agy(agy_archive(true, companion));
        // Written anew in each round because the data folder was just removed; as with Node.js,
        // the older version must go and the stray file must stay.
        write(data() / "agy-acp-server/1.1.0/agy_acp_server.par", "old");
        write(data() / "agy-acp-server/notes.txt", "stays");
        auto server = install_agy();
        fs::path folder = data() / "agy-acp-server/1.2.1";
        ASSERT_EQ(server, folder / "agy_acp_server.par");
        EXPECT_EQ(agy_acp::installed_server(data()), server);
        EXPECT_EQ(read(folder / ".installed"), "1.2.1");
        EXPECT_EQ(installed_mode_of(*server), 0755u);
        EXPECT_EQ(read(folder / "README.txt"), "server");
        if (companion) {
            EXPECT_EQ(installed_mode_of(folder / "localharness_external"), 0755u);
        }
        EXPECT_FALSE(fs::exists(data() / "agy-acp-server/1.1.0"));
        EXPECT_FALSE(fs::exists(data() / "agy-acp-server/agy-acp-server-1.2.1.zip.part"));
        EXPECT_EQ(read(data() / "agy-acp-server/notes.txt"), "stays");
    }
    workspace.clear_requests();
    // Relies on the install left by the loop's last round, which is not removed, so this call must
    // answer from disk.
    EXPECT_TRUE(install_agy());
    EXPECT_TRUE(workspace.requests().empty());
}

TEST_F(AntigravityServer, EachFailureHasItsText) {
    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
    };
    const Case cases[] = {
        {"linux", [&] { change_sources([](auto& s) { s.os = "linux"; }); },
         "Google publishes no Antigravity agent for this computer (linux x86_64)."},
        {"no digest in this build", [&] { serve(kAgyPath, agy_archive(), {}); },
         "this build carries no checksum for the Antigravity agent 1.2.1"},
        {"digest differs",
         [&] {
             serve_agy(agy_archive());
             // Changed after serve_agy so that this digest is the one in force when the install
             // checks the archive.
             change_sources([](auto& s) { s.agy_sha256 = vesparol_common::sha256::hex("other"); });
         },
         "the Antigravity agent archive does not match its checksum"},
        {"refused",
         [&] {
             serve_agy(agy_archive());
             // The archive is served properly, but the host now points at a port with no listener,
             // so the attempt fails at connecting.
             change_sources([&](auto& s) { s.agy_host = fmt::format("http://127.0.0.1:{}", *port); });
         },
         "could not download the Antigravity agent: connection refused"},
        {"not a zip", [&] { serve_agy("not a zip at all"); }, "not a zip archive: no end of central directory record"},
        {"no server", [&] { serve_agy(agy_archive(false)); },
         "the Antigravity agent archive did not contain its server binary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        use_sources(sources_for(workspace.address()));
        c.arrange();
        auto result = install_agy();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        EXPECT_FALSE(fs::exists(data() / "agy-acp-server/1.2.1/.installed"));
    }
    // Stands after the loop because each round starts by removing the data folder, so only the
    // last case's files are still there to look at.
    EXPECT_FALSE(fs::exists(data() / "agy-acp-server/agy-acp-server-1.2.1.zip.part")) << "the last case, a missing server, leaves no download";
}

}  // namespace
