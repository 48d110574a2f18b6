/*
 * Finds the home folder, maps workspaces to folders in it, tells paired places from damaged ones,
 * and moves a home that holds a single pairing into the layout with one folder per workspace. A
 * typed address becomes an origin, the origin becomes a folder name, and that name under
 * "workspaces" is the place. In the other direction the folders on disk are listed, each
 * configuration is loaded once, and find picks from the result. All state lives on disk and in the
 * environment, so each call sees the present files. Migration rewrites the home's own config.json
 * last, since that file is what tells it there is work to do.
 */
#include "src/config.hpp"

#include <algorithm>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "src/constants.hpp"

namespace vesparol_helper::config {

namespace text = vesparol_common::text;
namespace json = vesparol_common::json;
namespace files = vesparol_common::files;

std::optional<fs::path> user_home() {
    const char* env = std::getenv("HOME");
    if (env != nullptr && *env != '\0') return fs::path(env);
    // sysconf gives -1 when the system names no limit; the buffer is then 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested.
    // pw_dir points into `buf`, and the path copies it before the buffer goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

namespace {

std::optional<fs::path> app_data() {
    auto home = user_home();
    if (!home) return std::nullopt;
    return *home / constants::kAppSupport;
}

std::string join_workspaces(const std::vector<std::pair<Place, Config>>& paired) {
    std::string out;
    for (const auto& [place, config] : paired) {
        if (!out.empty()) out += ", ";
        out += config.workspace;
    }
    return out;
}

// The error_code form makes a missing or unreachable path false instead of throwing.
bool is_regular_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

// Tries the environment variable, then the user's data folder, then a folder under the current
// directory, so a path comes back even when no home folder is known.
fs::path home() {
    if (const char* env = std::getenv(constants::kHomeEnv); env != nullptr) return fs::path(env);
    if (auto data = app_data()) return *data / constants::kHomeFolderName;
    return fs::path(".") / constants::kHomeFolderName;
}

Place Place::of(const fs::path& home, std::string_view workspace) {
    return Place{home, home / "workspaces" / folder_name(workspace)};
}

std::string Place::id() const {
    fs::path name = dir.filename();
    if (name.empty()) {
        // "a/b/" has an empty file name but "b" as its last component.
        fs::path trimmed = dir.parent_path();
        // The root folder has no relative part, so it keeps an empty name.
        if (dir.has_relative_path() && !trimmed.empty() && trimmed != dir) name = trimmed.filename();
    }
    return files::path_text(name);
}

// Paths compare by component, not as plain text: "a/b" comes before "a-b", although '-' sorts
// before '/' as a character. Equality uses this operator too, so sorting and comparing agree.
std::strong_ordering Place::operator<=>(const Place& other) const {
    if (int c = home.compare(other.home); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    int c = dir.compare(other.dir);
    if (c == 0) return std::strong_ordering::equal;
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
}

std::string folder_name(std::string_view workspace) {
    std::string host;
    std::optional<std::uint16_t> port;
    if (auto url = vesparol_common::url::parse(workspace)) {
        host = url->hostname();
        port = url->port_number();
    } else {
        // Text that does not parse as an address is treated as a host in full, so the function
        // gives a name for any input.
        host = std::string(workspace);
    }
    // One character in, one out: the name stays as long as the host, in characters.
    std::string mapped;
    std::size_t pos = 0;
    // Invalid bytes are replaced first, because the loop dereferences decode_at without a check
    // and needs a whole character at each position.
    std::string clean = text::lossy_utf8(host);
    while (pos < clean.size()) {
        char32_t c = *text::decode_at(clean, pos);
        // Only ASCII letters, digits, '-' and '.' survive, and capitals are lowered: a host of
        // "Büro_1" gives "b-ro-1". A slash becomes '-' as well, so the result is one path
        // component.
        if (c >= 'A' && c <= 'Z') mapped.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
            mapped.push_back(static_cast<char>(c));
        else mapped.push_back('-');
    }
    // Trimming both ends means the name can never be "." or "..", which would lead out of the
    // workspaces folder. A host made only of such characters falls back to "workspace".
    std::size_t first = mapped.find_first_not_of("-.");
    std::string name = first == std::string::npos ? std::string() : mapped.substr(first, mapped.find_last_not_of("-.") - first + 1);
    if (name.empty()) name = "workspace";
    // The port is added after trimming and keeps two services on one host apart: localhost with
    // port 8080 gives "localhost-8080".
    if (port) name += fmt::format("-{}", *port);
    return name;
}

std::expected<std::string, std::string> normalise_workspace(std::string_view typed) {
    std::string trimmed = text::trim(typed);
    if (trimmed.empty())
        return std::unexpected(fmt::format("Name the workspace, for example {}", constants::kExampleWorkspace));
    std::string candidate;
    if (trimmed.find("://") != std::string::npos) {
        candidate = trimmed;
    } else {
        // Plain http only for the loopback names themselves: a look-alike such as
        // localhost.example.net must never receive the helper's secret unencrypted.
        std::string host = trimmed.substr(0, trimmed.find_first_of(":/?#"));
        candidate = (host == "localhost" || host == "127.0.0.1" ? "http://" : "https://") + trimmed;
    }
    auto url = vesparol_common::url::parse(candidate);
    // A scheme that was typed is kept, so http to another host is possible when asked for in full,
    // but schemes other than http and https are refused.
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_host() || url->hostname().empty())
        return std::unexpected(fmt::format("{} is not a web address", typed));
    // Only the origin is kept, so a path or query typed after the host is dropped and does not
    // lead to a different stored workspace.
    return url->origin();
}

std::vector<Place> places(const fs::path& home) {
    std::vector<Place> out;
    std::error_code ec;
    fs::directory_iterator it(home / "workspaces", ec);
    // A home without a workspaces folder has no places; this is not an error. A failure midway
    // likewise returns the places found so far.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_regular_following_links(it->path() / "config.json")) out.push_back(Place{home, it->path()});
    }
    // Directory order is unspecified. Sorting keeps lists in messages, and the choice of the first
    // damaged place in find, the same from run to run.
    std::stable_sort(out.begin(), out.end());
    return out;
}

// A configuration that loads but has an empty helper_id goes into neither list: the place exists
// but is not paired.
PlacesRead read_places(const std::vector<Place>& places) {
    PlacesRead out;
    for (const auto& place : places) {
        auto config = place.load();
        if (!config) out.damaged.emplace_back(place, std::move(config.error()));
        else if (!config->helper_id.empty()) out.paired.emplace_back(place, std::move(*config));
    }
    return out;
}

std::vector<std::pair<Place, Config>> load_places(const std::vector<Place>& places) {
    return read_places(places).paired;
}

std::vector<std::pair<Place, std::string>> unloadable(const std::vector<Place>& places) {
    return read_places(places).damaged;
}

std::vector<std::pair<Place, Config>> paired(const fs::path& home) { return load_places(places(home)); }

std::expected<std::pair<Place, Config>, std::string> find(const fs::path& home,
                                                           const std::optional<std::string>& workspace) {
    auto [list, damaged] = read_places(places(home));
    std::string wanted = workspace ? text::trim(*workspace) : std::string();
    if (wanted.empty()) {
        // Without a name the choice must be unambiguous. One paired place is taken even if others
        // are damaged; with none paired, the first damage is reported before "not paired yet", so
        // that the user does not pair again over a broken file.
        if (list.size() == 1) return list.front();
        if (list.empty() && !damaged.empty()) return std::unexpected(damaged.front().second);
        if (list.empty()) return std::unexpected(std::string(kNotPaired));
        return std::unexpected(
            fmt::format("This computer is paired with {}: name one with --workspace.", join_workspaces(list)));
    }
    auto normalised = normalise_workspace(wanted);
    // Gives typed addresses the same form as folder names, so different capitals or a trailing
    // path still match. Text that cannot be an address is compared as it stands.
    std::string key = normalised ? folder_name(*normalised) : wanted;
    for (const auto& entry : list) {
        std::string id = entry.first.id();
        if (id == wanted || id == key || entry.second.workspace == wanted) return entry;
    }
    // Damaged places are tried after the paired ones and by folder name only, since their
    // workspace could not be read.
    for (const auto& [place, failure] : damaged)
        if (place.id() == wanted || place.id() == key) return std::unexpected(failure);
    if (list.empty()) return std::unexpected(std::string(kNotPaired));
    return std::unexpected(
        fmt::format("This computer is not paired with {}; it is paired with {}.", wanted, join_workspaces(list)));
}

// Only computes the path and creates nothing. A setting of blanks counts as unset and gives the
// place's own folder.
fs::path actions_folder(const Place& place, const Config& config) {
    std::string trimmed = text::trim(config.actions);
    if (!trimmed.empty()) return fs::path(trimmed);
    return place.dir / "actions";
}

std::optional<std::string> desktop_workspace() {
    auto data = app_data();
    if (!data) return std::nullopt;
    auto content = files::read(*data / constants::kDesktopAppFolder / "config.json");
    if (!content) return std::nullopt;
    std::string address;
    // When the text does not parse, the address stays empty, and normalise_workspace refuses that,
    // so one check below covers both cases.
    if (auto value = json::parse(*content)) address = json::text_or_empty(*value, "workspace_url");
    auto normalised = normalise_workspace(address);
    if (!normalised) return std::nullopt;
    return *normalised;
}

// Moves the files, saves the place's configuration, and only then rewrites the home's config.json.
// Until that last write the old keys are still there, so a run that failed partway can be
// repeated, and files already moved are not moved again.
std::expected<std::optional<Place>, std::string> migrate(const fs::path& home) {
    fs::path file = home / "config.json";
    auto content = files::read(file);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(fmt::format("could not read {}: {}", file.string(), files::error_text(content.error())));
    }
    auto old = json::parse_strict(*content);
    if (!old) return std::unexpected(fmt::format("{} is not valid: {}", file.string(), old.error()));
    if (old->is_null()) return std::nullopt;

    auto old_text = [&](const char* key) { return text::trim(json::text_or_empty(*old, key)); };
    std::string workspace = old_text("workspace");
    // With neither key the file is already the computer-wide configuration, or empty, and is left
    // alone.
    if (workspace.empty() && old_text("helper_id").empty()) return std::nullopt;

    Place place = Place::of(home, workspace);
    auto existing = place.load();
    // A damaged configuration in the target place stops the move before any file is touched.
    if (!existing) return std::unexpected(existing.error());

    // A place that is already paired keeps its own configuration; the old values do not replace
    // it.
    if (!workspace.empty() && existing->helper_id.empty()) {
        Config config;
        config.workspace = workspace;
        config.helper_id = old_text("helper_id");
        config.name = old_text("name");
        config.mode = old_text("mode");
        config.secret_store = old_text("secret_store");
        config.actions = old_text("actions");
        if (old->is_object() && old->contains("roots")) {
            if (auto roots = json::read_string_map((*old)["roots"], "roots")) config.roots = std::move(*roots);
        }

        std::error_code ec;
        fs::path old_secret = home / "secret";
        fs::path new_secret = place.dir / "secret";
        // symlink_status does not follow links, so even a dangling link at the new path counts as
        // present. A rename would replace whatever is there, so an existing secret is kept.
        if (config.secret_store == "file" && fs::is_regular_file(old_secret, ec) &&
            !fs::exists(fs::symlink_status(new_secret, ec))) {
            if (auto made = files::create_dirs(place.dir); !made) return std::unexpected(made.error());
            fs::rename(old_secret, new_secret, ec);
            // A secret that cannot be moved ends the migration before the configuration is saved,
            // so no place is recorded as paired without it.
            if (ec) return std::unexpected(fmt::format("could not move the secret: {}", files::error_text(ec)));
        }

        fs::path old_actions = home / "actions";
        if (config.actions.empty() && fs::is_directory(old_actions, ec)) {
            bool moved = false;
            if (files::create_dirs(place.dir)) {
                fs::path new_actions = place.dir / "actions";
                if (!fs::exists(fs::symlink_status(new_actions, ec))) {
                    std::error_code rename_ec;
                    fs::rename(old_actions, new_actions, rename_ec);
                    moved = !rename_ec;
                }
            }
            // A folder that could not be moved is not fatal: its old path is recorded, and
            // actions_folder goes on finding it. Left empty, the setting would point to the
            // place's own folder.
            if (!moved) config.actions = old_actions.string();
        }

        if (auto saved = place.save(config); !saved) return std::unexpected(saved.error());
    }

    std::error_code ignored;
    // Removal is best effort; a missing status file or a failure does not stop the migration.
    fs::remove(home / "status.json", ignored);

    Computer computer;
    if (auto read = computer_from_json(*old)) computer = std::move(*read);
    // The computer record has no pairing keys, so this write removes them from the file and the
    // next run finds nothing to do.
    if (auto saved = save_computer(home, computer); !saved) return std::unexpected(saved.error());
    return place;
}

}  // namespace vesparol_helper::config
