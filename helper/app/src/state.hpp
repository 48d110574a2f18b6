#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/shell/app_handle.hpp"
#include "common/json.hpp"
#include "src/config.hpp"
#include "src/run.hpp"
#include "src/run/stop.hpp"

// The tray application's one shared value and the preferences beside it.
namespace vesparol_helper_app::host {

namespace fs = std::filesystem;
using vesparol_common::json::Json;

// The tray application's intervals; tests shorten them.
struct AppTimings {
    std::chrono::milliseconds tray_tick{3000};
    // A quiet relaunch that failed waits this long before the next try, doubling up to the
    // longest wait.
    std::chrono::milliseconds relaunch_retry{60'000};
    std::chrono::milliseconds relaunch_retry_longest{3'600'000};
    // The window's pairing looks this often, and gives up this long after the code came.
    std::chrono::milliseconds pair_poll{2'000};
    std::chrono::milliseconds pair_deadline{660'000};
};

// The pairing from the window as the page sees it.
struct PairingView {
    std::string state;
    std::string code;
    std::string approve_url;
    std::string workspace;
    std::string id;
    std::string mode;
    std::string message;
    friend bool operator==(const PairingView&, const PairingView&) = default;
};

// The seven keys in their order, each a text.
Json to_json(const PairingView& view);

// One value behind its own lock, copied in and out whole.
template <typename T>
class Locked {
public:
    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::optional<T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }
    // Runs `f` on the value under the lock: a test and a change that nothing comes between.
    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// What the update paths reach outside the process; tests put their own in.
struct Seams {
    // This program's resolved path (`this_program`).
    std::function<std::optional<fs::path>()> program;
    // Starts the new version once this process has ended (`update::relaunch`).
    std::function<std::expected<void, std::string>(const fs::path& bundle, const std::optional<std::string>& argument)>
        relaunch;
    // The update check the person asked for (`run::check_for_update`).
    std::function<void(const fs::path& home, const fs::path& program)> check;
    // The clock the quiet relaunch's back-off counts on.
    std::function<std::chrono::steady_clock::time_point()> now;
};

class AppState {
public:
    // Makes the home folder, opens the log, moves an old single-workspace layout (a failure is
    // logged, never fatal) and makes the job runner in the tray mode, starting no loop.
    static std::unique_ptr<AppState> create(fs::path home,
                                            std::shared_ptr<const vesparol_helper::run::Wiring> wiring =
                                                vesparol_helper::run::standard_wiring(),
                                            AppTimings timings = {}, Seams seams = {});
    // Joins the update checks it started.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const fs::path& home() const { return home_; }
    const std::string& hostname() const { return hostname_; }
    vesparol_helper::run::Runner& runner() { return *runner_; }
    const vesparol_helper::run::Wiring& wiring() const { return *wiring_; }
    const AppTimings& timings() const { return timings_; }
    const Seams& seams() const { return seams_; }

    // Records the preference in app.json, keeping every other key where it stands.
    void set_paused(bool paused) const;
    // Ticks the runner unless the person paused the helper.
    void start_if_due();
    // Runs `check` on a thread that this state joins when it goes.
    void start_check(std::function<void()> check);
    // Runs a pairing on a thread of its own; `join_pairings` and the end of this state wait
    // for every one, after cancelling the pairing in progress.
    void start_pairing(std::function<void()> pairing);
    void join_pairings();

    Locked<PairingView> pairing_view;
    Locked<std::shared_ptr<vesparol_helper::run::StopFlag>> cancel_flag;
    Locked<vesparol_helper::config::Place> pairing_place;
    Locked<std::string> pending_link;

    // The quiet relaunch's back-off: whether a try is due at `now`, and the failure that
    // pushes the next one back.
    bool relaunch_due(std::chrono::steady_clock::time_point now);
    void relaunch_failed(std::chrono::steady_clock::time_point now);

private:
    AppState(fs::path home, std::shared_ptr<const vesparol_helper::run::Wiring> wiring, AppTimings timings,
             Seams seams);

    fs::path home_;
    std::string hostname_;
    std::shared_ptr<const vesparol_helper::run::Wiring> wiring_;
    AppTimings timings_;
    Seams seams_;
    std::unique_ptr<vesparol_helper::run::Runner> runner_;

    std::mutex checks_lock_;
    std::vector<std::thread> checks_;
    struct Pairing {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<Pairing> pairings_;

    std::mutex relaunch_lock_;
    std::optional<std::chrono::steady_clock::time_point> next_relaunch_;
    std::chrono::milliseconds relaunch_wait_{0};
};

inline constexpr const char* kPrefsFile = "app.json";

// app.json of `home` as JSON: an empty object when it is missing, unreadable or not JSON.
Json read_prefs(const fs::path& home);
// Whether the preferences hold `paused` as the JSON value true.
bool paused_in(const Json& prefs);

// The page's and the menu's pause: records it, then stops every loop or starts those due.
void set_paused(AppState& state, bool paused);
// The login item on or off; the facility's error text unchanged.
std::expected<void, std::string> set_autostart(shell::AppHandle& app, bool on);
void hide_window(shell::AppHandle& app);
// Shows, restores and focuses the window.
void show_window(shell::AppHandle& app);
// The running executable, symbolic links resolved.
std::optional<fs::path> this_program();

}  // namespace vesparol_helper_app::host
