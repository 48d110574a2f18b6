// The session opener's benchmark. Prints, each beside its goal: the median and 95th
// percentile of a warm chat open (adapter resident, token valid, board joined) beside its
// floor, the same requests (agent list, token check, preamble, tool-server probe) and one
// "session/new" and "session/set_mode" made back to back by the raw clients; a task open
// that reuses its worktree beside its floor, the same requests and the same worktree work
// run back to back; and the resident memory gained over 1,000 opens and closes. Exits 0 when
// every goal is met, 3 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/setup/opener.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/git_repo.hpp"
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
using vesparol_testkit::Answer;
using vesparol_testkit::block_on;

// Both sides use this token: the host environment holds it for agent a1, and the floor sends it as
// its bearer header.
constexpr std::string_view kToken = "vp_benchagenttoken";

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Works on its own copy, so sorting leaves the caller's samples in the order they were taken. An
// empty set gives 0.
double percentile(std::vector<double> values, double at) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The index is the fraction times the count, cut to a whole number: 200 samples give index 100
    // for 0.5, the upper of the two middle values, and 190 for 0.95. The clamp keeps a fraction of
    // 1.0 on the last value instead of one past it.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(at * static_cast<double>(values.size())))];
}

// Ends the whole process with 1, which callers can tell from 2 for bad arguments and 3 for a
// missed goal. The views carry no terminating zero, so their lengths are passed to the format.
[[noreturn]] void fail(std::string_view what, std::string_view why) {
    std::fprintf(stderr, "%.*s failed: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
                 why.data());
    std::exit(1);
}

// The second field of statm is the resident size in pages, so 2560 pages of 4096 bytes come to 10
// MiB. If the file can't be read the result is 0.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The working-folder probe answers at once: its own cost is the probe's benchmark.
rt::Task<Json> instant_probe(fs::path folder, std::string kind) { co_return Json{{"cwd", folder.string()}, {"kind", kind}}; }

// The manager and the id are taken by value because a coroutine's frame must own what it uses
// after it suspends.
rt::Task<void> close(std::shared_ptr<agent::AgentManager> manager, std::string id) {
    auto closing = manager->close_session(std::move(id));
    co_await std::move(closing);
}

// Gives back just the session id, which is all that close() needs. A failed open ends the run, so
// no timing of a failure reaches the samples. The snapshot is a by-value parameter and so lives in
// the frame until the open has finished.
rt::Task<std::string> open_id(std::shared_ptr<setup::AgentOpener> opener, session::SessionState snapshot) {
    auto opening = opener->open(snapshot, {});
    auto opened = co_await std::move(opening);
    if (!opened) fail("open", opened.error().message);
    co_return opened->session_id;
}

// The open's requests and its two agent calls without the opener, each request as
// (method, path).
rt::Task<double> timed_floor(std::string address, std::vector<std::pair<std::string, std::string>> requests,
                             std::shared_ptr<agent::runtime::Runtime> connection, std::string cwd) {
    // The clock starts inside the coroutine, so the building of each client counts towards the
    // floor as well as the requests.
    auto start = Clock::now();
    auto executor = co_await rt::asio::this_coro::executor;
    for (const auto& [method, path] : requests) {
        // A new client for each request: send() takes it over by move, so it can't serve the next
        // one.
        auto client = rt::http::client(executor, http::Settings{});
        if (!client) fail("the floor's client", client.error());
        http::Request request;
        request.method = method;
        request.url = address + path;
        request.headers.push_back({"Authorization", "Bearer " + std::string(kToken), true});
        if (method == "POST") {
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = R"({"purpose":"chat"})";
        }
        auto sending = rt::http::send(std::move(*client), std::move(request));
        // A failure here means that no answer came back. The status isn't looked at, because the
        // tool-server probe is scripted to answer 401 and that is the expected course.
        if (auto answer = co_await std::move(sending); !answer) fail("the floor's request", answer.error().message);
    }
    Json params = {{"cwd", cwd}, {"mcpServers", Json::array()}};
    auto asking = connection->request("session/new", std::move(params), std::chrono::seconds(120));
    auto answer = co_await std::move(asking);
    if (!answer) fail("session/new", answer.error());
    // The mode call names the session that "session/new" has just returned, so these two calls
    // can't overlap or change places.
    Json mode = {{"sessionId", (*answer)["sessionId"]}, {"modeId", "read-only"}};
    auto setting = connection->request("session/set_mode", std::move(mode), std::chrono::seconds(120));
    if (auto set = co_await std::move(setting); !set) fail("session/set_mode", set.error());
    co_return ms_since(start);
}

