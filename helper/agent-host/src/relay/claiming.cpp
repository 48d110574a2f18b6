// Claiming a message so that exactly one of the person's computers answers it, and the
// answer in a chat thread.
//
// A claim is a read-modify-write of the message record's "extra": read it, write it back
// with this computer's "relay_claim", wait for the other computers' writes to land, and read
// it again. Whoever's claim stands after the settle answers. A write whose answer came late,
// or did not come, may still land after another computer read its own claim back, so its
// outcome is not known: the message is tried again later while it stays takeable.
#include <algorithm>

#include <fmt/format.h>

#include "agent-host/src/i18n.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/relay/steps.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/setup/refusals.hpp"
#include "agent-host/src/stream/prompt.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::relay {

using json_read::at;
using json_read::text_of;
namespace json = vesparol_common::json;

namespace {

// Whether the person's live computers include another one.
bool peer_live(const std::vector<Json>& peers, const std::string& own) {
    return std::ranges::any_of(peers, [&](const Json& peer) { return text_of(at(peer, "device")) != own; });
}

Json extra_of(const Json& record) {
    const Json& extra = at(record, "extra");
    return extra.is_object() ? extra : Json::object();
}

}  // namespace

rt::Task<bool> Chat::Steps::serves_record(std::shared_ptr<Chat> chat) {
    auto naming = chat->thread_->session_id();
    std::string id = co_await std::move(naming);
    if (id.empty()) co_return true;
    auto reading = chat->ctx_->api().session(id);
    auto record = co_await std::move(reading);
    if (!record) co_return true;
    co_return relay_core::can_serve_thread(at(*record, "backend"), chat->ctx_->owned_ids());
}

rt::Task<bool> Chat::Steps::free_claim(std::shared_ptr<Chat> chat, std::string cid, Json extra) {
    if (json::truthy(at(extra, "relay_withdrawn"))) co_return false;
    const Json& claim = at(extra, "relay_claim");
    const std::string device = text_of(at(claim, "device"));
    if (!json::truthy(claim) || device.empty() || device == chat->ctx_->device()) co_return true;
    // Another computer's claim counts unless it was left behind: judged on the row as the
    // record has it now, with what follows the row in this thread.
    bool orphan = false;
    {
        auto locking = chat->thread_->lock();
        auto state = co_await std::move(locking);
        std::vector<Json> rows{extra};
        rows.front()["role"] = "user";
        auto row = std::ranges::find_if(state->rows, [&](const Json& r) { return chat::thread::cid_of(r) == cid; });
        for (auto it = row == state->rows.end() ? row : row + 1; it != state->rows.end(); ++it) {
            if (relay_core::answers_before(*it)) {
                rows.push_back(Json{{"role", at(*it, "role")}});
                break;
            }
        }
        const Json& backend = state->session ? at(*state->session, "backend") : json_read::null_value();
        const Json& seen = state->session ? at(*state->session, "relay_seen") : json_read::null_value();
        const Ctx& ctx = *chat->ctx_;
        const std::optional<std::vector<Json>> live = ctx.live_peers();
        orphan = relay_core::orphaned(rows, 0, backend, seen, ctx.device(), ctx.started_ms(), ctx.now_ms(),
                                      relay_core::live_of(live), ctx.limits());
    }
    if (orphan) co_return true;
    auto noting = chat->note_claim(cid, claim);
    co_await std::move(noting);
    co_return false;
}

rt::Task<ClaimTry> Chat::Steps::write_claim(std::shared_ptr<Chat> chat, std::string cid, bool alone) {
    Ctx& ctx = *chat->ctx_;
    ClaimTry one(cid);
    {
        auto locking = chat->thread_->lock();
        auto state = co_await std::move(locking);
        one.record = state->record_of(cid);
    }
    one.claim = Json{{"device", ctx.device()}, {"at", chat::thread::iso_of(std::max<std::int64_t>(ctx.now_ms(), 0))}};
    if (one.record.empty()) {
        one.result = Claim::Won;
        co_return one;
    }
    const Instant began = ctx.now();
    auto reading = ctx.api().message(one.record);
    auto read = co_await std::move(reading);
    if (!read) {
        one.result = read.error().status == 404 ? Claim::Lost : Claim::Uncertain;
        co_return one;
    }
    Json extra = extra_of(*read);
    auto checking = free_claim(chat, cid, extra);
    if (!co_await std::move(checking)) {
        one.result = Claim::Lost;
        co_return one;
    }
    extra["relay_claim"] = one.claim;
    extra.erase("queued");
    extra.erase("relay_context");
    auto writing = ctx.api().update_message(one.record, Json{{"extra", std::move(extra)}});
    auto wrote = co_await std::move(writing);
    if (!wrote) {
        one.result = wrote.error().status == 404 ? Claim::Lost : Claim::Uncertain;
        co_return one;
    }
    if (alone) {
        one.result = Claim::Won;
        co_return one;
    }
    // A write answered after the settle may have landed after another computer read its own
    // claim back: that computer may be answering already.
    if (ctx.now() - began > ctx.timings().claim_settle) {
        one.result = Claim::Uncertain;
        co_return one;
    }
    one.read_back = true;
    co_return one;
}

