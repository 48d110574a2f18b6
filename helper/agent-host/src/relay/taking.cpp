// Taking a waiting message: the attempt, the rank wait, the follow-up marks of a busy chat,
// the pickups and the catch-up after an answer.
#include <algorithm>

#include <fmt/format.h>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/relay/steps.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/stream/prompt.hpp"

namespace vesparol_agent_host::relay {

using json_read::at;
using json_read::text_of;
namespace json = vesparol_common::json;

// Looks at the copy of the thread in `state`, so the caller must hold the thread lock. It also
// takes relay_mutex_ itself near the end, so call it before locking that mutex, not under it. A
// cid with no row is never takeable.
bool Chat::Steps::takeable_in(const Chat& chat, const chat::thread::State& state, std::string_view cid) {
    auto row = std::ranges::find_if(state.rows, [&](const Json& r) { return chat::thread::cid_of(r) == cid; });
    if (row == state.rows.end()) return false;
    const Json& backend = state.session ? at(*state.session, "backend") : json_read::null_value();
    const Json& seen = state.session ? at(*state.session, "relay_seen") : json_read::null_value();
    const Ctx& ctx = *chat.ctx_;
    const std::optional<std::vector<Json>> live = ctx.live_peers();
    if (relay_core::takeable(state.rows, static_cast<std::size_t>(row - state.rows.begin()), backend, seen, ctx.device(),
                             ctx.started_ms(), ctx.now_ms(), relay_core::live_of(live), ctx.limits()))
        return true;
    // Second chance for a row whose claim is this computer's own: it still counts as takeable
    // while its cid is in flight and not yet acked. Without this, a message claimed for steering
    // that the agent did not take would be dropped by the next attempt.
    if (!held_here(chat, *row)) return false;
    std::lock_guard lock(chat.relay_mutex_);
    return chat.relay_.in_flight.contains(std::string(cid)) && !chat.relay_.acked.contains(std::string(cid));
}

// Takes no lock of its own, which is why catch_up can call it with relay_mutex_ already held.
bool Chat::Steps::held_here(const Chat& chat, const Json& row) {
    if (at(row, "role") != Json("user") || json::truthy(at(row, "placement")) || json::truthy(at(row, "relay_withdrawn")))
        return false;
    const Json& claim = at(row, "relay_claim");
    if (text_of(at(claim, "device")) != chat.ctx_->device()) return false;
    // A claim counts only from this run on. With a start at 5000, a claim stamped 4999 belongs to
    // an earlier run and gives false, one stamped 5000 gives true; a time that cannot be read
    // gives false as well.
    const auto claimed = chat::thread::ms_of(text_of(at(claim, "at")));
    return claimed && *claimed >= chat.ctx_->started_ms();
}

// The thread lock is gone again when the caller gets the answer, so it is a check at one moment;
// what guards against a second attempt is the entry in `taking`.
rt::Task<bool> Chat::Steps::takeable_now(std::shared_ptr<Chat> chat, std::string cid) {
    auto locking = chat->thread_->lock();
    auto state = co_await std::move(locking);
    co_return takeable_in(*chat, *state, cid);
}

// Returns at once and leaves the attempt running. The callers put the cids in flight first, since
// the attempt relies on that set to keep or drop them.
void Chat::attempt_later(Json message, Group group) { spawn(attempt(std::move(message), std::move(group))); }

// Goes through the cases in order: not allowed here, steered into the running turn, no longer
// takeable, busy and so held back, already acked or in another attempt's hands, and at last the
// claim by rank. Each wait can change the state, so later steps ask again instead of trusting an
// earlier answer.
rt::Task<void> Chat::attempt(Json message, Group group) {
    auto self = arc();
    const std::string cid = chat::thread::cid_of(message);
    bool seen = false;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        for (const Json& row : state->rows) {
            if (chat::thread::cid_of(row) != cid) continue;
            const bool user = at(row, "role") == Json("user");
            // `seen` means the thread already shows this cid as claimed, or as a row that is not
            // the user's. A kickoff that is not seen is judged by may_take on the session alone,
            // as the rows cannot yet speak for this computer.
            if (!user || json::truthy(at(row, "relay_claim"))) seen = true;
        }
    }
    const bool kickoff = !relay_core::kickoff_of(message).empty();
    // Whoever put these in flight handed them to this attempt: each way out that leaves one
    // neither taken here nor held back for the running answer takes it out again, or a
    // message claimed elsewhere would be carried as waiting for as long as the chat lives.
    std::vector<std::string> cids = Steps::cids_of(message, group);
    auto asking = may_take(kickoff, seen);
    if (!co_await std::move(asking)) {
        auto ending = Steps::end_flight(self, std::move(cids), false);
        co_await std::move(ending);
        co_return;
    }

