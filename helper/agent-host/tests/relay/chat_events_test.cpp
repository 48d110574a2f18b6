// Message events reaching a chat, the person's remote decisions reaching the agent, and
// messages steered into a running turn.
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/relay/chat.hpp"
#include "agent-host/tests/relay/chat_support.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
namespace rt = vesparol_agent_host::rt;
namespace session = vesparol_agent_host::session;
using relay::Json;
using vesparol_testkit::FakeSessionRuntime;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using Op = FakeSessionRuntime::Op;
using namespace std::chrono_literals;

// The tests compare sent text with this block plus the trimmed message byte for byte, so a change
// to the turn's wording has to be made here too.
const std::string kSteerBlock =
    "<steer>\nThe person you are working with added this while you work. Fold it into the task you are on. Do not "
    "start over, and do not treat it as a new task.\n</steer>\n\n";
// Takes the place of the steer block when ask cards are open. It reaches the agent either inside a
// card's text answer or as a steer of its own, as the cases of WhatReachesTheAgent show.
const std::string kRedirectBlock =
    "<redirect>\nThe person wrote this instead of answering your questions. They did not skip them: do what it says, "
    "then ask again what is still open, unless it tells you to stop asking.\n</redirect>\n\n";

// ---- The decision hook on its own -------------------------------------------------------------

TEST(RelayConsume, KeepsLiveCardsAndTakesOutTheDecision) {
    // The cids matter below: the loop expects an answer wish to name k1 and a permission wish to
    // name p1.
    const Json ask = j(R"({"cid":"k1","kind":"ask","acp":true,"state":{"request_id":"e1"}})");
    const Json approval = j(R"({"cid":"p1","kind":"approval","acp":true,"state":{"request_id":"r1"}})");
    // The return value and the wish are independent. A card can be kept without giving a wish, so
    // the two are checked apart.
    struct Case {
        const char* name;
        Json local;
        Json incoming;
        bool kept;
        std::optional<std::string> wish;  // "answer:<answers dump or none>" or "permission:<choice>"
    };
    // Once decided, a card is still kept but a further reply gives no wish. That is what stops a
    // repeated event from answering the agent twice.
    Json decided_ask = ask;
    decided_ask["decided"] = "answered";
    // An empty request id means no request is waiting, so the card counts as an ordinary row:
    // consume returns false and the reply on the record gives no wish.
    Json idle_ask = ask;
    idle_ask["state"] = j(R"({"request_id":""})");
    // A remote_answer without "answers", as in {"note":1}, is a dismissal and gives an Answer with
    // no value. A remote_choice that is not known, such as "whatever", turns into "reject", while
    // an empty one counts as no choice yet.
    const std::vector<Case> cases{
        {"ask without a reply", ask, j(R"({"content":"x"})"), true, std::nullopt},
        {"ask with answers", ask, j(R"({"remote_answer":{"answers":{"q":"yes"}}})"), true, R"(answer:{"q":"yes"})"},
        {"ask dismissed", ask, j(R"({"remote_answer":{"note":1}})"), true, "answer:none"},
        {"ask already decided", decided_ask, j(R"({"remote_answer":{"answers":{"q":"yes"}}})"), true, std::nullopt},
        {"ask nobody waits on", idle_ask, j(R"({"remote_answer":{"answers":{"q":"yes"}}})"), false, std::nullopt},
        {"approval allowed always", approval, j(R"({"remote_choice":"allow_always"})"), true, "permission:allow_always"},
        {"approval with another choice", approval, j(R"({"remote_choice":"whatever"})"), true, "permission:reject"},
        {"approval without a choice", approval, j(R"({"remote_choice":""})"), true, std::nullopt},
        {"plain message", j(R"({"cid":"u1","role":"user"})"), j(R"({"content":"y"})"), false, std::nullopt},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        std::vector<relay::Wish> wishes;
        EXPECT_EQ(relay::consume(one.incoming, one.local, wishes), one.kept);
        // Without an expected wish the list has to stay empty. The early continue also keeps the
        // element access below away from an empty vector.
        if (!one.wish) {
            EXPECT_TRUE(wishes.empty());
            continue;
        }
        // Asserted rather than expected, because wishes[0] is read next.
        ASSERT_EQ(wishes.size(), 1u);
        std::string seen;
        // Flattens the variant into one string so that a single comparison covers its kind and
        // content. A wish of some other kind leaves the string empty and fails that comparison.
        if (auto* answer = std::get_if<relay::Wish::Answer>(&wishes[0].value)) {
            EXPECT_EQ(answer->cid, "k1");
            seen = "answer:" + (answer->answers ? answer->answers->dump() : std::string("none"));
        } else if (auto* permission = std::get_if<relay::Wish::Permission>(&wishes[0].value)) {
            EXPECT_EQ(permission->cid, "p1");
            seen = "permission:" + permission->choice;
        }
        EXPECT_EQ(seen, *one.wish);
    }
}