rt::Task<ClaimTry> Chat::Steps::read_back(std::shared_ptr<Chat> chat, ClaimTry one) {
    one.read_back = false;
    auto reading = chat->ctx_->api().message(one.record);
    auto read = co_await std::move(reading);
    if (!read) {
        one.result = read.error().status == 404 ? Claim::Lost : Claim::Uncertain;
        co_return one;
    }
    const Json extra = extra_of(*read);
    const Json& claim = at(extra, "relay_claim");
    const std::string device = text_of(at(claim, "device"));
    if (json::truthy(at(extra, "relay_withdrawn"))) {
        one.result = Claim::Lost;
    } else if (device == chat->ctx_->device()) {
        one.claim = claim;
        one.result = Claim::Won;
    } else if (!device.empty()) {
        auto noting = chat->note_claim(one.cid, claim);
        co_await std::move(noting);
        one.result = Claim::Lost;
    } else {
        // Nobody's claim stands: a follow-up mark written from an older read took it away.
        // The message is still to be answered, so it is tried again.
        one.result = Claim::Uncertain;
    }
    co_return one;
}

rt::Task<Chat::Claim> Chat::Steps::ask_kickoff(std::shared_ptr<Chat> chat, std::string cid, std::string kickoff_id) {
    Ctx& ctx = *chat->ctx_;
    std::string failure = "no answer said whether it was claimed";
    for (int ask = 1; ask <= 3; ++ask) {
        auto asking = ctx.api().claim_kickoff(kickoff_id, ctx.device());
        auto answer = co_await std::move(asking);
        if (answer) {
            const Json& claimed = at(*answer, "claimed");
            if (claimed.is_boolean()) {
                if (claimed.get<bool>()) co_return Claim::Won;
                const std::string device = text_of(at(*answer, "device"));
                // This computer's own claim, whose answer was lost before.
                if (device == ctx.device()) co_return Claim::Won;
                if (!device.empty()) {
                    auto noting = chat->note_claim(cid, Json{{"device", device}});
                    co_await std::move(noting);
                }
                co_return Claim::Lost;
            }
        } else {
            failure = answer.error().text();
        }
        if (ask < 3) {
            auto pausing = rt::sleep_for(ctx.timings().kickoff_ask_pause);
            co_await std::move(pausing);
        }
    }
    chat->log(fmt::format("agent host: could not ask for the kickoff, trying again later: {}", failure));
    co_return Claim::Uncertain;
}

rt::Task<std::vector<ClaimTry>> Chat::Steps::claim_group(std::shared_ptr<Chat> chat, std::vector<Json> members,
                                                         std::string kickoff_id) {
    Ctx& ctx = *chat->ctx_;
    std::vector<ClaimTry> tries;
    if (!kickoff_id.empty()) {
        // The service alone decides; the record's claim is then written once, for the other
        // computers' eyes.
        const std::string cid = chat::thread::cid_of(members.back());
        auto asking = ask_kickoff(chat, cid, kickoff_id);
        const Claim verdict = co_await std::move(asking);
        ClaimTry one(cid);
        one.result = verdict;
        if (verdict == Claim::Won) {
            auto writing = write_claim(chat, cid, true);
            ClaimTry written = co_await std::move(writing);
            one.record = written.record;
            one.claim = written.claim;
        }
        tries.push_back(std::move(one));
        co_return tries;
    }
    auto listing = ctx.peers();
    const std::vector<Json> peers = co_await std::move(listing);
    const bool alone = !peer_live(peers, ctx.device());
    for (const Json& member : members) {
        auto writing = write_claim(chat, chat::thread::cid_of(member), alone);
        ClaimTry written = co_await std::move(writing);
        tries.push_back(std::move(written));
    }
    if (std::ranges::none_of(tries, [](const ClaimTry& one) { return one.read_back; })) co_return tries;
    auto settling = rt::sleep_for(ctx.timings().claim_settle);
    co_await std::move(settling);
    for (ClaimTry& one : tries) {
        if (!one.read_back) continue;
        auto reading = read_back(chat, std::move(one));
        one = co_await std::move(reading);
    }
    co_return tries;
}

