/*
 * Points both installers' download addresses at one fake site and drives each install to its end
 * from ordinary blocking tests. A test first builds archive bytes, whole or with a needed file
 * left out, then registers them with serve_node or serve_agy, which also make the matching
 * checksum known, and then calls install_node or install_agy. The order matters, since the current
 * sources are handed over when an install is started. Log lines go to a locked list that the
 * sources share with the fixture.
 */
#pragma once

// The installers against a fake download site: the fake workspace serves the archives and
// checksum lists the tests build, a run time runs the installs, and log lines are kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-host/src/install/agy_acp.hpp"
#include "agent-host/src/install/node_rt.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/tests/install/install_archives.hpp"
#include "agent-host/tests/install/install_fixture.hpp"
#include "common/sha256.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_workspace.hpp"

namespace vesparol_install_tests {

namespace node_rt = vesparol_agent_host::agent::node_rt;
namespace agy_acp = vesparol_agent_host::agent::agy_acp;
using vesparol_testkit::Answer;

// These paths must equal what the installers ask for on macOS x86-64. sources_for sets node_dist
// to the site plus /dist, so the Node.js paths begin there; a path that differs would leave the
// download without its scripted answer.
inline constexpr const char* kNodeArchivePath = "/dist/v24.22.2/node-v24.22.2-darwin-x64.tar.gz";
inline constexpr const char* kNodeListPath = "/dist/v24.22.2/SHASUMS256.txt";
inline constexpr const char* kAgyPath = "/agy-extensions/releases/macos/agy-acp-server-1.2.1-darwin-x86_64.zip";

// A Node.js release archive as the project lays it out, with or without its node command.
inline std::string node_archive(bool with_node = true) {
    const std::string top = "node-v24.22.2-darwin-x64/";
    std::vector<TarEntry> entries = {
        {.name = top, .kind = TarEntry::Kind::folder, .mode = 0755},
        {.name = top + "README.md", .data = "Node.js"},
        {.name = top + "lib/node_modules/npm/bin/npm-cli.js", .data = "#!/usr/bin/env node\n", .mode = 0755},
        {.name = top + "bin/npm", .kind = TarEntry::Kind::link, .data = "../lib/node_modules/npm/bin/npm-cli.js"},
        {.name = top + "include/node/node.h", .data = "#pragma once\n"},
        {.name = top + "share/doc/node/guide.md", .data = "guide"},
    };
    // Without this entry the archive is still well formed and its checksum still matches, so the
    // missing command is what an install has to notice.
    if (with_node) entries.push_back({.name = top + "bin/node", .data = "#!/bin/sh\necho node\n", .mode = 0755});
    return tar_gz(entries);
}

// The Antigravity server archive as Google builds it on other systems: no Unix modes.
inline std::string agy_archive(bool with_server = true, bool with_companion = true) {
    // The readme goes in whatever the flags say, so the archive is never empty.
    std::vector<ZipEntry> entries = {{.name = "README.txt", .data = "server", .version_made_by = 0x0014}};
    if (with_server) entries.push_back({.name = "agy_acp_server.par", .data = "PAR", .version_made_by = 0x0014, .external_attributes = 0x20});
    if (with_companion) entries.push_back({.name = "localharness_external", .data = "ELF", .version_made_by = 0x0014});
    return zip_stored(entries);
}

// The second line names another system's archive with a digest of other bytes, so a reader that
// picks the wrong line ends in a mismatch.
inline std::string checksum_list(const std::string& archive) {
    return fmt::format("{}  node-v24.22.2-darwin-x64.tar.gz\n{}  node-v24.22.2-linux-x64.tar.gz\n",
                       vesparol_common::sha256::hex(archive), vesparol_common::sha256::hex("other"));
}

class ServedInstall : public InstallTest {
protected:
    // The members are ready before this body runs, so the workspace can give its address and
    // lines_ exists when the log function copies it.
    ServedInstall() { use_sources(sources_for(workspace.address())); }

    install::InstallSources sources_for(const std::string& site) {
        auto s = test_sources();
        s.node_dist = site + "/dist";
        s.agy_host = site;
        // The function holds its own share of the list, so the list lives as long as any sources
        // that log to it, even past the fixture.
        s.log = [lines = lines_](std::string_view line) {
            std::lock_guard lock(lines->mutex);
            lines->kept.emplace_back(line);
        };
        return s;
    }

    // The gap slows the archive alone; the list is answered whole. The list is computed from the
    // same bytes, so the pair agrees.
    void serve_node(const std::string& archive, std::chrono::milliseconds gap = {}) {
        serve(kNodeArchivePath, archive, gap);
        workspace.script_default("GET", kNodeListPath, Answer::text(200, checksum_list(archive)));
    }
    void serve_agy(const std::string& archive, std::chrono::milliseconds gap = {}) {
        serve(kAgyPath, archive, gap);
        // Replaces the sources with a changed copy, so an install that already holds the old ones
        // does not see the new digest.
        change_sources([&](install::InstallSources& s) { s.agy_sha256 = vesparol_common::sha256::hex(archive); });
    }
    // In pieces of 64 bytes `gap` apart when a gap is given, so the download takes a while.
    void serve(const std::string& path, const std::string& bytes, std::chrono::milliseconds gap) {
        Answer answer = Answer::streamed({bytes}, "application/octet-stream");
        if (gap.count() > 0) {
            answer.pieces.clear();
            // 150 bytes become pieces of 64, 64 and 22, as substr stops at the end of the data.
            for (std::size_t at = 0; at < bytes.size(); at += 64) answer.pieces.push_back(bytes.substr(at, 64));
            answer.piece_gap = gap;
        }
        workspace.script_default("GET", path, std::move(answer));
    }

    std::vector<std::string> log_lines() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->kept;
    }

    // Reads sources() at the call, so changes to them must be made before it.
    std::expected<fs::path, std::string> install_node(install::Progress progress = {}) {
        return vesparol_testkit::block_on(runtime, node_rt::ensure_installed(runtime, sources(), data(), std::move(progress)));
    }
    std::expected<fs::path, std::string> install_agy() {
        return vesparol_testkit::block_on(runtime, agy_acp::ensure_installed(runtime, sources(), data()));
    }

    vesparol_testkit::FakeWorkspace workspace;
    vesparol_agent_host::rt::Runtime runtime;

private:
    struct Lines {
        mutable std::mutex mutex;
        std::vector<std::string> kept;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace vesparol_install_tests
