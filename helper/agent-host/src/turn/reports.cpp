/*
 * Tells the workspace which model a run uses, what it consumed and that it is still alive. Reports
 * are built under the inner mutex and put in a queue, which one task drains, so a slow post does
 * not hold up the turn. A model report refused with 404 is parked in the turn's inner state, and
 * stamped sends it again or drops it. The final usage report closes the queue. Heartbeat and
 * billing run as tasks of their own beside it.
 */
#include "agent-host/src/turn/reports.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/turn/rules.hpp"

#include "common/text.hpp"

namespace vesparol_agent_host::turn {

namespace {

// Length limit in UTF-16 units, applied to the model name before it is compared with the one last
// reported.
constexpr std::size_t kShownModelUnits = 120;

// The turn key must end in a colon and the run's start value. With since 500, "x:500" matches and
// "x:1500" does not, because the colon is part of the suffix. A missing or non-string key matches
// no run.
bool belongs_to_run(const Json& report, std::int64_t since) {
    const Json& key = json_read::at(report, "turn");
    if (!key.is_string()) return false;
    return std::string_view(key.get_ref<const std::string&>()).ends_with(fmt::format(":{}", since));
}

// Loops without an end of its own. A beat that overruns is caught up: with a period of 10 s and a
// first beat lasting from 10 to 35 s, the beats due at 20 and 30 s follow at once. The strings are
// taken by value because the coroutine outlives its caller's arguments.
rt::Task<void> beat(std::shared_ptr<TurnApi> api, std::string card, std::string agent, std::chrono::milliseconds period) {
    // Beats keep to the schedule from the start; a slow beat does not push the next ones.
    rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    while (true) {
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(rt::asio::use_awaitable);
        auto beating = api->heartbeat(card, agent);
        co_await std::move(beating);
    }
}

}  // namespace

ReportFacts Turn::Reports::facts_of(const Inner& inner, const session::SessionState& snapshot, std::string record_id) {
    ReportFacts facts;
    facts.usage = inner.usage;
    facts.since = inner.since;
    facts.billing = inner.billing;
    // Both kinds of subagents are added up: two ordered ones and one legacy one give 3.
    facts.subagents = inner.subagents.order().size() + inner.legacy_subagents.size();
    facts.named = NamedModel{inner.configured_model, inner.named_model};
    facts.agent_id = snapshot.agent_id;
    facts.kickoff_id = snapshot.kickoff_push;
    facts.record_id = std::move(record_id);
    // This is the session's model as of the snapshot; the one inside named is the run's own, and
    // the two can differ.
    facts.configured_model = snapshot.model;
    return facts;
}

// ---- Usage and model reports --------------------------------------------------------------------

rt::Task<void> Turn::report_usage(bool ended) {
    auto self = shared_from_this();
    const session::SessionState snapshot = session_->get();
    if (snapshot.card_id.empty() || snapshot.agent_id.empty()) co_return;
    auto reading = thread_->session_id();
    std::string record_id = co_await std::move(reading);
    // Everything that needs co_await is fetched before the lock, which is then held to the end
    // without a suspension. The same order is kept in name_model and stamped.
    const auto executor = co_await rt::asio::this_coro::executor;
    const std::int64_t now = clocks_.wall_ms();
    std::lock_guard lock(inner_mutex_);
    Json report = usage_report(Reports::facts_of(inner_, snapshot, std::move(record_id)), ended, now);
    Reports::send_report(*this, inner_, snapshot.card_id, std::move(report), executor);
    // The last report is in: the task ends once it has posted what the queue holds.
    if (ended) inner_.reports.reset();
}

rt::Task<void> Turn::name_model() {
    auto self = shared_from_this();
    const session::SessionState snapshot = session_->get();
    if (snapshot.card_id.empty() || snapshot.agent_id.empty()) co_return;
    auto reading = thread_->session_id();
    std::string record_id = co_await std::move(reading);
    if (record_id.empty()) co_return;
    const auto executor = co_await rt::asio::this_coro::executor;
    std::lock_guard lock(inner_mutex_);
    const ReportFacts facts = Reports::facts_of(inner_, snapshot, std::move(record_id));
    const std::string name =
        vesparol_common::text::take_utf16(turn_model(facts.usage, facts.named, facts.configured_model), kShownModelUnits);
    // Skipped when there is nothing new to tell: no name, the name already reported, round usage
    // already present, or no live row.
    if (name.empty() || name == inner_.reported_model || inner_.usage.round_usage || inner_.live_cid.empty()) co_return;
    Reports::send_report(*this, inner_, snapshot.card_id, model_report(facts), executor);
}

rt::Task<void> Turn::stamped(chat::thread::Instant at) {
    auto self = shared_from_this();
    const session::SessionState snapshot = session_->get();
    const auto executor = co_await rt::asio::this_coro::executor;
    std::lock_guard lock(inner_mutex_);
    // A report parked after this stamp stays for a later one: parked at 10, a stamp at 8 leaves it
    // and a stamp at 12 takes it.
    if (!inner_.pending_report || inner_.pending_report->at > at) co_return;
    Json report = std::move(inner_.pending_report->report);
    // The report is taken out before the checks below, so one that no longer fits is dropped, not
    // kept. Once stamped is set, report_task parks no more.
    inner_.pending_report.reset();
    inner_.stamped = true;
    if (snapshot.card_id.empty() || inner_.live_cid.empty() || inner_.usage.round_usage) co_return;
    Reports::send_report(*this, inner_, snapshot.card_id, std::move(report), executor);
}

void Turn::Reports::send_report(Turn& turn, Inner& inner, const std::string& card, Json report,
                                const rt::asio::any_io_executor& executor) {
    // Noted when queued, not when posted, so name_model does not queue the same name again while
    // the first report is under way.
    inner.reported_model = json_read::text_of(json_read::at(report, "model"));
    if (!inner.reports) {
        auto [sender, receiver] = rt::channel<Json>();
        // The task gets only a weak reference, so a waiting queue does not keep the turn alive.
        auto task = rt::spawn(executor, report_task(card, turn.api_, turn.weak_from_this(), std::move(receiver)));
        // The task outlives the turn: reports already queued still go out.
        if (rt::Runtime* runtime = rt::Runtime::of(executor)) task.keep_on(*runtime);
        inner.reports = std::move(sender);
    }
    (void)inner.reports->send(std::move(report));
}

rt::Task<void> Turn::Reports::report_task(std::string card, std::shared_ptr<TurnApi> api, std::weak_ptr<Turn> weak,
                                          rt::Receiver<Json> queue) {
    while (true) {
        auto receiving = queue.receive();
        std::optional<Json> report = co_await std::move(receiving);
        if (!report) co_return;
        const bool model_only = !report->contains("tokens");
        // A model report is copied because it may have to be parked after the post; one with
        // tokens is moved, as it is not needed again.
        auto posting = api->report_usage(card, model_only ? *report : std::move(*report));
        const auto posted = co_await std::move(posting);
        // Failures other than a 404 on a model report are not retried; the loop goes on with the
        // next report.
        if (posted || posted.error() != 404 || !model_only) continue;
        // The run's agent run may not exist yet: the report waits for the next relay stamp.
        auto self = weak.lock();
        if (!self) continue;
        const auto now = self->clocks_.monotonic();
        std::lock_guard lock(self->inner_mutex_);
        Inner& inner = self->inner_;
        // A report of another run, or one refused after a stamp has already released a parked
        // report, is dropped. Otherwise it replaces whatever was parked before.
        if (inner.stamped || !belongs_to_run(*report, inner.since)) continue;
        inner.pending_report = ParkedReport{std::move(*report), now};
    }
}

// ---- Billing and heartbeat ----------------------------------------------------------------------

void Turn::Reports::start_billing(const std::shared_ptr<Turn>& self, const rt::asio::any_io_executor& executor) {
    // The turn is passed as a parameter, not captured: the coroutine frame then owns it, while
    // captures would be gone with the lambda once this function returns.
    auto asking = [](std::shared_ptr<Turn> turn) -> rt::Task<void> {
        auto reading = turn->api_->billing(turn->session_->brand());
        std::optional<std::string> billing = co_await std::move(reading);
        // Without an answer the earlier billing value stays. Reports built before the answer
        // arrives carry that value too.
        if (!billing) co_return;
        std::lock_guard lock(turn->inner_mutex_);
        turn->inner_.billing = std::move(*billing);
    };
    auto task = rt::spawn(executor, asking(self));
    if (rt::Runtime* runtime = rt::Runtime::of(executor)) task.keep_on(*runtime);
}

std::optional<rt::JoinHandle<void>> Turn::Reports::start_heartbeat(const std::shared_ptr<Turn>& self,
                                                                    const rt::asio::any_io_executor& executor) {
    const session::SessionState snapshot = self->session_->get();
    if (snapshot.card_id.empty() || snapshot.agent_id.empty()) return std::nullopt;
    // Card and agent are fixed at the start, so a later change in the session does not reach this
    // heartbeat. The returned handle is the caller's means to end the loop.
    return rt::spawn(executor, beat(self->api_, snapshot.card_id, snapshot.agent_id, self->timings_.heartbeat));
}

}  // namespace vesparol_agent_host::turn
