/*
 * Delivers wake-ups to registered waiters, oldest first, through one mutex-guarded state made of a
 * queue and a single permit. Registering uses up the permit or joins the queue, and waiting
 * suspends until the waiter is finished. Ending a registration takes it out of the queue or, when
 * a single wake reached it and no wait returned, hands that wake on.
 */
#include "agent-host/src/rt/notify.hpp"

#include <algorithm>
#include <mutex>

namespace vesparol_agent_host::rt {

namespace detail {

struct NotifyWaiter final : Waiter {
    using Waiter::Waiter;
    bool queued = false;
    bool by_one = false;    // finished by notify_one (or a permit)
    bool consumed = false;  // its waiter returned from the wait
};

struct NotifyState final : WaitOwner {
    std::list<std::shared_ptr<NotifyWaiter>> waiters;
    // True only while `waiters` is empty: it is set when there is nobody to wake, and registering
    // clears it instead of queueing.
    bool permit = false;

    void withdraw(Waiter& waiter, Wakes& wakes) override {
        auto& w = static_cast<NotifyWaiter&>(waiter);
        if (!w.queued) return;
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->get() != &w) continue;
            wakes.hold(std::move(*it));
            waiters.erase(it);
            break;
        }
        w.queued = false;
    }

    // Under the mutex.
    void wake_one(Wakes& wakes) {
        // Two calls with nobody queued still leave one permit: the next registration is finished
        // at once, the one after it queues.
        if (waiters.empty()) {
            permit = true;
            return;
        }
        auto w = std::move(waiters.front());
        waiters.pop_front();
        w->queued = false;
        w->by_one = true;
        w->finish({}, wakes);
        wakes.hold(std::move(w));
    }
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() {
    // Declared before the lock, so it is destroyed after the mutex is released.
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    state_->wake_one(wakes);
}

void Notify::notify_waiters() {
    detail::Wakes wakes;
    std::list<std::shared_ptr<detail::NotifyWaiter>> woken;
    std::lock_guard lock(state_->mutex);
    // `by_one` stays false for these waiters, so dropping one before its wait passes nothing on.
    woken.swap(state_->waiters);
    for (auto& w : woken) {
        w->queued = false;
        w->finish({}, wakes);
        wakes.hold(std::move(w));
    }
}

Notify::Registration Notify::register_waiter() {
    auto waiter = std::make_shared<detail::NotifyWaiter>(state_);
    detail::Wakes wakes;  // nothing waits yet: finishing it resumes nobody
    std::lock_guard lock(state_->mutex);
    if (state_->permit) {
        state_->permit = false;
        waiter->by_one = true;
        waiter->finish({}, wakes);
    } else {
        state_->waiters.push_back(waiter);
        waiter->queued = true;
    }
    return Registration(std::move(waiter));
}

Task<void> Notify::notified() {
    auto registration = register_waiter();
    auto wait = registration.wait();
    co_await std::move(wait);
}

Notify::Registration& Notify::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        waiter_ = std::move(other.waiter_);
    }
    return *this;
}

Notify::Registration::~Registration() { release(); }

// With A and B queued, notify_one finishes A; if A is dropped before its wait returns, B is woken,
// or the permit is set if B has left.
void Notify::Registration::release() {
    if (!waiter_) return;
    auto waiter = std::move(waiter_);
    auto& state = static_cast<detail::NotifyState&>(*waiter->owner());
    detail::Wakes wakes;
    wakes.hold(waiter);
    std::lock_guard lock(state.mutex);
    if (!waiter->finished()) {
        state.withdraw(*waiter, wakes);
        waiter->finish(asio::error::operation_aborted, wakes);
    } else if (waiter->by_one && !waiter->consumed) {
        waiter->consumed = true;
        state.wake_one(wakes);
    }
}

Task<void> Notify::Registration::wait() {
    auto waiter = waiter_;
    if (!waiter) co_return;
    auto& state = static_cast<detail::NotifyState&>(*waiter->owner());
    auto suspended = detail::suspend(waiter, [](const std::shared_ptr<detail::Waiter>&) { return true; });
    co_await std::move(suspended);
    std::lock_guard lock(state.mutex);
    // A wait that ends with an exception skips this line, so `release` still sees an unconsumed
    // wake and passes it on.
    waiter->consumed = true;
}

}  // namespace vesparol_agent_host::rt
