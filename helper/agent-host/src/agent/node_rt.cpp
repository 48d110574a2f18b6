/*
 * Picks the Node.js archive for this computer, names where it is downloaded and unpacked below a
 * data folder, and tells whether a finished copy is there. URLs, file names and folders are built
 * from kVersion, so another version gets its own names. The archive is expected at download_file
 * and should pass verify_archive before unpack_blocking, which checks no digest itself. Unpacking
 * ends by writing the marker that installed_bin_dir asks for, so a half-done install is not taken
 * for a finished one.
 */
#include "agent-host/src/agent/node_rt.hpp"

#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/agent/archive.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::node_rt {

namespace files = vesparol_common::files;
namespace sha256 = vesparol_common::sha256;
namespace text = vesparol_common::text;

namespace {

std::string release_url(const install::InstallSources& sources, std::string_view file) {
    return fmt::format("{}/v{}/{}", sources.node_dist, kVersion, file);
}

std::string archive_name(std::string_view build_name) {
    return fmt::format("node-v{}-{}.tar.gz", kVersion, build_name);
}

}  // namespace

std::optional<Build> build() {
    auto sources = install::sources();
    const auto* found = sources->node_build();
    // Without a build for this computer there is nothing to install, and the URL, size and
    // installed-folder lookups give nothing as well.
    if (found == nullptr) return std::nullopt;
    return Build{found->name, found->archive_bytes};
}

std::optional<std::string> archive_url() {
    auto sources = install::sources();
    const auto* found = sources->node_build();
    if (found == nullptr) return std::nullopt;
    return release_url(*sources, archive_name(found->name));
}

std::optional<std::string> checksum_list_url() {
    auto sources = install::sources();
    if (sources->node_build() == nullptr) return std::nullopt;
    return release_url(*sources, kChecksumList);
}

std::optional<std::uint64_t> download_bytes() {
    auto found = build();
    if (!found) return std::nullopt;
    return found->archive_bytes;
}

fs::path root_dir(const fs::path& data) { return data / kRootFolder; }
// The download lies beside the version folder, not in it, because unpack_blocking clears that
// folder before it reads the archive.
fs::path download_file(const fs::path& data) { return root_dir(data) / fmt::format("node-v{}.part", kVersion); }
fs::path runtime_dir(const fs::path& data) { return root_dir(data) / fmt::format("v{}", kVersion); }
// The archive carries a top folder of its own, so with the build name "linux-x64" the files land
// in "v<version>/node-v<version>-linux-x64".
fs::path unpacked_dir(const fs::path& data, std::string_view build_name) {
    return runtime_dir(data) / fmt::format("node-v{}-{}", kVersion, build_name);
}
fs::path bin_dir(const fs::path& data, std::string_view build_name) { return unpacked_dir(data, build_name) / "bin"; }

std::optional<fs::path> installed_bin_dir(const fs::path& data) {
    auto found = build();
    if (!found) return std::nullopt;
    fs::path bin = bin_dir(data, found->name);
    // Both are needed: the marker shows that unpacking reached its end, the file that the command
    // has not been removed since.
    if (!install::is_file(marker(runtime_dir(data))) || !install::is_file(bin / "node")) return std::nullopt;
    return bin;
}

std::optional<std::string> listed_digest(std::string_view checksum_list, std::string_view file_name) {
    for (auto line : text::split(checksum_list, '\n')) {
        std::string trimmed = text::trim(line);
        auto space = trimmed.find_first_of(" \t");
        if (space == std::string::npos) continue;
        // Digest and name are views into `trimmed`, which ends with this pass, so the digest must
        // leave as a copy.
        std::string_view digest = std::string_view(trimmed).substr(0, space);
        std::string_view name = std::string_view(trimmed).substr(space);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        if (name.starts_with('*')) name.remove_prefix(1);  // sha256sum's binary mark
        // The whole name must match. "AB12  node.tar.gz" gives "ab12" for "node.tar.gz" and is
        // passed over for "node.tar".
        if (name == file_name) return text::to_lower_ascii(digest);
    }
    return std::nullopt;
}

std::expected<void, std::string> verify_archive(const fs::path& archive, std::string_view file_name,
                                                std::string_view checksum_list, const std::optional<std::string>& pin) {
    auto published = listed_digest(checksum_list, file_name);
    if (!published) return std::unexpected(fmt::format("the Node.js checksum list does not name {}", file_name));
    auto actual = sha256::file_hex(archive);
    if (!actual) return std::unexpected(fmt::format("the Node.js runtime archive could not be read: {}", actual.error()));
    // A pin is an extra condition: it never stands in for the published digest, and an archive
    // must match both when there is one.
    if (!sha256::same_digest(*actual, *published) || (pin && !sha256::same_digest(*actual, *pin)))
        return std::unexpected(std::string("the Node.js runtime archive does not match its published checksum"));
    return {};
}

std::expected<fs::path, std::string> unpack_blocking(const fs::path& data, std::string_view build_name) {
    std::error_code ec;
    fs::path runtime = runtime_dir(data);
    // Leftovers of an earlier attempt, its marker included, must go first, or they would mix with
    // the new files and could make a failed unpacking look finished.
    fs::remove_all(runtime, ec);
    if (auto unpacked = archive::untar_gz(download_file(data), runtime); !unpacked)
        return std::unexpected("node_unpack_failed:" + unpacked.error());
    // Removed only once unpacked; after a failed unpacking the download stays.
    fs::remove(download_file(data), ec);
    fs::path bin = bin_dir(data, build_name);
    if (!install::is_file(bin / "node"))
        return std::unexpected(std::string("node_unpack_failed:the Node.js archive did not carry its node command"));
    // Headers and manuals are not needed to run node or npm; failing to remove them does not fail
    // the install.
    fs::remove_all(unpacked_dir(data, build_name) / "include", ec);
    fs::remove_all(unpacked_dir(data, build_name) / "share", ec);
    // The marker comes after the steps that can fail, since installed_bin_dir takes it as proof of
    // a complete install.
    if (auto written = install::write_marker(runtime, kVersion); !written)
        return std::unexpected("node_unpack_failed:could not finish the install: " + written.error());
    install::remove_superseded(root_dir(data), runtime, [](const std::string&) { return true; });
    return bin;
}

}  // namespace vesparol_agent_host::agent::node_rt
