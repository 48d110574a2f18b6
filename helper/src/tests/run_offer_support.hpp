#pragma once

// What the suites of the offer and its watcher share: a stand-in for the self-update steps
// that need a signed application bundle, and the workspace's answers about updates.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "src/run/offering.hpp"
#include "src/status.hpp"
#include "src/update.hpp"

namespace vesparol_helper::offer_testing {

namespace fs = std::filesystem;
namespace run = vesparol_helper::run;
namespace update = vesparol_helper::update;
using vesparol_common::json::Json;

inline constexpr const char* kManifest = "/v1/helpers/self/manifest";
inline constexpr const char* kUpdate = "/v1/helpers/self/update";
inline constexpr const char* kIcons = "/v1/helpers/self/icons/*";

// The workspace's answer offering a release of the application bundle.
inline Json release_answer(const std::string& version) {
    return Json{{"update",
                 {{"version", version},
                  {"kind", "app"},
                  {"url", "https://downloads.example.com/Vesparol-" + version + ".zip"},
                  {"sha256", std::string(64, 'a')}}}};
}

// What the update stand-ins answer and what they were asked.
struct FakeUpdates {
    std::mutex mutex;
    std::optional<update::Target> target;
    std::optional<fs::path> blocked;
    std::optional<std::string> install_fails;
    std::vector<update::Release> installed;
    // A newer version waits: set by the test, or by a successful install.
    std::atomic<bool> due{false};
    std::atomic<int> restarts{0};
    std::vector<std::pair<fs::path, fs::path>> restarted_with;  // (home, program)
    // The place whose status file the restart stand-in reads, and what it read.
    fs::path place;
    std::optional<vesparol_helper::status::Status> status_at_restart;
    // Runs inside the restart stand-in, before it comes back.
    std::function<void()> on_restart;
};

inline run::Updater updater_of(const std::shared_ptr<FakeUpdates>& fake) {
    run::Updater u;
    u.target = [fake](const fs::path&) {
        std::lock_guard lock(fake->mutex);
        return fake->target;
    };
    u.blocked_in = [fake](const update::Target&) {
        std::lock_guard lock(fake->mutex);
        return fake->blocked;
    };
    u.install = [fake](const update::Target&, const update::Release& release) -> std::expected<void, std::string> {
        std::lock_guard lock(fake->mutex);
        fake->installed.push_back(release);
        if (fake->install_fails) return std::unexpected(*fake->install_fails);
        fake->due = true;
        return {};
    };
    u.due = [fake](const fs::path&) { return fake->due.load(); };
    u.restart = [fake](const fs::path& home, const fs::path& program) {
        std::lock_guard lock(fake->mutex);
        fake->restarted_with.emplace_back(home, program);
        if (!fake->place.empty()) fake->status_at_restart = vesparol_helper::status::read(fake->place);
        if (fake->on_restart) fake->on_restart();
        ++fake->restarts;
    };
    return u;
}

// The "id" of each entry of a listing, in order.
inline std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.value("id", ""));
    return out;
}

}  // namespace vesparol_helper::offer_testing
