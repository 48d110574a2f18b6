/*
 * Hands waiting tasks to warm agent sessions and retires the sessions that cannot go on. lane_step
 * takes the lane for the key or reserves the key, adopt_lane gives a taken session its next task,
 * and the open goes on with a new session when there is no lane or the hand-over fails. Failed
 * lanes reach retire_lane through lane_fails, idle ones through sweep_lanes. The claim passed to
 * lane_step undoes on destruction what an open left half done, and the claims mutex keeps the
 * reservations and the lane table in step.
 */
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/setup.hpp"
#include "agent-host/src/setup/opener_parts.hpp"
#include "agent-host/src/stream.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace vesparol_agent_host::setup {

namespace worktree = agent::worktree;
using session::Opened;
using vesparol_common::json::text_or_empty;

namespace {

// The result refers into the preamble, or to a static null, so the caller keeps the preamble alive
// while it reads the task.
const Json& task_of(const Json& preamble) {
    static const Json none;
    if (!preamble.is_object()) return none;
    auto found = preamble.find("task");
    return found == preamble.end() ? none : *found;
}

}  // namespace

// A taken lane is still set here only when the open ended in the middle of adopt_lane, because
// lane_step clears it as soon as the adoption answers.
AgentOpener::LaneClaim::~LaneClaim() {
    opener_->unreserve(*this);
    if (!taken) return;
    // Only the lane this open took: once it was let go, another open may own the key.
    auto held = opener_->lanes_.of_card(card);
    // If lane_fails already removed session s1 and the card now holds s2 under the same key, the
    // ids differ and s2 is left alone.
    if (!held || held->key != key || held->session_id != taken->session_id) return;
    opener_->lanes_.retire(key);
    // A destructor cannot await, so clearing the session's lane mark runs as a task of its own.
    // This neither closes the session nor removes its worktree.
    auto& runtime = opener_->manager_->runtime();
    rt::spawn(runtime, opener_->let_go_marked(std::move(*taken))).keep_on(runtime);
}

// The lookup and the reservation share one lock: when two opens find no lane for a key, the first
// reserves it and the second gets Busy, so they do not both go on to open a session for it.
lane::Take AgentOpener::take_or_reserve(LaneClaim& claim) {
    std::lock_guard lock(claims_mutex_);
    if (auto holder = reserved_.find(claim.key); holder != reserved_.end() && holder->second != &claim)
        return lane::Busy{};
    auto took = lanes_.take(claim.key, claim.card);
    if (std::holds_alternative<lane::Absent>(took)) {
        reserved_[claim.key] = &claim;
        claim.reserved = true;
    }
    return took;
}

void AgentOpener::try_reserve(LaneClaim& claim) {
    std::lock_guard lock(claims_mutex_);
    // try_emplace leaves an existing entry in place, so the comparison holds for a fresh
    // reservation and for one this claim already had, and fails for another open's.
    if (reserved_.try_emplace(claim.key, &claim).first->second == &claim) claim.reserved = true;
}

bool AgentOpener::register_lane(LaneClaim& claim, lane::Lane made) {
    std::lock_guard lock(claims_mutex_);
    auto holder = reserved_.find(claim.key);
    if (holder != reserved_.end() && holder->second != &claim) return false;
    if (holder != reserved_.end()) {
        // The reservation ends under the same lock that covers adding the lane, so no other open
        // can reserve the key in between.
        reserved_.erase(holder);
        claim.reserved = false;
    }
    return lanes_.add_unless_held(std::move(made));
}

void AgentOpener::unreserve(const LaneClaim& claim) {
    std::lock_guard lock(claims_mutex_);
    if (!claim.reserved) return;
    if (auto holder = reserved_.find(claim.key); holder != reserved_.end() && holder->second == &claim)
        reserved_.erase(holder);
}

rt::Task<void> AgentOpener::let_go_marked(lane::Lane lane) {
    auto self = shared_from_this();
    auto marking = manager_->set_lane(lane.session_id, false);
    co_await std::move(marking);
}

