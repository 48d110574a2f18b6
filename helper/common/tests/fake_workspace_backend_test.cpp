/*
 * Exercises the part of FakeWorkspace that imitates a backend: token checks, record collections
 * with filtering and sorting, and batch writes. The FakeBackend fixture sends real HTTP requests
 * through http::Client and hands back status and parsed JSON, so the tests see what a client would
 * see. A request meets the token check first, once that is switched on, then scripted answers,
 * then the collections. The state lives in the workspace and builds up within a test, so the order
 * of the requests matters there.
 */
#include <set>

#include <gtest/gtest.h>

#include "common/http.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/tokens.hpp"

namespace http = vesparol_common::http;
namespace json = vesparol_common::json;
using json::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using namespace std::chrono_literals;

namespace {

struct Got {
    int status = 0;
    Json body;
};

class FakeBackend : public ::testing::Test {
protected:
    // The target goes out as given, so blanks, quotes and slashes inside values must already be
    // percent-encoded. Empty authorization or body means that the header is left out, not sent
    // empty.
    Got send(const std::string& method, const std::string& target, const std::string& authorization = {},
             const std::string& body = {}) {
        http::Request request{method, ws.address() + target};
        if (!authorization.empty()) request.headers.push_back({"Authorization", authorization});
        if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
        request.body = body;
        auto response = client.send(request);
        // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. A
        // failed request then yields status 0, which matches no expected status.
        EXPECT_TRUE(response) << response.error().message;
        if (!response) return {};
        // A body that is not JSON is kept as a JSON string, so an unexpected answer shows up in
        // the failure message.
        return {response->status, json::parse(response->body).value_or(Json(response->body))};
    }

