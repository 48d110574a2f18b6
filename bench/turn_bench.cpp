// The turn engine's benchmark. Four figures, each beside its floor or goal:
// - 100,000 chunk updates of about 270 bytes (one in ten a tool call or its end) through
//   `Turn::on_update`, beside the same updates folded into a row by `stream::apply_acp_update`
//   in a bare loop that frees each as the turn does; goal: at least half the floor's rate and at least 50,000 a second;
// - a settling update's way from `Turn::on_update` to the persister's wake; goal: p50 under
//   100 µs, p99 under 1 ms;
// - 1,000 one-round turns beside as many bare `Session::prompt` calls on the same fake
//   runtime; goal: the median within the floor's plus 500 µs;
// - the heap of 1,000 idle turns beside their sessions and threads alone; goal: under 8 KiB a
//   turn.
#include <jemalloc/jemalloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/session/session.hpp"
#include "agent-host/src/stream.hpp"
#include "agent-host/src/turn/turn.hpp"
#include "common/json.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_session.hpp"
#include "testkit/fake_store.hpp"
#include "testkit/fake_turn.hpp"
#include "testkit/wait.hpp"

namespace chat = vesparol_agent_host::chat;
namespace rt = vesparol_agent_host::rt;
namespace session = vesparol_agent_host::session;
namespace stream = vesparol_agent_host::stream;
namespace turn = vesparol_agent_host::turn;
using Json = turn::Json;
using Clock = std::chrono::steady_clock;
using vesparol_testkit::block_on;

namespace {

constexpr int kUpdates = 100'000;
constexpr int kSettles = 2'000;
constexpr int kTurns = 1'000;
constexpr const char* kSession = "L1";

// The helper runs on jemalloc (linked below as in the executables), so the heap is its count.
std::size_t heap_bytes() {
    std::uint64_t epoch = 1;
    std::size_t size = sizeof(epoch);
    mallctl("epoch", &epoch, &size, &epoch, size);
    std::size_t allocated = 0;
    size = sizeof(allocated);
    mallctl("stats.allocated", &allocated, &size, nullptr, 0);
    return allocated;
}

bool report(const std::string& what, bool met) {
    fmt::print("{} {}\n", what, met ? "ok" : "MISSED");
    return met;
}

double percentile(std::vector<double> values, double share) {
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * share))];
}

// About 270 bytes each; every tenth starts a tool call, every tenth after it ends one.
std::vector<Json> updates_of(int count) {
    std::vector<Json> updates;
    updates.reserve(static_cast<std::size_t>(count));
    const std::string text(200, 'x');
    for (int i = 0; i < count; ++i) {
        if (i % 10 == 3) {
            updates.push_back(Json{{"sessionUpdate", "tool_call"}, {"toolCallId", fmt::format("call-{}", i)},
                                   {"title", "Read src/some/file/of/the/project.cpp"}, {"kind", "read"},
                                   {"status", "in_progress"}, {"rawInput", {{"path", "src/some/file/of/the/project.cpp"}}}});
        } else if (i % 10 == 8) {
            updates.push_back(Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", fmt::format("call-{}", i - 5)},
                                   {"status", "completed"}, {"content", Json::array()}});
        } else {
            updates.push_back(Json{{"sessionUpdate", "agent_message_chunk"},
                                   {"content", {{"type", "text"}, {"text", fmt::format("{} {}", text, i)}}}});
        }
    }
    return updates;
}

// A chat with an open session on a scripted runtime, and its turn.
struct Chat {
    std::shared_ptr<vesparol_testkit::FakeSessionRuntime> agents = std::make_shared<vesparol_testkit::FakeSessionRuntime>();
    std::shared_ptr<vesparol_testkit::FakeOpener> opener = std::make_shared<vesparol_testkit::FakeOpener>();
    std::shared_ptr<chat::thread::Thread> thread = chat::thread::Thread::create(
        std::make_shared<vesparol_testkit::FakeStore>(), "d1", {}, std::make_shared<chat::thread::CreateBudget>());
    std::shared_ptr<session::Session> handle = session::Session::make(agents, opener, "", "");
    std::shared_ptr<vesparol_testkit::FakeTurnApi> api = std::make_shared<vesparol_testkit::FakeTurnApi>();
    std::unique_ptr<vesparol_testkit::FakeEventConsumer> consumer;
    std::shared_ptr<turn::Turn> turn;

