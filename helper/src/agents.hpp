#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/env.hpp"
#include "agent-host/src/host/host.hpp"
#include "agent-host/src/setup/refusals.hpp"
#include "agent-host/src/launch.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/rt/task.hpp"
#include "common/json.hpp"
#include "src/config.hpp"
#include "src/status.hpp"

namespace vesparol_agent_host::host {
class Host;
struct Options;
}  // namespace vesparol_agent_host::host

// What the helper keeps for agent hosting between runs (the token file "agent-tokens.json",
// "agents.json", each workspace's "agent-settings.json") and the code-open job.
namespace vesparol_helper::agents {

using Json = vesparol_common::json::Json;

// Agent hosting's intervals with their production values; tests shorten them.
struct Timings {
    // A hosting lock not rewritten for this long no longer holds.
    std::chrono::seconds lock_stale{46};
    // Each request to the workspace's service, whole.
    std::chrono::milliseconds request{30'000};
    // A backend session that runs out within this many seconds is fetched anew.
    std::uint64_t renew_margin = 600;
    // How long a tool job waits for the next linking stage before it looks again whether
    // the link ended.
    std::chrono::milliseconds progress_wait{200};
};

// ---- agent-hosting records ----
//
// Read by one set of rules: an object's members by exact name in any order (unknown ones
// skipped), or an array's elements as the members in order; absent members take their
// defaults; a value of the wrong type fails the whole record.

// "agents.json" in the home folder, read into the agent host's own records so that what
// the helper reads is what hosting is handed.
struct AgentsConfig {
    vesparol_agent_host::env::LinkedTools linked;
    vesparol_agent_host::env::ToolBins programs;
};

struct ToolPaths {
    std::string claude_code;
    std::string codex_cli;
    std::string cursor_cli;
    std::string grok_cli;
    std::string cursor;
    std::string vscode;
    std::string zed;

    bool operator==(const ToolPaths&) const = default;
};

// "agent-settings.json" in a place's folder: the workspace's agent settings.
struct WorkspaceSettings {
    std::vector<std::string> clone_roots;
    bool clone_on_demand = false;
    std::uint32_t task_limit = 0;
    bool keep_awake = true;
    ToolPaths tool_paths;

    bool operator==(const WorkspaceSettings&) const = default;
};

// The holder of a workspace's hosting lock; every member is required when it is read.
struct Holder {
    std::string app;
    std::uint32_t pid = 0;
    std::uint64_t at = 0;  // seconds since the Unix epoch of the holder's last write

    bool operator==(const Holder&) const = default;
};

// One row of the coding tools list.
struct Tool {
    std::string brand;
    std::string name;
    bool installed = false;
    std::optional<bool> signed_in;  // none when the readiness check cannot tell
    bool linked = false;
    std::string signin;

    bool operator==(const Tool&) const = default;
};

// One live agent session of a hosted workspace, as the window's page lists it: the host's
// row with the workspace it belongs to in front.
struct AgentSession {
    std::string workspace;
    std::string workspace_id;
    vesparol_agent_host::host::LiveSession session;

