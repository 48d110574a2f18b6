/*
 * Holds the in-place edits of one chat's SessionState and a few values derived from it.
 * adopt_opened fills the fields of an open agent session and forget empties most of them again,
 * while the setters in between change configuration and leave session_id alone. An empty
 * session_id is the mark of no open session, which choose_mode and choose_policy report back with
 * the mode in force. kickoff_run and set_level_override store values for one run, and
 * clear_kickoff_run resets them.
 */
#include "agent-host/src/session/state.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace vesparol_agent_host::session {

// live_brand outlives forget, so the brand last opened keeps winning over the configured one until
// the next adopt_opened overwrites it.
std::string brand_of(const SessionState& state) {
    if (!state.live_brand.empty()) return state.live_brand;
    if (!state.brand.empty()) return state.brand;
    return kDefaultBrand;
}

std::string level_of(const SessionState& state) {
    return state.level_override.empty() ? state.level : state.level_override;
}

std::string forget(SessionState& state) noexcept {
    // The exchange hands the old id to the caller and leaves the field empty in one step, so from
    // here on the state reads as having no open session.
    std::string id = std::exchange(state.session_id, {});
    state.cwd.clear();
    state.cwd_kind.clear();
    state.modes.clear();
    state.worktree = nullptr;
    state.busy = false;
    state.cost_seen.reset();
    state.preamble.clear();
    state.scope_update.clear();
    state.scope.clear();
    return id;
}

void adopt_opened(SessionState& state, Opened opened) noexcept {
    state.session_id = std::move(opened.session_id);
    // Copied rather than moved, because opened.brand is still compared and then moved from below.
    state.live_brand = opened.brand;
    // Must run before state.brand is overwritten, or the two would always match and a mode chosen
    // under another brand would survive.
    if (opened.brand != state.brand) state.wanted_mode.clear();
    state.brand = std::move(opened.brand);
    state.model = std::move(opened.model);
    state.effort = std::move(opened.effort);
    state.cwd = std::move(opened.cwd);
    state.cwd_kind = opened.cwd_kind.empty() ? std::string("scratch") : std::move(opened.cwd_kind);
    state.worktree = std::move(opened.worktree);
    state.modes = std::move(opened.modes);
    state.mode = opened.applied_mode.empty() ? std::move(opened.current_mode) : std::move(opened.applied_mode);
    state.preamble = std::move(opened.preamble);
    // A session adopted from a warm lane carries the cost the lane had seen; the next usage
    // report is measured against it.
    state.cost_seen = opened.cost_seen;
    // An opener that names no card key leaves the stored one in place.
    if (!opened.card_key.empty()) state.card_key = std::move(opened.card_key);
}

Json without_screen(const Json& context) {
    // Readers of the surface see the key order that a swap removal leaves: the last key
    // takes the place of "screen", the others stay where they were.
    std::vector<std::pair<std::string, const Json*>> entries;
    // The entries point into context instead of copying its values, so context has to stay
    // unchanged until surface is built.
    for (auto it = context.begin(); it != context.end(); ++it) entries.emplace_back(it.key(), &it.value());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first != "screen") continue;
        // With keys a, screen, b, c the entry c moves into slot 1 and the list becomes a, c, b.
        // When "screen" is already last, the pop alone removes it.
        entries[i] = std::move(entries.back());
        entries.pop_back();
        break;
    }
    Json surface = Json::object();
    for (auto& [key, value] : entries) surface[key] = *value;
    return surface;
}

void set_config(SessionState& state, bool brand_changes, std::optional<std::string> brand, std::optional<std::string> model,
                std::optional<std::string> effort) noexcept {
    // The reset comes before the given values are stored; the other way round it would wipe them.
    // A brand change with a model but no effort ends with the new model and an empty effort.
    if (brand_changes) {
        state.brand = brand ? std::move(*brand) : std::string();
        state.model.clear();
        state.effort.clear();
        state.wanted_mode.clear();
    }
    if (model) state.model = std::move(*model);
    if (effort) state.effort = std::move(*effort);
}

