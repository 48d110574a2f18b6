/*
 * Plays the two partners of a turn in a test: an API that logs calls and answers with scripted
 * values, and a consumer that feeds queued agent events to the turn. The API's coroutines all pass
 * through enter(), which logs the call, sleeps for its delay and then waits while its operation is
 * held. The scripted answer is read after that, so one changed during the wait is the one
 * returned. The consumer's loop runs as a task from serve() on, over state it shares with the
 * object, and the destructor aborts it.
 */
#include "testkit/fake_turn.hpp"

#include <algorithm>
#include <utility>

#include "agent-host/src/rt/channel.hpp"
#include "testkit/block_on.hpp"

namespace vesparol_testkit {

namespace rt = vesparol_agent_host::rt;
namespace awake = vesparol_agent_host::awake;

// ---- FakeTurnApi ------------------------------------------------------------------------------

void FakeTurnApi::answer_kickoff_permission(std::expected<Json, std::uint16_t> answer) {
    std::lock_guard lock(mutex_);
    kickoff_permission_ = std::move(answer);
}

void FakeTurnApi::answer_report_usage(std::expected<void, std::uint16_t> answer) {
    std::lock_guard lock(mutex_);
    report_usage_ = answer;
}

void FakeTurnApi::answer_billing(std::optional<std::string> answer) {
    std::lock_guard lock(mutex_);
    billing_ = std::move(answer);
}

void FakeTurnApi::give_holds(bool give) {
    std::lock_guard lock(mutex_);
    give_holds_ = give;
}

// Read once, as a call is logged: calls already sleeping keep their old delay, and a delay of 0
// turns it off again.
void FakeTurnApi::delay(std::string_view op, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[std::string(op)] = delay;
}

// Also catches a call that is still sleeping through its delay, since enter() looks at this flag
// after the sleep.
void FakeTurnApi::hold(std::string_view op) {
    std::lock_guard lock(mutex_);
    held_[std::string(op)] = true;
}

void FakeTurnApi::release(std::string_view op) {
    {
        std::lock_guard lock(mutex_);
        held_[std::string(op)] = false;
    }
    // One notifier serves all operations. A call held under another name wakes too, finds its own
    // flag still set and waits again.
    released_->notify_waiters();
}

std::vector<FakeTurnApi::Call> FakeTurnApi::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeTurnApi::Call> FakeTurnApi::calls(std::string_view op) const {
    std::vector<Call> picked;
    // Works on the copy that calls() returns. Taking mutex_ here as well would deadlock, because
    // calls() locks it itself.
    for (auto& call : calls())
        if (call.op == op) picked.push_back(call);
    return picked;
}

std::vector<std::string> FakeTurnApi::ops() const {
    std::vector<std::string> names;
    for (auto& call : calls()) names.push_back(call.op);
    return names;
}

std::size_t FakeTurnApi::holds_live() const {
    std::lock_guard lock(mutex_);
    return live_holds_locked();
}

// The caller holds mutex_. Dropped holds stay in the list as expired entries and are skipped:
// three given and one dropped counts 2.
std::size_t FakeTurnApi::live_holds_locked() const {
    return static_cast<std::size_t>(
        std::count_if(holds_.begin(), holds_.end(), [](const auto& keeper) { return !keeper.expired(); }));
}

rt::Task<void> FakeTurnApi::enter(Call call) {
    std::chrono::milliseconds delay{0};
    // Copied first, because the call is moved into the log before the delay and the hold are
    // looked up by name.
    const std::string op = call.op;
    {
        std::lock_guard lock(mutex_);
        call.holds_live = live_holds_locked();
        calls_.push_back(std::move(call));
        if (auto found = delays_.find(op); found != delays_.end()) delay = found->second;
    }
    if (delay.count() > 0) {
        auto pausing = sleep_for(delay);
        co_await std::move(pausing);
    }
    while (true) {
        // Registered before the flag is read. The other way round, a release() falling between the
        // two could notify before this call was registered, and the call would sleep on.
        auto registration = released_->register_waiter();
        {
            // The lock ends with this block, so the mutex is not held while the coroutine is
            // suspended.
            std::lock_guard lock(mutex_);
            auto found = held_.find(op);
            if (found == held_.end() || !found->second) co_return;
        }
        auto woken = registration.wait();
        co_await std::move(woken);
    }
}

rt::Task<void> FakeTurnApi::heartbeat(std::string card_id, std::string agent_id) {
    auto entering = enter(Call{"heartbeat", {std::move(card_id), std::move(agent_id)}});
    co_await std::move(entering);
}

rt::Task<std::expected<FakeTurnApi::Json, std::uint16_t>> FakeTurnApi::kickoff_permission(std::string kickoff_id, Json body) {
    auto entering = enter(Call{"kickoff_permission", {std::move(kickoff_id)}, std::move(body)});
    co_await std::move(entering);
    // Taken after the wait, so a test can hold the call, set the answer and then release it.
    std::lock_guard lock(mutex_);
    co_return kickoff_permission_;
}

rt::Task<void> FakeTurnApi::dismiss_question(std::string card_id, std::string question_id) {
    auto entering = enter(Call{"dismiss_question", {std::move(card_id), std::move(question_id)}});
    co_await std::move(entering);
}

// Not a coroutine, so it skips enter(): scripted delays and holds do not touch it. The call is
// logged even when no hold is given, and its count leaves out the hold it is about to give.
std::optional<awake::TurnHold> FakeTurnApi::hold_awake() {
    std::lock_guard lock(mutex_);
    Call call{"hold_awake", {}};
    call.holds_live = live_holds_locked();
    calls_.push_back(std::move(call));
    if (!give_holds_) return std::nullopt;
    // A keeper whose start function reports failure, so that a test starts no real guard.
    auto keeper = awake::KeepAwake::make([](pid_t) -> rt::Task<awake::Started> {
        co_return std::unexpected(std::string("no guard in tests"));
    });
    // Must come before the move below, which empties `keeper`. Just a weak reference is kept, so
    // the count falls once the hold's owner lets the keeper go.
    holds_.push_back(keeper);
    return awake::TurnHold(std::move(keeper), true);
}

rt::Task<void> FakeTurnApi::turn_ended(std::string folder) {
    auto entering = enter(Call{"turn_ended", {std::move(folder)}});
    co_await std::move(entering);
}

rt::Task<std::expected<void, std::uint16_t>> FakeTurnApi::report_usage(std::string card_id, Json report) {
    auto entering = enter(Call{"report_usage", {std::move(card_id)}, std::move(report)});
    co_await std::move(entering);
    std::lock_guard lock(mutex_);
    co_return report_usage_;
}

rt::Task<std::optional<std::string>> FakeTurnApi::billing(std::string brand) {
    auto entering = enter(Call{"billing", {std::move(brand)}});
    co_await std::move(entering);
    std::lock_guard lock(mutex_);
    co_return billing_;
}

// ---- FakeEventConsumer ------------------------------------------------------------------------

struct FakeEventConsumer::Shared {
    mutable std::mutex mutex;
    // Set by the constructors and then used by the consume loop alone, which is why it is read
    // without the mutex.
    rt::Receiver<AgentEvent> receiver;
    bool hold_barriers = false;
    std::size_t updates = 0;
    std::size_t barriers = 0;
    std::vector<Json> requests;
    std::function<Json(Json)> route;

