#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "src/api.hpp"
#include "src/apps.hpp"
#include "src/config.hpp"
#include "src/mounts.hpp"
#include "src/run.hpp"
#include "src/scripts.hpp"
#include "src/update.hpp"

// What this computer offers one place, kept current: the place's script actions, the
// manifest that describes the offer to the workspace, its publication with the pictures the
// workspace lacks, and the watcher beside each workspace loop that notices changes,
// publishes again and applies a self-update when nothing runs.
namespace vesparol_helper::run {

// The watcher's intervals, with their production values; tests shorten them. The two looks
// before a restart for an update are `Timings::quiet_wait` apart.
struct WatchTimings {
    std::chrono::milliseconds round{2'000};
    std::chrono::milliseconds apps_every{600'000};
    std::chrono::milliseconds mounts_every{300'000};
    std::chrono::milliseconds record_every{30'000};
    std::chrono::milliseconds update_every{21'600'000};
};

// The self-update operations of the watcher and the person's check, as a table so tests can
// stand in for what needs a signed application bundle. `standard_updater` fills every entry.
struct Updater {
    // What an update of the running program replaces; none when nothing can be updated.
    std::function<std::optional<update::Target>(const fs::path& exe)> target;
    // The folder this account cannot change and an update would have to.
    std::function<std::optional<fs::path>(const update::Target&)> blocked_in;
    std::function<std::expected<void, std::string>(const update::Target&, const update::Release&)> install;
    // A newer version is in place and waits for a restart.
    std::function<bool(const fs::path& exe)> due;
    // Ends the process into the updated program. Empty: `run::restart` with the watcher's
    // wiring. Only a test's stand-in comes back, and the watcher then ends.
    std::function<void(const fs::path& home, const fs::path& exe)> restart;
};

Updater standard_updater();

struct OfferSettings {
    WatchTimings timings{};
    Updater updater = standard_updater();
    // Application detection; tests stand in for it to control how long it takes.
    std::function<std::vector<apps::App>(const fs::path& home, const std::vector<config::ConfiguredApp>& added,
                                         const Json& defined, const apps::Detection& detection)>
        detect = [](const fs::path& home, const std::vector<config::ConfiguredApp>& added, const Json& defined,
                    const apps::Detection& detection) { return apps::detect(home, added, defined, detection); };
};

// ---- the manifest and its publication ----

// The manifest of the offer: "version", "hostname", "os", "arch", "apps" (the shown ones),
// "actions", "roots", "mounts", in this order.
Json manifest(const Offer& offer, bool shared);

// Sends the manifest, then uploads each stored picture whose hash the answer lists under
// "missing_icons". Only the manifest's failure is an error; a failed upload is logged.
std::expected<void, api::ApiError> publish(const api::Api& api, const fs::path& home, const Json& manifest,
                                           const Wiring& wiring);

// The mounts as the offer lists them, in order.
std::vector<Json> listed_mounts(const std::vector<mounts::Mount>& found);

// ---- script actions ----

// Creates the place's actions folder and installs the script package in the home folder,
// which every place shares.
std::expected<scripts::Scripts, std::string> setup_scripts(const config::Place& place, const config::Config& config,
                                                           const config::Computer& computer);
// Discovers the actions with the pass-through environment, the computer-wide `env` and the
// package on the import path.
scripts::Found read_actions(const scripts::Scripts& scripts, const config::Computer& computer);
// Logs the files discovery skipped and, for a shared helper, the actions it withholds
// because they open a window.
void say_what_was_skipped(const scripts::Found& found, bool shared, const Wiring& wiring);

// ---- self-update ----

struct UpdateTry {
    enum class Kind { Nothing, CheckFailed, InstallFailed };
    Kind kind = Kind::Nothing;
    std::string text;  // the failure, for the two failed kinds

    bool operator==(const UpdateTry&) const = default;
};

// One update attempt against one workspace: asks for a release, installs a wanted one.
// Logs its own progress and failures.
UpdateTry try_update(const api::Api& api, const fs::path& home, const fs::path& exe, const Wiring& wiring,
                     const Updater& updater);

// The update check the person asked for, across every paired workspace; the outcome goes to
// `update::end_check`.
void check_for_update(const fs::path& home, const fs::path& exe, const Wiring& wiring = *standard_wiring(),
                      const Updater& updater = standard_updater());

// ---- the watcher ----

// The watcher's body: every round looks for changes (the computer-wide configuration, the
// actions folder, applications, mounts, the helper's record), publishes when something
// changed or the last publication failed, and applies a self-update. Returns once the stop
// flag is set (or when a test's restart comes back). `fingerprint` is the actions folder's
// when the first offer was made.
void watch(const Watch& watch, std::shared_ptr<const scripts::Scripts> scripts, scripts::Fingerprint fingerprint,
           const Wiring& wiring, const OfferSettings& settings);

// What `Neighbours::offering` is in this helper: prepares the place's script actions and
// makes its offering, which logs through `wiring` (held weakly, since the wiring holds this
// function; the standard wiring once it is gone or when none is given).
decltype(Neighbours::offering) offering_for(std::weak_ptr<const Wiring> wiring, OfferSettings settings = {});

}  // namespace vesparol_helper::run
