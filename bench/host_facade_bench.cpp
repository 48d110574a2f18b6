// The workspace facade's benchmark, against the fake workspace in a child process.
//
// Staging: 100 MiB staged through `stage_download` (streamed into a private temporary,
// renamed into place), beside the floor: the same bytes read through `rt::http::stream`
// with the same client into a plain file. Goals: staging takes at most 1.3 times the
// floor's time, and the process's peak resident size grows by less than 8 MiB while it
// stages. Best of three rounds, taken in turns.
//
// Presence: the CPU time of one publication against a 7,800-byte map of 15 computers (the
// store parses the map on a read and dumps it on a write, as the backend's answers cost),
// beside the floor: one parse and one compact dump of that map. Goals: at most 5 times the
// floor, and under 1 ms.
//
// Prints each figure beside its goal with "ok" or "MISSED"; exits 3 when a goal is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host/presence.hpp"
#include "agent-host/src/host/staging.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_workspace.hpp"
#include "child_fake.hpp"

namespace fs = std::filesystem;
namespace http = vesparol_common::http;
namespace host = vesparol_agent_host::host;
namespace pb = vesparol_agent_host::pb;
namespace presence = vesparol_agent_host::presence;
namespace rt = vesparol_agent_host::rt;
using presence::Json;

namespace {

constexpr std::uint64_t kBytes = 104'857'600;
constexpr double kTimeGoal = 1.3;
constexpr double kMemoryGoalMiB = 8.0;
constexpr double kPublishGoal = 5.0;
constexpr double kPublishLimitMs = 1.0;
constexpr int kRounds = 3;
constexpr int kPublishes = 2000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

// Starts the peak resident size afresh at the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The backend client's HTTP settings, on the run time's engine.
rt::Task<std::optional<http::AsyncClient>> make_client() {
    auto executor = co_await rt::asio::this_coro::executor;
    auto made = pb::client(executor, pb::Timings{});
    if (!made) co_return std::nullopt;
    co_return std::move(*made);
}

// The floor: the same stream into a plain file, no checks.
rt::Task<bool> plain_copy(http::AsyncClient client, std::string url, fs::path file) {
    http::Request request;
    request.url = url;
    request.headers.push_back(http::Header{"Authorization", "token", true});
    auto opening = rt::http::stream(client, std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened || !opened->head().success()) co_return false;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) co_return false;
    std::uint64_t total = 0;
    bool good = true;
    for (;;) {
        auto next = opened->next();
        auto piece = co_await std::move(next);
        if (!piece) {
            good = false;
            break;
        }
        if (!*piece) break;
        total += (*piece)->size();
        if (::write(fd, (*piece)->data(), (*piece)->size()) != static_cast<ssize_t>((*piece)->size())) {
            good = false;
            break;
        }
    }
    ::close(fd);
    co_return good && total == kBytes;
}

// A store that costs what the backend's answers cost: a parse on a read, a dump on a write;
// a read gives what was written last.
class TextStore final : public presence::PresenceStore {
public:
    explicit TextStore(std::string text) : text_(std::move(text)) {}
    rt::Task<std::expected<std::pair<std::string, Json>, pb::PbError>> read() override {
        co_return std::pair<std::string, Json>("p1", Json::parse(text_));
    }
    rt::Task<std::expected<void, pb::PbError>> write(std::string, Json map) override {
        text_ = vesparol_common::json::compact(map);
        co_return std::expected<void, pb::PbError>{};
    }

private:
    std::string text_;
};

Json publish_models() { return Json{{"claude", {"opus", "sonnet", "haiku"}}, {"codex", {"gpt-5", "o3"}}}; }

const char* kStatus = R"({"clis":{"claude":true,"codex":true},"vendor_auth":{"claude":true,"codex":true},
    "brands":{"claude":true,"codex":true},"linked":{"claude":true,"codex":true},
    "accounts":{"claude":"ada@example.com","codex":"ada@example.com"},
    "away":{"autostart":false,"keeps_running":true,"keep_awake":true,"holding":false}})";

// 15 computers, this one among them, of 7,800 bytes once this computer's entry is in.
Json peer_map(std::int64_t now) {
    Json map = Json::object();
    for (int i = 0; i < 15; ++i) {
        std::string device = fmt::format("c{:016x}", i);
        map[device] = presence::entry(fmt::format("C{}", i), device, {"helper", fmt::format("h{}", i)}, now - i * 1000,
                                      Json::parse(kStatus), Json::object(), Json::object());
    }
    // This computer's own entry grows by its model lists: its peers' names take up the rest.
    const std::size_t own_models = vesparol_common::json::compact(publish_models()).size() - 2;
    for (int i = 1; vesparol_common::json::compact(map).size() + own_models < 7'800; i = i % 14 + 1) {
        Json& machine = map[fmt::format("c{:016x}", i)]["machine"];
        machine = machine.get<std::string>() + "x";
    }
    return map;
}