rt::Task<void> Chat::Steps::ack(std::shared_ptr<Chat> chat, std::vector<ClaimTry> won, bool placed) {
    {
        auto locking = chat->thread_->lock();
        auto state = co_await std::move(locking);
        for (const ClaimTry& one : won) {
            Json* row = state->find_mut(one.cid);
            if (!row) continue;
            (*row)["relay_claim"] = one.claim;
            row->erase("queued");
            row->erase("relay_context");
            if (placed) (*row)["placement"] = "placed";
            // The record has the claim already; a stored row is not written again.
            state->mark_stored(one.cid);
        }
        std::lock_guard lock(chat->relay_mutex_);
        for (const ClaimTry& one : won) {
            chat->relay_.in_flight.erase(one.cid);
            chat->relay_.acked.insert(one.cid);
            chat->relay_.claim_retry.erase(one.cid);
        }
    }
    chat->thread_->persist();
    chat->stamp_later();
}

rt::Task<void> Chat::Steps::write_back(std::shared_ptr<Chat> chat, std::string cid) {
    // Two computers that both took the message would otherwise write theirs back over each
    // other's for ever.
    constexpr int kMostWriteBacks = 3;
    {
        std::lock_guard lock(chat->relay_mutex_);
        if (++chat->relay_.claims_written_back[cid] > kMostWriteBacks) co_return;
    }
    Ctx& ctx = *chat->ctx_;
    std::string record;
    {
        auto locking = chat->thread_->lock();
        auto state = co_await std::move(locking);
        record = state->record_of(cid);
    }
    if (record.empty()) co_return;
    auto reading = ctx.api().message(record);
    auto read = co_await std::move(reading);
    if (!read) co_return;
    Json extra = extra_of(*read);
    if (json::truthy(at(extra, "relay_withdrawn")) || text_of(at(at(extra, "relay_claim"), "device")) == ctx.device())
        co_return;
    const Json claim{{"device", ctx.device()}, {"at", chat::thread::iso_of(std::max<std::int64_t>(ctx.now_ms(), 0))}};
    extra["relay_claim"] = claim;
    extra.erase("queued");
    extra.erase("relay_context");
    auto writing = ctx.api().update_message(record, Json{{"extra", std::move(extra)}});
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return;
    auto locking = chat->thread_->lock();
    auto state = co_await std::move(locking);
    if (Json* row = state->find_mut(cid)) {
        (*row)["relay_claim"] = claim;
        state->mark_stored(cid);
    }
}

void Chat::Steps::retry_later(const std::shared_ptr<Chat>& chat, const std::string& cid) {
    std::chrono::milliseconds pause;
    {
        std::lock_guard lock(chat->relay_mutex_);
        const Timings& timings = chat->ctx_->timings();
        // One retry at a time: every way that finds the claim still unsettled asks for one.
        if (!chat->relay_.retry_due.insert(cid).second) return;
        auto [entry, fresh] = chat->relay_.claim_retry.try_emplace(cid, timings.claim_retry);
        pause = entry->second;
        entry->second = std::min(entry->second * 2, timings.claim_retry_max);
    }
    chat->spawn(retry_claim(chat, cid, pause));
}

