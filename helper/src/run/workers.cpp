// The worker set that runs the jobs of a runner's places.

#include "src/run/workers.hpp"

#include <algorithm>
#include <utility>

#include "src/lib.hpp"

namespace vesparol_helper::run {

Workers::Workers(std::size_t most, std::chrono::milliseconds linger) : linger_(linger), most_(std::max<std::size_t>(1, most)) {}

Workers::~Workers() { stop(); }

void Workers::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    reap();
    queue_.push_back(Task{std::move(job), label()});
    // Every task queued beyond the idle workers needs a worker of its own while the limit allows.
    if (queue_.size() <= idle_) {
        wake_.notify_one();
        return;
    }
    if (alive_ >= most_) return;
    ++alive_;
    Worker& entry = workers_.emplace_back();
    entry.thread = std::thread([this, &entry] { work(entry); });
}

void Workers::resize(std::size_t most) {
    {
        std::lock_guard lock(mutex_);
        most_ = std::max<std::size_t>(1, most);
    }
    wake_.notify_all();
}

void Workers::stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Jobs handed in while this waits may start workers of their own: look again until none is left.
    while (!workers_.empty()) {
        std::list<Worker> leaving;
        leaving.splice(leaving.end(), workers_);
        lock.unlock();
        for (Worker& worker : leaving)
            if (worker.thread.joinable()) worker.thread.join();
        lock.lock();
    }
    stopping_ = false;
}

std::size_t Workers::threads() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

std::size_t Workers::idle() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void Workers::reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (!it->ended) {
            ++it;
            continue;
        }
        it->thread.join();
        it = workers_.erase(it);
    }
}

void Workers::work(Worker& self) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (alive_ > most_) break;
        if (!queue_.empty()) {
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            set_label(task.label);
            task.run();
            // The job's captures go before the worker looks for the next one.
            task = Task{};
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woken = wake_.wait_for(lock, linger_, [&] { return !queue_.empty() || stopping_ || alive_ > most_; });
        --idle_;
        if (!woken) break;
    }
    --alive_;
    // Last under the lock: whoever sees it may join this thread.
    self.ended = true;
}

}  // namespace vesparol_helper::run
