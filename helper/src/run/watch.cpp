// The watcher beside each workspace loop, and the self-update it and the person's check run.

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/apps.hpp"
#include "src/constants.hpp"
#include "src/mounts.hpp"
#include "src/run/file_identity.hpp"
#include "src/run/offering.hpp"

namespace vesparol_helper::run {

namespace json = vesparol_common::json;
using Clock = std::chrono::steady_clock;

// ---- self-update ----

Updater standard_updater() {
    // `restart` is not assigned here. `updates()` tests it before use and falls back to
    // `run::restart`, so these four calls are enough for a normal run.
    Updater u;
    u.target = [](const fs::path& exe) { return update::Target::of(exe); };
    u.blocked_in = [](const update::Target& target) { return target.blocked_in(); };
    u.install = [](const update::Target& target, const update::Release& release) { return target.install(release); };
    u.due = [](const fs::path& exe) { return update::due(exe); };
    return u;
}

// Asks one workspace for a release and installs it over `exe`. The empty result covers several
// endings: nothing to install, a folder this account cannot change, an install already running
// elsewhere, and success. A caller can tell apart just a failed question and a failed install; the
// rest is told through `wiring.say` and the `update::say_*` records.
UpdateTry try_update(const api::Api& api, const fs::path& home, const fs::path& exe, const Wiring& wiring,
                     const Updater& updater) {
    auto target = updater.target(exe);
    if (!target) return {};
    std::string kind = target->kind();

    auto answer = api.update(kind);
    if (!answer) return {UpdateTry::Kind::CheckFailed, answer.error().text()};
    // Recorded once the workspace has answered, even when it offers nothing; a failed request has
    // already returned and leaves no such record.
    update::say_checked(home);
    if (!*answer) return {};
    auto release = update::Release::from(**answer, kind);
    if (!release || !update::wanted(exe, release->version)) return {};

    // Asked after `wanted`, so the request for an admin is not logged for a release that would not
    // be installed anyway.
    if (auto folder = updater.blocked_in(*target)) {
        wiring.say(fmt::format("Version {} is available, and this account cannot change {}: an admin has to install it.",
                               release->version, folder->string()));
        update::say_blocked(home, release->version, *folder);
        return {};
    }
    update::clear_blocked(home);

    // The exchange both tests and takes the flag in one step. Of two threads arriving together,
    // one reads false and installs; the other reads true and leaves without touching the flag,
    // which still belongs to the first.
    if (wiring.state->updating.exchange(true)) return {};
    wiring.say(fmt::format("Updating to {} (this is {}).", release->version, constants::kVersion));
    auto installed = updater.install(*target, *release);
    // Lowered before the result is looked at, so a failed install also lets a later try begin.
    wiring.state->updating.store(false);
    if (!installed) {
        wiring.say(fmt::format("Could not update: {}", installed.error()));
        return {UpdateTry::Kind::InstallFailed,
                fmt::format("Could not update to {}: {}", release->version, installed.error())};
    }
    wiring.say(fmt::format("Updated to {}; it starts the next time nothing is running.", release->version));
    return {};
}

// Runs `try_update` against each paired place in turn and sums up the answers as one text for
// `end_check`. After `begin_check` has agreed, every path through the loop leads to the single
// `end_check` at the bottom; an early return added in between would leave the check open.
void check_for_update(const fs::path& home, const fs::path& exe, const Wiring& wiring, const Updater& updater) {
    if (!update::begin_check()) return;
    // One workspace that answers is enough. If the first place cannot be asked, the second has
    // nothing new and the third fails to install, `answered` is true and `outcome` holds the
    // third's error. Places without a secret or an `Api` count as not answering.
    bool answered = false;
    std::string outcome;
    for (const auto& [place, config] : config::load_places(config::places(home))) {
        auto secret = config::read_secret(place, config);
        if (!secret) continue;
        auto api = api::Api::create(config.workspace, *secret);
        if (!api) continue;
        UpdateTry tried = try_update(*api, home, exe, wiring, updater);
        switch (tried.kind) {
            case UpdateTry::Kind::Nothing:
                answered = true;
                break;
            case UpdateTry::Kind::InstallFailed:
                answered = true;
                outcome = tried.text;
                break;
            case UpdateTry::Kind::CheckFailed:
                wiring.say(fmt::format("Could not ask {} for a newer version: {}", config.workspace, tried.text));
                break;
        }
    }
    // An empty `outcome` means the check went through with no failed install. With no place to
    // ask, `answered` is still false and the text about unreachable workspaces is used.
    update::end_check(answered ? outcome : "Could not reach your workspaces.");
}

// ---- the watcher ----

namespace {

// JSON equality where the order of an object's keys does not matter and the kind of a
// number does: 1 and 1.0 differ.
bool same_json(const Json& a, const Json& b) {
    // Integers are stored as signed or unsigned, and the same number may arrive as either, so they
    // are settled before the type test below would call them different. A signed 5 equals an
    // unsigned 5. A signed -1 must not equal 18446744073709551615, which is what it becomes when
    // cast, hence the `value >= 0` test first.
    if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
        const Json& negative_side = a.is_number_unsigned() ? b : a;
        const Json& unsigned_side = a.is_number_unsigned() ? a : b;
        auto value = negative_side.get<std::int64_t>();
        return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_side.get<std::uint64_t>();
    }
    // Has to come before any plain `==`, which converts between number types and would call 1 and
    // 1.0 equal.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // With equal sizes and unique keys, finding each key of `a` in `b` proves that `b` has no
        // extra ones. Without the size test, {"x":1} would match {"x":1,"y":2}.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !same_json(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        // Order counts in an array: [1,2] and [2,1] differ.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// For the log line alone: a share "media" of server "nas" mounted at /mnt/media reads "nas/media
// at /mnt/media".
std::string say_mounts(const std::vector<mounts::Mount>& found) {
    if (found.empty()) return "none";
    std::vector<std::string> each;
    for (const auto& m : found) each.push_back(fmt::format("{}/{} at {}", m.server, m.share, m.path));
    return fmt::format("{}", fmt::join(each, ", "));
}

class Watcher {
public:
    // Keeps references to `watch`, `wiring` and `settings`, with `timings_` pointing into
    // `settings`, so all three must outlive the watcher. `watch.computer` is read here and must
    // not be null.
    Watcher(const Watch& watch, std::shared_ptr<const scripts::Scripts> scripts, scripts::Fingerprint fingerprint,
            const Wiring& wiring, const OfferSettings& settings)
        : w_(watch),
          scripts_(std::move(scripts)),
          wiring_(wiring),
          settings_(settings),
          timings_(settings.timings),
          added_(watch.computer->apps),
          hidden_(watch.computer->hidden_apps),
          fingerprint_(std::move(fingerprint)) {
        // The caller's first offer is fresh, so apps, mounts and the helper record each wait a
        // full interval. `last_check_` stays empty instead, which makes the first update check due
        // in the first round.
        Clock::time_point now = Clock::now();
        apps_since_ = mounts_since_ = record_since_ = now;
    }

