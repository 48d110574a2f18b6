#pragma once

#include "app/src/shell/app_handle.hpp"
#include "app/src/state.hpp"
#include "common/json.hpp"

// The window's state report, which the page asks for every second.
namespace vesparol_helper_app::host {

// Assembled fresh from the files and the shared state on every call; never fails.
vesparol_common::json::Json app_state(shell::AppHandle& app, AppState& state);

}  // namespace vesparol_helper_app::host
