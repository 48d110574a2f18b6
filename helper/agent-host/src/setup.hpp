#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/rt/asio.hpp"

#include "agent-host/src/pb.hpp"
#include "agent-host/src/worktree/worktree.hpp"

namespace vesparol_agent_host::agent {
class AgentManager;
}

// What a session needs from the workspace before it opens, and the pruning of landed
// worktrees after its turns.
namespace vesparol_agent_host::setup {

using Json = vesparol_common::json::Json;

// The assistant preamble for a session: the service's answer to POST
// "/v1/ai/assistant/preamble" with `request`; a service that does not know the POST (404 or
// 405) is asked once more with a GET carrying the request's six keys as a query.
rt::Task<std::expected<Json, pb::PbError>> fetch_preamble(std::shared_ptr<pb::Pb> client, Json request);

// The GET form's path: "/v1/ai/assistant/preamble?" and the pairs of "board_id", "card_id",
// "agent_id", "language", "server" and "timezone", in this order, each only when the request
// holds a non-empty text there, values encoded, joined by "&".
std::string preamble_query_path(const Json& request);

// Whether the workspace keeps task branches once their worktree is removed: the boolean
// "git_keep_task_branches" of its first "settings" record; none when the request fails or
// there is no such record or boolean.
rt::Task<std::optional<bool>> keeps_task_branches(std::shared_ptr<pb::Pb> client);

// The last look before each removal: a worktree in which a session held by then (busy, or
// serving a warm lane) works stays. The protecting lists were copied before pruning began,
// and a card's next kickoff may meanwhile have reopened its session in its landed worktree.
agent::worktree::StillHeld held_by_sessions(std::shared_ptr<agent::AgentManager> manager);

// After a turn that worked in `folder` (and for each session folder from time to time):
// when the folder's repository has landed work and the workspace's branch setting can be
// read, removes the repository's landed and old merged worktrees that no session in use
// works in, and drops the sessions that worked in the removed ones. Gives the removed
// folders, for the reaper to take down what they left running; empty when nothing went.
// Never fails: what goes wrong leaves things in place for the next run. A repository
// without landed records costs one git command and one folder listing, and no request.
rt::Task<std::vector<std::filesystem::path>> prune_landed_worktrees(std::filesystem::path folder,
                                                                    std::shared_ptr<pb::Pb> client,
                                                                    std::shared_ptr<agent::AgentManager> manager);

}  // namespace vesparol_agent_host::setup