    // `untaken` is asked of the message as handed in, so a held message that already carries a
    // claim is not steered a second time and goes on to the ordinary path.
    if (busy() && stream::mode_of(message) == "steer" && relay_core::untaken(message)) {
        auto steering = Steps::steer_claimed(self, message);
        if (co_await std::move(steering)) co_return;
    }
    auto checking = Steps::takeable_now(self, cid);
    if (!co_await std::move(checking)) {
        auto ending = Steps::end_flight(self, std::move(cids), true);
        co_await std::move(ending);
        co_return;
    }
    // The cids stay in flight on this way out: catch_up forms its group from that set once the
    // running answer is over.
    if (busy()) {
        auto marking = Steps::mark_waiting(self, cid);
        co_await std::move(marking);
        co_return;
    }
    bool acked = false;
    {
        // The look at `acked` and the insert into `taking` share one lock, so two attempts for the
        // same cid cannot both pass. From here on this attempt owes the removal from `taking`.
        std::lock_guard lock(relay_mutex_);
        acked = relay_.acked.contains(cid);
        // Another attempt has it in hand and decides for it.
        if (!acked && !relay_.taking.insert(cid).second) co_return;
    }
    if (acked) {
        auto ending = Steps::end_flight(self, std::move(cids), true);
        co_await std::move(ending);
        co_return;
    }
    auto ranking = Steps::claim_in_rank(self, message, std::move(group), kickoff, seen);
    const bool started = co_await std::move(ranking);
    // When it did start, take_or_hand_back clears `taking` after the answer, so nothing is to be
    // undone here.
    if (!started) {
        {
            // Has to come before end_flight, which skips every cid still found in `taking` and
            // would leave this one in flight.
            std::lock_guard lock(relay_mutex_);
            relay_.taking.erase(cid);
        }
        // A message given up for a busy chat is still takeable and stays for the catch-up.
        auto ending = Steps::end_flight(self, std::move(cids), true);
        co_await std::move(ending);
    }
}

// The message is usually a member of its own group, so duplicates are dropped: message c with
// group a, b, c gives c, a, b.
std::vector<std::string> Chat::Steps::cids_of(const Json& message, const Group& group) {
    std::vector<std::string> cids{chat::thread::cid_of(message)};
    if (group)
        for (const Json& member : *group)
            if (std::string cid = chat::thread::cid_of(member); std::ranges::find(cids, cid) == cids.end())
                cids.push_back(std::move(cid));
    return cids;
}

// Works in two passes with the thread lock held over both: the rows are judged first, then the
// sets are changed under relay_mutex_. The order matters because takeable_in locks that mutex
// itself.
rt::Task<void> Chat::Steps::end_flight(std::shared_ptr<Chat> chat, std::vector<std::string> cids, bool ours) {
    auto locking = chat->thread_->lock();
    auto state = co_await std::move(locking);
    std::vector<std::string> done;
    std::set<std::string> held;
    for (std::string& cid : cids) {
        // With `ours` true, a message still takeable keeps its place for the next catch-up. With
        // `ours` false this question is skipped and every cid goes on to the second pass.
        if (ours && takeable_in(*chat, *state, cid)) continue;
        if (const Json* row = state->find(cid); row && held_here(*chat, *row)) held.insert(cid);
        done.push_back(std::move(cid));
    }
    std::vector<std::string> unsettled;
    {
        std::lock_guard lock(chat->relay_mutex_);
        for (std::string& cid : done) {
            if (chat->relay_.taking.contains(cid)) continue;
            // This computer's claim of it may stand on the record unknown to it, or stands
            // there for a message it claimed and has not answered (one steered in that the
            // agent did not take): the other computers leave it alone, so its retry settles
            // it, as only this computer can.
            if (chat->relay_.claim_retry.contains(cid) || (held.contains(cid) && !chat->relay_.acked.contains(cid))) {
                // Stays in flight as well, so that the message still counts as waiting here until
                // the retry has settled it.
                unsettled.push_back(std::move(cid));
                continue;
            }
            chat->relay_.in_flight.erase(cid);
        }
    }
    // The retries are set up with the thread lock already given back.
    state.unlock();
    for (const std::string& cid : unsettled) retry_later(chat, cid);
}

