#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent-host/src/rt/asio.hpp"

// The one way the run time's primitives (locks, channels, notifier, one-shot, blocking
// pool) suspend a coroutine. A primitive keeps its state behind a plain std::mutex that is
// held only for bookkeeping, never across a suspension; a waiting coroutine is a `Waiter`
// in the primitive's queue. Exactly one of two things finishes a waiter, decided under that
// mutex: a wake by the primitive, or the cancellation of the wait. The coroutine is then
// resumed through its own executor, never inline on the waker's stack. The resumption is
// deferred, not posted: woken from one of the run time's threads, it runs once the waker's
// handler has returned (on that thread, unless an idle one takes it first) instead of waking
// an idle thread for every value, so a producer that sends many values in one go wakes its
// consumer once and the consumer finds them all queued.
//
// A wake is decided under the mutex but carried out after it is released (`Wakes`): handing
// a handler to its executor may run it, or destroy it, at once (a stopped run time), and the
// coroutine frame that goes with it may let go of a handle to this very primitive, whose
// release takes the same mutex.
namespace vesparol_agent_host::rt::detail {

class Waiter;

// The waiters of one execution context whose coroutines are suspended. A suspended
// coroutine is owned by its waiter alone, and the waiter by the primitive, whose state the
// coroutine's frame in turn keeps (a receiver waiting on its own channel): nothing else
// would ever let go of such a coroutine once its context stopped running handlers.
struct SuspendedList {
    std::mutex mutex;
    std::atomic<bool> closed{false};  // set under `mutex`: the context is going, nothing more is kept
    std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiters;

    void add(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mutex);
        if (!closed) waiters.emplace(waiter.get(), waiter);
    }
    void remove(const Waiter* waiter) {
        std::lock_guard lock(mutex);
        waiters.erase(waiter);
    }
    bool closed_now() const { return closed.load(); }
};

// The wakes decided under a primitive's mutex, carried out when this goes. Declare it before
// the lock, so that it outlives the lock. The waiters it holds go after their wakes, also
// outside the lock: the last reference to a granted lock request releases the lock.
class Wakes {
public:
    Wakes() = default;
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes() { run(); }

    // Keeps `waiter` until the wakes are done.
    void hold(std::shared_ptr<Waiter> waiter) { held_.push_back(std::move(waiter)); }

private:
    friend class Waiter;
    struct Pending {
        std::move_only_function<void(boost::system::error_code)> resume;
        boost::system::error_code ec;
    };
    void run() {
        while (!pending_.empty()) {
            auto batch = std::move(pending_);
            pending_.clear();
            for (auto& wake : batch) std::move(wake.resume)(wake.ec);
        }
        held_.clear();
    }
    std::vector<Pending> pending_;
    std::vector<std::shared_ptr<Waiter>> held_;
};

// The shared state of a primitive that queues waiters.
class WaitOwner {
public:
    virtual ~WaitOwner() = default;
    // Guards the owner's state and the fields of its waiters.
    std::mutex mutex;
    // Under `mutex`: takes an unfinished waiter out of the owner's queue because its wait was
    // cancelled. It is finished with operation_aborted right after. Wakes it causes go to
    // `wakes`.
    virtual void withdraw(Waiter& waiter, Wakes& wakes) = 0;
};

class Waiter {
public:
    explicit Waiter(std::shared_ptr<WaitOwner> owner) : owner_(std::move(owner)) {}
    virtual ~Waiter() {
        if (suspended_) suspended_->remove(this);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Under the owner's mutex: ends the wait with `ec`. When the coroutine is suspended it
    // is resumed through its executor once `wakes` runs, after the mutex is released; when it
    // has not suspended yet, it resumes at once when it does. A second call does nothing.
    void finish(boost::system::error_code ec, Wakes& wakes) {
        if (finished_) return;
        finished_ = true;
        result_ = ec;
        if (resume_) wakes.pending_.push_back({std::exchange(resume_, nullptr), ec});
        if (auto suspended = std::exchange(suspended_, nullptr)) suspended->remove(this);
    }
    // Under the owner's mutex.
    bool finished() const { return finished_; }
    const std::shared_ptr<WaitOwner>& owner() const { return owner_; }

private:
    template <class Enqueue>
    friend Task<void> suspend(std::shared_ptr<Waiter> waiter, Enqueue enqueue);
    friend struct CancelHook;
    friend class SuspendedWaiters;

    std::shared_ptr<WaitOwner> owner_;
    bool finished_ = false;
    boost::system::error_code result_;
    std::move_only_function<void(boost::system::error_code)> resume_;
    std::shared_ptr<SuspendedList> suspended_;  // under the owner's mutex, while suspended
};

// Lets go of the coroutines still suspended on a primitive when their execution context
// shuts down, as the context does with those waiting on its own operations: each wait is
// withdrawn and its handler destroyed unrun, which hands the coroutine's frames to the
// context to destroy. A context registers its services before this one, so the frames go
// while the strands and the scheduler can still take them.
class SuspendedWaiters final : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;

