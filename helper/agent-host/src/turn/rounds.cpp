/*
 * Runs one prompt of the agent from its first empty row to its closed one, as a series of rounds
 * that go on while the agent stops at its request limit. Each round races the session's answer
 * against a watch that looks for silence, a failed tool server and an unanswered cancel. The run's
 * state sits behind `inner_mutex_`, while rows and tool indexes sit behind the thread's awaited
 * lock. Events are drained before a row is left, so late updates still reach it. How the last
 * round ended then decides between resetting the session, failure handling and a plain close.
 */
#include <algorithm>
#include <utility>
#include <variant>

#include "agent-host/src/i18n.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/turn/reports.hpp"
#include "agent-host/src/turn/row_rules.hpp"
#include "agent-host/src/turn/rules.hpp"
#include "agent-host/src/turn/run.hpp"

namespace vesparol_agent_host::turn {

namespace {

constexpr std::string_view kContinue = "Continue.";
constexpr std::string_view kMaxTurnRequests = "max_turn_requests";
constexpr std::string_view kEndTurn = "end_turn";
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kStartupPrefix = "mcp_startup.";
constexpr std::int64_t kDefaultRounds = 4;
constexpr std::int64_t kMostRounds = 20;

// No limit gives 4 rounds; a set limit is held to 1 through 20, so 0 becomes 1 and 50 becomes 20.
std::int64_t rounds_allowed(const std::optional<std::int64_t>& limit) {
    if (!limit) return kDefaultRounds;
    return std::clamp<std::int64_t>(*limit, 1, kMostRounds);
}

std::int64_t ms_between(chat::thread::Instant from, chat::thread::Instant to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Tells a server's start from the agent's real work, so that a start left pending does not excuse
// the agent's quiet.
bool startup_call(const Json& entry) {
    const Json& id = json_read::at(entry, "id");
    if (!id.is_string()) return false;
    const auto& text = id.get_ref<const std::string&>();
    return text.size() >= 12 && std::string_view(text).starts_with(kStartupPrefix);
}

}  // namespace

// The owner goes in as a parameter, so the coroutine's frame holds the turn from the moment it is
// created.
rt::Task<Outcome> Turn::run_once(std::string prompt, bool retried) {
    return run_once_on(shared_from_this(), std::move(prompt), retried);
}

rt::Task<Outcome> Turn::run_once_on(std::shared_ptr<Turn> self, std::string prompt, bool retried) {
    // Kept until just before the return, so it also covers the failure handling and the closing of
    // the row.
    std::optional<awake::TurnHold> hold = self->api_->hold_awake();

    Json first = self->fresh_bubble();
    const std::string first_cid = chat::thread::cid_of(first);
    {
        auto locking = self->thread_->lock();
        auto state = co_await std::move(locking);
        state->rows.push_back(std::move(first));
        // Cleared under the thread's lock, which the tool indexes rely on; only the new row starts
        // with an entry.
        self->indexes_.clear();
        self->indexes_.try_emplace(first_cid);
    }

    // The reset, a kept stop and the busy mark in one step, so that a stop lands either on
    // the kept stop or on a busy session.
    bool stopped_before = false;
    {
        std::lock_guard lock(self->inner_mutex_);
        Inner& inner = self->inner_;
        const std::int64_t now = self->clocks_.wall_ms();
        inner.live_cid = first_cid;
        inner.rows = {first_cid};
        inner.since = now;
        // Silence is measured from the start of this run, not from the last update of the one
        // before.
        inner.last_at = now;
        inner.questions_asked = 0;
        inner.asked_summaries.clear();
        inner.legacy_subagents.clear();
        inner.stamped = false;
        inner.ended_well = false;
        inner.rotate = false;
        inner.subagents = subagents::Subagents();
        inner.usage = TurnUsage();
        inner.reported_model.clear();
        // The previous run's queue closes; its task still posts what it holds.
        inner.reports.reset();
        inner.pending_report.reset();
        // A failed server or a cancel time left from the previous run would make the watch end
        // this one early.
        inner.mcp_failed.reset();
        inner.persisted_at.reset();
        inner.stop_cancel_at.reset();
        stopped_before = self->take_pending_stop();
        inner.stopped = stopped_before;
        self->session_->with([](session::SessionState& state) noexcept { session::busy_on(state); });
    }
    const auto executor = co_await rt::asio::this_coro::executor;
    Reports::start_billing(self, executor);
    self->publish();
    auto naming = self->name_model();
    co_await std::move(naming);
    std::optional<rt::JoinHandle<void>> heartbeat = Reports::start_heartbeat(self, executor);

    // A run stopped before it began leaves the context for the next prompt.
    std::string preamble;
    std::string scope_update;
    if (!stopped_before) {
        preamble = self->session_->take_preamble();
        scope_update = self->session_->take_scope_update();
    }
    // The composed text is a copy, so the context parts stay whole for the failure handling, which
    // gets them separately.
    const std::string composed = compose_context(preamble, scope_update, prompt);
    // Read once: a limit changed during the run does not affect it.
    const std::int64_t most_rounds = rounds_allowed(self->session_->get().max_rounds);

    std::int64_t rounds = 0;
    std::string stop_reason;
    RoundEnd last;
    // A run stopped beforehand sends no prompt at all and reaches the last branch below with an
    // empty `last`, where it closes as cancelled. With a limit of 2, a second "max_turn_requests"
    // leaves the loop with that reason kept, which brings the turn-limit notice.
    while (!self->is_stopped()) {
        ++rounds;
        auto prompting = Run::guarded_prompt(self, std::string(rounds == 1 ? std::string_view(composed) : kContinue));
        last = co_await std::move(prompting);
        // No answer means an error or an end forced by the watch; the branches after the loop tell
        // them apart.
        if (!last.answer) break;
        stop_reason = json_read::text_of(json_read::at(*last.answer, "stopReason"));
        bool counted = false;
        {
            // The count is taken under the mutex and reported after its release, since the mutex
            // must not be held over a wait.
            std::lock_guard lock(self->inner_mutex_);
            counted = self->inner_.usage.add_round(*last.answer);
        }
        if (counted) {
            auto reporting = self->report_usage(false);
            co_await std::move(reporting);
        }
        if (stop_reason != kMaxTurnRequests || rounds >= most_rounds) break;
        // What the agent said in this round reaches its row before the continuation's row opens.
        auto settling = Run::drain_events(self);
        co_await std::move(settling);
        {
            std::lock_guard lock(self->inner_mutex_);
            // A stop can arrive during the drain. Testing it and asking for a new row under one
            // lock keeps a stopped run from opening a continuation row.
            if (self->inner_.stopped) break;
            self->inner_.rotate = true;
        }
    }

    if (heartbeat) heartbeat->abort();
    // Must come before `live_cid` is taken, so that the last updates still find their row.
    auto draining = Run::drain_events(self);
    co_await std::move(draining);
    std::string live;
    {
        std::lock_guard lock(self->inner_mutex_);
        // The live row and the busy mark go in one locked step, the counterpart of the start, so
        // no one holding the mutex sees a finished run with a live row.
        live = std::exchange(self->inner_.live_cid, std::string());
        self->session_->with([](session::SessionState& state) noexcept { session::busy_off(state); });
    }
    auto expiring = self->expire_approvals();
    co_await std::move(expiring);
    auto reporting = self->report_usage(true);
    co_await std::move(reporting);
    // Read after the waits above, so a stop that came during them counts too.
    const bool stopped = self->is_stopped();

    Outcome outcome = Outcome::Answered;
    if (last.stalled_server) {
        self->write_log("agent host: the turn stopped answering after " + *last.stalled_server + " failed to start; it was ended");
        // The watch gave up on a prompt that was never answered, so the session is reset before
        // the row is closed.
        auto resetting = self->session_->reset();
        co_await std::move(resetting);
        auto finishing = Run::finish_row(self, live, "error", "");
        co_await std::move(finishing);
        auto noting = self->push_notice(i18n::t(self->locale_, "assistant.acp.tools_unreachable"));
        co_await std::move(noting);
        self->thread_->persist();
    } else if (last.stop_stalled) {
        // The agent never answered the stop's cancel: its late answer has nowhere to go.
        auto resetting = self->session_->reset();
        co_await std::move(resetting);
        auto finishing = Run::finish_row(self, live, std::string(kCancelled), "");
        co_await std::move(finishing);
        self->thread_->persist();
    } else if (last.error) {
        // The context and the prompt are moved out here and are empty from now on; `live` is
        // copied. More than one round means that a continuation was sent.
        Failure failure{std::move(*last.error), live,    std::move(preamble), std::move(scope_update), std::move(prompt),
                        retried,                stopped, rounds > 1};
        auto failing = Run::fail(self, std::move(failure));
        outcome = co_await std::move(failing);
    } else {
        // A stop outranks the agent's own reason: an "end_turn" that arrives after a stop closes
        // the row as cancelled and leaves `ended_well` false. It also holds back the turn-limit
        // notice.
        if (stopped) stop_reason = kCancelled;
        {
            std::lock_guard lock(self->inner_mutex_);
            self->inner_.ended_well = stop_reason == kEndTurn;
        }
        auto finishing = Run::finish_row(self, live, stop_reason, i18n::t(self->locale_, kGenericFailureKey));
        co_await std::move(finishing);
        if (stop_reason == kMaxTurnRequests) {
            auto noting = self->push_notice(i18n::t(self->locale_, "assistant.acp.turn_limit"));
            co_await std::move(noting);
        }
        self->thread_->persist();
    }
    hold.reset();
    co_return outcome;
}

// The row may be gone by now; then only its tool index is dropped. Both steps need the thread's
// lock, held to the end.
rt::Task<void> Turn::Run::finish_row(std::shared_ptr<Turn> self, std::string cid, std::string stop_reason, std::string note) {
    auto locking = self->thread_->lock();
    auto state = co_await std::move(locking);
    if (Json* row = row_rules::find_row(state->rows, cid)) stream::finalize_stream_msg(*row, stop_reason, note);
    forget_index(*self, cid);
}

rt::Task<RoundEnd> Turn::Run::guarded_prompt(std::shared_ptr<Turn> self, std::string text) {
    using namespace rt::asio::experimental::awaitable_operators;
    auto prompting = self->session_->prompt(std::move(text));
    auto watching = watch(self);
    // The first side to finish cancels the other. Index 0 is the session's answer or error, index
    // 1 a round ended by the watch.
    auto raced = co_await (std::move(prompting) || std::move(watching));
    if (raced.index() == 1) co_return std::move(std::get<1>(raced));
    auto answer = std::move(std::get<0>(raced));
    RoundEnd end;
    if (answer) {
        end.answer = std::move(*answer);
        self->note_activity();
    } else {
        end.error = std::move(answer.error());
    }
    co_return end;
}

// Returns only to end the round by force; otherwise it ticks until the prompt's answer cancels it.
// Waits after a cancel use the monotonic clock, while quiet time uses the wall clock, because
// `last_at` is a wall time.
rt::Task<RoundEnd> Turn::Run::watch(std::shared_ptr<Turn> self) {
    const Timings& timings = self->timings_;
    // The tick is never longer than the silence allowed after a failed start, so a short allowance
    // is not overslept.
    const auto tick = std::min(timings.silence, timings.tick);
    std::optional<chat::thread::Instant> cancelled_at;
    std::int64_t excused_at = 0;
    std::int64_t person_at = 0;
    bool silenced = false;
    while (true) {
        std::optional<std::string> failed;
        std::int64_t last_at = 0;
        std::optional<chat::thread::Instant> stop_cancel_at;
        bool stopped = false;
        {
            // Copies are taken so that nothing below awaits with the mutex held.
            std::lock_guard lock(self->inner_mutex_);
            failed = self->inner_.mcp_failed;
            last_at = self->inner_.last_at;
            stop_cancel_at = self->inner_.stop_cancel_at;
            stopped = self->inner_.stopped;
        }
        const auto mono = self->clocks_.monotonic();
        // Checked first and whatever else is wrong: a stop whose cancel has had its full wait ends
        // the round.
        if (stop_cancel_at && ms_between(*stop_cancel_at, mono) >= timings.cancel_wait.count()) {
            RoundEnd end;
            end.stop_stalled = true;
            co_return end;
        }
        // The silence limit asks for a stop once. After that `stopped` or `silenced` skips this
        // part, and the wait for the cancel above takes over.
        if (!stopped && !silenced) {
            auto looking = card_waits(self);
            // While a card waits, the quiet time starts again at each tick. If the last sign came
            // at minute 0 and the card is decided at minute 10, the limit counts from about minute
            // 10.
            if (co_await std::move(looking)) person_at = self->clocks_.wall_ms();
            const std::int64_t quiet = row_rules::saturating_sub(self->clocks_.wall_ms(), std::max(last_at, person_at));
            if (quiet >= timings.silence_limit.count()) {
                silenced = true;
                self->write_log("agent host: the agent gave no sign within the silence limit; the turn was stopped");
                const auto executor = co_await rt::asio::this_coro::executor;
                stop_aside(self, executor);
            }
        }
        // After a failed tool-server start the agent gets the shorter `silence` allowance, counted
        // from its last sign or last excuse. Then it is cancelled, and the round ends only if no
        // answer comes within `cancel_wait`.
        if (failed) {
            if (!cancelled_at) {
                auto asking = quiet_for_a_reason(self);
                if (co_await std::move(asking)) {
                    excused_at = self->clocks_.wall_ms();
                } else if (row_rules::saturating_sub(self->clocks_.wall_ms(), std::max(last_at, excused_at)) >=
                           timings.silence.count()) {
                    // Noted before the cancel is sent, so the time the cancel itself takes counts
                    // towards the wait. Being set also keeps the cancel from being sent twice.
                    cancelled_at = self->clocks_.monotonic();
                    auto cancelling = rt::timeout(timings.cancel_timeout, self->session_->cancel());
                    (void)co_await std::move(cancelling);
                }
            } else if (ms_between(*cancelled_at, self->clocks_.monotonic()) >= timings.cancel_wait.count()) {
                RoundEnd end;
                end.stalled_server = std::move(failed);
                co_return end;
            }
        }
        auto sleeping = rt::sleep_for(tick);
        co_await std::move(sleeping);
    }
}

// The stop is not awaited: the watch has to keep ticking to notice when the cancel goes
// unanswered. Where the executor belongs to a runtime, the task is handed to it.
void Turn::Run::stop_aside(const std::shared_ptr<Turn>& self, const rt::asio::any_io_executor& executor) {
    auto stopping = rt::spawn(executor, self->stop());
    if (rt::Runtime* runtime = rt::Runtime::of(executor)) stopping.keep_on(*runtime);
}

rt::Task<bool> Turn::Run::card_waits(std::shared_ptr<Turn> self) {
    auto locking = self->thread_->lock();
    auto state = co_await std::move(locking);
    co_return std::any_of(state->rows.begin(), state->rows.end(), [](const Json& row) { return waiting_card(row); });
}

// A waiting card in any row excuses the quiet, but a running tool does so only in this run's rows.
// A tool entry left "in_progress" by an earlier run would otherwise excuse the agent for good.
rt::Task<bool> Turn::Run::quiet_for_a_reason(std::shared_ptr<Turn> self) {
    std::vector<std::string> rows;
    {
        // The row list is copied first, so the mutex is released before the thread's lock is
        // awaited.
        std::lock_guard lock(self->inner_mutex_);
        rows = self->inner_.rows;
    }
    auto locking = self->thread_->lock();
    auto state = co_await std::move(locking);
    for (const Json& row : state->rows) {
        if (waiting_card(row)) co_return true;
        const std::string cid = chat::thread::cid_of(row);
        if (std::find(rows.begin(), rows.end(), cid) == rows.end()) continue;
        const Json& tools = json_read::at(row, "acp_tools");
        if (!tools.is_array()) continue;
        for (const Json& entry : tools) {
            const std::string status = json_read::text_of(json_read::at(entry, "status"));
            if ((status == "in_progress" || status == "pending") && !startup_call(entry)) co_return true;
        }
    }
    co_return false;
}

// Puts a barrier behind the updates already queued and waits until it is reached. The wait is
// bounded by `drain`, so on a time-out some updates may still be pending. With no queue, or one
// that refuses the barrier, it returns at once.
rt::Task<void> Turn::Run::drain_events(std::shared_ptr<Turn> self) {
    std::optional<agent::runtime::EventSender> events;
    {
        std::lock_guard lock(self->events_mutex_);
        events = self->events_;
    }
    if (!events) co_return;
    // Shared with the barrier, which may still signal it after this wait has timed out.
    auto notify = std::make_shared<rt::Notify>();
    using Event = agent::runtime::AgentEvent;
    if (!events->send(Event{Event::Barrier{notify}})) co_return;
    auto waiting = rt::timeout(self->timings_.drain, notify->notified());
    (void)co_await std::move(waiting);
}

// Creates an empty index for a row that has none yet.
stream::ToolIndex& Turn::Run::index_of(Turn& turn, const std::string& cid) { return turn.indexes_[cid]; }

void Turn::Run::forget_index(Turn& turn, const std::string& cid) { turn.indexes_.erase(cid); }

}  // namespace vesparol_agent_host::turn
