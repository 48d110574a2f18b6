// The run time's waiting primitives: AsyncMutex, AsyncRwLock, Notify, the channel and the
// one-shot, each with its cancellation. Tests run coroutines on a 4-worker Runtime, so every
// case also runs truly in parallel (and under ThreadSanitizer in the test script).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "agent-host/src/rt/oneshot.hpp"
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

// ---- AsyncMutex ----

rt::Task<void> take_in_turn(std::shared_ptr<rt::AsyncMutex> mutex, int id, std::shared_ptr<std::vector<int>> order) {
    auto guard = co_await mutex->lock();
    order->push_back(id);
    co_await sleep_for(1ms);  // held across a suspension on purpose
}

// Waiter i queues only after waiter i-1 did, so arrival order is known; the holder then lets
// go and the 32 must get the lock in exactly that order, each on its own strand.
TEST(AsyncMutex, ServesThirtyTwoContendingTasksInArrivalOrder) {
    rt::Runtime runtime;
    auto mutex = std::make_shared<rt::AsyncMutex>();
    auto order = std::make_shared<std::vector<int>>();
    auto holder = mutex->try_lock();
    ASSERT_TRUE(holder);

    std::vector<rt::JoinHandle<void>> tasks;
    for (int i = 0; i < 32; ++i) {
        tasks.push_back(rt::spawn(runtime, take_in_turn(mutex, i, order)));
        wait_until([&] { return mutex->waiting() == static_cast<std::size_t>(i + 1); });
    }
    holder->unlock();
    for (auto& task : tasks) EXPECT_TRUE(block_on(runtime, task.join()).has_value());
    std::vector<int> expected(32);
    for (int i = 0; i < 32; ++i) expected[i] = i;
    EXPECT_EQ(*order, expected);
    EXPECT_FALSE(mutex->is_locked());
}

TEST(AsyncMutex, TryLockWorksFromAPlainThreadAndRespectsWaiters) {
    rt::Runtime runtime;
    auto mutex = std::make_shared<rt::AsyncMutex>();
    std::optional<rt::AsyncMutex::Guard> from_thread;
    std::thread([&] { from_thread = mutex->try_lock(); }).join();
    ASSERT_TRUE(from_thread && from_thread->owns_lock());
    EXPECT_FALSE(mutex->try_lock());

    // A coroutine waits; releasing hands it the lock, so try_lock still fails meanwhile.
    auto waiter = rt::spawn(runtime, [](std::shared_ptr<rt::AsyncMutex> m) -> rt::Task<int> {
        auto guard = co_await m->lock();
        co_await sleep_for(20ms);
        co_return 7;
    }(mutex));
    wait_until([&] { return mutex->waiting() == 1; });
    from_thread.reset();
    std::optional<rt::AsyncMutex::Guard> stolen;
    std::thread([&] { stolen = mutex->try_lock(); }).join();
    EXPECT_FALSE(stolen);
    EXPECT_EQ(block_on(runtime, waiter.join()).value(), 7);
    EXPECT_TRUE(mutex->try_lock());
}

rt::Task<bool> lock_then_report(std::shared_ptr<rt::AsyncMutex> mutex, std::shared_ptr<std::atomic<bool>> got) {
    auto guard = co_await mutex->lock();
    got->store(true);
    co_await sleep_for(1h);  // ended by the abort
    co_return true;
}

TEST(AsyncMutex, AnAbortedHoldersGuardReleasesTheLock) {
    rt::Runtime runtime;
    auto mutex = std::make_shared<rt::AsyncMutex>();
    auto got = std::make_shared<std::atomic<bool>>(false);
    auto holder = rt::spawn(runtime, lock_then_report(mutex, got));
    while (!got->load()) std::this_thread::yield();
    EXPECT_TRUE(mutex->is_locked());
    holder.abort();
    auto outcome = block_on(runtime, holder.join());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, rt::JoinError::Kind::aborted);
    EXPECT_TRUE(mutex->try_lock());
}

