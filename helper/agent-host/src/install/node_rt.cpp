#include "agent-host/src/install/node_rt.hpp"

#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/install/archive.hpp"
#include "common/download.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::node_rt {

namespace download_core = vesparol_common::download;
namespace files = vesparol_common::files;
using Result = std::expected<fs::path, std::string>;
namespace sha256 = vesparol_common::sha256;
namespace text = vesparol_common::text;

namespace {

std::string release_url(const install::InstallSources& sources, std::string_view file) {
    return fmt::format("{}/v{}/{}", sources.node_dist, kVersion, file);
}

std::string archive_name(std::string_view build_name) {
    return fmt::format("node-v{}-{}.tar.gz", kVersion, build_name);
}

std::unexpected<std::string> unpack_failure(std::string_view text) {
    return std::unexpected(fmt::format("node_unpack_failed:{}", text));
}

std::unexpected<std::string> download_failure(std::string_view text) {
    return std::unexpected(fmt::format("node_download_failed:{}", text));
}

// The release's checksum list, fetched size-limited; the error is why it could not be had.
std::expected<std::string, std::string> fetch_checksum_list(const std::string& url, std::chrono::milliseconds timeout) {
    download_core::Settings settings{.user_agent = std::string(archive::kUserAgent), .timeout = timeout};
    auto answer = download_core::get(url, kChecksumListLimit, settings);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->success()) return std::unexpected(answer->status_text);
    if (answer->too_large) return std::unexpected(fmt::format("it is larger than {} bytes", kChecksumListLimit));
    return std::move(answer->body);
}

