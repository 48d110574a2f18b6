#pragma once

#include <list>
#include <memory>

#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/detail/waiter.hpp"

// A notifier with tokio's permit rules. `notify_one` wakes the oldest registered waiter, or,
// when none is registered, stores one permit (at most one) that the next registration takes.
// `notify_waiters` wakes everyone registered at that moment and stores nothing.
//
// Register before looking, so that no wake is lost between the look and the wait:
//
//     auto registration = notify.register_waiter();
//     if (condition_holds()) co_return;
//     co_await registration.wait();
//
// Callable from any thread; waiters resume on their own executors.
namespace vesparol_agent_host::rt {

namespace detail {
struct NotifyState;
struct NotifyWaiter;
}  // namespace detail

class Notify {
public:
    class Registration;

    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    void notify_waiters();

    // Takes part in wakes from now on; takes a stored permit when there is one (and is then
    // already woken).
    Registration register_waiter();
    // Registers and waits. Cancellable.
    Task<void> notified();

private:
    std::shared_ptr<detail::NotifyState> state_;
};

// One registration, good for one wait. Dropping it withdraws it; a `notify_one` wake that it
// received and never waited for passes on to the next waiter (or back to the permit).
class Notify::Registration {
public:
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

    // Returns once woken (at once when already woken). Cancellable: a cancelled wait ends
    // the registration, and a wake it had received passes on.
    Task<void> wait();

private:
    friend class Notify;
    explicit Registration(std::shared_ptr<detail::NotifyWaiter> waiter) : waiter_(std::move(waiter)) {}
    void release();
    std::shared_ptr<detail::NotifyWaiter> waiter_;
};

}  // namespace vesparol_agent_host::rt
