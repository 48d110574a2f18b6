// The agent's permission and form requests as they reach a turn, and the workspace's
// cancellation of a card's run.
#include <optional>
#include <utility>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/stream/cards.hpp"
#include "agent-host/src/turn/turn.hpp"

namespace vesparol_agent_host::turn {

namespace {

// A request naming an agent session other than the one this turn's chat holds is stale.
bool names_other_session(const Json& request, const session::SessionState& snapshot) {
    const Json& named = json_read::at(request, "sessionId");
    if (!named.is_string()) return false;
    const std::string& id = named.get_ref<const std::string&>();
    // Two ids disagree only when both are non-empty text. A request without a session id, or a
    // chat that holds no session yet, passes as current.
    return !id.empty() && !snapshot.session_id.empty() && id != snapshot.session_id;
}

// The option the host picks without the person: a reading tool at once, else what the
// session's permission level grants for its brand.
std::string unasked_option(const Json& request, const session::SessionState& snapshot) {
    std::string option = stream::auto_approve_option(request);
    if (option.empty()) option = stream::level_approval_option(request, session::level_of(snapshot), session::brand_of(snapshot));
    // An empty option means that a person has to decide, and both callers then go on to show a
    // card.
    return option;
}

// The row as the person sees it: its own cid, this turn's stamp and the session's board.
void stamp_request_row(Json& row, Json by, const std::string& board_id) {
    row["cid"] = chat::thread::new_cid();
    row["by"] = std::move(by);
    row["board_id"] = board_id;
}

}  // namespace

// Returns false only for a stale request, and true once the request is answered or its card is in
// the thread. One session snapshot serves the stale check, the approval level and the board.
rt::Task<bool> Turn::on_permission(Json request) {
    // The frame holds the turn alive over the waits below, which a bare `this` would not do.
    auto self = shared_from_this();
    const session::SessionState snapshot = session_->get();
    if (names_other_session(request, snapshot)) co_return false;
    note_activity();
    const std::string request_id = json_read::text_of(json_read::at(request, "requestId"));
    std::string option = unasked_option(request, snapshot);
    if (!option.empty()) {
        auto answering = session_->respond_permission(request_id, std::move(option));
        co_await std::move(answering);
        co_return true;
    }
    Json row = stream::permission_msg(request);
    stamp_request_row(row, stamp(), snapshot.board_id);
    // Copied after stamping and before the row is moved away, so the escalation carries the same
    // cid as the row in the thread.
    Json escalated = row;
    {
        // The scope lets go of the thread's lock before the escalation is awaited.
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        state->rows.push_back(std::move(row));
    }
    mark_rotate();
    auto scheduling = schedule_escalation(std::move(escalated));
    co_await std::move(scheduling);
    thread_->persist();
    publish();
    co_return true;
}

// A tool approval that arrives as a form follows the same unasked rule as a permission request.
// When no option is granted it falls through and is shown as a form card, for which no escalation
// is scheduled here.
rt::Task<bool> Turn::on_elicitation(Json request) {
    auto self = shared_from_this();
    const session::SessionState snapshot = session_->get();
    if (names_other_session(request, snapshot)) co_return false;
    note_activity();
    const std::string request_id = json_read::text_of(json_read::at(request, "requestId"));
    if (std::optional<Json> permission = stream::tool_approval_permission(request)) {
        std::string option = unasked_option(*permission, snapshot);
        if (!option.empty()) {
            Json accept = Json::object();
            accept["action"] = "accept";
            // A form has no option field of its own, so the chosen option travels as "persist" in
            // the accepted content.
            accept["content"] = Json{{"persist", std::move(option)}};
            auto answering = session_->respond_elicitation(request_id, std::move(accept));
            co_await std::move(answering);
            co_return true;
        }
    }
    Json row = stream::elicitation_msg(request);
    // A form that gives no row cannot be put to the person; declining it keeps the agent from
    // waiting for an answer.
    if (row.is_null()) {
        auto declining = session_->respond_elicitation(request_id, Json{{"action", "decline"}});
        co_await std::move(declining);
        co_return true;
    }
    stamp_request_row(row, stamp(), snapshot.board_id);
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        state->rows.push_back(std::move(row));
    }
    mark_rotate();
    thread_->persist();
    publish();
    co_return true;
}

rt::Task<void> Turn::on_run_record(std::string action, Json record) {
    auto self = shared_from_this();
    if (action != "update" || json_read::at(record, "status") != "cancelled") co_return;
    const session::SessionState snapshot = session_->get();
    // Checked before the comparisons, so that a record with empty ids cannot match a chat that has
    // no card or agent.
    if (snapshot.card_id.empty() || snapshot.agent_id.empty()) co_return;
    // Compared as JSON values, so a number never equals the snapshot's text id; a missing key does
    // not match either.
    if (json_read::at(record, "card") != Json(snapshot.card_id)) co_return;
    if (json_read::at(record, "agent") != Json(snapshot.agent_id)) co_return;
    auto stopping = stop();
    co_await std::move(stopping);
}

}  // namespace vesparol_agent_host::turn
