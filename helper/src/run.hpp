#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "launch-core/roots.hpp"
#include "src/api.hpp"
#include "src/apps.hpp"
#include "src/config.hpp"
#include "src/status.hpp"

namespace vesparol_helper::scripts {
// A place's script actions and what one discovery of them found. The job runner only
// carries them from the place loop to the action runner.
struct Scripts;
struct Found;
}  // namespace vesparol_helper::scripts

// The job runner: one loop per paired workspace that long-polls the workspace for jobs,
// claims them and runs each on a thread of its own, plus the runner that starts, restarts
// and stops those loops. Everything here runs on plain threads.
namespace vesparol_helper::run {

namespace fs = std::filesystem;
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

    bool operator==(const Offer&) const = default;
};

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

// ---- stop flags ----

// A place's stop flag: set once, never cleared. Waits on it end as soon as it is set, so a
// stopped loop never sleeps out a back-off.
class StopFlag {
public:
    bool is_set() const noexcept { return flag_.load(); }
    // True when this call set it; only that caller marks the place stopped.
    bool set() noexcept;
    // Sleeps up to `wait`; true when the flag is (or becomes) set.
    bool wait_for(std::chrono::steady_clock::duration wait) const;
    // Runs `change` under the flag's lock and wakes every waiter, so that a waiter's
    // `ready` test sees the change.
    void publish(const std::function<void()>& change) const;
    // Waits until `ready()` (evaluated under the flag's lock) holds or the flag is set.
    void wait_until(const std::function<bool()>& ready) const;

