#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/shell/app_handle.hpp"
#include "app/src/state.hpp"
#include "common/json.hpp"
#include "src/agents.hpp"

// The window's agent controls: the per-workspace switch, the coding tools with their
// readiness, linking a tool with its progress sent to the page, and unlinking one.
namespace vesparol_helper_app::host {

inline constexpr const char* kLinkEvent = "agents://link";

// Turns the workspace's "Run my agents here" on or off in the workspace; `workspace` is its
// place id or its address. Blocking.
std::expected<void, std::string> set_agents(AppState& state, const std::string& workspace, bool on);

// The coding tools as the page lists them, in the order the tool check gives them. Blocking.
vesparol_common::json::Json agents_tools(AppState& state);

// How a link is run; the helper's linking unless a test hands another.
using LinkRun = std::function<std::expected<void, vesparol_agent_host::setup::Refusal>(
    const std::filesystem::path& home, const vesparol_helper::config::Config& config, std::string_view tool,
    const vesparol_helper::agents::LinkProgress& progress)>;
LinkRun helper_link();

// Links the tool to this computer with the configuration of the first personal workspace
// (the empty one when there is none); each stage goes to the page as "agents://link"
// {"tool","stage","detail"} until the call returns. The rejection is {"code","message"}.
// Blocking.
std::expected<void, vesparol_common::json::Json> tool_link(shell::AppHandle& app, AppState& state,
                                                           const std::string& tool, const LinkRun& run = helper_link());

// The live agent session rows of every workspace hosted in this process, as a JSON array;
// empty when nothing is hosted. Never fails.
vesparol_common::json::Json agent_sessions();

// Clears the tool's linked flag; the failure text when "agents.json" cannot be saved.
std::expected<void, std::string> tool_unlink(AppState& state, const std::string& tool);

}  // namespace vesparol_helper_app::host
