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
    bool permit = false;

    void withdraw(Waiter& waiter) override {
        auto& w = static_cast<NotifyWaiter&>(waiter);
        if (!w.queued) return;
        waiters.remove_if([&](const auto& entry) { return entry.get() == &w; });
        w.queued = false;
    }

    // Under the mutex.
    void wake_one() {
        if (waiters.empty()) {
            permit = true;
            return;
        }
        auto w = std::move(waiters.front());
        waiters.pop_front();
        w->queued = false;
        w->by_one = true;
        w->finish({});
    }
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() {
    std::lock_guard lock(state_->mutex);
    state_->wake_one();
}

void Notify::notify_waiters() {
    std::list<std::shared_ptr<detail::NotifyWaiter>> woken;
    std::lock_guard lock(state_->mutex);
    woken.swap(state_->waiters);
    for (auto& w : woken) {
        w->queued = false;
        w->finish({});
    }
}

Notify::Registration Notify::register_waiter() {
    auto waiter = std::make_shared<detail::NotifyWaiter>(state_);
    std::lock_guard lock(state_->mutex);
    if (state_->permit) {
        state_->permit = false;
        waiter->by_one = true;
        waiter->finish({});
    } else {
        state_->waiters.push_back(waiter);
        waiter->queued = true;
    }
    return Registration(std::move(waiter));
}

asio::awaitable<void> Notify::notified() {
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

void Notify::Registration::release() {
    if (!waiter_) return;
    auto waiter = std::move(waiter_);
    auto& state = static_cast<detail::NotifyState&>(*waiter->owner());
    std::lock_guard lock(state.mutex);
    if (!waiter->finished()) {
        state.withdraw(*waiter);
        waiter->finish(asio::error::operation_aborted);
    } else if (waiter->by_one && !waiter->consumed) {
        waiter->consumed = true;
        state.wake_one();
    }
}

asio::awaitable<void> Notify::Registration::wait() {
    auto waiter = waiter_;
    if (!waiter) co_return;
    auto& state = static_cast<detail::NotifyState&>(*waiter->owner());
    auto suspended = detail::suspend(waiter, [](const std::shared_ptr<detail::Waiter>&) { return true; });
    co_await std::move(suspended);
    std::lock_guard lock(state.mutex);
    waiter->consumed = true;
}

}  // namespace vesparol_agent_host::rt
