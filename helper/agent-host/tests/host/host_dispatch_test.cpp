/*
 * Feeds workspace records to the host one at a time and checks which of them it acts on.
 * Collection, action and fields such as card, agent, device and user decide whether a record
 * reaches a chat's turn, starts a routing task or is dropped. Some effects are there when the
 * dispatch returns; others come from tasks, so tests wait for those to settle or hold a server
 * answer to look at the host midway. Many cases send near misses first and the matching record
 * last, so that any effect can be traced to the one that should have it.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/tests/host/host_rig.hpp"

namespace {

using vesparol_agent_host::chat::thread::iso_of;
using vesparol_testkit::Answer;
using vesparol_testkit::wait_until;

class HostDispatch : public HostRigTest {
protected:
    // A kickoff run of card c1 on agent session "as1": its permission requests become
    // questions on the card.
    std::shared_ptr<Chat> kickoff_chat() {
        auto chat = open_chat(run(host_->card_chat("c1", "b1")), "as1", true);
        // These values tie the session to a kickoff and its agent: the agent id is what a
        // cancelled run is compared with below.
        chat->session()->with([](vesparol_agent_host::session::SessionState& state) noexcept {
            state.kickoff_push = "k1";
            state.agent_id = "a1";
            state.timeout_min = 5;
        });
        return chat;
    }
    std::string question_of(const std::shared_ptr<Chat>& chat) {
        // Empty while nothing is waiting, so it can be polled until the question's id appears.
        auto inner = chat->turn()->inner();
        return inner.escalations.empty() ? std::string() : inner.escalations.front().question_id;
    }
};

TEST_F(HostDispatch, AnAnsweredCardQuestionResolvesTheEscalationOfTheCardsTurn) {
    rig_.add_card("c1");
    auto chat = kickoff_chat();
    auto other = open_chat(run(host_->workspace_chat("s9")), "as9");
    struct Case {
        Json options;
        std::string choice;
        std::string option;
    };
    // The choice is looked up by its place among the options: B is second and gives o2. Z is not
    // among them and D is fourth, and both give o3.
    const std::vector<Case> cases{{Json::array({"A", "B", "C"}), "B", "o2"},
                                  {Json::array({"A", "B", "C"}), "Z", "o3"},
                                  {Json::array({"A", "B", "C", "D"}), "D", "o3"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i);
        // Scripted before the event, because the id in this answer is the one under which the
        // escalation is then kept.
        turn_api().answer_kickoff_permission(Json{{"question", Json{{"id", "q" + n}}}});
        run(host_->on_agent_event(permission_event(permission("r" + n, "as1", "execute", "step " + n))));
        // The escalation gets its id only after the server has answered, and a record that came
        // sooner would find no question to resolve.
        ASSERT_TRUE(wait_until([&] { return question_of(chat) == "q" + n; })) << n;
        // A record with an empty card reaches no turn, the thread chat's included.
        dispatch("card_questions", "update",
                 Json{{"card", ""}, {"id", "q" + n}, {"status", "answered"}, {"options", cases[i].options},
                      {"answer_choice", cases[i].choice}});
        // Still i, the answers of the earlier rounds: the record with the empty card has added
        // none.
        EXPECT_EQ(agents().calls(Op::respond_permission).size(), i) << n;
        dispatch("card_questions", "update",
                 Json{{"card", "c1"}, {"id", "q" + n}, {"status", "answered"}, {"options", cases[i].options},
                      {"answer_choice", cases[i].choice}});
        auto answers = agents().calls(Op::respond_permission);
        ASSERT_EQ(answers.size(), i + 1) << n;
        // The answer has to go to this round's permission request and not to an earlier one.
        EXPECT_EQ(answers.back().text, "r" + n);
        EXPECT_EQ(answers.back().option_id, cases[i].option) << cases[i].choice;
    }
    // The thread's chat was open throughout and must have gained no row.
    EXPECT_TRUE(rows_of(other).empty());
}

TEST_F(HostDispatch, OnlyAnUpdateCancellingTheCardsRunOfItsAgentStopsTheTurn) {
    rig_.add_card("c1");
    auto chat = kickoff_chat();
    // Each record before the last differs from a match in one point: a create instead of an
    // update, another agent, or a status that is not cancelled.
    const Json cancelled{{"card", "c1"}, {"agent", "a1"}, {"status", "cancelled"}};
    dispatch("agent_runs", "create", cancelled);
    Json other_agent = cancelled;
    other_agent["agent"] = "a2";
    dispatch("agent_runs", "update", other_agent);
    Json running = cancelled;
    running["status"] = "running";
    dispatch("agent_runs", "update", running);
    EXPECT_FALSE(chat->turn()->is_stopped());
    EXPECT_TRUE(agents().calls(Op::cancel).empty());

    dispatch("agent_runs", "update", cancelled);
    EXPECT_TRUE(chat->turn()->is_stopped());
    EXPECT_EQ(agents().calls(Op::cancel).size(), 1u);
}

// The update and the assistant's message come first and may cause neither a request nor a chat.
// Only then does the user's create load the thread's record and make a chat for it.
TEST_F(HostDispatch, MessagesOfThreadsNoChatHoldsAreRoutedOnlyForAUsersCreate) {
    rig_.add_thread("s1");
    ws().clear_requests();
    dispatch("ai_chat_messages", "update", Json{{"id", "m1"}, {"session", "s1"}, {"role", "user"}});
    dispatch("ai_chat_messages", "create", Json{{"id", "m1"}, {"session", "s1"}, {"role", "assistant"}});
    ASSERT_TRUE(settled());
    EXPECT_TRUE(ws().requests().empty());
    EXPECT_TRUE(run(host_->chats()).empty());

    dispatch("ai_chat_messages", "create", Json{{"id", "m1"}, {"session", "s1"}, {"role", "user"}});
    ASSERT_TRUE(settled());
    ASSERT_FALSE(ws().requests().empty());
    EXPECT_EQ(ws().requests().front().path, "/api/collections/ai_chat_sessions/records/s1");
    EXPECT_TRUE(run(host_->chat_of_session("s1")));
    EXPECT_TRUE(host_->sessions_in_hand().empty());
}

TEST_F(HostDispatch, TwoCreatesOfOneNewThreadAtOnceRouteOnce) {
    rig_.add_thread("s1");
    // The held answer stops the first routing in the middle, with s1 marked as in hand, so that
    // the second create surely arrives during it.
    ws().script("GET", "/api/collections/ai_chat_sessions/records/s1",
                Answer::json(Json{{"id", "s1"}, {"backend", Json{{"kind", "acp"}}}}).held());
    dispatch("ai_chat_messages", "create", Json{{"id", "m1"}, {"session", "s1"}, {"role", "user"}});
    ASSERT_TRUE(ws().wait_for_held(1));
    dispatch("ai_chat_messages", "create", Json{{"id", "m2"}, {"session", "s1"}, {"role", "user"}});
    EXPECT_TRUE(wait_until([&] { return host_->tasks_running() == 1; })) << "the second is dropped, not queued";
    EXPECT_EQ(host_->sessions_in_hand(), std::set<std::string>{"s1"});
    // One read of the record although two messages came: the mark for s1 turned the second away
    // before it asked the server.
    EXPECT_EQ(count("GET", "/api/collections/ai_chat_sessions/records/s1"), 1u);
    ws().release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(run(host_->chats()).size(), 1u);
    EXPECT_TRUE(host_->sessions_in_hand().empty());
}

// The session's mark has to go even when its task is aborted halfway. If it stayed, later messages
// of that thread would be dropped as already in hand.
TEST_F(HostDispatch, AbortingTheTasksMidRouteLeavesNoTaskAndNoSessionInHand) {
    rig_.add_thread("s1");
    ws().script("GET", "/api/collections/ai_chat_sessions/records/s1",
                Answer::json(Json{{"id", "s1"}, {"backend", Json{{"kind", "acp"}}}}).held());
    dispatch("ai_chat_messages", "create", Json{{"id", "m1"}, {"session", "s1"}, {"role", "user"}});
    ASSERT_TRUE(ws().wait_for_held(1));
    host_->abort_tasks();
    EXPECT_TRUE(settled());
    EXPECT_TRUE(host_->sessions_in_hand().empty());
    // The answer is let go after the abort, and no chat may come of it.
    ws().release();
    EXPECT_TRUE(run(host_->chats()).empty());
}

TEST_F(HostDispatch, ADeletedSessionClosesItsChat) {
    rig_.add_thread("s1");
    auto chat = open_chat(run(host_->workspace_chat("s1")), "as1", true);
    // The chat is passed as a parameter, which the coroutine keeps in its own frame; a capture
    // would live in the lambda object instead.
    run([](std::shared_ptr<Chat> held) -> vesparol_agent_host::rt::Task<void> {
        auto locking = held->thread()->lock();
        auto state = co_await std::move(locking);
        state->rows.push_back(Json{{"cid", "x1"}, {"role", "user"}, {"content", "hi"}});
    }(chat));
    // An unknown id first: deleting a session that no chat holds must leave the open chat alone.
    dispatch("ai_chat_sessions", "delete", Json{{"id", "s9"}});
    EXPECT_EQ(run(host_->chats()).size(), 1u) << "a session no chat holds";

    dispatch("ai_chat_sessions", "delete", Json{{"id", "s1"}});
    EXPECT_TRUE(run(host_->chats()).empty());
    // The chat has to be gone from both lookups, by thread and by agent session, or later events
    // could still reach it.
    EXPECT_FALSE(run(host_->chat_of_session("s1")));
    EXPECT_FALSE(run(host_->chat_of_agent_session("as1")));
    EXPECT_TRUE(chat->turn()->is_stopped());
    auto closed = agents().calls(Op::close_session);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].session_id, "as1");
    // The test still holds the chat, so its emptied rows and cleared session id can be seen after
    // the host has let it go.
    EXPECT_TRUE(rows_of(chat).empty());
    EXPECT_EQ(chat->thread()->session_id_now(), "");
}

TEST_F(HostDispatch, ASessionRecordOfAHeldThreadReplacesItsRecordFirst) {
    rig_.add_thread("s1");
    auto chat = run(host_->workspace_chat("s1"));
    dispatch("ai_chat_sessions", "update",
             Json{{"id", "s1"}, {"title", "renamed"}, {"backend", Json{{"kind", "acp"}, {"device", "dA"}}}});
    // Read right after the dispatch, without waiting for tasks: the new record is in place by the
    // time the dispatch returns.
    auto record = run([](std::shared_ptr<Chat> held) -> vesparol_agent_host::rt::Task<Json> {
        auto locking = held->thread()->lock();
        auto state = co_await std::move(locking);
        co_return state->session.value_or(Json(nullptr));
    }(chat));
    EXPECT_EQ(record.value("title", ""), "renamed");
}

TEST_F(HostDispatch, AControlRequestAdoptsOnlyWhileItIsFresh) {
    // The card's chat is there before the record it should mirror: adoption reloads it.
    auto chat = run(host_->card_chat("c1", "b1"));
    // The chat was made before the thread's record existed, so it starts without a session id.
    // That makes the later "s3" proof of a reload.
    ASSERT_EQ(chat->thread()->session_id_now(), "");
    rig_.add_thread("s3", Json{{"kind", "acp"}, {"card", "c1"}, {"device", "dA"}});
    ws().clear_requests();

    Json record{{"id", "s3"}, {"backend", Json{{"kind", "acp"}, {"card", "c1"}, {"device", "dA"}}}};
    // Exactly 30 seconds old is already too late. One millisecond less is fresh, but the same
    // record for device dB is still ignored.
    record["relay_control"] = Json{{"at", iso_of(now_ - 30'000)}};
    dispatch("ai_chat_sessions", "update", record);
    record["relay_control"] = Json{{"at", iso_of(now_ - 29'999)}};
    Json other_device = record;
    other_device["backend"]["device"] = "dB";
    dispatch("ai_chat_sessions", "update", other_device);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(ws().requests().empty());

    dispatch("ai_chat_sessions", "update", record);
    ASSERT_TRUE(settled());
    auto requests = ws().requests();
    ASSERT_FALSE(requests.empty());
    // Adoption begins with the card and its board; the chat is then filled from the session
    // record.
    EXPECT_EQ(requests.front().target, "/api/collections/cards/records/c1?fields=id%2Cboard");
    EXPECT_EQ(chat->thread()->session_id_now(), "s3") << "reloaded from the record";
    // The card's existing chat was reused, not joined by a second one.
    EXPECT_EQ(run(host_->chats()).size(), 1u);
    EXPECT_TRUE(host_->sessions_in_hand().empty());
}

TEST_F(HostDispatch, ChangeRequestsForAnotherComputerOrPersonAndUpdatesAreIgnored) {
    const Json mine{{"id", "r1"}, {"device", "dA"}, {"user", "u1"}, {"card", "c1"}};
    Json other_device = mine;
    other_device["device"] = "dB";
    Json other_user = mine;
    other_user["user"] = "u2";
    // An array that contains the right id is still not that id: a field of the wrong type counts
    // as no match.
    Json untyped = mine;
    untyped["device"] = Json::array({"dA"});
    for (const Json& record : {other_device, other_user, untyped}) dispatch("agent_change_requests", "create", record);
    dispatch("agent_change_requests", "update", mine);
    // Checked without waiting: these records are turned away before a task is started, so none may
    // be running.
    EXPECT_EQ(host_->tasks_running(), 0u);
    EXPECT_TRUE(ws().requests("POST", "/v1/agent-changes/r1/answer").empty());
}

}  // namespace
