/*
 * Tests how computers agree on who answers a message. A computer reads the record, writes its
 * relay_claim into it and, if another live computer might do the same, waits for the settle time
 * and reads the record back; it prompts the agent only if the claim is still its own. Most tests
 * feed one chat by hand and script the workspace's answers to reach one branch, then count reads,
 * writes and prompts exactly. A soak test instead lets three computers follow the feed while
 * requests fail at random. Later tests cover claims that are overwritten, won in part, or left
 * behind by a restart.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/relay/chat.hpp"
#include "agent-host/tests/relay/chat_support.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
using relay::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using namespace std::chrono_literals;

using chat_support::idle;
using chat_support::kNoon;
using chat_support::not_ready;
using chat_support::path_of;
using chat_support::ready;
using chat_support::row_of;

// Each m-token and how many prompts carried it.
std::map<std::string, int> token_counts(const std::vector<std::string>& prompts) {
    // The word boundaries keep numbers whole, so "m12 please" counts for m12 and not for m1. A
    // joined prompt such as "m1 first\n\nm3 third" adds one to each of its two tokens.
    static const std::regex token(R"(\bm\d+\b)");
    std::map<std::string, int> counts;
    for (const std::string& prompt : prompts)
        for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), token); it != std::sregex_iterator(); ++it)
            ++counts[it->str()];
    return counts;
}

std::vector<vesparol_testkit::Recorded> requests_of(FakeWorkspace& ws, const std::string& method, const std::string& id) {
    return ws.requests(method, path_of(id));
}

// A rig whose computers follow nothing: the test hands each message to its chat.
RigOptions claim_rig(std::size_t computers) {
    RigOptions options;
    options.computers = computers;
    options.feed = false;
    // The wall clock stands still at noon, so the time inside a claim can be compared as fixed
    // text. Waits such as the settle still take real time.
    options.wall = [] { return kNoon; };
    return options;
}

TEST(ChatClaim, AloneAtTheProductionSettleClaimsWithoutReadBack) {
    RigOptions options = claim_rig(1);
    // Puts the default settle time back in place of the rig's own, so the time check below
    // measures against the value a real host would use.
    options.timings.claim_settle = relay::Timings{}.claim_settle;
    RelayRig rig(options);
    rig.add_thread("s1");
    Json message = rig.post("s1", "m1 hello");
    const std::string id = message["id"];
    auto chat = rig.chat_for(0, "s1");
    // Started before the pickup, so the span covers the read, the claim write and the way to the
    // prompt. If all that fits into less than one settle time, no settle can have been waited for.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1; }));
    const auto prompted = std::chrono::steady_clock::now();

    auto& ws = rig.workspace();
    auto reads = requests_of(ws, "GET", id);
    auto writes = requests_of(ws, "PATCH", id);
    // The one read is the one before the claim; a second would be the read back, which a computer
    // without peers does not need.
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_LT(prompted - started, relay::Timings{}.claim_settle) << "no settle wait";
    EXPECT_EQ(writes[0].json(), j(R"({"extra":{"relay_claim":{"device":"dA","at":"2024-05-01T12:00:00.000Z"}}})"));
    EXPECT_EQ(rig.prompts()[0], "m1 hello");
}

TEST(ChatClaim, WithALivePeerTheClaimIsReadBackAfterTheSettle) {
    RelayRig rig(claim_rig(2));
    rig.add_thread("s1");
    // The three extra keys show what the claim write does with the rest: relay_context and queued
    // are dropped, while keep is carried over.
    Json message = rig.post("s1", "m1 hi", j(R"({"relay_context":{"screen":"board"},"queued":true,"keep":1})"));
    const std::string id = message["id"];
    auto chat = rig.chat_for(0, "s1");
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1; }));

    auto& ws = rig.workspace();
    auto reads = requests_of(ws, "GET", id);
    auto writes = requests_of(ws, "PATCH", id);
    // Read, claim, read back: the second read is what tells this computer that its claim still
    // stands.
    ASSERT_EQ(reads.size(), 2u);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].json(), j(R"({"extra":{"keep":1,"relay_claim":{"device":"dA","at":"2024-05-01T12:00:00.000Z"}}})"));
    // The pause runs from the claim write to the read back, leaving time for another computer's
    // write to land and be seen.
    EXPECT_GE(reads[1].at - writes[0].at, rig.computer(0).ctx->timings().claim_settle);
    EXPECT_EQ(rig.message_record(id)["extra"]["relay_claim"]["device"], "dA");
}

}  // namespace

namespace {

// Every m-token seen, and no prompt came for a while after the last one.
bool settled(RelayRig& rig, std::size_t tokens) {
    // Waits until enough different tokens were prompted, and gives up after 120 seconds.
    if (!wait_until([&] { return token_counts(rig.prompts()).size() >= tokens; }, 120s)) return false;
    std::size_t seen = rig.prompts().size();
    while (true) {
        // A repeated answer may come after the last new token, so the end is put off until no
        // prompt has come for 1.5 seconds. A new prompt starts that pause over.
        if (wait_until([&] { return rig.prompts().size() != seen; }, 1500ms)) {
            seen = rig.prompts().size();
            continue;
        }
        return true;
    }
}

// Who prompted each token twice, and every request on its message.
std::string story_of(RelayRig& rig, const std::vector<std::string>& tokens) {
    std::string story;
    // Leaves before front() below, which needs at least one recorded request.
    if (tokens.empty()) return story;
    const auto start = rig.workspace().requests().front().at;
    for (const std::string& token : tokens) {
        for (const auto& [device, text] : rig.prompts_by())
            if (token_counts({text}).contains(token)) story += device + " prompted: " + text + "\n";
        for (const Json& record : rig.workspace().records("ai_chat_messages")) {
            // The space after the token makes this an exact match at the start of the text: "m1 "
            // fits "m1 please" but not "m12 please".
            if (record.value("content", "").rfind(token + " ", 0) != 0) continue;
            story += "record " + record.dump() + "\n";
            for (const auto& r : rig.workspace().requests("*", path_of(record["id"])))
                story += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.at - start).count()) +
                         "ms " + r.method + " port " + std::to_string(r.remote_port) + " " + r.body + "\n";
        }
    }
    return story;
}

// Posts 200 messages to three computers that follow the feed while a share of reads and writes
// fails. Each token has to turn up in the prompts exactly once: none lost to a failed request,
// none repeated because a claim's answer never came back.
TEST(ChatSoak, ThreeComputersAnswerEveryMessageOnceThroughLostAndRefusedWrites) {
    RigOptions options;
    options.computers = 3;
    // The host's heartbeat round, which takes up what a change of host left waiting.
    options.heartbeat = 300ms;
    RelayRig rig(options);
    auto& ws = rig.workspace();
    using Fault = FakeWorkspace::Fault;
    const std::string each = "/api/collections/ai_chat_messages/records/*";
    ws.fault_rate("GET", each, Fault{Fault::Kind::Unavailable}, 0.03, 11);
    ws.fault_rate("PATCH", each, Fault{Fault::Kind::Unavailable}, 0.03, 12);
    // This has to stay the third fault_rate call, since strikes[2] at the end looks up its hits.
    // At 5 percent of at least 200 claim writes, about ten are to be expected.
    ws.fault_rate("PATCH", each, Fault{Fault::Kind::Dropped}, 0.05, 13);

    constexpr int kThreads = 10;
    constexpr int kMessages = 200;
    for (int t = 0; t < kThreads; ++t) rig.add_thread("s" + std::to_string(t));
    for (int m = 0; m < kMessages; ++m) {
        rig.post("s" + std::to_string(m % kThreads), "m" + std::to_string(m) + " please");
        // Messages go round the threads, so s0 gets m0, m10, m20 and so on, 20 in all. The pause
        // after m6, m13 and each seventh one spreads the posting over a little more than half a
        // second.
        if (m % 7 == 6) std::this_thread::sleep_for(20ms);
    }
    // The result is kept and asserted only after the missing tokens are collected, so that a
    // failure can name them and tell their story.
    const bool all_seen = settled(rig, kMessages);
    auto counts = token_counts(rig.prompts());
    std::vector<std::string> missing;
    for (int m = 0; m < kMessages; ++m)
        if (!counts.contains("m" + std::to_string(m))) missing.push_back("m" + std::to_string(m));
    ASSERT_TRUE(all_seen) << "never answered: " << ::testing::PrintToString(missing) << "\n" << story_of(rig, missing);
    std::vector<std::string> twice;
    // A token is in the map only if it occurred, so a count other than 1 means 2 or more. Missing
    // ones are covered by the list above.
    for (const auto& [token, count] : counts)
        if (count != 1) twice.push_back(token);
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(kMessages));
    EXPECT_TRUE(twice.empty()) << "answered more than once: " << ::testing::PrintToString(twice) << "\n"
                               << story_of(rig, twice);
    auto strikes = ws.rate_strikes();
    // Without one lost answer the run would have passed without meeting the case it is meant for.
    EXPECT_GT(strikes[2], 0u) << "some claim answers were lost";
}

}  // namespace

namespace {

using vesparol_testkit::Recorded;

// One computer that is told of a ready dB. Nothing runs behind dB, so the claim takes the path
// with settle and read back while the test alone decides what the other computer seems to do.
RigOptions with_live_peer() {
    RigOptions options = claim_rig(1);
    options.peers = [](const std::string&) { return std::vector<Json>{ready("dA"), ready("dB")}; };
    return options;
}

// What the workspace does to the one message's reads and writes, and what must come of it.
struct ClaimCase {
    // The numbers are exact totals for the message at the end of the case, not minimums, so one
    // request too many fails as well.
    std::string name;
    // Gets the settle time so that a case can place an answer before or after its end.
    std::function<void(FakeWorkspace&, const std::string& id, std::chrono::milliseconds settle)> script;
    std::size_t prompts;
    std::size_t reads;
    std::size_t writes;
    std::string noted;  // the claim's device the local row ends with
};

TEST(ChatClaim, OutcomesOfTheReadTheWriteAndTheReadBack) {
    const Json stranger = j(R"({"relay_claim":{"device":"dB","at":"2024-05-01T12:00:00.000Z"}})");
    std::vector<ClaimCase> cases{
        {"read back names another computer",
         [stranger](FakeWorkspace& ws, const std::string& id, std::chrono::milliseconds) {
             // The first read shows a free message and the later ones show dB's claim. This
             // computer therefore writes its claim, loses at the read back and sends no prompt:
             // two reads, one write. The shared counter survives copies of the handler.
             auto reads = std::make_shared<int>(0);
             ws.script_default("GET", path_of(id), [=](const Recorded&) {
                 return Answer::json(Json{{"id", id}, {"extra", ++*reads == 1 ? Json::object() : stranger}});
             });
         },
         0, 2, 1, "dB"},
        {"a claim of this computer's own from before",
         [](FakeWorkspace& ws, const std::string& id, std::chrono::milliseconds) {
             // Only the first read is scripted. A claim in this computer's own name does not count
             // as taken, so it writes a new one, reads it back and answers.
             ws.script("GET", path_of(id),
                       Answer::json(Json{{"id", id}, {"extra", {{"relay_claim", {{"device", "dA"}, {"at", "2024-05-01T11:00:00.000Z"}}}}}}));
         },
         1, 2, 1, "dA"},
        {"withdrawn when read",
         [](FakeWorkspace& ws, const std::string& id, std::chrono::milliseconds) {
             // A withdrawn message ends the attempt at the first read, before a claim is written.
             ws.script_default("GET", path_of(id), Answer::json(Json{{"id", id}, {"extra", {{"relay_withdrawn", true}}}}));
         },
         0, 1, 0, ""},
        {"gone when read",
         [](FakeWorkspace& ws, const std::string& id, std::chrono::milliseconds) {
             // A record that is gone is final, unlike the failed read in the next case, so there
             // is one read and no retry.
             ws.script_default("GET", path_of(id), vesparol_testkit::error_answer(404, "gone"));
         },
         0, 1, 0, ""},
        {"a failed read is tried again",
         [](FakeWorkspace& ws, const std::string& id, std::chrono::milliseconds) {
             // Three reads: the failed one, the one of the second attempt, and the read back after
             // its claim.
             ws.script("GET", path_of(id), vesparol_testkit::error_answer(500, "broken"));
         },
         1, 3, 1, "dA"},
        {"a write answered after the settle is tried again",
         [](FakeWorkspace& ws, const std::string& id, std::chrono::milliseconds settle) {
             // The answer comes 150 ms after the settle has run out, too late for the claim to be
             // relied on. The totals fit a first attempt of read and write and a second of read,
             // write and read back: three reads, two writes.
             ws.seed_fault("PATCH", path_of(id), FakeWorkspace::Fault{FakeWorkspace::Fault::Kind::Delayed, settle + 150ms});
         },
         1, 3, 2, "dA"},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so the totals start at zero and no scripted answer carries
        // over.
        RelayRig rig(with_live_peer());
        rig.add_thread("s1");
        const std::string id = rig.post("s1", "m1 question")["id"];
        auto chat = rig.chat_for(0, "s1");
        // Scripted before the pickup, so that the very first read of the attempt already meets it.
        c.script(rig.workspace(), id, rig.computer(0).ctx->timings().claim_settle);
        ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
        ASSERT_TRUE(wait_until([&] {
            return rig.workspace().requests("GET", path_of(id)).size() >= c.reads && idle(chat) &&
                   chat->relay_state().in_flight.empty() == (c.prompts == 0 || c.prompts == 1) &&
                   rig.prompts().size() >= c.prompts;
        }));
        ASSERT_TRUE(wait_until([&] { return idle(chat) && !chat->relay_state().in_flight.contains("r_" + id); }));
        EXPECT_EQ(rig.prompts().size(), c.prompts);
        EXPECT_EQ(rig.workspace().requests("GET", path_of(id)).size(), c.reads);
        EXPECT_EQ(rig.workspace().requests("PATCH", path_of(id)).size(), c.writes);
        // The row is a copy that may be changed, so asking it for a missing claim yields null, and
        // the comparison then sees the empty string.
        Json row = row_of(rig, 0, chat, "r_" + id);
        EXPECT_EQ(row["relay_claim"].is_object() ? row["relay_claim"].value("device", "") : "", c.noted);
    }
}

TEST(ChatClaim, TwoComputersThatBothRankFirstGiveOnePrompt) {
    RigOptions options = claim_rig(2);
    // Each computer is told that it is ready and the other is not, so neither waits for the other.
    // This gives the race that ranking would otherwise prevent.
    options.peers = [](const std::string& device) {
        return std::vector<Json>{ready(device), not_ready(device == "dA" ? "dB" : "dA")};
    };
    // Longer than the slowed reads, so that no write counts as answered late.
    options.timings.claim_settle = 3s;
    RelayRig rig(options);
    rig.add_thread("s1");
    const std::string id = rig.post("s1", "m1 race")["id"];
    // No stamp lands: a stamp would name one of them the thread's host, and the other would
    // leave the message to it.
    rig.workspace().script_default("PATCH", "/api/collections/ai_chat_sessions/records/s1",
                                   vesparol_testkit::error_answer(503, "busy"));
    auto a = rig.chat_for(0, "s1");
    auto b = rig.chat_for(1, "s1");
    // Both reads are answered a second after they were made, so both find the message free.
    for (int i = 0; i < 2; ++i)
        rig.workspace().seed_fault("GET", path_of(id), FakeWorkspace::Fault{FakeWorkspace::Fault::Kind::Delayed, 1s});
    ASSERT_TRUE(rig.run(0, a->pickup_record(id, 1)));
    ASSERT_TRUE(rig.run(1, b->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(a) && idle(b); }));
    ASSERT_TRUE(wait_until([&] { return a->relay_state().in_flight.empty() && b->relay_state().in_flight.empty(); }));
    // Checked again now that both chats have nothing in flight: the wait above would also have
    // ended with a second prompt still to come.
    EXPECT_EQ(rig.prompts().size(), 1u);
    EXPECT_EQ(rig.workspace().requests("PATCH", path_of(id)).size(), 2u) << "both wrote a claim";
    // Which computer wins depends on whose write landed last, so the test takes the winner from
    // the record and works out the loser: dA as winner makes computer 1 the loser, dB makes it
    // computer 0.
    const std::string winner = rig.message_record(id)["extra"]["relay_claim"]["device"];
    const std::size_t loser = winner == "dA" ? 1 : 0;
    Json row = row_of(rig, loser, loser == 0 ? a : b, "r_" + id);
    EXPECT_EQ(row["relay_claim"]["device"], winner) << "the loser noted the winner";
}

// Another computer becomes the thread's host while this computer's claim write is answered
// late: the claim stands on the record, which the other computer leaves alone, so the retry
// must settle it rather than ask again whether this computer hosts the thread.
TEST(ChatClaim, AClaimInDoubtIsSettledByItsComputerAfterAChangeOfHost) {
    RelayRig rig(with_live_peer());
    rig.add_thread("s1");
    // No stamp lands to name this computer the host again.
    rig.workspace().script_default("PATCH", "/api/collections/ai_chat_sessions/records/s1",
                                   vesparol_testkit::error_answer(503, "busy"));
    const std::string id = rig.post("s1", "m1 question")["id"];
    auto chat = rig.chat_for(0, "s1");
    const auto settle = rig.computer(0).ctx->timings().claim_settle;
    rig.workspace().seed_fault("PATCH", path_of(id), FakeWorkspace::Fault{FakeWorkspace::Fault::Kind::Delayed, settle + 150ms});
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    // The host must change after the claim was sent and before its answer is in, which leaves the
    // settle time plus 150 ms for the steps below.
    ASSERT_TRUE(wait_until([&] { return !rig.workspace().requests("PATCH", path_of(id)).empty(); }));
    // The claim is on its way; the thread's record, as this computer holds it, now names dB,
    // beating just now, as its host.
    const Json backend = j(R"({"kind":"acp","device":"dB"})");
    // The change is made in the thread's local session under its lock. Chat and backend are
    // parameters, so the coroutine's frame owns them while it waits.
    rig.run(0, [](std::shared_ptr<relay::Chat> chat, Json backend) -> vesparol_agent_host::rt::Task<void> {
        auto locking = chat->thread()->lock();
        auto state = co_await std::move(locking);
        (*state->session)["backend"] = std::move(backend);
        (*state->session)["relay_seen"] = "2024-05-01T12:00:00.000Z";
    }(chat, backend));
    // If this computer still took itself for the host, the retry would succeed without the rule
    // under test.
    ASSERT_FALSE(rig.run(0, chat->hosting())) << "the change of host is what the retry meets";

    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1; }))
        << "the message claimed by dA was left unanswered";
    // An empty claim_retry shows that the doubt is closed and no further attempt is due.
    ASSERT_TRUE(wait_until([&] { return idle(chat) && chat->relay_state().claim_retry.empty(); }));
    EXPECT_EQ(rig.prompts(), (std::vector<std::string>{"m1 question"}));
    EXPECT_EQ(rig.message_record(id)["extra"]["relay_claim"]["device"], "dA");
    EXPECT_TRUE(chat->relay_state().acked.contains("r_" + id));
}

// What a record update that takes this computer's claim away from a message it answers
// comes from: a follow-up mark another computer wrote from a read older than the claim, or
// another computer's claim whose write was answered late and landed after this computer read
// its own back. Left so, the others would take the message as free, or the late claimer
// would settle its doubt as a win, and answer it again.
TEST(ChatClaim, AClaimTakenOffTheRecordIsWrittenBackByTheComputerThatAnswers) {
    // An update that removes dA's claim, with the key that shows whether the rest of the record
    // was respected.
    struct Case {
        const char* name;
        const char* patch;
        const char* kept;  // a key of "extra" the write-back leaves as it was
    };
    const Case cases[] = {
        {"follow-up marks from an older read", R"({"extra":{"when_busy":"follow_up","queued":true}})", "when_busy"},
        {"another computer's late claim", R"({"extra":{"keep":1,"relay_claim":{"device":"dB","at":"2024-05-01T12:00:00.000Z"}}})",
         "keep"},
    };
    for (const Case& c : cases) {
        RelayRig rig(claim_rig(1));
        rig.add_thread("s1");
        const std::string id = rig.post("s1", "m1 question")["id"];
        auto chat = rig.chat_for(0, "s1");
        ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1))) << c.name;
        // The answer is finished before the claim is taken away, so the chat already knows the
        // message as its own.
        ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(chat); })) << c.name;
        ASSERT_EQ(rig.message_record(id)["extra"]["relay_claim"]["device"], "dA") << c.name;

        // A patch puts a new "extra" in place of the old one. The first case has no relay_claim in
        // it, so dA's claim disappears without another taking its place.
        rig.patch_message(id, j(c.patch));
        rig.run(0, chat->on_message_event("update", rig.message_record(id)));
        const Json extra = rig.message_record(id)["extra"];
        EXPECT_EQ(extra["relay_claim"]["device"], "dA") << c.name;
        EXPECT_EQ(extra[c.kept], j(c.patch)["extra"][c.kept]) << c.name << ": the rest of the record stays";
        // The write-back leaves out the queued mark, as a first claim does, since the message no
        // longer waits.
        EXPECT_FALSE(extra.contains("queued")) << c.name;
        EXPECT_EQ(row_of(rig, 0, chat, "r_" + id)["relay_claim"]["device"], "dA") << c.name;
        EXPECT_EQ(rig.prompts().size(), 1u) << c.name;

        // A withdrawal is the person's: nothing is written back.
        rig.patch_message(id, j(R"({"extra":{"relay_withdrawn":true}})"));
        // Counted after the test's own patch, so that one more write could only be the chat's.
        const std::size_t writes = rig.workspace().requests("PATCH", path_of(id)).size();
        rig.run(0, chat->on_message_event("update", rig.message_record(id)));
        EXPECT_EQ(rig.workspace().requests("PATCH", path_of(id)).size(), writes) << c.name;
        EXPECT_FALSE(rig.message_record(id)["extra"].contains("relay_claim")) << c.name;
    }
}

// Two computers that both hold the message write theirs back a few times, not for ever.
TEST(ChatClaim, ClaimsWrittenBackOverEachOtherStopAfterAFew) {
    RelayRig rig(claim_rig(1));
    rig.add_thread("s1");
    const std::string id = rig.post("s1", "m1 question")["id"];
    auto chat = rig.chat_for(0, "s1");
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(chat); }));
    const Json theirs = j(R"({"extra":{"relay_claim":{"device":"dB","at":"2024-05-01T12:00:00.000Z"}}})");
    std::vector<std::string> claimers;
    // Each round puts dB's claim on the record and reports it once. The claim is written back in
    // rounds one to three; in rounds four and five dB's stays, which gives dA three times and then
    // dB twice.
    for (int round = 0; round < 5; ++round) {
        rig.patch_message(id, theirs);
        rig.run(0, chat->on_message_event("update", rig.message_record(id)));
        claimers.push_back(rig.message_record(id)["extra"]["relay_claim"].value("device", ""));
    }
    EXPECT_EQ(claimers, (std::vector<std::string>{"dA", "dA", "dA", "dB", "dB"}));
}

TEST(ChatClaim, AGroupKeepsTheMessagesItWon) {
    RelayRig rig(with_live_peer());
    rig.add_thread("s1");
    const std::string m1 = rig.post("s1", "m1 first", j(R"({"context_refs":[{"kind":"note","n":1}]})"))["id"];
    const std::string m2 = rig.post("s1", "m2 second")["id"];
    const std::string m3 = rig.post("s1", "m3 third", j(R"({"context_refs":[{"kind":"note","n":3}]})"))["id"];
    auto chat = rig.chat_for(0, "s1");
    // Changed in the workspace only. The local row of m2 still looks free, so m2 joins the group,
    // and the claim attempt has to find out that dB holds it.
    rig.patch_message(m2, j(R"({"extra":{"relay_claim":{"device":"dB","at":"2024-05-01T12:00:00.000Z"}}})"));
    std::vector<Json> group;
    for (const std::string& id : {m1, m2, m3}) group.push_back(row_of(rig, 0, chat, "r_" + id));
    rig.run(0, chat->claim_and_answer(group.back(), group));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(chat); }));
    // Losing m2 does not give up the group: the texts of the other two are joined as if m2 had
    // never been part of it.
    EXPECT_EQ(rig.prompts()[0], "m1 first\n\nm3 third");
    EXPECT_EQ(rig.message_record(m1)["extra"]["relay_claim"]["device"], "dA");
    EXPECT_EQ(rig.message_record(m2)["extra"]["relay_claim"]["device"], "dB");
    EXPECT_EQ(rig.message_record(m3)["extra"]["relay_claim"]["device"], "dA");
    // The loss is noted on the local row, so the chat now knows whose message it is without asking
    // the workspace again.
    EXPECT_EQ(row_of(rig, 0, chat, "r_" + m2)["relay_claim"]["device"], "dB");
    relay::Relay state = chat->relay_state();
    EXPECT_EQ(state.acked, (std::set<std::string>{"r_" + m1, "r_" + m3}));
}

TEST(ChatClaim, AComputerDroppedBeforeItsPromptTakesItsMessageAgainAfterARestart) {
    // Built without claim_rig because the clock must run here: with the wall clock fixed at noon,
    // the claim could not be older than the new run.
    RigOptions options;
    options.computers = 1;
    options.feed = false;
    RelayRig rig(options);
    rig.add_thread("s1");
    const std::string id = rig.post("s1", "m1 again")["id"];
    // The session takes ten minutes to open, so the first run gets as far as its claim and never
    // to a prompt.
    rig.computer(0).opener->script_open(vesparol_testkit::opened_session("stuck"), 10min);
    auto chat = rig.chat_for(0, "s1");
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.computer(0).opener->opens().size() == 1; }));
    EXPECT_EQ(rig.message_record(id)["extra"]["relay_claim"]["device"], "dA");
    // Gives up the test's own hold on the old chat before the computer is restarted.
    chat.reset();
    std::this_thread::sleep_for(5ms);  // the claim's time must fall before the new run starts

    rig.restart(0);
    auto again = rig.chat_for(0, "s1");
    // The new run finds a claim in its own name, older than its start and without an answer.
    // Treating that as taken would leave the message unanswered for good, so it is picked up
    // again.
    rig.run(0, again->relay_bootstrap(id));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(again); }));
    EXPECT_EQ(rig.prompts(), std::vector<std::string>{"m1 again"});
}

}  // namespace

namespace {

TEST(ChatClaim, AMessageAnsweredHereIsLeftOutOfALaterGroup) {
    RelayRig rig(with_live_peer());
    rig.add_thread("s1");
    const std::string m1 = rig.post("s1", "m1 first")["id"];
    const std::string m2 = rig.post("s1", "m2 second")["id"];
    auto chat = rig.chat_for(0, "s1");
    // Both rows are copied before the first answer, so they keep showing m1 without a claim, as a
    // group formed early would.
    Json first = row_of(rig, 0, chat, "r_" + m1);
    Json second = row_of(rig, 0, chat, "r_" + m2);
    rig.run(0, chat->claim_and_answer(first, std::nullopt));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(chat); }));
    // A group formed before that answer ended still names the first message.
    rig.run(0, chat->claim_and_answer(second, std::vector<Json>{first, second}));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 2 && idle(chat); }));
    EXPECT_EQ(rig.prompts(), (std::vector<std::string>{"m1 first", "m2 second"}));
    // One write means that m1 was dropped from the group before a claim was tried, not claimed
    // again and then left out of the prompt.
    EXPECT_EQ(rig.workspace().requests("PATCH", path_of(m1)).size(), 1u);
}

}  // namespace
