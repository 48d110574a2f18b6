// The relay stamp on the session record, with the relay's clocks in the test's hands.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/relay_core.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
namespace rt = vesparol_agent_host::rt;
namespace session = vesparol_agent_host::session;
using relay::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::error_answer;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using vesparol_testkit::j;
using namespace std::chrono_literals;

// Calls stamp() and release() directly on a loaded chat and checks the PATCH requests that reach
// the session record. StampClocks moves the relay's wall and steady clocks together, so quiet
// times and back-offs of minutes are stepped through without waiting. The usual order is clocks,
// rig, record, stamp_chat(), then the stamps, with stamps_of() reading the bodies back. Where two
// calls must overlap, the workspace holds an answer while a second thread stays inside the call.
constexpr std::int64_t kStampNoon = 1714564800000;  // 2024-05-01T12:00:00.000Z

// Both relay clocks, moved only by the test.
struct StampClocks {
    // Shared with the lambdas that options() hands to the rig, so advance() reaches them after the
    // rig is built. Atomic because the clocks may be read on other threads than the test's.
    std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    // Read once: the steady clock is this fixed instant plus the offset, so real time spent in a
    // test moves nothing.
    relay::Instant base = std::chrono::steady_clock::now();

    void advance(std::chrono::milliseconds by) { *offset_ms += by.count(); }
    RigOptions options() const {
        RigOptions rig;
        rig.computers = 1;
        rig.feed = false;
        auto offset = offset_ms;
        rig.wall = [offset] { return kStampNoon + offset->load(); };
        rig.clock = [offset, at = base] { return at + std::chrono::milliseconds(offset->load()); };
        return rig;
    }
};

// A chat whose thread is loaded but which has not reacted to its record: only the test's
// stamps write.
std::shared_ptr<relay::Chat> stamp_chat(RelayRig& rig, relay::Surface surface) {
    auto& c = rig.computer(0);
    auto chat = relay::Chat::create(c.ctx, std::move(surface), c.parts);
    EXPECT_TRUE(rig.run(0, chat->thread()->load("u1")));
    // With the agent list read, the agent set below has a name: the first stamp writes "Ada"
    // though only "a1" is set here.
    rig.run(0, c.ctx->read_agents());
    chat->session()->with([](session::SessionState& state) {
        state.agent_id = "a1";
        state.brand = "claude";
    });
    return chat;
}

// A request is listed once the workspace has received it, also when its answer is an error or
// still held, so the counts are attempts and not successes.
std::vector<Json> stamps_of(RelayRig& rig, const std::string& id) {
    std::vector<Json> bodies;
    for (const auto& request : rig.workspace().requests("PATCH", "/api/collections/ai_chat_sessions/records/" + id)) {
        Json body = request.json();
        // The thread's persister names the thread from its first message, whenever it runs.
        if (body.size() == 1 && body.contains("title")) continue;
        bodies.push_back(std::move(body));
    }
    return bodies;
}

TEST(ChatStamp, FirstStampOfAFreshCardWritesTheWholeBackend) {
    StampClocks clocks;
    RelayRig rig(clocks.options());
    rig.add_card("c1");
    auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Card{"c1", "b1"}});
    rig.run(0, chat->stamp());
    auto bodies = stamps_of(rig, "sc-c1");
    ASSERT_EQ(bodies.size(), 1u);
    // The text is compared, so key order and the absence of further keys are checked too. The
    // device and origin_machine values come from the rig's computer, not from anything set on the
    // chat.
    EXPECT_EQ(bodies[0].dump(),
              R"({"relay_seen":"2024-05-01T12:00:00.000Z","backend":{"kind":"acp","card":"c1","brand":"claude",)"
              R"("agent":"a1","agent_name":"Ada","device":"dA","model":"","effort":"","level":"ask"},)"
              R"("origin_machine":"Mac A"})");
}

TEST(ChatStamp, TheRecordsOwnChoicesSurviveTheBackendWrite) {
    StampClocks clocks;
    RelayRig rig(clocks.options());
    rig.add_card("c1");
    auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Card{"c1", "b1"}});
    // Chosen in the workspace after this computer loaded the thread: only the record has it.
    rig.patch_session("sc-c1", j(R"({"backend":{"kind":"acp","card":"c1","computer":"dA","picked":{"by":"p"}}})"));
    rig.workspace().clear_requests();
    rig.run(0, chat->stamp());
    // Read from the stored record, not from the request. The patch above left out device, so
    // finding it shows that the stamp did write the backend, while computer and picked show that
    // it kept what was already there.
    const Json stored = rig.session_record("sc-c1");
    EXPECT_EQ(stored["backend"]["computer"], "dA");
    EXPECT_EQ(stored["backend"]["picked"], j(R"({"by":"p"})"));
    EXPECT_EQ(stored["backend"]["device"], "dA");
}

