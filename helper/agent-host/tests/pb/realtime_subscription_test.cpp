/*
 * Runs the whole realtime subscription, from the stream request to the events on its channel,
 * against the fake workspace over HTTP. start() spawns the task with the fixture's settings and
 * clocks; the test then reads events through next() and steers the fake to refuse, hold or end
 * requests. Back-off and check intervals are real but short, while silence and sleep are judged on
 * clocks the test moves. Dropping the handle or the receiver ends the task, and the later tests
 * check that no request follows. A last test repeats start and stop on short-lived run times.
 */
#include "agent-host/src/pb/realtime.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"

namespace {

namespace pb = vesparol_agent_host::pb;
namespace realtime = vesparol_agent_host::pb::realtime;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;
using realtime::Event;
using realtime::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeRealtime;
using vesparol_testkit::FakeSessionSource;
using vesparol_testkit::FakeWorkspace;
using Clock = std::chrono::steady_clock;

// The order matters: it is the order of the subscriptions in the registration body that a test
// compares word for word.
const std::vector<std::string> kHostCollections = {"ai_chat_messages", "ai_chat_sessions", "card_questions",
                                                   "agent_runs", "agent_change_requests"};

// Virtual clocks: time stands still for the task's checks unless the test moves it. Checks
// read the monotonic clock once each, so counting its reads tells the test that checks
// happened.
struct MovableClocks {
    const std::chrono::system_clock::time_point wall_base = std::chrono::system_clock::now();
    const Clock::time_point monotonic_base = Clock::now();
    std::atomic<std::int64_t> wall_offset_ms{0};
    std::atomic<std::int64_t> monotonic_offset_ms{0};
    std::atomic<std::size_t> monotonic_reads{0};

