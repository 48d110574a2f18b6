// The prompt path's benchmark, on the compiled peer adapter. Prints, each beside its goal:
// the median prompt through a session handle over the connection manager beside the floor
// (the median of a bare "session/prompt" request on the same connection), the rate of
// `route_event` with 64 records, 100 aliases and 512 sub-agent links, and the 99th percentile
// of a cancel while another session's load is held for 2 s. Exits 0 when every goal is met,
// 3 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/session/session.hpp"
#include "testkit/block_on.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
namespace session = vesparol_agent_host::session;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using agent::Json;
using vesparol_testkit::block_on;

// Keeps the fraction of a millisecond, which the prompt goal of 0.150 ms over the floor depends
// on.
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The index is p * (n - 1) rounded down: 500 samples at 0.5 give index 249, and 300 samples at
// 0.99 give index 296. No samples gives 0, which would pass a "less than" goal, so main also
// checks that there were cancels.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Exits with 1, so a run that could not measure is not taken for one that missed a goal, which
// exits with 3.
[[noreturn]] void fail(std::string_view what, std::string_view why) {
    std::fprintf(stderr, "%.*s failed: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
                 why.data());
    std::exit(1);
}

// Opens every session on the manager, in the work folder.
class ManagerOpener final : public session::Opener {
public:
    ManagerOpener(std::shared_ptr<agent::AgentManager> manager, std::string cwd)
        : manager_(std::move(manager)), cwd_(std::move(cwd)) {}
    // Called for the handle when it needs a session. The key is built from the state's brand,
    // model and effort, so the brand has to be set before the handle's ensure. The replay is not
    // used, and a manager error is passed on as a "setup" error.
    rt::Task<std::expected<session::Opened, session::SetupError>> open(session::SessionState snapshot,
                                                                        vesparol_agent_host::chat::replay::Replay) override {
        auto key = agent::RuntimeKey::of(snapshot.brand, snapshot.model, snapshot.effort);
        auto opening = manager_->new_session(fs::path(cwd_), key, "https://bench.example/mcp", "bench-token", "chat", "rec_1");
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(session::SetupError::make("setup", opened.error()));
        session::Opened result;
        result.session_id = (*opened)["session_id"].get<std::string>();
        result.brand = snapshot.brand;
        result.cwd = cwd_;
        co_return result;
    }
    rt::Task<bool> turn_done(session::SessionState, bool) override { co_return false; }

private:
    std::shared_ptr<agent::AgentManager> manager_;
    std::string cwd_;
};

// The handle is taken by value, so the session stays alive for as long as the coroutine does. The
// clock is read before the answer is checked.
rt::Task<double> timed_prompt(std::shared_ptr<session::Session> handle) {
    auto start = Clock::now();
    auto prompting = handle->prompt("hello");
    auto answer = co_await std::move(prompting);
    double ms = ms_since(start);
    if (!answer) fail("the prompt", answer.error());
    co_return ms;
}

// The floor: the same "hello" sent to the same live session, but past the handle and the manager.
// The parameters are built before the clock starts, so the time covers just the request and its
// answer.
rt::Task<double> timed_raw_prompt(std::shared_ptr<agent::runtime::Runtime> connection, std::string live_id) {
    Json params = Json::object();
    params["sessionId"] = live_id;
    params["prompt"] = Json::array({Json{{"type", "text"}, {"text", "hello"}}});
    auto start = Clock::now();
    auto request = connection->request("session/prompt", std::move(params), std::nullopt);
    auto answer = co_await std::move(request);
    double ms = ms_since(start);
    if (!answer) fail("session/prompt", answer.error());
    co_return ms;
}

// No prompt is running when main calls this, so it times the manager's handling of a cancel and
// not the end of a turn. A cancel that returns an error ends the run.
rt::Task<double> timed_cancel(std::shared_ptr<agent::AgentManager> manager, std::string id) {
    auto start = Clock::now();
    auto cancelling = manager->cancel(id);
    auto cancelled = co_await std::move(cancelling);
    double ms = ms_since(start);
    if (!cancelled) fail("cancel", cancelled.error());
    co_return ms;
}

