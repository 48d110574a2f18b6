#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/detail/handle.hpp"
#include "agent-host/src/rt/detail/waiter.hpp"

// A one-shot channel: one value from one sender to one receiver. A sender that goes without
// sending tells the receiver "dropped"; a sender can see at once that the receiver is gone.
// Both ends may be used and dropped on any thread.
namespace vesparol_agent_host::rt {

// The sender went away without a value (or the value was already taken).
struct Dropped {
    bool operator==(const Dropped&) const = default;
};

namespace detail {

template <class T>
struct OneshotState final : SingleWaiterState {
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    static void drop_sender(OneshotState& state) {
        Wakes wakes;
        std::lock_guard lock(state.mutex);
        state.sender_gone = true;
        state.wake(wakes);
    }
    static void drop_receiver(OneshotState& state) {
        std::optional<T> unread;
        std::lock_guard lock(state.mutex);
        state.receiver_gone = true;
        unread.swap(state.value);
    }
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : handle_(std::move(state)) {}

    // Hands the value over; false (and the value dropped) when the receiver is gone or this
    // sender was used already.
    bool send(T value) {
        auto state = handle_.release();
        if (!state) return false;
        detail::Wakes wakes;
        std::unique_lock lock(state->mutex);
        state->sender_gone = true;
        if (state->receiver_gone) {
            lock.unlock();
            return false;  // the value goes with this frame, outside the lock
        }
        state->value.emplace(std::move(value));
        state->wake(wakes);
        return true;
    }

    // The receiver is gone: nothing sent will be seen.
    bool is_closed() const {
        auto* state = handle_.get();
        if (!state) return true;
        std::lock_guard lock(state->mutex);
        return state->receiver_gone;
    }

private:
    detail::Handle<detail::OneshotState<T>, &detail::OneshotState<T>::drop_sender> handle_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : handle_(std::move(state)) {}

    // The value, or Dropped once the sender went without one. Cancellable: a cancelled
    // wait leaves a value that arrives later for the next call.
    Task<std::expected<T, Dropped>> receive() {
        auto state = handle_.shared();
        if (!state) co_return std::unexpected(Dropped{});
        if (auto ready = take(*state)) co_return std::move(*ready);
        auto waiter = std::make_shared<detail::Waiter>(state);
        auto wait = detail::suspend(std::move(waiter), [state](const std::shared_ptr<detail::Waiter>& w) {
            if (state->value || state->sender_gone) return false;
            state->waiter = w;
            return true;
        });
        co_await std::move(wait);
        auto outcome = take(*state);
        co_return std::move(*outcome);
    }

    // The value or Dropped when the outcome is known; nullopt while the sender may still send.
    std::optional<std::expected<T, Dropped>> try_receive() {
        if (!handle_) return std::expected<T, Dropped>(std::unexpected(Dropped{}));
        return take(*handle_.get());
    }

private:
    static std::optional<std::expected<T, Dropped>> take(detail::OneshotState<T>& state) {
        std::lock_guard lock(state.mutex);
        if (state.value) {
            std::expected<T, Dropped> out(std::move(*state.value));
            state.value.reset();
            return out;
        }
        if (state.sender_gone) return std::expected<T, Dropped>(std::unexpected(Dropped{}));
        return std::nullopt;
    }
    detail::Handle<detail::OneshotState<T>, &detail::OneshotState<T>::drop_receiver> handle_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vesparol_agent_host::rt