    // The functions returned read this object through its address, so it must outlive the task
    // that uses them. The offsets are atomic because the task reads them on another thread.
    realtime::Clocks clocks() {
        return {[this] { return wall_base + std::chrono::milliseconds(wall_offset_ms.load()); },
                [this] {
                    ++monotonic_reads;
                    return monotonic_base + std::chrono::milliseconds(monotonic_offset_ms.load());
                }};
    }
    // Moves both clocks on, as time passing does.
    void advance(std::chrono::milliseconds by) {
        wall_offset_ms += by.count();
        monotonic_offset_ms += by.count();
    }
    // Waits until the monotonic clock has been read `reads` more times.
    bool wait_for_reads(std::size_t reads, std::chrono::milliseconds limit = 5s) {
        // The target counts from the moment of the call, so a test moves the clock first: reads
        // counted after that see the new time.
        std::size_t target = monotonic_reads.load() + reads;
        // The deadline uses the real clock, since the virtual one may never move.
        auto deadline = Clock::now() + limit;
        while (monotonic_reads.load() < target) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

class Subscription : public ::testing::Test {
protected:
    // One unit of the shortened intervals.
    static constexpr std::chrono::milliseconds kUnit{20};

    // The source is made from the fake, which is declared first and so already exists here.
    Subscription() : source(FakeSessionSource::minting(fake, "u1")) {
        fake.require_tokens();
        // Only the waits that really elapse are shortened: 20 ms, at most 600 ms, and a check
        // every 20 ms. The silence limit and the sleep margin keep their defaults because the
        // tests pass them on the virtual clocks.
        timings.first_backoff = kUnit;
        timings.max_backoff = 30 * kUnit;
        timings.check_interval = kUnit;
    }

    // Runs while the members are still alive, so the task can wind down before the clocks, the run
    // time and the fake it uses are destroyed.
    ~Subscription() override { stop(); }

    // Connects on first use and then gives the same client, so a token renewed through it is one
    // the task works with too.
    std::shared_ptr<pb::Pb> client() {
        if (!pb) {
            auto made = block_on(runtime, pb::Pb::connect(fake.address(), source));
            EXPECT_TRUE(made.has_value());
            if (made) pb = *made;
        }
        return pb;
    }

    // A test that wants other timings or a prepared answer sets them before this call, since the
    // task may send its first request at once.
    void start(std::vector<std::string> collections = kHostCollections) {
        auto [handle, events] = realtime::spawn(runtime.executor(), client(), std::move(collections), timings,
                                                clocks.clocks());
        task.emplace(std::move(handle));
        receiver.emplace(std::move(events));
    }

    // The next event; nullopt when the channel ended. A test failure when none came in time.
    struct Next {
        bool timed_out = false;
        std::optional<Event> event;
    };
    Next next(std::chrono::milliseconds limit = 5s) {
        auto got = block_on(runtime, rt::timeout(limit, receiver->receive()));
        // Two levels can be empty: the outer one when the time ran out, the inner one when the
        // channel has ended. They are kept apart so that a hung task is not taken for one that
        // ended.
        if (!got) return {true, std::nullopt};
        return {false, std::move(*got)};
    }
    void expect_connected() {
        Next got = next();
        // A failed assertion here returns from this helper only; the test itself goes on.
        ASSERT_FALSE(got.timed_out);
        ASSERT_TRUE(got.event.has_value());
        EXPECT_TRUE(std::holds_alternative<Event::Connected>(got.event->value));
    }
    // Returns a value, so it cannot use the fatal assertions. After a failure it gives an empty
    // record, which then fails the caller's comparison as well.
    Event::Record expect_record() {
        Next got = next();
        EXPECT_FALSE(got.timed_out);
        if (!got.event) return {};
        auto* record = std::get_if<Event::Record>(&got.event->value);
        EXPECT_NE(record, nullptr) << "another event came first";
        return record ? *record : Event::Record{};
    }
    // The channel ends: the task has ended and dropped its sender.
    void expect_end() {
        // Events still queued come before the end, so a test must have read them first.
        Next got = next();
        ASSERT_FALSE(got.timed_out) << "the channel did not end";
        EXPECT_FALSE(got.event.has_value());
    }

    // Ends the task and waits until it has let go of everything.
    void stop() {
        // The handle goes first, since the channel ends only once the task has stopped sending.
        // Events still queued are read and thrown away until that end shows; a timeout breaks the
        // loop so that a stuck task cannot hang the tests.
        task.reset();
        if (receiver) {
            while (true) {
                Next got = next();
                if (got.timed_out || !got.event) break;
            }
            receiver.reset();
        }
    }

    FakeWorkspace fake;
    FakeRealtime& stream = fake.realtime();
    MovableClocks clocks;
    std::shared_ptr<FakeSessionSource> source;
    realtime::Timings timings;
    rt::Runtime runtime;
    std::shared_ptr<pb::Pb> pb;
    std::optional<realtime::Realtime> task;
    std::optional<rt::Receiver<Event>> receiver;
};

TEST_F(Subscription, ConnectsRegistersAndYieldsRecordsInStreamOrder) {
    start();
    expect_connected();

    auto gets = fake.requests("GET", "/api/realtime");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(gets[0].header("User-Agent"), "VesparolAgentHost/0.1.0");
    // The stream is opened without a token; the token goes with the registration, which is what
    // ties the stream to a user's rights.
    EXPECT_FALSE(gets[0].header("Authorization").has_value());

    auto registrations = stream.registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].body,
              R"({"clientId":"c1","subscriptions":["ai_chat_messages","ai_chat_sessions","card_questions","agent_runs","agent_change_requests"]})");
    EXPECT_EQ(registrations[0].token, source->held()->token);
    EXPECT_EQ(registrations[0].status, 204);

    stream.push_record("agent_runs", "create", Json{{"id", "r1"}});
    stream.push_record("ai_chat_messages", "update", Json{{"id", "m1"}});
    // A deletion without a record must still be passed on, with null in its place.
    stream.push_raw("event: card_questions/q1\ndata: {\"action\":\"delete\"}\n\n");
    // Neither of these may come out: the first has no name before its slash and the second has no
    // JSON. The record pushed after them proves that they were skipped and did not end the stream.
    stream.push_raw("event: /x\ndata: {}\n\nevent: card_questions\ndata: not json\n\n");
    stream.push_record("agent_change_requests", "create", Json{{"id", "c1"}});

