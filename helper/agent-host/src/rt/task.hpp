#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/oneshot.hpp"
#include "agent-host/src/rt/runtime.hpp"

// Tasks: coroutines started on a strand of their own, with a handle that can be awaited and
// aborted from any thread.
//
// Abort is terminal cancellation delivered through the task's strand: the operation the task
// waits on ends with operation_aborted (every rt primitive, timer and descriptor honours
// it), and a task that was not waiting throws at its next co_await. Dropping the handle
// aborts the task; `detach` lets it run on. Aborting a finished task does nothing.
//
// A task's result type must be default-constructible (Asio's co_spawn needs one for its
// failure path); use std::optional or std::expected around one that is not.
namespace vesparol_agent_host::rt {

struct JoinError {
    enum class Kind {
        aborted,  // aborted through its handle, or its run time stopped before it ended
        failed,   // it ended with an exception
    };
    Kind kind = Kind::aborted;
    std::string message;  // the exception's text for `failed`
};

namespace detail {

struct TaskControl {
    explicit TaskControl(asio::any_io_executor strand) : strand(std::move(strand)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;  // used on the strand only
    bool finished = false;             // on the strand only
    std::atomic<bool> ended{false};    // the same, readable anywhere
    std::atomic<bool> abort_requested{false};
};

template <class T>
using Outcome = std::expected<T, JoinError>;

template <class T>
Outcome<T> outcome_of(std::exception_ptr failure, bool aborted) {
    if (aborted) return std::unexpected(JoinError{JoinError::Kind::aborted, {}});
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::unexpected(JoinError{JoinError::Kind::failed, e.what()});
    } catch (...) {
        return std::unexpected(JoinError{JoinError::Kind::failed, "unknown exception"});
    }
}

// The strand a new task runs on: a fresh one over the io_context underneath `executor`,
// which may itself be a task's strand.
asio::any_io_executor fresh_strand(const asio::any_io_executor& executor);

}  // namespace detail

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(std::shared_ptr<detail::TaskControl> control, OneshotReceiver<detail::Outcome<T>> outcome)
        : control_(std::move(control)), outcome_(std::move(outcome)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            abort();
            control_ = std::move(other.control_);
            outcome_ = std::move(other.outcome_);
            kept_ = other.kept_;
        }
        return *this;
    }
    ~JoinHandle() {
        if (!kept_) abort();
    }

    // Asks the task to end; returns at once. Any thread.
    void abort() {
        if (!control_) return;
        control_->abort_requested.store(true);
        asio::post(control_->strand, [control = control_] {
            if (!control->finished) control->signal.emit(asio::cancellation_type::terminal);
        });
    }

    // Hands the task to `runtime`, which holds it until it ends and ends it when the run
    // time stops: dropping this handle no longer aborts it, and `join` still waits for it.
    void keep_on(Runtime& runtime) {
        if (!control_) return;
        runtime.keep([control = control_] { return control->ended.load(); },
                     [control = control_] {
                         control->abort_requested.store(true);
                         asio::post(control->strand, [control] {
                             if (!control->finished) control->signal.emit(asio::cancellation_type::terminal);
                         });
                     });
        kept_ = true;
    }

    // The task's result, once it ended. Cancelling this wait leaves the task running.
    Task<detail::Outcome<T>> join() {
        auto receive = outcome_.receive();
        auto outcome = co_await std::move(receive);
        if (!outcome) co_return std::unexpected(JoinError{JoinError::Kind::aborted, {}});
        co_return std::move(*outcome);
    }

    // The task has ended (its result may still be on its way to `join`).
    bool is_finished() const { return control_ && control_->ended.load(); }

private:
    std::shared_ptr<detail::TaskControl> control_;
    OneshotReceiver<detail::Outcome<T>> outcome_;
    bool kept_ = false;
};

// Starts `task` on a new strand over `executor`'s io_context.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, Task<T> task) {
    auto control = std::make_shared<detail::TaskControl>(detail::fresh_strand(executor));
    auto [sender, receiver] = oneshot<detail::Outcome<T>>();
    auto finish = [control, sender = std::move(sender)](std::exception_ptr failure, auto... value) mutable {
        control->finished = true;
        control->ended.store(true);
        if (!failure) {
            if constexpr (std::is_void_v<T>) sender.send({});
            else sender.send(detail::Outcome<T>(std::move(value)...));
            return;
        }
        sender.send(detail::outcome_of<T>(failure, control->abort_requested.load()));
    };
    asio::co_spawn(control->strand, std::move(task),
                   asio::bind_cancellation_slot(control->signal.slot(), asio::bind_executor(control->strand, std::move(finish))));
    return JoinHandle<T>(std::move(control), std::move(receiver));
}

template <class T>
JoinHandle<T> spawn(Runtime& runtime, Task<T> task) {
    return spawn(runtime.executor(), std::move(task));
}

}  // namespace vesparol_agent_host::rt