    explicit Chat(rt::Runtime& runtime) {
        handle->with([](session::SessionState& state) noexcept { session::adopt_agent(state, "a1", "Ada", "claude"); });
        agents->hold(kSession);
        opener->script_open(vesparol_testkit::opened_session(kSession));
        (void)block_on(runtime, handle->ensure({}));
        api->give_holds(false);
        consumer = std::make_unique<vesparol_testkit::FakeEventConsumer>(runtime);
        turn = turn::Turn::create(thread, handle, api, "en", "m1");
        turn->set_event_queue(consumer->sender());
        consumer->serve(turn);
    }

    // Starts a run whose prompt waits for a cancel; the returned handle ends it.
    rt::JoinHandle<turn::Outcome> live(rt::Runtime& runtime) {
        agents->script_prompt({{}, Json{{"stopReason", "end_turn"}}, vesparol_testkit::FakeSessionRuntime::PromptEnd::on_cancel});
        auto running = rt::spawn(runtime, turn->run("hi"));
        vesparol_testkit::wait_until([&] { return !agents->calls(vesparol_testkit::FakeSessionRuntime::Op::prompt).empty(); });
        return running;
    }
    void end(rt::Runtime& runtime, rt::JoinHandle<turn::Outcome>& running) {
        block_on(runtime, handle->cancel());
        (void)block_on(runtime, running.join());
    }
};

// The updates as the agent's connection hands them over: the whole notification, owned.
std::vector<Json> params_of(int count) {
    std::vector<Json> params;
    params.reserve(static_cast<std::size_t>(count));
    for (Json& update : updates_of(count)) params.push_back(Json{{"sessionId", kSession}, {"update", std::move(update)}});
    return params;
}

rt::Task<double> feed(std::shared_ptr<turn::Turn> turn, std::vector<Json> params) {
    const auto began = Clock::now();
    for (Json& one : params) {
        auto applying = turn->on_update(std::move(one));
        co_await std::move(applying);
    }
    co_return std::chrono::duration<double>(Clock::now() - began).count();
}

// The floor takes each notification as the turn does and lets it go after folding it in: the
// turn owns what it is given and frees it, so the bare loop pays the same.
double bare_rate() {
    auto params = params_of(kUpdates);
    Json row = stream::new_stream_msg();
    stream::ToolIndex index;
    const auto began = Clock::now();
    for (Json& one : params) {
        const Json taken = std::move(one);
        stream::apply_acp_update(row, taken.at("update"), index);
    }
    return kUpdates / std::chrono::duration<double>(Clock::now() - began).count();
}

double turn_rate(rt::Runtime& runtime) {
    auto params = params_of(kUpdates);
    Chat chat(runtime);
    auto running = chat.live(runtime);
    const double seconds = block_on(runtime, feed(chat.turn, std::move(params)));
    chat.end(runtime, running);
    return kUpdates / seconds;
}

// Three rounds of each, taken in turns so that neither side alone meets a cold heap or a busy
// moment of the machine; the best of each is compared.
bool update_rate(rt::Runtime& runtime) {
    double floor_rate = 0;
    double rate = 0;
    for (int round = 0; round < 3; ++round) {
        floor_rate = std::max(floor_rate, bare_rate());
        rate = std::max(rate, turn_rate(runtime));
    }
    fmt::print("100,000 updates: {:.0f} a second through the turn; {:.0f} a second in a bare loop (best of three each)\n",
               rate, floor_rate);
    return report(fmt::format("  rate {:.0f}/s (goal: at least {:.0f}/s and 50000/s)", rate, floor_rate / 2),
                  rate >= floor_rate / 2 && rate >= 50'000);
}

rt::Task<std::vector<double>> settle_times(std::shared_ptr<turn::Turn> turn, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        Json start{{"sessionId", kSession},
                   {"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", fmt::format("s{}", i)}, {"title", "Run"},
                               {"kind", "execute"}, {"status", "in_progress"}}}};
        auto starting = turn->on_update(std::move(start));
        co_await std::move(starting);
        Json end{{"sessionId", kSession},
                 {"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", fmt::format("s{}", i)}, {"status", "completed"}}}};
        const auto began = Clock::now();
        auto settling = turn->on_update(std::move(end));
        co_await std::move(settling);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
    co_return times;
}

