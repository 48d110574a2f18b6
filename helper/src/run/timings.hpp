#pragma once

#include <chrono>
#include <cstdint>


// The runner's intervals.
namespace vesparol_helper::run {

// ---- intervals ----

// Every interval of the runner, with its production value; tests shorten them.
struct Timings {
    // The wait the long poll asks of the service, in seconds.
    std::uint64_t poll_wait_seconds = 25;
    // The unit of the retry delays of the helper record and the long poll: the delay runs
    // 1, 2, 4, ... up to `backoff_max` units; the log names it in seconds.
    std::chrono::milliseconds backoff_unit{1000};
    std::uint64_t backoff_max = 30;
    // A long poll that ends without a job sooner than this after it was sent is followed by
    // a pause that makes up the difference, so a workspace that answers at once is not
    // asked over and over.
    std::chrono::milliseconds poll_round{1'000};
    // With four jobs running, the loop looks at its count again after this long.
    std::chrono::milliseconds full_wait{500};
    // A worker left without a job ends after this long.
    std::chrono::milliseconds worker_linger{10'000};
    // A running job tells the workspace it is alive this often.
    std::chrono::milliseconds heartbeat_every{20'000};
    // The n-th retry of a job's report waits n times this long (5, 10, 15 s).
    std::chrono::milliseconds finish_retry_step{5'000};
    // A place whose loop ended is not started again sooner than this.
    std::chrono::milliseconds restart_after{60'000};
    // `quiet` looks twice, this far apart.
    std::chrono::milliseconds quiet_wait{15'000};
    // How often the hosts (tray, command line) tick the runner.
    std::chrono::milliseconds tick_every{3'000};
    // On a stop, how long jobs in flight have to report their own results (the script
    // actions' grace), and how long the failed reports of the rest may then take.
    std::chrono::milliseconds stop_grace{3'000};
    std::chrono::milliseconds stop_report_wait{5'000};
    // On a way out, how long the agent hosts have to stop (their adapters ended, their
    // locks gone) before the locks are released whatever still runs.
    std::chrono::milliseconds hosts_stop{6'000};
};

}  // namespace vesparol_helper::run
