// The ACP connection's benchmark. Figures, each beside its goal, printed as they are measured:
//  - update lines per second from a fast compiled emitter through the line reader, the
//    classification, the dispatch and the event channel to a counting consumer, on a run time
//    of 4 workers (as the agent host runs; goals: at least 300,000 lines of about 270 bytes a
//    second on a quiet machine, and at least 0.8 of the same path on a run time of one worker,
//    measured in the same run with the order alternating between rounds), printed beside the
//    rate of a bare blocking read loop over the same kind of pipe, the floor no reader can beat;
//  - our resident memory per live connection with its child and its readers, over many live
//    connections against none (the peer processes are not ours and not counted; goal: under
//    1 MiB).
// A figure that could not be measured prints "no sample" and counts as missed.
// Exits 0 when every goal is met, 3 when one is missed, 2 on a usage failure.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/rt/child.hpp"
#include "agent-host/src/rt/line_reader.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "common/proc.hpp"
#include "testkit/block_on.hpp"

namespace {

namespace rt = vesparol_agent_host::rt;
namespace agent_rt = vesparol_agent_host::agent::runtime;
namespace proc = vesparol_common::proc;
using agent_rt::AgentEvent;
using Clock = std::chrono::steady_clock;
using vesparol_testkit::block_on;

constexpr double kLinesPerSecondGoal = 300'000;
// The many-worker rate against the one-worker rate: handing lines between threads may cost
// a little, never most of the work.
constexpr double kWorkersToOneGoal = 0.8;
constexpr double kBytesPerRuntimeGoal = 1024.0 * 1024.0;

struct Options {
    long lines = 500'000;
    int runtimes = 50;
    int workers = 4;  // as many as the agent host's run time has
    int rounds = 3;
    std::string emitter;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Our resident set, from the kernel's own accounting.
long resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6) * 1024;
    return 0;
}

// The floor: a blocking read loop that only counts line feeds.
std::optional<double> bare_rate(const Options& options) {
    auto spawned = proc::spawn({.program = options.emitter, .args = {"emit", std::to_string(options.lines)}, .pipe_stdout = true});
    if (!spawned) return std::nullopt;
    auto start = Clock::now();
    long lines = 0;
    static char buffer[8192];
    for (ssize_t n; (n = ::read(spawned->out.get(), buffer, sizeof buffer)) > 0;)
        for (const char* p = buffer; (p = static_cast<const char*>(std::memchr(p, '\n', buffer + n - p))); ++p) ++lines;
    double took = seconds_since(start);
    int status = 0;
    ::waitpid(spawned->pid, &status, 0);
    if (lines != options.lines) return std::nullopt;
    return static_cast<double>(lines) / took;
}

rt::Task<long> count_updates(std::shared_ptr<rt::Receiver<AgentEvent>> events) {
    long updates = 0;
    for (;;) {
        auto receive = events->receive();
        auto event = co_await std::move(receive);
        if (!event || std::holds_alternative<AgentEvent::Closed>(event->kind)) co_return updates;
        if (std::holds_alternative<AgentEvent::Update>(event->kind)) ++updates;
    }
}

rt::Task<void> end_all(std::shared_ptr<std::vector<rt::Child>> children) {
    for (auto& child : *children) {
        auto end = agent_rt::end_adapter(std::move(child), std::chrono::seconds(2));
        co_await std::move(end);
    }
}

// Lines per second through the whole connection, on a run time of its own with `workers`.
std::optional<double> connection_rate(const Options& options, int workers) {
    rt::Runtime runtime(rt::RuntimeSizes{.workers = static_cast<std::size_t>(workers)});
    auto start = Clock::now();
    auto child = rt::Child::spawn(runtime.executor(),
                                  {.program = options.emitter, .args = {"emit", std::to_string(options.lines)},
                                   .pipe_stdin = true, .pipe_stdout = true});
    if (!child) return std::nullopt;
    auto [sender, receiver] = rt::channel<AgentEvent>();
    auto connection = agent_rt::Runtime::start(runtime.executor(), std::move(*child->take_stdout()),
                                               std::move(*child->take_stdin()), std::move(sender), 1);
    long updates = block_on(runtime, count_updates(std::make_shared<rt::Receiver<AgentEvent>>(std::move(receiver))));
    double took = seconds_since(start);
    auto children = std::make_shared<std::vector<rt::Child>>();
    children->push_back(std::move(*child));
    block_on(runtime, end_all(children));
    connection.reset();
    runtime.stop();
    if (updates != options.lines) return std::nullopt;
    return static_cast<double>(updates) / took;
}

// Drains an adapter's standard error as the connection layer does.
rt::Task<void> drain(rt::Descriptor stream) {
    rt::LineReader lines(std::move(stream));
    for (;;) {
        auto next = lines.next();
        auto line = co_await std::move(next);
        if (!line || !*line) co_return;
    }
}

