// The connection manager as the session handles' runtime, on fake adapters: steering,
// cancelling with sub-agents, answering permission requests and questions with and without a
// session, whether a session is held, and that a held reopening holds up no other session.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/agent/records.hpp"
#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "testkit/wait.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;
using agent::Json;
using agent::RuntimeKey;
using vesparol_agent_host::manager_testing::init_result;
using vesparol_agent_host::manager_testing::script_with;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::wait_until;

// The permission request the fake agent makes in the middle of a prompt. It offers one option,
// "allow", so answering with that id reaches the agent as outcome "selected", while an answer
// without an option reaches it as "cancelled". The prompt that raised it finishes only after an
// answer.
const Json kAsk = Json::parse(
    R"({"toolCall":{"toolCallId":"t1","title":"edit"},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]})");
// A form question with a single text field. The tests answer it with malformed replies, which are
// refused, or with a decline, so no content for field "a" is ever sent.
const Json kQuestion = Json::parse(
    R"({"mode":"form","message":"Which?","requestedSchema":{"type":"object","properties":{"a":{"type":"string"}}}})");

class AsRuntime : public vesparol_agent_host::manager_testing::SessionsFixture {
protected:
    // Goes through live_session and gives an empty list when no session is reached, so a test can
    // poll it in wait_until. Callers check the size before they take element 0.
    std::vector<std::string> open_permissions(const std::string& id) {
        auto reached = block_on(runtime_, manager().live_session(id));
        return reached ? reached->runtime->pending_permissions() : std::vector<std::string>{};
    }
    std::vector<std::string> open_questions(const std::string& id) {
        auto reached = block_on(runtime_, manager().live_session(id));
        return reached ? reached->runtime->pending_elicitations() : std::vector<std::string>{};
    }
    // The results the fake received for its own requests, in order.
    static std::vector<Json> answers_received(const FakeAgent& fake) {
        std::vector<Json> out;
        for (const auto& line : fake.received_lines()) {
            // Parsing with exceptions turned off gives a discarded value for a line that is not
            // JSON; is_object() is then false and the line is skipped instead of ending the test.
            auto frame = Json::parse(line, nullptr, false);
            // A frame with a result and no method is a response, so this leaves out the host's own
            // requests and notifications, and also error responses.
            if (frame.is_object() && frame.contains("result") && !frame.contains("method")) out.push_back(frame["result"]);
        }
        return out;
    }
    static std::vector<std::string> cancelled(const FakeAgent& fake) {
        std::vector<std::string> ids;
        for (const auto& line : fake.received_lines()) {
            auto frame = Json::parse(line, nullptr, false);
            // is_object() has to come first, because value() throws on anything that is not an
            // object.
            if (frame.is_object() && frame.value("method", "") == "session/cancel")
                ids.push_back(frame["params"]["sessionId"].get<std::string>());
        }
        // The ids keep the order in which the fake received the lines, which is what lets a test
        // compare the order of the cancels.
        return ids;
    }
};

TEST_F(AsRuntime, SteeringSendsTheTextIntoTheRunningPromptAndPassesAnAgentsRefusalOn) {
    // The two scripted calls are used in turn: the first steering gets the outcome "queued", the
    // second gets error -32601.
    auto& codex = fake("codex-acp", script_with({{"_session/steering",
                                                  {{"calls", Json::array({{{"result", {{"outcome", "queued"}}}},
                                                                          {{"error", {{"code", -32601}, {"message", "Method not found"}}}}})}}}}));
    auto id = open_id(codex_);
    auto steered = block_on(runtime_, manager().steer(id, "also this"));
    ASSERT_TRUE(steered) << steered.error();
    EXPECT_EQ((*steered)["outcome"], "queued");
    auto sent = requests(codex, "_session/steering");
    ASSERT_EQ(sent.size(), 1u);
    // Comparing the dumped text rather than the value also fixes the order of the members, and
    // shows that the plain text was wrapped into a one-element prompt array.
    EXPECT_EQ(sent[0].dump(), R"({"sessionId":")" + id +
                                  R"(","prompt":[{"type":"text","text":"also this"}],"_meta":{"steering":{"idleBehavior":"promptRequired"}}})");
    // This uses the second scripted call: the agent's code and message are joined into one error
    // text. The unknown id on the next line is refused with the manager's own error instead.
    EXPECT_EQ(block_on(runtime_, manager().steer(id, "x")).error(), "agent error -32601: Method not found");
    EXPECT_EQ(block_on(runtime_, manager().steer("nobody", "x")).error(), "unknown agent session");
}

