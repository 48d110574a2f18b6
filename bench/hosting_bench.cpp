// Hosted agents end to end: the built helper runs as a child process against the test kit's
// fake workspace in this process, with the compiled peer as Claude's adapter, at its own
// production timings. Three figures, each beside its goal:
//   - "Run my agents here" switched on (the PUT, then the job poll's recheck) to the host's
//     realtime registration, beside the same requests made back to back by this process
//     (goal: median within the floor's median + 500 ms);
//   - a message to its first streamed row, one new thread per round (goal: median under
//     1.8 s; one computer alone, so the claim waits no settle);
//   - the helper idle while it hosts the workspace, beside the same helper idle with the
//     switch off, in the same run (goals: at most 0.5 s more CPU a minute, at most 1 + 4 + 1
//     more threads for the one hosted workspace).
// Exits with 0 when every goal is met and 3 on a miss.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <unistd.h>

#include "common/json.hpp"
#include "common/proc_stream.hpp"
#include "src/agents.hpp"
#include "src/config.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/fake_workspace_hosting.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = vesparol_helper::agents;
namespace config = vesparol_helper::config;
namespace proc_stream = vesparol_common::proc_stream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesparol_common::json::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::HostingService;
using vesparol_testkit::Recorded;
using vesparol_testkit::TempHome;

struct Options {
    fs::path helper;
    fs::path peer;
    int rounds = 10;
    int idle_seconds = 60;
};

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return ready();
}

