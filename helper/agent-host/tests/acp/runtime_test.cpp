// The connection over in-process pipes, against a peer scripted line by line: requests and
// their answers, the end of the stream, the agent's own requests, muting, MCP readiness,
// whole frames under concurrent writers, read errors, and the writer that never lets a
// slow peer stall the reader.
#include <algorithm>
#include <initializer_list>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/acp/acp.hpp"
#include "agent-host/src/rt/line_reader.hpp"
#include "agent-host/tests/acp/acp_peer.hpp"
#include "testkit/process_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesparol_agent_host_tests;
namespace acp = vesparol_agent_host::agent::acp;
using Result = std::expected<Json, std::string>;
using Done = std::expected<void, std::string>;

// The bare frame without a line end; a test that joins several lines into one write adds the
// newline itself.
std::string answer(std::uint64_t id, const Json& result) { return acp::response_frame(id, result); }

Json notification(std::string_view method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// The id is Json because a peer may number its requests or name them: the tests use both 12 and
// "p-7".
Json inbound_request(Json id, std::string_view method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
}

}  // namespace

TEST_F(RuntimeOverPipes, RequestsTakeRisingIdsAndGetTheirAnswers) {
    // Started as a task rather than run to its end, since the answer can come only after this
    // thread has read the frame and sent one.
    auto first = start(connection_->request("initialize", Json{{"protocolVersion", 1}}, std::nullopt));
    Json frame = peer_->read_frame();
    EXPECT_EQ(frame.dump(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");

    // A notification carries no id and uses none up: the request after it gets 2.
    auto cancel = start(connection_->notify("session/cancel", Json{{"sessionId", "s"}}));
    EXPECT_EQ(peer_->read_frame().dump(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
    EXPECT_TRUE(finish(cancel).has_value());

    auto second = start(connection_->request("session/new", Json::object(), 120s));
    EXPECT_EQ(peer_->read_frame()["id"], 2);
    auto third = start(connection_->request("session/prompt", Json::object(), std::nullopt));
    EXPECT_EQ(peer_->read_frame()["id"], 3);

    // Answers in any order; one the connection never asked for changes nothing.
    peer_->send(answer(99, Json{{"stray", true}}));
    // The answers come in the order 3, 1, 2 behind the stray 99, so they can reach their callers
    // only by id. An error answer turns into one text made of its code and message.
    peer_->send(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"out of credits"}})");
    peer_->send(answer(1, Json{{"protocolVersion", 1}}));
    peer_->send(answer(2, Json{{"sessionId", "s-1"}}));
    EXPECT_EQ(finish(first), Result(Json{{"protocolVersion", 1}}));
    EXPECT_EQ(finish(second), Result(Json{{"sessionId", "s-1"}}));
    EXPECT_EQ(finish(third), Result(std::unexpected("agent error -32000: out of credits")));
    // try_receive does not wait, so without the sync an empty channel could just mean that the
    // lines were not handled yet.
    sync();
    EXPECT_FALSE(events_.try_receive()) << "a stray answer made an event";
    EXPECT_EQ(connection_->pending_requests(), 0u);
}

TEST_F(RuntimeOverPipes, ATimedOutOrAbandonedRequestLeavesNoEntry) {
    // The peer reads this request but leaves it unanswered, so the 50 ms limit is what ends it.
    // The error names the method.
    auto close = start(connection_->request("session/close", Json{{"sessionId", "s"}}, 50ms));
    EXPECT_EQ(peer_->read_frame()["method"], "session/close");
    EXPECT_EQ(finish(close), Result(std::unexpected("session/close timed out")));
    EXPECT_EQ(connection_->pending_requests(), 0u);

    {
        auto abandoned = start(connection_->request("session/prompt", Json::object(), std::nullopt));
        // The timed-out request keeps its id 1 for good. As this one gets 2, a late answer to the
        // first cannot be taken for an answer to the second.
        EXPECT_EQ(peer_->read_frame()["id"], 2);
        EXPECT_EQ(connection_->pending_requests(), 1u);
    }  // the handle's drop aborts the waiting task
    // Dropping the handle asks for the abort but does not wait for it; the entry goes when the
    // task is torn down on the run time, so the count is polled.
    auto until = std::chrono::steady_clock::now() + kPeerLimit;
    while (connection_->pending_requests() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(connection_->pending_requests(), 0u);

    // Late answers to both are dropped without a trace.
    testing::internal::CaptureStderr();
    // Neither id has an entry any more. The answers must give no log line and no event, since a
    // late answer is ordinary and not a protocol error.
    peer_->send(answer(1, Json::object()));
    peer_->send(answer(2, Json::object()));
    sync();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(events_.try_receive());
}

TEST_F(RuntimeOverPipes, TheEndOfTheStreamFailsEveryWaiterAndClosesOnce) {
    auto one = start(connection_->request("session/prompt", Json::object(), std::nullopt));
    auto two = start(connection_->request("session/load", Json::object(), 120s));
    // Reading both frames proves that both requests are out and waiting. Closing earlier could
    // make them fail as requests on a closed connection, which is another path with another text.
    peer_->read_frame();
    peer_->read_frame();
    peer_->send(inbound_request(4, "session/request_permission", Json{{"sessionId", "s"}}).dump());
    peer_->send(inbound_request(5, "elicitation/create", Json{{"requestedSchema", Json::object()}}).dump());
    // The two events show that the permission and the question are open before the stream ends, so
    // their removal at the close is really tested.
    ASSERT_TRUE(next_event());
    ASSERT_TRUE(next_event());
    EXPECT_EQ(connection_->pending_permissions().size(), 1u);
    EXPECT_EQ(connection_->pending_elicitations().size(), 1u);

    peer_->close_output();
    // The request with a limit and the one without fail alike: the close ends the wait, not the
    // 120 s.
    EXPECT_EQ(finish(one), Result(std::unexpected("agent exited before responding")));
    EXPECT_EQ(finish(two), Result(std::unexpected("agent exited before responding")));
    auto closed = next_event();
    ASSERT_TRUE(closed);
    auto* end = std::get_if<AgentEvent::Closed>(&closed->kind);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->reason, "agent stream closed");
    EXPECT_EQ(end->generation, kGeneration);
    EXPECT_FALSE(connection_->is_alive());

    // After the close a call is refused up front, with a text that differs from the one for
    // requests that were already under way.
    EXPECT_EQ(run(connection_->request("session/new", Json::object(), 1s)), Result(std::unexpected("agent is not running")));
    EXPECT_EQ(run(connection_->notify("session/cancel", Json::object())), Done(std::unexpected("agent is not running")));
    EXPECT_TRUE(connection_->pending_permissions().empty());
    EXPECT_TRUE(connection_->pending_elicitations().empty());
    EXPECT_EQ(connection_->pending_requests(), 0u);
    // Request 4 was open until the close. Its key is now as unknown as one that was never used, so
    // a late answer from a user gets an ordinary error.
    EXPECT_EQ(run(connection_->respond_permission("4", "allow", std::nullopt)),
              Done(std::unexpected("no pending permission request with that id")));
    // try_receive could miss an event that is still on its way, so the channel is watched for 100
    // ms.
    EXPECT_FALSE(next_event(100ms)) << "a second event after the close";
}

TEST_F(RuntimeOverPipes, InboundRequestsAreRefusedDeclinedOrKeptOpen) {
    // A method the connection does not offer is answered by the connection itself with the
    // JSON-RPC code for an unknown method, and the text names the method. No event is made.
    peer_->send(inbound_request(5, "fs/read_text_file", Json{{"path", "/etc/passwd"}}).dump());
    EXPECT_EQ(peer_->read_frame().dump(),
              R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"client does not support fs/read_text_file"}})");
    // A question in url mode, here without a requestedSchema, is declined at once and does not
    // become an open question. The peer still gets an answer, so it is not left waiting.
    peer_->send(inbound_request(6, "elicitation/create", Json{{"mode", "url"}, {"url", "https://x"}}).dump());
    EXPECT_EQ(peer_->read_frame().dump(), R"({"jsonrpc":"2.0","id":6,"result":{"action":"decline"}})");
    sync("after-refusals");
    EXPECT_TRUE(connection_->pending_elicitations().empty());

    const Json call{{"toolCallId", "t1"}};
    const Json options = Json::array({Json{{"optionId", "allow"}}});
    peer_->send(inbound_request(12, "session/request_permission", Json{{"sessionId", "s"}, {"toolCall", call}, {"options", options}}).dump());
    peer_->send(inbound_request("p-7", "session/request_permission", Json{{"sessionId", "s"}}).dump());
    // The key is the id written as JSON: the number 12 gives 12, the text p-7 gives "p-7" with its
    // quotes. The quotes keep a text id apart from a number with the same digits.
    for (std::string key : {"12", "\"p-7\""}) {
        auto event = next_event();
        ASSERT_TRUE(event);
        auto* permission = std::get_if<AgentEvent::Permission>(&event->kind);
        ASSERT_NE(permission, nullptr);
        EXPECT_EQ(permission->request["requestId"], key);
    }
    auto keys = connection_->pending_permissions();
    // Sorted because the order of the list is not part of what is checked; the quote character
    // sorts before the digit 1, which puts "p-7" first.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"\"p-7\"", "12"}));

    EXPECT_TRUE(run(connection_->respond_permission("12", "allow", std::nullopt)).has_value());
    EXPECT_EQ(peer_->read_frame().dump(),
              R"({"jsonrpc":"2.0","id":12,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})");
    // No option chosen means the outcome "cancelled". The id goes back as the text it was, not as
    // the quoted key.
    EXPECT_TRUE(run(connection_->respond_permission("\"p-7\"", std::nullopt, std::nullopt)).has_value());
    EXPECT_EQ(peer_->read_frame().dump(), R"({"jsonrpc":"2.0","id":"p-7","result":{"outcome":{"outcome":"cancelled"}}})");
    // The first answer took the request out, so a second one for the same key finds nothing and
    // sends no frame.
    EXPECT_EQ(run(connection_->respond_permission("12", "allow", std::nullopt)),
              Done(std::unexpected("no pending permission request with that id")));

    peer_->send(inbound_request(8, "elicitation/create", Json{{"sessionId", "s"}, {"message", "Which?"}, {"requestedSchema", Json::object()}}).dump());
    auto event = next_event();
    ASSERT_TRUE(event);
    auto* question = std::get_if<AgentEvent::Elicitation>(&event->kind);
    ASSERT_NE(question, nullptr);
    // The event has a fixed shape: the key becomes requestId, and fields the agent left out, here
    // toolCallId and _meta, are null rather than missing.
    EXPECT_EQ(question->request.dump(),
              R"({"requestId":"8","sessionId":"s","toolCallId":null,"message":"Which?","requestedSchema":{},"_meta":null})");
    // The action is checked before the question is taken, so a wrong word leaves it open and the
    // caller can answer again, as the next lines do.
    EXPECT_EQ(run(connection_->respond_elicitation("8", Json{{"action", "maybe"}}, std::nullopt)),
              Done(std::unexpected("an answer is accept, decline or cancel")));
    EXPECT_EQ(connection_->pending_elicitations(), std::vector<std::string>{"8"});
    EXPECT_TRUE(run(connection_->respond_elicitation("8", Json{{"action", "accept"}, {"content", {{"pick", "a"}}}}, std::nullopt)).has_value());
    EXPECT_EQ(peer_->read_frame().dump(), R"({"jsonrpc":"2.0","id":8,"result":{"action":"accept","content":{"pick":"a"}}})");
    EXPECT_EQ(run(connection_->respond_elicitation("8", Json{{"action", "cancel"}}, std::nullopt)),
              Done(std::unexpected("no pending question with that id")));
}