    bool operator==(const AgentSession&) const = default;
};

std::expected<AgentsConfig, std::string> agents_config_from_json(const Json& value);
std::expected<WorkspaceSettings, std::string> workspace_settings_from_json(const Json& value);
// A lock file's text; the read fails when a member is missing.
std::expected<Holder, std::string> holder_from_text(std::string_view text);

// The written forms: every member, in declared order. "agents.json" and "agent-settings.json"
// are indented by two blanks without a final line break; the others are compact.
std::string agents_config_text(const AgentsConfig& config);
std::string workspace_settings_text(const WorkspaceSettings& settings);
std::string holder_text(const Holder& holder);
Json tool_json(const Tool& tool);
Json agent_session_json(const AgentSession& session);

// The home folder's "agents.json"; a missing or damaged file reads as the defaults.
AgentsConfig load(const std::filesystem::path& home);
// The workspace's "agent-settings.json"; a missing or damaged file reads as the defaults.
WorkspaceSettings workspace_settings(const std::filesystem::path& home, std::string_view workspace);

// ---- agent data files ----

// Writes "agents.json" into the folder (made when missing). An "agents.json" there that does
// not read is first kept as "agents.json.damaged", replacing an earlier copy. The error is
// the system's text when the folder cannot be made, else "could not save {path}: {reason}".
std::expected<void, std::string> save(const std::filesystem::path& folder, const AgentsConfig& config);

// One read-change-save of "agents.json" under the process-wide lock and an exclusive flock
// of the folder, so that the tray, the service and a command never drop each other's
// changes. The error is save's.
std::expected<void, std::string> change_agents(const std::filesystem::path& folder,
                                               const std::function<void(AgentsConfig&)>& change);

// The flag of one tool id ("claude", "codex", "cursor", "grok", "antigravity"); false for
// any other text, and setting another text changes nothing.
bool linked_get(const vesparol_agent_host::env::LinkedTools& linked, std::string_view id);
void linked_set(vesparol_agent_host::env::LinkedTools& linked, std::string_view id, bool on);

// Stores the workspace's Gemini key ("{workspace} :gemini"), or removes it when `key` is
// empty; writes only when that changes the file. A failure is logged.
void keep_gemini_key(const std::filesystem::path& home, std::string_view workspace, std::string_view key);

// Writes the place's "agent-settings.json" unless it exists and holds these settings
// already. A failure is logged.
void keep_workspace_settings(const std::filesystem::path& home, std::string_view workspace,
                             const WorkspaceSettings& settings);

// This computer's id, "c" and 16 lower-case hexadecimal digits, kept in the folder's
// "device" and made there on first use; processes racing to make it agree on one.
std::string device_id(const std::filesystem::path& folder);

// ---- the hosting lock ----

// Seconds since the Unix epoch; none while the system clock reads earlier.
using EpochClock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> epoch_seconds();

// The folder the processes of this user share for hosting locks and the device file:
// VESPAROL_AGENT_HOST_HOME when set, else "~/.vesparol/agent-host". Nothing is made.
std::filesystem::path shared_dir();
// "lock-{folder name of the workspace}" in the folder.
std::filesystem::path lock_path(const std::filesystem::path& folder, std::string_view workspace);

// The live holder of the workspace's lock: a readable holder with a positive pid, written
// less than `lock_stale` ago (or at a clock before the epoch), whose process exists (one of
// another user counts). None otherwise.
std::optional<Holder> holder(const std::filesystem::path& folder, std::string_view workspace,
                             const EpochClock& clock = epoch_seconds, const Timings& timings = {});

// None when the lock is now this process's (taken or refreshed), the holder when another
// live process holds it, or "could not write the hosting lock {path}: {reason}" when it
// could not be written, in which case this process does not hold it. Reading, writing and
// reading back happen under an exclusive flock of the folder, so of two processes of this
// user (which share one device id) only one ever takes it.
std::expected<std::optional<Holder>, std::string> take_lock(const std::filesystem::path& folder,
                                                            std::string_view workspace, std::string_view app,
                                                            const EpochClock& clock = epoch_seconds,
                                                            const Timings& timings = {});
// Removes the workspace's lock when its live holder is this process.
void release_lock(const std::filesystem::path& folder, std::string_view workspace,
                  const EpochClock& clock = epoch_seconds, const Timings& timings = {});
// Removes every "lock-" file of the folder (the shared folder when none is given) that
// names this process, stale ones included.
void release_locks();
void release_locks(const std::filesystem::path& folder);

// ---- the registries of this process ----

// A workspace this process hosts: the place's folder name and the running host's handles.
struct Hosted {
    std::string folder;
    std::shared_ptr<vesparol_agent_host::host::Host> host;
    std::shared_ptr<vesparol_agent_host::agent::AgentManager> manager;
};

// Asks the workspace's hosting loop to read the switch again soon.
void recheck(std::string_view workspace) noexcept;
bool rechecking(std::string_view workspace) noexcept;
// Whether a recheck was asked for, forgetting it.
bool take_recheck(std::string_view workspace) noexcept;

void hosting(std::string_view workspace, Hosted hosted) noexcept;
void not_hosting(std::string_view workspace) noexcept;
// A copy of the hosted workspaces, by address.
std::map<std::string, Hosted> hosted() noexcept;

// The live agent sessions of every hosted workspace: workspace by workspace in byte order of
// the address, each in its host's order. Takes the registry's lock only for a copy and never
// waits for a connection manager (a busy one answers its last status); a host whose rows
// cannot be had gives none. Never fails.
vesparol_agent_host::rt::Task<std::vector<AgentSession>> sessions();

void set_running(std::string_view workspace, std::uint32_t count) noexcept;
// Agent tasks at work in every workspace of this process.
std::uint32_t tasks_running() noexcept;
// The same without one workspace's.
std::uint32_t running_elsewhere(std::string_view workspace) noexcept;

// ---- the helper's environment and owner session ----

// What the agent host asks the helper for, answered from the helper's files and the place's
// configuration at the moment of each call.
class HelperEnv : public vesparol_agent_host::env::HostEnv {
public:
    // The machine name is the configuration's `name`, else this computer's host name.
    HelperEnv(std::filesystem::path home, config::Config config);

