/*
 * Takes a workspace off this computer and installs or removes the service for the whole computer.
 * Work that touches a workspace's pairing or the service's installation runs between `stop_one`
 * and `release` on the runner, with `Lifted` giving the loops back at scope end. Outside effects
 * go through `ServiceSteps`, and an error from one of its steps returns to the caller before the
 * later steps run.
 */
#include "app/src/service_commands.hpp"

#include <algorithm>
#include <functional>

#include "app/src/commands_host.hpp"
#include "app/src/escalate.hpp"
#include "app/src/window_pairing.hpp"
#include "src/pairing.hpp"
#include "src/service.hpp"

namespace vesparol_helper_app::host {

namespace {

namespace helper = vesparol_helper;

// Runs `lift` however the scope ends, an exception included: a hold that outlived its
// command would keep the workspace's loop stopped for good.
class Lifted {
public:
    explicit Lifted(std::function<void()> lift) : lift_(std::move(lift)) {}
    // Destructors are noexcept, so an exception escaping `lift_` would end the process.
    ~Lifted() { lift_(); }
    // A copy would release the same hold twice.
    Lifted(const Lifted&) = delete;
    Lifted& operator=(const Lifted&) = delete;

private:
    std::function<void()> lift_;
};

// With two shared workspaces paired the size is 2, so the service stays for the other one.
bool service_serves_only(const fs::path& home, const helper::config::Config& config, ServiceSteps& steps) {
    return config.shared() && steps.system_installed() && shared_places(helper::config::paired(home)).size() == 1;
}

// Reads the pairings anew, so its answer depends on being called after the unpairing. With nothing
// paired it is false.
bool service_personal_left(const fs::path& home) {
    auto paired = helper::config::paired(home);
    return std::any_of(paired.begin(), paired.end(), [](const auto& entry) { return !entry.second.shared(); });
}

}  // namespace

bool ServiceSteps::system_installed() { return helper::service::system_installed(); }
std::optional<std::string> ServiceSteps::needs_moving() { return escalate::needs_moving(); }
std::expected<void, std::string> ServiceSteps::install(const fs::path& home) { return escalate::install(home); }
std::expected<void, std::string> ServiceSteps::uninstall(const fs::path& home) { return escalate::uninstall(home); }
std::expected<std::optional<std::string>, std::string> ServiceSteps::unpair(const helper::config::Place& place) {
    return helper::pairing::unpair(place);
}

ServiceSteps& system_steps() {
    static ServiceSteps steps;
    return steps;
}

std::expected<std::optional<std::string>, std::string> unpair(shell::AppHandle& app, AppState& state,
                                                              const std::string& workspace, ServiceSteps& steps) {
    const fs::path home = state.home();
    auto found = helper::config::find(home, workspace);
    if (!found) return std::unexpected(found.error());
    const helper::config::Place place = found->first;
    // The service goes first: if its removal fails, the workspace is still paired and its loop was
    // never stopped.
    if (service_serves_only(home, found->second, steps)) {
        if (auto removed = steps.uninstall(home); !removed) return std::unexpected(removed.error());
    }

    std::expected<std::optional<std::string>, std::string> unpaired;
    {
        state.runner().stop_one(place.dir);
        // Lives only in this block, so the loop is released before the login item is considered,
        // whether or not the unpairing succeeded.
        Lifted hold([&] { state.runner().release(place.dir); });
        // A pairing in progress for another workspace is left alone.
        auto view = state.pairing_view.get();
        if (view && view->id == place.id()) cancel_pairing(state);
        unpaired = steps.unpair(place);
    }
    if (!unpaired) return unpaired;
    // The login item stays on while a workspace that is not shared remains. The unpairing is
    // already done here, so a failed switch does not turn it into an error.
    if (!service_personal_left(home)) (void)app.set_login_item(false);
    return unpaired;
}

std::expected<void, std::string> install_service(AppState& state, ServiceSteps& steps) {
    // Refused before any loop is stopped, so there is nothing to release.
    if (auto refusal = steps.needs_moving()) return std::unexpected(*refusal);
    const fs::path home = state.home();
    auto shared = shared_places(helper::config::paired(home));
    for (const auto& place : shared) state.runner().stop_one(place.dir);
    // Runs after a failed installation too. Every place is released before `start_if_due`, so none
    // is still held when due work starts.
    Lifted holds([&] {
        for (const auto& place : shared) state.runner().release(place.dir);
        state.start_if_due();
    });
    return steps.install(home);
}

std::expected<void, std::string> remove_service(AppState& state, ServiceSteps& steps) {
    // On failure the error goes back and no work is started.
    if (auto removed = steps.uninstall(state.home()); !removed) return removed;
    state.start_if_due();
    return {};
}

}  // namespace vesparol_helper_app::host
