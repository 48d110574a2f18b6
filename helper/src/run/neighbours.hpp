#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "launch-core/roots.hpp"
#include "src/api.hpp"
#include "src/config.hpp"
#include "src/run/claims.hpp"
#include "src/run/offer.hpp"
#include "src/run/stop.hpp"
#include "src/run/timings.hpp"
#include "src/status.hpp"

namespace vesparol_helper::scripts {
// A place's script actions and what one discovery of them found. The job runner only
// carries them from the place loop to the action runner.
struct Scripts;
struct Found;
}  // namespace vesparol_helper::scripts

// The modules the runner reaches, and the wiring that a runner, its loops and its jobs share.
namespace vesparol_helper::run {

namespace fs = std::filesystem;
using vesparol_common::json::Json;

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
    // Set when the workspace ended the job, or when its place stops: the action ends early.
    std::shared_ptr<const std::atomic<bool>> cancel;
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
    // detected, script actions discovered (what was skipped logged), mounts. The workspace's
    // own definitions can walk far, so they are left to the watcher and never hold up coming
    // online. The storage roots are the loop's business.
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
    // Starts a personal place's agent hosting, which runs until the stop flag is set: the
    // hosting thread, which the place's loop joins after setting the flag (none when nothing
    // was started).
    std::function<std::thread(const config::Place&, const config::Config&, const std::string& secret,
                              std::shared_ptr<StopFlag>, std::shared_ptr<status::Reporter>)>
        host_agents;
    // Stops the agent hosts of every place and waits, at most the bound, for their threads to
    // end: a way out does this before it releases the locks.
    std::function<void(std::chrono::milliseconds bound)> stop_agents;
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

// What a runner's loops, jobs and watchers change as they run, all places together.
struct RunState {
    // Jobs running. Raised by a loop before a job thread starts, lowered by the job thread at
    // its very end.
    std::atomic<std::size_t> jobs_running{0};
    // An update installs (a watcher or the person's check). Swapped, so only one
    // installation runs at a time.
    std::atomic<bool> updating{false};
    // The process is leaving (a stop by signal once its reports are out, or a restart into an
    // update): loops and jobs that end from now on say nothing more and leave the status
    // files as the leaving wrote them.
    std::atomic<bool> leaving{false};
    // Set when a restart for an update asks the process to end with `restart_code`; the
    // host that runs the runner waits on it beside its own passes.
    StopFlag ending;
    std::atomic<int> restart_code{-1};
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
    std::shared_ptr<RunState> state = std::make_shared<RunState>();

    // Writes `text` as a log entry of the calling thread.
    void say(std::string_view text) const;
};

// The process's wiring: available neighbours, production intervals, the helper's log.
std::shared_ptr<const Wiring> standard_wiring();

}  // namespace vesparol_helper::run