// Two sessions on one adapter may each have a request under the same key over time: an answer
// given for one session must never take the other's.
TEST_F(RuntimeOverPipes, AScopedAnswerTakesOnlyARequestOfASessionInItsScope) {
    // The four requests cover both kinds with and without a usable session: 12 and 9 belong to
    // "A", 13 names no session, and 10 has the number 4 where a text is expected.
    const Json schema{{"type", "object"}};
    peer_->send(inbound_request(12, "session/request_permission", Json{{"sessionId", "A"}}).dump());
    peer_->send(inbound_request(13, "session/request_permission", Json{{"toolCall", Json::object()}}).dump());
    peer_->send(inbound_request(9, "elicitation/create", Json{{"sessionId", "A"}, {"requestedSchema", schema}}).dump());
    peer_->send(inbound_request(10, "elicitation/create", Json{{"sessionId", 4}, {"requestedSchema", schema}}).dump());
    // One event for each request: after the fourth, all of them are open and the refusals below
    // cannot be due to a request that has not arrived.
    for (int opened = 0; opened < 4; ++opened) ASSERT_TRUE(next_event());

    const std::string kNoPermission = "no pending permission request with that id";
    const std::string kNoQuestion = "no pending question with that id";
    const Json accept{{"action", "accept"}, {"content", Json::object()}};
    using Scope = agent_rt::AnswerScope;
    // Builds the set of session ids for which an answer may be given. An empty list is a real
    // scope that matches nothing, unlike std::nullopt, which sets no limit.
    auto within = [](std::initializer_list<std::string> ids) { return Scope(std::set<std::string>(ids)); };
    // An answer that must be turned away: the key it names and the scope it is given with.
    struct Refused {
        std::string key;
        Scope scope;
    };
    // Outside the scope: refused like a key that is not open, and left open.
    for (const auto& c : std::vector<Refused>{{"12", within({"B"})},
                                              {"12", within({})},
                                              {"13", within({"A"})},
                                              {"14", within({"A"})}}) {
        SCOPED_TRACE(c.key);
        // Being outside the scope gives the same text as a key that does not exist, like "14"
        // here, so the caller does not learn that another session has such a request open.
        EXPECT_EQ(run(connection_->respond_permission(c.key, "allow", c.scope)), Done(std::unexpected(kNoPermission)));
    }
    // Request 10 is refused even for the scope "4": its session id is the number 4, which is not
    // converted to text to make it match.
    for (const auto& c : std::vector<Refused>{{"9", within({"B"})}, {"10", within({"4"})}, {"10", within({"A"})}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(run(connection_->respond_elicitation(c.key, accept, c.scope)), Done(std::unexpected(kNoQuestion)));
    }
    auto permissions = connection_->pending_permissions();
    std::sort(permissions.begin(), permissions.end());
    // The refused answers took nothing. An unscoped lookup that removed the entry first and
    // checked the session afterwards would show here.
    EXPECT_EQ(permissions, (std::vector<std::string>{"12", "13"}));
    auto questions = connection_->pending_elicitations();
    std::sort(questions.begin(), questions.end());
    // The keys are compared as text, so "10" comes before "9".
    EXPECT_EQ(questions, (std::vector<std::string>{"10", "9"}));
    sync("after-refusals");

    // A scope holding the request's session takes it; a request without a text session is
    // answered only without a scope.
    EXPECT_TRUE(run(connection_->respond_permission("12", "allow", within({"B", "A"}))).has_value());
    // The next protocol frame after the sync has to be the answer to 12, so a reply sent by
    // mistake during the refusals would be read here instead.
    EXPECT_EQ(peer_->read_frame().dump(),
              R"({"jsonrpc":"2.0","id":12,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})");
    // Without a session there is no scope that could hold this request, so std::nullopt is the one
    // way to answer it.
    EXPECT_TRUE(run(connection_->respond_permission("13", std::nullopt, std::nullopt)).has_value());
    EXPECT_EQ(peer_->read_frame()["id"], 13);
    EXPECT_TRUE(run(connection_->respond_elicitation("9", accept, within({"A"}))).has_value());
    EXPECT_EQ(peer_->read_frame().dump(), R"({"jsonrpc":"2.0","id":9,"result":{"action":"accept","content":{}}})");
    EXPECT_TRUE(run(connection_->respond_elicitation("10", Json{{"action", "decline"}}, std::nullopt)).has_value());
    EXPECT_EQ(peer_->read_frame().dump(), R"({"jsonrpc":"2.0","id":10,"result":{"action":"decline"}})");
    EXPECT_TRUE(connection_->pending_permissions().empty());
    EXPECT_TRUE(connection_->pending_elicitations().empty());
}

TEST_F(RuntimeOverPipes, MutedSessionsAndOtherNotifications) {
    // Muting is done before the peer writes, so the updates below meet it. The empty id mutes
    // updates that name no session.
    connection_->mute("s1");
    connection_->mute("");
    peer_->send(notification("session/update", Json{{"sessionId", "s1"}, {"n", 1}}).dump());
    peer_->send(notification("session/update", Json{{"n", 2}}).dump());  // no session id: ""
    peer_->send(notification("session/update", Json{{"sessionId", "s2"}, {"n", 3}}).dump());
    peer_->send(notification("_vendor/anything", Json{{"sessionId", "s2"}}).dump());
    // Lines are handled in order, so getting n = 3 as the first update proves that 1 and 2 were
    // dropped and not just late. The vendor notification makes no event, as the empty channel at
    // the end shows.
    EXPECT_EQ(next_update(), (Json{{"sessionId", "s2"}, {"n", 3}}));
    // It matters that n = 3 has come out first: by then n = 1 has been handled under the mute.
    // Lifting the mute does not bring it back, and the next update for s1 is n = 4.
    connection_->unmute("s1");
    peer_->send(notification("session/update", Json{{"sessionId", "s1"}, {"n", 4}}).dump());
    EXPECT_EQ(next_update(), (Json{{"sessionId", "s1"}, {"n", 4}}));
    sync();
    EXPECT_FALSE(events_.try_receive());
}

namespace {

// The request's answer, and the "n" of every update (-1 for a permission request) already in
// the channel at the moment the caller resumes with it.
rt::Task<std::pair<Result, std::vector<int>>> answer_and_events_then(std::shared_ptr<agent_rt::Runtime> connection,
                                                                    rt::Receiver<AgentEvent>* events) {
    // While this task runs it is the one that takes from the channel. The test must not receive
    // events itself until it has this task's result.
    auto request = connection->request("session/prompt", Json::object(), std::nullopt);
    auto answer = co_await std::move(request);
    std::vector<int> seen;
    // There is no suspension between the answer and this loop, and try_receive does not wait, so
    // the loop collects what was delivered by that moment. Events still to come are left for the
    // test.
    while (auto event = events->try_receive()) {
        // The -2 stands for an update without "n". It is in no expected list, so such an update
        // fails the comparison instead of passing for another value.
        if (auto* update = std::get_if<AgentEvent::Update>(&event->kind)) seen.push_back(update->params.value("n", -2));
        else if (std::holds_alternative<AgentEvent::Permission>(event->kind)) seen.push_back(-1);
    }
    co_return std::make_pair(std::move(answer), std::move(seen));
}

}  // namespace

// Many lines in one read, an answer among them: every event comes out once and in the order
// of the lines, and those read before the answer are there when its caller goes on (a turn
// that sends its barrier after the answer must find them ahead of it).
TEST_F(RuntimeOverPipes, EventsOfOneReadKeepTheirOrderAndPrecedeTheAnswerAfterThem) {
    // The task has to be waiting before the lines are written, and reading its frame below makes
    // sure of that.
    auto prompt = start(answer_and_events_then(connection_, &events_));
    EXPECT_EQ(peer_->read_frame()["id"], 1);
    std::string lines;
    std::vector<int> expected;
    for (int n = 0; n < 80; ++n) {
        // The permission goes in after updates 0 to 19. It makes an event of another kind, which
        // must keep its place among the updates.
        if (n == 20) {
            lines += inbound_request("p-1", "session/request_permission", Json{{"sessionId", "s"}}).dump() + "\n";
            expected.push_back(-1);
        }
        // The answer goes in ahead of update 40 and is not added to the expected list, since it
        // goes to the caller and not to the channel.
        if (n == 40) lines += answer(1, Json{{"stopReason", "end_turn"}}) + "\n";
        lines += notification("session/update", Json{{"sessionId", "s"}, {"n", n}}).dump() + "\n";
        expected.push_back(n);
    }
    // Beyond this size the lines could be split over several reads, and the test would no longer
    // cover an answer and its neighbours handled as one batch.
    ASSERT_LT(lines.size(), rt::kLineReadChunk) << "the lines must come in one read";
    peer_->write(lines);

    auto [result, seen] = finish(prompt);
    EXPECT_EQ(result, Result(Json{{"stopReason", "end_turn"}}));
    // Those before the answer for certain; later ones may already have followed them.
    ASSERT_GE(seen.size(), 41u);
    // 41 is the 40 updates 0 to 39 plus the permission, which is everything written ahead of the
    // answer.
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 41), std::vector<int>(expected.begin(), expected.begin() + 41));
    // What the task did not see yet is read here. These can be nothing but updates, because the
    // permission is among the 41 already checked.
    while (seen.size() < expected.size()) {
        auto event = next_event();
        ASSERT_TRUE(event) << "only " << seen.size() << " events came";
        auto* update = std::get_if<AgentEvent::Update>(&event->kind);
        ASSERT_NE(update, nullptr);
        seen.push_back(update->params.value("n", -2));
    }
    EXPECT_EQ(seen, expected);
    sync();
    EXPECT_FALSE(events_.try_receive());
}

