#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent-host/src/install/install.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/tools/programs.hpp"

// The private Node.js runtime: one fixed official release, brought into the agent host data
// folder when the computer has no npm or npx of its own, so that the npm agent adapters can
// run. Layout below the data folder:
//   node-runtime/node-v{version}.part                     the download
//   node-runtime/v{version}/.installed                    the marker, holding the version
//   node-runtime/v{version}/node-v{version}-{build}/bin   node, npm, npx
// The path functions only join paths; `installed_bin_dir` looks at the disk.
namespace vesparol_agent_host::agent::node_rt {

namespace fs = std::filesystem;

inline constexpr std::string_view kVersion = "24.22.2";
inline constexpr std::string_view kLabel = "Node.js runtime";
inline constexpr std::string_view kRootFolder = "node-runtime";
// The release's published list of SHA-256 digests, beside its archives.
inline constexpr std::string_view kChecksumList = "SHASUMS256.txt";
// The checksum list is a few kilobytes; more than this is not one.
inline constexpr std::uint64_t kChecksumListLimit = 256 * 1024;

// This computer's build of the release: its name ("darwin-x64") and the expected archive
// size (53,477,376 bytes); none on a computer the release has no build for.
struct Build {
    std::string name;
    std::uint64_t archive_bytes = 0;
};
std::optional<Build> build(const install::InstallSources& sources);
// ".../dist/v24.22.2/node-v24.22.2-darwin-x64.tar.gz"
std::optional<std::string> archive_url(const install::InstallSources& sources);
// ".../dist/v24.22.2/SHASUMS256.txt"
std::optional<std::string> checksum_list_url(const install::InstallSources& sources);
std::optional<std::uint64_t> download_bytes(const install::InstallSources& sources);

fs::path root_dir(const fs::path& data);
fs::path download_file(const fs::path& data);
fs::path runtime_dir(const fs::path& data);
fs::path unpacked_dir(const fs::path& data, std::string_view build_name);
fs::path bin_dir(const fs::path& data, std::string_view build_name);
using install::marker;

// This computer's bin folder when the marker and its "node" are both files.
std::optional<fs::path> installed_bin_dir(const install::InstallSources& sources, const fs::path& data);

// The digest a checksum list ("{hex}  {file}" lines, as sha256sum writes them) gives for
// `file_name`, in lower case.
std::optional<std::string> listed_digest(std::string_view checksum_list, std::string_view file_name);

// Blocking. The downloaded archive must carry the digest the list names for `file_name`, and
// `pin` too when there is one. The failure is the sentence that follows
// "node_download_failed:".
std::expected<void, std::string> verify_archive(const fs::path& archive, std::string_view file_name,
                                                std::string_view checksum_list, const std::optional<std::string>& pin);

// Blocking: the install's steps after a verified download. Clears the runtime folder, unpacks
// the archive into it, deletes the download, checks for "node", removes "include" and
// "share", writes the marker and removes the folders of other versions. Gives the bin folder
// or a failure text with its "node_unpack_failed:" code.
std::expected<fs::path, std::string> unpack_blocking(const fs::path& data, std::string_view build_name);

// Asynchronous. Gives the bin folder at once when the runtime is installed (no lock, no
// network). Otherwise takes the runtime's install lock (in and across processes; a waiter
// that finds the runtime installed meanwhile returns it), downloads the archive from
// `sources` with `progress` (bytes so far, expected archive size), checks it against the
// release's checksum list (and this build's pin), unpacks it and logs "[vesparol agent]
// Node.js {version} brought for the agent adapters". Failures: "node_unsupported", or
// "node_download_failed:" / "node_unpack_failed:" and a sentence.
rt::Task<std::expected<fs::path, std::string>> ensure_installed(
    rt::Runtime& runtime, std::shared_ptr<const install::InstallSources> sources, fs::path data,
    install::Progress progress);

// Blocking (program lookup): whether `programs` finds npm, or failing that npx, on this
// computer or in the runtime folder it was made with.
bool node_here(const programs::Lookup& programs);

}  // namespace vesparol_agent_host::agent::node_rt