    std::optional<std::string> gemini_key() override;
    // The workspace's tool paths take the place of "agents.json"'s programs only as bare
    // program names (not blank, no slash or backslash): the workspace never chooses which file of
    // this computer runs.
    vesparol_agent_host::env::HostSettings settings() override;
    std::string machine_name() override;
    std::optional<std::string> agent_token(const std::string& workspace, const std::string& agent) override;
    std::expected<void, std::string> set_agent_token(const std::string& workspace, const std::string& agent,
                                                     const std::string& token) override;
    void clear_agent_token(const std::string& workspace, const std::string& agent) override;
    std::uint32_t running_elsewhere() override;
    std::optional<std::map<std::string, std::string>> root_overrides() override;

private:
    std::filesystem::path home_;
    config::Config config_;
    std::string machine_name_;
};

// Trades the place's helper secret for a backend session at the workspace's service, and
// hands out the session it holds until it runs out within the renewal margin or a caller
// reports its very token refused. Calls run one after the other.
class OwnerSession : public vesparol_agent_host::pb::SessionSource {
public:
    OwnerSession(std::string_view workspace, std::string secret, Timings timings = {},
                 vesparol_agent_host::pb::WallClock clock = vesparol_agent_host::pb::system_seconds);

    vesparol_agent_host::rt::Task<std::expected<vesparol_agent_host::pb::Session, std::string>> session(
        std::optional<vesparol_agent_host::pb::Session> refused) override;

private:
    vesparol_agent_host::rt::Task<std::expected<vesparol_agent_host::pb::Session, std::string>> fetch();

