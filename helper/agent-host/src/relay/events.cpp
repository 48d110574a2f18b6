// Message events from the workspace's realtime stream: merged into the chat's thread, the
// person's decisions on the agent's live cards taken out and given to the agent, and new user
// messages sent on to be taken.
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/relay/steps.hpp"

namespace vesparol_agent_host::relay {

using json_read::at;
using json_read::text_of;
namespace json = vesparol_common::json;

bool consume(const Json& incoming, const Json& local, std::vector<Wish>& wishes) {
    const bool pending = json::truthy(at(at(local, "state"), "request_id"));
    if (!pending || !json::truthy(at(local, "acp"))) return false;
    const Json& kind = at(local, "kind");
    if (kind == Json("ask")) {
        const Json& reply = at(incoming, "remote_answer");
        if (!json::truthy(reply) || json::truthy(at(local, "decided"))) return true;
        const Json& answers = at(reply, "answers");
        wishes.push_back(Wish{Wish::Answer{text_of(at(local, "cid")), answers.is_null() ? std::nullopt : std::optional<Json>(answers)}});
        return true;
    }
    if (kind == Json("approval")) {
        const std::string choice = text_of(at(incoming, "remote_choice"));
        if (choice.empty() || json::truthy(at(local, "decided"))) return true;
        wishes.push_back(Wish{Wish::Permission{chat::thread::cid_of(local), relay_core::map_remote_choice(choice)}});
        return true;
    }
    return false;
}

rt::Task<void> Chat::on_message_event(std::string action, Json record) {
    auto self = arc();
    // A person's message whose record lost this computer's claim: another computer's
    // follow-up marks, written from a read older than a claim, take the claim away with them,
    // and a claim whose write was answered late may land after this computer read its own
    // back and took the message.
    const Json& extra = at(record, "extra");
    const std::string claimer = text_of(at(at(extra, "relay_claim"), "device"));
    const bool unclaimed = action == "update" && at(record, "role") == Json("user") && claimer != ctx_->device() &&
                           !json::truthy(at(extra, "relay_withdrawn"));
    // The hook runs under the thread's lock; the wishes are given to the agent after it.
    auto wishes = std::make_shared<std::vector<Wish>>();
    auto merging = thread_->handle_remote_message(
        std::move(action), std::move(record),
        [wishes](const Json& incoming, const Json& local) { return consume(incoming, local, *wishes); });
    const chat::thread::Remote merged = co_await std::move(merging);
    for (Wish& wish : *wishes) {
        if (auto* permission = std::get_if<Wish::Permission>(&wish.value)) {
            auto resolving = turn_->resolve_permission(permission->cid, permission->choice);
            co_await std::move(resolving);
        } else if (auto* answer = std::get_if<Wish::Answer>(&wish.value)) {
            auto resolving = turn_->resolve_ask(answer->cid, answer->answers);
            co_await std::move(resolving);
        }
        thread_->persist();
    }
    if (unclaimed && merged.kind == chat::thread::Remote::Kind::Changed && !merged.cid.empty()) {
        bool answered_here = false;
        {
            std::lock_guard lock(relay_mutex_);
            answered_here = relay_.acked.contains(merged.cid);
        }
        // A message this computer claimed and answers would look free to the others, who
        // would answer it again, and the computer whose late claim landed would settle its
        // doubt as a win: the claim is written back at once.
        if (answered_here) {
            auto writing = Steps::write_back(self, merged.cid);
            co_await std::move(writing);
        }
        co_return;
    }
    if (merged.kind != chat::thread::Remote::Kind::Added) co_return;
    std::optional<Json> message;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        if (const Json* row = state->find(merged.cid)) message = *row;
    }
    if (!message || at(*message, "role") != Json("user")) co_return;
    {
        std::lock_guard lock(relay_mutex_);
        relay_.in_flight.insert(merged.cid);
    }
    attempt_later(std::move(*message), std::nullopt);
}

}  // namespace vesparol_agent_host::relay