// ---- A chat with live cards -------------------------------------------------------------------

struct CardRig {
    // Sets up one computer, dA, with a chat on an agent thread and no prompt running. The session
    // id is written straight into the state, so the card tests need no first turn.
    CardRig() : rig(options()) {
        rig.add_thread("s1", j(R"({"kind":"acp","device":"dA","agent":"a1"})"));
        chat = rig.chat_for(0, "s1");
        chat->session()->with([](session::SessionState& state) { state.session_id = "dA-s9"; });
    }
    static RigOptions options() {
        RigOptions rig;
        rig.computers = 1;
        // With the feed off, the tests hand events to on_message_event themselves and decide their
        // order and their content.
        rig.feed = false;
        return rig;
    }
    FakeSessionRuntime& agent() { return *rig.computer(0).agents; }

    // Adds a card as the turn does and waits until the persister stored it; its record id.
    std::string add_row(Json row) {
        // Copied before the row is moved into the coroutine below, since the polling still needs
        // the cid afterwards.
        const std::string cid = row["cid"];
        // The chat and the row go in as parameters, which the coroutine frame keeps, so nothing in
        // the coroutine depends on how long the lambda object lives.
        rig.run(0, [](std::shared_ptr<relay::Chat> held, Json added) -> rt::Task<void> {
            auto locking = held->thread()->lock();
            auto state = co_await std::move(locking);
            state->rows.push_back(std::move(added));
        }(chat, std::move(row)));
        // Called after the coroutine has finished, when its hold on the thread's state has ended.
        chat->thread()->persist();
        std::string record;
        // The persister stores the row in its own time, so the record id is polled for under the
        // lock. This helper returns a value and therefore cannot use ASSERT: after a timeout the
        // test is marked failed but goes on with an empty id.
        EXPECT_TRUE(wait_until([&] {
            record = rig.run(0, [](std::shared_ptr<relay::Chat> held, std::string wanted) -> rt::Task<std::string> {
                auto locking = held->thread()->lock();
                auto state = co_await std::move(locking);
                co_return state->record_of(wanted);
            }(chat, cid));
            return !record.empty();
        }));
        return record;
    }
    // The record as the workspace would send it back with the person's decision on it.
    Json decided(const std::string& record, Json decision, const std::string& device = "dA") {
        // Starts from the record as it is stored now and lays the decision over its "extra",
        // replacing keys of the same name. The result exists only as an event; the workspace's own
        // record is not changed.
        Json event = rig.message_record(record);
        for (auto& [key, value] : decision.items()) event["extra"][key] = value;
        event["device"] = device;
        return event;
    }
    Json row(const std::string& cid) { return chat_support::row_of(rig, 0, chat, cid); }

    // Declared before the chat, so it is built first and destroyed last: the fixture lets go of
    // its chat while the rig still stands.
    RelayRig rig;
    std::shared_ptr<relay::Chat> chat;
};

// Builds an open ask card with a single question q1. Its kind decides how steering treats the
// card: a "text" question can take the person's words as its answer, a "boolean" one can only be
// declined.
Json ask_card(const std::string& cid, const std::string& request, bool free_text) {
    Json question = free_text ? j(R"({"id":"q1","kind":"text","prompt":"Which?"})")
                              : j(R"({"id":"q1","kind":"boolean","prompt":"Sure?"})");
    // An empty "decided" with a request id in "state" is what makes the card live. The agent's
    // question is answered under that request id.
    return Json{{"cid", cid},   {"role", "assistant"}, {"kind", "ask"}, {"acp", true},
                {"decided", ""}, {"answers", nullptr}, {"state", Json{{"request_id", request}}},
                {"ask", Json{{"questions", Json::array({question})}}}};
}

