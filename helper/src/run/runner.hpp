#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "src/api.hpp"
#include "src/config.hpp"
#include "src/run/claims.hpp"
#include "src/run/file_identity.hpp"
#include "src/run/heartbeats.hpp"
#include "src/run/neighbours.hpp"
#include "src/run/offer.hpp"
#include "src/run/stop.hpp"
#include "src/run/workers.hpp"
#include "src/status.hpp"

// The workspace loops, their jobs and the runner that starts, restarts and stops them.
namespace vesparol_helper::run {

namespace fs = std::filesystem;
using vesparol_common::json::Json;

// ---- the whole runner ----

// A place claims no job while this many of its jobs run.
inline constexpr std::size_t kJobsAtOnce = 4;

// A job or an agent task runs.
bool busy(const Wiring& wiring = *standard_wiring());
// Not busy now, and still not busy `quiet_wait` later; a stop that comes during the wait
// ends it, and is not quiet.
bool quiet(const Wiring& wiring = *standard_wiring(), const StopFlag* stop = nullptr);
// Marks every status file of the home stopped, releases the agent-hosting locks, starts
// the updated program and asks the host to end the process with the code of the update's
// restart (`RunState::ending`); answers that code.
int restart(const fs::path& home, const fs::path& program, const Wiring& wiring = *standard_wiring());

// The orderly stop of a process that runs `runner`, by a signal or by quitting the tray: no
// job is claimed from here on, the script actions are asked to end, every job in flight
// reports its own result within the stop grace or a failure after, the status files say
// "stopped", the agent-hosting locks go, and the places are stopped and joined without a
// word more.
class Runner;
void stop_orderly(Runner& runner, const fs::path& home, const Wiring& wiring);

// The running program's canonical path, when it can be found.
std::optional<fs::path> current_exe();

// ---- the workspace loop ----

// How a place loop ends (its thread's result); the values are the exit codes of `run`.
enum class EndCode : int {
    kStopped = 0,
    kCouldNotStart = 1,
    kRemoved = 3,
    kHeldElsewhere = 4,
};

// The exit code of `run` that ends with `code`.
constexpr int exit_code(EndCode code) { return static_cast<int>(code); }

struct Flags {
    std::shared_ptr<StopFlag> stop;
    bool may_update = true;
    bool may_restart = true;
    // Where the place's jobs run; none: the loop keeps workers of its own.
    std::shared_ptr<Workers> workers;
};

// The loop of one paired workspace; returns its end code. Whichever way it ends, the stop
// flag is set on the way out, so the watcher and agent hosting it started end with it, and
// the watcher is joined and the jobs have ended before it returns: a job still running is
// asked to end, and given the stop grace to do so.
EndCode run_until(const config::Place& place, const config::Config& config, const std::string& secret,
              const Flags& flags, std::shared_ptr<const Wiring> wiring = standard_wiring());

// The workspace could not take a request now (no answer, 5xx, 429): worth sending again
// later, not at once.
bool busy_or_away(const api::ApiError& error);

// Status "removed" and the line that says how to pair again.
void removed(status::Reporter& reporter, const Wiring& wiring);

// The names of the workspace's storage roots that exist on this computer.
std::vector<std::string> roots_seen(const Json& roots, const config::Config& config);
// "storage roots seen: a, b", or "no storage roots seen".
std::string say_roots(const std::vector<std::string>& names);

// ---- one job ----

// What the place loop hands a job.
struct JobInput {
    fs::path place;
    std::string helper_id;  // the helper record's "id"
    Json job;               // the claimed job record, with "run_token" and "roots"
    std::shared_ptr<const AppList> apps;
    std::shared_ptr<const scripts::Scripts> scripts;
    std::shared_ptr<const scripts::Found> actions;
    std::shared_ptr<const config::Computer> computer;
    std::shared_ptr<const api::Api> api;
    std::shared_ptr<const config::Config> config;
    std::shared_ptr<status::Reporter> reporter;
    std::shared_ptr<std::atomic<std::size_t>> running;
    bool shared = false;
    // Its entry among the jobs in flight; none when nothing may stop it.
    std::shared_ptr<InFlight::Job> in_flight;
    // The place's heartbeats; none: the job sends its own.
    std::shared_ptr<Heartbeats> heartbeats;
    // Told when the job lowers `running`, so that a loop at the job limit claims at once;
    // its setting ends the pauses of the job's report.
    std::shared_ptr<StopFlag> place_stop;
    // Set by the loop when the place stops: the action ends early.
    std::shared_ptr<std::atomic<bool>> halt;
    // The report's connection, which the loop ends when the job outlives the stop grace.
    std::shared_ptr<vesparol_common::http::Channel> report;
};

// A job's whole run on a worker: runs the action with a heartbeat beside it, reports the result
// (retrying while the workspace cannot take it) unless the workspace ended the job, and
// lowers both counts last.
void work(JobInput input, std::shared_ptr<const Wiring> wiring);

// Whether a job of this action runs without a log line or a status row.
bool quiet_action(std::string_view action);

// ---- the runner ----

// Who runs the runner, and so which places it serves.
enum class Mode {
    kTerminal,  // the command line, or the per-user service: every paired place
    kSystem,    // the system-wide service: shared places only
    kTray,      // the tray: every place but shared ones a system-wide service serves
};

// A place thread started and not yet joined.
struct Held {
    std::string helper_id;
    std::shared_ptr<StopFlag> stop;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;  // the loop returned; `code` holds how
    std::shared_ptr<std::atomic<EndCode>> code;
    bool stopped_here = false;                 // the runner set the stop flag
};

// How the last thread of a place ended.
struct Ended {
    std::string helper_id;
    std::chrono::steady_clock::time_point at;
    EndCode kind = EndCode::kStopped;
};

class Runner {
public:
    Runner(fs::path home, Mode mode, std::optional<fs::path> only, bool may_update,
           std::shared_ptr<const Wiring> wiring = standard_wiring());
    // Stops every place and joins the place threads (`stop_and_join`).
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Joins the place threads that ended, stops the unwanted ones and starts the wanted
    // ones; the number of places running.
    std::size_t tick();
    // For the command line after a tick: whether nothing runs any more, and its end code.
    std::pair<bool, std::optional<EndCode>> idle();
    bool runs(const fs::path& place) const;
    // Sets every place's stop flag; the threads end at once and a later tick joins them.
    void stop();
    // Sets every place's stop flag and joins every place thread, each of which ends its
    // watcher and its jobs within the stop grace, then joins the workers.
    void stop_and_join();
    // Stops one place and keeps it stopped until `release`.
    void stop_one(const fs::path& place);
    void release(const fs::path& place);

private:
    bool wanted_by_mode(const config::Config& config, bool system_installed) const;
    std::vector<std::pair<config::Place, config::Config>> wanted(const std::set<fs::path>& stopped,
                                                                 bool consult_stopped) const;
    void stop_held(const fs::path& place, Held& held);
    // The paired places, each `config.json` parsed again only when a stat says it changed.
    std::vector<std::pair<config::Place, config::Config>> paired() const;

    struct LoadedConfig {
        std::optional<FileIdentity> identity;
        std::optional<config::Config> config;  // none: not paired, or not readable
    };
    mutable std::mutex configs_lock_;
    mutable std::map<fs::path, LoadedConfig> configs_;

    fs::path home_;
    std::optional<fs::path> only_;
    bool may_update_;
    Mode mode_;
    std::shared_ptr<const Wiring> wiring_;

    // The jobs of every place run here; sized by the job limit and the places held.
    std::shared_ptr<Workers> workers_;

    mutable std::mutex held_lock_;
    std::map<fs::path, Held> held_;
    std::mutex ended_lock_;
    std::map<fs::path, Ended> ended_;
    std::mutex stopped_lock_;
    std::set<fs::path> stopped_;
};

}  // namespace vesparol_helper::run