// Fills the routing tables without opening real sessions. Names wrap around the 64 records, so
// alias-70 and child-70 both lead to record-6, and each record gets 8 children.
rt::Task<void> seed_routing(std::shared_ptr<agent::AgentManager> manager) {
    auto lock = co_await manager->lock_state();
    for (int i = 0; i < 64; ++i) {
        std::string id = fmt::format("record-{}", i);
        lock->sessions[id] = agent::SessionState{.id = id, .live_id = id};
    }
    // The lock is given up before the setters are called, so they don't run while this coroutine
    // holds the state.
    lock.unlock();
    for (int i = 0; i < 100; ++i) manager->set_alias(fmt::format("alias-{}", i), fmt::format("record-{}", i % 64));
    for (int i = 0; i < 512; ++i) manager->set_child(fmt::format("child-{}", i), {fmt::format("record-{}", i % 64), true});
}

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    std::string peer;
    int rounds = 500;
    int events = 1'000'000;
    // Flags come in pairs; unknown ones are skipped with their values. The minimums also catch
    // text that is not a number, which reads as 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--peer") peer = argv[i + 1];
        else if (flag == "--rounds") rounds = std::max(10, std::atoi(argv[i + 1]));
        else if (flag == "--events") events = std::max(1000, std::atoi(argv[i + 1]));
    }
    if (peer.empty()) {
        std::fprintf(stderr, "usage: prompt_bench --peer PATH [--rounds N] [--events N]\n");
        return 2;
    }

    vesparol_testkit::TempHome data;
    vesparol_testkit::TempHome work;
    // Claude's adapter is the peer taking 2 s for every load.
    const fs::path slow = data.path() / "slow-peer";
    // The stream is a temporary, so the script is written out and closed by the end of this
    // statement, before it is made executable and run. "exec" replaces the shell, so the process
    // that was started becomes the peer itself.
    std::ofstream(slow) << fmt::format("#!/bin/sh\nPEER_SLOW_LOAD_MS=2000 exec '{}'\n", peer);
    ::chmod(slow.c_str(), 0755);

    rt::Runtime runtime;
    auto [sender, received] = rt::channel<agent::AgentEvent>();
    auto options = agent::ManagerOptions::standard(data.path());
    options.log = [](std::string_view) {};
    auto manager = agent::AgentManager::create(runtime, sender, data.path(), options);
    // The first place serves Claude and the second Codex, so the two brands run separate programs
    // and the slow load is not in the process that serves the Codex session.
    manager->set_adapter_overrides(slow.string(), peer, "", "", "");
    const std::string cwd = work.path().string();

    // A chat's handle on a Codex session of the peer.
    auto opener = std::make_shared<ManagerOpener>(manager, cwd);
    auto handle = session::Session::make(manager, opener, "", "", [](std::string_view) {});
    // Must come before ensure, because the opener picks the runtime from this brand.
    handle->with([](session::SessionState& state) { state.brand = "codex"; });
    auto ensured = block_on(runtime, handle->ensure({}));
    if (!ensured) fail("ensure", ensured.error().message);
    // Gives the connection and the live id behind the handle, so the floor's prompts go to the
    // very session that the handle uses.
    auto reached = block_on(runtime, manager->live_session(handle->id()));
    if (!reached) fail("live_session", reached.error());

    // Twenty untimed prompts, so that first-use costs stay out of the samples.
    for (int i = 0; i < 20; ++i) block_on(runtime, timed_prompt(handle));
    std::vector<double> prompt_ms;
    std::vector<double> floor_ms;
    // The bare prompt and the one through the handle alternate, so drift over the run weighs on
    // both alike.
    for (int i = 0; i < rounds; ++i) {
        floor_ms.push_back(block_on(runtime, timed_raw_prompt(reached->runtime, reached->live_id)));
        prompt_ms.push_back(block_on(runtime, timed_prompt(handle)));
    }

    // A parked Claude session whose reopening loads for 2 s, while the Codex session is cancelled.
    auto claude = block_on(runtime, manager->new_session(fs::path(cwd), agent::RuntimeKey::of("claude", "", ""),
                                                         "https://bench.example/mcp", "bench-token", "chat", "rec_2"));
    if (!claude) fail("the Claude session", claude.error());
    const std::string loading_id = (*claude)["session_id"].get<std::string>();
    // Trimming to zero would take idle sessions, so the Codex session is marked busy around it.
    // That leaves the Claude session to be parked, while the one to be cancelled stays live. The
    // mark is then removed, as no prompt is running.
    block_on(runtime, manager->mark_busy(handle->id(), true));
    block_on(runtime, manager->trim_live(0));
    block_on(runtime, manager->mark_busy(handle->id(), false));
    // Spawned and not waited for, so the reopening goes on while this thread sends its cancels.
    auto loading = rt::spawn(runtime, manager->current_session(loading_id));
    std::vector<double> cancel_ms;
    auto began = Clock::now();
    // Cancels are sent one after another for 1.5 s, which leaves half a second of the 2 s load as
    // margin. The loop also stops if the load ends early.
    while (Clock::now() - began < std::chrono::milliseconds(1500) && !loading.is_finished())
        cancel_ms.push_back(block_on(runtime, timed_cancel(manager, handle->id())));
    // Read before the join, which would make it meaningless. If the load had already ended, some
    // cancels may have run with nothing beside them, and the goal counts as missed.
    bool load_was_held = !loading.is_finished();
    auto loaded = block_on(runtime, loading.join());
    // Two results are nested here: the outer one tells whether the task ran to its end, the inner
    // one whether the session was reopened.
    if (!loaded || !*loaded) fail("the held load", loaded ? loaded->error() : "aborted");

    // Done only after the other measurements, so the extra records can't weigh on them.
    block_on(runtime, seed_routing(manager));
    // Each event is handed over and comes back rewritten; its own id is put back for the next round.
    std::vector<std::string> sample_ids;
    std::vector<Json> samples;
    // Sixteen samples, four of each kind. Indexes 0, 4, 8 and 12 are aliases, 1, 5, 9 and 13
    // children, 2, 6, 10 and 14 records, and the rest carry an id that was never registered.
    for (int i = 0; i < 16; ++i) {
        sample_ids.push_back(i % 4 == 0 ? fmt::format("alias-{}", i) : i % 4 == 1 ? fmt::format("child-{}", i)
                                         : i % 4 == 2 ? fmt::format("record-{}", i) : "unknown");
        samples.push_back(Json{{"sessionId", sample_ids.back()},
                               {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}}}});
    }
    auto route_start = Clock::now();
    std::size_t routed_children = 0;
    for (int i = 0; i < events; ++i) {
        const std::size_t k = static_cast<std::size_t>(i) % samples.size();
        Json routed = manager->route_event(std::move(samples[k]));
        // A child's event comes back with an added field. It is counted and then removed, as
        // otherwise the sample would differ on its next turn. Children are a quarter of the
        // samples, so 1,000 events should count 250.
        if (auto child = routed.find("childSessionId"); child != routed.end()) {
            ++routed_children;
            routed.erase(child);
        }
        routed["sessionId"] = sample_ids[k];
        samples[k] = std::move(routed);
    }
    // The time includes restoring each sample, so the printed rate is slightly below that of
    // route_event alone.
    double route_seconds = std::chrono::duration<double>(Clock::now() - route_start).count();
    double route_rate = static_cast<double>(events) / route_seconds;
    // Without a single rewritten child event the links were not followed, and the rate would
    // describe a cheaper path than the one named in the output.
    if (routed_children == 0) fail("route_event", "no child event was routed to its root");
    block_on(runtime, manager->shutdown());

    double prompt_median = percentile(prompt_ms, 0.5);
    double floor_median = percentile(floor_ms, 0.5);
    double cancel_p99 = percentile(cancel_ms, 0.99);
    // The allowance is fixed, not a ratio: with a floor of 0.400 ms the median may be at most
    // 0.550 ms.
    bool prompt_ok = prompt_median <= floor_median + 0.150;
    bool route_ok = route_rate >= 1'000'000.0;
    // A low percentile counts only if the load lasted past the loop and at least one cancel was
    // timed.
    bool cancel_ok = load_was_held && !cancel_ms.empty() && cancel_p99 < 5.0;
    std::printf("prompt through a session handle, median of %d: %.3f ms (floor, a bare session/prompt: %.3f ms)   "
                "(goal: floor plus at most 0.150 ms)  %s\n",
                rounds, prompt_median, floor_median, verdict(prompt_ok).c_str());
    std::printf("route_event with 64 records, 100 aliases, 512 links: %.0f events/s   (goal: at least 1000000)  %s\n",
                route_rate, verdict(route_ok).c_str());
    std::printf("cancel while another session loads for 2 s, p99 of %zu: %.3f ms   (goal: under 5 ms)  %s\n",
                cancel_ms.size(), cancel_p99, verdict(cancel_ok).c_str());
    runtime.stop();
    return prompt_ok && route_ok && cancel_ok ? 0 : 3;
}