// A waiter whose wait is cancelled on its own strand either just before or just after the
// holder hands it the lock: in both orders the third waiter gets the lock in the end.
TEST(AsyncMutex, AWaiterCancelledAsItIsHandedTheLockPassesItOn) {
    for (bool cancel_first : {true, false}) {
        SCOPED_TRACE(cancel_first ? "cancelled before the hand-over" : "cancelled after the hand-over");
        rt::Runtime runtime;
        auto mutex = std::make_shared<rt::AsyncMutex>();
        auto holder = std::make_shared<rt::AsyncMutex::Guard>(*mutex->try_lock());

        auto strand = asio::make_strand(runtime.context());
        asio::cancellation_signal signal;
        std::promise<void> second_done;
        auto got = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(strand, lock_then_report(mutex, got),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, bool) { second_done.set_value(); }));
        wait_until([&] { return mutex->waiting() == 1; });
        auto third = rt::spawn(runtime, [](std::shared_ptr<rt::AsyncMutex> m) -> rt::Task<bool> {
            auto guard = co_await m->lock();
            co_return true;
        }(mutex));
        wait_until([&] { return mutex->waiting() == 2; });

        asio::post(strand, [&, holder, cancel_first] {
            if (cancel_first) signal.emit(asio::cancellation_type::terminal);
            holder->unlock();
            if (!cancel_first) signal.emit(asio::cancellation_type::terminal);
        });
        EXPECT_EQ(second_done.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(block_on(runtime, third.join()).value_or(false));
        // The third one let go as well, so nobody holds the lock.
        EXPECT_TRUE(mutex->try_lock());
    }
}

TEST(AsyncMutex, AWaitRacedAgainstATimerEndsAtTheTimeOut) {
    rt::Runtime runtime;
    auto mutex = std::make_shared<rt::AsyncMutex>();
    auto holder = mutex->try_lock();
    auto result = block_on(runtime, rt::timeout(20ms, mutex->lock()));
    EXPECT_FALSE(result.has_value());
    // The timed-out waiter left the queue: the lock is free once the holder lets go.
    holder.reset();
    EXPECT_TRUE(mutex->try_lock());
}

// ---- AsyncRwLock ----

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterHoldsBackLaterReaders) {
    rt::Runtime runtime;
    auto lock = std::make_shared<rt::AsyncRwLock>();
    auto first = lock->try_read();
    auto second = lock->try_read();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(lock->try_write());

    auto log = std::make_shared<std::vector<std::string>>();
    auto log_mutex = std::make_shared<std::mutex>();
    auto note = [log, log_mutex](std::string what) {
        std::lock_guard g(*log_mutex);
        log->push_back(std::move(what));
    };
    auto writer = rt::spawn(runtime, [](std::shared_ptr<rt::AsyncRwLock> l, decltype(note) note) -> rt::Task<void> {
        auto guard = co_await l->write();
        note("write");
        co_await sleep_for(10ms);
        note("write done");
    }(lock, note));
    wait_until([&] { return lock->waiting() == 1; });
    EXPECT_FALSE(lock->try_read());  // the waiting writer is first in line
    auto reader = rt::spawn(runtime, [](std::shared_ptr<rt::AsyncRwLock> l, decltype(note) note) -> rt::Task<void> {
        auto guard = co_await l->read();
        note("read");
    }(lock, note));
    wait_until([&] { return lock->waiting() == 2; });
    first.reset();
    second.reset();
    EXPECT_TRUE(block_on(runtime, writer.join()).has_value());
    EXPECT_TRUE(block_on(runtime, reader.join()).has_value());
    EXPECT_THAT(*log, testing::ElementsAre("write", "write done", "read"));
}

TEST(AsyncRwLock, AWriterThatGivesUpLetsTheReadersBehindItIn) {
    rt::Runtime runtime;
    auto lock = std::make_shared<rt::AsyncRwLock>();
    auto reading = lock->try_read();
    auto writer = rt::spawn(runtime, [](std::shared_ptr<rt::AsyncRwLock> l) -> rt::Task<bool> {
        auto result = co_await rt::timeout(50ms, l->write());
        co_return result.has_value();
    }(lock));
    wait_until([&] { return lock->waiting() == 1; });
    auto reader = rt::spawn(runtime, [](std::shared_ptr<rt::AsyncRwLock> l) -> rt::Task<bool> {
        auto guard = co_await l->read();
        co_return true;
    }(lock));
    EXPECT_FALSE(block_on(runtime, writer.join()).value());
    EXPECT_TRUE(block_on(runtime, reader.join()).value());
}

// ---- Notify ----

TEST(Notify, NotifyOneWithoutAWaiterStoresOnePermit) {
    rt::Runtime runtime;
    rt::Notify notify;
    notify.notify_one();
    notify.notify_one();  // still one permit
    block_on(runtime, notify.notified());
    auto second = block_on(runtime, rt::timeout(20ms, notify.notified()));
    EXPECT_FALSE(second.has_value());
}

TEST(Notify, NotifyWaitersWakesTheRegisteredAndStoresNothing) {
    rt::Runtime runtime;
    auto notify = std::make_shared<rt::Notify>();
    auto a = notify->register_waiter();
    auto b = notify->register_waiter();
    notify->notify_waiters();
    block_on(runtime, a.wait());
    block_on(runtime, b.wait());
    EXPECT_FALSE(block_on(runtime, rt::timeout(20ms, notify->notified())).has_value());
}

