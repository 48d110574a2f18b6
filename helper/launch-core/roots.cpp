/*
 * Turns a given path, written as "name:inner" or as a full path, into a real path and checks that
 * it stays within the storage roots. local_roots builds the list of roots from the configuration;
 * resolve looks a name up in it, joins the inner path on, and has real_path follow the links, also
 * where the last names don't exist yet. Containment is checked on that real path and not on the
 * text, because a link can lead elsewhere. When root names repeat, the first one counts.
 */
#include "launch-core/roots.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "launch-core/path_parts.hpp"

namespace vesparol_launch_core::roots {

namespace fs = std::filesystem;
namespace text = vesparol_common::text;
using detail::PathParts;

namespace {

// With at least two bytes required, the drive letter in "c:/data" is not taken for a root name.
constexpr std::size_t kMinNameBytes = 2;
constexpr std::size_t kMaxNameBytes = 40;

NoPath not_found(std::string message) { return NoPath{NoPath::Kind::NotFound, std::move(message)}; }
NoPath refused(std::string message) { return NoPath{NoPath::Kind::Refused, std::move(message)}; }

// The roots that lookups can reach: a later root repeating an earlier name is ignored.
std::vector<const Root*> first_of_each_name(const std::vector<Root>& roots) {
    // The pointers lead into the caller's vector, so they hold only while it lives and stays
    // unchanged.
    std::vector<const Root*> unique;
    for (const Root& root : roots)
        if (std::none_of(unique.begin(), unique.end(), [&](const Root* kept) { return kept->name == root.name; }))
            unique.push_back(&root);
    return unique;
}

// fs::canonical needs the whole path to exist; any error, a missing name included, gives none.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Pieces of an inner path, split at slashes and backslashes alike.
std::vector<std::string_view> inner_pieces(std::string_view inner) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The loop runs one past the end to emit the last piece. Empty pieces are kept, so "a//b"
    // gives "a", "" and "b", and an empty path gives one empty piece.
    for (std::size_t i = 0; i <= inner.size(); ++i) {
        if (i == inner.size() || is_separator(inner[i])) {
            pieces.push_back(inner.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

// Compares text only, so both paths must already be canonical. Going by components keeps "/data2"
// from counting as inside "/data".
bool inside(const fs::path& path, const fs::path& base) {
    return PathParts::of(path.native()).within(PathParts::of(base.native()));
}

}  // namespace

std::vector<Root> local_roots(const nlohmann::ordered_json& workspace_roots, std::string_view platform,
                              const std::map<std::string, std::string>& overrides) {
    std::vector<Root> roots;
    if (!workspace_roots.is_array()) return roots;
    for (const auto& element : workspace_roots) {
        std::string name;
        std::string folder;
        if (element.is_object()) {
            auto found = element.find("name");
            if (found != element.end() && found->is_string()) name = found->get<std::string>();
        }
        // An override replaces the platform's folder even when it is blank, in which case the root
        // is dropped below. Overrides for names missing from workspace_roots have no effect, as
        // only listed elements are visited.
        if (auto override_folder = overrides.find(name); override_folder != overrides.end()) {
            folder = override_folder->second;
        } else if (element.is_object()) {
            auto found = element.find(std::string(platform));
            if (found != element.end() && found->is_string()) folder = found->get<std::string>();
        }
        folder = text::trim(folder);
        if (name.empty() || folder.empty()) continue;
        // Runs after the check for an empty folder, so an entry with no folder for this platform
        // doesn't block a later one of the same name.
        if (std::any_of(roots.begin(), roots.end(), [&](const Root& kept) { return kept.name == name; })) continue;
        roots.push_back(Root{std::move(name), std::move(folder)});
    }
    return roots;
}

// If the first root of a name has no folder on disk, the name is left out; a later root of that
// name doesn't stand in for it.
std::vector<std::string> seen(const std::vector<Root>& roots) {
    std::vector<std::string> names;
    for (const Root* root : first_of_each_name(roots)) {
        std::error_code ec;
        if (fs::is_directory(root->path, ec)) names.push_back(root->name);
    }
    return names;
}

// Unlike seen, this doesn't look at the disk: roots whose folder is missing are listed too, with
// the path as configured.
nlohmann::ordered_map<std::string, std::string> prefixes(const std::vector<Root>& roots) {
    nlohmann::ordered_map<std::string, std::string> map;
    for (const Root* root : first_of_each_name(roots)) map.emplace(std::string(root->name), std::string(root->path));
    return map;
}

// Splits at the first colon: "media:clips/a.mov" gives "media" and "clips/a.mov", and "media:"
// gives an empty inner path, meaning the root itself. Both views point into the given text, which
// must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> parse(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = text.substr(0, colon);
    if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes) return std::nullopt;
    if (!(name.front() >= 'a' && name.front() <= 'z')) return std::nullopt;
    if (!std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        }))
        return std::nullopt;
    std::string_view inner = text.substr(colon + 1);
    // "https://..." and the like are addresses, never root paths.
    if (inner.starts_with("//")) return std::nullopt;
    return std::pair{name, inner};
}

