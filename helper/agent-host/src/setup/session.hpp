#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-host/src/agent/keys.hpp"
#include "agent-host/src/chat/replay.hpp"
#include "agent-host/src/env.hpp"
#include "agent-host/src/lib.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/gate.hpp"
#include "agent-host/src/session/state.hpp"
#include "agent-host/src/worktree/worktree.hpp"
#include "launch-core/roots.hpp"

namespace vesparol_agent_host::agent {
class AgentManager;
}  // namespace vesparol_agent_host::agent

// Turning a prepared request into a live agent session: the agent's token on this computer
// and its board membership, the folder the session works in and a task's worktree, the
// check that the workspace's tool server answers, the preamble request and the replay.
namespace vesparol_agent_host::setup {

namespace fs = std::filesystem;
using Json = vesparol_common::json::Json;

struct Timings {
    // The whole agent-token check, connecting included.
    std::chrono::milliseconds token_check = std::chrono::seconds(20);
    // One attempt of the tool-server probe, up to its status line.
    std::chrono::milliseconds probe_attempt = std::chrono::seconds(12);
    int probe_attempts = 2;
    std::chrono::milliseconds probe_pause = std::chrono::seconds(2);
    // How long an open waits for a warm lane that another card holds, and its steps.
    std::chrono::milliseconds lane_wait = std::chrono::seconds(30);
    std::chrono::milliseconds lane_retry = std::chrono::milliseconds(250);
    // A free warm lane unused this long retires at the next sweep.
    std::chrono::milliseconds lane_idle = std::chrono::seconds(1200);
};

// What session preparation works with; the opener holds one and hands out copies, which
// share everything (the mint gate included).
struct Preparation {
    std::shared_ptr<agent::AgentManager> manager;
    std::shared_ptr<pb::Pb> client;
    std::shared_ptr<env::HostEnv> env;
    Timings timings{};
    // Where the lines go; the agent host's log when empty.
    LogSink log{};
    // One check, removal and mint at a time per (workspace address, agent id), so that
    // concurrent opens for one agent mint at most one token.
    rt::KeyedGate mint_gate{};

    void write_log(std::string_view line) const;
};

// ---- Identity and board ---------------------------------------------------------------------

// 1 to 40 bytes, each an ASCII letter, digit, "_" or "-".
bool valid_id(std::string_view id);

enum class TokenState { valid, not_valid };

// Asks the workspace whether it still takes the agent's token: GET "/v1/users/me" below the
// address (trailing slashes dropped) with the token as bearer, within `limit`.
rt::Task<std::expected<TokenState, std::string>> token_still_valid(std::string workspace, std::string token,
                                                                   std::chrono::milliseconds limit);

// Makes sure this computer holds a token for the agent that the workspace still takes,
// minting one on the person's backend session when there is none or the old one was
// refused.
rt::Task<std::expected<void, std::string>> ensure_identity_token(Preparation prep, std::string agent);

// The "{agent}:{board}" pairs an opener has joined; safe from any thread.
class JoinedBoards {
public:
    bool contains(const std::string& key) const;
    void insert(std::string key);

private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

// Adds the agent to the board once per `joined`: nothing is asked for a pair it holds.
rt::Task<std::expected<void, std::string>> join_board(std::shared_ptr<pb::Pb> client, std::string agent,
                                                      std::string board, std::shared_ptr<JoinedBoards> joined);

// ---- Working folder ---------------------------------------------------------------------------

// "~" and "~/..." below the person's home folder; any other text as it is.
fs::path expand_home(std::string_view text);

struct ResolvedFolder {
    std::optional<fs::path> path;
    std::string kind;  // "folder", "repo" or "scratch"

    friend bool operator==(const ResolvedFolder&, const ResolvedFolder&) = default;
};

// Whether session_cwd has anything to look at: without a folder setting, and without a
// repository and clone roots to look for it under, the folder is none ("scratch") at once.
bool folder_to_look_up(const env::HostSettings& settings, std::string_view repository, std::string_view folder);

// The board's folder setting when it names a directory here, else a local clone of the
// repository under the clone roots, else none. Blocks on the file system and git.
ResolvedFolder session_cwd(const env::HostSettings& settings, const std::vector<vesparol_launch_core::roots::Root>& roots,
                           std::string_view repository, std::string_view folder, const LogSink& log);

struct TaskSpec {
    std::string key;
    std::string branch;

    friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};

// The task's worktree: the warm lane's when `lane_folder` names one that takes the task,
// else its own beside the repository. Blocks on git.
std::expected<agent::worktree::TaskWorktree, std::string> task_worktree(const fs::path& folder, const TaskSpec& task,
                                                                        std::string_view lane_folder,
                                                                        const LogSink& log);

// ---- Opening ----------------------------------------------------------------------------------

struct SessionRequest {
    std::string agent;
    std::string board;
    std::string repository;
    std::string folder;
    std::string tool_session;
    std::string lane_folder;
    std::optional<TaskSpec> task;
    std::optional<agent::RuntimeKey> key;
    bool stay_in_folder = false;
};

// The board's working folder: its folder setting (a storage-root path resolved against the
// roots this computer sees), else a local clone of its repository; resolved on the blocking
// pool. Fails only when that blocking work itself fails.
rt::Task<std::expected<ResolvedFolder, std::string>> resolve_folder(Preparation prep, env::HostSettings settings,
                                                                    std::string folder, std::string repository);

// Opens the agent session a request asks for, in the board's folder or the task's worktree,
// with the workspace's tool server; gives the manager's description with "cwd_kind" and
// "worktree" or "worktree_error" added, or the one-line reason it could not open.
rt::Task<std::expected<Json, std::string>> open_session(Preparation prep, SessionRequest request);

// The model to ask the agent for once its session is open: the requested one, or the first
// available base id when the agent's own current model is not available; empty when the
// agent's choice stands.
std::string supported_model(std::string_view requested, const Json& models);

// The person's agents whose id is a text, each with "has_token": whether this computer holds
// a token for it.
std::vector<Json> mark_agents(const Json& agents, env::HostEnv& env, const std::string& workspace);

// Reachable when the tool server answers anything but 5xx within the attempts; otherwise
// "vesparol tools unreachable: " and the last attempt's reason.
rt::Task<std::expected<void, std::string>> tools_reachable(std::string url, std::string token, Timings timings);

// ---- Preamble and replay ---------------------------------------------------------------------

// The body of the preamble request for a session.
Json preamble_request(const session::SessionState& session, std::string_view language,
                      const std::optional<Json>& probe, const Json& runtime);

inline constexpr std::size_t kProbeLimit = 3800;
// The probe trimmed (servers, then stacks, then git) to a measured length within the limit,
// or null.
Json fit_probe(const Json& probe);
// The length of the value written with every character outside " ".."~" escaped and with
// ", " and ": " separators.
std::size_t server_json_len(const Json& value);

inline constexpr std::size_t kReplayRows = 400;
// {"rows", "model", "dropped"}: the last rows of the replay and every row left out.
Json replay_request(const chat::replay::Replay& replay, std::string_view model);
// The workspace's replay text for a new session; empty when there is nothing to replay or
// the call failed (logged).
rt::Task<std::string> fetch_replay(std::shared_ptr<pb::Pb> client, chat::replay::Replay replay, std::string model,
                                   LogSink log);

}  // namespace vesparol_agent_host::setup
