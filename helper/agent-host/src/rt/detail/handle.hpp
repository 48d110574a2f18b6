#pragma once

#include <memory>
#include <utility>

// The ends of the run time's primitives (a lock's guard, a channel's receiver, a one-shot's
// sender) are move-only handles to the primitive's shared state that do one thing when they
// let go of it: release the lock, close the channel, tell the receiver. That shape lives here.
namespace vesparol_agent_host::rt::detail {

template <class State, void (*LetGo)(State&)>
class Handle {
public:
    Handle() = default;
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Handle() { reset(); }

    // Lets go now; afterwards the handle is empty.
    void reset() {
        if (auto state = std::move(state_)) LetGo(*state);
    }
    // Empties the handle without letting go (the caller does that itself).
    std::shared_ptr<State> release() { return std::move(state_); }

    State* get() const { return state_.get(); }
    const std::shared_ptr<State>& shared() const { return state_; }
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace vesparol_agent_host::rt::detail