rt::Task<void> Chat::Steps::retry_claim(std::shared_ptr<Chat> chat, std::string cid, std::chrono::milliseconds pause) {
    auto pausing = rt::sleep_for(pause);
    co_await std::move(pausing);
    std::optional<Json> message;
    {
        auto locking = chat->thread_->lock();
        auto state = co_await std::move(locking);
        // Our own claim on the row may be the very write whose outcome is in doubt: the
        // message is still this computer's to settle, whatever became of its flight.
        if (const Json* row = state->find(cid); row && (takeable_in(*chat, *state, cid) || held_here(*chat, *row)))
            message = *row;
    }
    bool under_way = false;
    {
        std::lock_guard lock(chat->relay_mutex_);
        chat->relay_.retry_due.erase(cid);
        // Settled meanwhile: won and acknowledged, or lost.
        if (chat->relay_.acked.contains(cid) || !chat->relay_.claim_retry.contains(cid)) co_return;
        if (!message) {
            // Another computer's claim, a withdrawal or the row's removal settled it.
            chat->relay_.claim_retry.erase(cid);
            if (!chat->relay_.taking.contains(cid)) chat->relay_.in_flight.erase(cid);
            co_return;
        }
        // The take whose claim was in doubt may not have ended yet; a take now would be
        // turned away by it and the message left with no retry at all.
        under_way = chat->relay_.taking.contains(cid);
        if (!under_way) {
            chat->relay_.in_flight.insert(cid);
            chat->relay_.taking.insert(cid);
        }
    }
    if (under_way) {
        retry_later(chat, cid);
        co_return;
    }
    if (!relay_core::kickoff_of(*message).empty()) {
        // A kickoff goes through the whole attempt again: the gate admits it anew.
        {
            std::lock_guard lock(chat->relay_mutex_);
            chat->relay_.taking.erase(cid);
        }
        auto attempting = chat->attempt(std::move(*message), std::nullopt);
        co_await std::move(attempting);
        co_return;
    }
    // The decision to take the message was made when the claim was first written, and the
    // claim may stand on the record since: the other computers leave a live claim alone, so
    // a retry that asked again whether this computer hosts the thread, and dropped the
    // message when it no longer did, would strand it. The claim is settled instead; its read
    // finds another computer's claim if one was written since. A chat busy answering keeps
    // the message for its catch-up, which takes in this computer's claims of this run.
    auto settling = take_or_hand_back(chat, std::move(*message), std::nullopt, cid);
    co_await std::move(settling);
}

rt::Task<void> Chat::claim_and_answer(Json message, Group group) {
    auto self = arc();
    if (answering_.exchange(true)) co_return;
    const std::string cid = chat::thread::cid_of(message);
    std::vector<Json> members = group ? std::move(*group) : std::vector<Json>{message};
    // A group is checked when it is formed, but an answer of one of its messages may have
    // ended since: a message answered here is never claimed again, though its record
    // carries this computer's claim.
    {
        std::lock_guard lock(relay_mutex_);
        std::erase_if(members, [&](const Json& member) { return relay_.acked.contains(chat::thread::cid_of(member)); });
    }
    if (members.empty()) {
        answering_.store(false);
        co_return;
    }

    auto serving = Steps::serves_record(self);
    std::vector<ClaimTry> tries;
    if (co_await std::move(serving)) {
        auto claiming = Steps::claim_group(self, members, relay_core::kickoff_of(message));
        tries = co_await std::move(claiming);
    } else {
        tries.push_back(ClaimTry(cid, Claim::Lost));
        // A claim of ours whose write was in doubt would hold the message from the computers
        // that can serve it.
        bool pending = false;
        {
            std::lock_guard lock(relay_mutex_);
            pending = relay_.claim_retry.contains(cid);
        }
        if (pending) {
            auto releasing = Steps::release_claim(self, cid);
            co_await std::move(releasing);
        }
    }

    std::vector<ClaimTry> won;
    {
        std::lock_guard lock(relay_mutex_);
        for (ClaimTry& one : tries) {
            if (one.result == Claim::Lost) {
                relay_.in_flight.erase(one.cid);
                relay_.claim_retry.erase(one.cid);
            }
            if (one.result == Claim::Won) won.push_back(one);
        }
    }
    // Each message whose claim is in doubt is tried again on its own, also when the rest of
    // its group was won.
    for (const ClaimTry& one : tries)
        if (one.result == Claim::Uncertain) Steps::retry_later(self, one.cid);

    if (won.empty()) {
        answering_.store(false);
        auto catching = catch_up();
        co_await std::move(catching);
        co_return;
    }
    turn::PrepareGuard prepared = turn_->prepare();
    auto acking = Steps::ack(self, won);
    co_await std::move(acking);

    std::vector<Json> answered;
    for (const Json& member : members) {
        const std::string member_cid = chat::thread::cid_of(member);
        if (std::ranges::any_of(won, [&](const ClaimTry& one) { return one.cid == member_cid; })) answered.push_back(member);
    }
    std::vector<std::string> parts;
    for (const Json& member : answered) {
        std::string text = vesparol_common::text::trim(text_of(at(member, "content")));
        if (!text.empty()) parts.push_back(std::move(text));
    }
    std::string prompt;
    for (const std::string& part : parts) prompt += (prompt.empty() ? "" : "\n\n") + part;
    const bool message_won = std::ranges::any_of(won, [&](const ClaimTry& one) { return one.cid == cid; });
    Json merged = message_won ? message : answered.back();
    if (members.size() > 1) {
        Json refs = Json::array();
        for (const Json& member : answered) {
            const Json& own = at(member, "context_refs");
            if (own.is_array())
                for (const Json& ref : own) refs.push_back(ref);
        }
        merged["context_refs"] = std::move(refs);
    }
    auto answering = answer(std::move(merged), std::move(prompt), std::move(prepared));
    co_await std::move(answering);

    answering_.store(false);
    thread_->persist();
    auto stamping = stamp();
    co_await std::move(stamping);
    auto applying = try_apply_cfg();
    co_await std::move(applying);
    auto catching = catch_up();
    co_await std::move(catching);
}

