/*
 * Turns a path into the record a folder browser needs. `at` resolves the path on disk and hands a
 * directory to `Listing::of`, which gathers its label, parent, trail and subfolders; a miss or a
 * file yields a record that carries little more than a status and a message. `at` and `subfolders`
 * query the file system, while the label, trail and parent come from the path split into
 * PathParts. Comparisons with `top` are made on those parts, so `top` has to be spelled in the
 * same resolved form as the folder.
 */
#include "launch-core/folders.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launch-core/path_parts.hpp"

namespace vesparol_launch_core::folders {

namespace fs = std::filesystem;
namespace files = vesparol_common::files;
namespace text = vesparol_common::text;
using detail::PathParts;

namespace {

// The last name of the path as people read it; the whole path when it ends in no name
// ("/", "..", ".").
std::string label_of(const PathParts& parts, const std::string& whole) {
    auto name = parts.file_name();
    return name ? text::lossy_utf8(*name) : whole;
}

// Both texts pass through lossy_utf8 because nlohmann's dump throws by default on a string that is
// not UTF-8.
Place place_of(const PathParts& parts) {
    std::string path = text::lossy_utf8(parts.str());
    return Place{label_of(parts, path), path};
}

// Starting from an explicit array makes an empty vector come out as [] and not as null.
nlohmann::ordered_json places_json(const std::vector<Place>& places) {
    auto list = nlohmann::ordered_json::array();
    for (const Place& place : places) list.push_back(place.json());
    return list;
}

// The fields not set here keep their defaults, so the JSON still has its full set of keys, with
// empty strings and arrays.
Listing message_listing(std::string status, std::string message) {
    Listing listing;
    listing.status = std::move(status);
    listing.message = std::move(message);
    return listing;
}

}  // namespace

nlohmann::ordered_json Place::json() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["name"] = name;
    object["path"] = path;
    return object;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json Listing::json() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["status"] = status;
    object["message"] = message;
    object["path"] = path;
    object["name"] = name;
    object["parent"] = parent;
    object["crumbs"] = places_json(crumbs);
    object["folders"] = places_json(folders);
    object["truncated"] = truncated;
    object["home"] = home;
    object["roots"] = places_json(roots);
    object["repo"] = repo;
    return object;
}

Listing Listing::nowhere(std::string message) { return message_listing("nowhere", std::move(message)); }
Listing Listing::refused(std::string message) { return message_listing("refused", std::move(message)); }
Listing Listing::not_found(std::string message) { return message_listing("not_found", std::move(message)); }

// Leaves `message`, `home`, `roots` and `repo` at their defaults.
Listing Listing::of(const fs::path& folder, const std::optional<Place>& top) {
    Listing listing;
    listing.status = "ok";
    listing.path = files::path_text(folder);
    listing.name = folders::label(folder);
    listing.parent = folders::parent_of(folder, top);
    listing.crumbs = folders::crumbs(folder, top);
    auto inside = folders::subfolders(folder);
    listing.folders = std::move(inside.folders);
    listing.truncated = inside.truncated;
    return listing;
}

Listing at(const fs::path& path, const std::optional<Place>& top) {
    std::error_code ec;
    // canonical resolves links and ".." and fails when the path does not exist. The listing is
    // built from the resolved path, so a link cannot make a folder look as if it lay under `top`.
    fs::path real = fs::canonical(path, ec);
    if (ec)
        return message_listing("not_found", fmt::format("{} is not there on this computer", files::path_text(path)));
    if (fs::is_directory(real, ec)) return Listing::of(real, top);
    return message_listing("not_a_folder", fmt::format("{} is a file, not a folder", files::path_text(real)));
}

// Collects every match before sorting and cutting, so the limit drops the last names in sorted
// order, not whichever the file system returned last. With 1200 folders the first 1000 stay and
// `truncated` is set; with exactly 1000 it is not.
Subfolders subfolders(const fs::path& folder) {
    struct Entry {
        std::string key;
        Place place;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    // With an error code, a folder that cannot be opened gives an empty result and no exception; a
    // failure midway ends the loop and keeps what was gathered.
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (name.starts_with('.')) continue;
        // Follows links, so a link to a folder counts and a broken link does not.
        std::error_code kind_ec;
        // A separate error code keeps one unreadable entry from ending the loop, which tests `ec`.
        if (!it->is_directory(kind_ec) || kind_ec) continue;
        std::string shown = text::lossy_utf8(name);
        // The path is built from the raw name, not from the text shown. The lower-cased key is
        // computed once here, sparing the sort a conversion per comparison.
        entries.push_back(Entry{text::unicode_lower(shown), Place{shown, files::path_text(folder / name)}});
    }
    // "Docs" and "docs" share a key, so the name breaks the tie and the order does not depend on
    // the file system.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.key, a.place.name) < std::tie(b.key, b.place.name);
    });

    Subfolders result;
    result.truncated = entries.size() > kMaxFolders;
    if (result.truncated) entries.resize(kMaxFolders);
    result.folders.reserve(entries.size());
    for (Entry& entry : entries) result.folders.push_back(std::move(entry.place));
    return result;
}

std::string label(const fs::path& path) { return label_of(PathParts::of(path.native()), files::path_text(path)); }

// Walks from `path` upwards, collecting the deepest folder first, and reverses at the end. Without
// `top`, "/srv/data" gives "/", "srv", "data".
std::vector<Place> crumbs(const fs::path& path, const std::optional<Place>& top) {
    std::vector<Place> trail;
    std::optional<PathParts> current = PathParts::of(path.native());
    if (!top) {
        // An absolute path with no names left is the root and still gets its crumb; a relative one
        // stops there.
        for (; current && (current->absolute || !current->names.empty()); current = current->parent())
            trail.push_back(place_of(*current));
    } else {
        const PathParts top_parts = PathParts::of(top->path);
        for (; current; current = current->parent()) {
            // Tested before place_of can run, so that the top shows its given name: with a top
            // "Work" at "/srv/work", the folder "/srv/work/a" gives "Work", "a".
            if (*current == top_parts) {
                trail.push_back(Place{top->name, text::lossy_utf8(current->str())});
                break;
            }
            // A path outside `top` stops at once and leaves the trail empty.
            if (!current->within(top_parts)) break;
            trail.push_back(place_of(*current));
        }
    }
    std::reverse(trail.begin(), trail.end());
    return trail;
}

std::string parent_of(const fs::path& path, const std::optional<Place>& top) {
    const PathParts parts = PathParts::of(path.native());
    auto up = parts.parent();
    if (!top) return up ? text::lossy_utf8(up->str()) : std::string();
    const PathParts top_parts = PathParts::of(top->path);
    // The top itself reports no parent although it has one on disk, which keeps upward navigation
    // inside it.
    if (parts == top_parts || !up || !up->within(top_parts)) return {};
    return text::lossy_utf8(up->str());
}

}  // namespace vesparol_launch_core::folders