// User and system CPU time of a process, all its threads, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int thread_count(pid_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
    std::string key;
    while (in >> key) {
        if (key == "Threads:") {
            int n = 0;
            in >> n;
            return n;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return -1;
}

class Bench {
public:
    explicit Bench(Options options) : options_(std::move(options)), service_(ws_, /*agents_on=*/false) {
        ws_.serve_hosting();
        ws_.script_default("PUT", "/v1/helpers/self/manifest", Answer::json(Json::object()));
        ws_.script_default("GET", "/v1/users/me", Answer::json(Json{{"id", "a1"}}));
        ws_.script_default("POST", "/v1/ai/assistant/preamble", Answer::json(Json{{"preamble", "PRE"}}));
        ws_.script_default("POST", "/v1/boards/*/agents", Answer::json(Json::object()));
        ws_.script_default("POST", "/mcp", Answer::empty(401));
    }

    ~Bench() {
        if (helper_) {
            helper_->signal_group(SIGTERM);
            (void)helper_->wait();
        }
    }

    bool prepare() {
        config::Place place{home_.path(), home_.path() / "workspaces" / "acme"};
        config::Config paired;
        paired.workspace = ws_.address();
        paired.helper_id = "h-bench";
        paired.name = "Bench";
        paired.mode = "personal";
        paired.secret_store = "file";
        if (!place.save(paired) || !config::write_secret_file(place, "s3cret")) return false;
        agents::AgentsConfig linked;
        agents::linked_set(linked.linked, "claude", true);
        linked.programs.claude_acp = options_.peer.string();
        if (!agents::save(home_.path(), linked)) return false;
        return agents::write_tokens(home_.path(), {{ws_.address() + " a1", ws_.mint_token("a1")}}).has_value();
    }

    bool start_helper() {
        proc_stream::Options options;
        options.program = options_.helper;
        options.args = {"run"};
        options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + person_.path().string(),
                                               "VESPAROL_HELPER_HOME=" + home_.path().string(),
                                               "VESPAROL_HELPER_SECRET_STORE=file"};
        options.pipe_stdout = options.pipe_stderr = false;
        auto child = proc_stream::Child::start(options);
        if (!child) {
            std::fprintf(stderr, "could not start the helper: %s\n", child.error().c_str());
            return false;
        }
        helper_.emplace(std::move(*child));
        // Up once it polls for jobs.
        return wait_for([&] { return !ws_.requests("GET", HostingService::kNext).empty(); }, 30s);
    }

    pid_t pid() const { return helper_->pid(); }

    // The switch as the `agents` command sets it, then the poll's recheck.
    void switch_to(bool on) {
        httplib::Client client("127.0.0.1", ws_.port());
        client.Put(HostingService::kAgents, Json{{"on", on}}.dump(), "application/json");
        service_.ask_recheck();
    }

    std::size_t registrations() const { return ws_.requests("POST", "/api/realtime").size(); }
    fs::path lock() const { return agents::lock_path(person_.path() / ".vesparol" / "agent-host", ws_.address()); }

    // One switch-on: the time to the registration, and the floor of the same requests.
    std::optional<std::pair<double, double>> switch_on_round() {
        const std::size_t before = ws_.requests().size();
        const std::size_t registered = registrations();
        const auto asked = Clock::now();
        switch_to(true);
        if (!wait_for([&] { return registrations() > registered; }, 30s)) return std::nullopt;
        const auto all = ws_.requests();
        std::optional<Clock::time_point> at;
        std::vector<Recorded> made;
        for (std::size_t i = before; i < all.size(); ++i) {
            const Recorded& r = all[i];
            if (r.method == "PUT" && r.path == HostingService::kAgents) continue;  // ours
            // The job poll waits for work and the event stream stays open: neither is a step.
            if (r.path == HostingService::kNext || (r.method == "GET" && r.path == "/api/realtime")) continue;
            made.push_back(r);
            if (r.method == "POST" && r.path == "/api/realtime") {
                at = r.at;
                break;
            }
        }
        if (!at) return std::nullopt;
        return std::pair<double, double>{ms_of(*at - asked), floor_of(made)};
    }

    // The same requests made back to back over one connection, with the switch's PUT.
    double floor_of(const std::vector<Recorded>& made) {
        httplib::Client client("127.0.0.1", ws_.port());
        client.set_keep_alive(true);
        httplib::Headers none;
        const auto began = Clock::now();
        client.Put(HostingService::kAgents, Json{{"on", true}}.dump(), "application/json");
        for (const Recorded& r : made) {
            httplib::Headers headers;
            for (const auto& [name, value] : r.headers) {
                std::string lower = name;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                if (lower == "host" || lower == "content-length" || lower == "connection") continue;
                headers.emplace(name, value);
            }
            const std::string type = r.header("Content-Type").value_or("application/json");
            if (r.method == "GET")
                client.Get(r.target, headers);
            else if (r.method == "POST")
                client.Post(r.target, headers, r.body, type);
            else if (r.method == "PATCH")
                client.Patch(r.target, headers, r.body, type);
            else if (r.method == "PUT")
                client.Put(r.target, headers, r.body, type);
        }
        return ms_of(Clock::now() - began);
    }

    // Off, its lock gone, and the job poll asked again: the helper idles as a person finds it
    // when they turn the switch on. Without the last wait the next round's recheck would be
    // answered by the poll after the one that took this round's, which the runner sends a
    // whole poll round after that one, and the round would time the runner's pacing instead.
    bool switch_off_and_wait() {
        switch_to(false);
        if (!wait_for([&] { return !fs::exists(lock()); }, 30s)) return false;
        const auto off = Clock::now();
        return wait_for(
            [&] {
                const auto polls = ws_.requests("GET", HostingService::kNext);
                return !polls.empty() && polls.back().at > off;
            },
            30s);
    }

    // A message in a thread of its own to the first write of the answer's streamed text.
    std::optional<double> message_round(int n) {
        httplib::Client client("127.0.0.1", ws_.port());
        const std::string thread = "bench-t" + std::to_string(n);
        client.Post("/api/collections/ai_chat_sessions/records",
                    Json{{"id", thread}, {"user", "u1"}, {"backend", {{"kind", "acp"}, {"agent", "a1"}}}}.dump(),
                    "application/json");
        const std::size_t before = ws_.requests().size();
        const auto sent = Clock::now();
        client.Post("/api/collections/ai_chat_messages/records",
                    Json{{"session", thread}, {"role", "user"}, {"content", "hello"}, {"seq", 1}, {"extra", Json::object()}}
                        .dump(),
                    "application/json");
        std::optional<Clock::time_point> streamed;
        const bool seen = wait_for(
            [&] {
                const auto all = ws_.requests();
                for (std::size_t i = before; i < all.size(); ++i) {
                    const Recorded& r = all[i];
                    if (r.path.find("/api/collections/ai_chat_messages/records") != 0) continue;
                    if (r.method != "POST" && r.method != "PATCH") continue;
                    Json body = Json::parse(r.body, nullptr, false);
                    if (!body.is_object()) continue;
                    const bool answer = r.method == "PATCH" || body.value("role", "") == "assistant";
                    const Json& content = body.contains("content") ? body["content"] : Json();
                    if (answer && content.is_string() && content.get<std::string>().find("Hello") != std::string::npos) {
                        streamed = r.at;
                        return true;
                    }
                }
                return false;
            },
            30s);
        if (!seen) {
            // What the helper did instead, to look at.
            const auto all = ws_.requests();
            for (std::size_t i = before; i < all.size(); ++i)
                std::fprintf(stderr, "  %s %s %.200s\n", all[i].method.c_str(), all[i].target.c_str(), all[i].body.c_str());
            return std::nullopt;
        }
        // The turn ends before the next round starts.
        wait_for(
            [&] {
                for (const auto& row : ws_.records("ai_chat_messages"))
                    if (row.value("session", "") == thread && row.value("role", "") == "assistant" &&
                        !row["extra"].value("streaming", false))
                        return true;
                return false;
            },
            10s);
        return ms_of(*streamed - sent);
    }

    // CPU seconds and the highest thread count of the helper over `seconds` of idling.
    std::pair<double, int> idle(int seconds) {
        const double before = cpu_seconds(pid());
        int threads = thread_count(pid());
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            std::this_thread::sleep_for(500ms);
            threads = std::max(threads, thread_count(pid()));
        }
        return {cpu_seconds(pid()) - before, threads};
    }