    FakeWorkspace ws;
    http::Client client = *http::Client::create({"t", 2000ms, 5000ms});
};

TEST_F(FakeBackend, TokensAreCheckedPerPathFamily) {
    // This catch-all would answer 200 to everything, so a 401 below can only come from the token
    // check, which therefore runs before the scripts.
    ws.script_default("*", "/**", Answer::json(200, Json{{"ok", true}}));
    std::string token = ws.mint_token("u1");
    EXPECT_EQ(send("GET", "/api/x", "wrong").status, 200) << "nothing is checked until tokens are required";

    ws.require_tokens();
    const Json refused = Json{{"message", "The request requires valid record authorization token."}, {"data", Json::object()}};
    struct Case {
        std::string path;
        std::string authorization;
        int status;
    };
    // Under /api the token stands bare and a "Bearer " prefix is refused; under /v1/ it is the
    // other way round, and "Bearer" is case-sensitive. The Helper scheme passes with a secret that
    // was never minted. /v1 itself and paths outside both families need nothing.
    const Case cases[] = {
        {"/api/collections/a/records", token, 200},
        {"/api/collections/a/records", "Bearer " + token, 401},
        {"/api/collections/a/records", "", 401},
        {"/api/x", "unminted", 401},
        {"/v1/cards/c/heartbeat", "Bearer " + token, 200},
        {"/v1/cards/c/heartbeat", token, 401},
        {"/v1/cards/c/heartbeat", "bearer " + token, 401},
        {"/v1/helpers/self/session", "Helper secret", 200},
        {"/v1", "", 200},
        {"/elsewhere", "", 200},
    };
    for (const Case& c : cases) {
        Got got = send("GET", c.path, c.authorization);
        EXPECT_EQ(got.status, c.status) << c.path << " with " << c.authorization;
        if (c.status == 401) {
            EXPECT_EQ(got.body, refused);
        }
    }

    ws.revoke(token);
    EXPECT_EQ(send("GET", "/api/x", token).status, 401);
    // Minting again for the same user has to give a different token, or the revoked one would
    // become valid again.
    std::string next = ws.mint_token("u1");
    EXPECT_NE(next, token);
    EXPECT_EQ(send("GET", "/api/x", next).status, 200);
}

TEST_F(FakeBackend, MintedTokensCarryTheUserAndExpiry) {
    std::string token = ws.mint_token("user 1", 1234);
    // The token has three parts joined by dots; these two steps cut out the middle one.
    std::string payload = token.substr(token.find('.') + 1);
    payload = payload.substr(0, payload.find('.'));
    // Building the token again from the same user, expiry and last part must give the same text,
    // so that last part is all that varies between mints.
    EXPECT_EQ(token, vesparol_testkit::session_token_for("user 1", 1234, token.substr(token.rfind('.') + 1)));
    EXPECT_EQ(payload, vesparol_testkit::base64url(R"({"id":"user 1","type":"auth","exp":1234})"));
}

TEST_F(FakeBackend, RecordsAreListedReadWrittenAndDeleted) {
    ws.add_collection("msgs", {Json{{"id", "a"}, {"session", "s1"}, {"seq", 2}},
                               Json{{"id", "b"}, {"session", "s2"}, {"seq", 1}},
                               Json{{"id", "c/d"}, {"session", "it's"}, {"seq", 3}},
                               Json{{"id", "e"}, {"session", "s1"}, {"seq", 1}}});

    // The filter decodes to session = 's1', which leaves a (seq 2) and e (seq 1). Sorted by seq
    // with one per page, page 1 is e, page 2 is a, and page 3 is empty rather than an error.
    Got page = send("GET", "/api/collections/msgs/records?page=1&perPage=1&filter=session%20%3D%20%27s1%27&sort=seq");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body["items"], Json::array({Json{{"id", "e"}, {"session", "s1"}, {"seq", 1}}}));
    page = send("GET", "/api/collections/msgs/records?page=2&perPage=1&filter=session%20%3D%20%27s1%27&sort=seq");
    EXPECT_EQ(page.body["items"][0]["id"], "a");
    page = send("GET", "/api/collections/msgs/records?page=3&perPage=1&filter=session%20%3D%20%27s1%27");
    EXPECT_EQ(page.body["items"], Json::array());
    // Descending seq gives c/d (3), a (2) and then a tie at 1 between b and e, which the second
    // key, id, settles.
    page = send("GET", "/api/collections/msgs/records?sort=-seq,id&fields=id");
    EXPECT_EQ(page.body["items"], Json::parse(R"([{"id":"c/d"},{"id":"a"},{"id":"b"},{"id":"e"}])"));
    // Decodes to session = 'it\'s' && seq = '3'. The quote inside the value is escaped with a
    // backslash. The session alone matches one record, as the next filter shows, so it is the
    // comparison of seq with text that fails.
    page = send("GET", "/api/collections/msgs/records?filter=session%20%3D%20%27it%5C%27s%27%20%26%26%20seq%20%3D%20%273%27");
    EXPECT_EQ(page.body["items"], Json::array()) << "a number is not the text '3'";
    page = send("GET", "/api/collections/msgs/records?filter=session%20%3D%20%27it%5C%27s%27");
    EXPECT_EQ(page.body["items"].size(), 1u);
    // seq > 1 is outside the filters the fake understands. It answers 400 instead of ignoring the
    // filter and returning too many records.
    EXPECT_EQ(send("GET", "/api/collections/msgs/records?filter=seq%20%3E%201").status, 400);

    // %2F keeps the id "c/d" within one path segment; a plain slash would make it two.
    EXPECT_EQ(send("GET", "/api/collections/msgs/records/c%2Fd").body["session"], "it's");
    Got made = send("POST", "/api/collections/msgs/records", "", R"({"session":"s3"})");
    ASSERT_EQ(made.status, 200);
    std::string id = made.body["id"];
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(send("POST", "/api/collections/msgs/records", "", R"({"id":"a"})").status, 400);
    // PATCH merges: session stays from the POST, and seq is added.
    EXPECT_EQ(send("PATCH", "/api/collections/msgs/records/" + id, "", R"({"seq":9})").body,
              (Json{{"session", "s3"}, {"id", id}, {"seq", 9}}));
    EXPECT_EQ(send("DELETE", "/api/collections/msgs/records/a").status, 204);
    Got gone = send("DELETE", "/api/collections/msgs/records/a");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, (Json{{"message", "The requested resource wasn't found."}, {"data", Json::object()}}));
    // Four to start with, one created and one deleted. The refused POST with the taken id "a"
    // added nothing.
    EXPECT_EQ(ws.records("msgs").size(), 4u);

    // A collection that was never made is not the backend's: the fake's own 404.
    EXPECT_EQ(send("GET", "/api/collections/other/records").body["detail"],
              "the fake workspace has no answer for GET /api/collections/other/records");
}

