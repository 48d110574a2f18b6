// Measures the realtime subscription against a fake workspace in this process:
//   - the time from the fake writing a record's event to `Event::Record` reaching the
//     receiver, over many records pushed one after another;
//   - the CPU time of an idle subscription, and how many stream requests and registrations
//     the whole run made.
// The CPU time is the whole process's, so it includes the idle fake workspace: an upper bound
// for the subscription's own.
//
//   vesparol_realtime_bench [--records N] [--idle-seconds S]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "agent-host/src/pb.hpp"
#include "agent-host/src/pb/realtime.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"

namespace {

namespace pb = vesparol_agent_host::pb;
namespace realtime = vesparol_agent_host::pb::realtime;
namespace rt = vesparol_agent_host::rt;
using realtime::Event;
using realtime::Json;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

struct Options {
    int records = 1000;
    int idle_seconds = 60;
};

// Flags and their values in pairs; anything else is a usage error.
Options parse(int argc, char** argv) {
    Options options;
    bool usable = argc % 2 == 1;
    for (int i = 1; usable && i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        int* target = flag == "--records" ? &options.records : flag == "--idle-seconds" ? &options.idle_seconds : nullptr;
        int value = std::atoi(argv[i + 1]);
        usable = target && (value > 0 || (value == 0 && target == &options.idle_seconds));
        if (usable) *target = value;
    }
    if (!usable) {
        std::fprintf(stderr, "usage: %s [--records N] [--idle-seconds S]\n", argv[0]);
        std::exit(2);
    }
    return options;
}

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// What the receiving side has seen: Connected events and each record's delay.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    int connected = 0;
    std::vector<Millis> delays;
    bool ended = false;
};

// Reads the events as the agent host would, noting how long each record took.
rt::Task<void> consume(rt::Receiver<Event> events, std::shared_ptr<Arrivals> arrivals) {
    while (auto event = co_await events.receive()) {
        std::int64_t arrived = now_ns();
        std::lock_guard lock(arrivals->mutex);
        if (auto* record = std::get_if<Event::Record>(&event->value))
            arrivals->delays.emplace_back(Millis(static_cast<double>(arrived - record->record.value("t", std::int64_t{0})) / 1e6));
        else ++arrivals->connected;
        arrivals->changed.notify_all();
    }
    std::lock_guard lock(arrivals->mutex);
    arrivals->ended = true;
    arrivals->changed.notify_all();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Millis percentile(std::vector<Millis> values, double fraction) {
    std::sort(values.begin(), values.end());
    std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Printed and flushed at once: a later step that fails or hangs loses none of the figures.
bool report(std::string_view what, const std::string& figure, std::string_view goal, bool met) {
    std::printf("%-40s %-14s goal %-12s %s\n", std::string(what).c_str(), figure.c_str(), std::string(goal).c_str(),
                met ? "ok" : "MISSED");
    std::fflush(stdout);
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vesparol_testkit::FakeWorkspace fake;
    fake.require_tokens();
    vesparol_testkit::FakeRealtime& stream = fake.realtime();
    auto source = vesparol_testkit::FakeSessionSource::minting(fake, "bench");
    rt::Runtime runtime;
    auto client = vesparol_testkit::block_on(runtime, pb::Pb::connect(fake.address(), source));
    if (!client) {
        std::fprintf(stderr, "could not start the backend client: %s\n", client.error().c_str());
        return 1;
    }
    auto arrivals = std::make_shared<Arrivals>();
    auto [subscription, events] = realtime::spawn(
        runtime.executor(), *client,
        {"ai_chat_messages", "ai_chat_sessions", "card_questions", "agent_runs", "agent_change_requests"});
    auto consumer = rt::spawn(runtime.executor(), consume(std::move(events), arrivals));

    auto wait_for = [&](auto condition) {
        std::unique_lock lock(arrivals->mutex);
        return arrivals->changed.wait_for(lock, std::chrono::seconds(10), [&] { return condition(*arrivals); });
    };
    std::printf("realtime subscription: %d records, then %d s idle\n", options.records, options.idle_seconds);
    bool met = true;
    // A step that fails is reported as missed and the rest still run, so every figure that
    // can be measured is printed.
    const bool connected_once = wait_for([](const Arrivals& a) { return a.connected == 1; });
    if (!connected_once) met &= report("subscription connected", "no", "within 10 s", false);

    // One record at a time, so each delay is the path's own and not a queue's.
    for (int i = 0; connected_once && i < options.records; ++i) {
        stream.push_record("ai_chat_messages", "create", Json{{"id", fmt::format("m{}", i)}, {"t", now_ns()}});
        if (!wait_for([&](const Arrivals& a) { return a.delays.size() == static_cast<std::size_t>(i + 1); })) {
            met &= report("records received", fmt::format("{} of {}", i, options.records), "every one", false);
            break;
        }
    }
    std::vector<Millis> delays;
    {
        std::lock_guard lock(arrivals->mutex);
        delays = arrivals->delays;
    }
    if (delays.empty()) {
        met &= report("event written -> Record received, median", "no sample", "< 5 ms", false);
        met &= report("event written -> Record received, p95", "no sample", "< 20 ms", false);
    } else {
        Millis median = percentile(delays, 0.5), p95 = percentile(delays, 0.95);
        met &= report("event written -> Record received, median", fmt::format("{:.3f} ms", median.count()), "< 5 ms",
                      median.count() < 5.0);
        met &= report("event written -> Record received, p95", fmt::format("{:.3f} ms", p95.count()), "< 20 ms",
                      p95.count() < 20.0);
    }

    double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
    double idle_cpu = cpu_seconds() - cpu_before;
    met &= report("CPU while idle", fmt::format("{:.3f} s", idle_cpu), "< 0.1 s", idle_cpu < 0.1);
    std::size_t gets = stream.stream_request_times().size();
    std::size_t registrations = stream.registrations().size();
    int connected = 0;
    {
        std::lock_guard lock(arrivals->mutex);
        connected = arrivals->connected;
    }
    met &= report("stream requests", fmt::format("{}", gets), "exactly 1", gets == 1);
    met &= report("registrations", fmt::format("{}", registrations), "exactly 1", registrations == 1 && connected == 1);
    return met ? 0 : 3;
}
