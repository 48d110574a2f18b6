#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

// Whether a file the runner looks at every few seconds may have changed, from one stat.
namespace vesparol_helper::run {

// What one stat says of a file: a rewrite in place changes its time or size, a replace
// (the atomic writer renames a new file over it) its inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    std::int64_t change_seconds = 0;
    std::int64_t change_nanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;

    // None when the file cannot be seen (missing, unreadable folder).
    static std::optional<FileIdentity> of(const std::filesystem::path& path) {
        struct stat info{};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                            static_cast<std::int64_t>(info.st_size),  info.st_mtim.tv_sec,
                            info.st_mtim.tv_nsec,                     info.st_ctim.tv_sec,
                            info.st_ctim.tv_nsec};
    }
};

}  // namespace vesparol_helper::run
