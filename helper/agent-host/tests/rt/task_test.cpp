// Runtime, tasks and their handles, the blocking pool and time-outs.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "testkit/block_on.hpp"

namespace {

using namespace std::chrono_literals;
namespace rt = vesparol_agent_host::rt;
namespace asio = rt::asio;
using vesparol_testkit::block_on;
using vesparol_testkit::sleep_for;
using vesparol_testkit::wait_until;

rt::Task<int> sleep_then(std::chrono::milliseconds d, int value, std::shared_ptr<std::atomic<bool>> started) {
    started->store(true);
    co_await sleep_for(d);
    co_return value;
}

TEST(Task, JoinGivesTheResultAndAnExceptionBecomesFailed) {
    rt::Runtime runtime;
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto task = rt::spawn(runtime, sleep_then(1ms, 42, started));
    EXPECT_EQ(block_on(runtime, task.join()).value(), 42);
    EXPECT_TRUE(task.is_finished());

    auto failing = rt::spawn(runtime, []() -> rt::Task<int> {
        co_await sleep_for(1ms);
        throw std::runtime_error("it broke");
    }());
    auto outcome = block_on(runtime, failing.join());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, rt::JoinError::Kind::failed);
    EXPECT_EQ(outcome.error().message, "it broke");
}

// Abort ends a task at its suspension, from any thread; a dropped handle aborts; a detached
// one does not; aborting a finished task changes nothing.
TEST(Task, AbortFromAnyThreadEndsTheTaskAtItsSuspension) {
    rt::Runtime runtime;
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto task = rt::spawn(runtime, sleep_then(1h, 1, started));
    while (!started->load()) std::this_thread::yield();
    std::thread([&] { task.abort(); }).join();
    auto outcome = block_on(runtime, rt::timeout(10s, task.join()));
    ASSERT_TRUE(outcome.has_value()) << "the aborted task did not end";
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().kind, rt::JoinError::Kind::aborted);

    auto done = rt::spawn(runtime, sleep_then(0ms, 5, started));
    while (!done.is_finished()) std::this_thread::sleep_for(1ms);
    done.abort();
    EXPECT_EQ(block_on(runtime, done.join()).value(), 5);
}

TEST(Task, ADroppedHandleAbortsAndAKeptOneRunsOn) {
    rt::Runtime runtime;
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto body = [](std::shared_ptr<std::atomic<int>> ended, std::chrono::milliseconds d) -> rt::Task<void> {
        co_await sleep_for(d);
        ended->fetch_add(1);
    };
    { auto dropped = rt::spawn(runtime, body(ended, 200ms)); }
    auto kept = rt::spawn(runtime, body(ended, 1ms));
    kept.keep_on(runtime);
    { auto gone = std::move(kept); }
    EXPECT_TRUE(wait_until([&] { return ended->load() == 1; }));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(ended->load(), 1) << "the dropped handle's task ran on";
}

// A kept task still running when its run time stops goes with it: its frame, and what the
// frame holds, are gone once the run time is.
TEST(Task, AKeptTaskEndsWithItsRunTime) {
    struct Held {
        std::shared_ptr<std::atomic<bool>> gone;
        ~Held() { gone->store(true); }
    };
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    {
        rt::Runtime runtime;
        auto body = [](std::shared_ptr<std::atomic<bool>> gone, std::shared_ptr<std::atomic<bool>> started) -> rt::Task<void> {
            Held held{std::move(gone)};
            started->store(true);
            co_await sleep_for(1h);
        };
        auto kept = rt::spawn(runtime, body(gone, started));
        kept.keep_on(runtime);
        ASSERT_TRUE(wait_until([&] { return started->load(); }));
    }
    EXPECT_TRUE(gone->load());
}

// A task that never suspends after the abort was asked for still stops at its next co_await.
TEST(Task, AnAbortWhileRunningTakesEffectAtTheNextAwait) {
    rt::Runtime runtime;
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto after = std::make_shared<std::atomic<bool>>(false);
    auto task = rt::spawn(runtime, [](std::shared_ptr<std::atomic<bool>> release, std::shared_ptr<std::atomic<bool>> reached,
                                      std::shared_ptr<std::atomic<bool>> after) -> rt::Task<void> {
        reached->store(true);
        while (!release->load()) std::this_thread::yield();  // busy on the strand: the abort queues
        co_await asio::post(asio::use_awaitable);
        co_await sleep_for(1ms);
        after->store(true);
    }(release, reached, after));
    while (!reached->load()) std::this_thread::yield();
    task.abort();
    release->store(true);
    auto outcome = block_on(runtime, task.join());
    EXPECT_FALSE(outcome.has_value());
    EXPECT_FALSE(after->load());
}

