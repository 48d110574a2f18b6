/*
 * A client talks to a scripted server on the loopback address, and the tests compare the requests
 * that arrive and the values or errors that come back. Sessions come from a fake source that
 * counts how often it is asked, which shows when the client renews its token: ahead of expiry, or
 * after a 401. The server, source, clock and client belong to the fixture, so a test that needs
 * another source must replace it before calling connect. Recorded requests pile up on the server,
 * and loops that count them clear them on each pass.
 */
#include <future>

#include "agent-host/tests/pb/pb_support.hpp"
#include "testkit/loopback.hpp"
#include "testkit/tokens.hpp"

namespace pb = vesparol_agent_host::pb;
using vesparol_testkit::Answer;
using pb::Json;
using vesparol_testkit::FakeSessionSource;
using namespace std::chrono_literals;

namespace {

using PbClient = PbTest;

TEST_F(PbClient, AListGoesOutExactlyWithTheBareTokenAndOurUserAgent) {
    // The extra slashes must vanish: base() below equals the plain address, and the request target
    // starts with a single slash. In these tests pb alone is the fixture's client, while pb::
    // still names the namespace, because lookup before :: ignores variables.
    pb = connect(ws.address() + "//");
    ws.add_collection("ai_chat_sessions");
    auto got = run(pb->list("ai_chat_sessions", {}, 1, 20));
    ASSERT_TRUE(got) << got.error().text();
    auto request = only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/collections/ai_chat_sessions/records?page=1&perPage=20&skipTotal=1");
    EXPECT_EQ(request.header("Authorization"), source->held()->token);
    EXPECT_EQ(request.header("User-Agent"), "VesparolAgentHost/0.1.0");
    EXPECT_EQ(pb->base(), ws.address());
}

// The match is on the leading "/v1/", case included: "/v1" without the slash, "/V1/x" and
// "/api/v1/x" all get the bare token.
TEST_F(PbClient, OnlyPathsUnderV1CarryTheBearerForm) {
    ws.require_tokens(false);
    ws.script_default("*", "/**", Answer::json(Json::object()));
    std::string token = source->held()->token;
    const std::pair<std::string, std::string> cases[] = {
        {"/v1/cards/c/heartbeat", "Bearer " + token},
        {"/v1", token},
        {"/V1/x", token},
        {"/api/v1/x", token},
    };
    for (const auto& [path, expected] : cases) {
        ASSERT_TRUE(run(pb->send("GET", path)));
        EXPECT_EQ(only_request().header("Authorization"), expected) << path;
    }
}

TEST_F(PbClient, RenewsAheadWhenTheTokenRunsOutWithinTheMargin) {
    // Held by shared pointer because the source keeps the lambda beyond the end of this test body.
    // The exchange hands out the stored expiry once and leaves one two hours ahead for the next
    // fetch.
    auto expiring_at = std::make_shared<std::atomic<std::uint64_t>>(0);
    source = std::make_shared<FakeSessionSource>(
        [this, expiring_at] { return pb::Session{ws.mint_token("u1", expiring_at->exchange(now + 7200)), "u1"}; },
        [this] { return now.load(); });
    ws.script_default("GET", "/api/x", Answer::json(Json::object()));

    *expiring_at = now + 601;
    // Connecting makes the first fetch. Its token has 601 s left, one more than the margin, so the
    // next request goes out without renewing.
    pb = connect(ws.address());
    std::string first = source->held()->token;
    ASSERT_TRUE(run(pb->send("GET", "/api/x")));
    EXPECT_EQ(only_request().header("Authorization"), first);
    EXPECT_EQ(source->fetches(), 1u);

    // A remainder equal to the margin already counts as running out, so the boundary is inclusive.
    now += 1;  // now the token runs out exactly 600 s ahead
    ASSERT_TRUE(run(pb->send("GET", "/api/x")));
    EXPECT_EQ(source->fetches(), 2u);
    EXPECT_NE(only_request().header("Authorization"), first);
    EXPECT_EQ(run(pb->session()), *source->held());
}

TEST_F(PbClient, AFailedRenewalAheadGoesOnWithTheOldToken) {
    // Ten seconds left is inside the margin from the start, so the very first request tries to
    // renew.
    source = std::make_shared<FakeSessionSource>([this] { return pb::Session{ws.mint_token("u1", now + 10), "u1"}; },
                                                 [this] { return now.load(); });
    pb = connect(ws.address());
    std::string old = source->held()->token;
    // Set after connect, since connecting itself needs a session from the source.
    source->fail_with("the workspace gave no session (503 Service Unavailable)");
    ws.script_default("GET", "/api/x", Answer::json(Json{{"ok", true}}));
    auto got = run(pb->send("GET", "/api/x"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(only_request().header("Authorization"), old);
    // The failed attempt is counted too: one fetch to connect, one that failed.
    EXPECT_EQ(source->fetches(), 2u);
}

TEST_F(PbClient, BrokenTokensNeverRenewAheadYetA401Renews) {
    // None of these gives a usable expiry: some payloads cannot be read, one has no exp, and the
    // rest hold a negative number, a fraction or an exponent form. An unreadable expiry means "do
    // not renew ahead", not "already expired".
    const std::string broken[] = {
        "no-full-stop",
        "h.e30+.s",
        vesparol_testkit::session_token_with_payload_text("not json"),
        vesparol_testkit::session_token(Json{{"id", "u1"}}),
        vesparol_testkit::session_token_with_payload_text(R"({"exp":-1})"),
        vesparol_testkit::session_token_with_payload_text(R"({"exp":1.5})"),
        vesparol_testkit::session_token_with_payload_text(R"({"exp":1e3})"),
    };
    ws.add_collection("c");
    for (const std::string& token : broken) {
        auto first = std::make_shared<std::atomic<bool>>(true);
        source = std::make_shared<FakeSessionSource>(
            [this, first, token] {
                // The exchange returns true once, so the broken token is given at connect and a
                // good one at the renewal.
                return first->exchange(false) ? pb::Session{token, "u1"} : pb::Session{ws.mint_token("u1"), "u1"};
            },
            [this] { return now.load(); });
        pb = connect(ws.address());
        auto got = run(pb->list("c", {}, 1, 1));
        EXPECT_TRUE(got) << token;
        auto seen = ws.requests();
        ws.clear_requests();
        // Two requests prove the order: the broken token was sent and refused, then the call was
        // repeated with the new one. Renewing ahead would have left a single request.
        ASSERT_EQ(seen.size(), 2u) << token;
        EXPECT_EQ(seen[0].header("Authorization"), token);
        EXPECT_EQ(seen[1].header("Authorization"), source->held()->token);
        EXPECT_EQ(source->asks(), 2u) << token;
    }
}

TEST_F(PbClient, A401AfterRenewalIsReturnedWithoutAskingAgain) {
    // With the server's own token check off, the scripted answers decide each result.
    ws.require_tokens(false);
    ws.script("GET", "/api/x", vesparol_testkit::error_answer(401, "first refusal"));
    ws.script("GET", "/api/x", vesparol_testkit::error_answer(401, "second refusal", Json{{"why", 2}}));
    // Never reached when the client stops after one repeat; a third try would succeed here and
    // fail the test.
    ws.script("GET", "/api/x", Answer::json(Json::object()));
    auto got = run(pb->send("GET", "/api/x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (pb::PbError{"second refusal", Json{{"why", 2}}, 401}));
    EXPECT_EQ(source->asks(), 2u) << "once to connect, once to renew";
    auto seen = ws.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].header("Authorization"), seen[1].header("Authorization"));
}

TEST_F(PbClient, A401WithAFailingSourceGivesTheSourcesText) {
    ws.revoke(source->held()->token);
    source->fail_with("the workspace gave no session (500 Internal Server Error)");
    auto got = run(pb->send("GET", "/api/collections/c/records"));
    ASSERT_FALSE(got);
    // The message comes from the source, but the status stays that of the refusal that led to the
    // renewal.
    EXPECT_EQ(got.error(), (pb::PbError{"the workspace gave no session (500 Internal Server Error)", nullptr, 401}));
    EXPECT_EQ(got.error().text(), "the workspace gave no session (500 Internal Server Error) (401)");
}

TEST_F(PbClient, ManyCallsMeetingOneRevokedTokenCauseOneFetch) {
    ws.add_collection("c", {Json{{"id", "a"}}});
    // The delay keeps the renewal under way while other calls meet their own 401, so they have to
    // share it instead of each starting another.
    source->slow_down(20ms);
    ws.revoke(source->held()->token);
    std::vector<std::future<std::expected<Json, pb::PbError>>> calls;
    // Each call gets its own strand, so no ordering between them is imposed; use_future lets the
    // test start all fifty before waiting on the first.
    for (int i = 0; i < 50; ++i)
        calls.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime.context()),
                                              pb->get_one("c", "a", ""), boost::asio::use_future));
    for (auto& call : calls) {
        auto got = call.get();
        EXPECT_TRUE(got) << (got ? "" : got.error().text());
    }
    EXPECT_EQ(source->fetches(), 2u) << "once to connect, once for the revoked token";
}

