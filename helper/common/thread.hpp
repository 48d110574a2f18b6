#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

// The per-thread label in front of log lines, and the thread starter that hands it on.
namespace vesparol_common::thread {

// The calling thread's label (empty until set). Every thread has its own.
void set_label(std::string_view label);
std::string label();
// "[label] " when the label is not empty, else "".
std::string label_prefix();

namespace detail {
[[noreturn]] void spawn_failed(const std::system_error& error) noexcept;
}

// Starts a thread that takes on the caller's label (as it is at this call) and then runs
// `operation`. Not being able to start a thread is fatal: "failed to spawn thread" and the
// system's error go to standard error and the process aborts.
template <class F>
std::thread spawn(F&& operation) {
    std::string inherited = label();
    try {
        return std::thread([inherited = std::move(inherited), op = std::forward<F>(operation)]() mutable {
            set_label(inherited);
            std::invoke(op);
        });
    } catch (const std::system_error& error) {
        detail::spawn_failed(error);
    }
}

}  // namespace vesparol_common::thread