TEST(ChatStamp, AFailedReadLeavesTheBackendAlone) {
    StampClocks clocks;
    RelayRig rig(clocks.options());
    rig.add_thread("s1");
    auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Thread{"s1"}});
    // Scripted after the load, so that the failure meets the stamp's own read. Without the record
    // the chat cannot know which choices to keep, so it sends the heartbeat and leaves backend
    // out.
    rig.workspace().script("GET", "/api/collections/ai_chat_sessions/records/s1", error_answer(500, "down"));
    rig.run(0, chat->stamp());
    auto bodies = stamps_of(rig, "s1");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].dump(), R"({"relay_seen":"2024-05-01T12:00:00.000Z"})");
}

TEST(ChatStamp, NothingIsWrittenWithoutARecordOrForAnotherComputersThread) {
    struct Case {
        const char* name;
        bool record;
        Json backend;
        Json seen;
        Json claim;
    };
    const std::vector<Case> cases{
        {"no record", false, nullptr, nullptr, nullptr},
        {"hosted by dB, seen 10 s ago, claimed last by dB", true, j(R"({"kind":"acp","device":"dB","agent":"a1"})"),
         "2024-05-01T11:59:50.000Z", j(R"({"device":"dB","at":"2024-05-01T11:59:40.000Z"})")},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        StampClocks clocks;
        RelayRig rig(clocks.options());
        if (one.record) {
            Json backend = one.backend;
            rig.add_thread("s1", backend);
            rig.patch_session("s1", Json{{"relay_seen", one.seen}});
            rig.post("s1", "m1", Json{{"relay_claim", one.claim}});
        }
        auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Thread{"s1"}});
        // Drops the requests of the setup, so an empty list speaks for stamp() alone.
        rig.workspace().clear_requests();
        rig.run(0, chat->stamp());
        EXPECT_TRUE(stamps_of(rig, "s1").empty());
    }
}

TEST(ChatStamp, QuietHeartbeatsAreSkippedForTwentySeconds) {
    StampClocks clocks;
    RelayRig rig(clocks.options());
    rig.add_thread("s1");
    auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Thread{"s1"}});
    rig.run(0, chat->stamp());
    ASSERT_EQ(stamps_of(rig, "s1").size(), 1u);
    // Stamps are tried at 0, 10 and 21 seconds: the second lies inside the twenty quiet seconds,
    // the third past them. That one carries just relay_seen, because nothing else has changed.
    clocks.advance(10s);
    rig.run(0, chat->stamp());
    EXPECT_EQ(stamps_of(rig, "s1").size(), 1u);
    clocks.advance(11s);
    rig.run(0, chat->stamp());
    auto bodies = stamps_of(rig, "s1");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1].dump(), R"({"relay_seen":"2024-05-01T12:00:21.000Z"})");
}

TEST(ChatStamp, FailuresBackOffAndEachOneIsLogged) {
    StampClocks clocks;
    RelayRig rig(clocks.options());
    rig.add_thread("s1");
    auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Thread{"s1"}});
    rig.workspace().script_default("PATCH", "/api/collections/ai_chat_sessions/records/s1", error_answer(500, "boom"));
    // Seconds to wait after each failure: doubled from 25 up to 200, then held at 300 where
    // doubling would give 400.
    const std::vector<int> delays{25, 50, 100, 200, 300, 300};
    for (std::size_t failure = 0; failure < delays.size(); ++failure) {
        SCOPED_TRACE(failure + 1);
        rig.run(0, chat->stamp());
        ASSERT_EQ(stamps_of(rig, "s1").size(), failure + 1);
        const std::string prefix =
            "agent host: relay heartbeat failed for thread s1, next try in " + std::to_string(delays[failure]) + "s: ";
        std::vector<std::string> failed;
        for (const std::string& line : rig.computer(0).lines())
            if (line.starts_with("agent host: relay heartbeat failed")) failed.push_back(line);
        ASSERT_EQ(failed.size(), failure + 1) << "every failure is logged";
        EXPECT_TRUE(failed.back().starts_with(prefix)) << failed.back();
        EXPECT_NE(failed.back().find("boom"), std::string::npos);
        // One millisecond short of the delay nothing may be sent. The last millisecond is added at
        // the end of the round, so the next round's first stamp() falls on the exact limit: after
        // the first failure, silence at 24.999 s and an attempt at 25 s.
        clocks.advance(std::chrono::seconds(delays[failure]) - 1ms);
        rig.run(0, chat->stamp());
        EXPECT_EQ(stamps_of(rig, "s1").size(), failure + 1) << "tried again before the back-off ran out";
        clocks.advance(1ms);
    }
}

