// The asynchronous HTTP client against a fake workspace in a child process on this machine:
// 2,000 GETs with 16 in flight, beside the same GETs made by `curl --parallel` as the floor,
// over several runs that alternate which of the two goes first. Prints each run's requests
// per second and connections opened for both as it is measured, and the connections the
// fake's accept queue dropped; exits with 0 when every goal is met and 3 when one is missed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "agent-host/src/rt/http.hpp"
#include "common/files.hpp"
#include "common/proc.hpp"
#include "testkit/fake_workspace.hpp"
#include "child_fake.hpp"

namespace asio = boost::asio;
namespace http = vesparol_agent_host::rt::http;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;

namespace {

// This must divide evenly by kInFlight, because each worker sends kRequests / kInFlight GETs: 2000
// / 16 = 125, and 16 workers of 125 make 2,000. With 2,010 the division would still give 125, ten
// requests would never be sent, and no run would count as whole.
constexpr int kRequests = 2000;
// The same number sets the client's workers, curl's --parallel-max and the most connections the
// client may open in a run.
constexpr int kInFlight = 16;
// Each run's client against the floor measured in the same run.
constexpr double kRateGoal = 0.9;

// A worker waits for each answer before it sends the next request, so the number of workers is the
// number in flight. Client and base are taken by value and live in the coroutine's frame;
// `failures` is only pointed to and must outlive the run of the context.
rt::Task<void> worker(http::AsyncClient client, std::string base, int count, int* failures) {
    for (int i = 0; i < count; ++i) {
        http::Request request{"GET", fmt::format("{}/n/{}", base, i)};
        auto answer = co_await http::send(client, std::move(request));
        // A request without an answer and one with another status count alike. A plain int is
        // enough, since the one thread in context.run() resumes every worker.
        if (!answer || answer->status != 200) ++*failures;
    }
}

// Gives the wall time of the GETs in seconds. The client is new for each run and made before the
// clock starts, so opening its connections is in the time but creating it is not.
double async_client(const std::string& base, int* failures) {
    auto client = http::AsyncClient::create({"VesparolBench/1.0", 10s, 30s});
    if (!client) {
        fmt::print(stderr, "could not make the client: {}\n", client.error());
        std::exit(1);
    }
    asio::io_context context;
    auto started = std::chrono::steady_clock::now();
    // The workers are only queued here; they start in context.run(), which returns when no work is
    // left, so `failures` is final by the time the seconds are taken.
    for (int w = 0; w < kInFlight; ++w)
        asio::co_spawn(context, worker(*client, base, kRequests / kInFlight, failures), asio::detached);
    context.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double curl_floor(const std::string& base, const std::string& folder) {
    std::string config;
    // Each URL gets an output line of its own, since curl pairs them in order and would write the
    // body of a URL without one to its standard output.
    for (int i = 0; i < kRequests; ++i) config += fmt::format("url = \"{}/n/{}\"\noutput = \"/dev/null\"\n", base, i);
    const std::string path = folder + "/urls.conf";
    if (!vesparol_common::files::write_atomic(path, config)) std::exit(1);
    vesparol_common::proc::Command command;
    command.program = "curl";
    command.args = {"--silent", "--parallel", "--parallel-max", std::to_string(kInFlight), "--config", path};
    command.env = {"PATH=/usr/bin:/bin"};
    command.timeout = 120s;
    // The list is already on disk, but the time does include starting curl and reading that list.
    auto started = std::chrono::steady_clock::now();
    auto output = vesparol_common::proc::run(command);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!output || output->exit_code != 0) {
        // The text comes from curl's own stderr when it ran and exited with an error, and from the
        // runner's error when there is no output at all.
        fmt::print(stderr, "curl failed: {}\n", output ? output->err : output.error().text());
        std::exit(1);
    }
    return seconds;
}

struct Measured {
    double rate = 0;
    int requests = 0;
    int connections = 0;
    int failures = 0;
};

Measured measure_floor(vesparol_bench::ChildFake& fake, const std::string& base, const std::string& folder) {
    double seconds = curl_floor(base, folder);
    // count() gives what came since the last count, so each measurement ends with exactly one;
    // skipping it would add these requests to the next measurement. The rate uses the requests the
    // fake saw: 2,000 in 0.5 s is 4,000 per second.
    vesparol_bench::ChildFake::Count c = fake.count();
    return {static_cast<double>(c.requests) / seconds, static_cast<int>(c.requests), static_cast<int>(c.connections), 0};
}

Measured measure_client(vesparol_bench::ChildFake& fake, const std::string& base) {
    Measured m;
    double seconds = async_client(base, &m.failures);
    vesparol_bench::ChildFake::Count c = fake.count();
    m.requests = static_cast<int>(c.requests);
    m.connections = static_cast<int>(c.connections);
    m.rate = static_cast<double>(c.requests) / seconds;
    return m;
}

int usage() {
    std::fprintf(stderr, "usage: vesparol_async_http_bench FOLDER [--runs N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string folder = argv[1];
    int runs = 10;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // A last "--runs" with no number after it falls through to the usage text, and a value
        // that is not a number becomes 0, which the check after the loop refuses.
        if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else return usage();
    }
    if (runs <= 0) return usage();
    // Figures go out as they are measured, so a run cut short still shows what it saw.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vesparol_bench::ChildFake fake;
    // start() forks, so it comes before any client or context exists. The setup runs in the child,
    // and its wildcard path answers every /n/ number alike.
    if (!fake.start([](vesparol_testkit::FakeWorkspace& ws) {
            ws.script_default("GET", "/n/*", vesparol_testkit::Answer::text(200, R"({"ok":true})", "application/json"));
            return std::string();
        }))
        return 1;
    const std::string base = fmt::format("http://127.0.0.1:{}", fake.port());

    fmt::print("{} GETs with {} in flight per run, {} runs alternating which goes first\n", kRequests, kInFlight, runs);
    bool missed = false;
    // Below zero means that no whole run has been seen yet; a real ratio is never negative.
    double worst = -1;
    int most_connections = 0;
    for (int run = 1; run <= runs; ++run) {
        Measured floor, client;
        if (run % 2 == 1) {
            floor = measure_floor(fake, base, folder);
            client = measure_client(fake, base);
        } else {
            client = measure_client(fake, base);
            floor = measure_floor(fake, base, folder);
        }
        // A run with failed or missing requests did less work than the other side, so its ratio is
        // still printed but cannot pass or become the lowest.
        bool whole = client.failures == 0 && client.requests == kRequests && floor.requests == kRequests;
        // A floor rate of zero gives a ratio of 0, which misses the goal, instead of a division by
        // zero.
        double ratio = floor.rate > 0 ? client.rate / floor.rate : 0;
        bool ok = whole && ratio >= kRateGoal;
        missed |= !ok;
        if (whole && (worst < 0 || ratio < worst)) worst = ratio;
        most_connections = std::max(most_connections, client.connections);
        fmt::print("run {:2}: client {:6.0f} requests/s ({} GETs, {} failed, {} connections), floor curl --parallel "
                   "{:6.0f} requests/s ({} connections): {:.2f} of the floor (goal: at least {:.1f})  {}\n",
                   run, client.rate, client.requests, client.failures, client.connections, floor.rate,
                   floor.connections, ratio, kRateGoal, ok ? "ok" : "MISSED");
    }
    // Drops are counted from the fake's start and not reset by count(), so one look at the end
    // covers all the runs, curl's included.
    unsigned long long drops = fake.count().drops;
    if (worst < 0) fmt::print("lowest run against its floor:    no sample  MISSED\n");
    else fmt::print("lowest run against its floor:    {:.2f} (goal: at least {:.1f})  {}\n", worst, kRateGoal,
                    worst >= kRateGoal ? "ok" : "MISSED");
    bool few = most_connections <= kInFlight;
    fmt::print("most connections of one run:    {} (goal: at most {})  {}\n", most_connections, kInFlight,
               few ? "ok" : "MISSED");
    bool no_drops = drops == 0;
    fmt::print("handshakes the fake dropped:    {} (goal: none)  {}\n", drops, no_drops ? "ok" : "MISSED");
    return !missed && few && no_drops && worst >= 0 ? 0 : 3;
}
