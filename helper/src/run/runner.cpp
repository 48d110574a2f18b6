// The runner: one place thread per wanted place, joined, restarted and stopped here.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "src/lib.hpp"
#include "src/run.hpp"

namespace vesparol_helper::run {

// The last initializer reads wiring_, so that member has to be declared before workers_.
Runner::Runner(fs::path home, Mode mode, std::optional<fs::path> only, bool may_update,
               std::shared_ptr<const Wiring> wiring)
    : home_(std::move(home)),
      only_(std::move(only)),
      may_update_(may_update),
      mode_(mode),
      wiring_(std::move(wiring)),
      workers_(std::make_shared<Workers>(kJobsAtOnce, wiring_->timings.worker_linger)) {
    if (auto exe = current_exe()) wiring_->neighbours.remember_start(*exe);
}

Runner::~Runner() { stop_and_join(); }

void Runner::stop_and_join() {
    std::lock_guard lock(held_lock_);
    // All flags are raised before the first join, so the threads wind down side by side: three
    // places that need two seconds each take about two, not six. The lock is held throughout, so a
    // place thread must not call back into a method that takes it.
    for (auto& [folder, held] : held_) stop_held(folder, held);
    for (auto& [folder, held] : held_)
        if (held.thread.joinable()) held.thread.join();
    // Comes after the joins because the place threads hold this pool through their flags. Joined
    // entries stay in held_, and the joinable test above lets the destructor run this a second
    // time.
    workers_->stop();
}

bool Runner::wanted_by_mode(const config::Config& config, bool system_installed) const {
    // The system service and the tray divide the places between them: a shared place goes to the
    // service when one is installed and to the tray otherwise, and a place that is not shared goes
    // to the tray.
    switch (mode_) {
        case Mode::kSystem: return config.shared();
        case Mode::kTray: return !(config.shared() && system_installed);
        case Mode::kTerminal: return true;
    }
    return true;
}

std::vector<std::pair<config::Place, config::Config>> Runner::paired() const {
    std::vector<std::pair<config::Place, config::Config>> out;
    std::lock_guard lock(configs_lock_);
    // Built afresh on each call, so places that no longer exist drop out of the cache.
    std::map<fs::path, LoadedConfig> seen;
    for (config::Place& place : config::places(home_)) {
        // Taken before the file is read. If it is rewritten in between, the newer content is
        // stored under the older identity, and the next call simply reads it again.
        std::optional<FileIdentity> identity = FileIdentity::of(place.dir / "config.json");
        auto known = configs_.find(place.dir);
        LoadedConfig loaded;
        // An unchanged file is not read again. A file without an identity never matches, so it is
        // tried on every call.
        if (identity && known != configs_.end() && known->second.identity == identity) {
            loaded = std::move(known->second);
        } else {
            loaded.identity = identity;
            // A configuration that does not load or has no helper id is remembered as empty, and
            // is not tried again until the file's identity changes.
            if (auto config = place.load(); config && !config->helper_id.empty()) loaded.config = std::move(*config);
        }
        if (loaded.config) out.emplace_back(place, *loaded.config);
        seen.emplace(place.dir, std::move(loaded));
    }
    configs_ = std::move(seen);
    return out;
}

std::vector<std::pair<config::Place, config::Config>> Runner::wanted(const std::set<fs::path>& stopped,
                                                                     bool consult_stopped) const {
    // Asked once per call and only in tray mode, the one mode whose answer depends on it.
    bool system_installed = mode_ == Mode::kTray && wiring_->neighbours.system_service_installed();
    std::vector<std::pair<config::Place, config::Config>> out;
    for (auto& [place, config] : paired()) {
        if (only_ && place.dir != *only_) continue;
        if (!wanted_by_mode(config, system_installed)) continue;
        if (consult_stopped && stopped.contains(place.dir)) continue;
        out.emplace_back(std::move(place), std::move(config));
    }
    return out;
}

void Runner::stop_held(const fs::path& place, Held& held) {
    // Only the call that raises the flag marks the place: a loop that ended by itself has
    // already written its own last state.
    if (held.stop->set()) {
        // tick() reads this when it joins the thread and then records no ending, so a place
        // stopped here can start again without the back-off.
        held.stopped_here = true;
        status::mark_stopped(place);
    }
}

std::size_t Runner::tick() {
    // held_lock_ comes first and ended_lock_ second, and both stay held to the end. Code that
    // needs both must keep this order.
    std::lock_guard held_guard(held_lock_);
    std::lock_guard ended_guard(ended_lock_);
    const Wiring& wiring = *wiring_;

    // 1. Join the threads that ended and remember how, unless the runner stopped them.
    for (auto it = held_.begin(); it != held_.end();) {
        Held& held = it->second;
        if (!held.ended->load()) {
            ++it;
            continue;
        }
        // The thread sets ended as its last step, so this join hardly waits.
        held.thread.join();
        EndCode code = held.code->load();
        // A place held by another helper leaves no record either, so later ticks try it again
        // without the back-off.
        if (code != EndCode::kHeldElsewhere && !held.stopped_here)
            ended_[it->first] = Ended{held.helper_id, std::chrono::steady_clock::now(), code};
        it = held_.erase(it);
    }

    // 2.
    std::set<fs::path> stopped;
    {
        std::lock_guard lock(stopped_lock_);
        // Copied so that the lock is free while wanted() reads the configurations.
        stopped = stopped_;
    }
    auto places = wanted(stopped, true);

    // 3. Unwanted places, and places paired again under a new helper id, stop.
    for (auto& [folder, held] : held_) {
        // A place paired again fails the helper id test and is stopped, but its entry stays. Step
        // 4 passes over it until a later tick has joined the old thread, and only then does it
        // start under the new id.
        bool still = false;
        for (const auto& [place, config] : places)
            if (place.dir == folder && config.helper_id == held.helper_id) still = true;
        if (!still) stop_held(folder, held);
    }

    // 4. Start the wanted places that do not run.
    for (const auto& [place, config] : places) {
        if (held_.contains(place.dir)) continue;
        auto now = std::chrono::steady_clock::now();
        if (auto last = ended_.find(place.dir); last != ended_.end()) {
            // An ending recorded under another helper id belongs to an earlier pairing, so it
            // holds nothing back and is erased below.
            if (last->second.helper_id == config.helper_id) {
                // Removed: never again until paired again. Otherwise after the back-off.
                if (last->second.kind == EndCode::kRemoved) continue;
                // With a restart_after of 10 seconds and an ending at second 100, a tick at 105
                // skips the place and one at 110 goes on.
                if (now - last->second.at < wiring.timings.restart_after) continue;
            }
            ended_.erase(last);
        }
        if (status::locked_elsewhere(place.dir) || status::held_elsewhere(place.dir)) continue;

        auto secret = config::read_secret(place, config);
        if (!secret) {
            // The label is changed on the caller's own thread for this one line, so it has to be
            // put back.
            std::string saved = label();
            set_label(place.id());
            wiring.say(fmt::format("Could not read the secret for {}: {}. Pair this computer with it again.",
                                   config.workspace, secret.error()));
            set_label(saved);
            // Recording the failure puts the back-off on it; otherwise each tick would read the
            // secret and log the message again.
            ended_[place.dir] = Ended{config.helper_id, now, EndCode::kCouldNotStart};
            continue;
        }

        // These three are shared between the held entry and the thread: the runner raises stop,
        // and the thread reports through code and ended.
        auto stop = std::make_shared<StopFlag>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto code = std::make_shared<std::atomic<EndCode>>(EndCode::kCouldNotStart);
        Flags flags{stop, may_update_, mode_ != Mode::kTray, workers_};
        // The thread gets copies and no pointer to the runner, so it does not depend on places,
        // which is gone once this tick returns.
        std::thread thread = spawn([place, config, secret = std::move(*secret), flags, ended, code,
                                     wiring = wiring_] {
            set_label(place.id());
            EndCode result = EndCode::kCouldNotStart;
            try {
                result = run_until(place, config, secret, flags, wiring);
            } catch (...) {
                // A loop that failed without an answer counts as one that could not start.
                result = EndCode::kCouldNotStart;
            }
            // The code goes in before ended is raised. tick() reads it only after seeing ended, so
            // it never takes the initial value for the result.
            code->store(result);
            ended->store(true);
        });
        held_.emplace(place.dir, Held{config.helper_id, stop, std::move(thread), ended, code, false});
    }

    // Every held place may run its limit of jobs at once, a stopping one too until it is joined.
    workers_->resize(kJobsAtOnce * std::max<std::size_t>(1, held_.size()));

    // 5.
    std::size_t running = 0;
    // A stopping place is still held but not counted, so this can be 0 while idle() still answers
    // false.
    for (const auto& [folder, held] : held_)
        if (!held.stop->is_set()) ++running;
    return running;
}

std::pair<bool, std::optional<EndCode>> Runner::idle() {
    {
        std::lock_guard lock(held_lock_);
        // A thread not joined yet, even a finished one, means not idle, because its ending has not
        // been recorded.
        if (!held_.empty()) return {false, std::nullopt};
    }
    {
        std::lock_guard lock(ended_lock_);
        // A removed place outranks other endings whatever the order of the folders: with one that
        // could not start and one removed, the answer is kRemoved.
        for (const auto& [folder, ended] : ended_)
            if (ended.kind == EndCode::kRemoved) return {true, EndCode::kRemoved};
        for (const auto& [folder, ended] : ended_)
            if (ended.kind != EndCode::kStopped) return {true, ended.kind};
    }
    // A place that would be served but does not run is held by another helper.
    if (!wanted({}, false).empty()) return {true, EndCode::kHeldElsewhere};
    // Reached when no ending other than kStopped is on record and no place is wanted.
    return {true, EndCode::kStopped};
}

bool Runner::runs(const fs::path& place) const {
    std::lock_guard lock(held_lock_);
    auto it = held_.find(place);
    return it != held_.end() && !it->second.stop->is_set();
}

void Runner::stop() {
    std::lock_guard lock(held_lock_);
    // Only raises the flags; a later tick() or stop_and_join() joins the threads. Unlike
    // stop_one() it does not add to stopped_, so a later tick() may start these places again.
    for (auto& [folder, held] : held_) stop_held(folder, held);
}

void Runner::stop_one(const fs::path& place) {
    {
        std::lock_guard lock(stopped_lock_);
        // Noted before held_lock_ is taken. A tick already under way may have missed the note and
        // started the place, but it holds that lock, so the lookup below then finds the new thread
        // and stops it.
        stopped_.insert(place);
    }
    std::lock_guard lock(held_lock_);
    if (auto it = held_.find(place); it != held_.end()) stop_held(place, it->second);
}

void Runner::release(const fs::path& place) {
    std::lock_guard lock(stopped_lock_);
    // Starts nothing itself; the next tick() may, once the old thread has been joined.
    stopped_.erase(place);
}

}  // namespace vesparol_helper::run