// Both kinds of slash in the inner path separate folders, whatever the platform: "D:/media/" with
// "a/b" gives "D:\media\a\b" on windows. Two-dot pieces are kept, so the caller has to refuse them
// beforehand.
std::string join(std::string_view folder, std::string_view inner, std::string_view platform) {
    const bool windows = platform == "windows";
    const char separator = windows ? '\\' : '/';
    std::string base(folder);
    if (windows) std::replace(base.begin(), base.end(), '/', '\\');
    while (!base.empty() && is_separator(base.back())) base.pop_back();

    std::string joined = base;
    bool any = false;
    for (std::string_view piece : inner_pieces(inner)) {
        if (piece.empty() || piece == ".") continue;
        joined += separator;
        joined += piece;
        any = true;
    }
    // Stripping slashes turned "/" into nothing and "D:\" into "D:", which on Windows means the
    // drive's current folder; the separator restores the top folder.
    if (!any && (base.empty() || (windows && base.back() == ':'))) joined += separator;
    return joined;
}

std::expected<fs::path, NoPath> real_path(const fs::path& path, bool must_exist, std::string_view shown) {
    if (auto real = canonical_or_none(path)) return *real;
    if (must_exist) return std::unexpected(not_found(fmt::format("{} does not exist on this computer", shown)));

    // Walk up to the nearest folder that exists and put the missing names back on it.
    PathParts parts = PathParts::of(path.native());
    // Filled from the end of the path backwards. If "/srv/a" is a link to "/mnt/a" and
    // "/srv/a/new/x.txt" doesn't exist, this collects "x.txt" and "new", and the result is
    // "/mnt/a/new/x.txt".
    std::vector<std::string> missing;
    while (!parts.names.empty()) {
        std::string last = std::move(parts.names.back());
        parts.names.pop_back();
        // Behind a name that doesn't exist, a two-dot step can't be resolved by the file system,
        // so it is refused rather than worked out from the text.
        if (last == "..") return std::unexpected(refused(fmt::format("{} climbs out with ..", shown)));
        // A one-dot component survives only at the start of a relative path, so no full path
        // reaches this.
        if (last == ".") break;
        missing.push_back(std::move(last));
        if (auto base = canonical_or_none(parts.str())) {
            fs::path result = std::move(*base);
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) result /= *it;
            return result;
        }
    }
    return std::unexpected(not_found(fmt::format("{} does not exist on this computer", shown)));
}

std::expected<fs::path, NoPath> resolve(std::string_view given, const std::vector<Root>& roots, bool shared,
                                        bool must_exist) {
    const std::string trimmed = text::trim(given);
    if (trimmed.empty()) return std::unexpected(refused("No path was given"));

    if (auto root_path = parse(trimmed)) {
        auto [name, inner] = *root_path;
        auto unique = first_of_each_name(roots);
        auto root = std::find_if(unique.begin(), unique.end(), [&](const Root* r) { return r->name == name; });
        if (root == unique.end())
            return std::unexpected(not_found(fmt::format("This computer does not see the storage root {}", name)));
        // Refused even where the path would stay inside, as in "media:a/../b". Splitting at
        // backslashes too catches "a\..\b".
        auto pieces = inner_pieces(inner);
        if (std::find(pieces.begin(), pieces.end(), "..") != pieces.end())
            return std::unexpected(refused(fmt::format("{} climbs out of its storage root", trimmed)));
        // The root may itself be a link, so it is made real as well; otherwise the real path below
        // would not compare as inside it.
        auto real_root = canonical_or_none((*root)->path);
        if (!real_root)
            return std::unexpected(not_found(fmt::format("This computer does not see the storage root {}: {} is not there",
                                                         name, (*root)->path)));
        // Any platform but "windows" makes join use '/', which is what the real root's path is
        // written with here.
        auto real = real_path(join(real_root->native(), inner, "macos"), must_exist, trimmed);
        if (!real) return real;
        if (inside(*real, *real_root)) return real;
        return std::unexpected(refused(fmt::format("{} leads out of its storage root through a link", trimmed)));
    }

    if (fs::path(trimmed).is_absolute()) {
        auto real = real_path(trimmed, must_exist, trimmed);
        // Outside shared use any full path is accepted; only a shared helper is held to the roots.
        if (!real || !shared) return real;
        for (const Root* root : first_of_each_name(roots)) {
            auto real_root = canonical_or_none(root->path);
            // Roots that don't exist on this computer are passed over, and being inside one of the
            // others is enough.
            if (real_root && inside(*real, *real_root)) return real;
        }
        return std::unexpected(refused(fmt::format(
            "{} is not on a storage root this computer sees, and a shared helper reaches nothing else", trimmed)));
    }

    // A relative path would depend on the folder the process happens to run in.
    return std::unexpected(refused(fmt::format("{} is not a full path", trimmed)));
}

}  // namespace vesparol_launch_core::roots