// Registering before looking: a wake that comes between the look and the wait is kept.
// Many rounds against a notifier thread; a lost wake would hang a round (caught by the
// time-out).
TEST(Notify, RegistrationBeforeLookingLosesNoWake) {
    rt::Runtime runtime;
    auto notify = std::make_shared<rt::Notify>();
    auto flag = std::make_shared<std::atomic<int>>(0);
    constexpr int kRounds = 2000;
    std::thread notifier([&] {
        for (int i = 1; i <= kRounds; ++i) {
            while (flag->load() != i - 1) std::this_thread::yield();
            flag->store(i);
            notify->notify_waiters();
        }
    });
    auto waiter = rt::spawn(runtime, [](std::shared_ptr<rt::Notify> n, std::shared_ptr<std::atomic<int>> f) -> rt::Task<int> {
        int seen = 0;
        while (seen < kRounds) {
            auto registration = n->register_waiter();
            if (f->load() > seen) {
                seen = f->load();
                continue;
            }
            auto woke = co_await rt::timeout(5s, registration.wait());
            if (!woke) co_return -seen;
        }
        co_return seen;
    }(notify, flag));
    EXPECT_EQ(block_on(runtime, waiter.join()).value(), kRounds);
    notifier.join();
}

TEST(Notify, AWakeOfADroppedRegistrationPassesToTheNextWaiter) {
    rt::Runtime runtime;
    rt::Notify notify;
    std::optional<rt::Notify::Registration> first = notify.register_waiter();
    auto second = notify.register_waiter();
    notify.notify_one();  // goes to the first
    first.reset();        // never waited: the wake moves on
    block_on(runtime, second.wait());
}

// ---- channel ----

TEST(Channel, DeliversInOrderAndEndsWhenTheLastSenderGoes) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::channel<std::string>();
    auto copy = tx;
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(std::to_string(i)));
    });
    auto consumer = rt::spawn(runtime, [](rt::Receiver<std::string> rx) -> rt::Task<int> {
        int count = 0;
        while (auto value = co_await rx.receive()) {
            if (*value != std::to_string(count)) co_return -1;
            ++count;
        }
        co_return count;
    }(std::move(rx)));
    producer.join();
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(consumer.is_finished());  // a copy of the sender is still there
    copy = rt::Sender<std::string>();
    EXPECT_EQ(block_on(runtime, consumer.join()).value(), 1000);
}

TEST(Channel, ASenderLearnsAtOnceThatTheReceiverIsGone) {
    auto [tx, rx] = rt::channel<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, ACancelledReceiveLosesNothing) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::channel<int>();
    auto shared_rx = std::make_shared<rt::Receiver<int>>(std::move(rx));
    auto timed_out = block_on(runtime, rt::timeout(20ms, shared_rx->receive()));
    EXPECT_FALSE(timed_out.has_value());
    tx.send(5);
    EXPECT_EQ(block_on(runtime, shared_rx->receive()), 5);
}

// Values sent one by one and in batches, from two producer threads at once: each producer's
// values arrive in its order, none lost, and no batch is split by the other producer's values.
TEST(Channel, BatchesAndSingleValuesKeepTheirOrderPerSender) {
    struct Value {
        int who = 0;
        int index = 0;
        int left = 0;  // how many values of its batch follow it
    };
    constexpr int kCount = 3000;
    rt::Runtime runtime;
    auto [tx, rx] = rt::channel<Value>();
    auto produce = [](rt::Sender<Value> sender, int who) {
        std::vector<Value> batch;
        for (int i = 0; i < kCount;) {
            if (i % 7 == 0) {
                EXPECT_TRUE(sender.send({who, i++, 0}));
                continue;
            }
            const int size = std::min(1 + i % 13, kCount - i);
            for (int n = 0; n < size; ++n) batch.push_back({who, i++, size - 1 - n});
            EXPECT_TRUE(sender.send_all(batch));
            EXPECT_TRUE(batch.empty());
        }
    };
    std::thread first(produce, tx, 0);
    std::thread second(produce, std::move(tx), 1);
    auto consumer = rt::spawn(runtime, [](rt::Receiver<Value> rx) -> rt::Task<std::string> {
        int next[2] = {0, 0};
        std::optional<Value> previous;
        while (auto value = co_await rx.receive()) {
            if (value->index != next[value->who])
                co_return fmt::format("producer {} gave {} for {}", value->who, value->index, next[value->who]);
            ++next[value->who];
            if (previous && previous->left > 0 && value->who != previous->who)
                co_return fmt::format("the batch of producer {} was split before {}", previous->who, previous->index + 1);
            previous = *value;
        }
        co_return next[0] == kCount && next[1] == kCount ? "" : "values were lost";
    }(std::move(rx)));
    first.join();
    second.join();
    EXPECT_EQ(block_on(runtime, consumer.join()).value(), "");
}

