#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "src/api.hpp"

// Who may claim a job, and the claimed jobs a stop still has to report.
namespace vesparol_helper::run {

// What the workspace is told of a job that a stop cut short.
inline constexpr const char* kStoppedBeforeFinished = "The helper was stopped before this job finished.";

// The claimed jobs of a process that have not been reported yet, so that a stop reports
// every one of them: none stays claimed in its workspace.
class InFlight {
public:
    struct Job {
        std::shared_ptr<const api::Api> api;
        std::string id;
        std::atomic<bool> reported{false};  // whoever sets it first sends the report
    };

    std::shared_ptr<Job> add(std::shared_ptr<const api::Api> api, std::string id);
    // The job's report was sent or given up (or is not due: the workspace ended it).
    void remove(const std::shared_ptr<Job>& job);
    // Claims that the caller sends the job's report; false when a stop already did.
    static bool take(Job& job) { return !job.reported.exchange(true); }
    // A stop begins: no new job is claimed from now on.
    void begin_stop();
    bool stopping() const;
    // Waits until `until` for the jobs to report themselves, then reports each one left as
    // failed with kStoppedBeforeFinished, waiting at most `report_wait` for those.
    void finish_all(std::chrono::steady_clock::time_point until, std::chrono::milliseconds report_wait);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
};

// Lets a restart for an update hold the claims of every loop, so that no job is claimed
// that the restart would lose. A loop claims a job only with a pass and keeps it until the
// job is counted in JOBS_RUNNING; `hold` waits until every pass is given back, so a look at
// the running jobs after it sees each job claimed before it.
class Claims {
public:
    class Pass {
    public:
        explicit operator bool() const { return lock_.owns_lock(); }

    private:
        friend class Claims;
        std::shared_lock<std::shared_mutex> lock_;
    };

    // An empty pass while claims are held.
    Pass pass() {
        std::shared_lock lock(mutex_);
        Pass out;
        if (!held_) out.lock_ = std::move(lock);
        return out;
    }
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
    }
    void release() {
        std::unique_lock lock(mutex_);
        held_ = false;
    }

private:
    std::shared_mutex mutex_;
    bool held_ = false;
};

}  // namespace vesparol_helper::run