    // Publishes ahead of the first wait when app definitions were still pending, then does one
    // round after each `timings_.round`. A stop ends the wait at once, but a round already begun
    // carries on to its own checks of the flag.
    void run() {
        const auto& stop = w_.around.stop;
        if (defined_apps_first() && !stop->is_set()) publish();
        while (!stop->is_set()) {
            if (stop->wait_for(timings_.round)) return;
            if (!round()) return;
        }
    }

private:
    fs::path home() const { return w_.place.home; }

    // One round; false when the watcher ends (a restart that came back).
    bool round() {
        // Starts from the last publish's failure, so an offer that did not get through is sent
        // again next round even if nothing else changes.
        bool changed = republish_;
        // Must run before `applications()`: a changed app list moves `apps_since_` back, and
        // detection then happens in this same round.
        computer_config();
        // The call stands left of `||` on purpose. With `changed || actions_folder()`, an earlier
        // change would skip the later checks.
        changed = actions_folder() || changed;
        changed = applications() || changed;
        changed = network_mounts() || changed;
        changed = helper_record() || changed;
        if (!updates()) return false;
        if (changed) publish();
        return true;
    }

    void computer_config() {
        // Unknown at start, so the first readable time counts as a change.
        // A stat each round; the file is parsed only when it changed.
        auto identity = FileIdentity::of(home() / "config.json");
        if (identity == config_identity_) return;
        // Stored before the file is parsed, so an unreadable file is not tried again until it
        // changes. A file that disappears is remembered as no identity, and its return counts as a
        // change; the lists in use stay as they were meanwhile.
        config_identity_ = identity;
        if (!identity) return;
        auto computer = config::load_computer(home());
        if (!computer) return;
        if (computer->apps == added_ && computer->hidden_apps == hidden_) return;
        added_ = computer->apps;
        hidden_ = computer->hidden_apps;
        wiring_.say(fmt::format("The apps on this computer's list changed: {} added, {} removed.", added_.size(),
                                hidden_.size()));
        // Makes the interval look fully elapsed, so `applications()` detects again without waiting
        // it out.
        apps_since_ = Clock::now() - timings_.apps_every;
    }