    // The plain flag, as the status reporter reads it; shares ownership with `flag`.
    static std::shared_ptr<const std::atomic<bool>> atomic_of(const std::shared_ptr<StopFlag>& flag);

private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// ---- intervals ----

// Every interval of the runner, with its production value; tests shorten them.
struct Timings {
    // The wait the long poll asks of the service, in seconds.
    std::uint64_t poll_wait_seconds = 25;
    // The unit of the retry delays of the helper record and the long poll: the delay runs
    // 1, 2, 4, ... up to `backoff_max` units; the log names it in seconds.
    std::chrono::milliseconds backoff_unit{1000};
    std::uint64_t backoff_max = 30;
    // A long poll that ends without a job sooner than this after it was sent is followed by
    // a pause that makes up the difference, so a workspace that answers at once is not
    // asked over and over.
    std::chrono::milliseconds poll_round{1'000};
    // With four jobs running, the loop looks at its count again after this long.
    std::chrono::milliseconds full_wait{500};
    // A running job tells the workspace it is alive this often.
    std::chrono::milliseconds heartbeat_every{20'000};
    // The n-th retry of a job's report waits n times this long (5, 10, 15 s).
    std::chrono::milliseconds finish_retry_step{5'000};
    // A place whose loop ended is not started again sooner than this.
    std::chrono::milliseconds restart_after{60'000};
    // `quiet` looks twice, this far apart.
    std::chrono::milliseconds quiet_wait{15'000};
    // How often the hosts (tray, command line) tick the runner.
    std::chrono::milliseconds tick_every{3'000};
    // On a stop, how long jobs in flight have to report their own results (the script
    // actions' grace), and how long the failed reports of the rest may then take.
    std::chrono::milliseconds stop_grace{3'000};
    std::chrono::milliseconds stop_report_wait{5'000};
};

// What the workspace is told of a job that a stop cut short.
inline constexpr const char* kStoppedBeforeFinished = "The helper was stopped before this job finished.";

// The claimed jobs of a process that have not been reported yet, so that a stop reports
// every one of them: none stays claimed in its workspace.
class InFlight {
public:
    struct Job {
        std::shared_ptr<const api::Api> api;
        std::string id;
        std::atomic<bool> reported{false};  // whoever sets it first sends the report
    };

    std::shared_ptr<Job> add(std::shared_ptr<const api::Api> api, std::string id);
    // The job's report was sent or given up (or is not due: the workspace ended it).
    void remove(const std::shared_ptr<Job>& job);
    // Claims that the caller sends the job's report; false when a stop already did.
    static bool take(Job& job) { return !job.reported.exchange(true); }
    // A stop begins: no new job is claimed from now on.
    void begin_stop();
    bool stopping() const;
    // Waits until `until` for the jobs to report themselves, then reports each one left as
    // failed with kStoppedBeforeFinished, waiting at most `report_wait` for those.
    void finish_all(std::chrono::steady_clock::time_point until, std::chrono::milliseconds report_wait);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
};

// ---- the neighbours the runner calls ----

// The progress callback of a job: an optional fraction and a message; false once the
// workspace ended the job.
using Progress = std::function<bool(std::optional<double>, std::string_view)>;

// What the job thread hands the action runner beside the job record.
struct ActionContext {
    std::string workspace;  // the place's workspace address
    std::string helper_id;  // the "id" of the helper record the loop read at start
    std::shared_ptr<const AppList> apps;                  // the shown applications
    std::map<std::string, std::string> env;               // the computer-wide `env` settings
    std::shared_ptr<const scripts::Scripts> scripts;      // the place's script actions
    std::shared_ptr<const scripts::Found> actions;        // the script actions last discovered
    std::vector<vesparol_launch_core::roots::Root> roots;  // the job's storage roots on this computer
    Progress progress;
    std::shared_ptr<const std::atomic<bool>> cancel;  // set when the workspace ended the job
    bool shared = false;
};

// What a running loop hands its watcher.
struct Around {
    std::optional<fs::path> exe;  // the running program; without it no update and no restart
    std::shared_ptr<status::Reporter> reporter;
    std::shared_ptr<StopFlag> stop;
    bool may_update = true;
    bool may_restart = true;
};

struct Watch {
    config::Place place;
    std::shared_ptr<const api::Api> api;
    std::shared_ptr<const config::Config> config;
    std::shared_ptr<const config::Computer> computer;
    bool shared = false;
    std::shared_ptr<SharedOffer> offer;
    // The place's count of running jobs (a restart for an update waits for none).
    std::shared_ptr<const std::atomic<std::size_t>> running;
    Around around;
};

// One place's side of what the computer offers: its script actions, the detection of
// applications and mounts, the manifest and the watcher. Made once per loop run.
class Offering {
public:
    virtual ~Offering() = default;
    // The place's script actions, handed to every job.
    virtual std::shared_ptr<const scripts::Scripts> scripts() const = 0;
    // The first offer: the actions folder's fingerprint kept for the watcher, applications
    // detected (with the workspace's definitions), script actions discovered (what was
    // skipped logged), mounts. The storage roots are the loop's business.
    virtual Offer first(const Json& defined_apps, bool shared) = 0;
    // Builds the manifest of the offer and sends it with the icons it misses; the error is
    // the text to log.
    virtual std::expected<void, std::string> publish(const Offer& offer, bool shared) = 0;
    // The watcher's body; returns once the stop flag is set. It shows new offers with
    // `show_offer`, never changing the state the loop set.
    virtual void watch(const Watch& watch) = 0;
};

// The modules the runner reaches, as a table of operations, so that each can be built,
// tested and replaced on its own. `available()` wires what this helper has.
struct Neighbours {
    // Prepares a place's script actions (creating the actions folder and installing the
    // script package) and what offers and watches on top of them. Its error ends the loop's
    // start.
    std::function<std::expected<std::shared_ptr<Offering>, std::string>(
        const config::Place&, const config::Config&, const config::Computer&, std::shared_ptr<const api::Api>)>
        offering;
    // Runs a job's action: every action but coding-tool jobs and "code.open".
    std::function<api::Outcome(const Json& job, const ActionContext& context)> run_action;
    // Actions beginning "agents.".
    std::function<api::Outcome(const fs::path& place, const config::Config&, const Json& job, const Progress&)>
        tool_job;
    // The action "code.open".
    std::function<api::Outcome(const fs::path& place, const config::Config&, const Json& job)> code_job;
    // Starts a personal place's agent hosting, which runs until the stop flag is set.
    std::function<void(const config::Place&, const config::Config&, const std::string& secret,
                       std::shared_ptr<StopFlag>, std::shared_ptr<status::Reporter>)>
        host_agents;
    // Asks the workspace's agent hosting to read the helper record again.
    std::function<void(const std::string& workspace)> recheck_agents;
    // Agent tasks running in every workspace this process hosts.
    std::function<std::size_t()> agent_tasks;
    // Releases every agent-hosting lock this process holds.
    std::function<void()> release_agent_locks;
    // Records the running program as the path a self-update started from (once per process).
    std::function<void(const fs::path& exe)> remember_start;
    // Removes what an earlier update left beside the program.
    std::function<void(const fs::path& exe)> tidy;
    // Starts the updated program: the exit code to end this process with.
    std::function<int(const fs::path& exe)> restart;
    // Whether the system-wide service of the helper is installed on this computer.
    std::function<bool()> system_service_installed;
};

// What this helper has today. A capability whose module is not part of it answers a job
// with a failure that says so, and the offer it makes is empty; nothing pretends to work.
Neighbours available();

// This helper's offering (script actions, detection, the manifest and the watcher), logging
// through the process's standard wiring.
decltype(Neighbours::offering) standard_offering();

// Lets a restart for an update hold the claims of every loop, so that no job is claimed
// that the restart would lose. A loop claims a job only with a pass and keeps it until the
// job is counted in JOBS_RUNNING; `hold` waits until every pass is given back, so a look at
// the running jobs after it sees each job claimed before it.
class Claims {
public:
    class Pass {
    public:
        explicit operator bool() const { return lock_.owns_lock(); }

    private:
        friend class Claims;
        std::shared_lock<std::shared_mutex> lock_;
    };

    // An empty pass while claims are held.
    Pass pass() {
        std::shared_lock lock(mutex_);
        Pass out;
        if (!held_) out.lock_ = std::move(lock);
        return out;
    }
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
    }
    void release() {
        std::unique_lock lock(mutex_);
        held_ = false;
    }

private:
    std::shared_mutex mutex_;
    bool held_ = false;
};

// Everything a runner, its loops and its jobs share besides their places.
struct Wiring {
    Timings timings{};
    Neighbours neighbours = available();
    // Writes one finished log entry (clock, label prefix, text).
    std::function<void(std::string_view)> log{};
    // The status reporter's intervals.
    status::Timings status_timings{};
    // Held by a restart for an update; one for every loop of the runner.
    std::shared_ptr<Claims> claims = std::make_shared<Claims>();
    // The jobs claimed and not yet reported, for every loop of the runner.
    std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();

    // Writes `text` as a log entry of the calling thread.
    void say(std::string_view text) const;
};

// The process's wiring: available neighbours, production intervals, the helper's log.
std::shared_ptr<const Wiring> standard_wiring();

// ---- process-wide counters ----

// Jobs running in this process, all places together. Raised by a loop before a job thread
// starts, lowered by the job thread at its very end.
inline std::atomic<std::size_t> JOBS_RUNNING{0};

// A job or an agent task runs.
bool busy(const Wiring& wiring = *standard_wiring());
// Not busy now, and still not busy `quiet_wait` later.
bool quiet(const Wiring& wiring = *standard_wiring());
// Marks every status file of the home stopped, releases the agent-hosting locks and ends
// the process with the code of the update's restart.
[[noreturn]] void restart(const fs::path& home, const fs::path& program, const Wiring& wiring = *standard_wiring());

// The running program's canonical path, when it can be found.
std::optional<fs::path> current_exe();

// ---- the workspace loop ----

// How a place loop ends (its thread's result).
enum EndCode : int {
    kStopped = 0,
    kCouldNotStart = 1,
    kRemoved = 3,
    kHeldElsewhere = 4,
};

struct Flags {
    std::shared_ptr<StopFlag> stop;
    bool may_update = true;
    bool may_restart = true;
};

// The loop of one paired workspace; returns its end code. Whichever way it ends, the stop
// flag is set on the way out, so the watcher and agent hosting it started end with it.
int run_until(const config::Place& place, const config::Config& config, const std::string& secret,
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

// What the place loop hands a job thread.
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
};

// The job thread's body: runs the action with a heartbeat beside it, reports the result
// (retrying while the workspace cannot take it) unless the workspace ended the job, and
// lowers both counts last.
void work(JobInput input, std::shared_ptr<const Wiring> wiring);

// Whether a job of this action runs without a log line or a status row.
bool quiet_action(std::string_view action);

// ---- the runner ----

// Who runs the runner, and so which places it serves.
enum Mode : int {
    kTerminal = 0,  // the command line, or the per-user service: every paired place
    kSystem = 1,    // the system-wide service: shared places only
    kTray = 2,      // the tray: every place but shared ones a system-wide service serves
};

// A place thread started and not yet joined.
struct Held {
    std::string helper_id;
    std::shared_ptr<StopFlag> stop;
    std::thread thread;
    std::shared_ptr<std::atomic<int>> code;  // -1 while the loop runs
    bool stopped_here = false;                // the runner set the stop flag
};

// How the last thread of a place ended.
struct Ended {
    std::string helper_id;
    std::chrono::steady_clock::time_point at;
    int kind = 0;
};

class Runner {
public:
    Runner(fs::path home, int mode, std::optional<fs::path> only, bool may_update,
           std::shared_ptr<const Wiring> wiring = standard_wiring());
    // Stops every place and waits for the place threads (never for their jobs).
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Joins the place threads that ended, stops the unwanted ones and starts the wanted
    // ones; the number of places running.
    std::size_t tick();
    // For the command line after a tick: whether nothing runs any more, and its end code.
    std::pair<bool, std::optional<int>> idle();
    bool runs(const fs::path& place) const;
    // Sets every place's stop flag; the threads end at once and a later tick joins them.
    void stop();
    // Stops one place and keeps it stopped until `release`.
    void stop_one(const fs::path& place);
    void release(const fs::path& place);

private:
    bool wanted_by_mode(const config::Config& config, bool system_installed) const;
    std::vector<std::pair<config::Place, config::Config>> wanted(const std::set<fs::path>& stopped,
                                                                 bool consult_stopped) const;
    void stop_held(const fs::path& place, Held& held);

    fs::path home_;
    std::optional<fs::path> only_;
    bool may_update_;
    int mode_;
    std::shared_ptr<const Wiring> wiring_;

    mutable std::mutex held_lock_;
    std::map<fs::path, Held> held_;
    std::mutex ended_lock_;
    std::map<fs::path, Ended> ended_;
    std::mutex stopped_lock_;
    std::set<fs::path> stopped_;
};

}  // namespace vesparol_helper::run
