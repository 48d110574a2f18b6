/*
 * Checks the decisions behind the realtime subscription as plain calls, with no network, thread or
 * real waiting. Server-sent events go through read_event, which turns them into a registration, a
 * record or a skip. next_backoff is fed its own result to build a series of waits, and a Watch is
 * asked for verdicts on two clocks that the test moves by hand. The limits come from default
 * Timings except where a test shortens them.
 */
#include "agent-host/src/pb/realtime.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace realtime = vesparol_agent_host::pb::realtime;
using namespace std::chrono_literals;
using realtime::Event;
using realtime::Json;
using realtime::Outcome;
using realtime::Reading;
using realtime::Register;
using realtime::Skip;
using realtime::SseEvent;
using realtime::Watch;

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct ReadCase {
    const char* name;
    SseEvent event;
    Reading expected;
};

class ReadEvent : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadEvent, ClassifiesTheEvent) {
    EXPECT_EQ(realtime::read_event(GetParam().event), GetParam().expected);
}

Event::Record record(std::string collection, std::string action, Json value) {
    return {std::move(collection), std::move(action), std::move(value)};
}

// A connect event gives a Register even when its data is unusable, then with an empty client id.
// Other events need a name before the first slash and data that parses as JSON, or they are
// skipped. Inside parsed data, missing or wrongly typed parts fall back: the action 3 becomes an
// empty string, an absent record becomes null, and the data [1] leads to both.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadEvent,
    ::testing::Values(
        ReadCase{"connect", {"PB_CONNECT", R"({"clientId":"c1"})"}, Register{"c1"}},
        ReadCase{"connect_without_client_id", {"PB_CONNECT", R"({"other":"c1"})"}, Register{""}},
        ReadCase{"connect_with_numeric_client_id", {"PB_CONNECT", R"({"clientId":5})"}, Register{""}},
        ReadCase{"connect_not_json", {"PB_CONNECT", "c1"}, Register{""}},
        ReadCase{"connect_without_data", {"PB_CONNECT", ""}, Register{""}},
        ReadCase{"connect_is_case_sensitive", {"pb_connect", R"({"clientId":"c1"})"},
                 record("pb_connect", "", nullptr)},
        ReadCase{"collection_before_slash", {"ai_chat_messages/x", R"({"action":"create","record":{"id":"m1"}})"},
                 record("ai_chat_messages", "create", Json{{"id", "m1"}})},
        ReadCase{"collection_alone", {"agent_runs", R"({"action":"update","record":{"id":"r"}})"},
                 record("agent_runs", "update", Json{{"id", "r"}})},
        ReadCase{"only_first_slash_counts", {"a/b/c", R"({"action":"delete","record":1})"}, record("a", "delete", 1)},
        ReadCase{"leading_slash_skipped", {"/x", R"({"action":"create","record":{}})"}, Skip{}},
        ReadCase{"no_name_skipped", {"", R"({"action":"create","record":{}})"}, Skip{}},
        ReadCase{"data_not_json_skipped", {"agent_runs", "{oops"}, Skip{}},
        ReadCase{"empty_data_skipped", {"agent_runs", ""}, Skip{}},
        ReadCase{"no_record_is_null", {"card_questions", R"({"action":"create"})"},
                 record("card_questions", "create", nullptr)},
        ReadCase{"numeric_action_is_empty", {"card_questions", R"({"action":3,"record":[1,2]})"},
                 record("card_questions", "", Json::array({1, 2}))},
        ReadCase{"data_not_an_object", {"card_questions", "[1]"}, record("card_questions", "", nullptr)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Backoff, FailuresDoubleUpToTheMostAndAHealthyEndResets) {
    const realtime::Timings timings{};
    std::vector<std::chrono::milliseconds> waits;
    auto delay = timings.first_backoff;
    // The delay is doubled before it is stored, so a first delay of 1 s gives 2, 4, 8 and 16 s;
    // the next doubling, 32 s, is cut to 30 s and stays there.
    for (int i = 0; i < 6; ++i) waits.push_back(delay = realtime::next_backoff(delay, Outcome::failure, timings));
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
    EXPECT_EQ(realtime::next_backoff(30s, Outcome::healthy_end, timings), 1s);
    EXPECT_EQ(realtime::next_backoff(1s, Outcome::failure, timings), 2s);
}

TEST(Backoff, FollowsShortenedSettings) {
    realtime::Timings timings;
    timings.first_backoff = 10ms;
    timings.max_backoff = 300ms;
    auto delay = timings.first_backoff;
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 6; ++i) waits.push_back(delay = realtime::next_backoff(delay, Outcome::failure, timings));
    // The fifth doubling would be 320 ms and is cut to 300 ms, so the cap follows the settings
    // passed in.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{20ms, 40ms, 80ms, 160ms, 300ms, 300ms}));
    EXPECT_EQ(realtime::next_backoff(delay, Outcome::healthy_end, timings), 10ms);
}

// Virtual clocks: the wall and the monotonic clock move only when the test says so.
class WatchTest : public ::testing::Test {
protected:
    // Equal steps on both clocks stand for time passing while awake; a test of sleep or of a
    // changed clock moves the wall clock by a different amount.
    void advance(std::chrono::milliseconds both) {
        wall += both;
        now += both;
    }
    Watch::Verdict check() { return watch.check(wall, now, timings); }

    const realtime::Timings timings{};
    realtime::WallTime wall = realtime::WallTime{} + std::chrono::hours(24 * 365 * 50);
    realtime::Instant now = realtime::Instant{} + 1h;
    // Declared after the two clocks because it is built from their starting values.
    Watch watch{wall, now};
};

TEST_F(WatchTest, SilenceExactlyAtTheLimitKeepsAndPastItEnds) {
    for (int i = 0; i < 22; ++i) {  // 22 checks of 15 s: exactly 330 s
        advance(15s);
        ASSERT_EQ(check(), Watch::Verdict::keep) << i;
    }
    advance(1ms);
    EXPECT_EQ(check(), Watch::Verdict::silent);
}

TEST_F(WatchTest, BytesRestartTheSilence) {
    advance(300s);
    ASSERT_EQ(check(), Watch::Verdict::keep);
    // At the next check 600 s have passed in all, but only 300 s since these bytes. Another 31 s
    // make 331 s, over the limit of 330 s.
    watch.bytes_arrived(now);
    advance(300s);
    EXPECT_EQ(check(), Watch::Verdict::keep);
    advance(31s);
    EXPECT_EQ(check(), Watch::Verdict::silent);
}

TEST_F(WatchTest, AWallClockSetBackNeverEnds) {
    // The wall clock falls behind the monotonic one here, and only a lead counts as sleep.
    wall -= 10h;
    now += 15s;
    EXPECT_EQ(check(), Watch::Verdict::keep);
    // Each check compares only with the one before, so the time lost stays lost.
    advance(15s);
    EXPECT_EQ(check(), Watch::Verdict::keep);
}

TEST_F(WatchTest, AWallClockAheadByMoreThanTheMarginIsSleep) {
    // Exactly the margin ahead: no sleep.
    advance(15s);
    // Since the last check the wall clock has gone 45 s and the monotonic one 15 s: a lead of 30
    // s, which is still allowed.
    wall += 30s;
    EXPECT_EQ(check(), Watch::Verdict::keep);
    advance(15s);
    wall += 30s + 1ms;
    EXPECT_EQ(check(), Watch::Verdict::slept);
    // The marks moved: the next check starts from there.
    advance(15s);
    EXPECT_EQ(check(), Watch::Verdict::keep);
}

}  // namespace
