// The session handles' runtime over the manager: steering, cancelling with sub-agents,
// answering the agents' permission requests and questions, and whether a session is held.

#include "agent-host/src/agent/manager.hpp"

namespace vesparol_agent_host::agent {

namespace {

constexpr std::string_view kNoPermission = "no pending permission request with that id";
constexpr std::string_view kNoQuestion = "no pending question with that id";
constexpr std::string_view kPermissionInSeveral =
    "that permission request is open in more than one coding tool - answer it from its chat";
constexpr std::string_view kQuestionInSeveral =
    "that question is open in more than one coding tool - answer it from its chat";

Json session_only(const std::string& live_id) { return Json{{"sessionId", live_id}}; }

}  // namespace

// The request names the session by live_id, not by the host's id: after a reopening the adapter
// knows it only under the new one. A failure to reach the session is returned before anything is
// sent.
rt::Task<std::expected<Json, std::string>> AgentManager::steer(std::string id, std::string text) {
    auto reaching = live_session(id);
    auto reached = co_await std::move(reaching);
    if (!reached) co_return std::unexpected(reached.error());
    Json params = Json::object();
    params["sessionId"] = reached->live_id;
    params["prompt"] = Json::array({Json{{"type", "text"}, {"text", text}}});
    params["_meta"] = Json{{"steering", {{"idleBehavior", "promptRequired"}}}};
    auto steering = reached->runtime->request("_session/steering", std::move(params), timings_.steering);
    co_return co_await std::move(steering);
}

// The session's own cancel goes out first and its outcome is the one returned. The sub-agents are
// cancelled even when it failed, and their results are not looked at.
rt::Task<std::expected<void, std::string>> AgentManager::cancel(std::string id) {
    auto reaching = live_session(id);
    auto reached = co_await std::move(reaching);
    if (!reached) co_return std::unexpected(reached.error());
    auto cancelling = reached->runtime->notify("session/cancel", session_only(reached->live_id));
    auto cancelled = co_await std::move(cancelling);
    // Read only after the parent's cancel has gone out, so a sub-agent linked in the meantime is
    // included. The list is a copy, so children_mutex_ is not held across the awaits below.
    // Children are addressed by their own ids on the parent's adapter.
    for (const auto& child : live_children(id)) {
        auto child_cancel = reached->runtime->notify("session/cancel", session_only(child));
        co_await std::move(child_cancel);
    }
    co_return cancelled;
}

// Serves callers that know a request id but no session. It holds the state lock while it asks the
// adapters, and hands out a shared pointer, so the runtime outlives the lock.
rt::Task<std::expected<std::shared_ptr<runtime::Runtime>, std::string>> AgentManager::find_open(std::string request_id,
                                                                                                 bool question) {
    auto lock = co_await lock_state();
    std::vector<std::shared_ptr<runtime::Runtime>> open;
    auto look = [&](const Connection& connection) {
        if (!connection.runtime || !connection.runtime->is_alive()) return;
        auto ids = question ? connection.runtime->pending_elicitations() : connection.runtime->pending_permissions();
        if (std::find(ids.begin(), ids.end(), request_id) != ids.end()) open.push_back(connection.runtime);
    };
    for (const auto& [key, connection] : lock->connections) look(connection);
    // Adapters being retired are asked too, since a prompt may still be running on one and waiting
    // for this very answer.
    for (const auto& [generation, connection] : lock->retiring) look(connection);
    if (open.empty()) co_return std::unexpected(std::string(question ? kNoQuestion : kNoPermission));
    // Adapters number their requests independently of one another, so two may have the same id
    // open. Picking one could answer the wrong question, so the caller is told to use the chat
    // instead.
    if (open.size() > 1) co_return std::unexpected(std::string(question ? kQuestionInSeveral : kPermissionInSeveral));
    co_return open.front();
}

// Finds the adapter that gets the answer and the sessions the answer may belong to. An empty `id`
// searches all adapters and sets no scope; otherwise the session itself leads to its adapter.
rt::Task<std::expected<AgentManager::Answering, std::string>> AgentManager::answering(std::string id,
                                                                                    std::string request_id,
                                                                                    bool question) {
    if (id.empty()) {
        auto finding = find_open(std::move(request_id), question);
        auto found = co_await std::move(finding);
        if (!found) co_return std::unexpected(found.error());
        co_return Answering{*found, std::nullopt};
    }
    auto reaching = live_session(id);
    auto reached = co_await std::move(reaching);
    if (!reached) co_return std::unexpected(reached.error());
    // The scope holds the host's id, the adapter's ids and aliases for it, and its sub-agents,
    // because a sub-agent's request is shown in this chat and answered from it.
    co_return Answering{reached->runtime, answer_scope(id)};
}

rt::Task<std::expected<void, std::string>> AgentManager::respond_permission(std::string id, std::string request_id,
                                                                            std::optional<std::string> option_id) {
    // `request_id` is copied here, not moved, because the answer itself needs it again below.
    auto finding = answering(std::move(id), request_id, false);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(found.error());
    auto answer = found->runtime->respond_permission(std::move(request_id), std::move(option_id), std::move(found->scope));
    co_return co_await std::move(answer);
}

rt::Task<std::expected<void, std::string>> AgentManager::respond_elicitation(std::string id, std::string request_id,
                                                                             Json answer) {
    // The same path as for permissions; `true` makes the search look through pending questions and
    // choose the texts about questions.
    auto finding = answering(std::move(id), request_id, true);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(found.error());
    auto answering_it = found->runtime->respond_elicitation(std::move(request_id), std::move(answer), std::move(found->scope));
    co_return co_await std::move(answering_it);
}

// More than a query: a record that is neither live nor loadable can't be used again, so it is
// dropped on the way and reported as not held. A parked record that can be loaded still counts as
// held.
rt::Task<bool> AgentManager::holds(std::string id) {
    auto lock = co_await lock_state();
    auto found = lock->sessions.find(id);
    if (found == lock->sessions.end()) co_return false;
    if (!is_live(*lock, found->second) && !found->second.can_load) {
        // The returned close can be ignored: the record has just failed is_live, and
        // close_in_process puts the same tests to the connection, so there is none to send.
        drop_session(*lock, id);
        co_return false;
    }
    co_return true;
}

}  // namespace vesparol_agent_host::agent