rt::Task<AgentOpener::LaneStep> AgentOpener::lane_step(std::shared_ptr<LaneClaim> claim, session::SessionState snapshot,
                                                       std::string language, Json runtime,
                                                       chat::replay::Replay replay, std::string model) {
    auto self = shared_from_this();
    write_log(fmt::format("agent host: the task runs on the warm lane {}", claim->key));
    const auto start = options_.clock();
    for (;;) {
        // The attempt comes before the time check, so even a wait of zero gets one try. With a
        // wait of 10 s and a retry of 4 s, busy attempts fall at about 0, 4, 8 and 12 s, and the
        // last one answers lane_busy.
        auto took = take_or_reserve(*claim);
        if (auto* taken = std::get_if<lane::Taken>(&took)) {
            // The claim keeps a copy while the adoption owns the lane itself, so an open cancelled
            // meanwhile still knows what to let go.
            claim->taken = taken->lane;
            auto adopting = adopt_lane(std::move(taken->lane), snapshot, language, runtime, replay, model);
            auto adopted = co_await std::move(adopting);
            // From here the claim no longer lets go of the lane: an adopted one stays bound to the
            // card, and a failed one has already left the table.
            claim->taken.reset();
            if (adopted) co_return LaneStep{std::nullopt, std::move(adopted)};
            // The lane retired; the new session may make the key's next lane.
            try_reserve(*claim);
            co_return LaneStep{};
        }
        if (std::holds_alternative<lane::Absent>(took)) co_return LaneStep{};
        if (options_.clock() - start >= options_.timings.lane_wait)
            co_return LaneStep{session::SetupError::make("lane_busy", "the warm session is working on the task before this one"),
                               std::nullopt};
        auto waiting = rt::sleep_for(options_.timings.lane_retry);
        co_await std::move(waiting);
    }
}

rt::Task<bool> AgentOpener::keeps_branches() {
    auto self = shared_from_this();
    auto asking = keeps_task_branches(client_);
    auto kept = co_await std::move(asking);
    // Without the workspace's word a branch stays: it may be someone's only copy of work.
    co_return kept.value_or(true);
}

// The answer is always none, so adopt_lane can return it directly. The lane is closed only if this
// call got it out of the table, which keeps a lane that something else removed from being retired
// twice.
rt::Task<std::optional<Opened>> AgentOpener::lane_fails(lane::Lane lane, std::string reason) {
    auto self = shared_from_this();
    write_log(fmt::format(
        "agent host: a warm lane could not take its next task ({}); it retires and the task opens its own session", reason));
    if (auto removed = lanes_.retire(lane.key)) {
        auto retiring = retire_lane(std::move(*removed));
        co_await std::move(retiring);
    }
    co_return std::nullopt;
}

