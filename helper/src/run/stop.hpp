#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>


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
    // Runs `change` under the flag's lock and wakes every `wait_until`, so that its `ready`
    // test sees the change.
    void publish(const std::function<void()>& change) const;
    // Waits until `ready()` (evaluated under the flag's lock) holds or the flag is set.
    void wait_until(const std::function<bool()>& ready) const;
    // The same, giving up after `wait`.
    void wait_until(const std::function<bool()>& ready, std::chrono::steady_clock::duration wait) const;
    // Runs `ended` once when the flag is set (at once when it is set already), on the
    // setting thread: how a wait that is not on this flag (a request in flight) ends with it.
    void on_set(std::function<void()> ended);

    // The plain flag, as the status reporter reads it; shares ownership with `flag`.
    static std::shared_ptr<const std::atomic<bool>> atomic_of(const std::shared_ptr<StopFlag>& flag);

private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    // Waits for the flag alone (the watcher's, the loop's pauses) sleep on `changed_`; waits
    // for a change (`wait_until`) on `published_`, so that a job's end wakes only those.
    mutable std::condition_variable changed_;
    mutable std::condition_variable published_;
    std::vector<std::function<void()>> on_set_;
};

}  // namespace vesparol_helper::run
