// One thread per place that sends the heartbeats of its running jobs.

#include "src/run/heartbeats.hpp"

#include <algorithm>
#include <utility>

#include "src/lib.hpp"

namespace vesparol_helper::run {

Heartbeats::~Heartbeats() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Heartbeats::Id Heartbeats::start(Progress beat) {
    std::lock_guard lock(mutex_);
    Id id = ++last_;
    jobs_.emplace(id, Job{std::move(beat), Clock::now() + every_});
    // A running thread needs no wake-up: it sleeps until an earlier heartbeat, or lingers
    // one interval from a moment before this one, and looks at the jobs then.
    if (running_) return id;
    // The thread that ended has given the lock up for good: joining under it is safe.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = spawn([this] { run(); });
    return id;
}

void Heartbeats::end(Id id) {
    std::unique_lock lock(mutex_);
    jobs_.erase(id);
    // The thread wakes at the ended job's time and finds it gone; waking it now would only
    // send it back to sleep.
    changed_.wait(lock, [&] { return sending_ != id; });
}

void Heartbeats::run() {
    std::unique_lock lock(mutex_);
    while (!quitting_) {
        if (jobs_.empty()) {
            // Lingers one interval, so jobs that follow each other share the thread.
            if (!changed_.wait_for(lock, every_, [&] { return quitting_ || !jobs_.empty(); })) break;
            continue;
        }
        auto next = std::min_element(jobs_.begin(), jobs_.end(),
                                     [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
        // A copy: the job may end, and its entry go, while the thread waits for it.
        const Clock::time_point due = next->second.due;
        if (Clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        Id id = next->first;
        Progress beat = next->second.beat;
        sending_ = id;
        lock.unlock();
        bool go_on = beat(std::nullopt, "");
        lock.lock();
        sending_.reset();
        changed_.notify_all();
        auto job = jobs_.find(id);
        if (job == jobs_.end()) continue;
        if (go_on) job->second.due = Clock::now() + every_;
        else jobs_.erase(job);
    }
    running_ = false;
}

}  // namespace vesparol_helper::run
