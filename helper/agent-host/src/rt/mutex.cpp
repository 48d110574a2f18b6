#include "agent-host/src/rt/mutex.hpp"

#include <mutex>
#include <utility>

namespace vesparol_agent_host::rt {

namespace detail {

// A queued lock request. Once granted, the lock is its own until the waiting coroutine takes
// it as a guard; when the coroutine is gone before that (its frame destroyed while the wake
// was on its way), the grant is released here, so a lock is never lost.
struct LockWaiter final : Waiter {
    LockWaiter(std::shared_ptr<WaitOwner> owner, bool write) : Waiter(std::move(owner)), write(write) {}
    ~LockWaiter() override;
    bool write;
    bool queued = false;
    bool granted = false;
    bool taken = false;
};

// Under the owner's mutex: takes `waiter` out of `queue`; the last reference to it goes with
// `wakes`, outside the mutex.
void take_out(std::list<std::shared_ptr<LockWaiter>>& queue, Waiter& waiter, Wakes& wakes) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->get() != &waiter) continue;
        wakes.hold(std::move(*it));
        queue.erase(it);
        return;
    }
}

struct MutexState final : WaitOwner {
    bool locked = false;
    std::list<std::shared_ptr<LockWaiter>> queue;

    void withdraw(Waiter& waiter, Wakes& wakes) override { take_out(queue, waiter, wakes); }
    void release() {
        Wakes wakes;
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            locked = false;
            return;
        }
        auto next = std::move(queue.front());
        queue.pop_front();
        next->granted = true;
        next->finish({}, wakes);
        wakes.hold(std::move(next));
    }
};

struct RwState final : WaitOwner {
    std::size_t readers = 0;
    bool writer = false;
    std::list<std::shared_ptr<LockWaiter>> queue;

    void withdraw(Waiter& waiter, Wakes& wakes) override {
        take_out(queue, waiter, wakes);
        // A withdrawn writer may have been all that held back the readers behind it.
        grant_next(wakes);
    }
    // Under the mutex: lets in whoever is first in line, readers together.
    void grant_next(Wakes& wakes) {
        while (!queue.empty() && !writer) {
            auto& next = queue.front();
            if (next->write) {
                if (readers > 0) return;
                writer = true;
            } else {
                ++readers;
            }
            next->granted = true;
            next->finish({}, wakes);
            wakes.hold(std::move(next));
            queue.pop_front();
        }
    }
    void release(bool write) {
        Wakes wakes;
        std::lock_guard lock(mutex);
        if (write) writer = false;
        else --readers;
        grant_next(wakes);
    }
};

void release_lock(MutexState& state) { state.release(); }
void release_read(RwState& state) { state.release(false); }
void release_write(RwState& state) { state.release(true); }

LockWaiter::~LockWaiter() {
    if (!granted || taken) return;
    if (auto* mutex = dynamic_cast<MutexState*>(owner().get())) mutex->release();
    else static_cast<RwState*>(owner().get())->release(write);
}

// Waits for the grant of `waiter` unless `try_now` (under the owner's mutex) takes the lock
// at once.
template <class State, class TryNow>
Task<void> wait_for_grant(std::shared_ptr<State> state, std::shared_ptr<LockWaiter> waiter, TryNow try_now) {
    auto wait = suspend(waiter, [state, try_now](const std::shared_ptr<Waiter>& w) {
        auto& lock_waiter = static_cast<LockWaiter&>(*w);
        if (state->queue.empty() && try_now(*state)) {
            lock_waiter.granted = true;
            return false;
        }
        state->queue.push_back(std::static_pointer_cast<LockWaiter>(w));
        return true;
    });
    co_await std::move(wait);
    waiter->taken = true;
}

}  // namespace detail

// ---- AsyncMutex ----

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked || !state_->queue.empty()) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    auto waiter = std::make_shared<detail::LockWaiter>(state_, true);
    auto wait = detail::wait_for_grant(state_, waiter, [](detail::MutexState& s) { return !std::exchange(s.locked, true); });
    co_await std::move(wait);
    co_return Guard(state_);
}

// ---- AsyncRwLock ----

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwState>()) {}

namespace {
bool read_now(detail::RwState& s) {
    if (s.writer) return false;
    ++s.readers;
    return true;
}
bool write_now(detail::RwState& s) {
    if (s.writer || s.readers > 0) return false;
    s.writer = true;
    return true;
}
}  // namespace

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || !read_now(*state_)) return std::nullopt;
    return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || !write_now(*state_)) return std::nullopt;
    return WriteGuard(state_);
}

std::size_t AsyncRwLock::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    if (auto guard = try_read()) co_return std::move(*guard);
    auto waiter = std::make_shared<detail::LockWaiter>(state_, false);
    auto wait = detail::wait_for_grant(state_, waiter, read_now);
    co_await std::move(wait);
    co_return ReadGuard(state_);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    if (auto guard = try_write()) co_return std::move(*guard);
    auto waiter = std::make_shared<detail::LockWaiter>(state_, true);
    auto wait = detail::wait_for_grant(state_, waiter, write_now);
    co_await std::move(wait);
    co_return WriteGuard(state_);
}

}  // namespace vesparol_agent_host::rt