// Downloads and checks the archive; the error is the whole failure text.
rt::Task<std::expected<void, std::string>> fetch_archive(
    rt::Runtime& runtime, std::shared_ptr<const install::InstallSources> sources, fs::path data, Build found,
    install::Progress progress) {
    auto url = *archive_url(*sources);
    auto size = found.archive_bytes;
    auto downloading = archive::download(runtime, sources, url, download_file(data), std::string(kLabel),
                                         [progress, size](std::uint64_t count) {
                                             if (progress) progress(count, size);
                                         });
    auto got = co_await std::move(downloading);
    if (!got) co_return download_failure(got.error());

    auto fetching = runtime.blocking([url = *checksum_list_url(*sources), timeout = sources->timings.checksum_list_timeout] {
        return fetch_checksum_list(url, timeout);
    });
    auto list = co_await std::move(fetching);
    if (!list) co_return download_failure(fmt::format("the Node.js checksum list could not be fetched: {}", list.error()));

    std::optional<std::string> pin;
    if (auto it = sources->node_pins.find(found.name); it != sources->node_pins.end()) pin = it->second;
    auto checking = runtime.blocking([archive = download_file(data), name = archive_name(found.name), list = std::move(*list), pin] {
        return verify_archive(archive, name, list, pin);
    });
    auto checked = co_await std::move(checking);
    if (!checked) co_return download_failure(checked.error());
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::optional<Build> build(const install::InstallSources& sources) {
    const auto* found = sources.node_build();
    if (found == nullptr) return std::nullopt;
    return Build{found->name, found->archive_bytes};
}

std::optional<std::string> archive_url(const install::InstallSources& sources) {
    const auto* found = sources.node_build();
    if (found == nullptr) return std::nullopt;
    return release_url(sources, archive_name(found->name));
}

std::optional<std::string> checksum_list_url(const install::InstallSources& sources) {
    if (sources.node_build() == nullptr) return std::nullopt;
    return release_url(sources, kChecksumList);
}

std::optional<std::uint64_t> download_bytes(const install::InstallSources& sources) {
    auto found = build(sources);
    if (!found) return std::nullopt;
    return found->archive_bytes;
}

fs::path root_dir(const fs::path& data) { return data / kRootFolder; }
fs::path download_file(const fs::path& data) { return root_dir(data) / fmt::format("node-v{}.part", kVersion); }
fs::path runtime_dir(const fs::path& data) { return root_dir(data) / fmt::format("v{}", kVersion); }
fs::path unpacked_dir(const fs::path& data, std::string_view build_name) {
    return runtime_dir(data) / fmt::format("node-v{}-{}", kVersion, build_name);
}
fs::path bin_dir(const fs::path& data, std::string_view build_name) { return unpacked_dir(data, build_name) / "bin"; }

std::optional<fs::path> installed_bin_dir(const install::InstallSources& sources, const fs::path& data) {
    auto found = build(sources);
    if (!found) return std::nullopt;
    fs::path bin = bin_dir(data, found->name);
    if (!install::is_file(marker(runtime_dir(data))) || !install::is_file(bin / "node")) return std::nullopt;
    return bin;
}

std::optional<std::string> listed_digest(std::string_view checksum_list, std::string_view file_name) {
    for (auto line : text::split(checksum_list, '\n')) {
        std::string trimmed = text::trim(line);
        auto space = trimmed.find_first_of(" \t");
        if (space == std::string::npos) continue;
        std::string_view digest = std::string_view(trimmed).substr(0, space);
        std::string_view name = std::string_view(trimmed).substr(space);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        if (name.starts_with('*')) name.remove_prefix(1);  // sha256sum's binary mark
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
    if (!sha256::same_digest(*actual, *published) || (pin && !sha256::same_digest(*actual, *pin)))
        return std::unexpected(std::string("the Node.js runtime archive does not match its published checksum"));
    return {};
}

std::expected<fs::path, std::string> unpack_blocking(const fs::path& data, std::string_view build_name) {
    std::error_code ec;
    fs::path runtime = runtime_dir(data);
    fs::remove_all(runtime, ec);
    if (auto unpacked = archive::untar_gz(download_file(data), runtime); !unpacked)
        return std::unexpected("node_unpack_failed:" + unpacked.error());
    fs::remove(download_file(data), ec);
    fs::path bin = bin_dir(data, build_name);
    if (!install::is_file(bin / "node"))
        return std::unexpected(std::string("node_unpack_failed:the Node.js archive did not carry its node command"));
    fs::remove_all(unpacked_dir(data, build_name) / "include", ec);
    fs::remove_all(unpacked_dir(data, build_name) / "share", ec);
    if (auto written = install::write_marker(runtime, kVersion); !written)
        return std::unexpected("node_unpack_failed:could not finish the install: " + written.error());
    install::remove_superseded(root_dir(data), runtime, [](const std::string&) { return true; });
    return bin;
}

rt::Task<Result> ensure_installed(rt::Runtime& runtime, std::shared_ptr<const install::InstallSources> sources,
                                            fs::path data, install::Progress progress) {
    if (auto bin = installed_bin_dir(*sources, data)) co_return *bin;
    auto found = build(*sources);
    if (!found || !archive_url(*sources)) co_return std::unexpected(std::string("node_unsupported"));
    std::error_code ec;
    fs::create_directories(root_dir(data), ec);
    if (ec) co_return unpack_failure(fmt::format("could not prepare the runtime folder: {}", files::error_text(ec)));

    auto locking = install::lock_target(runtime, root_dir(data), fmt::format("v{}", kVersion));
    auto lock = co_await std::move(locking);
    if (!lock) co_return unpack_failure(fmt::format("could not prepare the runtime folder: {}", lock.error()));
    if (auto bin = installed_bin_dir(*sources, data)) co_return *bin;

    auto fetching = fetch_archive(runtime, sources, data, *found, progress);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error());

    // The lock goes with the unpacking, so that an install given up half-way still keeps
    // the next one out until its files are written.
    auto held = std::make_shared<install::TargetLock>(std::move(*lock));
    Result unpacked;
    try {
        auto unpacking = runtime.blocking([data, name = found->name, held] { return unpack_blocking(data, name); });
        unpacked = co_await std::move(unpacking);
    } catch (const std::exception& e) {
        unpacked = unpack_failure(fmt::format("unpacking the Node.js runtime failed: {}", e.what()));
    }
    if (unpacked) {
        if (sources->log) sources->log(fmt::format("[vesparol agent] Node.js {} brought for the agent adapters", kVersion));
    }
    co_return unpacked;
}

bool node_here(const programs::Lookup& programs) {
    using vesparol_launch_core::openurl::CodingTool;
    return programs.resolve_program("npm", CodingTool::claude_code).has_value() ||
           programs.resolve_program("npx", CodingTool::claude_code).has_value();
}

}  // namespace vesparol_agent_host::agent::node_rt
