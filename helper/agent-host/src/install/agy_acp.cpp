/*
 * Installs one pinned server version below the data folder and hands back the path of its program.
 * The state between runs lives on disk: a version folder counts as installed only with both its
 * marker and the program, and the marker is written after unpacking. ensure_installed drives the
 * rest: it looks for a finished install, settles the URL and digest, takes the lock, looks again,
 * then downloads, verifies and unpacks. Hashing and unpacking run as blocking jobs, and expected
 * failures come back as texts.
 */
#include "agent-host/src/install/agy_acp.hpp"

#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/install/archive.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"

namespace vesparol_agent_host::agent::agy_acp {

namespace files = vesparol_common::files;
namespace sha256 = vesparol_common::sha256;
using Result = std::expected<fs::path, std::string>;

fs::path root_dir(const fs::path& data) { return data / kRootFolder; }
// Lies beside the version folder, not in it, so unpack_blocking can clear that folder without
// losing the archive. The name is the same for every caller, so only the lock's holder may write
// it.
fs::path download_file(const fs::path& data) { return root_dir(data) / fmt::format("agy-acp-server-{}.zip.part", kVersion); }
fs::path server_dir(const fs::path& data) { return root_dir(data) / kVersion; }

std::optional<std::string> archive_url(const install::InstallSources& sources) {
    const auto* found = sources.agy_build();
    if (found == nullptr) return std::nullopt;
    return fmt::format("{}/agy-extensions/releases/{}/agy-acp-server-{}-{}.zip", sources.agy_host, found->os_part,
                       kVersion, found->name);
}

std::optional<fs::path> installed_server(const fs::path& data) {
    fs::path server = server_dir(data) / kServer;
    // The program alone proves nothing: a run that stopped between unpacking and the marker leaves
    // it behind, and the next run must start over.
    if (!install::is_file(marker(server_dir(data))) || !install::is_file(server)) return std::nullopt;
    return server;
}

std::string unsupported_text(const install::InstallSources& sources) {
    return fmt::format("Google publishes no Antigravity agent for this computer ({} {}).", sources.os, sources.arch);
}

std::expected<void, std::string> verify_archive(const fs::path& archive, const std::string& digest) {
    auto actual = sha256::file_hex(archive);
    if (!actual) return std::unexpected(fmt::format("the Antigravity agent archive could not be read: {}", actual.error()));
    if (!sha256::same_digest(*actual, digest))
        return std::unexpected(std::string("the Antigravity agent archive does not match its checksum"));
    return {};
}

std::expected<void, std::string> unzip_into(const fs::path& archive, const fs::path& folder) {
    if (auto unpacked = archive::unzip(archive, folder); !unpacked) return unpacked;
    for (std::string_view program : {kServer, kCompanion}) {
        std::error_code ec;
        fs::path path = folder / program;
        // The mode from the archive may lack the execute bits; a record without attributes, for
        // one, unpacks as 0644 at most. symlink_status keeps the change from going through a link.
        if (fs::is_regular_file(fs::symlink_status(path, ec)))
            fs::permissions(path, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    }
    return {};
}

std::expected<fs::path, std::string> unpack_blocking(const fs::path& data) {
    std::error_code ec;
    fs::path folder = server_dir(data);
    // Unzipping replaces files of the same name but leaves others, so remnants of a stopped run
    // would otherwise end up in the finished install.
    fs::remove_all(folder, ec);
    if (auto unpacked = unzip_into(download_file(data), folder); !unpacked) return std::unexpected(unpacked.error());
    fs::remove(download_file(data), ec);
    fs::path server = folder / kServer;
    if (!install::is_file(server))
        return std::unexpected(std::string("the Antigravity agent archive did not contain its server binary"));
    // Must stay after the unpacking and the program check, since from here on installed_server
    // accepts the folder.
    if (auto written = install::write_marker(folder, kVersion); !written)
        return std::unexpected(fmt::format("could not finish the install: {}", written.error()));
    install::remove_superseded(root_dir(data), folder, [](const std::string&) { return true; });
    return server;
}

std::string no_digest_text() {
    return fmt::format("this build carries no checksum for the Antigravity agent {}", kVersion);
}

rt::Task<Result> ensure_installed(rt::Runtime& runtime, std::shared_ptr<const install::InstallSources> sources,
                                            fs::path data) {
    if (auto server = installed_server(data)) co_return *server;
    auto url = archive_url(*sources);
    if (!url) co_return std::unexpected(unsupported_text(*sources));
    auto digest = sources->agy_sha256;
    if (!digest) co_return std::unexpected(no_digest_text());
    std::error_code ec;
    fs::create_directories(root_dir(data), ec);
    if (ec) co_return std::unexpected(fmt::format("could not prepare the install folder: {}", files::error_text(ec)));

    auto locking = install::lock_target(runtime, root_dir(data), std::string(kVersion));
    auto lock = co_await std::move(locking);
    if (!lock) co_return std::unexpected(fmt::format("could not prepare the install folder: {}", lock.error()));
    // Another caller may have finished while this one waited; going on would clear a folder whose
    // server may already be running.
    if (auto server = installed_server(data)) co_return *server;

    auto downloading = archive::download(runtime, sources, *url, download_file(data), std::string(kLabel), {});
    auto got = co_await std::move(downloading);
    if (!got) co_return std::unexpected(got.error());
    auto checking = runtime.blocking([archive = download_file(data), digest = *digest] { return verify_archive(archive, digest); });
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(checked.error());

    // The lock goes with the unpacking, as in the other installers.
    auto held = std::make_shared<install::TargetLock>(std::move(*lock));
    try {
        // The job holds its own share of the lock, so the folder stays guarded until the job ends,
        // even if this coroutine is destroyed first.
        auto unpacking = runtime.blocking([data, held] { return unpack_blocking(data); });
        co_return co_await std::move(unpacking);
    } catch (const std::exception& e) {
        co_return std::unexpected(fmt::format("unpacking the Antigravity agent failed: {}", e.what()));
    }
}

}  // namespace vesparol_agent_host::agent::agy_acp