bool settle_to_wake(rt::Runtime& runtime) {
    Chat chat(runtime);
    auto running = chat.live(runtime);
    auto times = block_on(runtime, settle_times(chat.turn, kSettles));
    chat.end(runtime, running);
    const double p50 = percentile(times, 0.5);
    const double p99 = percentile(times, 0.99);
    fmt::print("a settling update to the persister's wake: p50 {:.1f} µs, p99 {:.1f} µs\n", p50, p99);
    return report(fmt::format("  p50 {:.1f} µs (goal: under 100), p99 {:.1f} µs (goal: under 1000)", p50, p99),
                  p50 < 100 && p99 < 1000);
}

rt::Task<std::vector<double>> prompt_times(std::shared_ptr<session::Session> handle, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto began = Clock::now();
        auto prompting = handle->prompt("hi");
        (void)co_await std::move(prompting);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
    co_return times;
}

rt::Task<std::vector<double>> turn_times(std::shared_ptr<turn::Turn> turn, std::shared_ptr<chat::thread::Thread> thread,
                                         int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto began = Clock::now();
        auto running = turn->run("hi");
        (void)co_await std::move(running);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        auto locking = thread->lock();
        auto state = co_await std::move(locking);
        state->rows.clear();
    }
    co_return times;
}

bool one_round_turns(rt::Runtime& runtime) {
    Chat chat(runtime);
    chat.agents->answer_prompt(Json{{"stopReason", "end_turn"}});
    const double floor = percentile(block_on(runtime, prompt_times(chat.handle, kTurns)), 0.5);
    const double median = percentile(block_on(runtime, turn_times(chat.turn, chat.thread, kTurns)), 0.5);
    fmt::print("1,000 one-round turns: median {:.1f} µs; bare prompts: median {:.1f} µs\n", median, floor);
    return report(fmt::format("  median {:.1f} µs (goal: at most {:.1f})", median, floor + 500), median <= floor + 500);
}

bool idle_memory(rt::Runtime& runtime) {
    auto store = std::make_shared<vesparol_testkit::FakeStore>();
    auto budget = std::make_shared<chat::thread::CreateBudget>();
    auto api = std::make_shared<vesparol_testkit::FakeTurnApi>();
    auto agents = std::make_shared<vesparol_testkit::FakeSessionRuntime>();
    auto opener = std::make_shared<vesparol_testkit::FakeOpener>();
    auto make_pairs = [&] {
        std::vector<std::pair<std::shared_ptr<chat::thread::Thread>, std::shared_ptr<session::Session>>> pairs;
        for (int i = 0; i < kTurns; ++i)
            pairs.emplace_back(chat::thread::Thread::create(store, "d1", {}, budget), session::Session::make(agents, opener, "", ""));
        return pairs;
    };
    std::size_t before = heap_bytes();
    auto alone = make_pairs();
    const double floor = static_cast<double>(heap_bytes() - before);

    before = heap_bytes();
    auto with_turns = make_pairs();
    std::vector<std::shared_ptr<turn::Turn>> turns;
    for (auto& [thread, handle] : with_turns) turns.push_back(turn::Turn::create(thread, handle, api, "en", "m1"));
    const double held = static_cast<double>(heap_bytes() - before);
    const double per_turn = (held - floor) / kTurns;
    fmt::print("1,000 idle chats: {:.1f} KiB with their turns, {:.1f} KiB without\n", held / 1024, floor / 1024);
    (void)runtime;
    return report(fmt::format("  {:.0f} bytes a turn (goal: under 8192)", per_turn), per_turn < 8192);
}

}  // namespace

int main() {
    rt::Runtime runtime;
    bool met = true;
    met = update_rate(runtime) && met;
    met = settle_to_wake(runtime) && met;
    met = one_round_turns(runtime) && met;
    met = idle_memory(runtime) && met;
    return met ? 0 : 3;
}
