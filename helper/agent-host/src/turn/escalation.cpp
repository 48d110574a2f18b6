/*
 * Follows up on an approval request that nobody answers: two timers run for it, one that asks the
 * question on the card and one that gives up and stops the run. An answer in the thread, an answer
 * to the card question and the time-out all end at the same row, so each first claims the request
 * id in `settling` while the thread is locked, and the loser ends without effect. The claimer then
 * clears the escalation, answers the agent session, marks the row decided and releases the claim.
 * The thread lock is taken before `inner_mutex_` wherever both are held, and `inner_mutex_` is not
 * held across a `co_await`.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/i18n.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/policy.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/turn/row_rules.hpp"
#include "agent-host/src/turn/rules.hpp"
#include "agent-host/src/turn/turn.hpp"

#include "common/text.hpp"

namespace vesparol_agent_host::turn {

namespace {

// Counted in UTF-16 units, not bytes: a character outside the basic plane takes two of the 200.
constexpr std::size_t kEscalationSummaryUnits = 200;
// The count goes up before the question is posted, so a post that fails uses up one of the three
// as well.
constexpr std::uint64_t kMostQuestionsPerRun = 3;
constexpr std::size_t kQuestionSlot = 0;
// Must match the order in which `schedule_escalation` pushes the tasks: question first, time-out
// second. With the wrong slot, `stop_on_timeout` would leave its own handle in the list and
// `clear` would abort the task that is calling it.
constexpr std::size_t kTimeoutSlot = 1;
// One timer wait at most this long: a delay counted in uint64 ms may lie far beyond what the
// steady clock can add to now, and such a delay simply never ends.
constexpr std::uint64_t kLongestWaitMs = std::uint64_t{24} * 3'600'000;

// The summary a card question and a time-out carry: what the approval row says the agent
// wants to do, with secrets hidden before the cut so that a cut never leaves half a secret.
std::string escalation_summary(const Json& row) {
    // The first usable text wins: the pending summary, then the command, then the tool kind. An
    // empty string counts as missing for the first two; when none of the three is a string the
    // summary stays empty.
    const Json& pending = json_read::at(json_read::at(row, "pending"), "summary");
    const Json& command = json_read::at(row, "command");
    const Json& tool_kind = json_read::at(row, "tool_kind");
    std::string summary;
    if (pending.is_string() && !pending.get_ref<const std::string&>().empty()) summary = pending.get<std::string>();
    else if (command.is_string() && !command.get_ref<const std::string&>().empty()) summary = command.get<std::string>();
    else if (tool_kind.is_string()) summary = tool_kind.get<std::string>();
    return vesparol_common::text::take_utf16(agent::redact_secrets(summary), kEscalationSummaryUnits);
}

// The pointer leads into the vector, so it holds only while the caller keeps `inner_mutex_`
// locked: a later push or erase may move the elements. Null means the request was settled or never
// scheduled.
Escalation* escalation_of(std::vector<Escalation>& list, std::string_view request_id) {
    auto found = std::find_if(list.begin(), list.end(), [&](const Escalation& one) { return one.request_id == request_id; });
    return found == list.end() ? nullptr : &*found;
}

bool in_list(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Removes every equal entry; a value that is not in the list changes nothing.
void drop_from(std::vector<std::string>& list, std::string_view value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// Waits `delay` ms, however long; a delay that no clock reaches never ends.
rt::Task<void> wait_ms(std::uint64_t delay) {
    // A delay of 30 hours (108,000,000 ms) sleeps 86,400,000 ms, then the remaining 21,600,000 ms.
    // Zero returns without sleeping.
    while (delay > 0) {
        const std::uint64_t step = std::min(delay, kLongestWaitMs);
        auto sleeping = rt::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(step)));
        co_await std::move(sleeping);
        // The largest uint64 value stands for "never": it is not counted down, so the loop goes on
        // until the task is aborted.
        if (delay != std::numeric_limits<std::uint64_t>::max()) delay -= step;
    }
}

// Hands a task to the run time, which keeps it until it ends.
template <class T>
void detach_on(const rt::asio::any_io_executor& executor, rt::Task<T> task) {
    auto handle = rt::spawn(executor, std::move(task));
    if (rt::Runtime* runtime = rt::Runtime::of(executor)) handle.keep_on(*runtime);
}

// Owns its copies of the API handle and both ids, so it can still run after the turn that started
// it is gone. The outcome of the call is ignored.
rt::Task<void> dismiss(std::shared_ptr<TurnApi> api, std::string card, std::string question) {
    auto dismissing = api->dismiss_question(std::move(card), std::move(question));
    co_await std::move(dismissing);
}

}  // namespace

// Nested in `Turn` to reach its members. The functions are static and take the turn as a weak or
// shared pointer, so each coroutine states for itself whether it keeps the turn alive.
struct Turn::Escalate {
    static rt::Task<void> question_task(std::weak_ptr<Turn> weak, std::string request_id, std::uint64_t delay);
    static rt::Task<void> timeout_task(std::weak_ptr<Turn> weak, std::string request_id, std::uint64_t delay);
    static rt::Task<void> ask_question(std::shared_ptr<Turn> self, std::string request_id);
    static rt::Task<void> stop_on_timeout(std::shared_ptr<Turn> self, std::string request_id);
    // Removes the escalation and ends its timers, then withdraws a question nobody answered.
    static void clear(const std::shared_ptr<Turn>& self, const std::string& request_id,
                      const rt::asio::any_io_executor& executor);
};

// ---- Scheduling ---------------------------------------------------------------------------------

rt::Task<void> Turn::schedule_escalation(Json row) {
    auto self = shared_from_this();
    const Json& request = json_read::at(json_read::at(row, "state"), "request_id");
    const std::string request_id = request.is_string() ? request.get<std::string>() : std::string();
    const session::SessionState snapshot = session_->get();
    // Without a request id nothing could find the escalation again, and without a kickoff there is
    // nowhere to post the question or the time-out report.
    if (request_id.empty() || snapshot.kickoff_push.empty()) co_return;
    const auto delays = escalation_delays(snapshot.timeout_min, static_cast<std::uint64_t>(timings_.minute.count()),
                                          static_cast<std::uint64_t>(timings_.question_floor.count()));
    // No delays means no timers at all: the request then simply waits for its answer.
    if (!delays) co_return;

    Escalation escalation;
    escalation.cid = chat::thread::cid_of(row);
    escalation.request_id = request_id;
    escalation.card = snapshot.card_id;
    escalation.kickoff = snapshot.kickoff_push;
    escalation.summary = escalation_summary(row);
    const auto executor = co_await rt::asio::this_coro::executor;
    // The timers hold the turn weakly, so a wait of hours does not keep a finished turn in memory.
    const std::weak_ptr<Turn> weak = self;
    escalation.tasks.push_back(std::make_shared<rt::JoinHandle<void>>(
        rt::spawn(executor, Escalate::question_task(weak, request_id, delays->question))));
    escalation.tasks.push_back(std::make_shared<rt::JoinHandle<void>>(
        rt::spawn(executor, Escalate::timeout_task(weak, request_id, delays->timeout))));
    // Labels are translated here, once, so that the options posted with the question are the same
    // ones an answer is later matched against.
    for (const char* key : {"assistant.acp.permission_q.allow_once", "assistant.acp.permission_q.allow_always",
                            "assistant.acp.permission_q.reject"})
        escalation.options.push_back(i18n::t(locale_, key));

    std::lock_guard lock(inner_mutex_);
    inner_.escalations.push_back(std::move(escalation));
}

rt::Task<void> Turn::Escalate::question_task(std::weak_ptr<Turn> weak, std::string request_id, std::uint64_t delay) {
    auto waiting = wait_ms(delay);
    co_await std::move(waiting);
    // Only after the wait is the turn locked; if it has gone in the meantime there is nothing left
    // to ask about.
    auto self = weak.lock();
    if (!self) co_return;
    auto asking = ask_question(std::move(self), std::move(request_id));
    co_await std::move(asking);
}

rt::Task<void> Turn::Escalate::timeout_task(std::weak_ptr<Turn> weak, std::string request_id, std::uint64_t delay) {
    auto waiting = wait_ms(delay);
    co_await std::move(waiting);
    // From here the strong reference keeps the turn alive through the whole stop sequence,
    // including its awaits.
    auto self = weak.lock();
    if (!self) co_return;
    auto stopping = stop_on_timeout(std::move(self), std::move(request_id));
    co_await std::move(stopping);
}

// ---- The card question --------------------------------------------------------------------------

rt::Task<void> Turn::Escalate::ask_question(std::shared_ptr<Turn> self, std::string request_id) {
    std::string kickoff;
    std::string summary;
    std::vector<std::string> options;
    {
        std::lock_guard lock(self->inner_mutex_);
        Inner& inner = self->inner_;
        const Escalation* escalation = escalation_of(inner.escalations, request_id);
        if (!escalation) co_return;
        // Check and count happen under one lock, so two timers firing together cannot both take
        // the last question. If two requests both have the summary "npm test", the first one asks
        // and the second ends here, while its time-out keeps running.
        if (inner.questions_asked >= kMostQuestionsPerRun || in_list(inner.asked_summaries, escalation->summary)) co_return;
        kickoff = escalation->kickoff;
        summary = escalation->summary;
        options = escalation->options;
        ++inner.questions_asked;
        inner.asked_summaries.push_back(summary);
    }

    const session::SessionState snapshot = self->session_->get();
    const std::string agent_name =
        snapshot.agent_name.empty() ? i18n::t(self->locale_, "card_chat.agent_generic") : snapshot.agent_name;
    Json body = Json::object();
    body["phase"] = "ask";
    // Secrets are hidden once more over the finished sentence, since the agent's name and the
    // translated text have been added to the summary.
    body["question"] = agent::redact_secrets(
        i18n::t(self->locale_, "assistant.acp.permission_q.question", {{"agent", agent_name}, {"title", summary}}));
    body["options"] = options;
    auto posting = self->api_->kickoff_permission(std::move(kickoff), std::move(body));
    auto posted = co_await std::move(posting);
    if (!posted) {
        // A 429 (too many requests) is passed over without a log line. After any failure the
        // escalation keeps no question id, so clearing it has no question to withdraw and the
        // time-out report names none.
        if (posted.error() != 429) self->write_log(fmt::format("agent host: permission question failed ({})", posted.error()));
        co_return;
    }
    const Json& id = json_read::at(json_read::at(*posted, "question"), "id");
    const std::string question_id = id.is_string() ? id.get<std::string>() : std::string();
    {
        // The post was awaited without the lock, so the escalation has to be looked up again. If
        // it is still there, storing the id lets a card answer find it and lets `clear` withdraw
        // the question.
        std::lock_guard lock(self->inner_mutex_);
        if (Escalation* escalation = escalation_of(self->inner_.escalations, request_id)) {
            escalation->question_id = question_id;
            co_return;
        }
    }
    // Settled while the question was on its way: withdraw it.
    if (question_id.empty() || snapshot.card_id.empty()) co_return;
    const auto executor = co_await rt::asio::this_coro::executor;
    detach_on(executor, dismiss(self->api_, snapshot.card_id, question_id));
}

// ---- The time-out -------------------------------------------------------------------------------

rt::Task<void> Turn::Escalate::stop_on_timeout(std::shared_ptr<Turn> self, std::string request_id) {
    std::string cid;
    std::string kickoff;
    std::string question_id;
    std::string summary;
    {
        // A first look without the thread lock: it copies what the later steps need and ends early
        // when the request is already settled.
        std::lock_guard lock(self->inner_mutex_);
        const Escalation* escalation = escalation_of(self->inner_.escalations, request_id);
        if (!escalation) co_return;
        cid = escalation->cid;
        kickoff = escalation->kickoff;
        question_id = escalation->question_id;
        summary = escalation->summary;
    }

    // The time-out claims the request while the thread is locked, as an answer does: whichever
    // claims first settles it, and the other ends without effect.
    std::shared_ptr<rt::JoinHandle<void>> own;
    {
        auto locking = self->thread_->lock();
        auto state = co_await std::move(locking);
        const Json* row = row_rules::find_row(state->rows, cid);
        // A row that is gone or already decided needs no time-out.
        if (!row || row_rules::truthy(json_read::at(*row, "decided"))) co_return;
        std::lock_guard lock(self->inner_mutex_);
        Inner& inner = self->inner_;
        Escalation* escalation = escalation_of(inner.escalations, request_id);
        if (!escalation || in_list(inner.settling, request_id)) co_return;
        inner.settling.push_back(request_id);
        // Tells `clear` not to withdraw the question, because the time-out report below passes its
        // id on instead.
        escalation->timed_out = true;
        // Read again, as the question may have been posted while this task waited for the thread
        // lock.
        question_id = escalation->question_id;
        // Its own handle leaves the escalation, so that clearing it does not end this task.
        if (escalation->tasks.size() > kTimeoutSlot) own = std::move(escalation->tasks[kTimeoutSlot]);
    }
    const auto executor = co_await rt::asio::this_coro::executor;
    if (own) {
        // The run time now holds this task's handle, so the task can finish although its
        // escalation is about to be destroyed.
        if (rt::Runtime* runtime = rt::Runtime::of(executor)) own->keep_on(*runtime);
        own.reset();
    }
    clear(self, request_id, executor);
    {
        // Set before the session is refused and cancelled, so the turn already counts as stopped
        // when the session reacts to either.
        std::lock_guard lock(self->inner_mutex_);
        self->inner_.stopped = true;
    }

    const auto limit = self->timings_.cancel_timeout;
    // No option id means that none of the agent's choices was taken. The refusal and the cancel
    // are each bounded by `cancel_timeout` and their results ignored, so a session that hangs
    // cannot hold up the report or leave the row open.
    auto refusing = rt::timeout(limit, self->session_->respond_permission(request_id, std::nullopt));
    (void)co_await std::move(refusing);
    auto cancelling = rt::timeout(limit, self->session_->cancel());
    (void)co_await std::move(cancelling);

    Json body = Json::object();
    body["phase"] = "timeout";
    body["detail"] = summary;
    if (!question_id.empty()) body["question_id"] = question_id;
    auto reporting = self->api_->kickoff_permission(std::move(kickoff), std::move(body));
    auto reported = co_await std::move(reporting);
    if (!reported) self->write_log(fmt::format("agent host: permission timeout report failed ({})", reported.error()));

    {
        // The thread was unlocked during the calls above, so the row is searched for again by its
        // cid; the earlier pointer may no longer be valid.
        auto locking = self->thread_->lock();
        auto state = co_await std::move(locking);
        if (Json* row = row_rules::find_row(state->rows, cid)) {
            (*row)["decided"] = "expired";
            (*row)["state"] = nullptr;
        }
        std::lock_guard lock(self->inner_mutex_);
        // The claim is released only after the row is marked, still under the thread lock, so no
        // other claimer can find the request both unclaimed and undecided.
        drop_from(self->inner_.settling, request_id);
    }
    // Added before the thread is persisted and published, and after the thread lock from the block
    // above has been released.
    auto noting = policy::notice(self->thread_, i18n::t(self->locale_, "assistant.acp.permission_timeout"));
    co_await std::move(noting);
    self->thread_->persist();
    self->publish();
}

// ---- Clearing -----------------------------------------------------------------------------------

rt::Task<void> Turn::clear_escalation(std::string request_id) {
    // Calling this for a request without an escalation does nothing, so callers need not check
    // first.
    auto self = shared_from_this();
    const auto executor = co_await rt::asio::this_coro::executor;
    Escalate::clear(self, request_id, executor);
}

void Turn::Escalate::clear(const std::shared_ptr<Turn>& self, const std::string& request_id,
                           const rt::asio::any_io_executor& executor) {
    // The escalation is moved out under the lock and dealt with outside it. Once it is off the
    // list, a timer task that has not yet stopped finds nothing under its id and ends by itself.
    Escalation escalation;
    {
        std::lock_guard lock(self->inner_mutex_);
        auto& list = self->inner_.escalations;
        auto found = std::find_if(list.begin(), list.end(), [&](const Escalation& one) { return one.request_id == request_id; });
        if (found == list.end()) return;
        escalation = std::move(*found);
        list.erase(found);
    }
    // A slot is null when `stop_on_timeout` has taken its own handle out.
    for (auto& task : escalation.tasks)
        if (task) task->abort();
    // Withdraws the question only if one was posted, it is still unanswered, the time-out does not
    // report it, and the card it sits on is known.
    if (escalation.question_id.empty() || escalation.answered || escalation.timed_out || escalation.card.empty()) return;
    detach_on(executor, dismiss(self->api_, std::move(escalation.card), std::move(escalation.question_id)));
}

// ---- Answers ------------------------------------------------------------------------------------

rt::Task<void> Turn::resolve_permission(std::string cid, std::string answer) {
    auto self = shared_from_this();
    std::string request_id;
    std::optional<std::string> option_id;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        const Json* row = state->find(cid);
        if (!row) co_return;
        const Json& request = json_read::at(json_read::at(*row, "state"), "request_id");
        request_id = request.is_string() ? request.get<std::string>() : std::string();
        // Only an undecided agent request with an id can be answered. A second click on the same
        // row ends here once the first has been recorded.
        if (!row_rules::truthy(json_read::at(*row, "acp")) || row_rules::truthy(json_read::at(*row, "decided")) ||
            request_id.empty())
            co_return;
        // Answers are looked up by key in the row's `acp_options`; only "reject" has a different
        // key there, "reject_once". If the agent offered no such option, `option_id` stays empty
        // and the session is still answered, without a choice.
        const std::string key = answer == "reject" ? "reject_once" : answer;
        const Json& option = json_read::at(json_read::at(*row, "acp_options"), key);
        if (option.is_string() && !option.get_ref<const std::string&>().empty()) option_id = option.get<std::string>();
        std::lock_guard lock(inner_mutex_);
        // While the first answer is on its way the row is not yet decided, so this check is what
        // stops a second answer or the time-out from replying to the same request.
        if (in_list(inner_.settling, request_id)) co_return;
        inner_.settling.push_back(request_id);
    }
    const auto executor = co_await rt::asio::this_coro::executor;
    // Ends both timers before the session is answered. A question still open on the card is
    // withdrawn, unless the answer came from that question.
    Escalate::clear(self, request_id, executor);

    auto answering = session_->respond_permission(request_id, option_id);
    const auto answered = co_await std::move(answering);
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        if (Json* row = state->find_mut(cid)) {
            // With a successful reply, "allow_always" gives `decided` "apply" and `always` true,
            // "allow_once" gives just "apply", and "reject" gives "skip". If the session did not
            // accept the reply, the row becomes "expired" whatever the answer was.
            if (answered) {
                (*row)["decided"] = answer == "reject" ? "skip" : "apply";
                if (answer == "allow_always") (*row)["always"] = true;
            } else {
                (*row)["decided"] = "expired";
            }
            (*row)["state"] = nullptr;
        }
        std::lock_guard lock(inner_mutex_);
        drop_from(inner_.settling, request_id);
    }
    thread_->persist();
    publish();
}

rt::Task<void> Turn::on_question_record(Json record) {
    auto self = shared_from_this();
    if (json_read::at(record, "status") != "answered") co_return;
    const Json& id = json_read::at(record, "id");
    const std::string question_id = id.is_string() ? id.get<std::string>() : std::string();
    const Json& card = json_read::at(record, "card");
    const std::string card_id = card.is_string() ? card.get<std::string>() : std::string();
    // An escalation whose question has not been posted has an empty question id too, so an empty
    // id in the record must not get as far as the comparison.
    if (question_id.empty()) co_return;

    // Matches are collected first and resolved after the lock is released, because
    // `resolve_permission` locks `inner_mutex_` itself and removes the escalation from the list
    // being walked.
    std::vector<std::pair<std::string, std::vector<std::string>>> answered;
    {
        std::lock_guard lock(inner_mutex_);
        for (Escalation& escalation : inner_.escalations) {
            // A question id is the workspace's; the card makes sure it is this card's question.
            if (escalation.question_id != question_id || escalation.card != card_id) continue;
            // Set before resolving, so that `clear` does not withdraw a question that has just
            // been answered.
            escalation.answered = true;
            answered.emplace_back(escalation.cid, escalation.options);
        }
    }
    const Json& labels_given = json_read::at(record, "options");
    std::vector<std::string> labels_of_record;
    // A label that is not a string becomes an empty one instead of being skipped, so the labels
    // after it keep their positions.
    if (labels_given.is_array())
        for (const Json& label : labels_given) labels_of_record.push_back(label.is_string() ? label.get<std::string>() : "");
    const Json& choice = json_read::at(record, "answer_choice");
    const std::string chosen = choice.is_string() ? choice.get<std::string>() : std::string();
    for (auto& [cid, options] : answered) {
        // The record's own labels come first; the ones stored with the escalation serve when the
        // record has none.
        const auto& labels = labels_of_record.empty() ? options : labels_of_record;
        auto resolving = self->resolve_permission(cid, map_question_answer(chosen, labels));
        co_await std::move(resolving);
    }
}

// ---- Expiry -------------------------------------------------------------------------------------

rt::Task<void> Turn::expire_approvals() { return expire_on(shared_from_this()); }

// Closes the approvals still waiting, in two steps: first the timers and card questions, then the
// rows. It sends no reply to the session.
rt::Task<void> Turn::expire_on(std::shared_ptr<Turn> self) {
    std::vector<std::string> requests;
    {
        std::lock_guard lock(self->inner_mutex_);
        // The ids are copied because `clear` takes the same mutex and erases from this list.
        for (const Escalation& escalation : self->inner_.escalations) requests.push_back(escalation.request_id);
    }
    const auto executor = co_await rt::asio::this_coro::executor;
    for (const std::string& request : requests) Escalate::clear(self, request, executor);

    bool changed = false;
    {
        auto locking = self->thread_->lock();
        auto state = co_await std::move(locking);
        std::lock_guard lock(self->inner_mutex_);
        for (Json& row : state->rows) {
            if (!waiting_card(row)) continue;
            // A row whose answer is on its way is left to that answer.
            const Json& request = json_read::at(json_read::at(row, "state"), "request_id");
            // Expiring such a row would make it show "expired" although the agent may be about to
            // accept the answer; whoever holds the claim writes the outcome.
            if (request.is_string() && in_list(self->inner_.settling, request.get_ref<const std::string&>())) continue;
            row["decided"] = "expired";
            row["state"] = nullptr;
            changed = true;
        }
    }
    // When no row was waiting, nothing is published.
    if (changed) self->publish();
}

// True from the moment an answer or the time-out claims the request until its row has been dealt
// with. The result is a snapshot and may be outdated as soon as the lock is released.
bool Turn::settling(std::string_view request_id) const {
    std::lock_guard lock(inner_mutex_);
    return in_list(inner_.settling, request_id);
}

}  // namespace vesparol_agent_host::turn