TEST(Runtime, BlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
    rt::Runtime runtime;
    auto task = rt::spawn(runtime, [](rt::Runtime* runtime) -> rt::Task<bool> {
        auto executor = co_await asio::this_coro::executor;
        auto caller = std::this_thread::get_id();
        auto on = co_await runtime->blocking([] { return std::this_thread::get_id(); });
        bool pool_thread = on != caller;
        // Back on our own strand.
        bool home = executor.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
        co_await runtime->blocking([] {});
        co_return pool_thread && home;
    }(&runtime));
    EXPECT_TRUE(block_on(runtime, task.join()).value());

    auto failing = block_on(runtime, [](rt::Runtime* runtime) -> rt::Task<std::string> {
        try {
            co_await runtime->blocking([]() -> int { throw std::runtime_error("pool failure"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "";
    }(&runtime));
    EXPECT_EQ(failing, "pool failure");
}

TEST(Runtime, ACancelledBlockingWaitResumesAtOnce) {
    rt::Runtime runtime;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto result = block_on(runtime, rt::timeout(20ms, runtime.blocking([finished] {
                                        std::this_thread::sleep_for(300ms);
                                        finished->store(true);
                                        return 1;
                                    })));
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(finished->load());
    runtime.stop();  // joins the pool: the function ran to its end
    EXPECT_TRUE(finished->load());
}

TEST(Runtime, StopJoinsEveryThreadAndIsIdempotent) {
    auto runtime = std::make_unique<rt::Runtime>(rt::RuntimeSizes{.workers = 4, .blocking_threads = 2});
    auto count = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 8; ++i) asio::post(runtime->context(), [count] { count->fetch_add(1); });
    while (count->load() < 8) std::this_thread::yield();
    runtime->stop();
    runtime->stop();
    runtime.reset();
}

TEST(Timeout, GivesTheResultOrElapsed) {
    rt::Runtime runtime;
    auto started = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(block_on(runtime, rt::timeout(10s, sleep_then(1ms, 3, started))).value(), 3);
    EXPECT_EQ(block_on(runtime, rt::timeout(10ms, sleep_then(1h, 3, started))), std::unexpected(rt::Elapsed{}));
    // A limit too large to add to now is no limit.
    EXPECT_EQ(block_on(runtime, rt::timeout(std::chrono::hours::max(), sleep_then(1ms, 4, started))).value(), 4);
}

rt::Task<int> timeout_test_fail_after(std::chrono::milliseconds d) {
    co_await sleep_for(d);
    throw std::runtime_error("the operation failed");
}

rt::Task<void> timeout_test_fail_void_after(std::chrono::milliseconds d) {
    co_await sleep_for(d);
    throw std::runtime_error("the operation failed");
}

// Runs `task` and waits at most `guard` for it here: a race that waited out its limit
// instead of ending with the operation fails the test rather than holding it.
template <class T>
T timeout_test_within(rt::Runtime& runtime, std::chrono::seconds guard, rt::Task<T> task) {
    auto result = asio::co_spawn(asio::make_strand(runtime.context()), std::move(task), asio::use_future);
    if (result.wait_for(guard) != std::future_status::ready) throw std::logic_error("the race waited out its limit");
    return result.get();
}

// An operation's own failure ends the race at once with that failure, not with Elapsed at
// the limit; for a valued and a void operation.
TEST(Timeout, RethrowsTheOperationsFailureAtOnce) {
    rt::Runtime runtime;
    auto expect_failure = [&](auto task) {
        try {
            timeout_test_within(runtime, 5s, std::move(task));
            ADD_FAILURE() << "the race ended without the operation's failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the operation failed");
        } catch (const std::logic_error& e) {
            ADD_FAILURE() << e.what();
        }
    };
    expect_failure([]() -> rt::Task<int> {
        auto raced = co_await rt::timeout(30s, timeout_test_fail_after(10ms));
        co_return raced ? *raced : -1;
    }());
    expect_failure([]() -> rt::Task<int> {
        auto raced = co_await rt::timeout(30s, timeout_test_fail_void_after(10ms));
        co_return raced ? 1 : -1;
    }());
}

// Aborting the task that waits in a race cancels the operation too, which then ends before
// the task does; the timer goes with it.
TEST(Timeout, AnAbortedCallerCancelsTheOperation) {
    rt::Runtime runtime;
    auto op_ended = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto task = rt::spawn(runtime, [](std::shared_ptr<std::atomic<bool>> started,
                                      std::shared_ptr<std::atomic<bool>> op_ended) -> rt::Task<int> {
        auto op = [](std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<bool>> ended) -> rt::Task<int> {
            struct Mark {
                std::shared_ptr<std::atomic<bool>> flag;
                ~Mark() { flag->store(true); }
            } mark{ended};
            started->store(true);
            co_await sleep_for(1h);
            co_return 1;
        }(started, op_ended);
        auto raced = co_await rt::timeout(1h, std::move(op));
        co_return raced ? *raced : -1;
    }(started, op_ended));
    while (!started->load()) std::this_thread::yield();
    task.abort();
    auto outcome = timeout_test_within(runtime, 10s, task.join());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, rt::JoinError::Kind::aborted);
    EXPECT_TRUE(op_ended->load());
}

}  // namespace
