#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/wait.hpp"

// Running the agent host's coroutines from a test's plain thread, and waiting in tests.
namespace vesparol_testkit {

namespace rt = vesparol_agent_host::rt;

// How long `block_on` waits before it calls a test hung; far beyond any test's own waits.
inline constexpr std::chrono::seconds kBlockOnLimit{60};

// Runs `task` on a strand of the run time and waits for its result on this thread, which
// must not be one of the run time's own. An exception of the task is rethrown here; a task
// still running after kBlockOnLimit throws std::runtime_error (and is left behind).
template <class T>
T block_on(rt::Runtime& runtime, rt::Task<T> task) {
    std::future<T> result =
        rt::asio::co_spawn(rt::asio::make_strand(runtime.context()), std::move(task), rt::asio::use_future);
    if (result.wait_for(kBlockOnLimit) != std::future_status::ready)
        throw std::runtime_error("block_on: the task did not end in time");
    return result.get();
}

// Suspends the calling coroutine for `duration` on a timer of its own executor.
inline rt::Task<void> sleep_for(std::chrono::milliseconds duration) {
    rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor, duration);
    auto wait = timer.async_wait(rt::asio::use_awaitable);
    co_await std::move(wait);
}

}  // namespace vesparol_testkit
