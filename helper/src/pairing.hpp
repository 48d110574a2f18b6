#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "src/api.hpp"
#include "src/config.hpp"
#include "src/run/stop.hpp"

// Pairing this computer with a workspace and undoing it: a new secret registered under a
// short code, approved by a person in the workspace, then the identity the workspace gave.
// Every operation blocks; the callers own the waiting between looks.
namespace vesparol_helper::pairing {

// A pairing that waits for approval; kept by its caller until finish or abandon.
struct Started {
    std::string workspace;    // normalised
    std::string id;           // the service's id of the pairing; empty when it gave none
    std::string code;         // what the person enters in the workspace; empty when none
    std::string approve_url;  // the workspace's page that approves the code
    config::Place place;
    std::string secret;
    api::Api api;  // built with the new secret
    // Set when the keychain refused the secret and the private file holds it instead.
    std::optional<std::string> note;
};

// Makes and stores a new secret, saves the place as pending and sends the pairing request.
// `name` is the computer's name in the workspace (the host name when absent or blank);
// `mode` is "shared" for the whole workspace, anything else pairs it for one person.
std::expected<Started, std::string> start(const std::filesystem::path& home, std::string_view workspace,
                                          const std::optional<std::string>& name, std::string_view mode);

// One look, one request; never sleeps, never retries and changes nothing on disk. An error
// means only that this look failed.
std::expected<api::Pairing, std::string> poll(const Started& started);

// Stores the approved identity; the place is paired afterwards.
std::expected<config::Config, std::string> finish(const Started& started, const vesparol_common::json::Json& helper);

// Undoes a pending pairing: forgets its secret and tidies the place. A paired place is left
// alone. Never fails.
void abandon(const config::Place& place);

// abandon() for this pairing only: a place that has since been paired, or that holds another
// pairing's secret (a newer pairing of the same workspace), is left alone.
void abandon_started(const Started& started);

// How often the wait looks, and how long after it began it gives up.
struct WaitSettings {
    std::chrono::milliseconds poll{2'000};
    std::chrono::milliseconds deadline{660'000};
};

// What the waiting front-end hears, and how it ends the wait.
struct Watcher {
    // Set when the front-end gives up; every sleep ends on it. None: the wait runs its course.
    const run::StopFlag* cancelled = nullptr;
    // Each look that failed, with its text.
    std::function<void(const std::string& failure)> poll_failed{};
    // The first look that answered after failed ones.
    std::function<void()> poll_recovered{};
    // Runs `finish` where nothing can give the pairing up meanwhile, or declines (false) when
    // it was given up; none: `finish` runs as it is.
    std::function<bool(const std::function<void()>& finish)> finishing{};
};

struct Waited {
    enum class Kind { Approved, FinishFailed, Expired, Cancelled };
    Kind kind = Kind::Cancelled;
    config::Config config{};             // Approved: as stored
    vesparol_common::json::Json helper{};  // Approved: the workspace's record of this helper
    // FinishFailed: why; Expired: the latest look that failed, empty when none did.
    std::string text{};
};

// Sleeps, looks and finishes an approval until the workspace answers, the code expires (the
// workspace says so, or the deadline passes) or the watcher cancels. Every end without a
// stored approval abandons the pairing's place.
Waited wait(const Started& started, const WaitSettings& settings, const Watcher& watcher);

// Removes what an unpaired place left on disk, unless its actions folder holds something.
// Never fails.
void tidy(const config::Place& place);

// Tells the workspace (best effort), then forgets the pairing here. The value is a warning
// for the person when the workspace could not be told.
std::expected<std::optional<std::string>, std::string> unpair(const config::Place& place);

// The workspace named by a "vesparol-helper:" pairing link, normalised.
std::expected<std::string, std::string> link_workspace(std::string_view link);
// Whether the text is a link of the helper's scheme at all.
bool is_link(std::string_view text);

}  // namespace vesparol_helper::pairing

namespace vesparol_helper {

// Renames this computer in the workspace and stores the name the workspace kept.
std::expected<std::string, std::string> rename(const config::Place& place, std::string_view name);

}  // namespace vesparol_helper