bool adopt_agent(SessionState& state, std::string agent_id, std::string agent_name, std::string agent_brand) noexcept {
    // Compared before agent_id is moved into the state, since afterwards there is no old id left
    // to compare with.
    const bool changed = agent_id != state.agent_id;
    state.agent_id = std::move(agent_id);
    if (!agent_name.empty()) state.agent_name = std::move(agent_name);
    if (changed) {
        // An agent that names no brand, or the same one, keeps the chosen mode; its model and
        // effort are dropped either way.
        if (!agent_brand.empty() && agent_brand != state.brand) {
            state.brand = std::move(agent_brand);
            state.wanted_mode.clear();
        }
        state.model.clear();
        state.effort.clear();
    }
    return changed;
}

void set_agent_model(SessionState& state, std::optional<std::string> model, std::optional<std::string> effort) noexcept {
    if (model) state.model = std::move(*model);
    if (effort) state.effort = std::move(*effort);
}

void set_repository(SessionState& state, std::string board_repo) noexcept { state.board_repo = std::move(board_repo); }

void set_board(SessionState& state, std::string board_id, std::string board_repo) noexcept {
    state.board_id = std::move(board_id);
    state.board_repo = std::move(board_repo);
}

ModeChoice choose_mode(SessionState& state, std::string mode) noexcept {
    // Only the wish is recorded: state.mode stays what the open session runs in, and is returned
    // so the caller can compare the two.
    state.wanted_mode = std::move(mode);
    state.level_override.clear();
    return ModeChoice{!state.session_id.empty(), state.mode};
}

PolicyChoice choose_policy(SessionState& state, std::string level) noexcept {
    state.level = std::move(level);
    state.wanted_mode.clear();
    state.level_override.clear();
    return PolicyChoice{state.brand, Json(state.modes), !state.session_id.empty(), state.mode};
}

void kickoff(SessionState& state, bool task_work, const Json& record, std::string lane_key) noexcept {
    state.purpose = task_work ? "task" : "chat";
    // Only a boolean false counts as a refusal. A record that is no object, lacks the key or holds
    // the text "false" leaves no_worktree off.
    const bool refuses_worktree = record.is_object() && record.contains("worktree") && record["worktree"] == false;
    state.no_worktree = task_work && refuses_worktree;
    state.lane_key = std::move(lane_key);
}

void clear_lane(SessionState& state) noexcept { state.lane_key.clear(); }

void kickoff_run(SessionState& state, std::optional<double> max_rounds, std::optional<double> timeout_min,
                 std::string push) noexcept {
    if (max_rounds) state.max_rounds = round_limit(*max_rounds);
    if (timeout_min) state.timeout_min = *timeout_min;
    state.kickoff_push = std::move(push);
}

void set_level_override(SessionState& state, std::string level) noexcept { state.level_override = std::move(level); }

void clear_kickoff_run(SessionState& state) noexcept {
    state.max_rounds.reset();
    state.timeout_min = 0;
    state.kickoff_push.clear();
    state.level_override.clear();
}

void set_thread_session(SessionState& state, std::string thread_session_id) noexcept {
    state.thread_session_id = std::move(thread_session_id);
}

void busy_on(SessionState& state) noexcept { state.busy = true; }

void busy_off(SessionState& state) noexcept { state.busy = false; }

std::int64_t round_limit(double rounds) noexcept {
    using Limits = std::numeric_limits<std::int64_t>;
    // NaN fails both comparisons below and would reach the cast, where converting it is undefined
    // behaviour.
    if (std::isnan(rounds)) return 0;
    // 2^63 is exact as a double; everything below it in magnitude converts without overflow.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // The largest 64-bit integer, 2^63 - 1, has no exact double, so the bound is 2^63 itself with
    // >=. An input of 1e19 gives 9223372036854775807.
    if (rounds >= kTwoTo63) return Limits::max();
    if (rounds <= -kTwoTo63) return Limits::min();
    // The cast drops the fraction: 2.9 becomes 2 and -2.9 becomes -2.
    return static_cast<std::int64_t>(rounds);
}

}  // namespace vesparol_agent_host::session