rt::Task<std::optional<Opened>> AgentOpener::adopt_lane(lane::Lane lane, session::SessionState snapshot,
                                                        std::string language, Json runtime,
                                                        chat::replay::Replay replay, std::string model) {
    auto self = shared_from_this();
    // A lane's session carries the token of the agent that opened it.
    if (lane.agent_id != snapshot.agent_id) {
        auto failing = lane_fails(std::move(lane), "another agent's lane");
        co_return co_await std::move(failing);
    }
    auto looking = manager_->session_cwd(lane.session_id);
    const bool alive = (co_await std::move(looking)).has_value();
    const std::string kind = lane.folder_lane ? "folder" : "worktree";

    session::SessionState asking_for = snapshot;
    asking_for.purpose = "lane_next";
    std::optional<Json> probe;
    if (alive) {
        auto probing = options_.probe(lane.folder, kind);
        probe = co_await std::move(probing);
    }
    auto asking = fetch_preamble(client_, preamble_request(asking_for, language, probe, runtime));
    auto answered = co_await std::move(asking);
    // Stays empty when the request failed or the session is gone; either way the lane retires
    // below.
    std::optional<Json> preamble;
    if (!answered)
        write_log(fmt::format("agent host: a warm lane's next task could not be told: {}", answered.error().text()));
    else if (alive)
        preamble = std::move(*answered);
    if (!preamble) {
        auto failing = lane_fails(std::move(lane), "no preamble");
        co_return co_await std::move(failing);
    }

    const Json& task = task_of(*preamble);
    Json worktree_value = nullptr;
    if (!lane.folder_lane) {
        auto keeping = keeps_branches();
        const bool keep = co_await std::move(keeping);
        auto switching = manager_->runtime().blocking(
            [folder = lane.folder, key = text_or_empty(task, "key"), branch = text_or_empty(task, "branch"),
             previous = lane.branch, keep] { return worktree::lane_switch(folder, key, branch, previous, keep); });
        std::expected<worktree::TaskWorktree, std::string> switched = std::unexpected(std::string());
        // A catch handler cannot contain co_await, so a thrown failure becomes an error value
        // first and lane_fails is awaited after the block.
        try {
            switched = co_await std::move(switching);
        } catch (...) {
            switched = std::unexpected(failure_of(std::current_exception()));
        }
        if (!switched) {
            auto failing = lane_fails(std::move(lane), switched.error());
            co_return co_await std::move(failing);
        }
        worktree_value = switched->to_json();
    }
    if (auto branch = worktree_value.is_object() ? worktree_value.find("branch") : worktree_value.end();
        worktree_value.is_object() && branch != worktree_value.end() && branch->is_string())
        lanes_.note_branch(lane.key, branch->get<std::string>());

    // A replay that cannot be fetched comes back as empty text, so the agent misses the earlier
    // thread but the adoption goes on.
    auto replaying = fetch_replay(client_, std::move(replay), std::move(model), options_.log);
    const std::string replay_text = co_await std::move(replaying);

    std::string applied;
    // An empty mode skips the call, and a mode that could not be set leaves applied_mode empty;
    // neither stops the adoption.
    if (auto mode = brands::resolve_policy_mode(lane.brand, level_or_ask(snapshot), Json(lane.modes)).mode; !mode.empty()) {
        auto setting = manager_->set_mode(lane.session_id, mode);
        if (co_await std::move(setting)) applied = std::move(mode);
    }

    Opened adopted;
    adopted.cost_seen = lane.cost;
    adopted.session_id = lane.session_id;
    // Brand, model and effort are the lane's own, not the ones wanted for this task; the model
    // argument only went into the replay request.
    adopted.brand = lane.brand;
    adopted.model = lane.model;
    adopted.effort = lane.effort;
    adopted.cwd = vesparol_common::files::path_text(lane.folder);
    adopted.cwd_kind = kind;
    adopted.modes = lane.modes;
    adopted.current_mode = lane.mode;
    adopted.preamble = next_task_text(*preamble, worktree_value, "", replay_text);
    adopted.applied_mode = std::move(applied);
    adopted.card_key = text_or_empty(task, "key");
    adopted.worktree = std::move(worktree_value);
    co_return adopted;
}

rt::Task<void> AgentOpener::retire_lane(lane::Lane lane) {
    auto self = shared_from_this();
    write_log(fmt::format("agent host: a warm lane retires after {} task(s)", lane.uses));
    auto unmarking = manager_->set_lane(lane.session_id, false);
    co_await std::move(unmarking);
    // The session closes before its worktree is removed, so the agent is not left running in a
    // deleted folder.
    auto closing = manager_->close_session(lane.session_id);
    co_await std::move(closing);
    if (lane.folder_lane) co_return;
    auto keeping = keeps_branches();
    const bool keep = co_await std::move(keeping);
    auto removing = manager_->runtime().blocking(
        [folder = lane.folder, keep] { return worktree::remove_lane(folder, keep); });
    try {
        co_await std::move(removing);
    } catch (...) {
        // A worktree that stays is pruned with the repository's others later.
    }
}

rt::Task<void> AgentOpener::sweep_lanes() {
    auto self = shared_from_this();
    // Each lane is fully retired before the next one begins, so a slow close holds back the rest.
    for (auto& idle : lanes_.retire_idle(options_.timings.lane_idle)) {
        auto retiring = retire_lane(std::move(idle));
        co_await std::move(retiring);
    }
}

}  // namespace vesparol_agent_host::setup
