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

Json report_row(const helper::overview::Workspace& row, helper::run::Runner& runner) {
    Json status = nullptr;
    if (row.status) {
        status = helper::status::to_json(*row.status);
        status["live"] = row.live;
    }
    Json out = Json::object();
    out["id"] = row.place.id();
    out["workspace"] = row.config.workspace;
    out["name"] = row.config.name;
    out["mode"] = row.config.mode;
    out["status"] = std::move(status);
    out["hosting"] = runner.runs(row.place.dir);
    out["actions_folder"] = vesparol_common::text::lossy_utf8(row.actions_folder.native());
    return out;
}

template <typename T>
Json report_or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, PairingView>) return to_json(*value);
    else return Json(*value);
}

}  // namespace

Json app_state(shell::AppHandle& app, AppState& state) {
    Json rows = Json::array();
    for (const auto& row : helper::overview::workspaces(state.home(), helper::status::now_seconds()))
        rows.push_back(report_row(row, state.runner()));
    auto computer = helper::config::load_computer(state.home());
    if (!computer) computer = helper::config::Computer{};
    Json added = Json::array();
    for (const auto& entry : computer->apps) added.push_back(entry.id);
    auto program = state.seams().program();
    const auto& installed = state.wiring().neighbours.system_service_installed;
    auto login = app.login_item();

    Json out = Json::object();
    out["paired"] = !rows.empty();
    out["workspaces"] = std::move(rows);
    out["hidden_apps"] = computer->hidden_apps;
    out["added_apps"] = std::move(added);
    out["hostname"] = state.hostname();
    out["version"] = helper::constants::kVersionLong;
    out["update"] = program ? helper::update::for_window(state.home(), *program, helper::run::busy(state.wiring()))
                            : Json(nullptr);
    out["paused"] = paused_in(read_prefs(state.home()));
    out["service"] = installed ? installed() : helper::service::system_installed();
    out["pairing"] = report_or_null(state.pairing_view.get());
    out["autostart"] = login.has_value() && *login;
    out["movable"] = report_or_null(escalate::needs_moving(program));
    out["link"] = report_or_null(state.pending_link.get());
    out["desktop_workspace"] = helper::config::desktop_workspace().value_or(std::string());
    return out;
}

}  // namespace vesparol_helper_app::host