TEST_F(RuntimeOverPipes, McpReadyWaits) {
    const std::string ready_method = "_x.ai/mcp_initialized";
    // This mark arrives before anybody waits for it. It has to be kept, so that a later wait finds
    // it even with a limit of 0 ms.
    peer_->send(notification(ready_method, Json{{"sessionId", "early"}}).dump());
    peer_->send(notification(ready_method, Json{{"sessionId", 5}}).dump());
    sync();
    EXPECT_TRUE(run(connection_->wait_mcp_ready("early", 0ms)));
    EXPECT_FALSE(run(connection_->wait_mcp_ready("5", 30ms))) << "a numeric session id marked something";

    auto later = start(connection_->wait_mcp_ready("later", 20s));
    // Gives the wait time to begin, so that the notification wakes a waiter rather than being
    // found as an earlier mark. The expected result is the same if the wait starts late.
    std::this_thread::sleep_for(20ms);
    peer_->send(notification(ready_method, Json{{"sessionId", "later"}}).dump());
    EXPECT_TRUE(finish(later));

    // Forgetting removes the mark, so the same session has to be reported again before a wait for
    // it succeeds.
    connection_->forget_mcp_ready("early");
    EXPECT_FALSE(run(connection_->wait_mcp_ready("early", 30ms)));

    auto never = start(connection_->wait_mcp_ready("never", 20s));
    std::this_thread::sleep_for(20ms);
    // The close wakes the waiter with false. Otherwise it would sit out its 20 s for a
    // notification that can no longer come.
    peer_->close_output();
    EXPECT_FALSE(finish(never));
    // After the close the marks stay, and an unmarked session gives false at once.
    EXPECT_TRUE(run(connection_->wait_mcp_ready("later", 20s)));
    EXPECT_FALSE(run(connection_->wait_mcp_ready("other", 20s)));
}

