#pragma once

#include <string>

#include "app/src/shell/app_handle.hpp"
#include "app/src/state.hpp"
#include "src/run/stop.hpp"

// Updates from the person's side, and the pairing links that reach the window.
namespace vesparol_helper_app::host {

inline constexpr const char* kPersonRestart = "A person asked for the newer version; starting it.";
inline constexpr const char* kQuietRestart = "A newer version is in place; starting it.";
inline constexpr const char* kRelaunchFailed = "Could not start the new version: {}";

// Starts the person's update check on its own thread and returns at once.
void check_for_update(shell::AppHandle& app, AppState& state);
// Starts the newer version in place now, or notes the request while work runs.
void restart_for_update(shell::AppHandle& app, AppState& state);
// The tray thread's restart into a newer version, once the window is hidden and nothing
// has run for the quiet wait; `stop` ends that wait.
void start_new_version_when_quiet(shell::AppHandle& app, AppState& state,
                                  const vesparol_helper::run::StopFlag* stop = nullptr);

// A pairing link: the window comes forward; a paired workspace is shown to the page, an
// unpaired one waits as the pending link; a refused link is logged.
void take_link(shell::AppHandle& app, AppState& state, const std::string& link);
// A later opening through links: a JSON array of addresses, taken in order; anything else
// is ignored.
void links_notified(shell::AppHandle& app, AppState& state, const std::string& payload);

}  // namespace vesparol_helper_app::host
