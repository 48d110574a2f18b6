#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>


// The stop flag of a place, which every wait of its loop, watcher and jobs ends on.
namespace vesparol_helper::run {

// ---- stop flags ----

// A place's stop flag: set once, never cleared. Waits on it end as soon as it is set, so a
// stopped loop never sleeps out a back-off.
class StopFlag {
public:
    bool is_set() const noexcept { return flag_.load(); }
    // True when this call set it; only that caller marks the place stopped.
    bool set() noexcept;
    // Sleeps up to `wait`; true when the flag is (or becomes) set.
    bool wait_for(std::chrono::steady_clock::duration wait) const;
    // Runs `change` under the flag's lock and wakes every waiter, so that a waiter's
    // `ready` test sees the change.
    void publish(const std::function<void()>& change) const;
    // Waits until `ready()` (evaluated under the flag's lock) holds or the flag is set.
    void wait_until(const std::function<bool()>& ready) const;

    // The plain flag, as the status reporter reads it; shares ownership with `flag`.
    static std::shared_ptr<const std::atomic<bool>> atomic_of(const std::shared_ptr<StopFlag>& flag);

private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

}  // namespace vesparol_helper::run