// Marks the message as a follow-up, on the local row alone if it has no record yet, otherwise on
// the record first and on the row only after that write succeeded. It never changes the in-flight
// set.
rt::Task<void> Chat::Steps::mark_waiting(std::shared_ptr<Chat> chat, std::string cid) {
    std::string record;
    {
        auto locking = chat->thread_->lock();
        auto state = co_await std::move(locking);
        const Json* row = state->find(cid);
        if (!row || !takeable_in(*chat, *state, cid)) co_return;
        // Both marks are there already, so a repeated attempt in a busy chat costs no read or
        // write of the record.
        if (at(*row, "when_busy") == Json("follow_up") && json::truthy(at(*row, "queued"))) co_return;
        record = state->record_of(cid);
        if (record.empty()) {
            // Not stored yet: the persister's first write carries the marks.
            Json* mutable_row = state->find_mut(cid);
            (*mutable_row)["when_busy"] = "follow_up";
            (*mutable_row)["queued"] = true;
            state.unlock();
            chat->thread_->persist();
            co_return;
        }
    }
    // The marks go into the record's own "extra" as read now: a whole-row write from the
    // local copy would undo a claim or a withdrawal made since.
    auto reading = chat->ctx_->api().message(record);
    auto read = co_await std::move(reading);
    if (!read) co_return;
    Json extra = at(*read, "extra").is_object() ? at(*read, "extra") : Json::object();
    // The row looked free, but the record may carry a newer claim or withdrawal; it decides before
    // anything is written.
    auto verdict = Steps::free_claim(chat, cid, extra);
    auto is_free = co_await std::move(verdict);
    if (!is_free) co_return;
    extra.erase("when_busy");
    extra.erase("queued");
    extra["when_busy"] = "follow_up";
    extra["queued"] = true;
    auto writing = chat->ctx_->api().update_message(record, Json{{"extra", extra}});
    auto wrote = co_await std::move(writing);
    // The row stays unmarked after a failed write, so the check for existing marks does not stop a
    // later attempt from trying again.
    if (!wrote) co_return;
    auto locking = chat->thread_->lock();
    auto state = co_await std::move(locking);
    // The row is looked up anew because the thread was unlocked during the read and the write, and
    // the earlier pointer may no longer hold.
    if (Json* row = state->find_mut(cid)) {
        (*row)["when_busy"] = "follow_up";
        (*row)["queued"] = true;
        state->mark_stored(cid);
    }
}

