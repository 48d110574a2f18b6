// Session preparation's benchmark. Prints, each beside its goal: the median time to prepare
// and open a chat's session (the agent's stored token checked and taken, the tool server
// answering 401, a session opened on a resident compiled peer) beside its floor, the same
// two HTTP requests (the POST with the probe's headers and body) and one bare "session/new"
// on the same connection made back to back in the same run; and the median `preamble_request` of a chat whose working-folder probe
// measures about 20 KiB and must be trimmed. Exits 0 when every goal is met, 3 when one is
// missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/setup/session.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace http = vesparol_common::http;
namespace pb = vesparol_agent_host::pb;
namespace rt = vesparol_agent_host::rt;
namespace session = vesparol_agent_host::session;
namespace setup = vesparol_agent_host::setup;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = vesparol_common::json::Json;
using vesparol_testkit::block_on;

// The fake environment's stored token and the floor's Authorization header are both built from
// this one value, so they can't drift apart.
constexpr std::string_view kToken = "vp_benchagenttoken";

// The duration is held in a double, so 1,500 microseconds gives 1.5 and not a truncated 1. The
// preamble figure needs that fraction, because main multiplies this result by 1000 to show
// microseconds.
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Works on its own copy, so the caller's samples keep their order. With an even count it takes the
// upper of the two middle values: for 200 rounds that is index 100, the 101st smallest. No samples
// gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Ends the process with 1, which keeps a broken run apart from a usage error (2) and a missed goal
// (3). Coroutines call it directly, so a failed step never hands back a time that would enter the
// median.
[[noreturn]] void fail(std::string_view what, std::string_view why) {
    std::fprintf(stderr, "%.*s failed: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
                 why.data());
    std::exit(1);
}

// One round of the measured side. The preparation and the request are taken by value, so the
// coroutine's frame owns them across its suspensions while the two setup calls work from them.
rt::Task<double> timed_open(setup::Preparation prep, setup::SessionRequest request) {
    auto start = Clock::now();
    auto checking = setup::ensure_identity_token(prep, request.agent);
    if (auto checked = co_await std::move(checking); !checked) fail("ensure_identity_token", checked.error());
    auto opening = setup::open_session(prep, request);
    auto opened = co_await std::move(opening);
    // The clock is read before the result is checked and before the session is closed, so neither
    // is part of the figure.
    double ms = ms_since(start);
    if (!opened) fail("open_session", opened.error());
    // Each round closes the session it opened, so sessions don't pile up in the manager and later
    // rounds start from the same state as earlier ones. The outcome of the close is not looked at.
    auto closing = prep.manager->close_session((*opened)["session_id"].get<std::string>());
    co_await std::move(closing);
    co_return ms;
}

// The tool probe's body, as the preparation sends it.
constexpr std::string_view kProbeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},)"
    R"("clientInfo":{"name":"vesparol-agent-host","version":"0.1.0"}}})";

// What the preparation's two requests and its session/new cost without it: the POST carries
// the probe's headers and body, so that the two sides send the same bytes.
rt::Task<double> timed_floor(std::string address, std::shared_ptr<agent::runtime::Runtime> connection, std::string cwd) {
    // The clock starts before the clients are built, so their construction counts in the floor.
    auto start = Clock::now();
    auto executor = co_await rt::asio::this_coro::executor;
    // The two requests go one after the other, the GET to /v1/users/me and then the POST to /mcp,
    // and each gets its own client.
    for (std::string_view method : {"GET", "POST"}) {
        auto client = rt::http::client(executor, http::Settings{});
        if (!client) fail("the floor's client", client.error());
        http::Request request;
        request.method = std::string(method);
        request.url = address + (method == "GET" ? "/v1/users/me" : "/mcp");
        request.headers.push_back({"Authorization", "Bearer " + std::string(kToken), true});
        if (method == "POST") {
            request.headers.push_back({"Accept", "application/json, text/event-stream"});
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = std::string(kProbeBody);
        }
        // Only an error result ends the run. The fake answers the POST with 401, and that has to
        // arrive here as an ordinary answer, since the status is not examined.
        auto sending = rt::http::send(std::move(*client), std::move(request));
        if (auto answer = co_await std::move(sending); !answer) fail("the floor's request", answer.error().message);
    }
    // A bare session: a working folder and an empty list of tool servers.
    Json params = Json::object();
    params["cwd"] = cwd;
    params["mcpServers"] = Json::array();
    // Asked on the connection itself and not through the manager, so what the manager adds around
    // a session is in the measured figure but not in the floor.
    auto asking = connection->request("session/new", std::move(params), std::chrono::seconds(120));
    if (auto answer = co_await std::move(asking); !answer) fail("session/new", answer.error());
    co_return ms_since(start);
}

