#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Waiting in tests for something another thread or process does.
namespace vesparol_testkit {

// What a test allows an event to take before it calls it missing: far beyond what the event
// needs, so that a loaded two-core machine passes; a test that fails waits this long once.
inline constexpr std::chrono::milliseconds kEventLimit{10'000};

// Polls `condition` from a plain thread until it holds or `limit` has passed, and says
// whether it held.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kEventLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace vesparol_testkit