TEST(ChatStamp, AGoneThreadIsLoggedOnceAndSlowsDown) {
    StampClocks clocks;
    RelayRig rig(clocks.options());
    rig.add_thread("s1");
    auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Thread{"s1"}});
    const std::string record = "/api/collections/ai_chat_sessions/records/s1";
    rig.workspace().script_default("PATCH", record, error_answer(404, "gone"));
    // The read must answer 404 as well: that is what tells a gone record from a write that merely
    // failed.
    rig.workspace().script_default("GET", record, error_answer(404, "gone"));
    const std::string gone = "agent host: the workspace no longer has thread s1, its heartbeat slows to one every 300s (";
    auto count = [&](const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& line : rig.computer(0).lines()) n += line.starts_with(prefix) ? 1 : 0;
        return n;
    };
    rig.run(0, chat->stamp());
    EXPECT_EQ(count(gone), 1u);
    // At 299 s after the first attempt nothing is sent, and one second later the second attempt
    // goes out, which puts the limit at 300 s.
    clocks.advance(299s);
    rig.run(0, chat->stamp());
    EXPECT_EQ(stamps_of(rig, "s1").size(), 1u);
    clocks.advance(1s);
    rig.run(0, chat->stamp());
    EXPECT_EQ(stamps_of(rig, "s1").size(), 2u);
    EXPECT_EQ(count(gone), 1u) << "the same gone record is told once";
    EXPECT_EQ(count("agent host: relay heartbeat failed"), 0u);
}

TEST(ChatStamp, A404WhoseRecordStillReadsIsAnOrdinaryFailure) {
    StampClocks clocks;
    RelayRig rig(clocks.options());
    rig.add_thread("s1");
    auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Thread{"s1"}});
    // Only the write gets a 404. The GET still finds the record that add_thread() made, so the
    // chat treats this as a first failure and waits the usual 25 s.
    rig.workspace().script("PATCH", "/api/collections/ai_chat_sessions/records/s1", error_answer(404, "lost"));
    rig.run(0, chat->stamp());
    EXPECT_TRUE(rig.computer(0).log.wait_for("agent host: relay heartbeat failed for thread s1, next try in 25s: "));
    for (const std::string& line : rig.computer(0).lines()) EXPECT_EQ(line.find("no longer has thread"), std::string::npos);
}

TEST(ChatStamp, RequestsDuringAStampGiveExactlyOneMoreRun) {
    StampClocks clocks;
    RelayRig rig(clocks.options());
    rig.add_thread("s1");
    auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Thread{"s1"}});
    const std::string record = "/api/collections/ai_chat_sessions/records/s1";
    rig.workspace().script("PATCH", record, Answer::json(Json::object()).held());
    std::thread first([&] { rig.run(0, chat->stamp()); });
    // Until the request is held the stamp may not be under way, and the calls below could then run
    // as stamps of their own.
    ASSERT_TRUE(rig.workspace().wait_for_held(1));
    // These calls return while the first request is still held; one that waited for it would hang
    // the test here, since the workspace lets go further down. Fifty of them leave one more run to
    // do.
    for (int i = 0; i < 50; ++i) rig.run(0, chat->stamp());
    // News for the run that follows, which the quiet time would otherwise hold back.
    chat->session()->with([](session::SessionState& state) { state.model = "m-next"; });
    rig.workspace().release();
    // The extra run has to be finished when the first stamp() returns, because the count is read
    // right after the join.
    first.join();
    EXPECT_EQ(stamps_of(rig, "s1").size(), 2u);
    clocks.advance(21s);
    rig.run(0, chat->stamp());
    EXPECT_EQ(stamps_of(rig, "s1").size(), 3u) << "the coalescing left the chat able to stamp";
}

