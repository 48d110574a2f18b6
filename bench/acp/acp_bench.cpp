// The ACP connection's benchmark. Two figures, each beside its goal:
//  - update lines per second from a fast compiled emitter through the line reader, the
//    classification, the dispatch and the event channel to a counting consumer (goal: at
//    least 200,000 lines of about 270 bytes a second), printed beside the rate of a bare
//    blocking read loop over the same kind of pipe, the floor no reader can beat;
//  - our resident memory per live connection with its child and its readers (the peer
//    processes are not ours and not counted; goal: under 1 MiB).
// Exits 0 when both goals are met, 3 when one is missed, 2 on a usage or start failure.
#include <sys/wait.h>
#include <unistd.h>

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

constexpr double kLinesPerSecondGoal = 200'000;
constexpr double kBytesPerRuntimeGoal = 1024.0 * 1024.0;

struct Options {
    long lines = 500'000;
    int runtimes = 50;
    int workers = 4;  // as many as the agent host's run time has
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

// Lines per second through the whole connection.
std::optional<double> connection_rate(rt::Runtime& runtime, const Options& options) {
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

// Our resident bytes per live connection, idle peers started and connected, each written to once.
std::optional<double> bytes_per_runtime(rt::Runtime& runtime, const Options& options) {
    auto events = rt::channel<AgentEvent>();
    auto children = std::make_shared<std::vector<rt::Child>>();
    std::vector<std::shared_ptr<agent_rt::Runtime>> connections;
    std::vector<rt::JoinHandle<void>> stderr_readers;
    // One first to load what every connection shares (code pages, the run time's threads).
    long before = 0;
    for (int i = 0; i <= options.runtimes; ++i) {
        if (i == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            before = resident_bytes();
        }
        auto child = rt::Child::spawn(runtime.executor(), {.program = options.emitter, .args = {"idle"},
                                                           .pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true});
        if (!child) return std::nullopt;
        connections.push_back(agent_rt::Runtime::start(runtime.executor(), std::move(*child->take_stdout()),
                                                       std::move(*child->take_stdin()), events.first, static_cast<std::uint64_t>(i)));
        stderr_readers.push_back(rt::spawn(runtime.executor(), drain(std::move(*child->take_stderr()))));
        if (!block_on(runtime, say_hello(connections.back()))) return std::nullopt;
        children->push_back(std::move(*child));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long after = resident_bytes();
    block_on(runtime, end_all(children));
    return static_cast<double>(after - before) / options.runtimes;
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
        else if (arg == "--emitter" && i + 1 < argc) options.emitter = argv[++i];
        else {
            std::fprintf(stderr, "usage: acp_bench --emitter PATH [--lines N] [--runtimes K] [--workers W]\n");
            return 2;
        }
    }
    if (options.emitter.empty() || options.lines <= 0 || options.runtimes <= 0 || options.workers <= 0) {
        std::fprintf(stderr, "usage: acp_bench --emitter PATH [--lines N] [--runtimes K] [--workers W]\n");
        return 2;
    }
    proc::ignore_sigpipe();
    rt::Runtime runtime(rt::RuntimeSizes{.workers = static_cast<std::size_t>(options.workers)});

    auto floor = bare_rate(options);
    auto rate = connection_rate(runtime, options);
    auto per_runtime = bytes_per_runtime(runtime, options);
    if (!floor || !rate || !per_runtime) {
        std::fprintf(stderr, "the benchmark could not run its peers (%s)\n", options.emitter.c_str());
        return 2;
    }
    bool rate_met = *rate >= kLinesPerSecondGoal;
    bool memory_met = *per_runtime < kBytesPerRuntimeGoal;
    fmt::print("update lines through the connection: {:>10.0f} lines/s  (goal >= {:.0f}; bare read loop {:.0f} lines/s; {} workers)  {}\n",
               *rate, kLinesPerSecondGoal, *floor, options.workers, verdict(rate_met));
    fmt::print("resident memory per live connection: {:>10.0f} bytes    (goal < {:.0f}; {} connections, peers excluded)  {}\n",
               *per_runtime, kBytesPerRuntimeGoal, options.runtimes, verdict(memory_met));
    return rate_met && memory_met ? 0 : 3;
}