rt::Task<void> Chat::answer(Json message, std::string prompt, turn::PrepareGuard prepared) {
    auto self = arc();
    if (std::string mode = text_of(at(message, "relay_mode")); !mode.empty()) {
        auto setting = session_->set_mode(mode);
        auto set = co_await std::move(setting);
        if (!set) log(fmt::format("agent host: a remote permission level failed: {}", set.error()));
    }
    session_->note_surface(at(message, "relay_context"));
    if (message.is_object() && message.contains("folders")) {
        const std::vector<std::string> keys = relay_core::computer_keys(ctx_->device(), ctx_->api().helper_id());
        const std::string folder = relay_core::pick_folder(message["folders"], keys);
        if (folder != session_->get().folder) {
            auto moving = session_->set_folder(folder);
            co_await std::move(moving);
            if (!folder.empty()) log(fmt::format("agent host: the session works in {}", folder));
        }
    }
    if (surface_.is_card()) {
        auto answering = answer_task(std::move(prompt), std::move(message), std::move(prepared));
        co_await std::move(answering);
    } else {
        auto answering = answer_workspace(std::move(message), std::move(prompt), std::move(prepared));
        co_await std::move(answering);
    }
}

rt::Task<void> Chat::answer_workspace(Json message, std::string prompt, turn::PrepareGuard prepared) {
    auto self = arc();
    if (json::truthy(at(message, "automation"))) {
        std::optional<std::string> model;
        std::optional<std::string> effort;
        if (std::string text = text_of(at(message, "model")); !text.empty()) model = text;
        if (std::string text = text_of(at(message, "effort")); !text.empty()) effort = text;
        if (model || effort) {
            auto configuring = set_config(std::nullopt, model, effort);
            co_await std::move(configuring);
        }
    }
    const std::string board = text_of(at(at(message, "relay_scope"), "board"));
    if (!board.empty() && board != session_->get().board_id) {
        auto asking = ctx_->api().board_repo(board);
        std::string remote = co_await std::move(asking);
        session_->with([&](session::SessionState& state) { session::set_board(state, board, remote); });
        auto resetting = session_->reset();
        co_await std::move(resetting);
    }
    auto ensuring = session_->ensure(agent_brands());
    auto ensured = co_await std::move(ensuring);
    if (!ensured) {
        log(fmt::format("agent host: a relayed session would not open: {}", ensured.error().message));
        auto noting = notice(setup_failed_note(ensured.error()));
        co_await std::move(noting);
        co_return;
    }
    auto saying = say_context_restarted(message, *ensured);
    co_await std::move(saying);
    session_->note_scope(text_of(at(at(message, "relay_context"), "screen")));
    auto staging = stage_context_files(std::move(message), false);
    Json staged = co_await std::move(staging);
    auto running = run_turn(std::move(prompt), std::move(staged), std::move(prepared));
    co_await std::move(running);
}

