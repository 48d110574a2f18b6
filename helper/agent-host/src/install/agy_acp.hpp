#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent-host/src/install/install.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/runtime.hpp"

// The Antigravity server: one fixed version of the zip archive Google publishes, unpacked
// below the agent host data folder:
//   agy-acp-server/agy-acp-server-{version}.zip.part   the download
//   agy-acp-server/{version}/agy_acp_server.par        the server program
//   agy-acp-server/{version}/.installed                the marker, holding the version
// The archive must match the digest this build carries for the version.
namespace vesparol_agent_host::agent::agy_acp {

namespace fs = std::filesystem;

inline constexpr std::string_view kVersion = "1.2.1";
inline constexpr std::string_view kLabel = "Antigravity agent";
inline constexpr std::string_view kRootFolder = "agy-acp-server";
inline constexpr std::string_view kServer = "agy_acp_server.par";
inline constexpr std::string_view kCompanion = "localharness_external";

fs::path root_dir(const fs::path& data);
fs::path download_file(const fs::path& data);
fs::path server_dir(const fs::path& data);
using install::marker;

// "{host}/agy-extensions/releases/{os}/agy-acp-server-{version}-{build}.zip", or none on a
// computer Google publishes no server for.
std::optional<std::string> archive_url(const install::InstallSources& sources);

// The server program when it and the marker are both files.
std::optional<fs::path> installed_server(const fs::path& data);

// "Google publishes no Antigravity agent for this computer ({os} {arch})."
std::string unsupported_text(const install::InstallSources& sources);

// Blocking. The downloaded archive must match `digest`; the failure is a sentence.
std::expected<void, std::string> verify_archive(const fs::path& archive, const std::string& digest);

// Blocking. Unpacks the archive into the server folder and makes the server program and its
// companion executable (0755) when they are there.
std::expected<void, std::string> unzip_into(const fs::path& archive, const fs::path& folder);

// Blocking: the install's steps after a verified download. Clears the server folder, unpacks
// into it, deletes the download, checks for the server program, writes the marker and
// removes the folders of other versions. Gives the server program or a failure text.
std::expected<fs::path, std::string> unpack_blocking(const fs::path& data);

// "this build carries no checksum for the Antigravity agent {version}"
std::string no_digest_text();

// Asynchronous. Gives the server program at once when it is installed. Otherwise refuses on
// a computer without a server build or without the archive's digest in `sources`, takes the
// server's install lock (in and across processes; a waiter that finds the server installed
// meanwhile returns it), downloads the archive (label "Antigravity agent"), checks its
// digest and unpacks it. Failure texts carry no code.
rt::Task<std::expected<fs::path, std::string>> ensure_installed(
    rt::Runtime& runtime, std::shared_ptr<const install::InstallSources> sources, fs::path data);

}  // namespace vesparol_agent_host::agent::agy_acp
