#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/src/shell/app_handle.hpp"
#include "app/src/state.hpp"

// Pairing this computer from the window, and the workspace's pages it opens.
namespace vesparol_helper_app::host {

inline constexpr const char* kNoPageYet = "There is no page to open yet.";

// Forgets the pending link, cancels the pairing in progress, shows "starting" and starts the
// pairing thread; it never fails towards the page.
void pair_start(shell::AppHandle& app, AppState& state, const std::string& workspace, const std::string& name,
                const std::string& mode);
// Stops the pairing in progress and empties the view; the place is left to whoever owns it.
void cancel_pairing(AppState& state);
// The page's cancel: also forgets the pending link and abandons a pairing not yet approved.
void pair_cancel(AppState& state);
// "approve": the pairing's approval page; "helper": this computer's page in the workspace;
// anything else: the workspace's helpers page.
std::expected<void, std::string> open_page(shell::AppHandle& app, AppState& state, const std::string& page,
                                           const std::optional<std::string>& workspace);

}  // namespace vesparol_helper_app::host
