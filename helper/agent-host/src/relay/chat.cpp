// The chat object: how it is wired together, its small accessors, its configuration and the
// loading of its thread.
#include "agent-host/src/relay/chat.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/tools/brands.hpp"

namespace vesparol_agent_host::relay {

using json_read::at;
using json_read::text_of;

namespace {

// Builds the rules by which a thread finds its session record. The filter narrows the query to the
// person's records, pick takes the first returned record that matches, and seed gives a starting
// record's fields. A card is matched by "backend.card", a chat thread by the record's own "id".
chat::thread::ThreadSpec spec_of(const Surface& surface) {
    chat::thread::ThreadSpec spec;
    if (const Surface::Card* card = surface.card()) {
        // The lambdas capture their own copy of the id, so the spec does not depend on the surface
        // reference after this call.
        std::string id = card->card_id;
        spec.filter = [id](const std::string& user) {
            return pb::filter("user = {:uid} && backend.card = {:card}", {{"uid", user}, {"card", id}});
        };
        spec.pick = [id](const std::vector<Json>& records) -> std::optional<Json> {
            for (const Json& record : records) {
                const Json& named = at(at(record, "backend"), "card");
                // The type check comes before get_ref, so a record whose card is absent or not a
                // string is passed over.
                if (named.is_string() && named.get_ref<const std::string&>() == id) return record;
            }
            return std::nullopt;
        };
        // The seed carries the same "backend.card" that filter and pick look for; if the two drift
        // apart, a record made from it is no longer matched to its card.
        spec.seed = [id] { return Json{{"backend", Json{{"kind", "acp"}, {"card", id}}}}; };
    } else {
        std::string id = surface.thread()->session_id;
        spec.filter = [id](const std::string& user) {
            return pb::filter("user = {:uid} && id = {:sid}", {{"uid", user}, {"sid", id}});
        };
        spec.pick = [id](const std::vector<Json>& records) -> std::optional<Json> {
            for (const Json& record : records) {
                const Json& named = at(record, "id");
                if (named.is_string() && named.get_ref<const std::string&>() == id) return record;
            }
            return std::nullopt;
        };
        spec.seed = [] { return Json{{"backend", Json{{"kind", "acp"}}}}; };
    }
    spec.accept = [](const Json&) { return true; };
    return spec;
}

}  // namespace

// say_context_restarted searches for this "notice_kind" back to the last assistant row so as not
// to add a second notice; change the value in both places.
Json fresh_notice() {
    return Json{{"role", "notice"},
                {"notice_kind", "fresh_context"},
                {"content", "Started fresh. The agent keeps a summary of this conversation."}};
}

// Either key being truthy is enough. say_context_restarted adds no notice for such messages.
bool vesparol_work(const Json& message) {
    return vesparol_common::json::truthy(at(message, "kickoff")) ||
           vesparol_common::json::truthy(at(message, "automation"));
}

// Two steps follow construction because both need the finished shared_ptr: me_, without which
// arc() aborts, and the publish hook.
std::shared_ptr<Chat> Chat::create(std::shared_ptr<Ctx> ctx, Surface surface, Parts parts) {
    auto chat = std::make_shared<Chat>(Token{}, std::move(ctx), std::move(surface), std::move(parts));
    chat->me_ = chat;
    // The hook holds the chat weakly: a turn outliving its chat publishes into nothing.
    chat->turn_->set_on_publish([weak = std::weak_ptr<Chat>(chat)] {
        if (auto held = weak.lock()) held->stamp_later();
    });
    return chat;
}

// The order matters: the session reads the thread, and the turn is built from both. The parameters
// are already moved from here, so the body uses only the members.
Chat::Chat(Token, std::shared_ptr<Ctx> ctx, Surface surface, Parts parts)
    : surface_(std::move(surface)), ctx_(std::move(ctx)), parts_(std::move(parts)) {
    thread_ = chat::thread::Thread::create(parts_.store, ctx_->device(), spec_of(surface_), parts_.thread_shared,
                                           parts_.thread_options);
    thread_->spawn_persister(*parts_.tasks);
    const Surface::Card* card = surface_.card();
    // A chat thread starts with empty card and board ids; answer_workspace sets the board later
    // from the message's "relay_scope". The log callback captures the context rather than the
    // chat, so it creates no ownership cycle.
    session_ = session::Session::make(parts_.runtime, parts_.opener, card ? card->card_id : std::string{},
                                      card ? card->board_id : std::string{},
                                      [ctx = ctx_](std::string_view line) { ctx->log(line); });
    session_->read_thread(thread_);
    turn_ = turn::Turn::create(thread_, session_, parts_.turn_api, ctx_->locale(), ctx_->machine(), parts_.turn_timings,
                               parts_.turn_clocks, [ctx = ctx_](std::string_view line) { ctx->log(line); });
    if (parts_.events) turn_->set_event_queue(parts_.events);
}

Relay Chat::relay_state() const {
    std::lock_guard lock(relay_mutex_);
    return relay_;
}

// Coroutines keep the result in a local `self`, so the chat stays alive while they are suspended.
// Calling this before create has set me_, or once the last owner is gone, ends the process.
std::shared_ptr<Chat> Chat::arc() {
    auto self = me_.lock();
    if (!self) {
        log("a chat is used only while it is held");
        std::abort();
    }
    return self;
}

void Chat::spawn(rt::Task<void> task) { rt::spawn(*parts_.tasks, std::move(task)).keep_on(*parts_.tasks); }

// answering_ is set before a message is claimed, so the chat counts as busy even while the session
// itself is still idle.
bool Chat::busy() const { return answering_.load() || session_->get().busy; }

// A non-empty live list replaces the table's list entirely; the two are not merged. A brand
// without an array in the table gives an empty list.
std::vector<std::string> Chat::model_options(const std::string& brand) const {
    std::vector<std::string> live = ctx_->api().models_live(brand);
    if (!live.empty()) return live;
    std::vector<std::string> listed;
    const Json& models = at(at(brands::table(), "models"), brand);
    if (!models.is_array()) return listed;
    for (const Json& model : models)
        if (model.is_string()) listed.push_back(model.get<std::string>());
    return listed;
}

std::vector<std::string> Chat::agent_brands() const {
    auto agent = ctx_->agent(session_->get().agent_id);
    if (!agent) return {};
    return brands::agent_brands(*agent);
}

// The values are copied under the thread's lock, so the caller may read them after it is released.
rt::Task<std::pair<Json, Json>> Chat::meta() {
    auto self = arc();
    auto locking = thread_->lock();
    auto state = co_await std::move(locking);
    if (!state->session) co_return std::pair<Json, Json>{nullptr, nullptr};
    co_return std::pair<Json, Json>{at(*state->session, "backend"), at(*state->session, "relay_seen")};
}

// A model given without a brand can switch the brand: if the session is on "claude" and the model
// belongs to "codex", the brand becomes "codex" and the session is reset. A model of no known
// brand, or an effort alone, causes no reset.
rt::Task<void> Chat::set_config(std::optional<std::string> brand, std::optional<std::string> model,
                                std::optional<std::string> effort) {
    auto self = arc();
    const std::string old = session_->get().brand;
    if (!brand && model && !model->empty()) {
        std::string found = brands::brand_of_model(*model, brands::brands());
        if (!found.empty() && found != old) brand = found;
    }
    const bool switches = brand && brands::is_brand(*brand) && *brand != old;
    session_->with([&](session::SessionState& state) {
        // An unknown or unchanged brand is passed on as none, while the model and effort still
        // apply.
        session::set_config(state, switches, switches ? brand : std::nullopt, model, effort);
    });
    if (switches) {
        auto resetting = session_->reset();
        co_await std::move(resetting);
    }
}

// ---- Loading --------------------------------------------------------------------------------

rt::Task<bool> Chat::is_loaded() {
    auto self = arc();
    auto locking = loaded_lock_.lock();
    auto guard = co_await std::move(locking);
    co_return loaded_;
}

// Callers queue on loaded_lock_, so one loads and the rest then find loaded_ set. Those return
// true without waiting for the first caller's after_load. A false result leaves loaded_ unset, and
// a later call starts over.
rt::Task<bool> Chat::ensure_loaded() {
    auto self = arc();
    {
        auto locking = loaded_lock_.lock();
        auto guard = co_await std::move(locking);
        if (loaded_) co_return true;
        if (const Surface::Card* card = surface_.card()) {
            auto asking = ctx_->api().board_repo(card->board_id);
            std::string remote = co_await std::move(asking);
            session_->with([&](session::SessionState& state) { session::set_repository(state, remote); });
        }
        // The pause grows with each failure: a load_backoff of 1 s gives 1, 2 and 3 s, the last
        // before giving up. The lock is held throughout.
        for (int failures = 0; failures < 3;) {
            auto loading = thread_->load(ctx_->user());
            auto loaded = co_await std::move(loading);
            if (loaded) {
                loaded_ = true;
                break;
            }
            ++failures;
            auto pausing = rt::sleep_for(ctx_->timings().load_backoff * failures);
            co_await std::move(pausing);
        }
        if (!loaded_) co_return false;
    }
    // This runs after the lock is released, so is_loaded and other callers need not wait for the
    // reaction to the record.
    auto after = after_load();
    co_await std::move(after);
    co_return true;
}

// Loads again even when already loaded, with a single attempt. On failure loaded_ keeps its value
// and after_load is skipped.
rt::Task<void> Chat::reload() {
    auto self = arc();
    auto loading = thread_->load(ctx_->user());
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return;
    {
        auto locking = loaded_lock_.lock();
        auto guard = co_await std::move(locking);
        loaded_ = true;
    }
    auto after = after_load();
    co_await std::move(after);
}

// Copies the record out so that the thread's lock is not held while on_session runs. Without a
// record, the failure bookkeeping stays as it was.
rt::Task<void> Chat::after_load() {
    auto self = arc();
    std::optional<Json> record;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        record = state->session;
    }
    if (!record) co_return;
    {
        std::lock_guard lock(relay_mutex_);
        relay_.missing_record.clear();
        relay_.failures = 0;
        relay_.retry_at.reset();
    }
    auto reacting = on_session(std::move(*record));
    co_await std::move(reacting);
}

