#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "src/run/neighbours.hpp"

// The heartbeats of one place's running jobs.
namespace vesparol_helper::run {

// Sends the heartbeats of a place's running jobs from one thread: each job tells the
// workspace it is alive `every` after its action started and again `every` after each
// heartbeat, until the job ends its heartbeat or the workspace answers that the job ended
// (the progress callback gives false). The thread starts with the first job and ends once
// no job has run for one interval, so an idle place keeps none, and a busy one starts none
// per job.
class Heartbeats {
public:
    using Id = std::uint64_t;

    explicit Heartbeats(std::chrono::milliseconds every) : every_(every) {}
    // Waits for the thread, which then sends nothing more.
    ~Heartbeats();
    Heartbeats(const Heartbeats&) = delete;
    Heartbeats& operator=(const Heartbeats&) = delete;

    // Starts a job's heartbeat; `beat` is called with no fraction and an empty message.
    Id start(Progress beat);
    // Ends a job's heartbeat. A heartbeat of this job on its way is waited for, so none is
    // sent after this returns.
    void end(Id id);

private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        Progress beat;
        Clock::time_point due;
    };

    void run();

    const std::chrono::milliseconds every_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Id, Job> jobs_;
    Id last_ = 0;
    std::optional<Id> sending_;
    bool quitting_ = false;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace vesparol_helper::run
