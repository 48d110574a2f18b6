// The backend client's benchmark: GETs through one `Pb` against the fake workspace in a
// child process, so that only the clients are measured here, beside the run time's raw
// asynchronous client sending the same requests with the same settings, both with the same
// number of requests in flight. Goals: `Pb` takes at most 1.5 times the raw client's time,
// and opens at most as many connections as requests it keeps in flight.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "child_fake.hpp"

namespace asio = boost::asio;
namespace http = vesparol_common::http;
namespace pb = vesparol_agent_host::pb;
namespace rt = vesparol_agent_host::rt;
using vesparol_testkit::FakeWorkspace;

namespace {

constexpr double kTimeGoal = 1.5;
constexpr int kRounds = 3;
constexpr const char* kPath = "/api/collections/bench/records/r1";

struct Work {
    std::atomic<int> left;
    std::atomic<int> failed{0};
};

rt::Task<void> pb_worker(std::shared_ptr<pb::Pb> client, std::shared_ptr<Work> work) {
    while (work->left.fetch_sub(1) > 0) {
        auto got = co_await client->send("GET", kPath);
        if (!got) ++work->failed;
    }
}

rt::Task<void> raw_worker(http::AsyncClient client, std::string url, std::string token, std::shared_ptr<Work> work) {
    while (work->left.fetch_sub(1) > 0) {
        http::Request request;
        request.url = url;
        request.headers.push_back(http::Header{"Authorization", token, true});
        auto got = co_await rt::http::send(client, std::move(request));
        if (!got || !got->success()) ++work->failed;
    }
}

struct Round {
    double seconds = 0;
    std::size_t connections = 0;
    int failed = 0;
};

// Runs `in_flight` workers over `requests` GETs and counts the connections the fake saw.
template <class MakeWorker>
Round measure(rt::Runtime& runtime, vesparol_bench::ChildFake& fake, int requests, int in_flight, MakeWorker make_worker) {
    (void)fake.count();
    auto work = std::make_shared<Work>();
    work->left = requests;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<void>> workers;
    for (int i = 0; i < in_flight; ++i)
        workers.push_back(asio::co_spawn(asio::make_strand(runtime.context()), make_worker(work), asio::use_future));
    for (auto& worker : workers) worker.get();
    Round round;
    round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    round.connections = fake.count().connections;
    round.failed = work->failed;
    return round;
}

int usage() {
    std::fprintf(stderr, "usage: bench/backend.sh [--requests N] [--in-flight K]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int requests = 2000;
    int in_flight = 16;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--requests") requests = std::atoi(argv[++i]);
        else if (arg == "--in-flight") in_flight = std::atoi(argv[++i]);
        else return usage();
    }
    if (requests <= 0 || in_flight <= 0) return usage();

    vesparol_bench::ChildFake fake;
    // The fake asks for tokens, keeps one record and gives a token minted for the benchmark's user.
    if (!fake.start([](FakeWorkspace& ws) {
            ws.require_tokens();
            ws.add_collection("bench", {pb::Json{{"id", "r1"}, {"title", "a record to read"}}});
            return ws.mint_token("bench-user");
        })) {
        std::fprintf(stderr, "the fake workspace did not start\n");
        return 1;
    }
    const std::string address = fmt::format("http://127.0.0.1:{}", fake.port());
    // Figures go out as they are measured.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    rt::Runtime runtime;
    auto source = std::make_shared<vesparol_testkit::FakeSessionSource>(
        [token = fake.word()] { return pb::Session{token, "bench-user"}; });

    // Each round builds both clients afresh and drops them after it, so neither keeps the
    // fake's workers busy with idle connections while the other runs; the order alternates
    // between rounds, and the best round of each counts.
    fmt::print("{} GETs, {} in flight, {} rounds alternating which goes first\n", requests, in_flight, kRounds);
    Round best_pb{1e9, 0, 0}, best_raw{1e9, 0, 0};
    std::size_t most_pb_connections = 0;
    auto raw_round = [&]() -> std::optional<Round> {
        auto raw = pb::client(runtime.executor(), {});
        if (!raw) {
            std::fprintf(stderr, "%s\n", raw.error().c_str());
            return std::nullopt;
        }
        std::string token = fake.word();
        std::string url = address + kPath;
        auto make = [&](std::shared_ptr<Work> work) { return raw_worker(*raw, url, token, std::move(work)); };
        measure(runtime, fake, in_flight * 4, in_flight, make);  // warm-up: connections opened
        return measure(runtime, fake, requests, in_flight, make);
    };
    auto pb_round = [&]() -> std::optional<Round> {
        auto made = vesparol_testkit::block_on(runtime, pb::Pb::connect(address, source));
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            return std::nullopt;
        }
        auto make = [&](std::shared_ptr<Work> work) { return pb_worker(*made, std::move(work)); };
        Round warm = measure(runtime, fake, in_flight * 4, in_flight, make);
        Round r = measure(runtime, fake, requests, in_flight, make);
        most_pb_connections = std::max({most_pb_connections, warm.connections, r.connections});
        return r;
    };
    for (int round = 0; round < kRounds; ++round) {
        std::optional<Round> raw, through_pb;
        if (round % 2 == 0) {
            raw = raw_round();
            if (raw) through_pb = pb_round();
        } else {
            through_pb = pb_round();
            if (through_pb) raw = raw_round();
        }
        if (!raw || !through_pb) return 1;
        if (raw->seconds < best_raw.seconds) best_raw = *raw;
        if (through_pb->seconds < best_pb.seconds) best_pb = *through_pb;
        fmt::print("round {} ({} first): raw {:8.0f} requests/s, {} connections; Pb {:8.0f} requests/s, {} connections\n",
                   round + 1, round % 2 == 0 ? "raw" : "Pb", requests / raw->seconds, raw->connections,
                   requests / through_pb->seconds, through_pb->connections);
    }
    if (best_pb.failed || best_raw.failed) {
        std::fprintf(stderr, "%d requests through Pb and %d through the raw client failed\n", best_pb.failed,
                     best_raw.failed);
        return 1;
    }

    double ratio = best_pb.seconds / best_raw.seconds;
    bool time_ok = ratio <= kTimeGoal;
    bool connections_ok = most_pb_connections <= static_cast<std::size_t>(in_flight);
    unsigned long long drops = fake.count().drops;
    fmt::print("best of {} rounds:\n", kRounds);
    fmt::print("raw async client: {:8.0f} requests/s, {} connections\n", requests / best_raw.seconds, best_raw.connections);
    fmt::print("Pb:               {:8.0f} requests/s, {} connections\n", requests / best_pb.seconds, best_pb.connections);
    fmt::print("Pb time / raw time: {:.2f} (goal: at most {:.1f}) {}\n", ratio, kTimeGoal, time_ok ? "ok" : "MISSED");
    fmt::print("connections opened by Pb: {} (goal: at most {}) {}\n", most_pb_connections, in_flight,
               connections_ok ? "ok" : "MISSED");
    fmt::print("handshakes the fake dropped: {}\n", drops);
    return time_ok && connections_ok ? 0 : 3;
}
