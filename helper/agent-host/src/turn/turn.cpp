/*
 * Holds the turn's construction, hooks, state access, notices and stopping, and the outer frame of
 * a run. A stop takes one of two paths: with a prompt in flight it expires the waiting cards and
 * cancels the agent, otherwise it is kept in `stop_pending_` while `armed_` is above zero. Guards
 * from `prepare` and `run_on` keep that count. Coroutines that may wait get the turn as a shared
 * pointer, so it outlives their waits.
 */
#include "agent-host/src/turn/turn.hpp"

#include <utility>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/turn/row_rules.hpp"
#include "agent-host/src/turn/rules.hpp"

namespace vesparol_agent_host::turn {

Clocks system_clocks() { return Clocks{[] { return now_ms(); }, chat::thread::steady_now}; }

// ---- PrepareGuard ---------------------------------------------------------------------------

PrepareGuard::PrepareGuard(std::shared_ptr<Turn> turn) : turn_(std::move(turn)) {
    // Each guard that holds a turn counts once in `armed_`; an empty guard counts nothing.
    if (turn_) turn_->arm();
}

// The moved-from pointer is null afterwards, so the count passes to the new guard and the old
// one's destructor does nothing.
PrepareGuard::PrepareGuard(PrepareGuard&& other) noexcept : turn_(std::move(other.turn_)) {}

PrepareGuard& PrepareGuard::operator=(PrepareGuard&& other) noexcept {
    if (this != &other) {
        // Gives up this guard's own count first; overwriting the pointer alone would leave the old
        // turn armed for good.
        release();
        turn_ = std::move(other.turn_);
    }
    return *this;
}

PrepareGuard::~PrepareGuard() { release(); }

void PrepareGuard::release() noexcept {
    if (!turn_) return;
    turn_->disarm();
    // With the pointer cleared, a second `release` or the destructor after it does not disarm
    // twice.
    turn_.reset();
}

// ---- Turn -----------------------------------------------------------------------------------

std::shared_ptr<Turn> Turn::create(std::shared_ptr<chat::thread::Thread> thread, std::shared_ptr<session::Session> session,
                                   std::shared_ptr<TurnApi> api, std::string locale, std::string machine, Timings timings,
                                   Clocks clocks, LogSink log) {
    // The turn must be owned by a shared pointer from the start, because `prepare`, `run` and
    // `stop` call `shared_from_this`.
    return std::make_shared<Turn>(Token{}, std::move(thread), std::move(session), std::move(api), std::move(locale),
                                  std::move(machine), timings, std::move(clocks), std::move(log));
}

Turn::Turn(Token, std::shared_ptr<chat::thread::Thread> thread, std::shared_ptr<session::Session> session,
           std::shared_ptr<TurnApi> api, std::string locale, std::string machine, Timings timings, Clocks clocks, LogSink log)
    : thread_(std::move(thread)),
      session_(std::move(session)),
      api_(std::move(api)),
      locale_(std::move(locale)),
      machine_(std::move(machine)),
      timings_(timings),
      clocks_(std::move(clocks)),
      log_(std::move(log)) {}

void Turn::set_event_queue(std::optional<agent::runtime::EventSender> sender) {
    // Declared before the lock so that it is destroyed after the unlock: the old sender is torn
    // down outside the mutex.
    std::optional<agent::runtime::EventSender> old;
    std::lock_guard lock(events_mutex_);
    old.swap(events_);
    events_ = std::move(sender);
}

void Turn::set_on_publish(std::function<void()> hook) {
    // Freed after the unlock, as above. A hook's captures can run code of their own when
    // destroyed, and code that came back for this mutex would deadlock.
    std::function<void()> old;
    std::lock_guard lock(publish_mutex_);
    old.swap(on_publish_);
    on_publish_ = std::move(hook);
}

void Turn::publish() {
    std::lock_guard lock(publish_mutex_);
    if (on_publish_) on_publish_();
}

PrepareGuard Turn::prepare() { return PrepareGuard(shared_from_this()); }

void Turn::arm() noexcept {
    std::lock_guard lock(inner_mutex_);
    ++armed_;
}

void Turn::disarm() noexcept {
    std::lock_guard lock(inner_mutex_);
    if (armed_ > 0) --armed_;
    // Guards can overlap: `prepare` makes the count 1, the run's own guard 2, and dropping the
    // first leaves 1, so a kept stop survives the handover. Only at 0 is it forgotten, so that it
    // cannot hit a later, unrelated run.
    if (armed_ == 0) stop_pending_ = false;
}

Json Turn::stamp() const {
    const session::SessionState snapshot = session_->get();
    Json by = Json::object();
    by["kind"] = "acp";
    by["agent"] = snapshot.agent_id;
    by["name"] = snapshot.agent_name;
    if (!machine_.empty()) by["machine"] = machine_;
    return by;
}

std::string Turn::live_cid() const {
    std::lock_guard lock(inner_mutex_);
    return inner_.live_cid;
}

bool Turn::ended_well() const {
    std::lock_guard lock(inner_mutex_);
    return inner_.ended_well;
}

bool Turn::is_stopped() const {
    std::lock_guard lock(inner_mutex_);
    return inner_.stopped;
}

void Turn::mark_rotate() {
    std::lock_guard lock(inner_mutex_);
    inner_.rotate = true;
}

void Turn::note_activity() {
    // The clock is read before locking, so a replaced clock function never runs under the inner
    // mutex.
    const std::int64_t now = clocks_.wall_ms();
    std::lock_guard lock(inner_mutex_);
    inner_.last_at = now;
}

Inner Turn::inner() const {
    std::lock_guard lock(inner_mutex_);
    Inner copy = inner_;
    // A copy neither holds the report queue open nor keeps an escalation's timers.
    copy.reports.reset();
    for (Escalation& escalation : copy.escalations) escalation.tasks.clear();
    return copy;
}

// Only builds the row; adding it to the thread and to the run's `rows` is left to the caller.
Json Turn::fresh_bubble() const {
    Json row = stream::new_stream_msg();
    row["cid"] = chat::thread::new_cid();
    row["by"] = stamp();
    return row;
}

void Turn::write_log(std::string_view line) const {
    if (log_) log_(line);
    else log_line(line);
}

// ---- Notices and cards ------------------------------------------------------------------------

rt::Task<void> Turn::push_notice(std::string text) { return push_notice_on(shared_from_this(), std::move(text)); }

// `self` is a parameter and so lives in the coroutine's frame, which keeps the turn alive while it
// waits for the lock. A member coroutine would hold only a bare `this`.
rt::Task<void> Turn::push_notice_on(std::shared_ptr<Turn> self, std::string text) {
    auto locking = self->thread_->lock();
    auto state = co_await std::move(locking);
    Json notice = Json::object();
    notice["role"] = "notice";
    notice["content"] = std::move(text);
    state->rows.push_back(std::move(notice));
}

// ---- Stopping ---------------------------------------------------------------------------------

rt::Task<void> Turn::stop() { return stop_on(shared_from_this()); }

// The order matters: mark the run stopped, note the open requests, expire their cards, then cancel
// the prompt and answer each request. Requests are answered even though their cards are already
// closed, so that the agent is not left waiting on them.
rt::Task<void> Turn::stop_on(std::shared_ptr<Turn> self) {
    {
        std::lock_guard lock(self->inner_mutex_);
        // Read under the inner mutex, so that the choice between keeping the stop and marking the
        // run is one step for other users of that state. The session's state comes last in the
        // lock order, which allows this.
        const bool busy = self->session_->get().busy;
        if (!busy) {
            // No prompt in flight: a prepared run takes the stop with it instead.
            if (self->armed_ > 0) self->stop_pending_ = true;
            co_return;
        }
        // A repeated stop ends here, so the cancel and the answers go out once per run.
        if (self->inner_.stopped) co_return;
        self->inner_.stopped = true;
    }

    // Filled before `expire_approvals` runs, because that call changes the very cards this search
    // looks for. The ids are copied so that the thread's lock can be dropped before the agent is
    // called.
    std::vector<std::string> approvals;
    std::vector<std::string> asks;
    {
        auto locking = self->thread_->lock();
        auto state = co_await std::move(locking);
        for (const Json& row : state->rows) {
            if (!waiting_card(row)) continue;
            const std::string kind = json_read::text_of(json_read::at(row, "kind"));
            std::string request = json_read::text_of(json_read::at(json_read::at(row, "state"), "request_id"));
            // A row whose answer is on its way is left to that answer.
            if (request.empty() || self->settling(request)) continue;
            if (kind == "approval") approvals.push_back(std::move(request));
            // A question still on its way to the person was never put to them.
            else if (kind == "ask" && !row_rules::truthy(json_read::at(row, "sending"))) asks.push_back(std::move(request));
        }
    }

    auto expiring = self->expire_approvals();
    co_await std::move(expiring);
    self->thread_->persist();

    {
        std::lock_guard lock(self->inner_mutex_);
        // Set before the cancel is sent, so the watch's wait also covers the time the cancel call
        // itself takes.
        self->inner_.stop_cancel_at = self->clocks_.monotonic();
    }
    const auto limit = self->timings_.cancel_timeout;
    // Each call gets the full limit, one after another. With the default of 5 seconds, a cancel,
    // one approval and two questions take up to 20 seconds.
    auto cancelling = rt::timeout(limit, self->session_->cancel());
    (void)co_await std::move(cancelling);
    for (auto& request : approvals) {
        auto answering = rt::timeout(limit, self->session_->respond_permission(std::move(request), std::nullopt));
        (void)co_await std::move(answering);
    }
    for (auto& request : asks) {
        auto answering = rt::timeout(limit, self->session_->respond_elicitation(std::move(request), Json{{"action", "cancel"}}));
        (void)co_await std::move(answering);
    }
}

// ---- Running ----------------------------------------------------------------------------------

rt::Task<Outcome> Turn::run(std::string prompt) { return run_on(shared_from_this(), std::move(prompt)); }

rt::Task<Outcome> Turn::run_on(std::shared_ptr<Turn> self, std::string prompt) {
    // The run holds a stop found between rounds (a reopen, say) for its retried run.
    PrepareGuard armed(self);
    // `false` marks this as the first attempt, not a retry. The guard above stays held until this
    // coroutine ends, the `turn_ended` wait included.
    auto running = self->run_once(std::move(prompt), false);
    const Outcome outcome = co_await std::move(running);
    // The folder is read only after the run, since the run may be what opens the session.
    auto ending = self->api_->turn_ended(self->session_->get().folder);
    co_await std::move(ending);
    co_return outcome;
}

// Takes no lock itself: the caller must hold `inner_mutex_`. Reading and clearing together lets
// one kept stop end one run only.
bool Turn::take_pending_stop() noexcept {
    const bool pending = stop_pending_;
    stop_pending_ = false;
    return pending;
}

}  // namespace vesparol_agent_host::turn