TEST_F(FakeBackend, BatchesApplyAllTheirWritesOrNone) {
    ws.add_collection("s", {Json{{"id", "x"}, {"title", "old"}}});
    Json batch = {{"requests",
                   {{{"method", "POST"}, {"url", "/api/collections/s/records"}, {"body", {{"title", "new"}}}},
                    {{"method", "PATCH"}, {"url", "/api/collections/s/records/x"}, {"body", {{"title", "changed"}}}}}}};
    Got done = send("POST", "/api/batch", "", batch.dump());
    ASSERT_EQ(done.status, 200);
    ASSERT_EQ(done.body.size(), 2u);
    EXPECT_EQ(done.body[0]["body"]["title"], "new");
    EXPECT_EQ(done.body[1], (Json{{"status", 200}, {"body", {{"id", "x"}, {"title", "changed"}}}}));

    // The valid write comes first on purpose: it has been applied by the time the PATCH of a
    // missing record fails, so it must be taken back.
    Json failing = {{"requests",
                     {{{"method", "POST"}, {"url", "/api/collections/s/records"}, {"body", {{"title", "lost"}}}},
                      {{"method", "PATCH"}, {"url", "/api/collections/s/records/missing"}, {"body", Json::object()}}}}};
    Got refused = send("POST", "/api/batch", "", failing.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["message"], "Batch transaction failed.");
    EXPECT_EQ(ws.records("s").size(), 2u) << "the first write of a failed batch is not kept";
    EXPECT_EQ(send("POST", "/api/batch", "", R"({"requests":[]})").body, Json::array());
}

TEST_F(FakeBackend, ScriptsAnswerBeforeTheCollections) {
    ws.add_collection("s");
    ws.script("GET", "/api/collections/s/records", vesparol_testkit::error_answer(403, "no", Json::array({1})));
    Got scripted = send("GET", "/api/collections/s/records");
    EXPECT_EQ(scripted.status, 403);
    EXPECT_EQ(scripted.body, (Json{{"message", "no"}, {"data", Json::array({1})}}));
    // The scripted answer was queued for one use, so the same request now reaches the empty
    // collection.
    EXPECT_EQ(send("GET", "/api/collections/s/records").status, 200);
}

TEST(FakeBackendErrors, Shapes) {
    EXPECT_EQ(vesparol_testkit::error_answer(400, "m").body, R"({"message":"m","data":{}})");
    EXPECT_EQ(vesparol_testkit::detail_answer(404, "d").body, R"({"detail":"d"})");
    Answer nested = vesparol_testkit::detail_message_answer(409, "m");
    EXPECT_EQ(nested.status, 409);
    EXPECT_EQ(nested.body, R"({"detail":{"message":"m"}})");
}

TEST(FakeWorkspaceKeepAlive, OneConnectionCarriesManyRequests) {
    std::set<int> ports;
    {
        FakeWorkspace ws({.keep_alive = true});
        ws.script_default("GET", "/x", Answer::json(Json::object()));
        {
            http::Client client = *http::Client::create({"t", 2000ms, 5000ms});
            for (int i = 0; i < 12; ++i) ASSERT_TRUE(client.send({"GET", ws.address() + "/x"}));
        }
        // remote_port is the client's end of the connection, so twelve requests over one
        // connection show a single port, while a new connection would bring another.
        for (const auto& request : ws.requests()) ports.insert(request.remote_port);
    }
    EXPECT_EQ(ports.size(), 1u);
}

}  // namespace