// What the receiver took in one go is still handed out by try_receive, in order, before what
// came later; the end comes only after it.
TEST(Channel, TryReceiveAndTheEndSeeWhatTheReceiverAlreadyTook) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::channel<int>();
    std::vector<int> batch{1, 2, 3};
    ASSERT_TRUE(tx.send_all(batch));
    EXPECT_TRUE(batch.empty());
    auto shared_rx = std::make_shared<rt::Receiver<int>>(std::move(rx));
    EXPECT_EQ(block_on(runtime, shared_rx->receive()), 1);
    tx.send(4);
    EXPECT_EQ(shared_rx->try_receive(), 2);
    batch = {5};
    ASSERT_TRUE(tx.send_all(batch));
    tx = rt::Sender<int>();
    EXPECT_EQ(block_on(runtime, shared_rx->receive()), 3);
    EXPECT_EQ(shared_rx->try_receive(), 4);
    EXPECT_EQ(block_on(runtime, shared_rx->receive()), 5);
    EXPECT_EQ(block_on(runtime, shared_rx->receive()), std::nullopt);
    EXPECT_EQ(shared_rx->try_receive(), std::nullopt);
}

// Dropping the receiver frees what it had taken and what was still queued; a batch sent to
// a channel without receiver is refused and freed at once.
TEST(Channel, DroppingTheReceiverFreesTakenAndQueuedValues) {
    rt::Runtime runtime;
    auto value = std::make_shared<int>(0);
    auto [tx, rx] = rt::channel<std::shared_ptr<int>>();
    std::vector<std::shared_ptr<int>> batch{value, value, value};
    ASSERT_TRUE(tx.send_all(batch));
    auto shared_rx = std::make_shared<rt::Receiver<std::shared_ptr<int>>>(std::move(rx));
    EXPECT_NE(block_on(runtime, shared_rx->receive()), nullptr);  // takes all three
    ASSERT_TRUE(tx.send(value));
    EXPECT_EQ(value.use_count(), 4);  // two taken, one queued
    shared_rx.reset();
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_TRUE(tx.is_closed());
    batch = {value, value};
    EXPECT_FALSE(tx.send_all(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(value.use_count(), 1);
}

// ---- one-shot ----

TEST(Oneshot, TheReceiverGetsTheValueOrLearnsTheSenderDropped) {
    rt::Runtime runtime;
    {
        auto [tx, rx] = rt::oneshot<int>();
        std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(3)); }).join();
        EXPECT_EQ(block_on(runtime, rx.receive()), 3);
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        auto waiting = rt::spawn(runtime, [](rt::OneshotReceiver<int> rx) -> rt::Task<bool> {
            auto got = co_await rx.receive();
            co_return !got && got.error() == rt::Dropped{};
        }(std::move(rx)));
        std::this_thread::sleep_for(10ms);
        { auto gone = std::move(tx); }
        EXPECT_TRUE(block_on(runtime, waiting.join()).value());
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
}


// ---- wakes while the run time shuts down ----

rt::Task<void> receive_holding(rt::Receiver<int> rx, std::shared_ptr<std::atomic<int>> waiting) {
    ++*waiting;
    auto receive = rx.receive();
    co_await std::move(receive);
}

rt::Task<void> receive_once_holding(rt::OneshotReceiver<int> rx, std::shared_ptr<std::atomic<int>> waiting) {
    ++*waiting;
    auto receive = rx.receive();
    co_await std::move(receive);
}

rt::Task<void> lock_holding(std::shared_ptr<rt::AsyncMutex> mutex, std::shared_ptr<std::atomic<int>> waiting) {
    ++*waiting;
    auto lock = mutex->lock();
    co_await std::move(lock);
}

// Never runs: its frame, queued on a strand, goes when the run time shuts its strands down.
rt::Task<void> hold_ends(rt::Sender<int>, rt::OneshotSender<int>, rt::AsyncMutex::Guard) { co_return; }

