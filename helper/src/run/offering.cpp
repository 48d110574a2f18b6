// What this computer offers a place: script actions set up, the first offer, the manifest
// and its publication, and the offering the workspace loop is handed.

#include "src/run/offering.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "src/actions.hpp"
#include "src/apps.hpp"
#include "src/constants.hpp"
#include "src/icons.hpp"
#include "src/lib.hpp"
#include "src/mounts.hpp"

namespace vesparol_helper::run {

namespace json = vesparol_common::json;

// ---- the manifest and its publication ----

Json manifest(const Offer& offer, bool shared) {
    // An offer whose shown_apps was never filled still gets a manifest: the visible list is then
    // built from apps on the spot, so hidden applications stay out either way.
    std::shared_ptr<const AppList> shown_apps = offer.shown_apps ? offer.shown_apps : shown(offer.apps);
    Json apps = Json::array();
    for (const auto& app : *shown_apps) apps.push_back(apps::to_json(app));

    Json out = Json::object();
    out["version"] = constants::kVersion;
    out["hostname"] = hostname();
    out["os"] = constants::kOs;
    out["arch"] = constants::kArch;
    out["apps"] = std::move(apps);
    // The same visible list goes in here as under "apps", so both entries of one manifest agree on
    // which applications are offered.
    out["actions"] = actions::manifest_actions(*shown_apps, shared, offer.actions);
    out["roots"] = offer.roots;
    out["mounts"] = offer.mounts;
    return out;
}

std::expected<void, api::ApiError> publish(const api::Api& api, const fs::path& home, const Json& manifest,
                                           const Wiring& wiring) {
    auto answer = api.publish_manifest(manifest);
    if (!answer) return std::unexpected(answer.error());
    // The workspace has already accepted the manifest at this point, so an answer that is no
    // object, or one without a "missing_icons" array, is a success with nothing to upload.
    if (!answer->is_object()) return {};
    auto missing = answer->find("missing_icons");
    if (missing == answer->end() || !missing->is_array()) return {};
    for (const auto& hash : *missing) {
        // get_ref below needs a string, so entries of another type are passed over first.
        if (!hash.is_string()) continue;
        auto png = icons::read(home, hash.get_ref<const std::string&>());
        // One picture never holds up the others. With hashes a, b and c, where the upload of a
        // fails and b is not stored here, a is logged, b is skipped silently, c is still sent, and
        // the result is success.
        if (!png) continue;
        if (auto sent = api.upload_icon(hash.get_ref<const std::string&>(), *png); !sent)
            wiring.say(fmt::format("Could not hand the workspace an app's picture: {}", sent.error().text()));
    }
    return {};
}

std::vector<Json> listed_mounts(const std::vector<mounts::Mount>& found) {
    std::vector<Json> listed;
    listed.reserve(found.size());
    for (const auto& mount : found) listed.push_back(mounts::to_json(mount));
    return listed;
}

// ---- script actions ----

std::expected<scripts::Scripts, std::string> setup_scripts(const config::Place& place, const config::Config& config,
                                                           const config::Computer& computer) {
    // Both steps must succeed before a Scripts is built. If the package cannot be installed, the
    // actions folder created just before it stays in place.
    fs::path folder = config::actions_folder(place, config);
    if (auto made = vesparol_common::files::create_dirs(folder); !made) return std::unexpected(made.error());
    auto package = scripts::install_sdk(place.home);
    if (!package) return std::unexpected(package.error());
    scripts::Scripts out;
    out.actions = std::move(folder);
    out.package = std::move(*package);
    out.python = computer.python;
    out.interpreters = computer.interpreters;
    return out;
}

scripts::Found read_actions(const scripts::Scripts& scripts, const config::Computer& computer) {
    // The order layers the environment: a computer-wide entry replaces a base entry of the same
    // name, and with_sdk comes last so that it works on the merged result and no configured entry
    // overwrites what it sets.
    scripts::Env env = actions::base_env();
    for (const auto& [name, value] : computer.env) env[name] = value;
    scripts::with_sdk(env, scripts.package);
    return scripts.discover(env);
}

void say_what_was_skipped(const scripts::Found& found, bool shared, const Wiring& wiring) {
    for (const auto& error : found.errors) {
        // An error that names no file is reported against the actions folder as a whole.
        std::string file = json::text_or_empty(error, "file");
        wiring.say(fmt::format("Skipped {}: {}", file.empty() ? "the actions folder" : file,
                               json::text_or_empty(error, "error")));
    }
    if (!shared) return;
    for (const auto& action : found.actions) {
        auto interactive = action.find("interactive");
        // Only a JSON true counts as interactive; a missing key, false or the text "true" does
        // not. This loop only logs: the action stays in found, and manifest() passes the shared
        // flag on to manifest_actions separately.
        if (interactive == action.end() || *interactive != true) continue;
        wiring.say(fmt::format("Not offered: {} opens a window, and this helper is shared.",
                               json::text_or_empty(action, "id")));
    }
}

// ---- the offering ----

namespace {

// The offering of one place. It keeps its own copies of the settings, the place and the computer's
// configuration and shares ownership of the rest, so it can outlive the call that made it. first()
// must run before watch(), because it records the fingerprint the watcher starts from.
class PlaceOffering final : public Offering {
public:
    PlaceOffering(std::shared_ptr<const Wiring> wiring, OfferSettings settings, config::Place place,
                  config::Computer computer, std::shared_ptr<const api::Api> api,
                  std::shared_ptr<const scripts::Scripts> scripts)
        : wiring_(std::move(wiring)),
          settings_(std::move(settings)),
          place_(std::move(place)),
          computer_(std::move(computer)),
          api_(std::move(api)),
          scripts_(std::move(scripts)) {}