TEST_F(AsRuntime, CancellingReachesTheSessionFirstThenItsLiveSubagents) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    auto id = open_id(codex_);
    // Four links, of which two qualify: child-idle is not live, and other-child is live but
    // belongs to another parent.
    manager().set_child("child-a", {id, true});
    manager().set_child("child-b", {id, true});
    manager().set_child("child-idle", {id, false});
    manager().set_child("other-child", {"other", true});
    ASSERT_TRUE(block_on(runtime_, manager().cancel(id)));
    // Cancels are awaited at the fake because they are read there on its own time. Three are due:
    // one for the session and one for each of its two live children.
    ASSERT_TRUE(codex.wait_until([&] { return cancelled(codex).size() == 3; }));
    EXPECT_EQ(cancelled(codex), (std::vector<std::string>{id, "child-a", "child-b"}));
    EXPECT_EQ(block_on(runtime_, manager().cancel("nobody")).error(), "unknown agent session");
}

TEST_F(AsRuntime, APermissionAnswerReachesOnlyTheSessionItIsGivenFor) {
    // The script is one adapter's, shared by both sessions below; its first prompt asks for
    // permission and the next would simply be answered.
    auto& codex = fake("codex-acp", script_with({{"session/prompt", {{"calls", Json::array({{{"permission", kAsk}}, Json::object()})}}}}));
    auto a = open_id(codex_);
    auto b = open_id(codex_);
    // The prompt has to run as its own task: it cannot end before the permission is answered
    // further down, so blocking on it here would never return.
    auto prompting = rt::spawn(runtime_, manager().prompt_once(a, "edit it"));
    ASSERT_TRUE(wait_until([&] { return open_permissions(a).size() == 1; }));
    const std::string request = open_permissions(a)[0];

    // B shares A's adapter but not its request.
    EXPECT_EQ(block_on(runtime_, manager().respond_permission(b, request, "allow")).error(),
              "no pending permission request with that id");
    // The two refusals differ on purpose: a known session without that request is told the request
    // is not pending, while an unknown id is told the session is unknown.
    EXPECT_EQ(block_on(runtime_, manager().respond_permission("nobody", request, "allow")).error(),
              "unknown agent session");
    ASSERT_EQ(open_permissions(a).size(), 1u) << "still answerable";
    // No option given means the user chose nothing, which goes out as the outcome "cancelled"
    // checked below.
    ASSERT_TRUE(block_on(runtime_, manager().respond_permission(a, request, std::nullopt)));
    auto answered = block_on(runtime_, prompting.join());
    // The first half covers the joined task, the second the result of the prompt itself.
    ASSERT_TRUE(answered && *answered);
    EXPECT_EQ(answers_received(codex).back().dump(), R"({"outcome":{"outcome":"cancelled"}})");
    // An answered request is gone, so a second answer from the right session gets the same error
    // that B got.
    EXPECT_EQ(block_on(runtime_, manager().respond_permission(a, request, "allow")).error(),
              "no pending permission request with that id");
}

TEST_F(AsRuntime, AnAnswerWithoutASessionFindsTheOneAdapterThatAsked) {
    auto& codex = fake("codex-acp", script_with({{"session/prompt", {{"permission", kAsk}}}}));
    // Agents pick their own session ids; these two must not pick the same.
    auto& claude = fake("claude-agent-acp", script_with({{"session/prompt", {{"permission", kAsk}}},
                                                         {"session/new", {{"result", {{"sessionId", "claude-1"}}}}}}));
    auto a = open_id(codex_);
    auto b = open_id(RuntimeKey::of("claude", "", ""));
    auto first = rt::spawn(runtime_, manager().prompt_once(a, "go"));
    ASSERT_TRUE(wait_until([&] { return open_permissions(a).size() == 1; }));
    const std::string request = open_permissions(a)[0];
    auto second = rt::spawn(runtime_, manager().prompt_once(b, "go"));
    ASSERT_TRUE(wait_until([&] { return open_permissions(b).size() == 1; }));
    // The rest of the test depends on this: only when the same id is open in both adapters is an
    // answer without a session ambiguous.
    ASSERT_EQ(open_permissions(b)[0], request) << "both adapters number their requests alike";

    // An empty session id searches the adapters for the request. With two matches the answer is
    // refused and delivered to neither, as the two counts below show.
    EXPECT_EQ(block_on(runtime_, manager().respond_permission("", request, "allow")).error(),
              "that permission request is open in more than one coding tool - answer it from its chat");
    EXPECT_EQ(open_permissions(a).size(), 1u);
    EXPECT_EQ(open_permissions(b).size(), 1u);
    // Naming the session settles the ambiguity. Once b's request is gone a single match is left,
    // so the call that was refused above succeeds for a.
    ASSERT_TRUE(block_on(runtime_, manager().respond_permission(b, request, "allow")));
    ASSERT_TRUE(block_on(runtime_, manager().respond_permission("", request, "allow"))) << "now open in one adapter";
    EXPECT_TRUE(block_on(runtime_, first.join()).has_value());
    EXPECT_TRUE(block_on(runtime_, second.join()).has_value());
    EXPECT_EQ(answers_received(codex).back().dump(), R"({"outcome":{"outcome":"selected","optionId":"allow"}})");
    EXPECT_EQ(answers_received(claude).back().dump(), R"({"outcome":{"outcome":"selected","optionId":"allow"}})");
    // No adapter has this id open, and the error is the one a named session would get.
    EXPECT_EQ(block_on(runtime_, manager().respond_permission("", "999", "allow")).error(),
              "no pending permission request with that id");
}

