// The safety nets beside the realtime stream: the kickoff pull, the missed-message sweep and
// the heartbeat round over the chats.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host/host.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/relay_core.hpp"
#include "agent-host/src/rt/timeout.hpp"

namespace vesparol_agent_host::host {

using json_read::at;
using json_read::text_of;

namespace {

// Clears a mark's running flag however the round ends: an aborted round that left it set
// would keep every later round (and `pull_now`, waiting for it) out for good.
template <class Clear>
class HostMarkRelease {
public:
    explicit HostMarkRelease(Clear clear) : clear_(std::move(clear)) {}
    // A copy would run `clear_` a second time and could drop the mark of a round started since.
    HostMarkRelease(const HostMarkRelease&) = delete;
    HostMarkRelease& operator=(const HostMarkRelease&) = delete;
    ~HostMarkRelease() { clear_(); }

private:
    Clear clear_;
};

// The backend's form of a time: "2024-05-01 09:30:00.000Z".
std::string host_backend_time(std::int64_t ms) {
    // Times before the epoch are raised to 0.
    std::string text = chat::thread::iso_of(std::max<std::int64_t>(ms, 0));
    if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
    return text;
}

// The type test has to come first, as `get_ref` throws on a value that isn't a string.
bool host_is_filled_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

}  // namespace

// Asks for the unclaimed kickoffs and offers each to its card's chat, one after another. Returns
// at once when a pull is running or the last successful listing is younger than `pull_rest`.
rt::Task<void> Host::pull_kickoffs() {
    auto self = shared_from_this();
    const bool go = with_pull([&](Pull& pull) {
        if (pull.running) return false;
        if (pull.last && options_.monotonic() - *pull.last < options_.timings.pull_rest) return false;
        // Set in the same `with_pull` call as the checks, so two callers can't both find the mark
        // free.
        pull.running = true;
        return true;
    });
    if (!go) co_return;
    auto clear = [self] { self->with_pull([](Pull& pull) { pull.running = false; }); };
    // Made only after `go`: a refused call must not clear the mark of the round that is running.
    HostMarkRelease<decltype(clear)> release(clear);

    auto listing = ctx_->api().unclaimed_kickoffs();
    auto kickoffs = co_await std::move(listing);
    if (!kickoffs) {
        log(fmt::format("agent host: could not ask for the kickoffs nobody took: {}", kickoffs.error().text()));
        co_return;
    }
    // The rest counts from a listing that succeeded; after a failed one `last` stays as it was, so
    // the failure itself doesn't delay the next try.
    with_pull([&](Pull& pull) { pull.last = options_.monotonic(); });
    for (const Json& kickoff : *kickoffs) {
        const Json& id = at(kickoff, "id");
        const Json& card = at(kickoff, "card");
        const Json& board = at(kickoff, "board");
        if (!host_is_filled_text(id) || !host_is_filled_text(card) || !host_is_filled_text(board)) continue;
        auto finding = card_chat(card.get<std::string>(), board.get<std::string>());
        auto chat = co_await std::move(finding);
        auto loading = chat->ensure_loaded();
        if (!co_await std::move(loading)) continue;
        auto expiring = chat->expire_stale();
        co_await std::move(expiring);
        auto picking = chat->pickup_kickoff(id.get<std::string>());
        if (co_await std::move(picking)) continue;
        // The loaded thread did not hold the kickoff's message yet.
        auto reloading = chat->reload();
        co_await std::move(reloading);
        auto expiring_again = chat->expire_stale();
        co_await std::move(expiring_again);
        auto picking_again = chat->pickup_kickoff(id.get<std::string>());
        co_await std::move(picking_again);
    }
}

// Waits out a running pull in steps of `pull_now_step`, then forgets `last` so that the rest
// period can't turn the new pull away.
rt::Task<void> Host::pull_now() {
    auto self = shared_from_this();
    while (with_pull([](Pull& pull) {
        if (pull.running) return true;
        pull.last.reset();
        return false;
    })) {
        auto pausing = rt::sleep_for(options_.timings.pull_now_step);
        co_await std::move(pausing);
    }
    auto pulling = pull_kickoffs();
    co_await std::move(pulling);
}

rt::Task<void> Host::sweep_messages(bool full) {
    auto self = shared_from_this();
    const Timings& timings = options_.timings;
    const std::int64_t now = now_ms();
    std::int64_t since = 0;
    const bool go = with_sweep([&](Sweep& sweep) {
        if (sweep.running) {
            // A full sweep asked for during another isn't lost: the 0 makes the next sweep, full
            // or not, take the whole look-back window.
            if (full) sweep.last_ms = 0;
            return false;
        }
        sweep.running = true;
        // With look_back_ms 100, overlap_ms 10 and now 1000: last_ms 950 gives since 940, last_ms
        // 0 gives 900, and last_ms 800 gives 790, which the next step raises to 900.
        since = full || sweep.last_ms == 0 ? now - timings.look_back_ms : sweep.last_ms - timings.overlap_ms;
        // However long the sweeps were held back, no window reaches beyond the full one.
        since = std::max(since, now - timings.look_back_ms);
        sweep.last_ms = now;
        // Ids are kept for `seen_ms` counted from their first sighting, since the later `emplace`
        // doesn't renew the time of an id it finds.
        std::erase_if(sweep.seen, [&](const auto& entry) { return now - entry.second >= timings.seen_ms; });
        return true;
    });
    if (!go) co_return;
    // A window the sweep could not read whole is looked at again: the next sweep starts its
    // window no later than this one's. Set when the sweep ends, an abort included.
    bool failed = false;
    // `failed` is captured by reference to see its final value, so it must be declared before
    // `release`, which is then destroyed first.
    auto clear = [self, &failed, since, overlap = timings.overlap_ms] {
        self->with_sweep([&](Sweep& sweep) {
            sweep.running = false;
            // Continuing the example, a failed sweep with since 940 sets last_ms from 1000 back to
            // 950, so the next window starts at 940 again. A last_ms of 0 is a full sweep
            // requested meanwhile and has to stay 0.
            if (failed && sweep.last_ms != 0) sweep.last_ms = std::min(sweep.last_ms, since + overlap);
        });
    };
    HostMarkRelease<decltype(clear)> release(clear);
    const std::string since_text = host_backend_time(since);

    relay::RelayApi& api = ctx_->api();
    auto listing = api.recent_threads(since_text);
    auto threads = co_await std::move(listing);
    if (!threads) {
        failed = true;
        log(fmt::format("agent host: could not look for messages it missed: {}", threads.error().text()));
    } else {
        for (const Json& thread : *threads) {
            const Json& id = at(thread, "id");
            if (!host_is_filled_text(id)) continue;
            auto serving = ctx_->serves_thread(at(thread, "backend"));
            if (!co_await std::move(serving)) continue;
            auto reading = api.recent_messages(id.get<std::string>(), since_text);
            auto messages = co_await std::move(reading);
            if (!messages) {
                // One unreadable thread doesn't stop the others; it only makes the next sweep
                // cover this window again.
                failed = true;
                log(fmt::format("agent host: could not read a thread for messages it missed: {}",
                                messages.error().text()));
                continue;
            }
            for (Json& missed : relay_core::missed_messages(*messages, ctx_->device())) {
                const Json& message_id = at(missed, "id");
                if (!host_is_filled_text(message_id)) continue;
                // Windows overlap and failed ones are repeated, so the same message can turn up
                // several times; only the sweep that first enters its id passes it on. The id is
                // entered before the dispatch.
                const bool fresh = with_sweep(
                    [&](Sweep& sweep) { return sweep.seen.emplace(message_id.get<std::string>(), now).second; });
                if (!fresh) continue;
                // `message_id` refers into `missed` and must not be used after this move.
                auto dispatching = on_record("ai_chat_messages", "create", std::move(missed));
                co_await std::move(dispatching);
            }
        }
    }

    // Threads whose agent session ran on a computer that stopped beating (or on this one
    // before a restart) are taken up here.
    auto beating = api.beating_threads(host_backend_time(now - timings.beating_ms));
    auto beaten = co_await std::move(beating);
    // `failed` stays unset here: this lookup's window is reckoned from `now`, not from `last_ms`,
    // so starting the next message window earlier wouldn't help it.
    if (!beaten) co_return;
    for (const Json& thread : *beaten) {
        const Json& backend = at(thread, "backend");
        if (!relay_core::needs_take_up(backend, at(thread, "relay_seen"), ctx_->device(), ctx_->started_ms(),
                                       ctx_->now_ms(), ctx_->limits()))
            continue;
        auto serving = ctx_->serves_thread(backend);
        if (!co_await std::move(serving)) continue;
        std::shared_ptr<relay::Chat> chat;
        const std::string card = text_of(at(backend, "card"));
        // A thread with a card is reached through its card and board, one without through its own
        // id; with neither there is no chat to recheck.
        if (!card.empty()) {
            auto making = card_chat(card, text_of(at(backend, "board")));
            chat = co_await std::move(making);
        } else {
            const std::string id = text_of(at(thread, "id"));
            if (id.empty()) continue;
            auto making = workspace_chat(id);
            chat = co_await std::move(making);
        }
        auto checking = chat->recheck();
        co_await std::move(checking);
    }
}

// Beats the chats one at a time, each heartbeat finishing before the next starts; `self` keeps the
// host alive across the waits.
rt::Task<void> Host::beat() {
    auto self = shared_from_this();
    auto listing = chats();
    auto listed = co_await std::move(listing);
    for (auto& chat : listed) {
        auto beating = chat->heartbeat();
        co_await std::move(beating);
    }
}

}  // namespace vesparol_agent_host::host
