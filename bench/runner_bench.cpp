// Measures the job runner against a fake workspace on this machine:
//   - the time from a job being queued in the workspace to the runner's claim request;
//   - the resident memory and CPU time of an idle runner serving one workspace.
// The fake workspace runs in a child process, so the runner's process holds nothing but
// the runner and its figures are its own.
//
//   vesparol_runner_bench [--jobs N] [--idle-seconds S]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json.hpp"
#include "src/config.hpp"
#include "src/run.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace run = vesparol_helper::run;
using vesparol_common::json::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::Recorded;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

struct Options {
    int jobs = 50;
    int idle_seconds = 60;
};

Options parse(int argc, char** argv) {
    Options options;
    // Arguments are read in pairs, flag then value. atoi turns text that is no number into 0, so
    // "--jobs x" ends in the usage message while "--idle-seconds x" means no idle time at all.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        int value = std::atoi(argv[i + 1]);
        // At least one job is needed: serve takes percentiles of the measured times and calls
        // back() on them, which an empty list cannot give.
        if (flag == "--jobs" && value > 0) options.jobs = value;
        else if (flag == "--idle-seconds" && value >= 0) options.idle_seconds = value;
        else {
            std::fprintf(stderr, "usage: %s [--jobs N] [--idle-seconds S]\n", argv[0]);
            std::exit(2);
        }
    }
    return options;
}

bool write_line(int fd, const std::string& line) {
    std::string text = line + "\n";
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe; the next call
// starts exactly at the next line.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c;
    while (true) {
        ssize_t n = ::read(fd, &c, 1);
        // End of file or an error gives no line, and a part read so far is dropped. End of file
        // comes once the last write end is closed, which is how main notices that the child died.
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// ---- the workspace side (child process) ----

// A job queue behind the long poll: a poll waits up to its "wait" for a job, as the
// service holds it, and answers the job as soon as one is queued.
class Queue {
public:
    void push(std::string id) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(id));
        }
        changed_.notify_all();
    }
    // One condition variable serves two kinds of waiter: polls here, which want a job, and
    // wait_for_poll, which wants a poll. That is why push, pop and close wake all of them; waking
    // one could pick the wrong kind and lose the signal.
    std::optional<std::string> pop(std::chrono::seconds wait) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        // Gives up the mutex while it waits. The condition is tested first, so a job already
        // queued, or a closed queue, returns at once even with a long wait.
        changed_.wait_for(lock, wait, [&] { return closing_ || !jobs_.empty(); });
        --waiting_;
        // Empty here means a timeout or a close. A job still queued at the close is handed out.
        if (jobs_.empty()) return std::nullopt;
        std::string id = std::move(jobs_.front());
        jobs_.pop_front();
        return id;
    }
    // Has no time limit: it returns once at least one poll is inside pop, so the push that follows
    // meets a poll that is already held.
    void wait_for_poll() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ > 0; });
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> jobs_;
    int waiting_ = 0;
    bool closing_ = false;
};

