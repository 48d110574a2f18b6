#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/src/shell/app_handle.hpp"
#include "app/src/state.hpp"
#include "src/overview.hpp"
#include "src/run/stop.hpp"
#include "src/status.hpp"

// The tray icon: everything it shows is computed into a snapshot first, and the menu and
// tooltip are always rebuilt whole from one.
namespace vesparol_helper_app::tray {

using vesparol_common::json::Json;

inline constexpr const char* kIconId = "vesparol-helper-tray";
inline constexpr const char* kTooltipPrefix = "Vesparol Helper: ";

struct UpdateAction {
    std::string label;
    std::string id;  // "update_restart" or "update_check"
    bool enabled = true;
    friend bool operator==(const UpdateAction&, const UpdateAction&) = default;
};

struct UpdateRows {
    std::string line;  // empty: no line
    std::optional<UpdateAction> action;
    friend bool operator==(const UpdateRows&, const UpdateRows&) = default;
};

struct Shown {
    std::vector<std::string> status_lines;
    std::string tooltip;
    std::string agents_line;  // empty: no line
    UpdateRows update;
    bool has_workspaces = false;
    // A workspace paired for the person alone: its loop runs in the tray even beside the
    // computer-wide service, so the pause reaches it.
    bool has_personal = false;
    bool paused = false;
    bool service_installed = false;
    bool starts_at_login = false;
    friend bool operator==(const Shown&, const Shown&) = default;
};

// The words for one workspace's status file at `now` (seconds since the epoch).
std::string state_words(const std::optional<vesparol_helper::status::Status>& status, std::uint64_t now);

// The address without its scheme and without slashes at the end.
std::string short_address(std::string_view workspace);

// The update part of the menu from the window's update object; none stands for a program
// whose path cannot be found.
UpdateRows update_rows(const std::optional<Json>& update, std::string_view version_text);

// Everything a snapshot is made of, read at one moment.
struct Facts {
    std::vector<vesparol_helper::overview::Workspace> workspaces;
    Json prefs = Json::object();
    bool service_installed = false;
    bool starts_at_login = false;
    std::optional<Json> update;  // none: no program path
    std::string version_text;
    std::uint64_t now = 0;  // seconds since the epoch
};

Shown shown_from(const Facts& facts);
// Reads the facts now and makes the snapshot.
Shown shown(shell::AppHandle& app, host::AppState& state);

// The menu and tooltip of a snapshot.
shell::TrayModel build_menu(const Shown& shown);
// Puts the snapshot on the icon, on the event loop.
void apply(shell::AppHandle& app, const Shown& shown);

// What a click on the menu item `id` does.
void clicked(shell::AppHandle& app, host::AppState& state, const std::string& id);

// The tray thread: every tick keeps the loops going unless paused, tries the quiet
// relaunch, and applies a snapshot only when it differs from the last one applied.
class Ticker {
public:
    Ticker(shell::AppHandle& app, host::AppState& state, Shown first);
    // Stops and joins the thread.
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    void stop();
    // Ticks done so far; tests wait on it.
    std::uint64_t ticks() const;
    // Waits until `count` ticks are done or the stop; true when they are.
    bool wait_ticks(std::uint64_t count, std::chrono::milliseconds at_most) const;

private:
    void loop(Shown last);

    shell::AppHandle& app_;
    host::AppState& state_;
    vesparol_helper::run::StopFlag stop_;
    mutable std::mutex ticks_lock_;
    mutable std::condition_variable ticked_;
    std::uint64_t ticks_ = 0;
    std::thread thread_;
};

// Shows the first snapshot on the icon and starts the tray thread.
std::unique_ptr<Ticker> setup(shell::AppHandle& app, host::AppState& state);

}  // namespace vesparol_helper_app::tray
