// A message written while the agent works, steered into the running turn.
//
// The message is claimed before it is placed: the other computers would otherwise take it
// after their rank wait as a message nobody answers, and the agent would hear it twice. A
// message claimed here that the agent did not take stays claimed and is answered after the
// running turn, with the messages held back meanwhile.
#include <fmt/format.h>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/relay/steps.hpp"

namespace vesparol_agent_host::relay {

using json_read::at;

rt::Task<void> Chat::Steps::mark_placed(std::shared_ptr<Chat> chat, std::string record) {
    // Written into the record's "extra" as read now, like the follow-up marks: the person's
    // message is not this computer's row to write whole.
    auto reading = chat->ctx_->api().message(record);
    auto read = co_await std::move(reading);
    if (!read) {
        chat->log(fmt::format("agent host: a steered message could not be marked placed: {}", read.error()));
        co_return;
    }
    Json extra = at(*read, "extra").is_object() ? at(*read, "extra") : Json::object();
    if (json_read::text_of(at(at(extra, "relay_claim"), "device")) != chat->ctx_->device()) co_return;
    extra["placement"] = "placed";
    auto writing = chat->ctx_->api().update_message(record, Json{{"extra", std::move(extra)}});
    auto wrote = co_await std::move(writing);
    if (!wrote) chat->log(fmt::format("agent host: a steered message could not be marked placed: {}", wrote.error()));
}

rt::Task<bool> Chat::Steps::steer_claimed(std::shared_ptr<Chat> chat, Json message) {
    const std::string cid = chat::thread::cid_of(message);
    {
        std::lock_guard lock(chat->relay_mutex_);
        if (chat->relay_.acked.contains(cid)) {
            chat->relay_.in_flight.erase(cid);
            co_return true;
        }
        // Another attempt has it in hand.
        if (!chat->relay_.taking.insert(cid).second) co_return true;
    }
    auto claiming = claim_group(chat, std::vector<Json>{message}, "");
    std::vector<ClaimTry> tries = co_await std::move(claiming);
    ClaimTry one = tries.empty() ? ClaimTry(cid) : std::move(tries.front());
    if (one.result != Claim::Won) {
        {
            std::lock_guard lock(chat->relay_mutex_);
            chat->relay_.taking.erase(cid);
            if (one.result == Claim::Lost) {
                chat->relay_.in_flight.erase(cid);
                chat->relay_.claim_retry.erase(cid);
            }
        }
        if (one.result == Claim::Uncertain) retry_later(chat, cid);
        co_return true;
    }
    {
        // The record has the claim; the row says so too, so that no attempt takes it meanwhile.
        auto locking = chat->thread_->lock();
        auto state = co_await std::move(locking);
        if (Json* row = state->find_mut(cid)) {
            (*row)["relay_claim"] = one.claim;
            row->erase("queued");
            row->erase("relay_context");
            if (!one.record.empty()) state->mark_stored(cid);
        }
    }
    auto steering = chat->turn_->steer(message);
    const bool placed = co_await std::move(steering);
    if (placed) {
        auto acking = ack(chat, std::vector<ClaimTry>{one}, true);
        co_await std::move(acking);
        if (!one.record.empty()) {
            auto marking = mark_placed(chat, one.record);
            co_await std::move(marking);
        }
        std::lock_guard lock(chat->relay_mutex_);
        chat->relay_.taking.erase(cid);
        co_return true;
    }
    {
        std::lock_guard lock(chat->relay_mutex_);
        chat->relay_.taking.erase(cid);
        chat->relay_.in_flight.insert(cid);
    }
    // The running answer may have ended while the agent was asked: its catch-up ran before
    // this message was its to take.
    if (!chat->busy()) {
        auto catching = chat->catch_up();
        co_await std::move(catching);
    }
    co_return true;
}

}  // namespace vesparol_agent_host::relay
