#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "src/apps.hpp"
#include "src/status.hpp"

namespace vesparol_helper::scripts {
// What one discovery of a place's script actions found; the runner only carries it.
struct Found;
}  // namespace vesparol_helper::scripts

// What this computer offers a place: the detected applications, script actions, storage
// roots and mounts, and how the status file records them.
namespace vesparol_helper::run {

using vesparol_common::json::Json;

// ---- what this computer offers a place ----

// One application detected for a place, as detection found it, and whether the person
// hid it (detected, but not offered).
struct OfferedApp : apps::App {
    bool hidden = false;

    bool operator==(const OfferedApp&) const = default;
};

using AppList = std::vector<OfferedApp>;

// What the computer offers a place, as last published. The place loop makes the first one;
// the watcher keeps it current. `shown_apps` and `found` are replaced whole, never edited,
// so a job that took them keeps a consistent pair.
struct Offer {
    AppList apps;                    // every detected application, hidden ones included, in order
    std::vector<Json> actions;       // the entries of `found` (discovered script actions); "name" is what people see
    std::vector<std::string> roots;  // names of the storage roots this computer sees
    std::vector<Json> mounts;        // network mounts as last seen
    Json defined_apps;               // the workspace's application definitions ("apps" of its record)
    std::shared_ptr<const AppList> shown_apps;            // `apps` without the hidden ones
    std::shared_ptr<const scripts::Found> found;          // the discovery `actions` came from
    // The workspace's definitions were not looked for yet: the first offer goes out without
    // them, and the watcher looks for them at once beside the running loop.
    bool defined_apps_pending = false;

    bool operator==(const Offer&) const = default;
};

// The offer as the status file records it.
status::Offered recorded(const Offer& offer);

// Replaces the status's `apps`, `app_list`, `actions` and `roots` from the offer and
// leaves every other field alone. Never fails.
void offered(status::Status& status, const Offer& offer);

// The applications of `apps` that are not hidden, in order.
std::shared_ptr<const AppList> shown(const AppList& apps);

// Detected applications in order, each marked hidden when the person hid its path.
AppList with_hidden(std::vector<apps::App> found, const std::vector<std::string>& hidden);

// How the watcher shows a new offer in the status file: the lists change, the state and
// its message stay, so a loop that cannot reach its workspace is never shown "online".
void show_offer(status::Reporter& reporter, const Offer& offer);

// The offer of a place behind the lock that the loop, its watcher and its jobs share.
struct SharedOffer {
    std::mutex lock;
    Offer offer;
};

}  // namespace vesparol_helper::run
