/*
 * Stands in for a session's opener, runtime and history: a test sets the answers beforehand and
 * reads the recorded calls afterwards. The coroutines let go of the mutex before they suspend, so
 * a test can change answers while a call is waiting. A runtime call is recorded first, then paused
 * for the delay set for its kind, and a fixed answer is read only after that pause. Prompts can
 * instead play a script of steps, and `cancelled_` wakes the prompts and cancels that wait for a
 * cancel or its release.
 */
#include "testkit/fake_session.hpp"

#include <utility>

#include "testkit/block_on.hpp"

namespace vesparol_testkit {

namespace rt = vesparol_agent_host::rt;

namespace {

rt::Task<void> pause(std::chrono::milliseconds delay) {
    // A zero or negative delay, the usual case when none was set, finishes without starting a
    // timer.
    if (delay.count() <= 0) co_return;
    auto waiting = sleep_for(delay);
    co_await std::move(waiting);
}

}  // namespace

session::Opened opened_session(std::string session_id, std::string brand) {
    session::Opened opened;
    opened.session_id = std::move(session_id);
    opened.brand = std::move(brand);
    return opened;
}

// ---- FakeOpener ------------------------------------------------------------------------------

void FakeOpener::script_open(Result result, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    // Scripted opens are used up in order, one per call of `open`, and the delay holds back only
    // the answer.
    opens_scripted_.push_back(Scripted{std::move(result), delay});
}

void FakeOpener::script_turn_done(bool hand_on) {
    std::lock_guard lock(mutex_);
    turn_dones_scripted_.push_back(hand_on);
}

void FakeOpener::open_by_default(std::function<Result(const session::SessionState&)> make) {
    std::lock_guard lock(mutex_);
    default_open_ = std::move(make);
}

std::vector<FakeOpener::OpenCall> FakeOpener::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

std::vector<FakeOpener::TurnDoneCall> FakeOpener::turn_dones() const {
    std::lock_guard lock(mutex_);
    return turn_dones_;
}

rt::Task<FakeOpener::Result> FakeOpener::open(session::SessionState snapshot, replay::Replay replay) {
    // The answer when nothing was scripted and no default is set: a setup error that says so,
    // which is easier to trace than a hang.
    Scripted next{std::unexpected(session::SetupError::make("setup", "no open was scripted")), {}};
    {
        std::lock_guard lock(mutex_);
        if (!opens_scripted_.empty()) {
            next = std::move(opens_scripted_.front());
            opens_scripted_.pop_front();
        } else if (default_open_) {
            // `default_open_` runs with the mutex held, so it should keep off this opener's own
            // methods, which lock it too. It is asked only once the scripted opens are used up.
            next.result = default_open_(snapshot);
        }
        // Recorded before the delay, so `opens` shows a call that is still waiting. The snapshot
        // is moved away here and must not be used below.
        opens_.push_back(OpenCall{std::move(snapshot), std::move(replay)});
    }
    auto waiting = pause(next.delay);
    co_await std::move(waiting);
    co_return std::move(next.result);
}

rt::Task<bool> FakeOpener::turn_done(session::SessionState snapshot, bool ended_well) {
    co_return next_turn_done(TurnDoneCall{std::move(snapshot), ended_well});
}

// The lock lives in this plain function, so it cannot stretch over a suspension of `turn_done`.
// The call is recorded whether or not an answer was scripted; without one the answer is false.
bool FakeOpener::next_turn_done(TurnDoneCall call) {
    std::lock_guard lock(mutex_);
    turn_dones_.push_back(std::move(call));
    if (turn_dones_scripted_.empty()) return false;
    bool hand_on = turn_dones_scripted_.front();
    turn_dones_scripted_.pop_front();
    return hand_on;
}

// ---- FakeSessionRuntime -----------------------------------------------------------------------

void FakeSessionRuntime::answer_prompt(std::expected<Json, std::string> answer) {
    std::lock_guard lock(mutex_);
    prompt_ = std::move(answer);
}

void FakeSessionRuntime::answer_steer(std::expected<Json, std::string> answer) {
    std::lock_guard lock(mutex_);
    steer_ = std::move(answer);
}

void FakeSessionRuntime::answer_set_mode(std::expected<Json, std::string> answer) {
    std::lock_guard lock(mutex_);
    set_mode_ = std::move(answer);
}

void FakeSessionRuntime::answer_cancel(std::expected<void, std::string> answer) {
    std::lock_guard lock(mutex_);
    cancel_ = std::move(answer);
}

void FakeSessionRuntime::answer_respond_permission(std::expected<void, std::string> answer) {
    std::lock_guard lock(mutex_);
    respond_permission_ = std::move(answer);
}

void FakeSessionRuntime::answer_respond_elicitation(std::expected<void, std::string> answer) {
    std::lock_guard lock(mutex_);
    respond_elicitation_ = std::move(answer);
}

void FakeSessionRuntime::hold(std::string session_id) {
    std::lock_guard lock(mutex_);
    held_.insert(std::move(session_id));
}

void FakeSessionRuntime::release(std::string session_id) {
    std::lock_guard lock(mutex_);
    held_.erase(session_id);
}

void FakeSessionRuntime::delay(Op op, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    // Holds for every later call of this kind until it is set again; zero takes the delay away.
    delays_[op] = delay;
}

std::vector<FakeSessionRuntime::Call> FakeSessionRuntime::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeSessionRuntime::Call> FakeSessionRuntime::calls(Op op) const {
    std::vector<Call> picked;
    // Filters the copy that the other `calls` made, so the lock is not held here and is not taken
    // twice.
    for (auto& call : calls())
        if (call.op == op) picked.push_back(call);
    return picked;
}

std::chrono::milliseconds FakeSessionRuntime::record(Call call) {
    std::lock_guard lock(mutex_);
    // Looked up before `call` is moved into the list. The delay is returned instead of waited for
    // here, so that the caller pauses without the lock.
    auto delay = delays_.find(call.op);
    calls_.push_back(std::move(call));
    return delay == delays_.end() ? std::chrono::milliseconds(0) : delay->second;
}

FakeSessionRuntime::Answer<FakeSessionRuntime::Json> FakeSessionRuntime::prompt(
    std::string session_id, std::string text, std::optional<vesparol_agent_host::agent::RuntimeKey> key) {
    std::optional<ScriptedPrompt> script;
    {
        // The script is picked before the first suspension, so prompts that overlap each get their
        // own. Queued scripts come before `prompt_maker_`, which runs with the mutex held and
        // should not call back into this object.
        std::lock_guard lock(mutex_);
        if (!scripted_prompts_.empty()) {
            script = std::move(scripted_prompts_.front());
            scripted_prompts_.pop_front();
        } else if (prompt_maker_) {
            script = prompt_maker_(session_id, text);
        }
    }
    // Counted before the call is recorded, so a cancel that arrives during the pause or the steps
    // still ends this prompt, while those of earlier turns do not. With 2 cancels already recorded
    // for the session, an `on_cancel` prompt ends when the count reaches 3.
    const std::size_t cancels_before = cancels_of(session_id);
    auto waiting = pause(record(Call{Op::prompt, session_id, std::move(text), std::move(key), {}, {}}));
    co_await std::move(waiting);
    // Without a script the fixed answer is read only now, so one set during the pause is the one
    // returned.
    if (!script) co_return read(prompt_);
    for (const auto& step : script->steps) {
        // The delay comes before its step, so the first update can be held back as well.
        auto stepping = pause(step.delay);
        co_await std::move(stepping);
        send_step(session_id, step);
    }
    if (script->end == PromptEnd::on_cancel) {
        auto cancelled = await_cancel(session_id, cancels_before);
        co_await std::move(cancelled);
    } else if (script->end == PromptEnd::never) {
        // A day stands for never: it is far longer than `block_on` waits, which gives up after 60
        // seconds.
        auto forever = pause(std::chrono::hours(24));
        co_await std::move(forever);
    }
    co_return std::move(script->answer);
}

void FakeSessionRuntime::send_events_to(vesparol_agent_host::agent::runtime::EventSender events) {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
}

void FakeSessionRuntime::script_prompt(ScriptedPrompt prompt) {
    std::lock_guard lock(mutex_);
    scripted_prompts_.push_back(std::move(prompt));
}

void FakeSessionRuntime::script_prompts_with(
    std::function<ScriptedPrompt(const std::string& session_id, const std::string& text)> make) {
    std::lock_guard lock(mutex_);
    prompt_maker_ = std::move(make);
}

void FakeSessionRuntime::cancel_ends(CancelEnd end) {
    std::lock_guard lock(mutex_);
    cancel_end_ = end;
}

void FakeSessionRuntime::release_cancels() {
    {
        // The flag is set before the notification. A held cancel woken first would still read
        // false and go back to waiting, with nothing left to wake it.
        std::lock_guard lock(mutex_);
        cancels_released_ = true;
    }
    cancelled_->notify_waiters();
}

std::size_t FakeSessionRuntime::cancels_of(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counted from the recorded calls, so a cancel is seen from the moment it is recorded, before
    // its own delay has passed.
    for (const auto& call : calls_)
        if (call.op == Op::cancel && call.session_id == session_id) ++n;
    return n;
}

void FakeSessionRuntime::send_step(const std::string& session_id, const PromptStep& step) const {
    std::optional<vesparol_agent_host::agent::runtime::EventSender> events = read(events_);
    // Without a sender the step is dropped and the prompt goes on to its next one.
    if (!events) return;
    Json params = step.params;
    // Null params mean the usual form, the update wrapped together with this prompt's session id.
    // Params that a step brings are sent unchanged, so they can name another session or leave
    // fields out.
    if (params.is_null()) params = Json{{"sessionId", session_id}, {"update", step.update}};
    using Event = vesparol_agent_host::agent::runtime::AgentEvent;
    events->send(Event{Event::Update{std::move(params)}});
}

rt::Task<void> FakeSessionRuntime::await_cancel(std::string session_id, std::size_t seen) {
    while (true) {
        // Registering comes before the count: a cancel that lands between the two is then either
        // counted or wakes the wait, where the other order could miss it.
        auto registration = cancelled_->register_waiter();
        if (cancels_of(session_id) > seen) co_return;
        // A wake-up may belong to another session's cancel or to `release_cancels`, so the loop
        // counts again before it returns.
        auto woken = registration.wait();
        co_await std::move(woken);
    }
}

FakeSessionRuntime::Answer<FakeSessionRuntime::Json> FakeSessionRuntime::steer(std::string session_id, std::string text) {
    auto waiting = pause(record(Call{Op::steer, std::move(session_id), std::move(text), {}, {}, {}}));
    co_await std::move(waiting);
    co_return read(steer_);
}

FakeSessionRuntime::Answer<void> FakeSessionRuntime::cancel(std::string session_id) {
    // Recorded before the notification, because `await_cancel` counts recorded calls and would
    // otherwise find nothing new. The notification comes before the pause, so a prompt can end
    // while this cancel is still unanswered.
    auto delay = record(Call{Op::cancel, std::move(session_id), {}, {}, {}, {}});
    cancelled_->notify_waiters();
    auto waiting = pause(delay);
    co_await std::move(waiting);
    // Read once, after the delay: a later `cancel_ends` does not change how this call ends.
    const CancelEnd end = read(cancel_end_);
    if (end == CancelEnd::never) {
        auto forever = pause(std::chrono::hours(24));
        co_await std::move(forever);
    }
    // Waits until `release_cancels` has set its flag, and does not wait at all if it is set
    // already. Other cancels wake this loop too, which is why the flag is read again each time
    // round.
    while (end == CancelEnd::held) {
        auto registration = cancelled_->register_waiter();
        if (read(cancels_released_)) break;
        auto woken = registration.wait();
        co_await std::move(woken);
    }
    co_return read(cancel_);
}

FakeSessionRuntime::Answer<void> FakeSessionRuntime::respond_permission(std::string session_id, std::string request_id,
                                                                        std::optional<std::string> option_id) {
    // The request id is recorded in the slot where `prompt` and `steer` put their text, and the
    // chosen option has a slot of its own.
    auto waiting =
        pause(record(Call{Op::respond_permission, std::move(session_id), std::move(request_id), {}, std::move(option_id), {}}));
    co_await std::move(waiting);
    co_return read(respond_permission_);
}

FakeSessionRuntime::Answer<void> FakeSessionRuntime::respond_elicitation(std::string session_id, std::string request_id,
                                                                         Json answer) {
    // As with permissions, the request id takes the text slot; the answer goes into the last one.
    auto waiting =
        pause(record(Call{Op::respond_elicitation, std::move(session_id), std::move(request_id), {}, {}, std::move(answer)}));
    co_await std::move(waiting);
    co_return read(respond_elicitation_);
}

FakeSessionRuntime::Answer<FakeSessionRuntime::Json> FakeSessionRuntime::set_mode(std::string session_id, std::string mode) {
    auto waiting = pause(record(Call{Op::set_mode, std::move(session_id), std::move(mode), {}, {}, {}}));
    co_await std::move(waiting);
    co_return read(set_mode_);
}

rt::Task<void> FakeSessionRuntime::close_session(std::string session_id) {
    // The id is copied into the record because it is needed again below. The hold is lifted only
    // after the pause, so `holds` can still say true while a slow close is under way.
    auto waiting = pause(record(Call{Op::close_session, session_id, {}, {}, {}, {}}));
    co_await std::move(waiting);
    release(std::move(session_id));
}

rt::Task<bool> FakeSessionRuntime::holds(std::string session_id) {
    auto waiting = pause(record(Call{Op::holds, session_id, {}, {}, {}, {}}));
    co_await std::move(waiting);
    // Looked up after the pause, so a hold released in the meantime gives false.
    co_return read(held_).contains(session_id);
}

// ---- FakeHistory ------------------------------------------------------------------------------

FakeHistory::FakeHistory(std::string session_id, replay::Replay replay)
    : session_id_(std::move(session_id)), replay_(std::move(replay)) {}

std::size_t FakeHistory::session_id_calls() const {
    std::lock_guard lock(mutex_);
    return session_id_calls_;
}

std::size_t FakeHistory::replay_calls() const {
    std::lock_guard lock(mutex_);
    return replay_calls_;
}

rt::Task<std::string> FakeHistory::session_id() {
    {
        // The block ends the lock before the coroutine returns. Only the counter needs it, as
        // `session_id_` is set in the constructor and left alone by the methods here.
        std::lock_guard lock(mutex_);
        ++session_id_calls_;
    }
    co_return session_id_;
}

rt::Task<replay::Replay> FakeHistory::replay() {
    {
        std::lock_guard lock(mutex_);
        ++replay_calls_;
    }
    // Returns a copy of the stored replay, so repeated calls give the same one.
    co_return replay_;
}

}  // namespace vesparol_testkit