// Each case sends three events to one card: an update without a decision, the decision, and the
// same decision again. The agent must have had one response after the second event and still one
// after the third.
TEST(ChatEvents, ARemoteReplyAnswersTheAgentOnce) {
    struct Case {
        const char* name;
        Json decision;
        bool fails;
        Json response;
        std::string decided;
        Json answers;
    };
    // The empty remote_answer has no answers, so the agent gets "decline" and the card becomes
    // "declined". In the failing case the response sent is the same as for a normal answer, but
    // the card ends as "expired".
    const std::vector<Case> cases{
        {"answers", j(R"({"remote_answer":{"answers":{"q1":"red"}}})"), false,
         j(R"({"action":"accept","content":{"q1":"red"}})"), "answered", j(R"({"q1":"red"})")},
        {"dismissed", j(R"({"remote_answer":{}})"), false, j(R"({"action":"decline"})"), "declined", nullptr},
        {"delivery fails", j(R"({"remote_answer":{"answers":{"q1":"red"}}})"), true,
         j(R"({"action":"accept","content":{"q1":"red"}})"), "expired", nullptr},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        CardRig c;
        // The agent fails the response with "gone", so the case covers a request that the agent no
        // longer takes an answer for.
        if (one.fails) c.agent().answer_respond_elicitation(std::unexpected(std::string("gone")));
        const std::string record = c.add_row(ask_card("k1", "e1", true));
        // A record with no decision on it leaves the live card alone.
        c.rig.run(0, c.chat->on_message_event("update", c.decided(record, j(R"({"content":"changed"})"), "dB")));
        // The update also came from another computer, dB, and changed the record; the local card
        // keeps its request id all the same, so it can still be answered.
        EXPECT_EQ(c.row("k1")["state"], j(R"({"request_id":"e1"})"));
        // This event carries dA, the computer's own device, and must still be acted on. The
        // person's decision arrives on a record this computer wrote, so an update cannot be
        // dropped as an echo the way an own create is.
        c.rig.run(0, c.chat->on_message_event("update", c.decided(record, one.decision)));
        const auto calls = c.agent().calls(Op::respond_elicitation);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].text, "e1");
        EXPECT_EQ(calls[0].answer, one.response);
        const Json card = c.row("k1");
        EXPECT_EQ(card["decided"], one.decided);
        // The mark must be gone whether the delivery worked or failed.
        EXPECT_FALSE(card.contains("sending"));
        // The request id goes with the state. A later decision then finds no request to answer,
        // which the repeat below relies on.
        EXPECT_TRUE(card["state"].is_null());
        // The dismissed case runs this check too and expects null. After a failed delivery the
        // answers on the card are left unchecked.
        if (!one.fails) {
            EXPECT_EQ(card["answers"], one.answers);
        }
        // Decided now: the same decision again gives the agent nothing more.
        c.rig.run(0, c.chat->on_message_event("update", c.decided(record, one.decision)));
        EXPECT_EQ(c.agent().calls(Op::respond_elicitation).size(), 1u);
    }
}

// The person's choice is a general word, while the agent expects one of its own option ids. The
// card's acp_options translate between them: "allow_always" must reach the agent as "o-always".
TEST(ChatEvents, AnAllowAlwaysOnThisComputersCardReachesTheAgent) {
    CardRig c;
    Json approval{{"cid", "p1"},
                  {"role", "assistant"},
                  {"kind", "approval"},
                  {"acp", true},
                  {"state", Json{{"request_id", "r1"}}},
                  {"acp_options", Json{{"allow_once", "o-once"}, {"allow_always", "o-always"}, {"reject_once", "o-no"}}}};
    const std::string record = c.add_row(approval);
    c.rig.run(0, c.chat->on_message_event("update", c.decided(record, j(R"({"remote_choice":"allow_always"})"))));
    const auto calls = c.agent().calls(Op::respond_permission);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "r1");
    EXPECT_EQ(calls[0].option_id, std::optional<std::string>("o-always"));
    EXPECT_EQ(c.row("p1")["decided"], "apply");
}