    EXPECT_EQ(expect_record(), (Event::Record{"agent_runs", "create", Json{{"id", "r1"}}}));
    EXPECT_EQ(expect_record(), (Event::Record{"ai_chat_messages", "update", Json{{"id", "m1"}}}));
    EXPECT_EQ(expect_record(), (Event::Record{"card_questions", "delete", nullptr}));
    EXPECT_EQ(expect_record(), (Event::Record{"agent_change_requests", "create", Json{{"id", "c1"}}}));
    EXPECT_EQ(fake.requests("POST", "/api/realtime").size(), 1u);
}

// Gaps between the stream requests as the fake saw them.
std::vector<std::chrono::milliseconds> gaps(const std::vector<Clock::time_point>& times) {
    std::vector<std::chrono::milliseconds> out;
    // Starting at 1 gives one gap fewer than there are times, and none for an empty list or a
    // single request.
    for (std::size_t i = 1; i < times.size(); ++i)
        out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
    return out;
}

TEST_F(Subscription, FailuresInARowWaitTwiceAsLongUpToTheMost) {
    // The seventh request succeeds, which makes six gaps. Their least sum is 90 units or 1.8 s,
    // within the 5 s that expect_connected waits.
    for (int i = 0; i < 6; ++i) stream.refuse_next_stream(503);
    start();
    expect_connected();
    auto waits = gaps(stream.stream_request_times());
    ASSERT_EQ(waits.size(), 6u);
    const int expected[] = {2, 4, 8, 16, 30, 30};
    // Only lower bounds: a busy machine can stretch a wait but never shorten it.
    for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_GE(waits[i], expected[i] * kUnit) << i;
    // Capped: a doubling would wait 60 units.
    EXPECT_LT(waits[5], 60 * kUnit);
}

TEST_F(Subscription, AHealthyEndWaitsTheFirstDelayAndARefusedRegistrationIsAFailure) {
    // Longer units here: the bounds below also cap the waits.
    constexpr auto unit = 2 * kUnit;
    timings.first_backoff = unit;
    timings.max_backoff = 30 * unit;
    for (int i = 0; i < 3; ++i) stream.refuse_next_stream(503);  // 2, 4, 8 units
    start();
    expect_connected();
    // Set before the stream is ended, so the registration on the second stream is certain to meet
    // it.
    stream.refuse_next_registration(400);
    stream.end_streams();  // healthy: 1 unit, then the refused registration: 2 units
    // The second stream gives no Connected because its registration is refused; the third is the
    // one that brings it.
    ASSERT_TRUE(stream.wait_for_streams(3));
    expect_connected();
    // Gaps run from request to request, so the last two also contain the time the stream before
    // was open. Three refused requests and three streams make five gaps.
    auto waits = gaps(stream.stream_request_times());
    ASSERT_EQ(waits.size(), 5u);
    EXPECT_GE(waits[2], 8 * unit);
    EXPECT_GE(waits[3], 1 * unit);
    EXPECT_LT(waits[3], 8 * unit);  // reset, not doubled to 16
    EXPECT_GE(waits[4], 2 * unit);
    EXPECT_LT(waits[4], 8 * unit);
    auto registrations = stream.registrations();
    ASSERT_EQ(registrations.size(), 3u);
    EXPECT_EQ(registrations[1].status, 400);
    EXPECT_EQ(registrations[2].client_id, "c3");
}

TEST_F(Subscription, SilenceExactlyAtTheLimitKeepsTheStreamAndPastItReconnects) {
    start();
    expect_connected();
    clocks.advance(timings.silence_limit);
    // The later reads show that the task has judged the new time and gone on checking instead of
    // leaving the stream.
    ASSERT_TRUE(clocks.wait_for_reads(3));
    // Still the same stream: a record pushed now comes next, with no new connection first.
    stream.push_record("agent_runs", "update", Json{{"id", "r1"}});
    EXPECT_EQ(expect_record().record, (Json{{"id", "r1"}}));
    EXPECT_EQ(stream.stream_request_times().size(), 1u);

    // The record above brought bytes, which restarted the silence at the present virtual time, so
    // the full limit has to pass again.
    clocks.advance(timings.silence_limit + 1ms);
    expect_connected();  // a silent registered stream ends healthy, and the next one registers
    EXPECT_EQ(stream.stream_request_times().size(), 2u);
    EXPECT_EQ(stream.registrations().back().client_id, "c2");
}

TEST_F(Subscription, AServerThatNeverAnswersTheStreamRequestIsLeftAfterTheLimit) {
    // Long enough back-off to tell the doubled wait of a failure from the first one.
    timings.first_backoff = 10 * kUnit;
    // The scripted answer is held back, so the task waits for a response head that does not come.
    // The request after it goes to the fake stream as usual.
    fake.script("GET", "/api/realtime", Answer::empty(200).held());
    start();
    ASSERT_TRUE(fake.wait_for_held(1));
    // Taken before the clock is moved, so the whole back-off lies between this moment and the next
    // request.
    auto silent_from = Clock::now();
    clocks.advance(timings.silence_limit + 1ms);
    expect_connected();
    // Nothing was registered on it, so it ended as a failure.
    auto times = stream.stream_request_times();
    ASSERT_FALSE(times.empty());
    // The first delay is 200 ms here: a failure waits the doubled 400 ms, while a healthy end
    // would have waited only 200 ms.
    EXPECT_GE(times[0] - silent_from, 2 * timings.first_backoff);
    EXPECT_EQ(stream.stream_request_times().size(), 1u);  // the held one never reached the stream
    EXPECT_EQ(fake.requests("GET", "/api/realtime").size(), 2u);
}

TEST_F(Subscription, AWallClockSetBackNeverReconnectsAndOneSetForwardDoes) {
    start();
    expect_connected();
    // Converted because the offset counts milliseconds; the count of 10h itself would be 10.
    clocks.wall_offset_ms -= std::chrono::milliseconds(10h).count();
    ASSERT_TRUE(clocks.wait_for_reads(3));
    stream.push_record("agent_runs", "update", Json{{"id", "r1"}});
    EXPECT_EQ(expect_record().record, (Json{{"id", "r1"}}));
    EXPECT_EQ(stream.stream_request_times().size(), 1u);

    // The wall clock is still hours behind where it began, but more than the margin ahead of the
    // last check, and that is what counts as sleep.
    clocks.wall_offset_ms += (timings.sleep_margin + 1s).count();
    expect_connected();
    EXPECT_EQ(stream.stream_request_times().size(), 2u);
}

TEST_F(Subscription, ATokenRenewedElsewhereIsRegisteredAgainWithinACheck) {
    start();
    expect_connected();
    std::string first = source->held()->token;
    // Renews through the client the task shares, without telling the task; it has to notice by
    // itself that the token has changed.
    auto renewed = block_on(runtime, client()->renew(source->held()));
    ASSERT_TRUE(renewed.has_value());
    ASSERT_NE(renewed->token, first);
    ASSERT_TRUE(stream.wait_for_registrations(2));
    auto registrations = stream.registrations();
    // The client id and the single stream request show that the open stream was kept and only its
    // registration was repeated.
    EXPECT_EQ(registrations[1].client_id, "c1");
    EXPECT_EQ(registrations[1].token, renewed->token);
    EXPECT_EQ(registrations[1].status, 204);
    // No second Connected: the next event is the record.
    stream.push_record("card_questions", "create", Json{{"id", "q1"}});
    EXPECT_EQ(expect_record().collection, "card_questions");
    EXPECT_EQ(stream.stream_request_times().size(), 1u);
}

TEST_F(Subscription, DroppingTheHandleDuringTheStreamEndsEverything) {
    start();
    expect_connected();
    std::size_t before = fake.requests().size();
    task.reset();
    expect_end();
    // Ten units are 200 ms, long enough for several checks and for a first back-off, so a task
    // that lived on would have sent something.
    std::this_thread::sleep_for(10 * kUnit);
    EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(Subscription, DroppingTheHandleDuringAHeldRegistrationEndsEverything) {
    // Holding the answer keeps the task in the middle of its registration, before it has sent any
    // event.
    fake.script("POST", "/api/realtime", Answer::empty(204).held());
    start();
    ASSERT_TRUE(fake.wait_for_held(1));
    std::size_t before = fake.requests().size();
    task.reset();
    expect_end();
    // Lets the held answer go out after its caller has gone; it must not set anything in motion
    // again.
    fake.release();
    std::this_thread::sleep_for(10 * kUnit);
    EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(Subscription, DroppingTheReceiverEndsTheTaskByTheNextCheck) {
    start();
    expect_connected();
    // The stream is open but quiet, so no send can fail and tell the task that nobody listens. The
    // regular check has to find out.
    receiver.reset();
    vesparol_testkit::wait_until([&] { return task->finished(); });
    EXPECT_TRUE(task->finished());
    std::size_t before = fake.requests().size();
    std::this_thread::sleep_for(10 * kUnit);
    EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(Subscription, DroppingTheReceiverEndsTheTaskByTheNextBackOff) {
    // With every one of these requests refused the task never has an open stream to check or an
    // event to send, so only the back-off can notice the dropped receiver.
    for (int i = 0; i < 10; ++i) stream.refuse_next_stream(503);
    start();
    vesparol_testkit::wait_until([&] { return !stream.stream_request_times().empty(); });
    ASSERT_FALSE(stream.stream_request_times().empty());
    receiver.reset();
    vesparol_testkit::wait_until([&] { return task->finished(); });
    EXPECT_TRUE(task->finished());
    std::size_t before = stream.stream_request_times().size();
    // The waits grow to 600 ms, but the task is already finished, so this pause only confirms that
    // nothing else repeats the request.
    std::this_thread::sleep_for(10 * kUnit);
    EXPECT_EQ(stream.stream_request_times().size(), before);
}

TEST_F(Subscription, DroppingTheReceiverEndsTheTaskAtTheNextEvent) {
    timings.check_interval = 1h;  // no check comes in time
    start();
    expect_connected();
    receiver.reset();
    // The record gives the task something to send, and the failed send is what ends it: the next
    // check is an hour away.
    stream.push_record("agent_runs", "create", Json{{"id", "r1"}});
    vesparol_testkit::wait_until([&] { return task->finished(); });
    EXPECT_TRUE(task->finished());
}


// Starting and stopping the subscription with its requests in flight (the stream request,
// the registration, an open stream), each time on a run time that goes right after: the
// cancellations, completions and clients of the HTTP layer must all end before the run time
// does, none on the HTTP engine's own thread.
TEST(SubscriptionLifetime, StartsAndStopsTwoHundredTimesWithRequestsInFlight) {
    FakeWorkspace fake;
    fake.require_tokens();
    auto source = FakeSessionSource::minting(fake, "u1");
    // The virtual clocks are never moved in this test, so a stream ends neither by silence nor by
    // sleep, only by the abort.
    realtime::Timings timings;
    timings.first_backoff = 20ms;
    timings.max_backoff = 100ms;
    timings.check_interval = 20ms;
    MovableClocks clocks;
    for (int round = 0; round < 200; ++round) {
        auto runtime = std::make_unique<rt::Runtime>();
        auto made = block_on(*runtime, pb::Pb::connect(fake.address(), source));
        ASSERT_TRUE(made.has_value()) << made.error();
        auto [handle, events] = realtime::spawn(runtime->executor(), *made, kHostCollections, timings, clocks.clocks());
        // Drops the test's own reference, so that it cannot keep the client alive beyond the run
        // time.
        made->reset();
        if (round % 2 == 1) {  // the stream request has reached the server; else it is on its way
            auto gets = fake.requests("GET", "/api/realtime").size();
            vesparol_testkit::wait_until([&] { return fake.requests("GET", "/api/realtime").size() > gets; },
                                         std::chrono::seconds(5));
            ASSERT_GT(fake.requests("GET", "/api/realtime").size(), gets) << "round " << round;
        }
        {
            // The moved handle dies at the end of this block, which aborts the task wherever it
            // is. Unlike stop() in the fixture, nothing then waits for the channel to end: the run
            // time is destroyed at once and has to cope with the cancellation still under way.
            auto aborting = std::move(handle);
        }
        runtime.reset();
    }
}

}  // namespace
