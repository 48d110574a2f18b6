#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>

#include "agent-host/src/rt/asio.hpp"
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
}  // namespace detail

class AsyncMutex {
public:
    // Holds the lock until destroyed or `unlock`ed. A default-made guard holds nothing.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const { return state_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::MutexState> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();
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
    class ReadGuard {
    public:
        ReadGuard() = default;
        ReadGuard(ReadGuard&&) noexcept = default;
        ReadGuard& operator=(ReadGuard&& other) noexcept;
        ~ReadGuard() { unlock(); }
        void unlock();
        bool owns_lock() const { return state_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(std::shared_ptr<detail::RwState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::RwState> state_;
    };

    class WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&&) noexcept = default;
        WriteGuard& operator=(WriteGuard&& other) noexcept;
        ~WriteGuard() { unlock(); }
        void unlock();
        bool owns_lock() const { return state_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(std::shared_ptr<detail::RwState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::RwState> state_;
    };

    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    asio::awaitable<ReadGuard> read();
    asio::awaitable<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
    // How many wait in line now (for status reports and tests).
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::RwState> state_;
};

}  // namespace vesparol_agent_host::rt
