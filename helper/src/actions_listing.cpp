/*
 * Builds the listing of a place's script actions by setting up the scripts, running discovery over
 * them and flattening each JSON record it returns into a row of plain text. Only a failed setup
 * ends the call with an error. Files that discovery reports as errors come back as skipped rows
 * beside the usable actions.
 */
#include "src/actions.hpp"
#include "src/run/offering.hpp"

namespace vesparol_helper::actions {

namespace {
// A value of another type counts as absent. An empty text does too once there is a real fallback,
// so an "interpreter" of "" is listed as "python".
std::string listing_text_or(const Json& object, const char* key, std::string fallback) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) {
        std::string value = object[key].get<std::string>();
        if (!value.empty() || fallback.empty()) return value;
    }
    return fallback;
}
}  // namespace

std::expected<Listing, std::string> listing(const config::Place& place, const config::Config& config,
                                            const config::Computer& computer) {
    auto scripts = run::setup_scripts(place, config, computer);
    if (!scripts) return std::unexpected(scripts.error());
    scripts::Found found = run::read_actions(*scripts, computer);
    Listing listed{.folder = scripts->actions, .actions = {}, .skipped = {}};
    for (const auto& action : found.actions) {
        ListedAction row;
        row.id = listing_text_or(action, "id", "");
        row.name = listing_text_or(action, "name", "");
        // A present "applies_to" is shown as written, even empty; only its absence reads "any".
        row.applies_to = "any";
        if (action.is_object() && action.contains("applies_to") && action["applies_to"].is_string())
            row.applies_to = action["applies_to"].get<std::string>();
        row.interpreter = listing_text_or(action, "interpreter", "python");
        // The file is found through the row's id, so an action whose id has no entry in the map
        // keeps an empty file name.
        auto file = found.files.find(row.id);
        if (file != found.files.end()) row.file = file->second.first;
        listed.actions.push_back(std::move(row));
    }
    for (const auto& skipped : found.errors)
        listed.skipped.push_back({listing_text_or(skipped, "file", ""), listing_text_or(skipped, "error", "")});
    return listed;
}

}  // namespace vesparol_helper::actions
