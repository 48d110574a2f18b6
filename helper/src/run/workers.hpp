#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

// The threads that run claimed jobs.
namespace vesparol_helper::run {

// A small set of threads shared by the places of a runner. Starting a thread for every job
// cost more than the job itself on trivial actions (the start, the stack's unmapping, the
// wake-ups in between), so a worker that ends a job takes the next one. A job goes to an
// idle worker, or to a new one while fewer than `most` run; beyond that it waits its turn.
// The place loops never hand in more jobs than their limits allow, so with `most` at the
// job limit times the places no job waits. A worker idle for `linger` ends, so an idle
// runner keeps none; `stop` runs every job handed in and joins every worker.
class Workers {
public:
    Workers(std::size_t most, std::chrono::milliseconds linger);
    // Stops, as `stop` does.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `job` on a worker, under the caller's thread label as it is at this call.
    void post(std::function<void()> job);
    // The most workers at once from now on (at least one); workers beyond it end after
    // their job.
    void resize(std::size_t most);
    // Waits until every job handed in has run, and joins every worker. Jobs handed in later
    // start workers again.
    void stop();
    // Workers alive now, busy or idle.
    std::size_t threads() const;
    // Workers waiting for a job now.
    std::size_t idle() const;

private:
    struct Task {
        std::function<void()> run;
        std::string label;
    };
    struct Worker {
        std::thread thread;
        bool ended = false;
    };

    void work(Worker& self);
    // Joins the workers that have ended; under `mutex_`, which they no longer need.
    void reap();

    const std::chrono::milliseconds linger_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    // A list: each worker keeps a reference to its own entry while it lives.
    std::list<Worker> workers_;
    std::size_t most_;
    std::size_t alive_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace vesparol_helper::run
