#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/detail/handle.hpp"
#include "agent-host/src/rt/detail/waiter.hpp"

// An unbounded multi-producer, single-consumer channel. Sending never waits; a sender learns
// at once that the receiver is gone; the receiver sees the end once the last sender is gone
// and everything sent before has been taken. Values arrive in the order they were sent
// (per sender; across senders, in the order the sends took the channel's lock).
//
// A producer with many values at once hands them over with `send_all`: one lock and at most
// one wake for the lot. The receiver takes everything queued in one go, under one lock, and
// hands it out from a queue of its own, so a busy producer and its consumer meet on the
// lock once per batch instead of once per value.
namespace vesparol_agent_host::rt {

namespace detail {

template <class T>
struct ChannelState final : SingleWaiterState {
    std::deque<T> queue;
    // Values already taken out of `queue` by the receiver, in order; touched by the receiver
    // alone, so never under the mutex.
    std::deque<T> taken;
    std::size_t senders = 1;
    bool receiver_gone = false;
    static void drop_sender(ChannelState& state) {
        Wakes wakes;
        std::lock_guard lock(state.mutex);
        if (--state.senders == 0) state.wake(wakes);
    }
    static void drop_receiver(ChannelState& state) {
        // Freed after the lock goes: a value's destructor may drop a sender of this channel.
        std::deque<T> unread;
        std::deque<T> unread_taken;
        unread_taken.swap(state.taken);
        std::lock_guard lock(state.mutex);
        state.receiver_gone = true;
        unread.swap(state.queue);
    }
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : handle_(std::move(state)) {}
    Sender(const Sender& other) : handle_(other.another()) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) handle_ = Handle(other.another());
        return *this;
    }
    Sender& operator=(Sender&&) noexcept = default;

    // Queues the value; false (and the value dropped) when the receiver is gone.
    bool send(T value) const {
        auto* state = handle_.get();
        if (!state) return false;
        detail::Wakes wakes;
        std::unique_lock lock(state->mutex);
        if (state->receiver_gone) {
            lock.unlock();
            return false;
        }
        state->queue.push_back(std::move(value));
        state->wake(wakes);
        return true;
    }

    // Queues every value of `values` in their order behind those already queued, waking the
    // receiver at most once; false (and the values dropped) when the receiver is gone.
    // `values` is left empty either way.
    bool send_all(std::vector<T>& values) const {
        if (values.empty()) return !is_closed();
        auto* state = handle_.get();
        std::vector<T> dropped;
        if (!state) {
            dropped.swap(values);
            return false;
        }
        detail::Wakes wakes;
        std::unique_lock lock(state->mutex);
        if (state->receiver_gone) {
            dropped.swap(values);
            lock.unlock();
            return false;
        }
        for (auto& value : values) state->queue.push_back(std::move(value));
        state->wake(wakes);
        lock.unlock();
        values.clear();
        return true;
    }

    bool is_closed() const {
        auto* state = handle_.get();
        if (!state) return true;
        std::lock_guard lock(state->mutex);
        return state->receiver_gone;
    }

private:
    using Handle = detail::Handle<detail::ChannelState<T>, &detail::ChannelState<T>::drop_sender>;
    // The state, counted as one more sender.
    std::shared_ptr<detail::ChannelState<T>> another() const {
        const auto& state = handle_.shared();
        if (state) {
            std::lock_guard lock(state->mutex);
            ++state->senders;
        }
        return state;
    }
    Handle handle_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : handle_(std::move(state)) {}

    // The next value; nullopt at the end (every sender gone and the queue drained, or this
    // receiver closed and drained). Cancellable without losing a value.
    Task<std::optional<T>> receive() {
        auto state = handle_.shared();
        if (!state) co_return std::nullopt;
        while (true) {
            if (auto ready = take(*state)) co_return std::move(*ready);
            auto waiter = std::make_shared<detail::Waiter>(state);
            auto wait = detail::suspend(std::move(waiter), [state](const std::shared_ptr<detail::Waiter>& w) {
                if (!state->queue.empty() || state->senders == 0 || state->receiver_gone) return false;
                state->waiter = w;
                return true;
            });
            co_await std::move(wait);
        }
    }

    // A queued value, if any; never waits.
    std::optional<T> try_receive() {
        auto* state = handle_.get();
        if (!state) return std::nullopt;
        if (state->taken.empty()) {
            std::lock_guard lock(state->mutex);
            if (state->queue.empty()) return std::nullopt;
            state->taken.swap(state->queue);
        }
        return pop_taken(*state);
    }

    // Senders see the channel closed from now on; what is queued can still be received.
    // Dropping the receiver closes it and drops what is queued.
    void close() {
        auto* state = handle_.get();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->receiver_gone = true;
    }

private:
    // The next value, or an empty inner optional at the end; nullopt when it must wait.
    static std::optional<std::optional<T>> take(detail::ChannelState<T>& state) {
        if (state.taken.empty()) {
            std::lock_guard lock(state.mutex);
            if (state.queue.empty()) {
                if (state.senders == 0 || state.receiver_gone) return std::optional<T>();
                return std::nullopt;
            }
            // Everything at once: the producer's side of the lock is free again for the batch.
            state.taken.swap(state.queue);
        }
        return pop_taken(state);
    }
    static std::optional<T> pop_taken(detail::ChannelState<T>& state) {
        std::optional<T> out(std::move(state.taken.front()));
        state.taken.pop_front();
        return out;
    }
    detail::Handle<detail::ChannelState<T>, &detail::ChannelState<T>::drop_receiver> handle_;
};

// A new unbounded channel with one sender; copy the sender for more.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vesparol_agent_host::rt