// A steer and a remote reply both want to answer k1 at the same moment. Either may win, but the
// agent must see one response. Twenty rounds give the scheduler a chance to try both orders.
TEST(ChatEvents, ASteerAndARemoteAnswerForOneCardGiveOneResponse) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        CardRig c;
        c.agent().answer_steer(Json{{"outcome", "injected"}});
        // Holds the first response open for a while, so that the other task meets the card while
        // its answer is still on the way.
        c.agent().delay(Op::respond_elicitation, 20ms);
        // Steering does nothing unless a prompt runs, so the session is marked busy by hand.
        c.chat->session()->with([](session::SessionState& state) { state.busy = true; });
        const std::string record = c.add_row(ask_card("k1", "e1", true));
        auto& runtime = *c.rig.computer(0).runtime;
        // Both tasks are spawned before either is awaited; awaiting the steer first would remove
        // the overlap this test is about.
        auto steering = rt::spawn(runtime, c.chat->turn()->steer(Json{{"content", "blue"}}));
        auto answering =
            rt::spawn(runtime, c.chat->on_message_event("update", c.decided(record, j(R"({"remote_answer":{"answers":{"q1":"red"}}})"))));
        // Joins both tasks so that the checks below read a settled card. The steer's result is
        // dropped, because it is not what this test settles.
        vesparol_testkit::block_on(runtime, [](rt::JoinHandle<bool> a, rt::JoinHandle<void> b) -> rt::Task<void> {
            auto first = a.join();
            co_await std::move(first);
            auto second = b.join();
            co_await std::move(second);
        }(std::move(steering), std::move(answering)));
        EXPECT_EQ(c.agent().calls(Op::respond_elicitation).size(), 1u);
        const Json card = c.row("k1");
        // "steer" means the steered text got to the card first, "answered" means the remote reply
        // did.
        EXPECT_TRUE(card["decided"] == "steer" || card["decided"] == "answered") << card.dump();
        EXPECT_FALSE(card.contains("sending"));
    }
}

// Walks through four creates: an own record, an assistant's message, a user's message from another
// computer, and that last one once more. Only the third may start a prompt.
TEST(ChatEvents, NewUserMessagesFromElsewhereAreAttempted) {
    CardRig c;
    const Json own = j(R"({"id":"rec-own","session":"s1","role":"user","content":"m8","device":"dA","seq":5})");
    c.rig.run(0, c.chat->on_message_event("create", own));
    EXPECT_TRUE(c.row("r_rec-own").is_null()) << "this computer's own record is an echo";
    const Json reply = j(R"({"id":"rec-a","session":"s1","role":"assistant","content":"hi","device":"dB","seq":6})");
    c.rig.run(0, c.chat->on_message_event("create", reply));
    // It came from another computer, but an assistant's message asks for no answer, so no attempt
    // is made for it.
    EXPECT_FALSE(c.chat->relay_state().in_flight.contains("r_rec-a"));
    // Posted to the workspace first, so that the record really exists there, then relabelled as
    // coming from dB. Left as it was, it might be taken for something other than a message from
    // elsewhere.
    const Json asked = c.rig.post("s1", "m9");
    Json event = asked;
    event["device"] = "dB";
    c.rig.run(0, c.chat->on_message_event("create", event));
    // A row made from a remote record gets the cid "r_" plus the record id; the relay's in_flight
    // and acked sets use the same key.
    const std::string cid = "r_" + asked["id"].get<std::string>();
    EXPECT_FALSE(c.row(cid).is_null());
    EXPECT_TRUE(wait_until([&] {
        for (const std::string& prompt : c.rig.prompts())
            if (prompt.find("m9") != std::string::npos) return true;
        return false;
    }));
    c.rig.run(0, c.chat->on_message_event("create", event));
    // Counting before the chat is idle could miss a second prompt that is still on its way.
    EXPECT_TRUE(wait_until([&] { return chat_support::idle(c.chat); }));
    std::size_t asked_for = 0;
    for (const std::string& prompt : c.rig.prompts()) asked_for += prompt.find("m9") != std::string::npos ? 1 : 0;
    EXPECT_EQ(asked_for, 1u) << "a create of a known record starts nothing";
}

