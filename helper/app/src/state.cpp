/*
 * Keeps what the tray application shares while it runs: the job runner, the pause preference in
 * app.json, the threads of update checks and pairings, and the back-off between relaunch tries.
 * The factory prepares the home folder before the constructor makes the runner, and the destructor
 * cancels and joins before it lets the runner go. The pause is decided by the file and not by a
 * member: one function writes it, and the start path reads it again before ticking. One lock
 * guards both thread lists, another the back-off.
 */
#include "app/src/state.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "src/lib.hpp"
#include "src/log.hpp"
#include "src/run/offering.hpp"
#include "src/update.hpp"

namespace vesparol_helper_app::host {

namespace files = vesparol_common::files;
namespace json = vesparol_common::json;
namespace helper = vesparol_helper;

namespace {

// Every read-change-write of app.json in this process goes one at a time, so two toggles
// never lose one another; readers need no lock, since the file is only ever replaced whole.
std::mutex& prefs_write_lock() {
    static std::mutex lock;
    return lock;
}

// Fills only the seams left empty, so a test can replace one and keep the rest. The default check
// holds its own share of the wiring.
Seams state_seams_filled(Seams seams, std::shared_ptr<const helper::run::Wiring> wiring) {
    if (!seams.program) seams.program = [] { return this_program(); };
    if (!seams.relaunch)
        seams.relaunch = [](const fs::path& bundle, const std::optional<std::string>& argument) {
            return helper::update::relaunch(bundle, argument);
        };
    if (!seams.check)
        seams.check = [wiring](const fs::path& home, const fs::path& program) {
            helper::run::check_for_update(home, program, *wiring);
        };
    if (!seams.now) seams.now = [] { return std::chrono::steady_clock::now(); };
    return seams;
}

}  // namespace

Json to_json(const PairingView& view) {
    Json out = Json::object();
    out["state"] = view.state;
    out["code"] = view.code;
    out["approve_url"] = view.approve_url;
    out["workspace"] = view.workspace;
    out["id"] = view.id;
    out["mode"] = view.mode;
    out["message"] = view.message;
    return out;
}

// Members are built in the order the class declares them: the runner reads `home_`, so `home_` has
// to stay declared before it.
AppState::AppState(fs::path home, std::shared_ptr<const helper::run::Wiring> wiring, AppTimings timings, Seams seams)
    : home_(std::move(home)),
      hostname_(helper::hostname()),
      wiring_(wiring),
      timings_(timings),
      seams_(state_seams_filled(std::move(seams), wiring)),
      runner_(std::make_unique<helper::run::Runner>(home_, helper::run::Mode::kTray, std::nullopt, true, wiring)) {}

std::unique_ptr<AppState> AppState::create(fs::path home, std::shared_ptr<const helper::run::Wiring> wiring,
                                           AppTimings timings, Seams seams) {
    // A folder that cannot be made does not throw here. The log is opened before the migration,
    // and the migration runs before the runner is made on this home.
    std::error_code ec;
    fs::create_directories(home, ec);
    helper::log::open(home, false);
    if (auto moved = helper::config::migrate(home); !moved)
        wiring->say(fmt::format("Could not move this helper's pairing to its workspace's folder: {}", moved.error()));
    return std::unique_ptr<AppState>(new AppState(std::move(home), std::move(wiring), timings, std::move(seams)));
}

AppState::~AppState() {
    // The flag is set before the joins, which would otherwise wait for the pairing to end by
    // itself.
    if (auto flag = cancel_flag.take(); flag && *flag) (*flag)->set();
    join_pairings();
    std::vector<std::thread> checks;
    {
        std::lock_guard lock(checks_lock_);
        checks.swap(checks_);
    }
    for (auto& thread : checks) thread.join();
    runner_.reset();
}

void AppState::set_paused(bool paused) const {
    std::lock_guard lock(prefs_write_lock());
    Json prefs = read_prefs(home_);
    // Valid JSON that is no object (an array, a number) cannot hold the key: the preference
    // starts a new object rather than being lost.
    if (!prefs.is_object()) prefs = Json::object();
    prefs["paused"] = paused;
    (void)files::write_atomic(home_ / kPrefsFile, json::compact(prefs));
}

void AppState::start_if_due() {
    if (paused_in(read_prefs(home_))) return;
    runner_->tick();
}

void AppState::start_check(std::function<void()> check) {
    std::lock_guard lock(checks_lock_);
    // Checks that ended are joined here, so a long-running tray keeps no dead threads.
    checks_.push_back(helper::spawn(std::move(check)));
}

void AppState::start_pairing(std::function<void()> pairing) {
    std::lock_guard lock(checks_lock_);
    // Pairings that ended are joined here, so a person who starts many keeps no dead threads.
    std::erase_if(pairings_, [](Pairing& earlier) {
        // The thread is joined before its entry is erased, because destroying a joinable
        // std::thread ends the process.
        if (!earlier.ended->load()) return false;
        earlier.thread.join();
        return true;
    });
    // Shared by the thread and its entry, so it stays valid when the vector moves its entries. It
    // turns true after the pairing returns, which keeps the join above short.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    pairings_.push_back({helper::spawn([pairing = std::move(pairing), ended] {
                             pairing();
                             ended->store(true);
                         }),
                         ended});
}

// The list is swapped out under the lock and joined outside it, so a long pairing does not block a
// caller that needs the lock.
void AppState::join_pairings() {
    std::vector<Pairing> pairings;
    {
        std::lock_guard lock(checks_lock_);
        pairings.swap(pairings_);
    }
    for (auto& earlier : pairings) earlier.thread.join();
}

bool AppState::relaunch_due(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(relaunch_lock_);
    return !next_relaunch_ || now >= *next_relaunch_;
}

void AppState::relaunch_failed(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(relaunch_lock_);
    // With the default timings the waits are 1, 2, 4, 8, 16 and 32 minutes, then 60 instead of 64,
    // and 60 from there on.
    relaunch_wait_ = relaunch_wait_.count() == 0 ? timings_.relaunch_retry
                                                 : std::min(relaunch_wait_ * 2, timings_.relaunch_retry_longest);
    next_relaunch_ = now + relaunch_wait_;
}

Json read_prefs(const fs::path& home) {
    auto text = files::read(home / kPrefsFile);
    if (!text) return Json::object();
    auto parsed = json::parse(*text);
    if (!parsed) return Json::object();
    // May be an array or a number, so callers test for an object first.
    return *parsed;
}

bool paused_in(const Json& prefs) {
    // The order matters: the key is looked up only in an object that has it, and read only as a
    // boolean. The text "true" or the number 1 counts as not paused.
    return prefs.is_object() && prefs.contains("paused") && prefs["paused"].is_boolean() &&
           prefs["paused"].get<bool>();
}

void set_paused(AppState& state, bool paused) {
    // Written before the runner stops, since the tray thread reads the file on its ticks and could
    // otherwise start the loops again.
    state.set_paused(paused);
    if (paused) state.runner().stop();
    else state.start_if_due();
}

std::expected<void, std::string> set_autostart(shell::AppHandle& app, bool on) { return app.set_login_item(on); }

void hide_window(shell::AppHandle& app) { app.hide_window(); }

void show_window(shell::AppHandle& app) {
    app.show_window();
    app.unminimize_window();
    app.focus_window();
}

std::optional<fs::path> this_program() { return helper::run::current_exe(); }

}  // namespace vesparol_helper_app::host