// True means the answer has been spawned and now owns the entry in `taking`; every false leaves
// that entry for attempt to clear. `message` and `group` are used for the cids on the early ways
// out and moved only at the end.
rt::Task<bool> Chat::Steps::claim_in_rank(std::shared_ptr<Chat> chat, Json message, Group group, bool kickoff, bool seen) {
    Ctx& ctx = *chat->ctx_;
    auto ensuring = ctx.ensure_agents();
    co_await std::move(ensuring);
    auto listing = ctx.peers();
    std::vector<Json> peers = co_await std::move(listing);
    // Asked again because looking up the agents and peers took time in which the thread may have
    // moved to another computer.
    auto asking = chat->may_take(kickoff, seen);
    if (!co_await std::move(asking)) {
        auto ending = end_flight(chat, cids_of(message, group), false);
        co_await std::move(ending);
        co_return false;
    }
    auto reading = chat->meta();
    auto meta_pair = co_await std::move(reading);
    const Json& backend = meta_pair.first;

    std::string desktop;
    if (auto agent = ctx.agent(text_of(at(backend, "agent")))) desktop = text_of(at(*agent, "agent_desktop_device"));
    std::string bound;
    if (message.is_object() && message.contains("folders")) {
        std::vector<Json> computers{Json{{"device", ctx.device()}, {"helper", ctx.api().helper_id()}}};
        computers.insert(computers.end(), peers.begin(), peers.end());
        bound = relay_core::bound_device(message["folders"], computers);
    }
    // The first of these that gives a name wins: the computer chosen in the backend, then the one
    // the message's folders are bound to, then the general preference, which takes the agent's
    // desktop device into account.
    std::string preferred = relay_core::chosen_computer(backend);
    if (preferred.empty()) preferred = bound;
    if (preferred.empty()) preferred = relay_core::preferred_computer(backend, desktop);
    const std::uint32_t rank = relay_core::claim_rank(ctx.device(), peers, preferred);

    const std::string key = chat::thread::cid_of(message);
    if (rank > 0) {
        // Rank 0 claims at once and each further rank waits one step longer, so with a step of 2
        // seconds rank 3 waits 6. A computer earlier in the order thus has time to write its
        // claim, which the checks below then find.
        auto waiting = rt::sleep_for(ctx.timings().rank_step * rank);
        co_await std::move(waiting);
        auto again = chat->may_take(kickoff, seen);
        if (!co_await std::move(again)) {
            auto ending = end_flight(chat, cids_of(message, group), false);
            co_await std::move(ending);
            co_return false;
        }
        auto looking = takeable_now(chat, key);
        const bool still = co_await std::move(looking);
        // A chat that became busy during the wait gives up here too; the message stays takeable
        // and attempt leaves it in flight.
        if (!still || chat->busy()) co_return false;
    }

    // Every kickoff passes the gate, also one handed back before: a kickoff handed back for
    // the cap must not run over it when it comes round again.
    const std::string kickoff_id = relay_core::kickoff_of(message);
    if (!kickoff_id.empty()) {
        // The probe holds the session and not the chat, and reads `busy` at the time it is called.
        relay_core::BusyProbe probe = [session = chat->session_] { return session->get().busy; };
        auto admitting = ctx.admission().admit(key, probe);
        std::string refusal = co_await std::move(admitting);
        // An empty refusal means admitted. Otherwise its text goes with the kickoff to hand_back,
        // and no claim is made.
        if (!refusal.empty()) {
            auto handing = chat->hand_back(key, kickoff_id, refusal);
            co_await std::move(handing);
            co_return false;
        }
    }
    // Spawned rather than awaited, so the attempt ends while the answer runs. `key` was copied out
    // earlier because `message` is moved here.
    chat->spawn(take_or_hand_back(chat, std::move(message), std::move(group), key));
    co_return true;
}

// The cid stays in `taking` for the whole of claim_and_answer, which keeps other attempts and
// catch_up off it. The admission is released under the same key it was asked with, and also for
// messages that had no kickoff and never asked.
rt::Task<void> Chat::Steps::take_or_hand_back(std::shared_ptr<Chat> chat, Json message, Group group, std::string key) {
    auto answering = chat->claim_and_answer(std::move(message), std::move(group));
    co_await std::move(answering);
    {
        std::lock_guard lock(chat->relay_mutex_);
        chat->relay_.taking.erase(key);
    }
    chat->ctx_->admission().release(key);
}

// A kickoff new to the thread needs only a backend this computer serves. Everything else must pass
// hosting, which also weighs the rows and what was last seen of the computers.
rt::Task<bool> Chat::may_take(bool kickoff, bool seen) {
    auto self = arc();
    if (kickoff && !seen) {
        auto reading = meta();
        auto meta_pair = co_await std::move(reading);
        auto serving = ctx_->serves_thread(meta_pair.first);
        co_return co_await std::move(serving);
    }
    auto asking = hosting();
    co_return co_await std::move(asking);
}

rt::Task<bool> Chat::hosting() {
    auto self = arc();
    // A released chat hosts nothing, whatever its thread says, and this is settled before waiting
    // for the lock.
    if (released_.load()) co_return false;
    auto locking = thread_->lock();
    auto state = co_await std::move(locking);
    const Json& backend = state->session ? at(*state->session, "backend") : json_read::null_value();
    const Json& seen = state->session ? at(*state->session, "relay_seen") : json_read::null_value();
    if (!relay_core::can_serve_thread(backend, ctx_->owned_ids())) co_return false;
    co_return relay_core::hosts_thread(backend, seen, state->rows, ctx_->device(), std::max<std::int64_t>(ctx_->now_ms(), 0),
                                       ctx_->limits());
}

