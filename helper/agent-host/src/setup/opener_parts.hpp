#pragma once

// The pieces of one open that the opener's files share; not for other modules.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "agent-host/src/setup/opener.hpp"

namespace vesparol_agent_host::setup {

// What the opening steps settled before the session itself.
struct AgentOpener::Chosen {
    env::HostSettings settings;
    std::string brand;
    std::string model;
    std::string effort;
};

// What the inner block gathered while the adapter started.
struct AgentOpener::Inner {
    std::expected<Json, pb::PbError> preamble;
    std::string replay;
};

// The outcome of the warm-lane step: "lane_busy", an adopted session, or neither (the open
// goes on with a new session).
struct AgentOpener::LaneStep {
    std::optional<session::SetupError> busy;
    std::optional<session::Opened> adopted;
};

// One open's hold on a lane key: the reservation it made when it found no lane, and the lane
// it took while that is being handed its task. Dropping the claim ends both: an open that
// ends without handing the taken lane on (cancelled, aborted) lets that lane go, so that no
// lane stays bound to a card that no longer comes back for it.
class AgentOpener::LaneClaim {
public:
    LaneClaim(std::shared_ptr<AgentOpener> opener, std::string key, std::string card)
        : opener_(std::move(opener)), key(std::move(key)), card(std::move(card)) {}
    ~LaneClaim();
    LaneClaim(const LaneClaim&) = delete;
    LaneClaim& operator=(const LaneClaim&) = delete;

    const std::shared_ptr<AgentOpener> opener_;
    const std::string key;
    const std::string card;
    bool reserved = false;                // under the opener's claims mutex
    std::optional<lane::Lane> taken{};    // while the adoption runs
};

// The text of a blocking task's failure.
std::string failure_of(const std::exception_ptr& failure);

// The TASK WORKTREE block of the worktree and the replay behind the preamble.
std::string next_task_text(const Json& preamble, const Json& worktree, std::string_view worktree_error,
                           const std::string& replay);

// The permission level of the snapshot; "ask" when it names none.
std::string level_or_ask(const session::SessionState& snapshot);

}  // namespace vesparol_agent_host::setup