// Frames larger than a pipe's buffer, written at the same time, arrive as two whole lines.
TEST_F(RuntimeOverPipes, ConcurrentWritesGiveWholeLines) {
    // At 300,000 bytes a frame does not fit into a pipe's usual 64 KiB, so it takes several
    // writes. Without an order between the writers, pieces of the two frames would mix.
    const std::string a = Json{{"a", std::string(300'000, 'a')}}.dump();
    const std::string b = Json{{"b", std::string(300'000, 'b')}}.dump();
    auto first = start(connection_->write_line(a));
    auto second = start(connection_->write_line(b));
    // A braced list is evaluated from left to right, so these are the first and the second line.
    // Either frame may have won, hence the sort.
    std::vector<std::string> lines{*peer_->read_line(), *peer_->read_line()};
    std::sort(lines.begin(), lines.end());
    // Compared inside EXPECT_TRUE so that a failure does not print 300,000 characters.
    EXPECT_TRUE(lines[0] == a) << "the first line is not one whole frame";
    EXPECT_TRUE(lines[1] == b) << "the second line is not one whole frame";
    // Collected after the reading: the writes cannot end while the peer leaves the pipe full.
    EXPECT_TRUE(finish(first).has_value());
    EXPECT_TRUE(finish(second).has_value());
}

// A caller that stops waiting in the middle of its write leaves its frame to be finished whole.
TEST_F(RuntimeOverPipes, AnAbandonedWriteStillGoesOutWhole) {
    const std::string big = Json{{"big", std::string(1 << 20, 'x')}}.dump();
    {
        // The handle lives just for this block. Dropping it ends the caller's wait while most of
        // the 1 MiB is still unwritten.
        auto abandoned = start(connection_->write_line(big));
        ASSERT_TRUE(peer_->input_ready());  // its write has begun and fills the pipe
    }
    auto next = start(connection_->write_line("{\"next\":1}"));
    // The second line was handed over after the first was abandoned, yet it has to wait until the
    // first is complete. Cutting the frame short would join its start to the next one and break
    // both.
    EXPECT_TRUE(peer_->read_line() == big);
    EXPECT_EQ(peer_->read_line(), "{\"next\":1}");
    EXPECT_TRUE(finish(next).has_value());
}

TEST_F(RuntimeOverPipes, AFailedWriteIsReportedAndLeavesNoEntry) {
    // With the reading end closed, a write fails with the system's "Broken pipe", and that text is
    // passed on to the caller.
    peer_->close_input();
    auto result = run(connection_->request("session/new", Json::object(), 1s));
    EXPECT_EQ(result, Result(std::unexpected("agent write failed: Broken pipe")));
    // The request is entered before its frame is written, so that a quick answer finds it; when
    // the write fails, the entry has to be taken out again.
    EXPECT_EQ(connection_->pending_requests(), 0u);
    // A failed write does not close the connection. Its state follows the agent's output, which is
    // still open here.
    EXPECT_TRUE(connection_->is_alive());
    EXPECT_EQ(run(connection_->notify("session/cancel", Json::object())),
              Done(std::unexpected("agent write failed: Broken pipe")));
}

TEST_F(RuntimeOverPipes, ReadErrorsCloseTheConnection) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string log;
    };
    // One byte over the limit of 33,554,432 (32 MiB), the smallest line that must be refused.
    std::string too_long(agent_rt::kMaxLineBytes + 1, 'x');
    // The unfinished line shows that the limit holds while a line is still being gathered, with no
    // need for its newline. The last case has the byte ff inside a JSON text, which no UTF-8 text
    // contains.
    const std::vector<Case> cases{
        {"over-long line", too_long + "\n", "[vesparol agent] read error: line longer than 33554432 bytes\n"},
        {"over-long unfinished line", too_long, "[vesparol agent] read error: line longer than 33554432 bytes\n"},
        {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"method\":\"x\xff\"}\n",
         "[vesparol agent] read error: stream did not contain valid UTF-8\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A read error closes the connection for good, so the cases after the first need a new
        // one. The fixture is taken down and set up by hand here, and the framework's own TearDown
        // clears the last.
        TearDown();
        SetUp();
        auto waiting = start(connection_->request("session/prompt", Json::object(), std::nullopt));
        // Makes sure that the request is waiting when the error comes, so that it fails as an open
        // request.
        peer_->read_frame();
        testing::internal::CaptureStderr();
        // The connection stops reading at the error, so the rest may not be taken.
        std::thread writer([&] { (void)peer_->try_write(c.bytes); });
        EXPECT_EQ(finish(waiting), Result(std::unexpected("agent exited before responding")));
        auto closed = next_event();
        // The log is read after the connection has closed, so that the error line is in it by
        // then.
        wait_closed();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        ASSERT_TRUE(closed);
        EXPECT_TRUE(std::holds_alternative<AgentEvent::Closed>(closed->kind));
        EXPECT_FALSE(connection_->is_alive());
        // The writer uses peer_, which the next round replaces, so it has to be finished before
        // that.
        writer.join();
    }
}

// The peer writes 1 MiB of updates mixed with requests that we refuse, and reads nothing until
// its output has been read, while we write a 1 MiB prompt frame: no side may wait on the other.
TEST_F(RuntimeOverPipes, ASlowPeerCannotDeadlockTheConnection) {
    std::string burst;
    const std::string text(900, 'u');
    int updates = 0;
    int refusals = 0;
    // An update line is about 1 KB, so this gives a little over a thousand updates and about a
    // hundred requests, far more than a pipe holds.
    while (burst.size() < (1u << 20)) {
        burst += notification("session/update", Json{{"sessionId", "s"}, {"n", updates++}, {"text", text}}).dump() + "\n";
        // The counter has already been raised: the first request follows update n = 9 and has the
        // id 1000, the next follows n = 19 and has 1001.
        if (updates % 10 == 0) burst += inbound_request(1000 + refusals++, "terminal/create", Json::object()).dump() + "\n";
    }
    const std::string prompt_text(1 << 20, 'p');
    auto prompt = start(connection_->request("session/prompt", Json{{"prompt", prompt_text}}, std::nullopt));
    // From here the connection's write is stuck on a full pipe, because the peer does not read. If
    // reading had to wait for that write, the burst below would block as well and neither side
    // could go on.
    ASSERT_TRUE(peer_->input_ready()) << "the prompt frame is not being written";
    peer_->write(burst);  // blocks until the connection has read it all
    // Every update comes out, in order, while the prompt frame is still unread. The refusals made
    // on the way have to be queued, as the pipe has no room for them.
    for (int n = 0; n < updates; ++n) ASSERT_EQ(next_update()["n"], n);

    // The prompt frame was begun first, so it arrives whole ahead of the refusals, which follow in
    // the order of their requests.
    auto frame = peer_->read_frame();
    EXPECT_EQ(frame["id"], 1);
    EXPECT_TRUE(frame["params"]["prompt"] == prompt_text);
    for (int n = 0; n < refusals; ++n) {
        auto refusal = peer_->read_frame();
        ASSERT_EQ(refusal["id"], 1000 + n);
        EXPECT_EQ(refusal["error"]["code"], -32601);
    }
    peer_->send(answer(1, Json{{"stopReason", "end_turn"}}));
    EXPECT_EQ(finish(prompt), Result(Json{{"stopReason", "end_turn"}}));
}

namespace {

// What an adapter's standard-error reader does: read to the end.
rt::Task<void> read_to_end(rt::Descriptor stream) {
    // The reader takes the descriptor over, so it closes when this coroutine is ended, including
    // when it is dropped in the middle of a wait.
    rt::LineReader lines(std::move(stream));
    for (;;) {
        auto next = lines.next();
        auto line = co_await std::move(next);
        // Stops on a read error (no outer value) as well as at the end of the stream (no line in
        // it).
        if (!line || !*line) co_return;
    }
}

}  // namespace

// The connection owns its tasks. Dropped while the adapter's output is still open and its
// readers wait, it ends them then and there: their descriptors close while the run time
// still runs, it closes as at the end of its output, and once the run time has stopped no
// task, thread or descriptor of it is left.
TEST(RuntimeOwnership, ADroppedConnectionEndsItsReadersWhileTheyWait) {
    // This test does not use the fixture, so it has to do this for itself.
    vesparol_common::proc::ignore_sigpipe();
    // Both counts are taken before the run time exists. They are what the process must be back to
    // once the block below is left.
    const std::size_t descriptors = vesparol_testkit::open_descriptor_count();
    const std::size_t threads = vesparol_testkit::thread_count();
    {
        rt::Runtime runtime;
        auto output = vesparol_testkit::make_pipe();
        auto input = vesparol_testkit::make_pipe();
        auto errors = vesparol_testkit::make_pipe();
        auto [sender, events] = rt::channel<AgentEvent>();
        auto executor = runtime.executor();
        // Its pipe's write end stays in "errors" and is not written to, so this reader waits with
        // no end in sight. The handle goes to the connection, which has to end the task when it is
        // dropped.
        auto stderr_reader = rt::spawn(executor, read_to_end(vesparol_testkit::to_stream(executor, std::move(errors.read))));
        auto connection = agent_rt::Runtime::start(
            executor, vesparol_testkit::to_stream(executor, std::move(output.read)),
            vesparol_testkit::to_stream(executor, std::move(input.write)), std::move(sender), 11, std::move(stderr_reader));
        // The peer keeps its ends open throughout, so nothing that ends below can be put down to
        // the adapter closing a stream.
        ScriptedPeer peer(std::move(output.write), std::move(input.read));
        // Both readers are under way: a line goes through, the adapter's ends stay open.
        peer.send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s"}})");
        auto update = vesparol_testkit::block_on(runtime, next_event_within(&events, kPeerLimit));
        ASSERT_TRUE(update && std::holds_alternative<AgentEvent::Update>(update->kind));
        // Without the connection's three (its output, its input, its standard error).
        const std::size_t held = vesparol_testkit::open_descriptor_count() - 3;

        std::weak_ptr<agent_rt::Runtime> watched = connection;
        connection.reset();
        // If a reader or writer task held a shared pointer to the connection, the reset would not
        // destroy it, and the tasks would keep it alive for as long as they wait.
        EXPECT_TRUE(watched.expired()) << "something still holds the dropped connection";
        // The adapter's output is still open, so this event comes from the drop itself. The
        // receiver was split off at the start and outlives the connection.
        auto closed = vesparol_testkit::block_on(runtime, next_event_within(&events, kPeerLimit));
        ASSERT_TRUE(closed);
        auto* end = std::get_if<AgentEvent::Closed>(&closed->kind);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end->generation, 11u);
        EXPECT_FALSE(vesparol_testkit::block_on(runtime, next_event_within(&events, 50ms))) << "closed twice";
        // The tasks are ended on the run time, so their descriptors may close a moment after the
        // reset. The wait allows for that and the check after it gives the verdict.
        vesparol_testkit::wait_until([&] { return vesparol_testkit::open_descriptor_count() == held; });
        EXPECT_EQ(vesparol_testkit::open_descriptor_count(), held) << "a reader or the writer still runs";
        // The end of the input is what an adapter sees when its client has gone; it shows that the
        // writing end was closed too.
        EXPECT_EQ(peer.read_line(kPeerLimit), std::nullopt) << "the adapter's input is still open";
        runtime.stop();
        // Stopping changes nothing in the count: the connection's descriptors were already closed
        // by the drop and not by the run time's end.
        EXPECT_EQ(vesparol_testkit::open_descriptor_count(), held);
    }
    // The run time, the peer and the remaining pipe end were destroyed with the block, so the
    // count has to be exactly the first one.
    EXPECT_EQ(vesparol_testkit::open_descriptor_count(), descriptors);
    // A finished thread may be counted for a moment longer, so this waits. Fewer threads than
    // before are fine, as one unrelated to this test may have ended meanwhile.
    vesparol_testkit::wait_until([&] { return vesparol_testkit::thread_count() <= threads; });
    EXPECT_LE(vesparol_testkit::thread_count(), threads);
}