// The shape of a hang seen at a run time's end: its strands shut down destroy a frame that
// held the last sender (the one-shot's sender, a lock's guard); the wake hands the waiter's
// handler to a strand that destroys it at once, and that frame lets go of its own end of
// the same primitive. Deciding the wake under the primitive's mutex and handing it over
// after the mutex is released makes every drop return.
TEST(Wakes, EndsLetGoWhileTheRunTimeShutsDownReturn) {
    auto runtime = std::make_unique<rt::Runtime>();
    auto waiting = std::make_shared<std::atomic<int>>(0);
    auto [tx, rx] = rt::channel<int>();
    auto [once_tx, once_rx] = rt::oneshot<int>();
    auto mutex = std::make_shared<rt::AsyncMutex>();
    auto guard = mutex->try_lock();
    ASSERT_TRUE(guard);
    auto strand = [&] { return asio::make_strand(runtime->context()); };
    asio::co_spawn(strand(), receive_holding(std::move(rx), waiting), asio::detached);
    asio::co_spawn(strand(), receive_once_holding(std::move(once_rx), waiting), asio::detached);
    asio::co_spawn(strand(), lock_holding(mutex, waiting), asio::detached);
    wait_until([&] { return waiting->load() == 3 && mutex->waiting() == 1; });
    ASSERT_EQ(waiting->load(), 3);
    // Joining the workers lets each waiter run on to its suspension.
    runtime->stop();
    asio::co_spawn(strand(), hold_ends(std::move(tx), std::move(once_tx), std::move(*guard)), asio::detached);
    guard.reset();

    std::promise<void> gone;
    auto done = gone.get_future();
    std::thread ending([runtime = std::move(runtime), gone = std::move(gone)]() mutable {
        runtime.reset();
        gone.set_value();
    });
    if (done.wait_for(5s) != std::future_status::ready) {
        ending.detach();  // stuck for good: report it rather than hang the suite
        FAIL() << "dropping the ends while the run time shut down did not return";
    }
    ending.join();
    EXPECT_FALSE(mutex->is_locked());
}


// ---- coroutines suspended on what their own frames keep ----

// Each waits on a primitive whose only holder is its own frame, so the waiter the primitive
// queues is all that owns the coroutine, and nothing would ever wake it.
rt::Task<void> receive_on_own_channel(std::shared_ptr<int>, std::shared_ptr<std::atomic<int>> waiting) {
    auto [tx, rx] = rt::channel<int>();
    ++*waiting;
    auto receive = rx.receive();
    co_await std::move(receive);
}

rt::Task<void> receive_on_own_oneshot(std::shared_ptr<int>, std::shared_ptr<std::atomic<int>> waiting) {
    auto [tx, rx] = rt::oneshot<int>();
    ++*waiting;
    auto receive = rx.receive();
    co_await std::move(receive);
}

rt::Task<void> wait_on_own_notify(std::shared_ptr<int>, std::shared_ptr<std::atomic<int>> waiting) {
    auto notify = std::make_shared<rt::Notify>();
    ++*waiting;
    auto notified = notify->notified();
    co_await std::move(notified);
}

rt::Task<void> lock_own_held_mutex(std::shared_ptr<int>, std::shared_ptr<std::atomic<int>> waiting) {
    auto mutex = std::make_shared<rt::AsyncMutex>();
    auto held = mutex->try_lock();
    ++*waiting;
    auto lock = mutex->lock();
    co_await std::move(lock);
}

// The realtime subscription's connection waits on its own queue this way, its frame holding
// the stream task's handle and through it an HTTP client: when its run time went before the
// abort reached it, the frame and the client's engine were never freed. The run time's end
// destroys such a coroutine, and what its frame holds with it.
TEST(Wakes, ACoroutineWaitingOnWhatItsFrameKeepsGoesWithTheRunTime) {
    using Body = rt::Task<void> (*)(std::shared_ptr<int>, std::shared_ptr<std::atomic<int>>);
    const std::pair<const char*, Body> cases[] = {
        {"channel", receive_on_own_channel},
        {"oneshot", receive_on_own_oneshot},
        {"notify", wait_on_own_notify},
        {"mutex", lock_own_held_mutex},
    };
    for (const auto& [name, body] : cases) {
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> seen = held;
        auto waiting = std::make_shared<std::atomic<int>>(0);
        auto runtime = std::make_unique<rt::Runtime>();
        asio::co_spawn(asio::make_strand(runtime->context()), body(std::move(held), waiting), asio::detached);
        ASSERT_TRUE(wait_until([&] { return waiting->load() == 1; })) << name;
        runtime.reset();  // joining the workers lets the coroutine reach its suspension first
        EXPECT_TRUE(seen.expired()) << name << ": the suspended coroutine's frame outlived its run time";
    }
}

}  // namespace
