/*
 * Decides, once a card's turn is over, whether its lane stays warm for another card or ends.
 * turn_done finds the lane by card, then checks in order the session id, the state of the worktree
 * and, through run_waits, the task's newest run. Each check runs only if the earlier ones passed.
 * A lane that fails one leaves the shared lanes_ table and its session loses its lane mark; a lane
 * that passes them all is released there.
 */
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/setup/opener_parts.hpp"
#include "common/json.hpp"

namespace vesparol_agent_host::setup {

namespace {

// A task whose newest run ended in one of these waits for a person: its lane must not
// serve another card meanwhile.
constexpr std::array<std::string_view, 4> kWaitingStatuses = {"failed", "blocked", "cancelled", "needs_input"};

}  // namespace

void AgentOpener::let_go(const lane::Lane& lane) { lanes_.retire(lane.key); }

// True when the newest run of this card and agent ended in a waiting status. No run at all gives
// false, while a failed listing gives the error, so the caller can tell the two apart.
rt::Task<std::expected<bool, pb::PbError>> AgentOpener::run_waits(std::string card, std::string agent) {
    // Holds a reference to the opener, so it outlives the suspension below.
    auto self = shared_from_this();
    pb::ListQuery query;
    query.filter = pb::filter("card = {:card} && agent = {:agent}", {{"card", card}, {"agent", agent}});
    query.sort = "-created";
    query.fields = "status";
    auto listing = client_->list("agent_runs", std::move(query), 1, 1);
    auto runs = co_await std::move(listing);
    if (!runs) co_return std::unexpected(std::move(runs.error()));
    if (runs->empty()) co_return false;
    const std::string status = vesparol_common::json::text_or_empty(runs->front(), "status");
    co_return std::find(kWaitingStatuses.begin(), kWaitingStatuses.end(), status) != kWaitingStatuses.end();
}

rt::Task<bool> AgentOpener::turn_done(session::SessionState snapshot, bool ended_well) {
    auto self = shared_from_this();
    if (snapshot.card_id.empty()) co_return false;
    auto found = lanes_.of_card(snapshot.card_id);
    if (!found) co_return false;
    const lane::Lane lane = std::move(*found);

    // The lane is bound to another session than the one that ran the turn. The lane's own recorded
    // session is unmarked and closed, not the snapshot's.
    if (lane.session_id != snapshot.session_id) {
        write_log("agent host: a warm lane's task lost its session in the turn; the lane retires");
        lanes_.retire(lane.key);
        auto unmarking = manager_->set_lane(lane.session_id, false);
        co_await std::move(unmarking);
        auto closing = manager_->close_session(lane.session_id);
        co_await std::move(closing);
        co_return false;
    }

    bool keeps = ended_well;
    if (keeps) {
        auto settling = manager_->runtime().blocking([folder = lane.folder, branch = lane.branch, only = lane.folder_lane] {
            return agent::worktree::lane_settled(folder, branch, only);
        });
        // An exception from the blocking check counts as not settled, so it retires the lane
        // instead of failing the turn's end.
        try {
            keeps = co_await std::move(settling);
        } catch (...) {
            keeps = false;
        }
    }
    if (keeps) {
        auto checking = run_waits(snapshot.card_id, snapshot.agent_id);
        auto waits = co_await std::move(checking);
        if (!waits)
            write_log(fmt::format("agent host: a warm lane could not read its task's run: {}", waits.error().text()));
        // A failed read also ends the lane: it is kept only on a clear answer that nothing waits.
        keeps = waits && !*waits;
    }
    if (!keeps) {
        // The session stays the card's, in the worktree it worked in; only the lane ends.
        let_go(lane);
        auto unmarking = manager_->set_lane(lane.session_id, false);
        co_await std::move(unmarking);
        co_return false;
    }

    // The release may hand back a lane, which is then retired here; the result is still true.
    if (auto done = lanes_.release(lane.key, snapshot.cost_seen)) {
        auto retiring = retire_lane(std::move(*done));
        co_await std::move(retiring);
    }
    co_return true;
}

}  // namespace vesparol_agent_host::setup