TEST_F(PbClient, AnswersBecomeValuesOrFailures) {
    ws.require_tokens(false);
    struct Case {
        std::string name;
        Answer answer;
        std::expected<Json, pb::PbError> expected;
    };
    // Yields std::unexpected, which converts to the expected type of a Case, so successes and
    // failures sit in one table.
    auto fail = [](std::string message, Json data, std::uint16_t status) {
        return std::unexpected(pb::PbError{std::move(message), std::move(data), status});
    };
    // The target of the redirect has no scripted answer; the count of one request below shows it
    // is not fetched.
    Answer found = Answer::empty(302);
    found.headers = {{"Location", "/api/elsewhere"}};
    // On success a 204 drops its body, a blank body becomes null, and text that is not JSON
    // becomes a JSON string. On failure the message is taken from "message" if that is a text,
    // then from "detail" or the message inside it, then from the status line. So {"message": 5,
    // "detail": "d"} gives "d", and without a "data" member the data is null.
    const Case cases[] = {
        {"204 with a body", Answer::json(204, Json{{"a", 1}}), Json(nullptr)},
        {"200 empty", Answer::empty(200), Json(nullptr)},
        {"200 blank", Answer::text(200, " \r\n "), Json(nullptr)},
        {"200 not JSON", Answer::text(200, "plain words"), Json("plain words")},
        {"404 message not a text", Answer::json(404, Json{{"message", 5}, {"detail", "d"}}), fail("d", nullptr, 404)},
        {"detail object", Answer::json(409, Json{{"detail", {{"message", "m"}}}}), fail("m", nullptr, 409)},
        {"500 not JSON", Answer::text(500, "<html>oops</html>"),
         fail("the workspace answered 500 Internal Server Error", nullptr, 500)},
        {"599", Answer::empty(599), fail("the workspace answered 599 <unknown status code>", nullptr, 599)},
        {"array data", Answer::json(400, Json{{"message", "m"}, {"data", {1, 2}}}), fail("m", Json::array({1, 2}), 400)},
        {"302 not followed", found, fail("the workspace answered 302 Found", nullptr, 302)},
    };
    for (const Case& c : cases) {
        ws.script("GET", "/api/answer", c.answer);
        EXPECT_EQ(run(pb->send("GET", "/api/answer")), c.expected) << c.name;
        EXPECT_EQ(ws.requests().size(), 1u) << c.name;
        ws.clear_requests();
    }
    EXPECT_EQ(fail("the workspace answered 500 Internal Server Error", nullptr, 500).error().text(),
              "the workspace answered 500 Internal Server Error (500)");
}