// Looks up to `looks` times, with a pause between looks but none after the last: 3 looks make 2
// pauses, and 0 looks return false at once. True means the row was found, not that the message was
// taken; a row that is not the user's is found but starts no attempt.
rt::Task<bool> Chat::pickup_record(std::string record_id, std::uint32_t looks) {
    auto self = arc();
    const std::string cid = "r_" + record_id;
    for (std::uint32_t look = 1; look <= looks; ++look) {
        // A copy, since the lock is given back before the row is used and must be free during the
        // pause for the row to arrive.
        std::optional<Json> found;
        {
            auto locking = thread_->lock();
            auto state = co_await std::move(locking);
            if (const Json* row = state->find(cid)) found = *row;
        }
        if (found) {
            if (at(*found, "role") == Json("user")) {
                {
                    std::lock_guard lock(relay_mutex_);
                    relay_.in_flight.insert(cid);
                }
                attempt_later(std::move(*found), std::nullopt);
            }
            co_return true;
        }
        if (look < looks) {
            auto pausing = rt::sleep_for(ctx_->timings().pickup_pause);
            co_await std::move(pausing);
        }
    }
    co_return false;
}

// False means no user row carries this kickoff, so the caller may look again; true covers both an
// attempt started and a row that is not takeable here.
rt::Task<bool> Chat::pickup_kickoff(std::string kickoff_id) {
    auto self = arc();
    std::optional<Json> found;
    bool free = false;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        for (const Json& row : state->rows)
            if (at(row, "role") == Json("user") && relay_core::kickoff_of(row) == kickoff_id) {
                found = row;
                break;
            }
        // Asked under the same lock as the search, so the answer is about the very row that was
        // copied.
        if (found) free = Steps::takeable_in(*this, *state, chat::thread::cid_of(*found));
    }
    if (!found) co_return false;
    if (!free) co_return true;
    {
        std::lock_guard lock(relay_mutex_);
        relay_.in_flight.insert(chat::thread::cid_of(*found));
    }
    attempt_later(std::move(*found), std::nullopt);
    co_return true;
}

rt::Task<void> Chat::catch_up() {
    auto self = arc();
    std::vector<Json> group;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        // Locked after the thread lock, the same order as in end_flight and takeable_in; the
        // reverse order could deadlock with them. It is held only within this block, which waits
        // for nothing further.
        std::lock_guard lock(relay_mutex_);
        // A message claimed here for steering that did not reach the agent, and one whose
        // claim was left behind, are answered with the others: the group is formed as though
        // they were untaken.
        const Json& backend = state->session ? at(*state->session, "backend") : json_read::null_value();
        const Json& seen = state->session ? at(*state->session, "relay_seen") : json_read::null_value();
        const std::optional<std::vector<Json>> live = ctx_->live_peers();
        std::optional<std::vector<Json>> seen_as;
        for (std::size_t i = 0; i < state->rows.size(); ++i) {
            const Json& row = state->rows[i];
            if (!relay_.in_flight.contains(chat::thread::cid_of(row)) || !json::truthy(at(row, "relay_claim"))) continue;
            // Judged on the real rows, not on the copy in which earlier claims were already
            // erased, so one row's result does not alter the next.
            if (!Steps::held_here(*this, row) &&
                !relay_core::orphaned(state->rows, i, backend, seen, ctx_->device(), ctx_->started_ms(), ctx_->now_ms(),
                                      relay_core::live_of(live), ctx_->limits()))
                continue;
            // The rows are copied only when a claim has to be hidden, and the claims of the thread
            // itself stay as they are. The copy keeps the order, so index i names the same row in
            // both.
            if (!seen_as) seen_as = state->rows;
            (*seen_as)[i].erase("relay_claim");
        }
        const std::vector<Json>& rows = seen_as ? *seen_as : state->rows;
        for (Json& message : relay_core::waiting_group(rows, relay_.in_flight)) {
            const std::string cid = chat::thread::cid_of(message);
            // In flight alone is not enough: one being taken belongs to another attempt, and an
            // acked one is already dealt with.
            if (relay_.taking.contains(cid) || relay_.acked.contains(cid)) continue;
            group.push_back(std::move(message));
        }
    }
    if (group.empty()) co_return;
    // The newest of the group stands for it: for a, b, c the attempt is keyed by c and carries all
    // three. It is copied out before the group is moved.
    Json last = group.back();
    attempt_later(std::move(last), std::move(group));
}

rt::Task<void> Chat::note_claim(std::string cid, Json claim) {
    auto self = arc();
    auto locking = thread_->lock();
    auto state = co_await std::move(locking);
    // A cid without a row is passed over, and the claim is then noted nowhere here.
    if (Json* row = state->find_mut(cid)) {
        (*row)["relay_claim"] = std::move(claim);
        // The claim already stands in the record: a write of the whole row from here could
        // only undo what changed there since.
        state->mark_stored(cid);
    }
}

}  // namespace vesparol_agent_host::relay