// Finds the connection that the manager already holds for a key, and gives null when there is
// none. It starts nothing, so it is of use only after the warm-up rounds have brought the adapter
// up.
rt::Task<std::shared_ptr<agent::runtime::Runtime>> connection_of(std::shared_ptr<agent::AgentManager> manager,
                                                                 agent::RuntimeKey key) {
    // The iterator is used only while this lock is held. The shared pointer is copied out before
    // the lock goes, so the caller can keep the connection afterwards.
    auto lock = co_await manager->lock_state();
    auto found = lock->connections.find(key);
    co_return found == lock->connections.end() ? nullptr : found->second.runtime;
}

// A probe of about 20 KiB as measured, most of it in servers and stacks.
Json big_probe() {
    // The title used for the servers below contains an em dash, three bytes in UTF-8, so the probe
    // is not pure ASCII.
    Json probe = {{"cwd", "/Users/someone/code/app"}, {"kind", "repo"}};
    probe["git"] = {{"branch", "main"}, {"dirty", true}, {"ahead", 2}, {"remote", "git@github.com:acme/app.git"}};
    Json stacks = Json::array();
    for (int i = 0; i < 60; ++i) stacks.push_back(fmt::format("stack-{}-with-a-longer-name", i));
    probe["stacks"] = std::move(stacks);
    probe["servers"] = Json::array();
    // The whole probe is measured again after every added server, and the loop stops at the first
    // length of 20,480 or more. The result can therefore pass 20 KiB by at most what one entry
    // adds. The port doubles as the counter, which makes each entry's port and URL different. This
    // is slow for its size, but it runs once, outside any timing.
    for (int port = 3000; setup::server_json_len(probe) < 20 * 1024; ++port)
        probe["servers"].push_back({{"port", port}, {"url", fmt::format("http://127.0.0.1:{}/", port)},
                                    {"status", 200}, {"title", "Dev server \xE2\x80\x94 app"},
                                    {"command", "node ./node_modules/.bin/vite --port 3000 --host 127.0.0.1"}});
    return probe;
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    std::string peer;
    int rounds = 200;
    int preamble_runs = 20000;
    // Flags are read in pairs. An unknown flag is skipped together with its value, and a last flag
    // without a value is ignored. Text that is not a number reads as 0 and is then raised to the
    // minimum, so "--rounds x" runs 10 rounds.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--peer") peer = argv[i + 1];
        else if (flag == "--rounds") rounds = std::max(10, std::atoi(argv[i + 1]));
        else if (flag == "--preamble-runs") preamble_runs = std::max(100, std::atoi(argv[i + 1]));
    }
    if (peer.empty()) {
        std::fprintf(stderr, "usage: prepare_bench --peer PATH [--rounds N] [--preamble-runs N]\n");
        return 2;
    }

    // Both sides talk to this one fake, so the keep-alive setting applies to them equally.
    vesparol_testkit::FakeWorkspace ws(vesparol_testkit::FakeWorkspace::Options{.keep_alive = false});
    // The id answered here is the agent named in the request and the one the token is stored
    // under; the three must stay the same.
    ws.script_default("GET", "/v1/users/me", vesparol_testkit::Answer::json({{"id", "a1"}}));
    ws.script_default("POST", "/mcp", vesparol_testkit::Answer::empty(401));
    vesparol_testkit::TempHome data;

    rt::Runtime runtime;
    // Nothing reads the events, but the receiving end stays in scope until main returns, so the
    // channel keeps both its ends while the manager runs.
    auto [events, received] = rt::channel<agent::AgentEvent>();
    auto options = agent::ManagerOptions::standard(data.path());
    options.log = [](std::string_view) {};
    auto manager = agent::AgentManager::create(runtime, events, data.path(), options);
    // Only the second place is filled, and the key below is for "codex", so the sessions of this
    // run reach the peer.
    manager->set_adapter_overrides("", peer, "", "", "");
    const auto key = agent::RuntimeKey::of("codex", "", "");

    auto env = std::make_shared<vesparol_testkit::FakeHostEnv>();
    vesparol_agent_host::env::HostSettings settings;
    settings.workspace = ws.address();
    env->set_settings(settings);
    // Stored under the workspace's address and the agent's id. The settings and the request have
    // to name the same two for the token to be found.
    env->put_token(ws.address(), "a1", std::string(kToken));
    auto source = vesparol_testkit::FakeSessionSource::minting(ws, "u1");
    auto client = block_on(runtime, pb::Pb::connect(ws.address(), source));
    if (!client) fail("the backend client", client.error());
    setup::Preparation prep{manager, *client, env, {}, [](std::string_view) {}, {}};
    setup::SessionRequest request;
    request.agent = "a1";
    request.key = key;

    // Warm-up: the adapter starts and first-use allocations are made.
    for (int i = 0; i < 10; ++i) block_on(runtime, timed_open(prep, request));
    // Has to come after the warm-up, which starts the adapter. A null result means that the
    // connection did not outlive its closed sessions, and then the floor could not share it with
    // the measured side.
    auto connection = block_on(runtime, connection_of(manager, key));
    if (!connection) fail("the resident adapter", "not resident");
    // The floor's sessions get a folder of their own, made before its path is sent to the peer.
    auto scratch = data.path() / "floor";
    fs::create_directories(scratch);

    std::vector<double> open_ms;
    std::vector<double> floor_ms;
    // The two sides take turns within one loop, so a machine that slows down or speeds up during
    // the run affects both medians alike.
    for (int i = 0; i < rounds; ++i) {
        floor_ms.push_back(block_on(runtime, timed_floor(ws.address(), connection, scratch.string())));
        open_ms.push_back(block_on(runtime, timed_open(prep, request)));
    }
    // The preamble loop below needs no session, so the manager is shut down before it starts.
    block_on(runtime, manager->shutdown());

    session::SessionState chat;
    chat.agent_id = "a1";
    chat.board_id = "b1";
    chat.purpose = "chat";
    chat.surface = {{"timezone", "Europe/Paris"}, {"chips", true}, {"list_columns", {{"due", true}}}};
    const Json runtime_description = {{"brand", "codex"}, {"model", ""}, {"effort", ""}, {"computer", "m1"}};
    const std::optional<Json> probe = big_probe();
    // The length before trimming, kept only to be printed beside the length that was sent.
    const auto probe_len = setup::server_json_len(*probe);
    std::vector<double> preamble_us;
    std::size_t sent_len = 0;
    for (int i = 0; i < preamble_runs; ++i) {
        auto start = Clock::now();
        auto body = setup::preamble_request(chat, "en", probe, runtime_description);
        // A call takes well under a millisecond when the goal is met, so the time is turned into
        // microseconds: 0.05 ms becomes 50.
        preamble_us.push_back(ms_since(start) * 1000.0);
        // Measured after the clock was read, so it costs the figure nothing. The input is the same
        // in every run, so the last run's length stands for them all.
        sent_len = setup::server_json_len(body["probe"]);
    }

    double open_median = median(open_ms);
    double floor_median = median(floor_ms);
    double preamble_median = median(preamble_us);
    // The limit is relative and includes its end: with a floor of 2.0 ms, a median of 2.6 ms still
    // passes.
    bool open_ok = open_median <= floor_median * 1.3;
    // Speed alone is not enough. The body must also carry a probe of some length that fits the
    // limit, so a fast call that skipped the trimming would count as missed.
    bool preamble_ok = preamble_median < 100.0 && sent_len > 0 && sent_len <= setup::kProbeLimit;
    std::printf("open a chat's session (token check, tool probe, session/new), median of %d: %.3f ms "
                "(floor, the same two requests and a bare session/new: %.3f ms)   (goal: within 1.3 times the floor)  %s\n",
                rounds, open_median, floor_median, verdict(open_ok).c_str());
    std::printf("preamble_request with a probe of %zu measured characters cut to %zu, median of %d: %.1f us   "
                "(goal: under 100 us)  %s\n",
                probe_len, sent_len, preamble_runs, preamble_median, verdict(preamble_ok).c_str());
    // Comes after the last block_on, since each of those needs the runtime running.
    runtime.stop();
    return open_ok && preamble_ok ? 0 : 3;
}
