/*
 * Turns the setup status into what the presence entry and the session opener are given. `models_`
 * and `modes_` carry over from tick to tick and nothing here erases from them, so a brand's lists
 * outlast the session that reported them. Model lists have two sources: live sessions, which
 * overwrite, and refreshes, which fill only gaps. A refresh runs as a spawned task and leaves its
 * list in `refreshed_`, from where a tick's `take_refreshed` picks it up.
 */
#include "agent-host/src/host/presence_task.hpp"

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/env.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/setup/opener.hpp"
#include "agent-host/src/setup/status.hpp"
#include "agent-host/src/tools/brands.hpp"

namespace vesparol_agent_host::host {

using json_read::at;

namespace {

// The brands whose model lists only an adapter can tell, refreshed in this order.
constexpr std::string_view kRefreshedBrands[] = {"codex", "grok"};

}  // namespace

void live_lists(const Json& status, ModelLists& models, Json& modes) {
    const Json& sessions = at(status, "sessions");
    if (!sessions.is_array()) return;
    for (const Json& session : sessions) {
        // A session's own brand wins over the status's; "claude" stands in when neither is a
        // string.
        std::string brand = "claude";
        if (at(session, "brand").is_string())
            brand = at(session, "brand").get<std::string>();
        else if (at(status, "brand").is_string())
            brand = at(status, "brand").get<std::string>();
        std::vector<std::string> ids = brands::base_model_ids(at(at(session, "models"), "availableModels"));
        // An empty list leaves the earlier one in place, so a session that reports no models
        // doesn't wipe what is known.
        if (!ids.empty()) models.insert_or_assign(brand, std::move(ids));
        const Json& available = at(at(session, "modes"), "availableModes");
        if (available.is_array() && !available.empty()) {
            const Json& current = at(at(session, "modes"), "currentModeId");
            Json surface = Json::object();
            surface["modes"] = available;
            surface["mode_current"] = current.is_string() ? current : Json("");
            modes[brand] = std::move(surface);
        }
    }
}

PresenceTask::PresenceTask(Parts parts)
    : parts_(std::move(parts)),
      refreshed_(parts_.refreshed ? parts_.refreshed : std::make_shared<agent::LearntModels>()) {}

rt::Task<Json> PresenceTask::read_status() {
    if (parts_.status) co_return co_await parts_.status();
    co_return co_await setup::status(parts_.env, parts_.manager, false);
}

void PresenceTask::refresh_models(const Json& states) {
    for (std::string_view brand_view : kRefreshedBrands) {
        const std::string brand(brand_view);
        if (at(states, brand) != "connected" || models_.contains(brand)) continue;
        const presence::Instant now = parts_.monotonic();
        auto last = last_refresh_.find(brand);
        // A spacing that is exactly used up still holds the refresh back.
        if (last != last_refresh_.end() && now - last->second <= parts_.timings.refresh_spacing) continue;
        // Noted before the refresh starts, so one that brings no list is spaced like any other
        // instead of being repeated each tick.
        last_refresh_.insert_or_assign(brand, now);
        const env::ToolBins bins = parts_.env->settings().bins;
        parts_.manager->set_adapter_overrides(bins.claude_acp, bins.codex_acp, bins.antigravity_acp, bins.cursor_cli,
                                              bins.grok_cli);
        parts_.spawn(parts_.manager->learn_models(brand, refreshed_));
    }
}

// Refresh tasks share these lists, hence the lock. A brand already in `models_` keeps its list.
void PresenceTask::take_refreshed() {
    std::lock_guard lock(refreshed_->mutex);
    for (const auto& [brand, ids] : refreshed_->lists)
        if (!models_.contains(brand)) models_.emplace(brand, ids);
}

void PresenceTask::feed_opener() const {
    for (const auto& [brand, ids] : models_) parts_.opener->set_models_live(brand, ids);
}

rt::Task<void> PresenceTask::tick() {
    Json status = co_await read_status();
    // The live lists go in first: a brand they cover needs no refresh, and `status` is still whole
    // here, before it is moved into `publish`.
    live_lists(status, models_, modes_);
    const Json states = presence::brand_states_from_status(status);
    refresh_models(states);
    take_refreshed();
    feed_opener();
    Json models = Json::object();
    for (const auto& [brand, ids] : models_) models[brand] = ids;
    auto publishing = parts_.presence->publish(std::move(status), std::move(models), modes_);
    const bool pull = co_await std::move(publishing);
    if (pull && parts_.pull) parts_.spawn(parts_.pull());
}

}  // namespace vesparol_agent_host::host
