/*
 * Builds the JSON object that describes the application's present state. app_state gathers values
 * from the helper home, the AppState and the desktop, has report_row make one row per workspace,
 * and appends its keys in a fixed order with report_put. Values that report_or_null handles appear
 * as null when absent, so their keys are still there.
 */
#include "app/src/report.hpp"

#include "app/src/escalate.hpp"
#include "common/text.hpp"
#include "src/constants.hpp"
#include "src/overview.hpp"
#include "src/service.hpp"
#include "src/update.hpp"

namespace vesparol_helper_app::host {

namespace helper = vesparol_helper;
using vesparol_common::json::Json;

namespace {

// Appends a key that the object does not hold yet, without looking for it first: the
// report is asked for every second, and each look-up of an ordered object walks its keys.
void report_put(Json& object, const char* key, Json value) {
    // `object` must already be a JSON object. A key given twice would be stored twice, so callers
    // must keep their keys distinct.
    object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

Json report_row(const helper::overview::Workspace& row, helper::run::Runner& runner) {
    // Stays null for a workspace without a status; "live" exists only inside a status.
    Json status = nullptr;
    if (row.status) {
        status = helper::status::to_json(*row.status);
        // Room for the existing keys and "live", so the append does not move them.
        status.get_ref<Json::object_t&>().reserve(status.size() + 1);
        report_put(status, "live", row.live);
    }
    Json out = Json::object();
    // Matches the seven keys below; adjust it when adding one.
    out.get_ref<Json::object_t&>().reserve(7);
    report_put(out, "id", row.place.id());
    report_put(out, "workspace", row.config.workspace);
    report_put(out, "name", row.config.name);
    report_put(out, "mode", row.config.mode);
    report_put(out, "status", std::move(status));
    report_put(out, "hosting", runner.runs(row.place.dir));
    // JSON text must be valid UTF-8, while a Linux path may hold other bytes.
    report_put(out, "actions_folder", vesparol_common::text::lossy_utf8(row.actions_folder.native()));
    return out;
}

template <typename T>
Json report_or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    // The choice is made at compile time, so Json(*value) need not compile for a PairingView.
    if constexpr (std::is_same_v<T, PairingView>) return to_json(*value);
    else return Json(*value);
}

}  // namespace

Json app_state(shell::AppHandle& app, AppState& state) {
    auto workspaces = helper::overview::workspaces(state.home(), helper::status::now_seconds());
    Json rows = Json::array();
    rows.get_ref<Json::array_t&>().reserve(workspaces.size());
    for (const auto& row : workspaces) rows.push_back(report_row(row, state.runner()));
    auto computer = helper::config::load_computer(state.home());
    // Without a loaded computer configuration a default one is used, so the report is still
    // complete.
    if (!computer) computer = helper::config::Computer{};
    Json added = Json::array();
    for (const auto& entry : computer->apps) added.push_back(entry.id);
    auto program = state.seams().program();
    // A function set in the wiring takes precedence; the system is asked only when it is empty.
    const auto& installed = state.wiring().neighbours.system_service_installed;
    auto login = app.login_item();

    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(14);
    // Must stay before the next line, which moves `rows` away.
    report_put(out, "paired", !rows.empty());
    report_put(out, "workspaces", std::move(rows));
    report_put(out, "hidden_apps", computer->hidden_apps);
    report_put(out, "added_apps", std::move(added));
    report_put(out, "hostname", state.hostname());
    report_put(out, "version", helper::constants::kVersionLong);
    report_put(out, "update", program ? helper::update::for_window(state.home(), *program, helper::run::busy(state.wiring()))
                                      : Json(nullptr));
    report_put(out, "paused", paused_in(read_prefs(state.home())));
    report_put(out, "service", installed ? installed() : helper::service::system_installed());
    report_put(out, "pairing", report_or_null(state.pairing_view.get()));
    // An unknown login item state is reported as false, the same as one that is off.
    report_put(out, "autostart", login.has_value() && *login);
    report_put(out, "movable", report_or_null(escalate::needs_moving(program)));
    report_put(out, "link", report_or_null(state.pending_link.get()));
    report_put(out, "desktop_workspace", helper::config::desktop_workspace().value_or(std::string()));
    return out;
}

}  // namespace vesparol_helper_app::host
