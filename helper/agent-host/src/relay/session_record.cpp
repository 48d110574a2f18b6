// The chat's reaction to its session record: it takes up the agent and tuning the person
// chose, notices when its own heartbeat or published state went stale, and carries out the
// stop, fresh-start and configuration requests addressed to this computer.
#include <algorithm>

#include <fmt/format.h>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/tools/brands.hpp"

namespace vesparol_agent_host::relay {

using json_read::at;
using json_read::text_of;
namespace json = vesparol_common::json;

namespace {

// An exact match, so an empty list accepts nothing and the wish is left unset by the callers.
bool tuning_listed(const std::vector<std::string>& options, const std::string& value) {
    return std::ranges::find(options, value) != options.end();
}

}  // namespace

// Takes in one session record in a fixed order: the agent first, then its tuning, then the
// requests on the record. Tuning depends on the agent's brand, so it cannot come before the agent.
rt::Task<void> Chat::on_session(Json record) {
    auto self = arc();
    const Json& backend = at(record, "backend");
    if (backend.is_object()) {
        auto adopting = adopt_agent(backend);
        co_await std::move(adopting);
        const std::string id = text_of(at(record, "id"));
        bool fresh_id = false;
        {
            std::lock_guard lock(relay_mutex_);
            // Tuning is restored once per run of the same id: records "a", "a", "b" restore on the
            // first and the third. A record without a backend object does not set the id, so the
            // restore waits for one that has it.
            fresh_id = relay_.record_id != id;
            relay_.record_id = id;
        }
        if (fresh_id) {
            auto restoring = restore_tuning(backend);
            co_await std::move(restoring);
        }
    }
    // The record is moved only now, since backend refers into it until here.
    auto reacting = on_session_record(std::move(record));
    co_await std::move(reacting);
}

// Switches the session to the agent named in the backend. Without an agent name, or with a kind
// other than "acp" or "model", nothing changes; a missing kind is accepted.
rt::Task<void> Chat::adopt_agent(Json backend) {
    auto self = arc();
    const std::string agent = text_of(at(backend, "agent"));
    if (agent.empty()) co_return;
    const Json& kind = at(backend, "kind");
    if (kind.is_string() && kind != Json("acp") && kind != Json("model")) co_return;
    // An agent absent from the known list is ignored. While the list itself is not known, the name
    // is taken on trust.
    if (auto known = ctx_->agents()) {
        if (std::ranges::none_of(*known, [&](const Json& one) { return at(one, "id") == Json(agent); })) co_return;
    }
    const std::string name = ctx_->name_of(agent);
    std::string brand;
    if (auto record = ctx_->agent(agent)) brand = brands::run_brand(*record, "");
    const bool changed = session_->with(
        [&](session::SessionState& state) { return session::adopt_agent(state, agent, name, brand); });
    // Records repeat the same agent many times; stopping here keeps such a repeat from resetting a
    // running session.
    if (!changed) co_return;
    const std::string current = session_->get().brand;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    // Values the adopted brand does not list stay unset, so a model left over from another brand
    // is not carried along.
    if (const Json& wanted = at(backend, "model"); wanted.is_string() && tuning_listed(model_options(current), wanted.get<std::string>()))
        model = wanted.get<std::string>();
    if (const Json& wanted = at(backend, "effort"); wanted.is_string() && tuning_listed(brands::efforts(current), wanted.get<std::string>()))
        effort = wanted.get<std::string>();
    session_->with([&](session::SessionState& state) { session::set_agent_model(state, model, effort); });
    // A session that is already open began under the earlier agent. It is reset after the new
    // model and effort are in the state, so what opens next finds them.
    if (!session_->get().session_id.empty()) {
        auto resetting = session_->reset();
        co_await std::move(resetting);
    }
}

// Brings the session in line with the level, model and effort stored on the record. Only kind
// "acp" counts here, and a missing kind does not pass, unlike in adopt_agent.
rt::Task<void> Chat::restore_tuning(Json backend) {
    auto self = arc();
    if (at(backend, "kind") != Json("acp")) co_return;
    bool configured = false;
    {
        std::lock_guard lock(relay_mutex_);
        // config_at is set once a mode or level request has been taken up in this run. That choice
        // is newer than the stored level, which must then not be put over it.
        configured = relay_.config_at.has_value();
    }
    const std::string level = text_of(at(backend, "level"));
    if (!configured && !level.empty() && level != session_->get().level) {
        auto setting = session_->set_policy(level);
        auto set = co_await std::move(setting);
        if (!set) log(fmt::format("agent host: the thread's permission level failed: {}", set.error()));
    }
    const session::SessionState snapshot = session_->get();
    const std::string model = text_of(at(backend, "model"));
    std::string brand;
    // The brand comes from the agent and the stored model if possible, then from the record, then
    // from the session as it stands.
    if (auto agent = ctx_->agent(snapshot.agent_id)) brand = brands::run_brand(*agent, model);
    if (brand.empty()) brand = text_of(at(backend, "brand"));
    if (brand.empty()) brand = snapshot.brand;
    const std::vector<std::string> options = model_options(brand);
    std::string chosen;
    // With options "a" and "b", a stored "b" is kept, while "c" or no model at all gives "a". With
    // no options the choice stays empty and the model is not touched.
    if (!model.empty() && tuning_listed(options, model)) chosen = model;
    else if (!options.empty()) chosen = options.front();
    std::optional<std::string> effort;
    if (const Json& wanted = at(backend, "effort"); wanted.is_string() && tuning_listed(brands::efforts(brand), wanted.get<std::string>()))
        effort = wanted.get<std::string>();
    const bool model_changed = !chosen.empty() && chosen != snapshot.model;
    const bool effort_changed = effort && *effort != snapshot.effort;
    // The brand goes first, since the model and effort chosen above come from that brand's lists.
    if (!brand.empty() && brand != snapshot.brand) {
        auto switching = set_config(brand, std::nullopt, std::nullopt);
        co_await std::move(switching);
    }
    // A changed model takes the effort along in the same call; the other branch is for an effort
    // that changed alone.
    if (model_changed) {
        auto configuring = set_config(std::nullopt, chosen, effort);
        co_await std::move(configuring);
    } else if (effort_changed) {
        auto configuring = set_config(std::nullopt, std::nullopt, effort);
        co_await std::move(configuring);
    }
}

// Compares the record with what this computer last wrote and carries out the requests on it. Each
// part only notes that a stamp is due, and one stamp at the end covers them all.
rt::Task<void> Chat::on_session_record(Json record) {
    auto self = arc();
    auto naming = thread_->session_id();
    const std::string session_id = co_await std::move(naming);
    const bool own = !session_id.empty() && at(record, "id") == Json(session_id);
    const std::int64_t now = ctx_->now_ms();
    bool wants_stamp = false;

    const Json& relay_state = at(record, "relay_state");
    if (own && !json::truthy(relay_state)) {
        std::lock_guard lock(relay_mutex_);
        // The record lost a state this computer had published. Forgetting the last text makes
        // do_stamp see its state as changed and write it again.
        if (!relay_.stamped_state.empty()) {
            relay_.stamped_state.clear();
            wants_stamp = true;
        }
    }
    const Json& seen_text = at(record, "relay_seen");
    // A missing or unreadable time counts as 0, which makes the heartbeat look as old as the clock
    // itself and asks for a stamp.
    const std::int64_t seen = seen_text.is_string() ? chat::thread::ms_of(seen_text.get<std::string>()).value_or(0) : 0;
    if (own && now - seen >= ctx_->timings().heartbeat_mark.count()) wants_stamp = true;

    const Json& backend = at(record, "backend");
    const bool mine = at(backend, "kind") == Json("acp") && at(backend, "device") == Json(ctx_->device());

    if (mine && own && json::truthy(at(relay_state, "turn"))) {
        auto asking = turn_->status();
        auto status = co_await std::move(asking);
        // The record speaks of a turn that is not running here, as after a restart. The state is
        // kept so that do_stamp can write it back with the turn set to null.
        if (!status) {
            std::lock_guard lock(relay_mutex_);
            relay_.kept_state = relay_state;
            wants_stamp = true;
        }
    }

    const Json& control = at(record, "relay_control");
    const std::string control_at = text_of(at(control, "at"));
    if (mine && own && control.is_object() && !control_at.empty()) {
        bool fresh = false;
        {
            std::lock_guard lock(relay_mutex_);
            // The request's time serves as its identity, so a record that arrives again with the
            // same time does not stop or restart twice.
            if (control_at != relay_.control_at) {
                relay_.control_at = control_at;
                // Set for requests that are too old as well, so that the next stamp clears them;
                // only the action depends on freshness. An unreadable time is never fresh.
                relay_.control_done = true;
                wants_stamp = true;
                const auto asked = chat::thread::ms_of(control_at);
                fresh = asked && now - *asked < ctx_->limits().control_fresh_ms;
            }
        }
        if (fresh) {
            const Json& action = at(control, "action");
            if (action == Json("stop")) {
                // The turn is passed as an argument, not captured: a coroutine keeps its
                // parameters in its frame, while captures would die with the temporary lambda.
                spawn([](std::shared_ptr<turn::Turn> turn) -> rt::Task<void> {
                    auto stopping = turn->stop();
                    co_await std::move(stopping);
                }(turn_));
            } else if (action == Json("fresh")) {
                spawn([](std::shared_ptr<Chat> chat) -> rt::Task<void> {
                    auto starting = chat->start_fresh();
                    co_await std::move(starting);
                }(self));
            }
        }
    }

    const Json& config = at(record, "relay_config");
    if (mine && config.is_object()) {
        const auto asked = at(config, "at").is_string() ? chat::thread::ms_of(text_of(at(config, "at"))) : std::nullopt;
        // Too old to apply, but still marked done so that it is cleared. A request with no
        // readable time is not judged by age and goes on to the branch below.
        if (asked && now - *asked > ctx_->timings().config_age.count()) {
            std::lock_guard lock(relay_mutex_);
            relay_.config_done = true;
            wants_stamp = true;
        } else {
            const std::string at_text = text_of(at(config, "at"));
            {
                std::lock_guard lock(relay_mutex_);
                const bool fresh = !relay_.config_at || *relay_.config_at != at_text;
                std::string mode = fresh ? text_of(at(config, "mode")) : std::string{};
                std::string level = fresh ? text_of(at(config, "level")) : std::string{};
                // Mode and level are taken once per request time; config_at remembers it only if
                // one of them was given.
                if (!mode.empty() || !level.empty()) {
                    relay_.config_at = at_text;
                } else {
                    // A mode or level still waiting to be applied is carried over. If mode "x" is
                    // pending and a request with only a model arrives, the new pending entry holds
                    // both.
                    std::optional<Cfg> previous = std::exchange(relay_.pending, std::nullopt);
                    if (previous) {
                        mode = previous->mode;
                        level = previous->level;
                    }
                }
                Cfg next{std::move(mode), std::move(level), std::nullopt, std::nullopt};
                // Left unset when the field is missing, which differs from an empty string that
                // was sent.
                if (at(config, "model").is_string()) next.model = text_of(at(config, "model"));
                if (at(config, "effort").is_string()) next.effort = text_of(at(config, "effort"));
                relay_.pending = std::move(next);
            }
            spawn([](std::shared_ptr<Chat> chat) -> rt::Task<void> {
                auto applying = chat->try_apply_cfg();
                co_await std::move(applying);
            }(self));
        }
    }

    if (wants_stamp) stamp_later();
}

// Resets the session, leaves a notice in the thread and then catches up. If the chat is already
// answering, the exchange finds the flag set and nothing is done.
rt::Task<void> Chat::start_fresh() {
    auto self = arc();
    if (answering_.exchange(true)) co_return;
    auto resetting = session_->reset();
    co_await std::move(resetting);
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        state->rows.push_back(fresh_notice());
    }
    thread_->persist();
    // Lowered before catch_up, which would otherwise meet a chat that this method itself holds
    // busy.
    answering_.store(false);
    auto catching = catch_up();
    co_await std::move(catching);
}

}  // namespace vesparol_agent_host::relay