// ---- Steering, on the turn ----------------------------------------------------------------------

TEST(TurnSteer, WhatReachesTheAgent) {
    // steer_texts and responses list what the agent was sent, in sending order, and decided runs
    // parallel to cards. An empty list means that kind of call must not happen.
    struct Case {
        const char* name;
        std::string content;
        std::vector<Json> cards;
        Json outcome;
        bool steered;
        std::vector<std::string> steer_texts;
        std::vector<Json> responses;
        std::vector<std::string> decided;  // of the cards, in order
    };
    // Without cards, "  more  " is trimmed and sent as the steer block plus "more". With two text
    // cards, k2 as the newer takes "green" in its answer, k1 is declined, and no steer goes out.
    // With boolean cards the text goes as a redirect, and the cards are declined only if the agent
    // reports it injected.
    const std::vector<Case> cases{
        {"white space only", " \n\t ", {}, j(R"({"outcome":"injected"})"), false, {}, {}, {}},
        {"not injected", "more", {}, j(R"({"outcome":"queued"})"), false, {kSteerBlock + "more"}, {}, {}},
        {"injected", "  more  ", {}, j(R"({"outcome":"injected"})"), true, {kSteerBlock + "more"}, {}, {}},
        {"the newer card takes the text",
         "green",
         {ask_card("k1", "e1", true), ask_card("k2", "e2", true)},
         j(R"({"outcome":"injected"})"),
         true,
         {},
         {j(R"({"action":"decline"})"), Json{{"action", "accept"}, {"content", Json{{"q1", kRedirectBlock + "green"}}}}},
         {"steer", "steer"}},
        {"no card takes text: redirected",
         "stop asking",
         {ask_card("k1", "e1", false), ask_card("k2", "e2", false)},
         j(R"({"outcome":"injected"})"),
         true,
         {kRedirectBlock + "stop asking"},
         {j(R"({"action":"decline"})"), j(R"({"action":"decline"})")},
         {"steer", "steer"}},
        {"redirect not injected: cards wait",
         "stop asking",
         {ask_card("k1", "e1", false)},
         j(R"({"outcome":"later"})"),
         false,
         {kRedirectBlock + "stop asking"},
         {},
         {""}},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        CardRig c;
        c.agent().answer_steer(one.outcome);
        c.chat->session()->with([](session::SessionState& state) { state.busy = true; });
        // The order of adding makes the last card the newest one, which the "newer card" case
        // depends on.
        for (const Json& card : one.cards) c.add_row(card);
        const bool steered = c.rig.run(0, c.chat->turn()->steer(Json{{"content", one.content}}));
        EXPECT_EQ(steered, one.steered);
        std::vector<std::string> texts;
        for (const auto& call : c.agent().calls(Op::steer)) texts.push_back(call.text);
        EXPECT_EQ(texts, one.steer_texts);
        std::vector<Json> responses;
        for (const auto& call : c.agent().calls(Op::respond_elicitation)) responses.push_back(call.answer);
        EXPECT_EQ(responses, one.responses);
        for (std::size_t i = 0; i < one.cards.size(); ++i) {
            const Json card = c.row(one.cards[i]["cid"]);
            EXPECT_EQ(card["decided"], one.decided[i]);
            EXPECT_FALSE(card.contains("sending"));
            // When the steer did not get through, the card keeps its request and an empty
            // "decided", so the person can still answer it.
            if (one.steered) {
                EXPECT_TRUE(card["state"].is_null());
            }
        }
        // The flag must be set for any text worth sending, even where the agent answers "queued"
        // or "later". Blank text sends nothing, so the flag is not checked there.
        if (one.content.find_first_not_of(" \n\t") != std::string::npos) {
            EXPECT_TRUE(c.chat->turn()->inner().rotate) << "set before anything is sent";
        }
    }
}

