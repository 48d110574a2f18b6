#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>

#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/detail/handle.hpp"
#include "agent-host/src/rt/detail/waiter.hpp"

// Asynchronous locks, for state whose holder suspends while holding it (a chat thread's
// state, a writer that flushes a frame). Where no holder ever suspends, a plain std::mutex
// or std::shared_mutex is the right tool.
//
// Both locks are fair: waiters are served strictly in arrival order and the lock is handed
// straight to the next waiter on release, which resumes on its own executor. Waiting is
// cancellable (a task's abort, a time-out); a wait cancelled just as the lock was handed
// over still returns the guard, whose release passes the lock on. Guards may be released on
// any thread and keep the lock's state alive, so a guard outliving its lock object is safe.
namespace vesparol_agent_host::rt {

namespace detail {

struct MutexState;
struct RwState;
void release_lock(MutexState& state);
void release_read(RwState& state);
void release_write(RwState& state);

// Holds a lock until destroyed or `unlock`ed. A default-made guard holds nothing.
template <class State, void (*LetGo)(State&)>
class LockGuard {
public:
    LockGuard() = default;
    explicit LockGuard(std::shared_ptr<State> state) : handle_(std::move(state)) {}
    void unlock() { handle_.reset(); }
    bool owns_lock() const { return static_cast<bool>(handle_); }
    explicit operator bool() const { return owns_lock(); }

private:
    Handle<State, LetGo> handle_;
};

}  // namespace detail

class AsyncMutex {
public:
    using Guard = detail::LockGuard<detail::MutexState, &detail::release_lock>;

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    // The lock when it is free and nobody waits for it; callable from any thread.
    std::optional<Guard> try_lock();
    bool is_locked() const;
    // How many wait in line now (for status reports and tests).
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::MutexState> state_;
};

// Many readers or one writer, in arrival order: a writer that waits holds back the readers
// that come after it, and readers that queue behind a writer are let in together after it.
class AsyncRwLock {
public:
    using ReadGuard = detail::LockGuard<detail::RwState, &detail::release_read>;
    using WriteGuard = detail::LockGuard<detail::RwState, &detail::release_write>;

    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    Task<ReadGuard> read();
    Task<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
    // How many wait in line now (for status reports and tests).
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::RwState> state_;
};

}  // namespace vesparol_agent_host::rt
