#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The answer to "which folders are at this path": where the folder is, the trail of
// folders above it and the folders inside it, in one JSON shape that also carries
// refusals and misses, so the page always receives the same record.
namespace vesparol_launch_core::folders {

// At most this many folders go into one listing, whatever the folder holds.
inline constexpr std::size_t kMaxFolders = 1000;

struct Place {
    std::string name;
    std::string path;

    nlohmann::ordered_json json() const;
    friend bool operator==(const Place&, const Place&) = default;
};

struct Subfolders {
    std::vector<Place> folders;
    bool truncated = false;
};

struct Listing {
    std::string status;  // "ok", "not_found", "not_a_folder", "refused" or "nowhere"
    std::string message;
    std::string path;
    std::string name;
    std::string parent;
    std::vector<Place> crumbs;
    std::vector<Place> folders;
    bool truncated = false;
    std::string home;          // filled by callers that show one
    std::vector<Place> roots;  // filled by callers that show them
    std::string repo;

    // `folder` is a real path known to be a directory. `top` is the storage root the folder
    // belongs to: the trail and the parent stop at it.
    static Listing of(const std::filesystem::path& folder, const std::optional<Place>& top = std::nullopt);
    static Listing nowhere(std::string message);
    static Listing refused(std::string message);
    static Listing not_found(std::string message);

    // All eleven keys, always, in their fixed order.
    nlohmann::ordered_json json() const;
};

Listing at(const std::filesystem::path& path, const std::optional<Place>& top = std::nullopt);

// Visible folders inside `folder` (links to folders included under their own name),
// ordered without regard to case, at most kMaxFolders.
Subfolders subfolders(const std::filesystem::path& folder);

// The path's last name; the whole path when it has none ("/", or ending in "..").
std::string label(const std::filesystem::path& path);
// From the top (the file system's, or `top`'s) down to `path`, `path` last.
std::vector<Place> crumbs(const std::filesystem::path& path, const std::optional<Place>& top = std::nullopt);
// One level up while that stays within `top`; empty when there is none.
std::string parent_of(const std::filesystem::path& path, const std::optional<Place>& top = std::nullopt);

}  // namespace vesparol_launch_core::folders
