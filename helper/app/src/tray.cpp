/*
 * Turns the state of the helper into the tray icon's menu and tooltip, and carries out clicks on
 * that menu. Data goes one way: facts are gathered from disk, the service and the shell, reduced
 * to a comparable snapshot, built into a menu model and posted to the event loop. Working out the
 * snapshot and the model touches nothing outside their arguments, so both can be tested without a
 * shell. A background thread repeats the path at an interval, and a click that changes something
 * runs it at once.
 */
#include "app/src/tray.hpp"

#include <fmt/format.h>

#include "app/src/updates.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "src/service.hpp"
#include "src/update.hpp"

namespace vesparol_helper_app::tray {

namespace helper = vesparol_helper;
using shell::MenuItem;

std::string state_words(const std::optional<helper::status::Status>& status, std::uint64_t now) {
    if (!status) return "Not running";
    // Tested before liveness, so a removed workspace is still named as such when its status is no
    // longer live. A live status with a state not listed below falls through to "Not running".
    if (status->state == "removed") return "Removed from the workspace";
    if (status->live(now)) {
        if (status->state == "online") return fmt::format("Online as {}", status->name);
        if (status->state == "offline") return "Cannot reach the workspace";
        if (status->state == "starting") return "Starting";
    }
    return "Not running";
}

std::string short_address(std::string_view workspace) {
    std::string_view rest = workspace;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        if (auto second = rest.find("://"); second != std::string_view::npos) rest = rest.substr(0, second);
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return std::string(rest);
}

UpdateRows update_rows(const std::optional<Json>& update, std::string_view version_text) {
    UpdateRows rows;
    // Empty rows make the menu leave out the whole update part, its separator included.
    if (!update || !update->is_object()) return rows;
    const Json& u = *update;
    auto has = [&u](const char* key) { return u.contains(key); };
    std::string failure;
    // Here and below a value of the wrong type counts as missing, so an odd update object cannot
    // make the conversion fail.
    if (has("failed") && u["failed"].is_string()) failure = u["failed"].get<std::string>();
    bool held = has("held") && u["held"].is_boolean() && u["held"].get<bool>();
    // A version that is ready wins over the check item, so the two are not offered together. A
    // failure text takes the line before the waiting text; with neither, the restart item stands
    // alone.
    if (has("ready") && u["ready"].is_string()) {
        rows.action = UpdateAction{fmt::format("Restart to update to {}", u["ready"].get<std::string>()),
                                   "update_restart", true};
        rows.line = !failure.empty() ? failure : held ? "Waiting for what is running here" : "";
        return rows;
    }
    // The first match decides the line: a failure, then a blocked version, then a finished check,
    // then the bare version. When checking is not possible there is no row, even if a failure is
    // recorded.
    if (has("can_check") && u["can_check"].is_boolean() && u["can_check"].get<bool>()) {
        if (!failure.empty()) rows.line = failure;
        else if (has("blocked") && u["blocked"].is_object() && u["blocked"].contains("version") &&
                 u["blocked"]["version"].is_string())
            rows.line = fmt::format("Version {} is out: an admin has to install it",
                                    u["blocked"]["version"].get<std::string>());
        else if (has("checked") && u["checked"].is_number())
            rows.line = fmt::format("Version {}: the newest your workspaces offer", version_text);
        else rows.line = fmt::format("Version {}", version_text);
        // The item keeps its id while a check runs and is only disabled.
        bool checking = has("checking") && u["checking"].is_boolean() && u["checking"].get<bool>();
        rows.action = checking ? UpdateAction{"Checking for updates…", "update_check", false}
                               : UpdateAction{"Check for updates", "update_check", true};
    }
    return rows;
}

Shown shown_from(const Facts& facts) {
    Shown s;
    s.paused = facts.prefs.is_object() && facts.prefs.contains("paused") && facts.prefs["paused"].is_boolean() &&
               facts.prefs["paused"].get<bool>();
    s.service_installed = facts.service_installed;
    s.has_workspaces = !facts.workspaces.empty();
    for (const auto& row : facts.workspaces)
        if (!row.config.shared()) s.has_personal = true;
    s.starts_at_login = facts.starts_at_login;
    const auto& rows = facts.workspaces;
    std::size_t online = 0;
    std::uint64_t tasks = 0;
    bool any_running = false;
    for (const auto& row : rows) {
        // Only live workspaces are counted. With one online, one offline and one whose status is
        // no longer live, the tooltip reads "Online in 1 of 3 workspaces".
        if (!row.status || !row.live) continue;
        if (row.status->state == "online") ++online;
        if (row.status->agents && row.status->agents->state == "running") {
            any_running = true;
            tasks += row.status->agents->tasks;
        }
    }
    // The order decides: having no workspace outranks the pause. Beside an installed service the
    // pause does not replace the status lines, since it stops the runner of this process.
    if (rows.empty()) {
        s.status_lines = {"Not paired"};
    } else if (s.paused && !s.service_installed) {
        s.status_lines = {"Paused"};
    } else if (rows.size() == 1) {
        s.status_lines = {state_words(rows.front().status, facts.now)};
    } else {
        for (const auto& row : rows)
            s.status_lines.push_back(
                fmt::format("{}: {}", short_address(row.config.workspace), state_words(row.status, facts.now)));
    }
    // A single status line doubles as the tooltip, so three paused workspaces give "Paused" and
    // not a count.
    if (rows.empty()) s.tooltip = "Not paired";
    else if (s.status_lines.size() == 1) s.tooltip = s.status_lines.front();
    else s.tooltip = fmt::format("Online in {} of {} workspaces", online, rows.size());
    // One task gives "1 task now" and three give "3 tasks now"; agents running with no task get
    // the line without a number.
    if (tasks > 0) s.agents_line = fmt::format("Running your agents: {} task{} now", tasks, tasks == 1 ? "" : "s");
    else if (any_running) s.agents_line = "Running your agents";
    s.update = update_rows(facts.update, facts.version_text);
    return s;
}

Shown shown(shell::AppHandle& app, host::AppState& state) {
    Facts facts;
    // Read once, so that the live flags and the status words are judged at the same second.
    facts.now = helper::status::now_seconds();
    facts.prefs = host::read_prefs(state.home());
    // The wiring's own answer is used when one is set; otherwise the system is asked.
    const auto& installed = state.wiring().neighbours.system_service_installed;
    facts.service_installed = installed ? installed() : helper::service::system_installed();
    facts.workspaces = helper::overview::workspaces(state.home(), facts.now);
    if (auto program = state.seams().program())
        facts.update = helper::update::for_window(state.home(), *program, helper::run::busy(state.wiring()));
    facts.version_text = helper::constants::kVersionLong;
    // A login item that cannot be read is shown as off.
    auto login = app.login_item();
    facts.starts_at_login = login && *login;
    return shown_from(facts);
}

shell::TrayModel build_menu(const Shown& s) {
    shell::TrayModel model;
    auto item = [&model](std::string id, std::string text, bool enabled) {
        model.items.push_back(MenuItem{MenuItem::Kind::Item, std::move(id), std::move(text), enabled, false});
    };
    auto separator = [&model] { model.items.push_back(MenuItem{MenuItem::Kind::Separator, "", "", true, false}); };
    // Ids run from "status-0" upwards. These rows are disabled, and the click handler has no
    // branch for them.
    for (std::size_t i = 0; i < s.status_lines.size(); ++i) item(fmt::format("status-{}", i), s.status_lines[i], false);
    if (!s.agents_line.empty()) item("agents", s.agents_line, false);
    separator();
    item("open", "Open Vesparol Helper", true);
    // Hidden when the service is installed and every workspace is shared, because the tray then
    // has no loop of its own to pause.
    if (s.has_workspaces && (!s.service_installed || s.has_personal)) item("pause", s.paused ? "Resume" : "Pause", true);
    separator();
    if (!s.update.line.empty()) item("update_line", s.update.line, false);
    if (s.update.action) item(s.update.action->id, s.update.action->label, s.update.action->enabled);
    // Added only after an update row, so that two separators never stand together.
    if (!s.update.line.empty() || s.update.action) separator();
    model.items.push_back(MenuItem{MenuItem::Kind::Check, "autostart", "Start at login", true, s.starts_at_login});
    separator();
    item("quit", "Quit Vesparol Helper", true);
    model.tooltip = std::string(kTooltipPrefix) + s.tooltip;
    return model;
}

void apply(shell::AppHandle& app, const Shown& s) {
    auto model = build_menu(s);
    // The closure owns the model, as it may run after this call has returned. It holds the
    // application by reference, so the application must outlive the posted work.
    app.post([&app, model = std::move(model)] { app.set_tray(model); });
}

void clicked(shell::AppHandle& app, host::AppState& state, const std::string& id) {
    // Shows the result of a click at once instead of at the next tick. Opening the window and
    // quitting do without it, and an unknown id does nothing.
    auto refresh = [&] { apply(app, shown(app, state)); };
    if (id == "open") {
        host::show_window(app);
    } else if (id == "quit") {
        app.exit(0);
    } else if (id == "pause") {
        // A missing or non-boolean value counts as not paused, so the click pauses.
        host::set_paused(state, !host::paused_in(host::read_prefs(state.home())));
        refresh();
    } else if (id == "autostart") {
        // Asks for the current setting instead of trusting the check mark, which may be out of
        // date. A failed read counts as off, so the click turns it on.
        auto on = app.login_item();
        (void)app.set_login_item(!(on && *on));
        refresh();
    } else if (id == "update_check") {
        host::check_for_update(app, state);
        refresh();
    } else if (id == "update_restart") {
        host::restart_for_update(app, state);
        refresh();
    }
}

Ticker::Ticker(shell::AppHandle& app, host::AppState& state, Shown first) : app_(app), state_(state) {
    // Started in the body, when the members the thread uses are all built. The snapshot passed in
    // has to be the one already on the icon, or the first comparison would miss a difference.
    thread_ = helper::spawn([this, first = std::move(first)]() mutable { loop(std::move(first)); });
}

Ticker::~Ticker() {
    // Joining keeps the thread from using the application and the state after this object is gone;
    // both must outlive it.
    stop();
    if (thread_.joinable()) thread_.join();
}

void Ticker::stop() {
    stop_.set();
    // Taken after the flag is set: a waiter has then either seen the flag or is already asleep
    // when the notice comes, so the wake-up is not lost.
    std::lock_guard lock(ticks_lock_);
    ticked_.notify_all();
}

std::uint64_t Ticker::ticks() const {
    std::lock_guard lock(ticks_lock_);
    return ticks_;
}

bool Ticker::wait_ticks(std::uint64_t count, std::chrono::milliseconds at_most) const {
    std::unique_lock lock(ticks_lock_);
    // A stop also ends the wait, so the count is compared again: waiting for 5 when the stop comes
    // after 3 gives false.
    return ticked_.wait_for(lock, at_most, [&] { return ticks_ >= count || stop_.is_set(); }) && ticks_ >= count;
}

void Ticker::loop(Shown last) {
    helper::set_label("tray");
    // The wait comes first, so the first tick is one interval after the start, 3 seconds by
    // default.
    while (!stop_.wait_for(state_.timings().tray_tick)) {
        if (!host::paused_in(host::read_prefs(state_.home()))) state_.runner().tick();
        host::start_new_version_when_quiet(app_, state_, &stop_);
        // The relaunch step may take time or end in a stop; no snapshot is then posted, and the
        // tick is not counted.
        if (stop_.is_set()) break;
        Shown now = shown(app_, state_);
        if (!(now == last)) {
            apply(app_, now);
            last = std::move(now);
        }
        // Counted after the snapshot is handed over, so whoever waited for a tick knows its change
        // was posted. The lock is released before the next wait.
        std::lock_guard lock(ticks_lock_);
        ++ticks_;
        ticked_.notify_all();
    }
}

std::unique_ptr<Ticker> setup(shell::AppHandle& app, host::AppState& state) {
    // The same snapshot goes to the icon and to the thread, so the first tick posts only what
    // changed since.
    Shown first = shown(app, state);
    apply(app, first);
    return std::make_unique<Ticker>(app, state, std::move(first));
}

}  // namespace vesparol_helper_app::tray
