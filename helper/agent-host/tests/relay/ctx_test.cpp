/*
 * Checks the relay context's cache of agents, its clocks and settings, and the admission gate that
 * limits how many kickoffs a computer takes on. The CtxTest fixture builds a context over a stub
 * workspace, whose agent list can be swapped or made to fail, and over a clock that moves only
 * when a test advances it, so cache ages are exact. The Admission tests use the gate alone with a
 * callback that gives the limit, the sessions running and those elsewhere. admit answers with an
 * empty string when it lets a cid in and with the reason when it does not.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/relay/ctx.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/block_on.hpp"
#include "testkit/wait.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
namespace core = vesparol_agent_host::relay_core;
namespace rt = vesparol_agent_host::rt;
using relay::Json;
using vesparol_testkit::block_on;

using vesparol_testkit::j;

// The workspace as the context sees it: a list of agents (or a failure) and the linked map.
class AgentsApi final : public relay::RelayApi {
public:
    std::mutex mutex;
    // An empty vector is a successful read of no agents, unlike no value at all.
    std::optional<std::vector<Json>> list;  // none: the read fails
    // codex is the one brand not linked here, which decides the "codex" agent's case in
    // OwnedAgents.
    Json linked_map = j(R"({"claude":true,"codex":false,"antigravity":true,"cursor":true,"grok":true})");
    std::atomic<int> reads{0};

    void set(std::optional<std::vector<Json>> agents) {
        std::lock_guard lock(mutex);
        list = std::move(agents);
    }

    rt::Task<std::expected<std::vector<Json>, std::string>> agents() override {
        // Counted before the outcome is known, so failed reads count as well.
        ++reads;
        std::lock_guard lock(mutex);
        if (!list) co_return std::unexpected(std::string("agent list failed: down (503)"));
        co_return *list;
    }
    Json linked() override { return linked_map; }

    // Calls these tests don't expect answer with an error where their type has room for one, so an
    // unexpected call can't pass for a success. The others give an empty value.
    relay::Call<Json> session(std::string) override { co_return unused(); }
    relay::Call<Json> message(std::string) override { co_return unused(); }
    relay::Call<void> update_session(std::string, Json) override { co_return std::unexpected(fail()); }
    relay::Call<Json> card(std::string) override { co_return unused(); }
    rt::Task<std::string> board_repo(std::string) override { co_return std::string{}; }
    relay::Call<Json> claim_kickoff(std::string, std::string) override { co_return unused(); }
    relay::Call<void> defer_kickoff(std::string, std::string) override { co_return std::unexpected(fail()); }
    relay::Call<std::vector<Json>> unclaimed_kickoffs() override { co_return std::unexpected(fail()); }
    relay::Call<std::vector<Json>> recent_threads(std::string) override { co_return std::unexpected(fail()); }
    relay::Call<std::vector<Json>> recent_messages(std::string, std::string) override {
        co_return std::unexpected(fail());
    }
    rt::Task<std::vector<Json>> peers() override { co_return std::vector<Json>{}; }
    std::string helper_id() override { return "h1"; }
    std::vector<std::string> models_live(std::string) override { return {}; }
    rt::Task<std::expected<std::string, std::string>> stage_file(std::string, std::string, std::string) override {
        co_return std::unexpected(std::string("unused"));
    }
    rt::Task<std::optional<std::string>> work_folder(std::string, std::string) override { co_return std::nullopt; }
    relay::Call<void> answer_changes(std::string, Json) override { co_return std::unexpected(fail()); }
    relay::Call<void> update_message(std::string, Json) override { co_return std::unexpected(fail()); }
    relay::Call<std::vector<Json>> beating_threads(std::string) override { co_return std::unexpected(fail()); }

private:
    static relay::PbError fail() { return relay::PbError::without_answer("not in this test"); }
    static std::expected<Json, relay::PbError> unused() { return std::unexpected(fail()); }
};

// A coroutine that takes the numbers by value, so they live in its own frame and not in the lambda
// that called it.
rt::Task<core::Capacity> fixed_capacity(core::Capacity capacity) { co_return capacity; }

// A default Capacity sets no limit that these tests run into, so the gate stays out of the
// context's way.
core::Admission open_gate() {
    return core::Admission([] { return fixed_capacity({}); });
}

// A monotonic clock that tests move by hand.
struct ManualClock {
    // Shared, because the function given to the context holds its own pointer to the count. A
    // later advance is then seen by a context built earlier.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    relay::MonotonicClock fn() const {
        // Readings start an hour past the clock's zero point, so even the first one differs
        // plainly from a default Instant.
        return [ms = ms] { return relay::Instant{} + std::chrono::hours(1) + std::chrono::milliseconds(ms->load()); };
    }
    void advance(std::chrono::milliseconds by) const { *ms += by.count(); }
};

class CtxTest : public ::testing::Test {
protected:
    // Sets the clock whatever the caller passed; the wall clock, log and timings in options go
    // through as given.
    std::shared_ptr<relay::Ctx> make(relay::CtxOptions options = {}) {
        options.clock = clock.fn();
        return relay::Ctx::create("dev1", "Mac", "u1", "en", api, open_gate(), std::move(options));
    }

    rt::Runtime runtime;
    std::shared_ptr<AgentsApi> api = std::make_shared<AgentsApi>();
    ManualClock clock;
};

TEST_F(CtxTest, OwnedAgents) {
    auto ctx = make();
    EXPECT_FALSE(ctx->owned_ids().has_value()) << "unknown before the first read";
    // Before the first read nothing is known about ownership, and a thread is then served rather
    // than refused.
    EXPECT_TRUE(core::can_serve_thread(j(R"({"agent":"x"})"), ctx->owned_ids()));

    api->set(std::vector<Json>{
        j(R"({"id":"denied","agent_local_access":false,"has_token":true})"),
        j(R"({"id":"token","has_token":"x"})"),
        j(R"({"id":"no token","has_token":""})"),
        j(R"({"id":"local","agent_local_access":true,"has_token":false})"),
        j(R"({"id":"codex","agent_local_access":true,"agent_acp_brand":"codex"})"),
        j(R"({"id":7,"agent_local_access":true})"),
    });
    // Two of the six count as owned. "denied" is out despite its token because local access is
    // false, and "no token" because an empty string is no token. "codex" is out because its brand
    // is not linked, and the last because its id is a number. "token" needs only its token, and
    // "local" only its local access.
    block_on(runtime, ctx->read_agents());
    EXPECT_EQ(ctx->owned_ids(), (std::vector<std::string>{"token", "local"}));

    // A failed read keeps what the cache held.
    api->set(std::nullopt);
    block_on(runtime, ctx->read_agents());
    EXPECT_EQ(ctx->owned_ids(), (std::vector<std::string>{"token", "local"}));
    // The cache holds all six agents as read; ownership is worked out from them and does not thin
    // the list.
    EXPECT_EQ(ctx->agents()->size(), 6u);
}

TEST_F(CtxTest, AgentNames) {
    auto ctx = make();
    EXPECT_EQ(ctx->name_of("a"), "") << "no cache yet";
    api->set(std::vector<Json>{j(R"({"id":"a","name":"","username":"reviewer"})"), j(R"({"id":"b","name":"Bo"})"),
                               j(R"({"id":"c","name":5,"username":7})"), j(R"({"id":"a","name":"second"})")});
    block_on(runtime, ctx->read_agents());
    // An empty name falls back to the username, and the first of two agents with the same id wins,
    // so "second" is never seen.
    EXPECT_EQ(ctx->name_of("a"), "reviewer");
    EXPECT_EQ(ctx->name_of("b"), "Bo");
    // Values that are not strings count as absent, for the name and the username alike, which
    // leaves nothing to show for c.
    EXPECT_EQ(ctx->name_of("c"), "");
    EXPECT_EQ(ctx->name_of("zz"), "");
    ASSERT_TRUE(ctx->agent("b"));
    EXPECT_EQ(*ctx->agent("b"), j(R"({"id":"b","name":"Bo"})"));
    // The lookup goes by id only: 7 occurs in the list, but as a username.
    EXPECT_FALSE(ctx->agent("7"));
}

TEST_F(CtxTest, EnsureAgentsReadsOnlyWhenOld) {
    auto ctx = make();
    // An empty list must still count as a read. If emptiness were taken for "not read yet", the
    // second call below would read again.
    api->set(std::vector<Json>{});
    block_on(runtime, ctx->ensure_agents());
    EXPECT_EQ(api->reads, 1);
    block_on(runtime, ctx->ensure_agents());
    EXPECT_EQ(api->reads, 1) << "right after a read";
    clock.advance(std::chrono::seconds(30));
    block_on(runtime, ctx->ensure_agents());
    EXPECT_EQ(api->reads, 1) << "30 s exactly is still fresh";
    // Now 31 s after the read. The cache is old only when its age is over 30 s, so the exact limit
    // does not cause a read.
    clock.advance(std::chrono::seconds(1));
    block_on(runtime, ctx->ensure_agents());
    EXPECT_EQ(api->reads, 2);
}

TEST_F(CtxTest, ServesThreadRechecksAnUnknownAgentAtMostEvery4s) {
    auto ctx = make();
    api->set(std::vector<Json>{j(R"({"id":"a1","has_token":true})")});
    block_on(runtime, ctx->read_agents());
    ASSERT_EQ(api->reads, 1);

    // An agent already in the cache is served without a read, whatever the cache's age.
    EXPECT_TRUE(block_on(runtime, ctx->serves_thread(j(R"({"agent":"a1"})"))));
    EXPECT_FALSE(block_on(runtime, ctx->serves_thread(j(R"({"agent":"new"})"))));
    EXPECT_EQ(api->reads, 1) << "the cache is younger than 4 s";
    EXPECT_FALSE(block_on(runtime, ctx->serves_thread(j(R"({"kind":"server"})"))));
    EXPECT_EQ(api->reads, 1) << "a backend without an agent never reads";

    // One millisecond past the 4 s limit, so an unknown agent is now worth another read.
    clock.advance(std::chrono::milliseconds(4001));
    // The answer is still no, as the list has not changed, but the read restarts the 4 s. That
    // keeps events for an agent of someone else from causing a read each.
    EXPECT_FALSE(block_on(runtime, ctx->serves_thread(j(R"({"agent":"new"})"))));
    EXPECT_EQ(api->reads, 2);
    EXPECT_FALSE(block_on(runtime, ctx->serves_thread(j(R"({"agent":"new"})"))));
    EXPECT_EQ(api->reads, 2) << "the read just made is fresh";

    // The agent was just linked: the next recheck serves it.
    api->set(std::vector<Json>{j(R"({"id":"a1","has_token":true})"), j(R"({"id":"new","has_token":true})")});
    // Needed because the last read is otherwise too fresh for a recheck, and the new agent would
    // go unseen.
    clock.advance(std::chrono::milliseconds(4001));
    EXPECT_TRUE(block_on(runtime, ctx->serves_thread(j(R"({"agent":"new"})"))));
    EXPECT_EQ(api->reads, 3);
}

TEST_F(CtxTest, ClocksAndLog) {
    // Declared before the context, whose log function holds a reference to it, so it is destroyed
    // after it.
    std::vector<std::string> lines;
    relay::CtxOptions options;
    options.wall = [] { return std::int64_t{1'700'000'000'123}; };
    options.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    options.timings.rank_step = std::chrono::milliseconds(3);
    auto ctx = make(std::move(options));
    EXPECT_EQ(ctx->started_ms(), 1'700'000'000'123);
    EXPECT_EQ(ctx->now_ms(), 1'700'000'000'123);
    EXPECT_EQ(ctx->timings().rank_step, std::chrono::milliseconds(3));
    // Only rank_step was set, so this and the limit below are defaults that changing one timing
    // must leave alone.
    EXPECT_EQ(ctx->timings().heartbeat_mark, std::chrono::milliseconds(25'001));
    EXPECT_EQ(ctx->limits().orphan_age_ms, 75'000);
    ctx->log("agent host: a line");
    EXPECT_EQ(lines, (std::vector<std::string>{"agent host: a line"}));
    EXPECT_EQ(ctx->device(), "dev1");
    EXPECT_EQ(ctx->machine(), "Mac");
    EXPECT_EQ(ctx->user(), "u1");
    EXPECT_EQ(ctx->locale(), "en");

    // A wall clock before the epoch gives a start of 0, not a negative time.
    relay::CtxOptions before_epoch;
    before_epoch.wall = [] { return std::int64_t{-5}; };
    EXPECT_EQ(make(std::move(before_epoch))->started_ms(), 0);
}

// ---- The admission gate ----------------------------------------------------------------------

TEST(Admission, CountsAgainstTheLimit) {
    struct Case {
        const char* name;
        core::Capacity capacity;
        int admitted_before;
        bool passes;
    };
    // The capacity reads limit, running, elsewhere. A cid is let in while running, elsewhere and
    // pending together are below the limit: 1 + 1 + 0 is below 3, but with one pending 1 + 1 + 1
    // is not. A limit of 0 or less means no limit, and fractions are kept, so 1 + 0.5 fits under
    // 2.5.
    const Case cases[] = {
        {"first of limit 2", {2, 0, 0}, 0, true},
        {"second of limit 2", {2, 0, 0}, 1, true},
        {"third of limit 2", {2, 0, 0}, 2, false},
        {"limit 2, running 2", {2, 2, 0}, 0, false},
        {"limit 3, running 1, elsewhere 1", {3, 1, 1}, 0, true},
        {"limit 3, running 1, elsewhere 1, one pending", {3, 1, 1}, 1, false},
        {"limit 0", {0, 50, 50}, 10, true},
        {"negative limit", {-1, 50, 50}, 10, true},
        {"fractional room", {2.5, 1, 0.5}, 0, true},
    };
    rt::Runtime runtime;
    for (const Case& c : cases) {
        // Starts false so that the earlier admissions are let in even where the case's own numbers
        // would refuse them. It is shared with the callback, which looks at it on each call.
        auto capacity = std::make_shared<std::atomic<bool>>(false);
        // The earlier admissions pass while there is room; the case's numbers hold from then on.
        core::Admission staged([cap = c.capacity, capacity] {
            return fixed_capacity(capacity->load() ? cap : core::Capacity{});
        });
        for (int i = 0; i < c.admitted_before; ++i)
            ASSERT_EQ(block_on(runtime, staged.admit("k" + std::to_string(i), std::nullopt)), "") << c.name;
        *capacity = true;
        EXPECT_EQ(block_on(runtime, staged.admit("next", std::nullopt)), c.passes ? "" : "computer_cap") << c.name;
        // A refused cid must not be remembered, or it would take up room from then on.
        EXPECT_EQ(staged.admitted().size(), static_cast<std::size_t>(c.admitted_before + (c.passes ? 1 : 0)))
            << c.name;
    }
}

TEST(Admission, ReleaseMakesRoomAndForgetsOnlyAdmittedCids) {
    rt::Runtime runtime;
    core::Admission gate([] { return fixed_capacity({2, 0, 0}); });
    EXPECT_EQ(block_on(runtime, gate.admit("k1", std::nullopt)), "");
    EXPECT_EQ(block_on(runtime, gate.admit("k2", std::nullopt)), "");
    EXPECT_EQ(block_on(runtime, gate.admit("k3", std::nullopt)), core::kComputerCap);
    // Releasing a cid that was never admitted changes nothing, so k3 is still refused afterwards.
    gate.release("never");
    EXPECT_EQ(gate.admitted(), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(block_on(runtime, gate.admit("k3", std::nullopt)), core::kComputerCap);
    gate.release("k1");
    EXPECT_EQ(block_on(runtime, gate.admit("k3", std::nullopt)), "");
    // Cids are listed in the order they were admitted, so k3 comes after k2 although it was first
    // tried before k1 was released.
    EXPECT_EQ(gate.admitted(), (std::vector<std::string>{"k2", "k3"}));
}

// The host's numbers: the task limit, the sessions running (chat prompts and kickoffs alike).
struct Machine {
    std::atomic<int> running{0};
};

rt::Task<core::Capacity> machine_capacity(std::shared_ptr<Machine> machine) {
    // The running count is read when the gate asks, so a test can change it between two
    // admissions.
    co_return core::Capacity{2, static_cast<double>(machine->running.load()), 0};
}

TEST(Admission, ARunningChatPromptLeavesRoomForOneKickoffUnderLimitTwo) {
    rt::Runtime runtime;
    auto machine = std::make_shared<Machine>();
    core::Admission gate([machine] { return machine_capacity(machine); });
    auto k1_busy = std::make_shared<std::atomic<bool>>(false);

    machine->running = 1;  // a chat prompt
    // One running and none pending under a limit of 2, so K1 gets in. The probe lets the gate ask
    // later whether K1 has become one of the running sessions.
    EXPECT_EQ(block_on(runtime, gate.admit("K1", core::BusyProbe([k1_busy] { return k1_busy->load(); }))), "");
    EXPECT_EQ(block_on(runtime, gate.admit("K2", std::nullopt)), core::kComputerCap) << "K1 is pending";
    // K1's session starts: it is now among the running, and not counted twice.
    *k1_busy = true;
    // The chat and K1 are both running, which alone fills the limit. K1's probe now says busy, so
    // it no longer counts as pending as well.
    machine->running = 2;
    EXPECT_EQ(block_on(runtime, gate.admit("K2", std::nullopt)), core::kComputerCap);
    // The chat's prompt ends.
    machine->running = 1;
    // Only K1 still runs: 1 running and 0 pending leave room for K2. Had K1 been counted twice,
    // the sum would be 2 and K2 refused.
    EXPECT_EQ(block_on(runtime, gate.admit("K2", std::nullopt)), "");
}

// A capacity answer that waits on a timer, long enough to be caught in the middle.
struct SlowCapacity {
    std::chrono::milliseconds wait;
    // Raised before the sleep, so a value of 1 tells the test that an admission is in the middle
    // of its wait.
    std::atomic<int> asked{0};
};

rt::Task<core::Capacity> slow_capacity(std::shared_ptr<SlowCapacity> slow) {
    ++slow->asked;
    co_await vesparol_testkit::sleep_for(slow->wait);
    co_return core::Capacity{1, 0, 0};
}

TEST(Admission, ReleaseNeverWaitsForAnAdmissionUnderWay) {
    rt::Runtime runtime;
    auto slow = std::make_shared<SlowCapacity>();
    slow->wait = std::chrono::milliseconds(1000);
    core::Admission gate([slow] { return slow_capacity(slow); });
    std::thread admitting([&] { EXPECT_EQ(block_on(runtime, gate.admit("k2", std::nullopt)), ""); });
    // Without this wait the release could run before the admission had begun, and the test would
    // prove nothing.
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return slow->asked.load() == 1; }));
    auto start = std::chrono::steady_clock::now();
    gate.release("k1");
    auto took = std::chrono::steady_clock::now() - start;
    // A release that waited for the admission would take most of the 1000 ms, far from this bound.
    EXPECT_LT(took, std::chrono::milliseconds(10));
    // Joined before the gate is read, so that k2's admission is complete, and before the gate goes
    // out of scope.
    admitting.join();
    EXPECT_EQ(gate.admitted(), (std::vector<std::string>{"k2"}));
}

rt::Task<core::Capacity> yielding_capacity(std::shared_ptr<SlowCapacity> slow) {
    co_await vesparol_testkit::sleep_for(slow->wait);
    co_return core::Capacity{3, 0, 0};
}

// The cid is taken by value so that it lives as long as the coroutine. The gate is only pointed
// to, so it must outlive the call.
rt::Task<std::string> admit_one(core::Admission* gate, std::string cid) { co_return co_await gate->admit(cid, std::nullopt); }

TEST(Admission, ConcurrentAdmissionsPassOneAtATime) {
    // The callback yields before it answers, so admissions not kept apart by the gate would
    // all read an empty set and all pass.
    rt::Runtime runtime;
    auto slow = std::make_shared<SlowCapacity>();
    slow->wait = std::chrono::milliseconds(2);
    core::Admission gate([slow] { return yielding_capacity(slow); });
    std::vector<std::thread> threads;
    std::atomic<int> passed{0};
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&, i] {
            if (block_on(runtime, admit_one(&gate, "k" + std::to_string(i))).empty()) ++passed;
        });
    for (auto& t : threads) t.join();
    // Twelve compete for a limit of 3. Admitted cids have no probe and are not released, so they
    // go on counting and exactly three pass.
    EXPECT_EQ(passed, 3);
    EXPECT_EQ(gate.admitted().size(), 3u);
}

}  // namespace
