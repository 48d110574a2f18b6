#pragma once

#include <chrono>
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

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

// `op`'s result, or Elapsed once `limit` has passed first (the operation is then cancelled
// and waited for). A limit too large to add to the current time means no limit. `op`'s
// result type must be default-constructible, as for a task.
template <class T, class Rep, class Period>
Task<std::expected<T, Elapsed>> timeout(std::chrono::duration<Rep, Period> limit, Task<T> op) {
    using namespace asio::experimental::awaitable_operators;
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
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(now + std::chrono::duration_cast<Clock::duration>(limit));
    auto race = std::move(op) || timer.async_wait(asio::use_awaitable);
    auto raced = co_await std::move(race);
    if (raced.index() == 1) co_return std::unexpected(Elapsed{});
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, Elapsed>();
    } else {
        co_return std::move(std::get<0>(raced));
    }
}

}  // namespace vesparol_agent_host::rt