// The agent is scripted to inject before the first steer, so the false result comes from the turn
// being idle and not from the agent's answer.
TEST(TurnSteer, AFailedResponseExpiresItsCardAndAnIdleTurnSteersNothing) {
    CardRig c;
    c.agent().answer_steer(j(R"({"outcome":"injected"})"));
    EXPECT_FALSE(c.rig.run(0, c.chat->turn()->steer(Json{{"content", "more"}}))) << "no prompt runs";
    EXPECT_TRUE(c.agent().calls(Op::steer).empty());
    c.chat->session()->with([](session::SessionState& state) { state.busy = true; });
    c.agent().answer_respond_elicitation(std::unexpected(std::string("gone")));
    c.add_row(ask_card("k1", "e1", true));
    // The steer still reports success although the card's response fails; the failure shows on the
    // card alone, as "expired".
    EXPECT_TRUE(c.rig.run(0, c.chat->turn()->steer(Json{{"content", "x"}})));
    EXPECT_EQ(c.row("k1")["decided"], "expired");
}

// ---- Steering, through the relay ----------------------------------------------------------------

struct SteerRig {
    // Goes through the relay rather than calling the turn directly. The message m1 starts a prompt
    // that ends only when cancelled, so the chat stays busy until a test calls stop().
    SteerRig() : rig(options()) {
        rig.add_thread("s1", j(R"({"kind":"acp","device":"dA","agent":"a1"})"));
        chat = rig.chat_for(0, "s1");
        FakeSessionRuntime::ScriptedPrompt endless;
        endless.end = FakeSessionRuntime::PromptEnd::on_cancel;
        // Scripted before m1 is posted, so that m1's prompt is the one that does not end by
        // itself.
        rig.computer(0).agents->script_prompt(endless);
        rig.post("s1", "m1");
        EXPECT_TRUE(wait_until([&] { return chat->session()->get().busy; }));
    }
    // Leaves the feed at its default, unlike CardRig, so a posted message reaches the chat without
    // the test handing it over.
    static RigOptions options() {
        RigOptions rig;
        rig.computers = 1;
        return rig;
    }
    // Counts whole tokens, so "m2" is not found inside "m20". It counts occurrences and not
    // prompts: one prompt that held m2 twice would give 2 and fail the answered-once checks.
    std::size_t prompts_with(const std::string& token) {
        static const std::regex words(R"(\bm\d+\b)");
        std::size_t n = 0;
        for (const std::string& prompt : rig.prompts())
            for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), words); it != std::sregex_iterator(); ++it)
                n += it->str() == token ? 1 : 0;
        return n;
    }

    RelayRig rig;
    std::shared_ptr<relay::Chat> chat;
};

TEST(ChatSteer, APlacedMessageIsClaimedAndMarkedPlaced) {
    SteerRig s;
    s.rig.computer(0).agents->answer_steer(j(R"({"outcome":"injected"})"));
    const Json posted = s.rig.post("s1", "m2", j(R"({"when_busy":"steer"})"));
    const std::string id = posted["id"];
    ASSERT_TRUE(wait_until([&] { return !s.rig.computer(0).agents->calls(Op::steer).empty(); }));
    EXPECT_EQ(s.rig.computer(0).agents->calls(Op::steer)[0].text, kSteerBlock + "m2");
    // The claim and the placement are written to the record after the agent has replied, so seeing
    // the steer call is not enough and the record is polled.
    EXPECT_TRUE(wait_until([&] {
        const Json record = s.rig.message_record(id);
        return record["extra"].value("placement", "") == "placed" &&
               record["extra"]["relay_claim"].value("device", "") == "dA";
    }));
    EXPECT_TRUE(s.chat->relay_state().acked.contains("r_" + id));
    // Ends m1's prompt. Only once the chat has gone idle after it does a count of zero for m2 show
    // that no answer of its own followed.
    s.rig.run(0, s.chat->turn()->stop());
    EXPECT_TRUE(wait_until([&] { return chat_support::idle(s.chat) && !s.chat->session()->get().busy; }));
    EXPECT_EQ(s.prompts_with("m2"), 0u) << "a placed message gets no answer of its own";
}