private:
    Options options_;
    FakeWorkspace ws_;
    HostingService service_;
    TempHome home_, person_;
    std::optional<proc_stream::Child> helper_;
};

int run(const Options& options) {
    Bench bench(options);
    if (!bench.prepare()) {
        std::fprintf(stderr, "could not pair the bench's helper\n");
        return 1;
    }
    if (!bench.start_helper()) {
        std::fprintf(stderr, "the helper did not start polling\n");
        return 1;
    }
    int code = 0;

    std::printf("Switch on -> realtime registration, %d rounds ... ", options.rounds);
    std::fflush(stdout);
    std::vector<double> ons, floors;
    for (int round = 0; round < options.rounds; ++round) {
        auto one = bench.switch_on_round();
        if (!one) {
            std::printf("the host never registered\n");
            return 1;
        }
        ons.push_back(one->first);
        floors.push_back(one->second);
        if (!bench.switch_off_and_wait()) {
            std::printf("the host never stopped\n");
            return 1;
        }
    }
    const double on = median(ons), floor = median(floors);
    const bool on_met = on <= floor + 500;
    std::printf("median %.1f ms beside the same requests back to back %.1f ms (goal: within floor + 500 ms) %s\n", on,
                floor, on_met ? "ok" : "MISSED");
    if (!on_met) code = 3;

    const std::size_t registered = bench.registrations();
    bench.switch_to(true);
    // Messages go once the host follows the records.
    if (!wait_for([&] { return bench.registrations() > registered; }, 30s)) {
        std::printf("the host never started\n");
        return 1;
    }
    std::printf("Message -> first streamed row, %d rounds ... ", options.rounds);
    std::fflush(stdout);
    std::vector<double> rows;
    for (int round = 0; round < options.rounds; ++round) {
        auto one = bench.message_round(round);
        if (!one) {
            std::printf("no streamed row\n");
            return 1;
        }
        rows.push_back(*one);
    }
    const double row = median(rows);
    const bool row_met = row < 1800;
    std::printf("median %.1f ms, worst %.1f ms (goal: median under 1.8 s) %s\n", row,
                *std::max_element(rows.begin(), rows.end()), row_met ? "ok" : "MISSED");
    if (!row_met) code = 3;

    std::printf("Idle for %d s hosting, then %d s with the switch off ... ", options.idle_seconds, options.idle_seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(2s);
    const auto hosting = bench.idle(options.idle_seconds);
    if (!bench.switch_off_and_wait()) {
        std::printf("the host never stopped\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);
    const auto off = bench.idle(options.idle_seconds);
    const double per_minute = 60.0 / options.idle_seconds;
    const double more_cpu = (hosting.first - off.first) * per_minute;
    const int more_threads = hosting.second - off.second;
    const bool idle_met = more_cpu <= 0.5 && more_threads <= 1 + 4 + 1;
    std::printf("%.3f s more CPU a minute (%.3f s beside %.3f s), %d more threads (%d beside %d) "
                "(goals: at most 0.5 s, at most 6) %s\n",
                more_cpu, hosting.first * per_minute, off.first * per_minute, more_threads, hosting.second, off.second,
                idle_met ? "ok" : "MISSED");
    if (!idle_met) code = 3;
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--helper" && i + 1 < argc) {
            options.helper = argv[++i];
        } else if (arg == "--peer" && i + 1 < argc) {
            options.peer = argv[++i];
        } else if (arg == "--rounds" && i + 1 < argc) {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--idle-seconds" && i + 1 < argc) {
            options.idle_seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s --helper PATH --peer PATH [--rounds N] [--idle-seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (options.helper.empty() || options.peer.empty()) {
        std::fprintf(stderr, "usage: %s --helper PATH --peer PATH [--rounds N] [--idle-seconds S]\n", argv[0]);
        return 2;
    }
    return run(options);
}