rt::Task<Json> Chat::stage_context_files(Json message, bool images_only) {
    auto self = arc();
    if (!message.is_object() || !at(message, "context_refs").is_array()) co_return message;
    const std::string agent_session = session_->get().session_id;
    for (Json& ref : message["context_refs"]) {
        if (at(ref, "kind") != Json("file") || json::truthy(at(ref, "staged_path"))) continue;
        const std::string path = text_of(at(ref, "file_path"));
        if (path.empty()) continue;
        const bool image = stream::is_image_ref(ref);
        if (images_only && !image) continue;
        auto staging = ctx_->api().stage_file(agent_session, path, text_of(at(ref, "label")));
        auto staged = co_await std::move(staging);
        if (staged) {
            ref["staged_path"] = *staged;
            continue;
        }
        log(fmt::format("agent host: file staging failed: {}", staged.error()));
        if (image) ref["stage_error"] = staged.error();
    }
    co_return message;
}

rt::Task<void> Chat::say_context_restarted(Json message, bool fresh) {
    auto self = arc();
    if (!fresh || vesparol_work(message) || session_->replayed() == 0) co_return;
    auto locking = thread_->lock();
    auto state = co_await std::move(locking);
    for (auto it = state->rows.rbegin(); it != state->rows.rend(); ++it) {
        const Json& role = at(*it, "role");
        if (role == Json("assistant")) break;
        if (role == Json("notice") && at(*it, "notice_kind") == Json("fresh_context")) co_return;
    }
    state->rows.push_back(fresh_notice());
}

rt::Task<void> Chat::notice(std::string text) {
    auto self = arc();
    auto locking = thread_->lock();
    auto state = co_await std::move(locking);
    state->rows.push_back(Json{{"role", "notice"}, {"content", std::move(text)}});
}

std::string Chat::setup_failed_note(const session::SetupError& error) const {
    const std::string& locale = ctx_->locale();
    if (error.code == "signed_out") {
        const std::string brand = vesparol_common::text::trim(error.message.substr(0, error.message.find(':')));
        auto command = setup::signin_command(brand);
        if (brands::is_brand(brand) && command)
            return i18n::t(locale, "assistant.acp.signed_out",
                           {{"tool", brands::name_of(brand)}, {"command", std::string(*command)}});
    }
    if (error.code == "tools_unreachable") return i18n::t(locale, "assistant.acp.tools_unreachable");
    return i18n::t(locale, "card_chat.setup_failed");
}

rt::Task<void> Chat::try_apply_cfg() {
    auto self = arc();
    std::string mode;
    std::string level;
    {
        std::lock_guard lock(relay_mutex_);
        if (relay_.pending) {
            mode = std::exchange(relay_.pending->mode, {});
            level = std::exchange(relay_.pending->level, {});
        }
    }
    if (!level.empty()) {
        auto setting = session_->set_policy(level);
        auto set = co_await std::move(setting);
        if (!set) log(fmt::format("agent host: a remote permission level failed: {}", set.error()));
    } else if (!mode.empty()) {
        auto setting = session_->set_mode(mode);
        auto set = co_await std::move(setting);
        if (!set) log(fmt::format("agent host: a remote permission level failed: {}", set.error()));
    }
    const session::SessionState snapshot = session_->get();
    if (!answering_.load() && !snapshot.busy) {
        std::optional<Cfg> taken;
        {
            std::lock_guard lock(relay_mutex_);
            taken = std::exchange(relay_.pending, std::nullopt);
            if (taken) relay_.config_done = true;
        }
        if (!taken) co_return;
        std::optional<std::string> model;
        std::optional<std::string> effort;
        if (taken->model && *taken->model != snapshot.model) model = taken->model;
        if (taken->effort && *taken->effort != snapshot.effort) effort = taken->effort;
        if (model || effort) {
            auto configuring = set_config(std::nullopt, model, effort);
            co_await std::move(configuring);
        }
        auto stamping = stamp();
        co_await std::move(stamping);
        co_return;
    }
    bool dropped = false;
    {
        std::lock_guard lock(relay_mutex_);
        if (relay_.pending && (!relay_.pending->model || *relay_.pending->model == snapshot.model) &&
            (!relay_.pending->effort || *relay_.pending->effort == snapshot.effort)) {
            relay_.pending.reset();
            relay_.config_done = true;
            dropped = true;
        }
    }
    if (dropped || !mode.empty() || !level.empty()) {
        auto stamping = stamp();
        co_await std::move(stamping);
    }
}

}  // namespace vesparol_agent_host::relay
