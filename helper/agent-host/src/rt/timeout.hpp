#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "agent-host/src/rt/asio.hpp"

// Racing an operation against a timer. Every waiting operation of the run time honours
// per-operation cancellation, so the loser of the race is cancelled and the race ends as
// soon as either side does:
//
//     auto line = co_await rt::timeout(10s, reader.next());
//     if (!line) ... // the time passed first
namespace vesparol_agent_host::rt {

// Waits `length`; cancelled with the task that waits, as every waiting operation here.
inline Task<void> sleep_for(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// The time limit passed before the operation ended.
struct Elapsed {
    bool operator==(const Elapsed&) const = default;
};

namespace detail {

// One race of `timeout`, kept by its two sides; touched on the caller's strand only. The
// operation runs as a coroutine of its own so that it can be cancelled apart from its
// caller; the timer is a plain wait. The caller resumes at the operation's end, whether it
// ended first or was cancelled because the time passed: a failure is rethrown at once, and
// what the operation uses is never left to a coroutine still running.
template <class T, class Handler>
struct TimeoutRace {
    using Result = std::expected<T, Elapsed>;

    TimeoutRace(Handler handler, const asio::any_io_executor& executor)
        : handler(std::move(handler)), timer(executor), slot(asio::get_associated_cancellation_slot(*this->handler)) {}

    std::optional<Handler> handler;  // empty once the caller was resumed
    asio::steady_timer timer;
    asio::cancellation_signal op_cancel;
    asio::cancellation_slot slot;  // the caller's, for as long as the race holds it
    bool elapsed = false;          // the time passed while the operation ran
    bool cancelling = false;       // inside a cancellation handed on from the caller
    std::exception_ptr failure;
    std::optional<Result> result;  // the operation ended; its result is not yet handed back

    // Resumes the caller with the operation's end, unless a cancellation from the caller is
    // still being handed on (its slot handler resumes the caller afterwards).
    void finish() {
        if (cancelling || !handler) return;
        if (slot.is_connected()) slot.clear();
        auto resume = std::move(*handler);
        handler.reset();
        auto failed = std::exchange(failure, nullptr);
        Result value = failed ? Result() : std::move(*result);
        result.reset();
        std::move(resume)(failed, std::move(value));
    }
};

template <class T>
struct TimeoutStart {
    template <class Handler>
    void operator()(Handler handler, asio::any_io_executor executor, asio::steady_timer::time_point deadline,
                    Task<T> op) const {
        using Race = TimeoutRace<T, Handler>;
        auto race = std::make_shared<Race>(std::move(handler), executor);
        race->timer.expires_at(deadline);
        race->timer.async_wait([race](const boost::system::error_code& error) {
            if (error || race->result || race->failure) return;
            race->elapsed = true;
            race->op_cancel.emit(asio::cancellation_type::terminal);
        });
        if (race->slot.is_connected()) {
            // Weak: the caller's slot may outlive a race its run time dropped unfinished.
            race->slot.assign([weak = std::weak_ptr<Race>(race)](asio::cancellation_type type) {
                auto held = weak.lock();
                if (!held) return;
                held->cancelling = true;
                held->op_cancel.emit(type);
                held->timer.cancel();
                held->cancelling = false;
                // An operation that ended within the cancellation resumes the caller from
                // the strand's queue, not from inside the caller's own cancellation.
                if (held->result || held->failure) asio::post(held->timer.get_executor(), [held] { held->finish(); });
            });
        }
        auto ended = [race](std::exception_ptr failure, auto... value) {
            race->timer.cancel();
            // Once the time passed, whatever the cancelled operation ends with is the
            // cancellation's doing: some report it as a value (a request's own error).
            if (race->elapsed) {
                race->result.emplace(std::unexpected(Elapsed{}));
            } else if (failure) {
                race->failure = failure;
            } else if constexpr (std::is_void_v<T>) {
                race->result.emplace();
            } else {
                race->result.emplace(std::move(value)...);
            }
            race->finish();
        };
        asio::co_spawn(executor, std::move(op), asio::bind_cancellation_slot(race->op_cancel.slot(), std::move(ended)));
    }
};

}  // namespace detail

// `op`'s result, or Elapsed once `limit` has passed first (the operation is then cancelled
// and waited for). A failure of `op` is rethrown as soon as it happens. A limit too large to
// add to the current time means no limit. `op`'s result type must be default-constructible,
// as for a task; the caller runs on a strand, as every task does.
template <class T, class Rep, class Period>
Task<std::expected<T, Elapsed>> timeout(std::chrono::duration<Rep, Period> limit, Task<T> op) {
    using Clock = asio::steady_timer::clock_type;
    const auto now = Clock::now();
    if (std::chrono::duration<double>(limit) >= std::chrono::duration<double>(Clock::time_point::max() - now)) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            co_return std::expected<void, Elapsed>();
        } else {
            co_return co_await std::move(op);
        }
    }
    auto executor = co_await asio::this_coro::executor;
    const auto deadline = now + std::chrono::duration_cast<Clock::duration>(limit);
    auto race = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::expected<T, Elapsed>)>(
        detail::TimeoutStart<T>{}, asio::use_awaitable, asio::any_io_executor(executor), deadline, std::move(op));
    co_return co_await std::move(race);
}

}  // namespace vesparol_agent_host::rt