rt::Task<void> publish_many(std::shared_ptr<presence::Presence> published, int times) {
    Json models = publish_models();
    for (int i = 0; i < times; ++i) {
        auto publishing = published->publish(Json::parse(kStatus), models, Json::object());
        (void)co_await std::move(publishing);
    }
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main() {
    vesparol_bench::ChildFake fake;
    if (!fake.start([](vesparol_testkit::FakeWorkspace& ws) {
            ws.serve_files({.size = kBytes});
            return std::string();
        })) {
        std::fprintf(stderr, "the fake workspace did not start\n");
        return 1;
    }
    const std::string url = fmt::format("http://127.0.0.1:{}/api/files/c/r1/x", fake.port());
    rt::Runtime runtime;
    std::optional<http::AsyncClient> made = vesparol_testkit::block_on(runtime, make_client());
    if (!made) {
        std::fprintf(stderr, "no HTTP client\n");
        return 1;
    }
    http::AsyncClient client = *made;
    const fs::path folder = fs::temp_directory_path() / fmt::format("vesparol-host-bench-{}", ::getpid());
    fs::create_directories(folder);

    double best_stage = 1e9, best_floor = 1e9, worst_growth = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        if (!vesparol_testkit::block_on(runtime, plain_copy(client, url, folder / "plain.bin"))) {
            std::fprintf(stderr, "the plain copy failed\n");
            return 1;
        }
        best_floor = std::min(best_floor, seconds_since(start));
        fs::remove(folder / "plain.bin");

        reset_peak();
        const long before = status_kib("VmRSS");
        start = Clock::now();
        auto staged = vesparol_testkit::block_on(
            runtime, host::stage_download(host::Download{client, url, "token"}, folder, "staged.bin",
                                          std::chrono::seconds(120), kBytes));
        const double took = seconds_since(start);
        const long peak = status_kib("VmHWM");
        if (!staged) {
            std::fprintf(stderr, "staging failed: %s\n", staged.error().c_str());
            return 1;
        }
        best_stage = std::min(best_stage, took);
        worst_growth = std::max(worst_growth, static_cast<double>(peak - before) / 1024.0);
        fs::remove_all(folder / "attachments");
    }
    fs::remove_all(folder);

    // Presence.
    const std::int64_t now = presence::now_ms();
    const std::string text = vesparol_common::json::compact(peer_map(now));
    double cpu = cpu_seconds();
    std::size_t sink = 0;
    for (int i = 0; i < kPublishes; ++i) sink += vesparol_common::json::compact(Json::parse(text)).size();
    const double floor_ms = (cpu_seconds() - cpu) * 1000.0 / kPublishes;

    auto virtual_now = std::make_shared<std::atomic<std::int64_t>>(0);
    presence::Clocks clocks;
    clocks.wall = [] { return presence::now_ms(); };
    // Every publication finds its last write 31 s old, so each one writes.
    clocks.monotonic = [virtual_now] {
        return Clock::time_point(std::chrono::seconds(virtual_now->fetch_add(31)));
    };
    auto published = presence::Presence::make(std::make_shared<TextStore>(text), "c0000000000000000", "C0",
                                              {"helper", "h0"}, {}, clocks);
    vesparol_testkit::block_on(runtime, publish_many(published, 50));  // warm
    cpu = cpu_seconds();
    vesparol_testkit::block_on(runtime, publish_many(published, kPublishes));
    const double publish_ms = (cpu_seconds() - cpu) * 1000.0 / kPublishes;
    const std::size_t published_size =
        vesparol_common::json::compact(vesparol_testkit::block_on(runtime, published->read(true))).size();

    const double ratio = best_stage / best_floor;
    const double publish_ratio = publish_ms / floor_ms;
    const bool stage_ok = ratio <= kTimeGoal;
    const bool memory_ok = worst_growth < kMemoryGoalMiB;
    const bool publish_ok = publish_ratio <= kPublishGoal;
    const bool publish_limit_ok = publish_ms < kPublishLimitMs;
    std::printf("staging 100 MiB:        %.3f s, plain stream to a file %.3f s: %.2fx (goal <= %.1fx) %s\n", best_stage,
                best_floor, ratio, kTimeGoal, verdict(stage_ok).c_str());
    std::printf("peak resident growth:   %.2f MiB while staging (goal < %.0f MiB) %s\n", worst_growth, kMemoryGoalMiB,
                verdict(memory_ok).c_str());
    std::printf("presence publish CPU:   %.4f ms, one parse and dump of the %zu-byte map (%zu written) %.4f ms: %.2fx (goal <= %.0fx) %s\n",
                publish_ms, text.size(), published_size, floor_ms, publish_ratio, kPublishGoal, verdict(publish_ok).c_str());
    std::printf("presence publish CPU:   %.4f ms (goal < %.0f ms) %s\n", publish_ms, kPublishLimitMs,
                verdict(publish_limit_ok).c_str());
    if (sink == 0) std::printf("\n");
    return stage_ok && memory_ok && publish_ok && publish_limit_ok ? 0 : 3;
}
