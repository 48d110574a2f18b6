/*
 * Carries out the window's folder, application and rename commands, and picks entries out of the
 * paired list for other commands. The commands find their data through the home folder, and those
 * on a workspace look it up first and stop with that error text if it isn't found. Failures are
 * returned as text for the page, except in the icon and file dialog commands, which answer null
 * instead.
 */
#include "app/src/commands_host.hpp"

#include <map>

#include "app/src/host.hpp"
#include "common/text.hpp"
#include "src/apps.hpp"
#include "src/icons.hpp"
#include "src/pairing.hpp"

namespace vesparol_helper_app::host {

namespace helper = vesparol_helper;
using vesparol_common::json::Json;

std::expected<void, std::string> reveal(shell::AppHandle& app, AppState& state, const std::string& what,
                                        const std::optional<std::string>& workspace) {
    // Decided before the lookup, so the log can be shown even when no workspace is paired.
    if (what == "log") return app.reveal_file(state.home() / kLogFile);
    auto found = helper::config::find(state.home(), workspace.value_or(std::string()));
    if (!found) return std::unexpected(found.error());
    fs::path folder = helper::config::actions_folder(found->first, found->second);
    std::error_code ec;
    // The error code is not looked at here because the folder test below settles the matter: a
    // failed creation leaves no folder and ends in the same message.
    fs::create_directories(folder, ec);
    // Only a folder is opened: whatever else stands at the path would be run or shown by
    // the system's opener as a document.
    if (!fs::is_directory(folder, ec))
        return std::unexpected("could not show " + vesparol_common::text::quoted(folder.native()) +
                               ": it is not a folder");
    return app.open_folder(folder);
}

std::expected<std::string, std::string> app_add(AppState& state, std::string_view name, std::string_view path) {
    auto added = helper::apps::add(state.home(), name, path);
    if (!added) return std::unexpected(added.error());
    return added->id;
}

Json app_icons(const fs::path& home, const std::vector<std::string>& hashes) {
    // The map drops duplicates and sorts: hashes b, a, b give the keys a and b. A hash without an
    // icon keeps its key with null, and an empty list gives an empty object.
    std::map<std::string, Json> icons;
    for (const auto& hash : hashes) {
        auto url = helper::icons::data_url(home, hash);
        icons[hash] = url ? Json(*url) : Json(nullptr);
    }
    Json out = Json::object();
    for (auto& [hash, value] : icons) out[hash] = std::move(value);
    return out;
}

Json app_pick(shell::AppHandle& app) {
    shell::DialogRequest request{.title = kPickTitle, .start = kPickStart, .attach_to_main = false};
    auto answer = app.pick_file(request);
    // A dialog that gave no answer and one that ended without a path look the same to the page.
    if (!answer || answer->kind != shell::DialogAnswer::Kind::Path) return nullptr;
    // Should answer_path hold nothing, value() throws, and run turns that into null as well, by
    // the app_pick row.
    return answer_path(answer).value();
}

std::expected<std::string, std::string> helper_rename(AppState& state, const std::string& workspace,
                                                      const std::string& name) {
    auto found = helper::config::find(state.home(), workspace);
    if (!found) return std::unexpected(found.error());
    // The place found above names the pairing to rename; the name sent back is the one the helper
    // reports, which the page should show instead of its own input.
    return helper::rename(found->first, name);
}

std::vector<helper::config::Place> shared_places(const PairedList& paired) {
    std::vector<helper::config::Place> places;
    for (const auto& [place, config] : paired)
        if (config.shared()) places.push_back(place);
    return places;
}

// Returns a copy. With an empty list or only shared pairings the caller gets a default
// configuration, not an error, and must be ready for it.
helper::config::Config personal_config(const PairedList& paired) {
    for (const auto& [place, config] : paired)
        if (!config.shared()) return config;
    return {};
}

}  // namespace vesparol_helper_app::host
