#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

// The network shares this computer has mounted, so the workspace can relate a file server
// share to a local path.
namespace vesparol_helper::mounts {

using vesparol_common::json::Json;

// At most this many mounts are listed, the first in sort order.
inline constexpr std::size_t kMaxMounts = 50;

struct Mount {
    std::string server;  // host name, lower case, no user part, no trailing dots
    std::string share;   // share or exported path, lower case, no slashes at either end
    std::string path;    // the local mount point as listed, trimmed

    // Server, then share, then path, comparing bytes.
    std::strong_ordering operator<=>(const Mount&) const = default;
    bool operator==(const Mount&) const = default;
};

// {"server", "share", "path"} in this order, as the manifest lists a mount.
Json to_json(const Mount& mount);

// The mounted network shares, sorted, without duplicates, at most kMaxMounts. Never fails:
// a listing that cannot be had gives the empty list. The listing is the `mount` program's
// output where the system has no kernel list (macOS), else the kernel's list (`mount_list`
// of the system table).
std::vector<Mount> detect();

// A program's standard output (invalid UTF-8 replaced) when it ran and exited with 0;
// standard input and standard error are connected to nothing.
std::optional<std::string> table(const std::string& program, const std::vector<std::string>& args);

// The records of a `mount` listing ("{source} on {mount point} ({type}, {options...})"),
// in listing order; lines of another shape and local file systems are left out.
std::vector<Mount> mount_table(std::string_view listing);

// The records of a kernel mount list ("{source} {mount point} {type} {options} 0 0", with
// blanks and other special characters written as octal escapes), in listing order.
std::vector<Mount> kernel_table(std::string_view listing);

// One listed file system; none unless its type is a network type, the mount point is not
// empty and the source names a server and a share.
std::optional<Mount> mount_of(std::string_view type, std::string_view source, std::string_view mount_point);

// Server and share of a mount source ("//user@host/share", "host:/export", "smb://host/share").
std::optional<std::pair<std::string, std::string>> remote(std::string_view source);

// Sorts, drops repeated records and keeps the first kMaxMounts.
std::vector<Mount> tidy(std::vector<Mount> mounts);

}  // namespace vesparol_helper::mounts