TEST(ChatSteer, AMessageNotPlacedIsAnsweredOnceInTheNextGroup) {
    SteerRig s;
    s.rig.computer(0).agents->answer_steer(j(R"({"outcome":"rejected"})"));
    const Json posted = s.rig.post("s1", "m2", j(R"({"when_busy":"steer"})"));
    const std::string id = posted["id"];
    ASSERT_TRUE(wait_until([&] { return !s.rig.computer(0).agents->calls(Op::steer).empty(); }));
    EXPECT_TRUE(wait_until([&] { return s.rig.message_record(id)["extra"]["relay_claim"].value("device", "") == "dA"; }));
    const std::string m3 = "r_" + s.rig.post("s1", "m3")["id"].get<std::string>();
    // The group forms when the run ends: m3 must have reached the chat by then to join it,
    // and m2 must be back from the agent's refusal, held for the group.
    ASSERT_TRUE(wait_until([&] {
        // One copy of the relay state serves all three checks, so they describe the same moment.
        const relay::Relay state = s.chat->relay_state();
        return state.in_flight.contains(m3) && state.in_flight.contains("r_" + id) && !state.taking.contains("r_" + id);
    }));
    s.rig.run(0, s.chat->turn()->stop());
    // A longer wait than the default, since the old run has to end and the next group has to form
    // and start first.
    ASSERT_TRUE(wait_until([&] { return s.prompts_with("m2") >= 1 && s.prompts_with("m3") >= 1; }, 10s));
    EXPECT_TRUE(wait_until([&] { return chat_support::idle(s.chat) && !s.chat->session()->get().busy; }));
    EXPECT_EQ(s.prompts_with("m2"), 1u);
    EXPECT_EQ(s.prompts_with("m3"), 1u);
    bool together = false;
    for (const std::string& prompt : s.rig.prompts())
        together |= prompt.find("m2") != std::string::npos && prompt.find("m3") != std::string::npos;
    EXPECT_TRUE(together) << "answered in one group";
}

// The message claimed for steering stands claimed by this computer, so the others leave it
// alone: when the person names another computer for the thread before the answer ends, the
// catch-up's attempt may not take it here, and it is still this computer's to answer.
TEST(ChatSteer, AMessageNotPlacedIsAnsweredAfterAnotherComputerIsChosen) {
    SteerRig s;
    s.rig.computer(0).agents->answer_steer(j(R"({"outcome":"rejected"})"));
    const std::string id = s.rig.post("s1", "m2", j(R"({"when_busy":"steer"})"))["id"];
    ASSERT_TRUE(wait_until([&] { return !s.rig.computer(0).agents->calls(Op::steer).empty(); }));
    // The claim has to stand before the thread is pointed at dB; otherwise the test would not be
    // about a message this computer already holds.
    ASSERT_TRUE(wait_until([&] { return s.rig.message_record(id)["extra"]["relay_claim"].value("device", "") == "dA"; }));
    // Written again until it shows: a stamp read before it may land after it.
    ASSERT_TRUE(wait_until([&] {
        // hosting() turns false once the chat has seen the backend that names computer dB; until
        // then the loop patches the session again.
        if (!s.rig.run(0, s.chat->hosting())) return true;
        s.rig.patch_session("s1", Json{{"backend", j(R"({"kind":"acp","device":"dA","agent":"a1","computer":"dB"})")}});
        return false;
    }));

    s.rig.run(0, s.chat->turn()->stop());
    EXPECT_TRUE(wait_until([&] { return s.prompts_with("m2") == 1; }, 10s)) << "left claimed and unanswered";
    EXPECT_TRUE(wait_until([&] { return chat_support::idle(s.chat) && s.chat->relay_state().acked.contains("r_" + id); }));
    EXPECT_EQ(s.prompts_with("m2"), 1u);
    // The claim must not have moved to dB, although dB was the chosen computer when the answer
    // ran.
    EXPECT_EQ(s.rig.message_record(id)["extra"]["relay_claim"].value("device", ""), "dA");
}

}  // namespace
