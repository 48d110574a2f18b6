#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/chat/replay.hpp"
#include "agent-host/src/env.hpp"
#include "agent-host/src/lib.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/session/layers.hpp"
#include "agent-host/src/session/state.hpp"
#include "agent-host/src/setup/session.hpp"
#include "agent-host/src/worktree/lane.hpp"

// The agent host's opener of agent sessions: it settles which agent acts, on which coding
// tool and model, in which folder, hands a task to a warm lane when one waits for it, and
// otherwise opens a new session while the adapter starts, the folder is probed and the
// preamble is asked for. It also decides at a task's turn end whether its lane stays warm.
namespace vesparol_agent_host::setup {

using OpenerClock = std::chrono::steady_clock;

// Looks at a folder before its preamble is asked for: {"cwd", "kind", "branch", ...}.
using FolderProbe = std::function<rt::Task<Json>(fs::path folder, std::string kind)>;

struct OpenerOptions {
    Timings timings{};
    // None: the working-folder probe of the manager's program lookup, with its process cache.
    FolderProbe probe{};
    // The monotonic clock of lane waits and idle times.
    std::function<OpenerClock::time_point()> clock = [] { return OpenerClock::now(); };
    // Where the lines go; the agent host's log when empty.
    LogSink log{};
};

// {"brand", "model", "effort", "computer"}, each cut to 40, 120, 40 and 120 scalar values.
Json runtime_description(std::string_view brand, std::string_view model, std::string_view effort,
                         std::string_view computer);

class AgentOpener final : public session::Opener, public std::enable_shared_from_this<AgentOpener> {
    struct Token {};

public:
    static std::shared_ptr<AgentOpener> create(std::shared_ptr<agent::AgentManager> manager,
                                               std::shared_ptr<pb::Pb> client, std::shared_ptr<env::HostEnv> env,
                                               OpenerOptions options = {});
    AgentOpener(Token, std::shared_ptr<agent::AgentManager> manager, std::shared_ptr<pb::Pb> client,
                std::shared_ptr<env::HostEnv> env, OpenerOptions options);
    AgentOpener(const AgentOpener&) = delete;
    AgentOpener& operator=(const AgentOpener&) = delete;

    rt::Task<std::expected<session::Opened, session::SetupError>> open(session::SessionState snapshot,
                                                                       chat::replay::Replay replay) override;
    // True when the task's warm lane took its session back: the chat lets go of it.
    rt::Task<bool> turn_done(session::SessionState snapshot, bool ended_well) override;

    // The wanted model when the brand offers it, else the brand's first; empty for a brand
    // that offers none.
    std::string resolve_model(std::string_view brand, std::string_view wanted) const;
    std::string language() const;
    void set_language(std::string language);
    // The base model ids the last session of each brand reported.
    std::map<std::string, std::vector<std::string>> models_live() const;
    // One brand's live list (empty when it has none), and its replacement.
    std::vector<std::string> models_live(std::string_view brand) const;
    void set_models_live(std::string brand, std::vector<std::string> ids);
    lane::Lanes& lanes() { return lanes_; }

    // Hands a taken lane its next task; none when it cannot take it, and then it has retired.
    rt::Task<std::optional<session::Opened>> adopt_lane(lane::Lane lane, session::SessionState snapshot,
                                                        std::string language, Json runtime,
                                                        chat::replay::Replay replay, std::string model);
    // Closes the lane's session and removes its worktree (a folder lane's folder stays).
    rt::Task<void> retire_lane(lane::Lane lane);
    // Retires every free lane that served no card for the idle limit.
    rt::Task<void> sweep_lanes();

private:
    class LaneClaim;
    struct LaneStep;
    struct Inner;
    struct Chosen;

    void write_log(std::string_view line) const;
    rt::Task<std::expected<Chosen, session::SetupError>> choose(session::SessionState snapshot);
    rt::Task<Inner> inner(session::SessionState snapshot, std::string language, std::optional<ResolvedFolder> folder,
                          Json runtime, chat::replay::Replay replay, std::string model);
    rt::Task<LaneStep> lane_step(std::shared_ptr<LaneClaim> claim, session::SessionState snapshot,
                                 std::string language, Json runtime, chat::replay::Replay replay, std::string model);
    rt::Task<std::optional<session::Opened>> lane_fails(lane::Lane lane, std::string reason);
    // Binds the lane to the card, or reserves its key for the claim when there is none.
    lane::Take take_or_reserve(LaneClaim& claim);
    // Reserves the key for the claim unless another open holds it.
    void try_reserve(LaneClaim& claim);
    // Adds the lane unless another open holds its key or another card its lane.
    bool register_lane(LaneClaim& claim, lane::Lane lane);
    void unreserve(const LaneClaim& claim);
    void let_go(const lane::Lane& lane);
    rt::Task<void> let_go_marked(lane::Lane lane);
    // Whether the card's newest run of the agent waits on a person or failed.
    rt::Task<std::expected<bool, pb::PbError>> run_waits(std::string card, std::string agent);
    rt::Task<bool> keeps_branches();

    const std::shared_ptr<agent::AgentManager> manager_;
    const std::shared_ptr<pb::Pb> client_;
    const std::shared_ptr<env::HostEnv> env_;
    const OpenerOptions options_;
    Preparation prep_;
    lane::Lanes lanes_;

    mutable std::mutex language_mutex_;
    std::string language_ = "en";  // under language_mutex_

    const std::shared_ptr<JoinedBoards> joined_ = std::make_shared<JoinedBoards>();

    mutable std::mutex models_mutex_;
    std::map<std::string, std::vector<std::string>> models_live_;  // under models_mutex_

    // Lane keys an open found no lane for, until it registered one or ended: taken before the
    // lane table's own lock, never after it.
    std::mutex claims_mutex_;
    std::map<std::string, const LaneClaim*> reserved_;  // under claims_mutex_
};

}  // namespace vesparol_agent_host::setup
