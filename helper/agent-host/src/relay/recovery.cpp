// What a crashed, restarted or vanished computer left behind: messages it claimed and never
// answered, and messages that arrived while nobody beat the thread. Each heartbeat looks
// again, so a message whose event was lost or whose claimer went away is still answered.
#include <algorithm>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/relay/steps.hpp"

namespace vesparol_agent_host::relay {

using json_read::at;
using json_read::text_of;

rt::Task<void> Chat::recheck() {
    auto self = arc();
    // Whose claims were left behind is judged against the live computers as they are now,
    // read again only for a thread where another computer's claim waits for its answer: an
    // idle chat's heartbeat makes no call for it.
    bool others_open = false;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        for (auto row = state->rows.rbegin(); row != state->rows.rend() && !relay_core::answers_before(*row); ++row) {
            const std::string claimer = text_of(at(at(*row, "relay_claim"), "device"));
            others_open = others_open || (!claimer.empty() && claimer != ctx_->device());
        }
    }
    std::optional<std::vector<Json>> live = ctx_->live_peers();
    if (others_open || !live) {
        auto listing = ctx_->peers();
        live = co_await std::move(listing);
    }
    std::vector<Json> waiting;
    std::vector<std::string> settle;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        const Json& backend = state->session ? at(*state->session, "backend") : json_read::null_value();
        const Json& seen = state->session ? at(*state->session, "relay_seen") : json_read::null_value();
        const std::int64_t now = ctx_->now_ms();
        const std::vector<std::size_t> found =
            relay_core::waiting_messages(state->rows, backend, seen, ctx_->device(), ctx_->started_ms(), now,
                                         relay_core::live_of(live), ctx_->limits());
        std::lock_guard lock(relay_mutex_);
        for (std::size_t index : found) {
            const Json& row = state->rows[index];
            const std::string cid = chat::thread::cid_of(row);
            if (relay_.taking.contains(cid) || relay_.acked.contains(cid)) continue;
            // Kickoffs come from the pull, which asks the service; here only one this computer
            // claimed in an earlier run and never finished.
            if (!relay_core::kickoff_of(row).empty()) {
                const bool own_claim = text_of(at(at(row, "relay_claim"), "device")) == ctx_->device();
                if (!own_claim || !relay_core::orphaned(state->rows, index, backend, seen, ctx_->device(),
                                                        ctx_->started_ms(), now, relay_core::live_of(live),
                                                        ctx_->limits()))
                    continue;
            }
            relay_.in_flight.insert(cid);
            waiting.push_back(row);
        }
        // A message this computer claimed in this run and has not answered stands claimed on
        // the record, so no other computer takes it: when every way that was to take it up
        // passed it by (a rank wait that met a busy chat, a catch-up that ran while it was
        // being marked), it is settled here, as a claim in doubt is.
        for (const Json& row : state->rows) {
            const std::string cid = chat::thread::cid_of(row);
            if (!Steps::held_here(*this, row) || !relay_.in_flight.contains(cid) || relay_.taking.contains(cid) ||
                relay_.acked.contains(cid) || relay_.retry_due.contains(cid))
                continue;
            if (std::ranges::any_of(waiting, [&](const Json& w) { return chat::thread::cid_of(w) == cid; })) continue;
            settle.push_back(cid);
        }
    }
    for (const std::string& cid : settle) Steps::retry_later(self, cid);
    // The waiting chat messages go as one group, as held-back messages do: attempted one by
    // one, a later message could be answered first, and its answer would then stand below
    // the earlier one, which would count as answered and never be.
    std::vector<Json> group;
    for (Json& message : waiting) {
        if (!relay_core::kickoff_of(message).empty()) attempt_later(std::move(message), std::nullopt);
        else group.push_back(std::move(message));
    }
    if (group.size() == 1) {
        attempt_later(std::move(group.front()), std::nullopt);
    } else if (!group.empty()) {
        Json last = group.back();
        attempt_later(std::move(last), std::move(group));
    }
}

rt::Task<void> Chat::heartbeat() {
    auto self = arc();
    auto stamping = stamp();
    co_await std::move(stamping);
    auto checking = recheck();
    co_await std::move(checking);
}

}  // namespace vesparol_agent_host::relay
