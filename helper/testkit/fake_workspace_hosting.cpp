/*
 * Registers four default handlers on a fake workspace that answer from one shared state: the
 * helper's record, the session call, the agents switch and the job poll. The handlers hold that
 * state by shared pointer, so it outlives the HostingService object if need be. The setters and
 * the PUT handler change it under its mutex, and later requests see the new value. Rechecks are a
 * counter: asking raises it and wakes held polls, and a poll that reports one lowers it.
 */
#include "testkit/fake_workspace_hosting.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vesparol_testkit {

using vesparol_common::json::Json;

struct HostingService::State {
    mutable std::mutex mutex;
    std::condition_variable asked;
    // Kept as JSON because set_agents takes values other than booleans too, and self() sends them
    // on unchanged.
    Json agents = true;
    std::optional<Json> agent_settings;
    std::optional<Json> gemini_key;
    int rechecks = 0;
    std::chrono::milliseconds poll_hold{0};

    // Takes the mutex itself, so a caller must not hold it already: std::mutex is not recursive.
    Json self() const {
        std::lock_guard lock(mutex);
        Json helper = {{"id", "h-local"}, {"name", "Studio Mac"}, {"mode", "personal"}, {"agents", agents}};
        if (agent_settings) helper["agent_settings"] = *agent_settings;
        Json answer = {{"helper", helper}, {"roots", Json::array()}, {"apps", nullptr}};
        if (gemini_key) answer["gemini_key"] = *gemini_key;
        return answer;
    }
};

HostingService::HostingService(FakeWorkspace& workspace, bool agents_on, std::chrono::milliseconds poll_hold)
    : state_(std::make_shared<State>()) {
    state_->agents = agents_on;
    state_->poll_hold = poll_hold;
    auto state = state_;
    workspace.script_default("GET", kSelf, [state](const Recorded&) { return Answer::json(state->self()); });
    FakeWorkspace* fake = &workspace;
    workspace.script_default("POST", kSession, [state, fake](const Recorded&) {
        // The state's lock is taken and released inside agents_on_in, so it is not held while the
        // workspace mints the token.
        if (!(HostingService::agents_on_in(*state)))
            return Answer::json(403, Json{{"detail", {{"code", "agents_off"}, {"message", "Run my agents here is off."}}}});
        return Answer::json(Json{{"token", fake->mint_token("u1")}, {"user", "u1"}});
    });
    workspace.script_default("PUT", kAgents, [state](const Recorded& request) {
        Json body = request.json();
        if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean())
            return detail_message_answer(422, "on must be true or false");
        std::lock_guard lock(state->mutex);
        state->agents = body["on"];
        return Answer::json(Json::object());
    });
    workspace.script_default("GET", kNext, [state](const Recorded&) {
        std::unique_lock lock(state->mutex);
        // The predicate also covers a recheck asked for before this poll came: the count is
        // already above zero and the wait ends at once.
        state->asked.wait_for(lock, state->poll_hold, [&] { return state->rechecks > 0; });
        if (state->rechecks == 0) return Answer::empty(204);
        // With two polls held and one recheck, both wake; the first takes the count from 1 to 0,
        // and the other waits out its time and answers 204.
        --state->rechecks;
        return Answer::json(Json{{"recheck", true}});
    });
}

bool HostingService::agents_on_in(const State& state) {
    std::lock_guard lock(state.mutex);
    // Only a JSON true counts as on; null or the string "true" gives off, and the session call
    // then answers 403.
    return state.agents == Json(true);
}

void HostingService::set_agents(Json value) {
    std::lock_guard lock(state_->mutex);
    state_->agents = std::move(value);
}

void HostingService::set_agent_settings(Json value) {
    std::lock_guard lock(state_->mutex);
    state_->agent_settings = std::move(value);
}

void HostingService::set_gemini_key(Json value) {
    std::lock_guard lock(state_->mutex);
    state_->gemini_key = std::move(value);
}

void HostingService::ask_recheck() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->rechecks;
    }
    state_->asked.notify_all();
}

bool HostingService::agents_on() const { return agents_on_in(*state_); }

}  // namespace vesparol_testkit