TEST_F(AsRuntime, QuestionsAreAnsweredLikePermissionRequestsAfterTheAnswerIsChecked) {
    auto& codex = fake("codex-acp", script_with({{"session/prompt", {{"question", kQuestion}}}}));
    auto a = open_id(codex_);
    auto b = open_id(codex_);
    auto prompting = rt::spawn(runtime_, manager().prompt_once(a, "ask me"));
    ASSERT_TRUE(wait_until([&] { return open_questions(a).size() == 1; }));
    const std::string request = open_questions(a)[0];
    // The shape of the answer is checked before it is delivered: "accept" needs an object as
    // content and 3 is a number. The question stays open after this and the next two refusals,
    // which is why its count is still 1 afterwards.
    EXPECT_EQ(block_on(runtime_, manager().respond_elicitation(a, request, Json{{"action", "accept"}, {"content", 3}})).error(),
              "an accepted answer carries an object");
    EXPECT_EQ(block_on(runtime_, manager().respond_elicitation(a, request, Json{{"action", "maybe"}})).error(),
              "an answer is accept, decline or cancel");
    EXPECT_EQ(block_on(runtime_, manager().respond_elicitation(b, request, Json{{"action", "decline"}})).error(),
              "no pending question with that id");
    ASSERT_EQ(open_questions(a).size(), 1u);
    // Without a session the answer still finds its question, because only one adapter has that id
    // open.
    ASSERT_TRUE(block_on(runtime_, manager().respond_elicitation("", request, Json{{"action", "decline"}})));
    EXPECT_TRUE(block_on(runtime_, prompting.join()).has_value());
    EXPECT_EQ(answers_received(codex).back().dump(), R"({"action":"decline"})");
    EXPECT_EQ(block_on(runtime_, manager().respond_elicitation("", request, Json{{"action", "decline"}})).error(),
              "no pending question with that id");
}

TEST_F(AsRuntime, HoldsAnswersForParkedRecordsAndDropsThoseThatCannotBeLoaded) {
    // This adapter says it can load sessions, so a parked record of it can be reopened later. The
    // second fake makes no such offer in its script.
    auto& loading = fake("codex-acp", script_with({{"initialize", {{"result", init_result({{"loadSession", true}})}}}}));
    auto& plain = fake("agent", script_with({{"session/new", {{"result", {{"sessionId", "cursor-1"}}}}}}));
    auto kept = open_id(codex_);
    auto dropped = open_id(RuntimeKey::of("cursor", "", ""));
    // A cap of 0 leaves no session live, so from here on both records are parked.
    block_on(runtime_, manager().trim_live(0));
    // Counted after the trimming, so that whatever the trimming sent is not mistaken for traffic
    // caused by holds().
    auto sent = plain.received_lines().size();
    EXPECT_TRUE(block_on(runtime_, manager().holds(kept)));
    // Asking is what removes the record: a parked session whose adapter cannot load it can never
    // come back, so the answer is no and the next line finds the record gone.
    EXPECT_FALSE(block_on(runtime_, manager().holds(dropped)));
    EXPECT_FALSE(has_record(dropped));
    EXPECT_EQ(plain.received_lines().size(), sent) << "nothing sent for it";
    // Closing removes even a record that could have been loaded again.
    block_on(runtime_, manager().close_session(kept));
    EXPECT_FALSE(block_on(runtime_, manager().holds(kept)));
    (void)loading;
}