// Claim and finish arrivals per job id.
class Arrivals {
public:
    void claimed(const std::string& id) {
        std::lock_guard lock(mutex_);
        claims_[id] = Clock::now();
    }
    void finished(const std::string& id) {
        {
            std::lock_guard lock(mutex_);
            finished_.push_back(id);
        }
        changed_.notify_all();
    }
    // Ids stay in finished_, so a finish that arrived before this call counts too.
    bool wait_finished(const std::string& id, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return std::find(finished_.begin(), finished_.end(), id) != finished_.end(); });
    }
    std::optional<Clock::time_point> claim_of(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = claims_.find(id);
        if (it == claims_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Clock::time_point> claims_;
    std::vector<std::string> finished_;
};

// Takes the last but one part of the path: "/v1/helpers/self/jobs/job-7/claim" is cut to
// "/v1/helpers/self/jobs/job-7" and then to "job-7".
std::string id_in(const std::string& path) {
    std::string head = path.substr(0, path.rfind('/'));
    return head.substr(head.rfind('/') + 1);
}

// The child's half of a small protocol over the pipes: it writes the address, then either three
// figures or a failure text. After the figures it goes on serving until a line or the end of file
// comes from the runner's side. The result becomes the child's exit code.
int serve(int to_runner, int from_runner, int jobs) {
    auto queue = std::make_shared<Queue>();
    auto arrivals = std::make_shared<Arrivals>();
    {
        FakeWorkspace ws;
        ws.script_default("GET", "/v1/helpers/self",
                          Answer::json({{"helper", {{"id", "h1"}, {"name", "Bench"}, {"mode", "personal"}}},
                                        {"roots", Json::array()},
                                        {"apps", nullptr}}));
        ws.script_default("GET", "/v1/helpers/self/jobs/next", [queue](const Recorded& request) {
            auto wait = std::chrono::seconds(std::atoi(request.param("wait").value_or("0").c_str()));
            auto id = queue->pop(wait);
            if (!id) return Answer::empty(204);
            return Answer::json({{"job", {{"id", *id}, {"title", "Bench " + *id}, {"action", "bench.noop"}}}});
        });
        ws.script_default("POST", "/v1/helpers/self/jobs/*/claim", [arrivals](const Recorded& request) {
            std::string id = id_in(request.path);
            arrivals->claimed(id);
            return Answer::json({{"job", {{"id", id}, {"title", "Bench " + id}, {"action", "bench.noop"}}},
                                 {"run_token", "t"},
                                 {"roots", Json::array()}});
        });
        ws.script_default("POST", "/v1/helpers/self/jobs/*/progress", Answer::json({{"ok", true}}));
        ws.script_default("POST", "/v1/helpers/self/jobs/*/finish", [arrivals](const Recorded& request) {
            arrivals->finished(id_in(request.path));
            return Answer::json({{"ok", true}});
        });
        write_line(to_runner, ws.address());

        std::vector<double> latencies;
        for (int i = 0; i < jobs; ++i) {
            std::string id = fmt::format("job-{}", i);
            // Jobs go one at a time: the next is queued after the last one finished and a new poll
            // is held, so no job waits behind another and spoils its figure.
            queue->wait_for_poll();
            // Let the poll settle as an idle one would.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Taken before push, so the figure covers waking the held poll, its answer's way to
            // the runner and the claim's way back. Both times come from this process and the same
            // steady clock.
            Clock::time_point queued = Clock::now();
            queue->push(id);
            if (!arrivals->wait_finished(id, std::chrono::seconds(30))) {
                write_line(to_runner, "failed: a job was not finished within 30 s");
                // Frees a poll that is still held in pop before the workspace goes out of scope.
                queue->close();
                return 1;
            }
            // Looked up after the finish, and relies on the claim having been recorded by then.
            latencies.push_back(Millis(*arrivals->claim_of(id) - queued).count());
        }
        std::sort(latencies.begin(), latencies.end());
        // The index is rounded down: with 50 jobs the median is 0.5 * 49 = 24.5, so element 24,
        // and 0.9 gives 44.1, so element 44.
        auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
        // main parses this line with sscanf and wants three numbers; the failure text above yields
        // none, so it is printed as it stands.
        write_line(to_runner, fmt::format("{:.2f} {:.2f} {:.2f}", at(0.5), at(0.9), latencies.back()));

        // Serve the idle runner until it says it is done.
        (void)read_line(from_runner);
        queue->close();
    }
    return 0;
}

// ---- the runner side (this process) ----

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// "VmRSS" or "VmHWM" of this process, in MiB.
double memory_mib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The key is passed with its colon. For "VmRSS:  18432 kB" atof starts one character behind
    // the colon, skips blanks and stops at the unit: 18432 / 1024 = 18.0 MiB.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
    return -1;
}

}  // namespace