// Looks the adapter up under the manager's state lock and returns a shared pointer, so the runtime
// stays usable once the lock is released at the end of the coroutine. Null means that no
// connection is held for the key.
rt::Task<std::shared_ptr<agent::runtime::Runtime>> connection_of(std::shared_ptr<agent::AgentManager> manager,
                                                                 agent::RuntimeKey key) {
    auto lock = co_await manager->lock_state();
    auto found = lock->connections.find(key);
    co_return found == lock->connections.end() ? nullptr : found->second.runtime;
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    std::string peer;
    int rounds = 200;
    int cycles = 1000;
    // Flags are read in pairs, so a last flag without its value is ignored, and an unknown flag is
    // skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--peer") peer = argv[i + 1];
        else if (flag == "--rounds") rounds = std::max(10, std::atoi(argv[i + 1]));
        else if (flag == "--cycles") cycles = std::max(10, std::atoi(argv[i + 1]));
    }
    if (peer.empty()) {
        std::fprintf(stderr, "usage: opener_bench --peer PATH [--rounds N] [--cycles N]\n");
        return 2;
    }

    // Set before the first git command, so that the system's and the user's own git settings can't
    // change the worktree work being timed.
    vesparol_testkit::ScopedEnv git_env;
    git_env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
    vesparol_testkit::TempHome data;
    vesparol_testkit::TempHome code;
    const fs::path repo = fs::canonical(code.path()) / "app";
    vesparol_testkit::GitRepo::init(repo);

    vesparol_testkit::FakeWorkspace ws(vesparol_testkit::FakeWorkspace::Options{.keep_alive = false});
    // The agent's id and brand match the chat snapshot below, which asks for a1 on codex.
    ws.script_default("GET", "/api/user/agents",
                      Answer::json({{"agents", Json::array({{{"id", "a1"}, {"agent_acp_brands", {"codex"}}}})}}));
    ws.script_default("GET", "/v1/users/me", Answer::json({{"id", "a1"}}));
    ws.script_default("POST", "/v1/boards/*/agents", Answer::json(Json::object()));
    ws.script_default("POST", "/mcp", Answer::empty(401));
    // The task answer names key t1 and branch task/t1, the same pair that the floor hands to
    // task_worktree, so both sides work on one worktree.
    ws.script_default("POST", "/v1/ai/assistant/preamble", [](const vesparol_testkit::Recorded& request) {
        Json body = request.json();
        if (body.value("purpose", "") != "task") return Answer::json({{"preamble", "You are in a chat."}});
        return Answer::json({{"preamble", "Next task."}, {"task", {{"key", "t1"}, {"branch", "task/t1"}}}});
    });
    ws.script_default("GET", "/api/collections/settings/records", Answer::json({{"items", Json::array()}}));

    rt::Runtime runtime;
    auto [events, received] = rt::channel<agent::AgentEvent>();
    auto options = agent::ManagerOptions::standard(data.path());
    options.log = [](std::string_view) {};
    auto manager = agent::AgentManager::create(runtime, events, data.path(), options);
    // Used after the warm-up to find the adapter that the opens started. It has to equal the key
    // under which the manager keeps that connection, or the run stops there.
    const auto key = agent::RuntimeKey::of("codex", "", "");

    auto env = std::make_shared<vesparol_testkit::FakeHostEnv>();
    vesparol_agent_host::env::HostSettings settings;
    settings.workspace = ws.address();
    settings.linked.codex = true;
    settings.bins.codex_acp = peer;
    env->set_settings(settings);
    env->put_token(ws.address(), "a1", std::string(kToken));
    auto source = vesparol_testkit::FakeSessionSource::minting(ws, "u1");
    auto client = block_on(runtime, pb::Pb::connect(ws.address(), source));
    if (!client) fail("the backend client", client.error());
    setup::OpenerOptions opener_options;
    opener_options.log = [](std::string_view) {};
    opener_options.probe = instant_probe;
    auto opener = setup::AgentOpener::create(manager, *client, env, opener_options);

    session::SessionState chat;
    chat.agent_id = "a1";
    chat.board_id = "b1";
    chat.brand = "codex";
    chat.purpose = "chat";
    // The task starts as a copy of the chat, so both use the same agent, board and adapter and
    // differ in card, purpose and folder.
    session::SessionState task = chat;
    task.card_id = "k1";
    task.purpose = "task";
    task.folder = repo.string();

    // Warm-up: the adapter starts, the board is joined, the task's worktree is made.
    for (int i = 0; i < 10; ++i) {
        block_on(runtime, close(manager, block_on(runtime, open_id(opener, chat))));
        block_on(runtime, close(manager, block_on(runtime, open_id(opener, task))));
    }
    // Taken after the warm-up, since the first open is what starts the adapter. The floor then
    // talks to the same process as the opener, and its start-up is in neither figure.
    auto connection = block_on(runtime, connection_of(manager, key));
    if (!connection) fail("the resident adapter", "not resident");
    auto scratch = data.path() / "floor";
    fs::create_directories(scratch);
    const std::vector<std::pair<std::string, std::string>> chat_requests = {
        {"GET", "/api/user/agents"}, {"GET", "/v1/users/me"}, {"POST", "/v1/ai/assistant/preamble"}, {"POST", "/mcp"}};
    // A task open also reads the settings records, so its floor carries that request too.
    auto task_requests = chat_requests;
    task_requests.emplace_back("GET", "/api/collections/settings/records");

    std::vector<double> chat_ms, chat_floor, task_ms, task_floor;
    for (int i = 0; i < rounds; ++i) {
        // Floor and open take turns within a round, so a slow spell of the machine weighs on both
        // sets of samples.
        chat_floor.push_back(block_on(runtime, timed_floor(ws.address(), chat_requests, connection, scratch.string())));
        auto start = Clock::now();
        auto id = block_on(runtime, open_id(opener, chat));
        chat_ms.push_back(ms_since(start));
        // Closing comes after the sample is stored, so its cost is left out, and the next open
        // doesn't run beside an open session.
        block_on(runtime, close(manager, id));

        start = Clock::now();
        // The warm-up has already made this worktree, so the call measures its reuse, as the task
        // open below does.
        auto worked = setup::task_worktree(repo, setup::TaskSpec{"t1", "task/t1"}, "", [](std::string_view) {});
        if (!worked) fail("the floor's worktree", worked.error());
        double git_ms = ms_since(start);
        // The worktree work and the requests are timed by separate clocks and added: 12 ms of git
        // and 8 ms of requests make a floor of 20 ms.
        task_floor.push_back(git_ms +
                             block_on(runtime, timed_floor(ws.address(), task_requests, connection, worked->path.string())));
        start = Clock::now();
        id = block_on(runtime, open_id(opener, task));
        task_ms.push_back(ms_since(start));
        block_on(runtime, close(manager, id));
    }

    // The fake workspace runs in this process and keeps every request it is sent; its log is
    // emptied as it goes, so the figure is the opener's and the manager's growth alone.
    ws.clear_requests();
    // Read after the timed rounds, so memory that the first opens take once and keep is already in
    // the starting figure.
    const std::size_t before = resident_bytes();
    for (int i = 0; i < cycles; ++i) {
        block_on(runtime, close(manager, block_on(runtime, open_id(opener, chat))));
        ws.clear_requests();
    }
    // Read before the shutdown, while the manager still holds whatever the cycles left behind.
    const std::size_t after = resident_bytes();
    block_on(runtime, manager->shutdown());

    const double chat_median = percentile(chat_ms, 0.5), chat_p95 = percentile(chat_ms, 0.95);
    const double floor_median = percentile(chat_floor, 0.5), floor_p95 = percentile(chat_floor, 0.95);
    const double task_median = percentile(task_ms, 0.5), task_floor_median = percentile(task_floor, 0.5);
    // The sizes are unsigned, so a process that shrank would wrap to a huge number without this
    // test. It counts as 0; a gain of 524288 bytes is 0.5 MiB.
    const double grown_mib = after > before ? static_cast<double>(after - before) / (1024.0 * 1024.0) : 0.0;
    // With a floor of 4 ms a chat open may take up to 6 ms. The 95th percentile is printed but
    // doesn't decide the result.
    const bool chat_ok = chat_median <= floor_median * 1.5;
    const bool task_ok = task_median <= task_floor_median * 1.3;
    const bool memory_ok = grown_mib < 1.0;
    std::printf("warm chat open, median of %d: %.3f ms, p95 %.3f ms (floor, the same requests, session/new and "
                "session/set_mode back to back: median %.3f ms, p95 %.3f ms)   (goal: median within 1.5 times the floor)  %s\n",
                rounds, chat_median, chat_p95, floor_median, floor_p95, verdict(chat_ok).c_str());
    std::printf("task open reusing its worktree, median of %d: %.3f ms (floor, the same requests and worktree work "
                "back to back: %.3f ms)   (goal: within 1.3 times the floor)  %s\n",
                rounds, task_median, task_floor_median, verdict(task_ok).c_str());
    std::printf("resident memory grown over %d opens and closes: %.3f MiB   (goal: under 1 MiB)  %s\n", cycles, grown_mib,
                verdict(memory_ok).c_str());
    // Comes after the manager's shutdown, which itself needs the runtime in order to run.
    runtime.stop();
    return chat_ok && task_ok && memory_ok ? 0 : 3;
}