// A stopping computer clears the heartbeat of the threads it runs, and only of those.
TEST(ChatRelease, AStampedThreadIsHandedBackAndNeitherStampedNorTakenAgain) {
    StampClocks clocks;
    RelayRig rig(clocks.options());
    rig.add_thread("s1");
    auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Thread{"s1"}});
    rig.run(0, chat->stamp());
    ASSERT_TRUE(rig.session_record("s1")["relay_seen"].is_string());
    EXPECT_TRUE(rig.run(0, chat->release()));
    auto bodies = stamps_of(rig, "s1");
    ASSERT_EQ(bodies.size(), 2u);
    // Only the heartbeat is cleared: a null relay_seen lets hosts_thread() accept dB at the same
    // instant, although backend.device still says dA.
    EXPECT_EQ(bodies[1].dump(), R"({"relay_seen":null})");
    const Json stored = rig.session_record("s1");
    EXPECT_TRUE(stored["relay_seen"].is_null());
    EXPECT_EQ(stored["backend"]["device"], "dA") << "the backend stays as it was";
    // Another computer of the person now hosts the thread at once.
    EXPECT_TRUE(vesparol_agent_host::relay_core::hosts_thread(stored["backend"], stored["relay_seen"], {}, "dB",
                                                              kStampNoon, {}));
    EXPECT_FALSE(rig.run(0, chat->hosting())) << "a released chat takes no more messages";
    // Thirty seconds are past the quiet time, so a missing stamp is due to the release.
    clocks.advance(30s);
    rig.run(0, chat->stamp());
    EXPECT_EQ(stamps_of(rig, "s1").size(), 2u) << "a released chat stamped again";
}

TEST(ChatRelease, ThreadsThisComputerDoesNotRunAreLeftAlone) {
    struct Case {
        const char* name;
        bool stamp_first;
        // Written to the record after the chat's last look at it.
        Json later;
    };
    // In the last two rows the record changes after the chat's own stamp, so release() must go by
    // what the record says now and not by what the chat last wrote.
    const std::vector<Case> cases{
        {"never stamped here", false, nullptr},
        {"taken over by dB since", true,
         j(R"({"backend":{"kind":"acp","device":"dB","agent":"a1"},"relay_seen":"2024-05-01T12:00:00.500Z"})")},
        {"its heartbeat already cleared", true, j(R"({"relay_seen":null})")},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        StampClocks clocks;
        RelayRig rig(clocks.options());
        rig.add_thread("s1");
        auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Thread{"s1"}});
        if (one.stamp_first) rig.run(0, chat->stamp());
        if (!one.later.is_null()) rig.patch_session("s1", one.later);
        // Taken after the setup and compared whole, so a change to another field would show as
        // well as one to the heartbeat.
        const Json before = rig.session_record("s1");
        rig.workspace().clear_requests();
        EXPECT_FALSE(rig.run(0, chat->release()));
        EXPECT_TRUE(stamps_of(rig, "s1").empty());
        EXPECT_EQ(rig.session_record("s1"), before);
    }
}

TEST(ChatRelease, AStampUnderWayLandsBeforeTheHandBack) {
    StampClocks clocks;
    RelayRig rig(clocks.options());
    rig.add_thread("s1");
    auto chat = stamp_chat(rig, relay::Surface{relay::Surface::Thread{"s1"}});
    rig.run(0, chat->stamp());
    // Past the quiet time, or the next stamp would be skipped and there would be no request to
    // hold.
    clocks.advance(21s);
    const std::string record = "/api/collections/ai_chat_sessions/records/s1";
    rig.workspace().script("PATCH", record, Answer::json(Json::object()).held());
    std::thread beating([&] { rig.run(0, chat->stamp()); });
    ASSERT_TRUE(rig.workspace().wait_for_held(1));
    std::atomic<bool> released = false;
    std::thread releasing([&] { released = rig.run(0, chat->release()); });
    // Gives a release() that does not wait the time to send its request. The two counted here are
    // the first stamp and the held one.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stamps_of(rig, "s1").size(), 2u) << "the hand-back did not wait for the stamp";
    rig.workspace().release();
    beating.join();
    releasing.join();
    EXPECT_TRUE(released.load());
    auto bodies = stamps_of(rig, "s1");
    ASSERT_EQ(bodies.size(), 3u);
    // The null must come last: a heartbeat landing after it would make the released thread look
    // hosted by this computer again.
    EXPECT_EQ(bodies[2].dump(), R"({"relay_seen":null})");
    EXPECT_TRUE(rig.session_record("s1")["relay_seen"].is_null());
}

}  // namespace