TEST_F(AsRuntime, AHeldReopeningHoldsUpNoOtherSessionAndItsCloseFailsItsPrompt) {
    // The fake keeps its answer to session/load back until "load" is released, which freezes a
    // reopening half-way for as long as the test needs.
    auto& codex = fake("codex-acp", script_with({{"initialize", {{"result", init_result({{"loadSession", true}})}}},
                                                 {"session/load", {{"hold", "load"}}},
                                                 {"session/prompt", {{"permission", kAsk}}}}));
    auto a = open_id(codex_);
    // The order matters: a is parked before b is opened, so a prompt to a has to load it first
    // while b is live and needs no loading.
    block_on(runtime_, manager().trim_live(0));
    auto b = open_id(codex_);
    auto a_prompt = rt::spawn(runtime_, manager().prompt(a, "hello", std::nullopt));
    // Waiting for the held request makes sure a's reopening is really under way before b is tried;
    // otherwise b's calls could simply have run ahead of it.
    ASSERT_TRUE(codex.wait_until([&] { return codex.held().size() == 1; }));

    // Runs a task on its own and expects it to finish within 5 seconds while a's load is still
    // held. A lock kept across the reopening would show up here.
    auto done = [&](auto task) {
        auto handle = rt::spawn(runtime_, std::move(task));
        EXPECT_TRUE(wait_until([&] { return handle.is_finished(); }, 5s));
        return block_on(runtime_, handle.join());
    };
    EXPECT_TRUE(done(manager().cancel(b)).has_value());
    auto b_prompt = rt::spawn(runtime_, manager().prompt_once(b, "hi"));
    ASSERT_TRUE(wait_until([&] { return open_permissions(b).size() == 1; }));
    auto answered = done(manager().respond_permission(b, open_permissions(b)[0], "allow"));
    ASSERT_TRUE(answered && *answered);
    auto b_answer = done(b_prompt.join());
    // Three layers are checked: the task that joined, the prompt's task inside it, and the
    // prompt's own result.
    ASSERT_TRUE(b_answer && *b_answer && **b_answer);

    // The close returns although the load is still unanswered. a's prompt, however, stays pending
    // until the adapter replies.
    block_on(runtime_, manager().close_session(a));
    EXPECT_FALSE(a_prompt.is_finished());
    // With the load answered, a's prompt goes on, finds that its session was closed meanwhile, and
    // fails without being sent to the agent.
    codex.release("load");
    auto a_answer = block_on(runtime_, a_prompt.join());
    ASSERT_TRUE(a_answer);
    ASSERT_FALSE(*a_answer);
    EXPECT_EQ(a_answer->error(), "unknown agent session - open the chat again");
    EXPECT_EQ(requests(codex, "session/prompt").size(), 1u) << "only b's";
}

TEST_F(AsRuntime, AnUpdateRightAfterAReopeningAnewArrivesUnderTheHostId) {
    // The update names "s2", the id the adapter gives on the second session/new, and the fake
    // sends it directly after that answer.
    const Json update = Json::parse(
        R"([{"method":"session/update","params":{"sessionId":"s2","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}}])");
    // Traced through: opening gives s1, trimming parks it, the load fails with "gone", and the
    // reopening falls back to session/new, which gives s2. The host goes on knowing the session as
    // s1.
    auto& codex = fake("codex-acp", script_with({{"initialize", {{"result", init_result({{"loadSession", true}})}}},
                                                 {"session/load", {{"error", {{"code", 1}, {"message", "gone"}}}}},
                                                 {"session/new", {{"calls", Json::array({{{"result", {{"sessionId", "s1"}}}},
                                                                                         {{"result", {{"sessionId", "s2"}}},
                                                                                          {"notify_after", update}}})}}}}));
    auto id = open_id(codex_);
    block_on(runtime_, manager().trim_live(0));
    ASSERT_TRUE(block_on(runtime_, manager().current_session(id)));
    // Other events may come before the update, so the loop reads on until it meets one; each wait
    // is limited to 10 seconds.
    for (;;) {
        auto event = block_on(runtime_, rt::timeout(10s, channel_.second.receive()));
        ASSERT_TRUE(event && *event) << "the update";
        if (auto* got = std::get_if<agent::AgentEvent::Update>(&(*event)->kind)) {
            // The event still carries the adapter's id on the channel and is translated only by
            // route_event. The alias from s2 to s1 must therefore exist by the time the update is
            // handled, however soon it follows the answer.
            EXPECT_EQ(manager().route_event(got->params)["sessionId"], "s1");
            break;
        }
        // Reading the channel here takes Closed events out of it, so they are added to the
        // fixture's count.
        if (std::holds_alternative<agent::AgentEvent::Closed>((*event)->kind)) ++closed_seen_;
    }
    (void)codex;
}

}  // namespace