    // Holds its own references to the state and the turn, so both outlive the consumer object if
    // need be. Ends when the queue yields no more events.
    static rt::Task<void> consume(std::shared_ptr<Shared> shared, std::shared_ptr<turn::Turn> turn) {
        while (true) {
            auto receiving = shared->receiver.receive();
            auto event = co_await std::move(receiving);
            if (!event) co_return;
            if (auto* update = std::get_if<AgentEvent::Update>(&event->kind)) {
                std::function<Json(Json)> route;
                {
                    std::lock_guard lock(shared->mutex);
                    // Copied so that the function runs outside the lock and may call the
                    // consumer's own methods.
                    route = shared->route;
                }
                Json params = route ? route(std::move(update->params)) : std::move(update->params);
                auto handling = turn->on_update(std::move(params));
                // Finishing the update before receiving again is what gives a barrier its meaning:
                // by the time one is taken, the updates queued ahead of it are handled.
                co_await std::move(handling);
                std::lock_guard lock(shared->mutex);
                // Counted after the turn is done, so updates() reaching 2 means two updates were
                // fully handled.
                ++shared->updates;
            } else if (auto* barrier = std::get_if<AgentEvent::Barrier>(&event->kind)) {
                bool hold = false;
                {
                    std::lock_guard lock(shared->mutex);
                    ++shared->barriers;
                    // Decided as the barrier arrives. Held ones are counted but not kept, so
                    // switching the hold off later does not answer them.
                    hold = shared->hold_barriers;
                }
                if (!hold) barrier->notify->notify_one();
            } else if (auto* permission = std::get_if<AgentEvent::Permission>(&event->kind)) {
                std::lock_guard lock(shared->mutex);
                shared->requests.push_back(permission->request);
            } else if (auto* elicitation = std::get_if<AgentEvent::Elicitation>(&event->kind)) {
                std::lock_guard lock(shared->mutex);
                shared->requests.push_back(elicitation->request);
            }
        }
    }
};

FakeEventConsumer::FakeEventConsumer(rt::Runtime& runtime) : runtime_(runtime), shared_(std::make_shared<Shared>()) {
    auto [sender, receiver] = rt::channel<AgentEvent>();
    sender_ = std::move(sender);
    shared_->receiver = std::move(receiver);
}

FakeEventConsumer::FakeEventConsumer(rt::Runtime& runtime, rt::Receiver<AgentEvent> receiver,
                                     vesparol_agent_host::agent::runtime::EventSender sender)
    : runtime_(runtime), shared_(std::make_shared<Shared>()), sender_(std::move(sender)) {
    shared_->receiver = std::move(receiver);
}

void FakeEventConsumer::route_with(std::function<Json(Json)> route) {
    std::lock_guard lock(shared_->mutex);
    shared_->route = std::move(route);
}

FakeEventConsumer::~FakeEventConsumer() {
    // There is no task if serve() was not called. Nothing waits here for the loop to end; its own
    // reference keeps the shared state valid.
    if (task_) task_->abort();
}

vesparol_agent_host::agent::runtime::EventSender FakeEventConsumer::sender() const { return sender_; }

void FakeEventConsumer::serve(std::shared_ptr<turn::Turn> turn) {
    // One handle is kept, so the destructor aborts just the loop started last.
    task_.emplace(rt::spawn(runtime_, Shared::consume(shared_, std::move(turn))));
}

void FakeEventConsumer::hold_barriers(bool hold) {
    std::lock_guard lock(shared_->mutex);
    shared_->hold_barriers = hold;
}

std::size_t FakeEventConsumer::updates() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->updates;
}

std::size_t FakeEventConsumer::barriers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->barriers;
}

std::vector<FakeEventConsumer::Json> FakeEventConsumer::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

}  // namespace vesparol_testkit