    explicit SuspendedWaiters(asio::execution_context& context)
        : service(context), list_(std::make_shared<SuspendedList>()) {}

    // Every suspension asks, mostly for the context its thread runs: the last answer is kept
    // per thread, so that the context's service registry (a lock and a search) is not asked
    // each time. A list that is closed belongs to a context that is going, maybe one whose
    // address a new context took: it is never taken from the cache.
    static std::shared_ptr<SuspendedList> of(const asio::any_io_executor& executor) {
        thread_local const asio::execution_context* last_context = nullptr;
        thread_local std::weak_ptr<SuspendedList> last_list;
        auto& context = asio::query(executor, asio::execution::context);
        if (&context == last_context) {
            if (auto list = last_list.lock(); list && !list->closed_now()) return list;
        }
        auto list = asio::use_service<SuspendedWaiters>(context).list_;
        last_context = &context;
        last_list = list;
        return list;
    }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<Waiter>> left;
        {
            std::lock_guard lock(list_->mutex);
            list_->closed = true;
            for (auto& [raw, weak] : list_->waiters)
                if (auto waiter = weak.lock()) left.push_back(std::move(waiter));
            list_->waiters.clear();
        }
        for (auto& waiter : left) {
            // Goes last, outside the owner's mutex: its frames may hold this very primitive.
            std::move_only_function<void(boost::system::error_code)> dropped;
            Wakes wakes;
            std::lock_guard lock(waiter->owner_->mutex);
            waiter->suspended_.reset();
            if (waiter->finished_) continue;
            dropped = std::exchange(waiter->resume_, nullptr);
            waiter->owner_->withdraw(*waiter, wakes);
            waiter->finish(asio::error::operation_aborted, wakes);
        }
    }

    std::shared_ptr<SuspendedList> list_;
};

// Installed in the waiting operation's cancellation slot. Runs on the waiter's executor.
struct CancelHook {
    std::weak_ptr<Waiter> weak;
    void operator()(asio::cancellation_type_t) const {
        auto waiter = weak.lock();
        if (!waiter) return;
        Wakes wakes;
        wakes.hold(waiter);
        std::lock_guard lock(waiter->owner_->mutex);
        if (waiter->finished_) return;
        waiter->owner_->withdraw(*waiter, wakes);
        waiter->finish(asio::error::operation_aborted, wakes);
    }
};

// The state of a primitive with at most one waiter at a time (a receiver, a blocking job).
struct SingleWaiterState : WaitOwner {
    std::shared_ptr<Waiter> waiter;
    void withdraw(Waiter&, Wakes& wakes) override {
        if (waiter) wakes.hold(std::exchange(waiter, nullptr));
    }
    // Under the mutex: lets the waiter, if any, run on once `wakes` runs.
    void wake(Wakes& wakes) {
        if (auto w = std::exchange(waiter, nullptr)) {
            w->finish({}, wakes);
            wakes.hold(std::move(w));
        }
    }
};

// Suspends the calling coroutine until `waiter` is finished; a cancelled wait throws
// boost::system::system_error with operation_aborted, as Asio's own operations do.
// `enqueue(waiter)` runs under the owner's mutex and either queues the waiter (true) or,
// when what it waits for is already there, leaves it out (false) so that it finishes at
// once. A waiter that was finished before it suspended (a notifier registration) never
// calls `enqueue`.
template <class Enqueue>
Task<void> suspend(std::shared_ptr<Waiter> waiter, Enqueue enqueue) {
    auto initiate = [](auto handler, std::shared_ptr<Waiter> waiter, Enqueue enqueue) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::shared_ptr<SuspendedList> suspended = SuspendedWaiters::of(asio::get_associated_executor(handler));
        auto resume = [handler = std::move(handler), slot](boost::system::error_code ec) mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::defer(executor, [handler = std::move(handler), slot, ec]() mutable {
                // Our hook goes before the coroutine runs on; this runs where cancellation is
                // emitted, so the two never race.
                if (slot.is_connected()) slot.clear();
                std::move(handler)(ec);
            });
        };
        if (slot.is_connected()) slot.template emplace<CancelHook>(CancelHook{waiter});
        Wakes wakes;
        std::unique_lock lock(waiter->owner_->mutex);
        if (waiter->finished_) {
            auto result = waiter->result_;
            lock.unlock();
            resume(result);
            return;
        }
        waiter->resume_ = std::move(resume);
        if (!enqueue(waiter)) {
            waiter->finish({}, wakes);
            return;
        }
        waiter->suspended_ = suspended;
        suspended->add(waiter);
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiate), asio::use_awaitable, std::move(waiter), std::move(enqueue));
    co_await std::move(op);
}

}  // namespace vesparol_agent_host::rt::detail
