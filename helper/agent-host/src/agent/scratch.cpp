/*
 * Makes working folders for sessions and sweeps out the stale ones, both under one parent in the
 * data folder. A new folder is claimed through a mkdir that fails on a taken name, so callers need
 * no lock or shared list of names between them. The sweep weighs each folder's own modification
 * time and the caller's list of folders in use, and removes a folder only when both allow it.
 */
#include "agent-host/src/agent/scratch.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/files.hpp"

namespace vesparol_agent_host::agent {

namespace files = vesparol_common::files;

std::string scratch_dir_name(std::string_view label, WallTime now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return fmt::format("{}-{}", label, std::max<long long>(ms, 0));
}

std::expected<fs::path, std::string> new_scratch_dir(const fs::path& data_dir, std::string_view label, WallTime now) {
    // Generic because the reason comes in two forms: an error_code from the filesystem library and
    // a plain errno number from mkdir.
    auto fail = [](const auto& reason) {
        return std::unexpected(fmt::format("could not create session dir: {}", files::error_text(reason)));
    };
    fs::path parent = data_dir / kScratchFolder;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec);
    const std::string name = scratch_dir_name(label, now);
    for (int n = 1; n <= kScratchNameTries; ++n) {
        fs::path dir = parent / (n == 1 ? name : fmt::format("{}-{}", name, n));
        // The mode create_directories gives, so that only the exclusiveness is new.
        if (::mkdir(dir.c_str(), 0777) == 0) return dir;
        // Only a taken name is worth another suffix; other failures, such as a missing right,
        // would most likely repeat for each name.
        if (errno != EEXIST) return fail(errno);
    }
    return fail(EEXIST);
}

void cleanup_stale_scratch(const fs::path& data_dir, const std::vector<fs::path>& in_use, WallTime now,
                           std::chrono::seconds max_age) {
    std::error_code ec;
    fs::directory_iterator entries(data_dir / kScratchFolder, ec);
    if (ec) return;
    // The increment that takes `ec` reports a read error there, where ++ would throw.
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const auto& entry = *it;
        std::error_code status_ec;
        auto status = fs::symlink_status(entry.path(), status_ec);
        // symlink_status does not follow links, so a link to a folder counts as a link and is left
        // alone.
        if (status_ec || status.type() != fs::file_type::directory) continue;
        auto modified = fs::last_write_time(entry.path(), status_ec);
        if (status_ec) continue;
        auto modified_wall = std::chrono::file_clock::to_sys(modified);
        if (modified_wall > now || now - modified_wall <= max_age) continue;
        if (std::any_of(in_use.begin(), in_use.end(), [&](const fs::path& cwd) { return files::at_or_inside(cwd, entry.path()); }))
            continue;
        // A code of its own, so that a folder that cannot be removed does not end the walk through
        // `ec`.
        std::error_code removed;
        fs::remove_all(entry.path(), removed);
    }
}

}  // namespace vesparol_agent_host::agent
