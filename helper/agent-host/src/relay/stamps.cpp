// The relay stamp: the hosting computer's write on the thread's session record that says it
// still runs the agent session, what the session is and what its turn is doing, and that
// clears the person's one-shot requests it has dealt with.
#include <limits>

#include <fmt/format.h>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/tools/brands.hpp"

namespace vesparol_agent_host::relay {

using json_read::at;
using json_read::text_of;

// Lets one caller at a time write stamps and folds the others into it: three calls during one
// do_stamp cause one further round, not three. The flag is raised before the lock is tried, so a
// caller turned away has already left its request with the holder.
rt::Task<void> Chat::stamp() {
    auto self = arc();
    stamp_wanted_.store(true);
    while (true) {
        auto guard = stamp_lock_.try_lock();
        // The holder sees the flag and stamps once more for this request.
        if (!guard) co_return;
        while (stamp_wanted_.exchange(false)) {
            auto stamping = do_stamp();
            co_await std::move(stamping);
        }
        guard.reset();
        // A request that came between the last swap and the release would otherwise be lost.
        if (!stamp_wanted_.load()) co_return;
    }
}

// Stamps without making the caller wait. The shared pointer handed to the coroutine keeps the chat
// alive until the stamp ends.
void Chat::stamp_later() {
    auto self = arc();
    spawn([](std::shared_ptr<Chat> chat) -> rt::Task<void> {
        auto stamping = chat->stamp();
        co_await std::move(stamping);
    }(std::move(self)));
}

// Builds the backend as this computer would sign it; do_stamp merges it into the stored one. The
// brand follows from the agent and its current model, and the session's own brand stands in when
// the agent gives none.
Json Chat::mark() const {
    const session::SessionState snapshot = session_->get();
    std::string brand = snapshot.brand;
    if (auto agent = ctx_->agent(snapshot.agent_id)) {
        std::string run = brands::run_brand(*agent, snapshot.model);
        if (!run.empty()) brand = std::move(run);
    }
    Json backend = Json::object();
    backend["kind"] = "acp";
    if (const Surface::Card* card = surface_.card()) backend["card"] = card->card_id;
    backend["brand"] = brand;
    backend["agent"] = snapshot.agent_id;
    backend["agent_name"] = ctx_->name_of(snapshot.agent_id);
    backend["device"] = ctx_->device();
    backend["model"] = snapshot.model;
    backend["effort"] = snapshot.effort;
    backend["level"] = snapshot.level;
    return backend;
}

// The session's state without its turn, which do_stamp adds just before it compares the text with
// the last one written.
Json Chat::surface_state() const {
    const session::SessionState snapshot = session_->get();
    Json models = Json::array();
    for (std::string& model : ctx_->api().models_live(snapshot.brand)) models.push_back(std::move(model));
    Json state = Json::object();
    state["modes"] = Json(snapshot.modes);
    state["mode_current"] = snapshot.mode;
    state["brand"] = snapshot.brand;
    state["models"] = std::move(models);
    return state;
}

// Writes one heartbeat with whatever changed since the last. It gives up early when the chat is
// released, has no record, is not hosted or may not be adopted here, or waits out a retry delay.
// The patch then grows step by step, and success or failure decides when the next try may come.
rt::Task<void> Chat::do_stamp() {
    auto self = arc();
    if (released_.load()) co_return;
    // Taken before the turn's status is read, so the time given to stamped() at the end is never
    // later than the status that was written.
    const Instant start = ctx_->now();
    auto naming = thread_->session_id();
    const std::string id = co_await std::move(naming);
    if (id.empty()) co_return;
    auto asking = hosting();
    // Each of these locks ends with its block, so neither is held during the calls to the service
    // below.
    if (!co_await std::move(asking)) co_return;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        const Json& backend = state->session ? at(*state->session, "backend") : json_read::null_value();
        if (!relay_core::may_adopt(backend, state->rows, ctx_->device())) co_return;
    }
    {
        std::lock_guard lock(relay_mutex_);
        if (relay_.retry_at && ctx_->now() < *relay_.retry_at) co_return;
    }

    Json patch = Json::object();
    // A clock before the epoch would give a negative time; it is raised to 0.
    patch["relay_seen"] = chat::thread::iso_of(std::max<std::int64_t>(ctx_->now_ms(), 0));
    auto reading = meta();
    const Json current = (co_await std::move(reading)).first;
    const Json fresh = mark();
    if (relay_core::merge_backend_stamp(current, fresh) != current) {
        // The local copy may lag behind the person's latest choice of computer or agent, and
        // the write replaces the whole backend: the merge is made against the record as it
        // stands. Without that read the backend is better left alone.
        auto rereading = ctx_->api().session(id);
        auto record = co_await std::move(rereading);
        if (record) {
            const Json& stored = at(*record, "backend");
            Json merged = relay_core::merge_backend_stamp(stored, fresh);
            // The local copy was behind and the record already says what this stamp would: the
            // backend stays out of the patch.
            if (merged != stored) {
                patch["backend"] = std::move(merged);
                patch["origin_machine"] = ctx_->machine();
            }
        }
    }
    {
        std::lock_guard lock(relay_mutex_);
        if (relay_.config_done) {
            patch["relay_config"] = nullptr;
            relay_.config_done = false;
        }
        if (relay_.control_done) {
            patch["relay_control"] = nullptr;
            relay_.control_done = false;
        }
    }
    Json live = surface_state();
    auto statusing = turn_->status();
    const std::optional<Json> status = co_await std::move(statusing);
    std::string last_state;
    std::optional<Json> kept;
    {
        std::lock_guard lock(relay_mutex_);
        last_state = relay_.stamped_state;
        kept = std::exchange(relay_.kept_state, std::nullopt);
    }
    std::optional<std::string> written_state;
    const Json& modes = at(live, "modes");
    // A session with modes or a running turn publishes its own state, and a turn counts even
    // without modes. Only with neither is the state kept from the record used, and with none of
    // these relay_state is left alone.
    if ((modes.is_array() && !modes.empty()) || status) {
        live["turn"] = status ? *status : Json(nullptr);
        std::string text = live.dump();
        // Compared as text with the last state written, so an unchanged one is not sent with every
        // heartbeat.
        if (text != last_state) {
            patch["relay_state"] = std::move(live);
            written_state = std::move(text);
        }
    } else if (kept) {
        Json cleared = kept->is_object() ? std::move(*kept) : Json::object();
        // The rest of the kept state remains, and only the turn is emptied, so the record no
        // longer shows one as running.
        cleared["turn"] = nullptr;
        written_state = cleared.dump();
        patch["relay_state"] = std::move(cleared);
    }
    {
        std::lock_guard lock(relay_mutex_);
        // A size of 1 means the patch holds just relay_seen. Such a bare heartbeat is skipped soon
        // after the last write, while a patch with anything more goes out at once.
        if (relay_.stamped_at && ctx_->now() - *relay_.stamped_at < ctx_->timings().stamp_quiet && patch.size() == 1)
            co_return;
    }