// Only the computer named in the record's backend marks approvals expired; on the others this
// changes nothing.
rt::Task<void> Chat::expire_stale() {
    auto self = arc();
    auto reading = meta();
    auto meta_pair = co_await std::move(reading);
    const Json& device = at(meta_pair.first, "device");
    if (!device.is_string() || device.get_ref<const std::string&>() != ctx_->device()) co_return;
    bool changed = false;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        for (const std::string& cid : relay_core::stale_relay_approvals(state->rows)) {
            Json* row = state->find_mut(cid);
            if (!row) continue;
            (*row)["decided"] = "expired";
            row->erase("relay");
            changed = true;
        }
    }
    // Persisting waits until the thread's lock is released, and is skipped when no row changed.
    if (changed) thread_->persist();
}

// Tries the cheap way first: one look at the loaded thread. Only if that does not pick up the
// record is the thread reloaded and searched again with twelve looks. Stale approvals are expired
// before each search.
rt::Task<void> Chat::relay_bootstrap(std::string record_id) {
    auto self = arc();
    auto loading = ensure_loaded();
    if (!co_await std::move(loading)) co_return;
    auto expiring = expire_stale();
    co_await std::move(expiring);
    auto first = pickup_record(record_id, 1);
    if (co_await std::move(first)) co_return;
    auto reloading = reload();
    co_await std::move(reloading);
    // The reload may have brought in rows the first pass did not see.
    auto again = expire_stale();
    co_await std::move(again);
    auto looking = pickup_record(record_id, 12);
    co_await std::move(looking);
}

}  // namespace vesparol_agent_host::relay
