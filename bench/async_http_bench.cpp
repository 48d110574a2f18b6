// The asynchronous HTTP client against a fake workspace in a child process on this machine:
// 2,000 GETs with 16 in flight, beside the same GETs made by `curl --parallel` as the floor.
// Prints requests per second and connections opened for both, each figure beside its goal,
// and exits with 0 when every goal is met and 3 when one is missed.

#include <chrono>
#include <cstdio>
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

namespace asio = boost::asio;
namespace http = vesparol_agent_host::rt::http;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;

namespace {

constexpr int kRequests = 2000;
constexpr int kInFlight = 16;

// The fake's side of the pipes: answers "count" with the connections the requests since the
// last count came on, and ends at "quit".
[[noreturn]] void serve(int commands, int answers) {
    vesparol_testkit::FakeWorkspace ws(vesparol_testkit::FakeWorkspace::Options{.keep_alive = true});
    ws.script_default("GET", "/n/*", vesparol_testkit::Answer::text(200, R"({"ok":true})", "application/json"));
    std::string line = fmt::format("{}\n", ws.port());
    (void)::write(answers, line.data(), line.size());
    FILE* in = ::fdopen(commands, "r");
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
        if (std::string(buffer) != "count\n") break;
        std::set<int> ports;
        std::size_t seen = 0;
        for (const auto& r : ws.requests()) {
            ports.insert(r.remote_port);
            ++seen;
        }
        ws.clear_requests();
        line = fmt::format("{} {}\n", seen, ports.size());
        (void)::write(answers, line.data(), line.size());
    }
    std::_Exit(0);
}

struct Fake {
    pid_t pid = -1;
    FILE* answers = nullptr;
    int commands = -1;
    int port = 0;

    // Requests and connections since the last look.
    std::pair<int, int> count() {
        (void)::write(commands, "count\n", 6);
        int requests = 0, connections = 0;
        if (std::fscanf(answers, "%d %d", &requests, &connections) != 2) return {0, 0};
        return {requests, connections};
    }
    ~Fake() {
        if (commands >= 0) {
            (void)::write(commands, "quit\n", 5);
            ::close(commands);
        }
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

rt::Task<void> worker(http::AsyncClient client, std::string base, int count, int* failures) {
    for (int i = 0; i < count; ++i) {
        http::Request request{"GET", fmt::format("{}/n/{}", base, i)};
        auto answer = co_await http::send(client, std::move(request));
        if (!answer || answer->status != 200) ++*failures;
    }
}

double async_client(const std::string& base, int* failures) {
    auto client = http::AsyncClient::create({"VesparolBench/1.0", 10s, 30s});
    if (!client) {
        fmt::print(stderr, "could not make the client: {}\n", client.error());
        std::exit(1);
    }
    asio::io_context context;
    auto started = std::chrono::steady_clock::now();
    for (int w = 0; w < kInFlight; ++w)
        asio::co_spawn(context, worker(*client, base, kRequests / kInFlight, failures), asio::detached);
    context.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double curl_floor(const std::string& base, const std::string& folder) {
    std::string config;
    for (int i = 0; i < kRequests; ++i) config += fmt::format("url = \"{}/n/{}\"\noutput = \"/dev/null\"\n", base, i);
    const std::string path = folder + "/urls.conf";
    if (!vesparol_common::files::write_atomic(path, config)) std::exit(1);
    vesparol_common::proc::Command command;
    command.program = "curl";
    command.args = {"--silent", "--parallel", "--parallel-max", std::to_string(kInFlight), "--config", path};
    command.env = {"PATH=/usr/bin:/bin"};
    command.timeout = 120s;
    auto started = std::chrono::steady_clock::now();
    auto output = vesparol_common::proc::run(command);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!output || output->exit_code != 0) {
        fmt::print(stderr, "curl failed: {}\n", output ? output->err : output.error().text());
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    int to_fake[2], from_fake[2];
    if (::pipe(to_fake) != 0 || ::pipe(from_fake) != 0) return 1;
    Fake fake;
    // Forked before any thread of this process starts.
    fake.pid = ::fork();
    if (fake.pid == 0) {
        ::close(to_fake[1]);
        ::close(from_fake[0]);
        serve(to_fake[0], from_fake[1]);
    }
    ::close(to_fake[0]);
    ::close(from_fake[1]);
    fake.commands = to_fake[1];
    fake.answers = ::fdopen(from_fake[0], "r");
    if (std::fscanf(fake.answers, "%d", &fake.port) != 1) return 1;
    const std::string base = fmt::format("http://127.0.0.1:{}", fake.port);

    const double floor_seconds = curl_floor(base, folder);
    auto [floor_requests, floor_connections] = fake.count();
    int failures = 0;
    const double seconds = async_client(base, &failures);
    auto [requests, connections] = fake.count();

    const double floor_rate = floor_requests / floor_seconds;
    const double rate = requests / seconds;
    const bool fast = rate >= floor_rate && failures == 0 && requests == kRequests;
    const bool few = connections <= kInFlight;
    fmt::print("floor, curl --parallel:  {} GETs, {:.0f} requests/s, {} connections\n", floor_requests, floor_rate,
               floor_connections);
    fmt::print("async client:            {} GETs ({} failed), {:.0f} requests/s (goal: at least {:.0f})  {}\n",
               requests, failures, rate, floor_rate, fast ? "ok" : "MISSED");
    fmt::print("connections opened:      {} (goal: at most {})  {}\n", connections, kInFlight, few ? "ok" : "MISSED");
    return fast && few ? 0 : 3;
}