// Exit codes: 0 when the goals are met, 1 when the bench could not run, 2 for wrong arguments, 3
// when a goal is missed.
int main(int argc, char** argv) {
    Options options = parse(argc, argv);

    // Each process closes the two ends it does not use; a write end of "up" left open in the
    // parent would keep read_line from seeing the end of file if the child died.
    int up[2], down[2];  // workspace -> runner, runner -> workspace
    if (::pipe(up) != 0 || ::pipe(down) != 0) {
        std::perror("pipe");
        return 1;
    }
    // Before any thread exists, so the child starts clean.
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        ::close(up[0]);
        ::close(down[1]);
        int code = serve(up[1], down[0], options.jobs);
        std::fflush(nullptr);
        std::_Exit(code);
    }
    ::close(up[1]);
    ::close(down[0]);

    auto address = read_line(up[0]);
    if (!address) {
        std::fprintf(stderr, "the fake workspace did not start\n");
        return 1;
    }

    vesparol_testkit::TempHome home;
    vesparol_helper::config::Place place{home.path(), home.path() / "workspaces" / "bench"};
    vesparol_helper::config::Config config;
    config.workspace = *address;
    config.helper_id = "h1";
    config.mode = "personal";
    config.secret_store = "file";
    // Must be on disk before the Runner is made, which is given the home path and no config.
    if (!place.save(config) || !vesparol_helper::config::write_secret_file(place, "bench-secret")) {
        std::fprintf(stderr, "could not pair the bench place\n");
        return 1;
    }

    // What the helper has today, with its log kept quiet and every interval as in production.
    auto wiring = std::make_shared<run::Wiring>();
    wiring->neighbours.run_action = [](const Json&, const run::ActionContext&) -> vesparol_helper::api::Outcome {
        return Json::object();
    };
    wiring->log = [](std::string_view) {};
    int code = 0;
    {
        run::Runner runner(home.path(), run::Mode::kTerminal, std::nullopt, true, wiring);
        runner.tick();

        std::printf("Job queued -> claim request, %d jobs ... ", options.jobs);
        std::fflush(stdout);
        auto latency = read_line(up[0]);
        double median = 0, p90 = 0, worst = 0;
        if (!latency || std::sscanf(latency->c_str(), "%lf %lf %lf", &median, &p90, &worst) != 3) {
            std::printf("%s\n", latency ? latency->c_str() : "the fake workspace ended");
            return 1;
        }
        std::printf("median %.2f ms, p90 %.2f ms, max %.2f ms (goal: median under 20 ms) %s\n", median, p90, worst,
                    median < 20 ? "ok" : "MISSED");

        std::printf("Idle runner with one workspace for %d s ... ", options.idle_seconds);
        std::fflush(stdout);
        // Read after the jobs are over, so that their work is not charged to the idle time.
        double cpu_before = cpu_seconds();
        auto until = Clock::now() + std::chrono::seconds(options.idle_seconds);
        while (Clock::now() < until) {
            // Sleeps at most to the end of the period, so a long tick interval does not stretch
            // it.
            std::this_thread::sleep_for(std::min<Clock::duration>(wiring->timings.tick_every, until - Clock::now()));
            runner.tick();
        }
        double cpu = cpu_seconds() - cpu_before;
        double rss = memory_mib("VmRSS:");
        double peak = memory_mib("VmHWM:");
        bool met = rss < 20 && cpu < 0.5;
        std::printf("resident %.1f MiB (peak %.1f MiB), CPU time %.3f s (goal: under 20 MB and under 0.5 s) %s\n", rss,
                    peak, cpu, met ? "ok" : "MISSED");
        if (!met || median >= 20) code = 3;
        // Stopped while the workspace still serves; "done" is sent after it, and the child closes
        // its queue on that line.
        runner.stop();
    }
    write_line(down[1], "done");
    int status = 0;
    ::waitpid(child, &status, 0);
    // The runner's abandoned long poll may still be on its way back: leave without running
    // static destructors under it.
    std::fflush(nullptr);
    std::_Exit(code);
}