TEST_F(PbClient, ARefusedPortGivesStatus0WithoutAddressOrToken) {
    auto free_port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(free_port);
    int port = *free_port;
    std::string address = "http://127.0.0.1:" + std::to_string(port);
    // This succeeds though nothing listens there: connecting asks the source for a session and
    // does not contact the address.
    auto closed = connect(address);
    auto got = run(closed->send("GET", "/api/collections/c/records"));
    ASSERT_FALSE(got);
    // Status 0 marks a call that got no usable HTTP answer, and text() then adds no number in
    // parentheses.
    EXPECT_EQ(got.error().status, 0);
    EXPECT_TRUE(got.error().data.is_null());
    EXPECT_TRUE(got.error().message.starts_with("could not reach the workspace: ")) << got.error().message;
    EXPECT_EQ(got.error().message.find(std::to_string(port)), std::string::npos) << got.error().message;
    EXPECT_EQ(got.error().message.find("127.0.0.1"), std::string::npos) << got.error().message;
    EXPECT_EQ(got.error().message.find(source->held()->token), std::string::npos);
    EXPECT_EQ(got.error().text(), got.error().message);
}

TEST_F(PbClient, AnAnswerOver128MiBIsNotRead) {
    ws.require_tokens(false);
    // One byte over the limit. The 200 is discarded, and the error has the same form as a failed
    // connection, with status 0.
    ws.script("GET", "/api/huge", Answer::text(200, std::string(pb::kMaxAnswerBytes + 1, 'x')));
    auto got = run(pb->send("GET", "/api/huge"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              (pb::PbError{"could not reach the workspace: the answer was larger than 128 MiB", nullptr, 0}));
}

TEST_F(PbClient, ASourceThatFailsAtConnectBuildsNothing) {
    source = std::make_shared<FakeSessionSource>([] { return pb::Session{"t", "u"}; });
    source->fail_with("agents_off");
    // Calls Pb::connect directly because its result can hold the failure, which here is a plain
    // text and not a PbError.
    auto made = run(Pb::connect(ws.address(), source));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "agents_off");
}

}  // namespace
