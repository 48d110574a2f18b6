/*
 * Runs a kickoff or automation turn under the limits and permission mode its message asks for,
 * then undoes them. with_kickoff_policy applies the policy, awaits the turn and restores, in that
 * order; the mode to put back travels between the steps as a string, empty when there is nothing
 * to undo. The session's level override is the shared mark: applying sets it, and restoring
 * changes the mode only if it is still there. A mode that cannot be set does not stop the turn; it
 * is logged and told to the person as a notice.
 */
#include "agent-host/src/policy.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "agent-host/src/i18n.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/tools/brands.hpp"

namespace vesparol_agent_host::policy {

using json_read::at;
using json_read::text_of;

rt::Task<void> notice(std::shared_ptr<chat::thread::Thread> thread, std::string text) {
    chat::thread::Json row = chat::thread::Json::object();
    row["role"] = "notice";
    row["content"] = std::move(text);
    auto state = co_await thread->lock();
    state->rows.push_back(std::move(row));
}

namespace {

// A count the run takes: a whole number above 0.
std::optional<double> run_count(const Json& value) {
    // Accepts 5 and 5.0; refuses 0, -1, 2.5 and the text "5".
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number) || number <= 0 || std::trunc(number) != number) return std::nullopt;
    return number;
}

void say(const KickoffRun& run, std::string_view line) {
    if (run.log) run.log(line);
    else log_line(line);
}

}  // namespace

rt::Task<std::string> apply_kickoff_policy(Json message, KickoffRun run) {
    const std::optional<double> rounds = run_count(at(message, "max_rounds"));
    const std::optional<double> timeout = run_count(at(message, "timeout_min"));
    std::string push = text_of(at(message, "kickoff_push"));
    // Comes before the mode is looked at, so the limits hold on every early return below. A
    // missing or refused count is passed on as none.
    run.session->with([&](session::SessionState& state) { session::kickoff_run(state, rounds, timeout, std::move(push)); });

    const std::string asked = text_of(at(message, "mode"));
    std::string level;
    if (asked == "autonomous" || asked == "accept_edits") level = asked;
    // A bare "ask" counts as no wish at all; it needs a truthy "mode_set" beside it. An unknown
    // mode is ignored likewise.
    if (asked == "ask" && vesparol_common::json::truthy(at(message, "mode_set"))) level = asked;
    if (level.empty()) co_return std::string{};

    run.session->with([&](session::SessionState& state) { session::set_level_override(state, level); });
    // Taken after the override is set and before any mode change, so `snapshot.mode` is still the
    // mode to return to.
    const session::SessionState snapshot = run.session->get();
    const brands::PolicyMode granted = brands::resolve_policy_mode(run.brand, level, Json(snapshot.modes));
    if (granted.mode.empty()) co_return std::string{};
    // The brand may grant another level than the one asked for; the person is told, and the run
    // goes on with what was granted.
    if (granted.level != level) {
        auto noting = notice(run.thread, i18n::t(run.locale, "card_chat.kickoff.mode_degraded"));
        co_await std::move(noting);
    }
    // A mode that stays is set as the session's policy, and the empty result keeps the restore
    // from undoing it after the turn.
    if (vesparol_common::json::truthy(at(message, "mode_stays"))) {
        auto setting = run.session->set_policy(level);
        auto set = co_await std::move(setting);
        if (!set) {
            say(run, fmt::format("agent host: the queue's permission level failed: {}", set.error()));
            auto noting = notice(run.thread, i18n::t(run.locale, "card_chat.kickoff.mode_failed"));
            co_await std::move(noting);
        }
        co_return std::string{};
    }
    if (granted.mode == snapshot.mode) co_return std::string{};
    std::string restore = snapshot.mode;
    // With no current mode known, the run goes back to the brand's own mode for "ask".
    if (restore.empty()) restore = text_of(at(at(at(brands::table(), "policy_mode_map"), run.brand), "ask"));
    auto applying = run.session->apply_mode(granted.mode);
    auto applied = co_await std::move(applying);
    if (!applied) {
        say(run, fmt::format("agent host: kickoff permission mode failed: {}", applied.error()));
        auto noting = notice(run.thread, i18n::t(run.locale, "card_chat.kickoff.mode_failed"));
        co_await std::move(noting);
        // The switch failed, so there is no mode to put back.
        co_return std::string{};
    }
    co_return restore;
}

rt::Task<void> restore_kickoff_policy(KickoffRun run, std::string restore) {
    const session::SessionState snapshot = run.session->get();
    // The state is read afresh after the turn: if the override was cleared meanwhile, the mode is
    // left as it now stands.
    if (!restore.empty() && !snapshot.level_override.empty()) {
        auto applying = run.session->apply_mode(restore);
        auto applied = co_await std::move(applying);
        if (!applied) {
            say(run, fmt::format("agent host: kickoff permission mode restore failed: {}", applied.error()));
            // When the old mode cannot be put back, the session is reset instead.
            auto resetting = run.session->reset();
            co_await std::move(resetting);
        }
    }
    // Runs on every path above, so the limits are cleared even when no mode was changed.
    run.session->with([](session::SessionState& state) { session::clear_kickoff_run(state); });
}

rt::Task<turn::Outcome> with_kickoff_policy(Json message, KickoffRun run, rt::Task<turn::Outcome> turn) {
    const bool work = vesparol_common::json::truthy(at(message, "kickoff")) ||
                      vesparol_common::json::truthy(at(message, "automation"));
    if (!work) co_return co_await std::move(turn);
    // `run` is copied here because the restore needs it again after the turn.
    auto applying = apply_kickoff_policy(message, run);
    std::string restore = co_await std::move(applying);
    turn::Outcome outcome = co_await std::move(turn);
    auto restoring = restore_kickoff_policy(std::move(run), std::move(restore));
    co_await std::move(restoring);
    co_return outcome;
}

}  // namespace vesparol_agent_host::policy
