#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/shell/app_handle.hpp"
#include "app/src/state.hpp"
#include "common/json.hpp"
#include "src/config.hpp"

// The window's folder, application and rename commands, and the two views of the paired
// list that the service and tool commands look at.
namespace vesparol_helper_app::host {

inline constexpr const char* kLogFile = "helper.log";
inline constexpr const char* kPickTitle = "Add an app";
inline constexpr const char* kPickStart = "/Applications";

// "log": the helper's log shown in the file manager (the workspace is not looked at);
// anything else: the workspace's actions folder, made when missing and then opened.
std::expected<void, std::string> reveal(shell::AppHandle& app, AppState& state, const std::string& what,
                                        const std::optional<std::string>& workspace);
// Adds the application; the new entry's id.
std::expected<std::string, std::string> app_add(AppState& state, std::string_view name, std::string_view path);
// Each distinct hash, in byte order, with its icon's data address or null.
vesparol_common::json::Json app_icons(const std::filesystem::path& home, const std::vector<std::string>& hashes);
// The file dialog "Add an app" in "/Applications": the chosen path as text (invalid UTF-8
// replaced), or null when the person cancels or the choice is no local path.
vesparol_common::json::Json app_pick(shell::AppHandle& app);
// Renames this computer in the workspace; the name it now has there.
std::expected<std::string, std::string> helper_rename(AppState& state, const std::string& workspace,
                                                      const std::string& name);

using PairedList = std::vector<std::pair<vesparol_helper::config::Place, vesparol_helper::config::Config>>;
// The places paired as shared, in the list's order.
std::vector<vesparol_helper::config::Place> shared_places(const PairedList& paired);
// The first workspace paired as not shared, or the empty configuration.
vesparol_helper::config::Config personal_config(const PairedList& paired);

}  // namespace vesparol_helper_app::host
