/*
 * Checks how a relay chat loads its session record and how bootstrap, message pickup and expiry of
 * stale approvals behave around that load. The tests run against a one-computer rig with its feed
 * off, script the workspace's answers where a load has to fail, and drive the chat's coroutines
 * through the rig. Where the number of loads matters, they count the logged GETs of the session
 * list, which tells a shared load, a retry and a reload apart. Tests that look at a reload clear
 * that log first, so the initial load is not counted.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/relay/chat.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
namespace rt = vesparol_agent_host::rt;
namespace session = vesparol_agent_host::session;
using relay::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSessions = "/api/collections/ai_chat_sessions/records";

RigOptions load_rig() {
    RigOptions options;
    options.computers = 1;
    options.feed = false;
    return options;
}

// Builds the chat directly instead of through the rig's chat_for, so the first session GET comes
// from the test's own call and the exact counts hold.
std::shared_ptr<relay::Chat> unloaded(RelayRig& rig, const std::string& session) {
    auto& c = rig.computer(0);
    return relay::Chat::create(c.ctx, relay::Surface{relay::Surface::Thread{session}}, c.parts);
}

// Times stay in the order the requests were logged, which the gap checks between neighbours rely
// on.
std::vector<Clock::time_point> list_times(RelayRig& rig) {
    std::vector<Clock::time_point> times;
    for (const auto& request : rig.workspace().requests("GET", kSessions)) times.push_back(request.at);
    return times;
}

// Both loads are spawned before either is joined. Awaiting the first before starting the second
// would only show that a loaded chat does not load again. A join that yields no value counts as
// false, and the shared_ptr taken by value keeps the chat alive across the suspensions.
rt::Task<std::pair<bool, bool>> load_twice(std::shared_ptr<relay::Chat> chat) {
    auto& runtime = *rt::Runtime::of(co_await rt::asio::this_coro::executor);
    auto first = rt::spawn(runtime, chat->ensure_loaded());
    auto second = rt::spawn(runtime, chat->ensure_loaded());
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::pair<bool, bool>{a && *a, b && *b};
}

TEST(ChatLoad, TwoCallersShareOneLoad) {
    RelayRig rig(load_rig());
    rig.add_thread("s1");
    auto chat = unloaded(rig, "s1");
    auto [a, b] = rig.run(0, load_twice(chat));
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(list_times(rig).size(), 1u);
    EXPECT_TRUE(rig.run(0, chat->is_loaded()));
}

TEST(ChatLoad, FailedLoadsWaitLongerEachTime) {
    RelayRig rig(load_rig());
    rig.add_thread("s1");
    const auto step = rig.computer(0).ctx->timings().load_backoff;
    // Two failures are queued, so the third GET gets the real record: tries at 0, at least one
    // step later, then at least two steps after that. Only lower bounds are checked, as a slow
    // machine can stretch the gaps.
    for (int i = 0; i < 2; ++i) rig.workspace().script("GET", kSessions, vesparol_testkit::error_answer(500, "down"));
    auto chat = unloaded(rig, "s1");
    EXPECT_TRUE(rig.run(0, chat->ensure_loaded()));
    auto times = list_times(rig);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], step);
    EXPECT_GE(times[2] - times[1], 2 * step);
}

TEST(ChatLoad, ThreeFailuresGiveUpAndTheNextCallStartsOver) {
    RelayRig rig(load_rig());
    rig.add_thread("s1");
    const auto step = rig.computer(0).ctx->timings().load_backoff;
    // The default answer applies to every later GET, so the second round of tries fails as well.
    rig.workspace().script_default("GET", kSessions, vesparol_testkit::error_answer(500, "down"));
    auto chat = unloaded(rig, "s1");
    const auto started = Clock::now();
    EXPECT_FALSE(rig.run(0, chat->ensure_loaded()));
    // Gaps of one and two steps between three tries add up to only three steps. The bound of six
    // also needs time after the last failure, as in 1 + 2 + 3.
    EXPECT_GE(Clock::now() - started, 6 * step);
    EXPECT_EQ(list_times(rig).size(), 3u);
    EXPECT_FALSE(rig.run(0, chat->is_loaded()));
    EXPECT_FALSE(rig.run(0, chat->ensure_loaded()));
    // The count going from 3 to 6 shows that a failed load is not remembered.
    EXPECT_EQ(list_times(rig).size(), 6u);
}

// The record exists but belongs to u2, so the query for u1 matches nothing. That counts as a
// finished load with empty state, not as a failure, hence the single GET without retries.
TEST(ChatLoad, AnotherPersonsThreadLoadsNoState) {
    RigOptions options = load_rig();
    RelayRig rig(options);
    rig.workspace().add_collection("ai_chat_sessions", {j(R"({"id":"s9","user":"u2","backend":{"kind":"acp","agent":"a1"}})")});
    auto chat = rig.chat_for(0, "s9");
    auto meta = rig.run(0, chat->meta());
    EXPECT_EQ(meta.first, nullptr);
    EXPECT_EQ(meta.second, nullptr);
    EXPECT_EQ(rig.run(0, chat->thread()->session_id()), "");
    EXPECT_EQ(list_times(rig).size(), 1u);
    EXPECT_TRUE(rig.run(0, chat->is_loaded())) << "a thread with no record of its own is loaded";
    EXPECT_NE(rig.workspace().requests("GET", kSessions)[0].param("filter").value_or("").find("user = 'u1'"), std::string::npos);
}

// A card surface matches on the record's card: x1 holds the number 7 and is passed over, and of x2
// and x3, which both hold c1, x2 is taken. Opened as a thread, x3 leaves the card and board ids
// empty although its backend names c1.
TEST(ChatLoad, SurfacesFindTheirOwnSessionRecords) {
    RelayRig rig(load_rig());
    rig.workspace().add_collection("ai_chat_sessions",
                                   {j(R"({"id":"x1","user":"u1","backend":{"kind":"acp","card":7}})"),
                                    j(R"({"id":"x2","user":"u1","backend":{"kind":"acp","card":"c1"}})"),
                                    j(R"({"id":"x3","user":"u1","backend":{"kind":"acp","card":"c1"}})")});
    auto card = rig.card_chat(0, "c1", "b1");
    EXPECT_EQ(rig.run(0, card->thread()->session_id()), "x2");
    session::SessionState state = card->session()->get();
    EXPECT_EQ(state.card_id, "c1");
    EXPECT_EQ(state.board_id, "b1");
    auto thread = rig.chat_for(0, "x3");
    EXPECT_EQ(rig.run(0, thread->thread()->session_id()), "x3");
    EXPECT_EQ(thread->session()->get().card_id, "");
    EXPECT_EQ(thread->session()->get().board_id, "");
}

TEST(ChatLoad, AMessageThatArrivesLateIsFoundAfterOneReload) {
    RelayRig rig(load_rig());
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    const auto pause = rig.computer(0).ctx->timings().pickup_pause;

    auto started = Clock::now();
    EXPECT_FALSE(rig.run(0, chat->pickup_record("nothing", 1)));
    EXPECT_LT(Clock::now() - started, pause) << "one look does not sleep";

    // Must come before the thread starts: it waits for the first logged session GET, and the
    // initial load's entry would release it too early.
    rig.workspace().clear_requests();
    // The message reaches the workspace, and this computer, a pause and a half after the reload
    // asked for the thread: the reload misses it and a later look finds it. Timing the arrival
    // from the reload rather than from the bootstrap's start keeps a slow machine from letting
    // the reload itself run into the arrival.
    std::thread person([&] {
        wait_until([&] { return !list_times(rig).empty(); });
        std::this_thread::sleep_for(pause * 3 / 2);
        Json record = rig.post("s1", "m1 late", Json::object(), "late1");
        rig.run(0, chat->thread()->handle_remote_message("create", record, nullptr));
    });
    started = Clock::now();
    rig.run(0, chat->relay_bootstrap("late1"));
    const auto took = Clock::now() - started;
    // The lambda refers to locals of this test, and destroying an unjoined thread ends the
    // process, so no ASSERT that could return early may stand between its start and this join.
    person.join();
    EXPECT_GE(took, pause * 3 / 2) << "the bootstrap kept looking until the message came";
    EXPECT_EQ(list_times(rig).size(), 1u) << "one reload";
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1; }));
    EXPECT_EQ(rig.prompts()[0], "m1 late");
}

TEST(ChatLoad, ABootstrapWhoseLoadFailsPicksUpNothing) {
    RelayRig rig(load_rig());
    rig.add_thread("s1");
    // Posted before the load fails, so the message is there to be found and only the failed load
    // keeps it from being picked up.
    const std::string id = rig.post("s1", "m1 waiting")["id"];
    rig.workspace().script_default("GET", kSessions, vesparol_testkit::error_answer(500, "down"));
    auto chat = unloaded(rig, "s1");
    rig.run(0, chat->relay_bootstrap(id));
    EXPECT_EQ(list_times(rig).size(), 3u) << "the three tries of the load, and no reload";
    EXPECT_TRUE(rig.workspace().requests("GET", "/api/collections/ai_chat_messages/records/" + id).empty());
    EXPECT_TRUE(chat->relay_state().in_flight.empty());
    EXPECT_TRUE(rig.prompts().empty());
}

TEST(ChatLoad, ABootstrapFindsALoadedMessageAtTheFirstLookWithoutReloading) {
    RelayRig rig(load_rig());
    rig.add_thread("s1");
    const std::string id = rig.post("s1", "m1 here")["id"];
    auto chat = rig.chat_for(0, "s1");
    rig.run(0, chat->relay_bootstrap(id));
    EXPECT_EQ(list_times(rig).size(), 1u) << "the first load only: no reload";
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1; }));
    EXPECT_EQ(rig.prompts()[0], "m1 here");
}

struct StaleCase {
    std::string runs_on;  // the device the session record names
    bool expired;
};

TEST(ChatLoad, OnlyTheComputerThatRunsTheSessionExpiresStaleApprovals) {
    for (const StaleCase& c : {StaleCase{"dA", true}, StaleCase{"dB", false}}) {
        SCOPED_TRACE(c.runs_on);
        RelayRig rig(load_rig());
        rig.add_thread("s1", Json{{"kind", "acp"}, {"device", c.runs_on}});
        const std::string stale = rig.post("s1", "allow?", j(R"({"kind":"approval","acp":true,"relay":true})"))["id"];
        auto chat = rig.chat_for(0, "s1");
        rig.workspace().clear_requests();
        rig.run(0, chat->expire_stale());
        // Reads the row under the thread's lock, on the computer's own runtime. Chat and id are
        // passed as parameters because a coroutine lambda's captures die with the lambda object,
        // while parameters live in the coroutine's frame. The row is keyed by "r_" plus the record
        // id and must exist, since the result of find is dereferenced unchecked.
        auto row_at = [&](const std::string& id) {
            return vesparol_testkit::block_on(*rig.computer(0).runtime, [](std::shared_ptr<relay::Chat> chat,
                                                                           std::string cid) -> rt::Task<Json> {
                auto locking = chat->thread()->lock();
                auto state = co_await std::move(locking);
                co_return *state->find(cid);
            }(chat, "r_" + id));
        };
        Json row = row_at(stale);
        EXPECT_EQ(row.value("decided", ""), c.expired ? "expired" : "");
        EXPECT_EQ(row.contains("relay"), !c.expired);
        if (c.expired) {
            EXPECT_TRUE(wait_until([&] { return rig.message_record(stale)["extra"].value("decided", "") == "expired"; }))
                << "written back";
        }
    }
}

}  // namespace