    auto writing = ctx_->api().update_session(id, patch);
    auto wrote = co_await std::move(writing);
    if (wrote) {
        {
            std::lock_guard lock(relay_mutex_);
            relay_.stamped_at = ctx_->now();
            relay_.missing_record.clear();
            relay_.failures = 0;
            relay_.retry_at.reset();
            // Remembered only after the write succeeded; a state whose write failed still differs
            // from the last text and is sent again.
            if (written_state) relay_.stamped_state = std::move(*written_state);
        }
        {
            // The record now holds what was written: the local copy follows, so that the next
            // stamp compares against it.
            auto locking = thread_->lock();
            auto state = co_await std::move(locking);
            // The thread may have moved to another record while the write was under way, and that
            // one must not get these values.
            if (state->session && text_of(at(*state->session, "id")) == id) {
                for (const char* key : {"relay_seen", "backend", "origin_machine"})
                    if (patch.contains(key)) (*state->session)[key] = patch[key];
            }
        }
        if (status) {
            auto noting = turn_->stamped(start);
            co_await std::move(noting);
        }
        co_return;
    }

    const PbError failure = wrote.error();
    bool gone = false;
    if (failure.status == 404) {
        auto rereading = ctx_->api().session(id);
        auto again = co_await std::move(rereading);
        // One 404 on the update is not enough: the record counts as gone only when reading it
        // gives 404 too.
        gone = !again && again.error().status == 404;
    }
    std::optional<std::string> line;
    {
        std::lock_guard lock(relay_mutex_);
        // Stops at the largest value, because wrapping to 0 would make a long row of failures look
        // like none.
        if (relay_.failures < std::numeric_limits<std::uint32_t>::max()) ++relay_.failures;
        const std::uint64_t delay = relay_core::beat_retry(gone, relay_.failures);
        relay_.retry_at = ctx_->now() + std::chrono::seconds(delay);
        if (gone) {
            // A missing thread is logged once per id, until a successful stamp clears the note;
            // other failures are logged each time.
            if (relay_.missing_record != id) {
                relay_.missing_record = id;
                line = fmt::format("agent host: the workspace no longer has thread {}, its heartbeat slows to one every {}s ({})",
                                   id, delay, failure.text());
            }
        } else {
            line = fmt::format("agent host: relay heartbeat failed for thread {}, next try in {}s: {}", id, delay,
                               failure.text());
        }
    }
    if (line) log(*line);
}

// Hands the thread back by emptying relay_seen and returns true only when that write succeeded.
// The released flag goes up before the lock is awaited, so a stamp that starts later returns at
// the top of do_stamp.
rt::Task<bool> Chat::release() {
    auto self = arc();
    released_.store(true);
    // A stamp under way finishes first, so that its write cannot land after the release.
    auto locking = stamp_lock_.lock();
    // Held to the end of the method, so no stamp can run between the checks and the write.
    auto guard = co_await std::move(locking);
    auto naming = thread_->session_id();
    const std::string id = co_await std::move(naming);
    if (id.empty()) co_return false;
    auto reading = meta();
    const auto local = co_await std::move(reading);
    // A thread counts as ours only while relay_seen is a string. Once it is null, a second release
    // finds nothing to do and returns false.
    const auto ours = [this](const Json& backend, const Json& seen) {
        return at(backend, "kind") == Json("acp") && at(backend, "device") == Json(ctx_->device()) && seen.is_string();
    };
    // Only a thread this computer stamped; the record itself decides, since another computer
    // may have taken the thread over since the local copy was made.
    if (!ours(local.first, local.second)) co_return false;
    auto rereading = ctx_->api().session(id);
    auto record = co_await std::move(rereading);
    if (!record || !ours(at(*record, "backend"), at(*record, "relay_seen"))) co_return false;
    Json patch = Json::object();
    patch["relay_seen"] = nullptr;
    auto writing = ctx_->api().update_session(id, patch);
    auto wrote = co_await std::move(writing);
    if (!wrote) {
        log(fmt::format("agent host: could not hand thread {} back at stop: {}", id, wrote.error().text()));
        co_return false;
    }
    auto relocking = thread_->lock();
    auto state = co_await std::move(relocking);
    // The local copy follows the record, unless the thread has changed to another session
    // meanwhile.
    if (state->session && text_of(at(*state->session, "id")) == id) (*state->session)["relay_seen"] = nullptr;
    co_return true;
}

}  // namespace vesparol_agent_host::relay