    std::string workspace_;
    std::string secret_;
    Timings timings_;
    vesparol_agent_host::pb::WallClock clock_;
    vesparol_agent_host::rt::AsyncMutex mutex_;
    // Below: only under mutex_.
    std::optional<vesparol_agent_host::pb::Session> cached_;
    std::optional<vesparol_common::http::AsyncClient> client_;
};

// ---- hosting a workspace's agents ----

// The hosting loop's intervals with their production values; tests shorten them.
struct HostingTimings {
    // The longest wait between two passes.
    std::chrono::milliseconds pass{10'000};
    // How often a wait looks at the stop flag and for a recheck.
    std::chrono::milliseconds step{250};
    // A switch read younger than this is not repeated unless a recheck asks.
    std::chrono::milliseconds reread{30'000};
    // The switch read, whole.
    std::chrono::milliseconds request{30'000};
};

// A started agent host, as the hosting loop holds it.
class RunningHost {
public:
    virtual ~RunningHost() = default;
    // Ends the host's tasks and every adapter it started. Called once, as the last call.
    virtual vesparol_agent_host::rt::Task<void> stop() = 0;
    // The connection manager's status value; never waits.
    virtual Json status() = 0;
    // The entry of the hosted-workspaces registry for the place's folder.
    virtual Hosted hosted(std::string folder) = 0;
};

// What the agent host's start is handed.
struct HostInput {
    std::string device;
    std::filesystem::path data_dir;  // "agents" in the home folder
    std::string app;                 // "helper"
    std::string helper_id;
    std::shared_ptr<vesparol_agent_host::pb::Pb> pb;
    std::shared_ptr<HelperEnv> env;
};

// Starts one workspace's agent host on the run time of the calling task; the error is the
// failure text the loop shows.
using HostStart = std::function<vesparol_agent_host::rt::Task<std::expected<std::unique_ptr<RunningHost>, std::string>>(
    HostInput input)>;

// Changes the agent host's options before a start (tests shorten its waits with it).
using HostOptionsAdjust = std::function<void(const HostInput& input, vesparol_agent_host::host::Options& options)>;

// This build's start of the agent host; empty while the build has none.
HostStart agent_host_start(HostOptionsAdjust adjust = {});

// What a hosting loop is given besides its place.
struct HostingSetup {
    HostStart start = agent_host_start();
    HostingTimings timings{};
    // Writes one line of the loop as a helper log line of the calling thread; none: the
    // helper's log.
    std::function<void(std::string_view)> say{};
    // The agent-host shared folder; empty: shared_dir().
    std::filesystem::path shared{};
};

// Follows the workspace's "Run my agents here" switch: hosts the workspace's agents while it
// is on and this process may hold the lock, and keeps the place's status current. Returns
// once `stop` is set (or every hosting loop is asked to end), with the host stopped, the
// count at 0 and the lock released; the status file is left as it was.
vesparol_agent_host::rt::Task<void> host_while_on(std::filesystem::path home, config::Config config,
                                                  std::string secret, std::string folder,
                                                  std::shared_ptr<const std::atomic<bool>> stop,
                                                  std::shared_ptr<status::Reporter> reporter,
                                                  HostingSetup setup = {});

// Installs the agent host's log sink ("Agents: {line}", once per process), then starts the
// place's hosting thread: a run time of 4 workers carrying the caller's log label, running
// `host_while_on`. The caller keeps the thread and joins it after setting `stop`.
std::thread spawn(const config::Place& place, const config::Config& config, const std::string& secret,
                  std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<status::Reporter> reporter,
                  HostingSetup setup = {});

// Every hosting loop of this process stops its host as its stop flag would have it, and
// this waits until their threads have ended, at most `bound`: what a way out of the process
// does before it releases the locks. Past the bound, what the hosts started and still runs
// (adapters and their process groups) is killed, and their ends are waited for a moment more.
void stop_hosting(std::chrono::milliseconds bound);

// ---- the switch, the coding tools and the tool jobs ----

// The tool ids, in the order every list gives them.
inline constexpr std::string_view kToolIds[] = {"claude", "codex", "cursor", "grok", "antigravity"};

// Turns the workspace's "Run my agents here" on or off for this helper, then asks the
// workspace's hosting loop to read it again. The error is "could not reach the workspace:
// {reason}", the answer's `detail.message`, or "the workspace answered {status}".
std::expected<void, std::string> set_switch(const config::Config& config, const std::string& secret, bool on,
                                            const Timings& timings = {});

// The five coding tools with their state on this computer. Blocking: it runs the tools'
// status commands.
std::vector<Tool> tools(const std::filesystem::path& home);
std::vector<Tool> tools(const std::filesystem::path& home, const vesparol_agent_host::tools::ToolChecks& checks,
                        const vesparol_agent_host::agent::install::InstallSources& sources);

// The connection manager's collaborators for a data folder: this build's installers and
// program lookup, the helper environment as the platform that holds the Gemini key, and its
// lines in the helper log behind "Agents: ". Linking and hosting both take theirs here.
using ManagerSetup = std::function<vesparol_agent_host::agent::ManagerOptions(
    const std::filesystem::path& data_dir, std::shared_ptr<HelperEnv> env)>;
vesparol_agent_host::agent::ManagerOptions manager_options(const std::filesystem::path& data_dir,
                                                           std::shared_ptr<HelperEnv> env);

// Told each linking stage: the stage and its details.
using LinkProgress = std::function<void(const std::string& stage, const Json& details)>;

// Prepares the tool on a run time of its own (2 workers) with a connection manager over
// "agents" in the home folder, then marks it linked in "agents.json". Blocking; never call it
// from a thread that drives a run time.
std::expected<void, vesparol_agent_host::setup::Refusal> link(const std::filesystem::path& home,
                                                              const config::Config& config, std::string_view tool,
                                                              const LinkProgress& progress,
                                                              const ManagerSetup& setup = manager_options);
// Clears the tool's flag in "agents.json" (saved even for an unknown id); save's error.
std::expected<void, std::string> unlink(const std::filesystem::path& home, std::string_view tool);

// The job runner's progress: a fraction when known and a message; answers whether the job
// was cancelled.
using JobProgress = std::function<bool(std::optional<double>, std::string_view)>;

// Runs an "agents.link" or "agents.unlink" job: the result {"tool", "linked"}, or the
// failure text. Each linking stage goes to `progress` as it comes ("installing_adapter:42"
// for a sized install), a refusal's code as "refused:{code}" before the failure.
std::expected<Json, std::string> tool_job(const std::filesystem::path& home, const config::Config& config,
                                          const Json& job, const JobProgress& progress,
                                          const ManagerSetup& setup = manager_options, const Timings& timings = {});

// The words a person reads for a linking stage.
std::string stage_words(std::string_view stage, const Json& details);

// ---- the code-open job ----

// Opens the job's open-link in its tool. Never fails: a failure is the answer
// {"status":"failed","message":...,"command":... or null}; the others are {"status":"ok"}
// and {"status":"clone_required","remote":...,"target":...}.
Json code_job(const std::filesystem::path& home, const config::Config& config, const Json& job);
// The same with the program lookup and system programs given.
Json code_job(const std::filesystem::path& home, const config::Config& config, const Json& job,
              const vesparol_agent_host::launch::ProgramLookup& programs,
              const vesparol_agent_host::launch::System& system);

// The members of "agent-tokens.json": names are "{workspace} {agent id}" and
// "{workspace} :gemini", values the tokens. std::map keeps them in ascending byte order,
// which is the order the file is written in.
using Tokens = std::map<std::string, std::string>;

// The members of the folder's "agent-tokens.json". A missing, unreadable or damaged file
// (anything but an object of texts) reads as no members. Never fails.
Tokens read_tokens(const std::filesystem::path& folder);

// Replaces the file with `tokens`, written compactly, privately (0600) and atomically. A file
// there that does not read is first kept, private, as "agent-tokens.json.damaged". The error
// is the private writer's "could not write {path}: {reason}".
std::expected<void, std::string> write_tokens(const std::filesystem::path& folder, const Tokens& tokens);

// One read-change-write of the token file under the process-wide token lock and an exclusive
// flock of the folder, so changes from several threads and processes never lose one another. `change` answers whether to write; the
// error is write_tokens's.
std::expected<void, std::string> change_tokens(const std::filesystem::path& folder,
                                               const std::function<bool(Tokens&)>& change);

// Removes every member of the workspace (names that begin with the address and one
// blank) under the token lock; writes the rest back, or deletes the file when nothing
// remains. Failures are ignored: unpairing goes on whatever happens here.
void forget_tokens(const std::filesystem::path& folder, std::string_view workspace);

// The agents part of the status while hosting does not run: "off" for the reason "off",
// "waiting" for any other, with the person's sentence for the reasons the helper knows.
status::AgentsStatus waiting_status(std::string_view reason, std::string_view device);

}  // namespace vesparol_helper::agents