    bool actions_folder() {
        scripts::Fingerprint now = scripts_->fingerprint();
        if (now == fingerprint_) return false;
        // Taken before the folder is read. A file edited during the read gives yet another
        // fingerprint next round, and the folder is read again.
        fingerprint_ = std::move(now);
        auto found = std::make_shared<const scripts::Found>(read_actions(*scripts_, *w_.computer));
        say_what_was_skipped(*found, w_.shared, wiring_);
        wiring_.say(fmt::format("The actions folder changed: {} action(s) now.", found->actions.size()));
        std::lock_guard lock(w_.offer->lock);
        // Copied before `found` is moved from, and both fields are set under one lock, so a reader
        // holding it sees actions and `found` from the same reading.
        w_.offer->offer.actions = found->actions;
        w_.offer->offer.found = std::move(found);
        return true;
    }

    // Detection walks folders and draws icons for a long while: it runs without the offer's
    // lock, which every claimed job takes, and only its result is swapped in under it.
    void detect_apps(const Json& defined) {
        apps::Detection detection;
        detection.say = [this](std::string_view line) { wiring_.say(line); };
        AppList found = with_hidden(settings_.detect(home(), added_, defined, detection), hidden_);
        // Worked out while `found` is still whole; the move below empties it. The two lists are
        // then swapped in together, so they describe the same detection.
        std::shared_ptr<const AppList> shown_apps = shown(found);
        std::lock_guard lock(w_.offer->lock);
        w_.offer->offer.apps = std::move(found);
        w_.offer->offer.shown_apps = std::move(shown_apps);
    }

    // The workspace's definitions the first offer went out without.
    bool defined_apps_first() {
        Json defined;
        {
            std::lock_guard lock(w_.offer->lock);
            if (!w_.offer->offer.defined_apps_pending) return false;
            // Cleared under the same lock that copies the definitions, so this early detection
            // happens once.
            w_.offer->offer.defined_apps_pending = false;
            defined = w_.offer->offer.defined_apps;
        }
        detect_apps(defined);
        return true;
    }

    bool applications() {
        Clock::time_point now = Clock::now();
        if (now - apps_since_ < timings_.apps_every) return false;
        // Set before detecting, so the interval runs from start to start: at 60 s, a detection
        // that takes 20 s is followed by the next one 40 s after it ends. The result is true even
        // when the same apps are found.
        apps_since_ = now;
        Json defined;
        {
            std::lock_guard lock(w_.offer->lock);
            defined = w_.offer->offer.defined_apps;
        }
        detect_apps(defined);
        return true;
    }

    bool network_mounts() {
        Clock::time_point now = Clock::now();
        if (now - mounts_since_ < timings_.mounts_every) return false;
        mounts_since_ = now;
        std::vector<mounts::Mount> found = mounts::detect();
        std::vector<Json> listed = listed_mounts(found);
        std::lock_guard lock(w_.offer->lock);
        // Compares the lists in order, so the same mounts listed in another order count as a
        // change.
        if (listed == w_.offer->offer.mounts) return false;
        wiring_.say(fmt::format("The network storage this computer has mounted changed: {}.", say_mounts(found)));
        w_.offer->offer.mounts = std::move(listed);
        return true;
    }

