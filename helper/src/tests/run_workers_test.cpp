// The worker set that runs the runner's jobs: a bounded number of threads, reused from job
// to job, each ending when idle, all joined at stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "src/lib.hpp"
#include "src/run/workers.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;
using vesparol_helper::run::Workers;
using vesparol_testkit::wait_until;

// Jobs that hold until the test lets them go, counting how many run at once.
class HeldJobs {
public:
    // Counts the job in, records the peak, then blocks until open(). The wait releases the mutex,
    // so other jobs can enter meanwhile. open_ is not reset, so jobs that start after open() pass
    // straight through but still count towards the peak.
    void enter() {
        std::unique_lock lock(mutex_);
        ++inside_;
        most_ = std::max(most_, inside_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --inside_;
        ++finished_;
        changed_.notify_all();
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // The 10s cap turns a job that does not start into a failed assertion instead of a hang.
    bool wait_inside(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return inside_ >= count; });
    }
    // finished_ only grows, so the count covers all jobs since construction, not those since the
    // last call.
    bool wait_finished(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return finished_ >= count; });
    }
    int inside() {
        std::lock_guard lock(mutex_);
        return inside_;
    }
    int most() {
        std::lock_guard lock(mutex_);
        return most_;
    }

private:
    // Guards the four counters below; changed_ is signalled after each change a waiter could be
    // looking for.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int inside_ = 0;
    int most_ = 0;
    int finished_ = 0;
};

TEST(Workers, NoMoreJobsRunAtOnceThanTheLimitAndTheRestWaitTheirTurn) {
    struct Case {
        std::size_t most;
        int jobs;
    };
    for (const Case& c : {Case{1, 3}, Case{2, 5}, Case{4, 4}}) {
        SCOPED_TRACE(c.most);
        // Each job captures its own shared_ptr, so the counters live as long as the last job that
        // uses them.
        auto held = std::make_shared<HeldJobs>();
        Workers workers(c.most, 10s);
        for (int i = 0; i < c.jobs; ++i) workers.post([held] { held->enter(); });
        // With limits 1, 2 and 4 and 3, 5 and 4 jobs, this gives 1, 2 and 4 jobs inside at once.
        int expected = std::min<int>(c.jobs, static_cast<int>(c.most));
        ASSERT_TRUE(held->wait_inside(expected));
        std::this_thread::sleep_for(50ms);  // room for a job beyond the limit to start
        EXPECT_EQ(held->inside(), expected);
        EXPECT_EQ(workers.threads(), c.most < static_cast<std::size_t>(c.jobs) ? c.most : static_cast<std::size_t>(c.jobs));
        held->open();
        ASSERT_TRUE(held->wait_finished(c.jobs));
        // The peak also covers the jobs that ran after open(), so the limit is checked while the
        // queue drains too.
        EXPECT_EQ(held->most(), expected);
    }
}

TEST(Workers, AWorkerThatEndedAJobTakesTheNextInsteadOfANewThread) {
    Workers workers(4, 10s);
    std::mutex mutex;
    std::set<pid_t> threads;
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> ran{false};
        // The job refers to ran, which lives for one pass of the loop, so the wait below must
        // succeed before the pass ends.
        workers.post([&] {
            {
                std::lock_guard lock(mutex);
                threads.insert(::gettid());
            }
            ran = true;
        });
        ASSERT_TRUE(wait_until([&] { return ran.load(); }));
        // Only a worker waiting for a job takes the next one: one still returning from this
        // job would rightly make the next post start a second thread.
        ASSERT_TRUE(wait_until([&] { return workers.idle() == 1; }));
        ASSERT_EQ(workers.threads(), 1u);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 1u);
}

TEST(Workers, EachJobRunsUnderTheLabelOfWhoHandedItIn) {
    Workers workers(1, 10s);
    std::mutex mutex;
    std::vector<std::string> labels;
    std::string saved = vesparol_helper::label();
    for (const char* label : {"acme", "", "globex"}) {
        vesparol_helper::set_label(label);
        // The label changes again right after the post, so the job has to run under the one that
        // was set when it was handed in.
        workers.post([&] {
            std::lock_guard lock(mutex);
            labels.push_back(vesparol_helper::label());
        });
    }
    vesparol_helper::set_label(saved);
    // After stop() has joined the worker, labels can be read without the lock.
    workers.stop();
    EXPECT_EQ(labels, (std::vector<std::string>{"acme", "", "globex"}));
}

TEST(Workers, AnIdleWorkerEndsAfterItsLingerAndANewJobStartsOneAgain) {
    // Only this test uses a short linger; the 10s elsewhere keeps idle threads from ending in the
    // middle of a check.
    Workers workers(2, 50ms);
    std::atomic<int> ran{0};
    workers.post([&] { ++ran; });
    workers.post([&] { ++ran; });
    ASSERT_TRUE(wait_until([&] { return ran.load() == 2; }));
    EXPECT_TRUE(wait_until([&] { return workers.threads() == 0; }));
    workers.post([&] { ++ran; });
    EXPECT_TRUE(wait_until([&] { return ran.load() == 3; }));
}

TEST(Workers, StopRunsEveryJobHandedInAndJoinsTheWorkers) {
    Workers workers(2, 10s);
    auto held = std::make_shared<HeldJobs>();
    std::atomic<int> ran{0};
    workers.post([held] { held->enter(); });
    for (int i = 0; i < 5; ++i) workers.post([&] { ++ran; });
    ASSERT_TRUE(held->wait_inside(1));
    // stop() blocks this thread until the held job ends, so another thread has to open it, 50ms
    // later.
    std::thread opener([held] {
        std::this_thread::sleep_for(50ms);
        held->open();
    });
    workers.stop();
    opener.join();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_TRUE(held->wait_finished(1));
    EXPECT_EQ(workers.threads(), 0u);

    // Jobs after a stop run as before.
    workers.post([&] { ++ran; });
    EXPECT_TRUE(wait_until([&] { return ran.load() == 6; }));
}

TEST(Workers, ALowerLimitTakesEffectAsJobsEnd) {
    Workers workers(3, 10s);
    auto first = std::make_shared<HeldJobs>();
    for (int i = 0; i < 3; ++i) workers.post([first] { first->enter(); });
    ASSERT_TRUE(first->wait_inside(3));
    // The limit drops while three jobs are running. They are not interrupted, so three workers are
    // still there until first opens.
    workers.resize(1);
    auto second = std::make_shared<HeldJobs>();
    for (int i = 0; i < 3; ++i) workers.post([second] { second->enter(); });
    first->open();
    ASSERT_TRUE(first->wait_finished(3));
    ASSERT_TRUE(second->wait_inside(1));
    // One job of the second batch is held and two are queued, yet the surplus workers end instead
    // of taking them.
    EXPECT_TRUE(wait_until([&] { return workers.threads() == 1; }));
    second->open();
    ASSERT_TRUE(second->wait_finished(3));
    EXPECT_EQ(second->most(), 1);
}

}  // namespace
