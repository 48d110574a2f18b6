/*
 * Copies what the runner offers into the status record, replacing the earlier lists so that
 * repeated calls never pile up entries.
 */
#include "src/run.hpp"

namespace vesparol_helper::run {

void offered(status::Status& status, const Offer& offer) {
    status.apps.clear();
    status.app_list.clear();
    for (const auto& app : offer.apps) {
        // A hidden app stays out of the plain names but still appears in app_list.
        if (!app.hidden) status.apps.push_back(app.name);
        status.app_list.push_back(status::StatusApp{app.id, app.name, app.path, app.source, app.icon});
    }
    status.actions.clear();
    for (const auto& action : offer.actions) {
        if (!action.is_object()) continue;
        auto name = action.find("name");
        if (name != action.end() && name->is_string()) status.actions.push_back(name->get<std::string>());
    }
    status.roots = offer.roots;
}

}  // namespace vesparol_helper::run