    bool helper_record() {
        Clock::time_point now = Clock::now();
        if (now - record_since_ < timings_.record_every) return false;
        // Set before the request, so a failed one is repeated after a full interval and not in the
        // next round.
        record_since_ = now;
        auto fetched = w_.api->me_and_defined();
        if (!fetched) return false;
        const api::Defined& defined = *fetched;
        std::vector<std::string> roots = roots_seen(defined.roots, *w_.config);

        bool changed = false;
        bool apps_changed = false;
        {
            std::lock_guard lock(w_.offer->lock);
            Offer& offer = w_.offer->offer;
            if (roots != offer.roots) {
                wiring_.say(fmt::format("Storage roots changed: {}.", say_roots(roots)));
                offer.roots = std::move(roots);
                changed = true;
            }
            if (!same_json(defined.apps, offer.defined_apps)) {
                wiring_.say("The workspace's apps changed.");
                offer.defined_apps = defined.apps;
                apps_changed = changed = true;
            }
        }
        // Outside the block above, because `detect_apps` takes the offer's lock itself.
        if (apps_changed) detect_apps(defined.apps);
        std::string name = json::text_or_empty(defined.helper, "name");
        const auto& reporter = w_.around.reporter;
        // A new name goes to the status and the config file but does not set `changed`, so by
        // itself it causes no publish. An empty name keeps the old one.
        if (!name.empty() && name != reporter->snapshot().name) {
            reporter->update(status::change::name(name));
            // Saved only while the file holds what was read: an unpairing in between stays.
            (void)w_.place.change([&](config::Config& config) {
                if (config.name == name || config.helper_id != w_.config->helper_id) return false;
                config.name = name;
                return true;
            });
        }
        return changed;
    }

    // False when a restart came back (a test's): the watcher ends.
    bool updates() {
        const std::optional<fs::path>& exe = w_.around.exe;
        if (!exe) return true;
        const Updater& updater = settings_.updater;
        Clock::time_point now = Clock::now();
        if (w_.around.may_update && w_.computer->updates.value_or(true) &&
            (!last_check_ || now - *last_check_ >= timings_.update_every)) {
            last_check_ = now;
            (void)try_update(*w_.api, home(), *exe, wiring_, updater);
        }
        // The order matters: `quiet` may sleep for its whole wait, holding up the round, so it is
        // asked last, once a restart is allowed and due.
        if (!w_.around.may_restart || !updater.due(*exe) || !quiet(wiring_, w_.around.stop.get())) return true;
        // Stopped during the wait: whoever stopped the place is ending this process.
        if (w_.around.stop->is_set()) return true;
        // A job claimed while the second look was taken would be lost by the restart: hold
        // every claim, then look once more.
        wiring_.claims->hold();
        if (busy(wiring_)) {
            // Claims go on, and a later round tries again while the update is still due. On the
            // path below they stay held, so no job starts while the process is being replaced.
            wiring_.claims->release();
            return true;
        }
        w_.around.reporter->set_state("stopped", "updating");
        if (updater.restart) updater.restart(home(), *exe);
        else run::restart(home(), *exe, wiring_);
        return false;
    }

    // The status and the manifest are built under one lock and so show the same offer. The request
    // goes out after the lock is released, so a slow workspace does not hold up claims.
    void publish() {
        Json built;
        {
            std::lock_guard lock(w_.offer->lock);
            show_offer(*w_.around.reporter, w_.offer->offer);
            built = manifest(w_.offer->offer, w_.shared);
        }
        republish_ = !run::publish(*w_.api, home(), built, wiring_).has_value();
    }

    const Watch& w_;
    std::shared_ptr<const scripts::Scripts> scripts_;
    const Wiring& wiring_;
    const OfferSettings& settings_;
    const WatchTimings& timings_;

    std::vector<config::ConfiguredApp> added_;
    std::vector<std::string> hidden_;
    std::optional<FileIdentity> config_identity_;
    scripts::Fingerprint fingerprint_;
    Clock::time_point apps_since_;
    Clock::time_point mounts_since_;
    Clock::time_point record_since_;
    std::optional<Clock::time_point> last_check_;
    bool republish_ = false;
};

}  // namespace

void watch(const Watch& watch, std::shared_ptr<const scripts::Scripts> scripts, scripts::Fingerprint fingerprint,
           const Wiring& wiring, const OfferSettings& settings) {
    // The watcher uses these pointers without further tests. The loop runs on the calling thread
    // and returns on a stop or after a restart; `fingerprint` is the caller's earlier reading, so
    // a change made since then shows up in the first round.
    if (!watch.around.stop || !watch.offer || !watch.api || !watch.computer || !watch.config || !scripts) return;
    Watcher(watch, std::move(scripts), std::move(fingerprint), wiring, settings).run();
}

}  // namespace vesparol_helper::run