rt::Task<bool> say_hello(std::shared_ptr<agent_rt::Runtime> connection) {
    auto write = connection->write_line(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
    auto written = co_await std::move(write);
    co_return written.has_value();
}

// Our resident bytes per live connection: `runtimes` idle peers started, connected and each
// written to once, all live at once, against the same process with none.
std::optional<double> bytes_per_runtime(rt::Runtime& runtime, const Options& options) {
    auto events = rt::channel<AgentEvent>();
    auto children = std::make_shared<std::vector<rt::Child>>();
    std::vector<std::shared_ptr<agent_rt::Runtime>> connections;
    std::vector<rt::JoinHandle<void>> stderr_readers;
    connections.reserve(static_cast<std::size_t>(options.runtimes));
    stderr_readers.reserve(static_cast<std::size_t>(options.runtimes));
    children->reserve(static_cast<std::size_t>(options.runtimes));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long none = resident_bytes();
    for (int i = 0; i < options.runtimes; ++i) {
        auto child = rt::Child::spawn(runtime.executor(), {.program = options.emitter, .args = {"idle"},
                                                           .pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true});
        if (!child) return std::nullopt;
        connections.push_back(agent_rt::Runtime::start(runtime.executor(), std::move(*child->take_stdout()),
                                                       std::move(*child->take_stdin()), events.first, static_cast<std::uint64_t>(i)));
        stderr_readers.push_back(rt::spawn(runtime.executor(), drain(std::move(*child->take_stderr()))));
        children->push_back(std::move(*child));
        if (!block_on(runtime, say_hello(connections.back()))) return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long live = resident_bytes();
    block_on(runtime, end_all(children));
    return static_cast<double>(live - none) / options.runtimes;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string verdict(bool met) { return met ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--lines" && i + 1 < argc) options.lines = std::atol(argv[++i]);
        else if (arg == "--runtimes" && i + 1 < argc) options.runtimes = std::atoi(argv[++i]);
        else if (arg == "--workers" && i + 1 < argc) options.workers = std::atoi(argv[++i]);
        else if (arg == "--rounds" && i + 1 < argc) options.rounds = std::atoi(argv[++i]);
        else if (arg == "--emitter" && i + 1 < argc) options.emitter = argv[++i];
        else {
            std::fprintf(stderr, "usage: acp_bench --emitter PATH [--lines N] [--runtimes K] [--workers W] [--rounds R]\n");
            return 2;
        }
    }
    if (options.emitter.empty() || options.lines <= 0 || options.runtimes <= 0 || options.workers <= 0 ||
        options.rounds <= 0) {
        std::fprintf(stderr, "usage: acp_bench --emitter PATH [--lines N] [--runtimes K] [--workers W] [--rounds R]\n");
        return 2;
    }
    // Each figure goes out as it is measured, so that a later failure loses none.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    proc::ignore_sigpipe();

    bool met = true;
    // Memory first, on a fresh heap: memory that the rate runs freed would otherwise be
    // reused by the connections and make them look smaller than they are.
    {
        rt::Runtime runtime(rt::RuntimeSizes{.workers = static_cast<std::size_t>(options.workers)});
        auto per_runtime = bytes_per_runtime(runtime, options);
        if (per_runtime) {
            const bool memory_met = *per_runtime < kBytesPerRuntimeGoal;
            fmt::print("resident memory per live connection:  {:>10.0f} bytes    (goal < {:.0f}; {} live against none, peers excluded)  {}\n",
                       *per_runtime, kBytesPerRuntimeGoal, options.runtimes, verdict(memory_met));
            met = met && memory_met;
        } else {
            fmt::print("resident memory per live connection:  no sample  (goal < {:.0f}; a peer did not start)  MISSED\n",
                       kBytesPerRuntimeGoal);
            met = false;
        }
        runtime.stop();
    }

    auto floor = bare_rate(options);
    if (floor) fmt::print("bare read loop over the same pipe:     {:>10.0f} lines/s  (the ceiling no reader beats)\n", *floor);
    else fmt::print("bare read loop over the same pipe:     no sample\n");

    // The two run times take turns going first, so that neither always meets a warmer or a
    // busier machine.
    std::vector<double> many, one;
    for (int round = 0; round < options.rounds; ++round) {
        const bool many_first = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool is_many = (turn == 0) == many_first;
            const int workers = is_many ? options.workers : 1;
            auto rate = connection_rate(options, workers);
            if (rate) (is_many ? many : one).push_back(*rate);
            else met = false;  // a lost round is a miss, never a figure quietly left out
            if (rate) fmt::print("round {}, {} worker{}:                  {:>10.0f} lines/s\n", round + 1, workers,
                                 workers == 1 ? " " : "s", *rate);
            else fmt::print("round {}, {} worker{}:                  no sample (the connection lost lines or the peer did not start)\n",
                            round + 1, workers, workers == 1 ? " " : "s");
        }
    }
    if (many.empty() || one.empty()) {
        fmt::print("update lines through the connection:  no sample  (goal >= {:.0f} with {} workers; >= {:.1f} of 1 worker)  MISSED\n",
                   kLinesPerSecondGoal, options.workers, kWorkersToOneGoal);
        met = false;
    } else {
        const double rate = median(many), single = median(one);
        const bool rate_met = rate >= kLinesPerSecondGoal;
        const bool ratio_met = rate >= kWorkersToOneGoal * single;
        fmt::print("update lines through the connection:  {:>10.0f} lines/s  (goal >= {:.0f} on a quiet machine; median of {}, {} workers)  {}\n",
                   rate, kLinesPerSecondGoal, many.size(), options.workers, verdict(rate_met));
        fmt::print("{} workers against 1 worker:            {:>10.2f}          (goal >= {:.1f}; 1 worker {:.0f} lines/s, median of {})  {}\n",
                   options.workers, rate / single, kWorkersToOneGoal, single, one.size(), verdict(ratio_met));
        met = met && rate_met && ratio_met;
    }

    return met ? 0 : 3;
}
