#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/src/shell/app_handle.hpp"
#include "app/src/state.hpp"
#include "src/config.hpp"

// Taking this computer off a workspace, and the service for the whole computer installed or
// removed through the administrator prompt.
namespace vesparol_helper_app::host {

// What these commands reach outside the process; tests put their own in.
class ServiceSteps {
public:
    virtual ~ServiceSteps() = default;
    virtual bool system_installed();
    virtual std::optional<std::string> needs_moving();
    virtual std::expected<void, std::string> install(const std::filesystem::path& home);
    virtual std::expected<void, std::string> uninstall(const std::filesystem::path& home);
    virtual std::expected<std::optional<std::string>, std::string> unpair(const vesparol_helper::config::Place& place);
};
ServiceSteps& system_steps();

// Unpairs the workspace, removing the service first when it serves this workspace alone; a
// warning for the person when the workspace could not be told.
std::expected<std::optional<std::string>, std::string> unpair(shell::AppHandle& app, AppState& state,
                                                              const std::string& workspace,
                                                              ServiceSteps& steps = system_steps());
// The shared workspaces' loops are held while the service is installed, then due work starts.
std::expected<void, std::string> install_service(AppState& state, ServiceSteps& steps = system_steps());
std::expected<void, std::string> remove_service(AppState& state, ServiceSteps& steps = system_steps());

}  // namespace vesparol_helper_app::host