    std::shared_ptr<const scripts::Scripts> scripts() const override { return scripts_; }

    Offer first(const Json& defined_apps, bool shared) override {
        // Taken before detection and discovery, which take time. A script changed meanwhile then
        // differs from this fingerprint and the watcher can notice it; taken afterwards, the
        // change would count as already seen.
        fingerprint_ = scripts_->fingerprint();
        Offer offer;
        apps::Detection detection;
        // The callback owns a share of the wiring, so it stays valid for as long as detection
        // keeps it.
        detection.say = [wiring = wiring_](std::string_view line) { wiring->say(line); };
        // Detection gets an empty array here even when the workspace has definitions, so the first
        // offer does not wait for them. The flag set next tells the watcher to look: two
        // definitions make it true, while an empty array or a value that is no array leaves it
        // false.
        offer.apps = with_hidden(settings_.detect(place_.home, computer_.apps, Json::array(), detection),
                                 computer_.hidden_apps);
        offer.defined_apps_pending = defined_apps.is_array() && !defined_apps.empty();
        offer.shown_apps = shown(offer.apps);
        auto found = std::make_shared<const scripts::Found>(read_actions(*scripts_, computer_));
        say_what_was_skipped(*found, shared, *wiring_);
        // Copied before found is moved into the offer, so both fields come from the same
        // discovery.
        offer.actions = found->actions;
        offer.found = std::move(found);
        offer.mounts = listed_mounts(mounts::detect());
        offer.defined_apps = defined_apps;
        return offer;
    }

    std::expected<void, std::string> publish(const Offer& offer, bool shared) override {
        // The run:: prefix is needed because this member hides the free function of the same name.
        // The API error is reduced to its text here.
        auto sent = run::publish(*api_, place_.home, manifest(offer, shared), *wiring_);
        if (!sent) return std::unexpected(sent.error().text());
        return {};
    }

    // Returns only when the watcher ends. The watcher borrows wiring_ and settings_ by reference,
    // so this object must stay alive until then.
    void watch(const Watch& watch) override { run::watch(watch, scripts_, fingerprint_, *wiring_, settings_); }

private:
    std::shared_ptr<const Wiring> wiring_;
    OfferSettings settings_;
    config::Place place_;
    config::Computer computer_;
    std::shared_ptr<const api::Api> api_;
    std::shared_ptr<const scripts::Scripts> scripts_;
    scripts::Fingerprint fingerprint_;
};

}  // namespace

decltype(Neighbours::offering) offering_for(std::weak_ptr<const Wiring> wiring, OfferSettings settings) {
    return [wiring = std::move(wiring), settings = std::move(settings)](
               const config::Place& place, const config::Config& config, const config::Computer& computer,
               std::shared_ptr<const api::Api> api) -> std::expected<std::shared_ptr<Offering>, std::string> {
        // Runs on each call of the returned function, once per place; when it fails, no offering
        // is made.
        auto made = setup_scripts(place, config, computer);
        if (!made) return std::unexpected(made.error());
        // The weak reference is tried when an offering is made, not when this function is built.
        // The offering then keeps the strong one, so what it logs through lives as long as it
        // does.
        std::shared_ptr<const Wiring> logs_to = wiring.lock();
        if (!logs_to) logs_to = standard_wiring();
        return std::make_shared<PlaceOffering>(std::move(logs_to), settings, place, computer, std::move(api),
                                               std::make_shared<const scripts::Scripts>(std::move(*made)));
    };
}

// The empty weak pointer never locks, so these offerings log through the standard wiring.
decltype(Neighbours::offering) standard_offering() { return offering_for({}); }

}  // namespace vesparol_helper::run
