/*
 * Checks how a chat catches up on messages that came in while its session was busy. The tests
 * drive computer 0 by hand: a late message goes to the thread first and then to pickup_record,
 * which leaves it queued and in flight as long as the session is busy. Once the session is free,
 * the chat claims what is still open and puts it to the agent as one prompt. Results are read from
 * the prompts the agent got, the claims on the workspace records, and the chat's in_flight, taking
 * and acked sets, which have to agree.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/session/state.hpp"
#include "agent-host/tests/relay/chat_support.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
namespace session = vesparol_agent_host::session;
using relay::Json;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using namespace std::chrono_literals;

using chat_support::hand_fed_rig;
using chat_support::idle;
using chat_support::path_of;
using chat_support::ready;
using chat_support::row_of;


// A message the person posts once the chat is loaded: its record reaches the thread and
// the chat picks it up, as the realtime feed has it. Its record id.
std::string catch_up_arrival(RelayRig& rig, const std::shared_ptr<relay::Chat>& chat, const std::string& content,
                             Json extra = Json::object()) {
    const Json record = rig.post("s1", content, std::move(extra));
    // The thread gets the row before the pickup is asked for. Messages posted before chat_for need
    // no such step, as the tests below show with m1.
    rig.run(0, chat->thread()->handle_remote_message("create", record, nullptr));
    EXPECT_TRUE(rig.run(0, chat->pickup_record(record["id"], 1)));
    return record["id"];
}

// A change of a message record by someone else reaches the thread.
void catch_up_change(RelayRig& rig, const std::shared_ptr<relay::Chat>& chat, const std::string& id, Json patch) {
    rig.patch_message(id, std::move(patch));
    // The thread is handed the whole record as it stands after the patch, not the patch alone.
    rig.run(0, chat->thread()->handle_remote_message("update", rig.message_record(id), nullptr));
}

// The message waits as a follow-up of the running answer.
bool catch_up_held_back(RelayRig& rig, const std::shared_ptr<relay::Chat>& chat, const std::string& id) {
    // Rows and the relay sets name a message by "r_" plus its record id. Both signs are needed
    // here: the row says queued, and the chat still counts the message as in flight.
    const Json row = row_of(rig, 0, chat, "r_" + id);
    return row.value("queued", false) && chat->relay_state().in_flight.contains("r_" + id);
}

// Reads and writes of one message's record, added up. Tests compare two of these counts, so that
// an unchanged sum shows that no claim was even attempted in between.
std::size_t catch_up_requests(RelayRig& rig, const std::string& id) {
    return rig.workspace().requests("GET", path_of(id)).size() + rig.workspace().requests("PATCH", path_of(id)).size();
}

std::string catch_up_claimer(RelayRig& rig, const std::string& id) {
    // A missing claim falls back to null, and null is no object, so an unclaimed record gives the
    // empty string.
    const Json claim = rig.message_record(id)["extra"].value("relay_claim", Json());
    return claim.is_object() ? claim.value("device", "") : "";
}

// The first prompt waits for the session's cancel; every later one answers at once.
void catch_up_hold_first_prompt(RelayRig& rig) {
    using Agent = vesparol_testkit::FakeSessionRuntime;
    // The counter lives behind a shared pointer, so copies of the script share one count.
    // fetch_add returns the value from before: 0 for the first prompt, which then hangs until the
    // cancel, and 1 or more for the later ones.
    auto made = std::make_shared<std::atomic<int>>(0);
    rig.computer(0).agents->script_prompts_with([made](const std::string&, const std::string&) {
        Agent::ScriptedPrompt prompt{{}, Json{{"stopReason", "end_turn"}}, Agent::PromptEnd::answers};
        if (made->fetch_add(1) == 0) prompt.end = Agent::PromptEnd::on_cancel;
        return prompt;
    });
}

// What the agent was asked, in order.
std::vector<std::string> catch_up_prompts(RelayRig& rig) {
    std::vector<std::string> texts;
    for (const auto& call : rig.computer(0).agents->calls(vesparol_testkit::FakeSessionRuntime::Op::prompt))
        texts.push_back(call.text);
    return texts;
}

// Runs through one whole round: m1 hangs, m2 and m3 wait, the cancel ends m1, and the two waiting
// messages become the second prompt, joined by a blank line in the order they came.
TEST(ChatCatchUp, MessagesHeldBackDuringAnAnswerAreAnsweredTogetherWhenItEnds) {
    RelayRig rig(hand_fed_rig());
    rig.add_thread("s1");
    const std::string m1 = rig.post("s1", "m1 first")["id"];
    auto chat = rig.chat_for(0, "s1");
    catch_up_hold_first_prompt(rig);
    ASSERT_TRUE(rig.run(0, chat->pickup_record(m1, 1)));
    // The first prompt has to be running before m2 and m3 are posted, or they would not arrive
    // during an answer.
    ASSERT_TRUE(wait_until([&] { return catch_up_prompts(rig).size() == 1; }));

    const std::string m2 = catch_up_arrival(rig, chat, "m2 second");
    const std::string m3 = catch_up_arrival(rig, chat, "m3 third");
    ASSERT_TRUE(wait_until([&] { return catch_up_held_back(rig, chat, m2) && catch_up_held_back(rig, chat, m3); }));
    EXPECT_EQ(catch_up_prompts(rig).size(), 1u) << "nothing is taken while the answer runs";

    rig.run(0, chat->session()->cancel());
    ASSERT_TRUE(wait_until([&] { return catch_up_prompts(rig).size() == 2 && idle(chat); }));
    EXPECT_EQ(catch_up_prompts(rig), (std::vector<std::string>{"m1 first", "m2 second\n\nm3 third"}));
    EXPECT_EQ(catch_up_claimer(rig, m2), "dA");
    EXPECT_EQ(catch_up_claimer(rig, m3), "dA");
    relay::Relay state = chat->relay_state();
    EXPECT_TRUE(state.in_flight.empty());
    EXPECT_EQ(state.acked, (std::set<std::string>{"r_" + m1, "r_" + m2, "r_" + m3}));

    // A stale write shows an answered message free again and a pickup follows: it is this
    // computer's already, and the next catch-up leaves it.
    rig.run(0, [](std::shared_ptr<relay::Chat> chat, std::string cid) -> vesparol_agent_host::rt::Task<void> {
        // The coroutine gets the chat and the cid as parameters, which are kept in its frame.
        // Captures would belong to the lambda object and could be gone when the coroutine resumes
        // after waiting for the lock.
        auto locking = chat->thread()->lock();
        auto state = co_await std::move(locking);
        state->find_mut(cid)->erase("relay_claim");
    }(chat, "r_" + m3));
    // Only the local row lost its claim; the record in the workspace still names dA. The pickup
    // therefore puts m3 in flight again although it has been answered.
    ASSERT_TRUE(rig.run(0, chat->pickup_record(m3, 1)));
    ASSERT_TRUE(wait_until([&] { return chat->relay_state().in_flight.contains("r_" + m3); }));
    // Counted after the pickup, so that a difference further down can be put down to the catch-up.
    const std::size_t before = catch_up_requests(rig, m3);
    rig.run(0, chat->catch_up());
    ASSERT_TRUE(wait_until([&] { return idle(chat); }));
    EXPECT_EQ(catch_up_prompts(rig).size(), 2u);
    EXPECT_EQ(catch_up_requests(rig, m3), before) << "no claim was tried again";
}

// One way in which a waiting message stops being open before the running answer ends.
struct CatchUpMeanwhile {
    const char* what;
    const char* patch;  // the change to the middle message's record
};

// Three messages wait and the middle one is changed, so the group has to close the gap: m2 and m4
// are asked together, and m3 keeps its place in the workspace untouched.
TEST(ChatCatchUp, AHeldBackMessageClaimedOrWithdrawnMeanwhileIsLeftOutOfTheGroup) {
    const std::vector<CatchUpMeanwhile> cases{
        {"claimed by another computer", R"({"extra":{"relay_claim":{"device":"dB","at":"2099-01-01T00:00:00.000Z"}}})"},
        {"withdrawn by the person", R"({"extra":{"relay_withdrawn":true}})"},
    };
    for (const CatchUpMeanwhile& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRig rig(hand_fed_rig());
        rig.add_thread("s1");
        const std::string m1 = rig.post("s1", "m1 first")["id"];
        auto chat = rig.chat_for(0, "s1");
        catch_up_hold_first_prompt(rig);
        ASSERT_TRUE(rig.run(0, chat->pickup_record(m1, 1)));
        ASSERT_TRUE(wait_until([&] { return catch_up_prompts(rig).size() == 1; }));
        const std::string m2 = catch_up_arrival(rig, chat, "m2 second");
        const std::string m3 = catch_up_arrival(rig, chat, "m3 third");
        const std::string m4 = catch_up_arrival(rig, chat, "m4 fourth");
        ASSERT_TRUE(wait_until([&] {
            return catch_up_held_back(rig, chat, m2) && catch_up_held_back(rig, chat, m3) && catch_up_held_back(rig, chat, m4);
        }));
        catch_up_change(rig, chat, m3, j(c.patch));
        // Both snapshots come after the test's own change, so they hold the state the catch-up
        // must leave as it is.
        const Json before = rig.message_record(m3);
        const std::size_t asked = catch_up_requests(rig, m3);

        rig.run(0, chat->session()->cancel());
        ASSERT_TRUE(wait_until([&] { return catch_up_prompts(rig).size() == 2 && idle(chat); }));
        EXPECT_EQ(catch_up_prompts(rig)[1], "m2 second\n\nm4 fourth");
        EXPECT_EQ(catch_up_requests(rig, m3), asked) << "no claim of it was tried";
        EXPECT_EQ(rig.message_record(m3), before);
        // Acked is for messages this chat took to an answer, so one that went elsewhere must not
        // be in it.
        EXPECT_FALSE(chat->relay_state().acked.contains("r_" + m3));
    }
}

TEST(ChatCatchUp, AMessageBeingTakenIsLeftToItsOwnAttempt) {
    // m1 is bound to the folder of another computer, which so comes first for it: this
    // computer's take of m1 sits in its rank wait while the catch-up runs.
    RigOptions options = hand_fed_rig({"dA", "dZ"});
    // Ten minutes is far longer than the test runs, so the take of m1 stays in its wait until the
    // end.
    options.timings.rank_step = 10min;
    RelayRig rig(options);
    rig.add_thread("s1");
    const std::string m1 = rig.post("s1", "m1 there", j(R"({"folders":[{"path":"/w","computer":"desktop:dZ"}]})"))["id"];
    const std::string m2 = rig.post("s1", "m2 here")["id"];
    auto chat = rig.chat_for(0, "s1");
    // With the session marked busy, both pickups leave their messages queued instead of starting a
    // take.
    chat->session()->with([](session::SessionState& state) { session::busy_on(state); });
    ASSERT_TRUE(rig.run(0, chat->pickup_record(m1, 1)));
    ASSERT_TRUE(rig.run(0, chat->pickup_record(m2, 1)));
    ASSERT_TRUE(wait_until([&] { return catch_up_held_back(rig, chat, m1) && catch_up_held_back(rig, chat, m2); }));
    chat->session()->with([](session::SessionState& state) { session::busy_off(state); });

    // The attempt on m1 must have reached the taking set before the catch-up starts; otherwise the
    // catch-up could find m1 free and include it.
    chat->attempt_later(row_of(rig, 0, chat, "r_" + m1), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return chat->relay_state().taking.contains("r_" + m1); }));
    rig.run(0, chat->catch_up());
    // m1 stays in taking throughout, so the end is spelled out: m2 was prompted, no answer runs,
    // and one take is left.
    ASSERT_TRUE(wait_until([&] {
        return rig.prompts().size() == 1 && !chat->answering() && chat->relay_state().taking.size() == 1;
    }));
    EXPECT_EQ(rig.prompts(), std::vector<std::string>{"m2 here"});
    EXPECT_EQ(catch_up_claimer(rig, m1), "") << "m1 is left to the attempt that is taking it";
    EXPECT_EQ(catch_up_claimer(rig, m2), "dA");
    relay::Relay state = chat->relay_state();
    // m1 is still in taking and in flight but not acked, while m2 has moved from in flight to
    // acked.
    EXPECT_EQ(state.taking, std::set<std::string>{"r_" + m1});
    EXPECT_EQ(state.in_flight, std::set<std::string>{"r_" + m1});
    EXPECT_EQ(state.acked, std::set<std::string>{"r_" + m2});
}

}  // namespace
