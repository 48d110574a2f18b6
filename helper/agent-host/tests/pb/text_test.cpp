/*
 * Tests the client's text and JSON helpers as plain functions, with no server or fixture, mostly
 * through tables of input and expected output. The first group builds what goes out: filters,
 * encoded values, query strings, paths, the authorization value and batch entries. The second
 * reads what comes in: a session token's expiry, a status with its body, and the shapes of list
 * and batch answers. Malformed input has a defined result throughout, either an absent value, a
 * default or an error, and the tables fix which one applies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/pb.hpp"
#include "testkit/tokens.hpp"

namespace pb = vesparol_agent_host::pb;
using pb::Json;
using vesparol_testkit::session_token;
using vesparol_testkit::session_token_with_payload_text;

namespace {

// Values are put in single quotes, with backslashes and single quotes escaped and double quotes
// left alone: a\b'c"d becomes 'a\\b\'c"d'. A placeholder with no matching parameter stays in the
// text, an unused parameter is ignored, and an empty value still gives a pair of quotes.
TEST(PbFilter, FillsEachPlaceholderWithItsQuotedValue) {
    struct Case {
        std::string tmpl;
        pb::Pairs params;
        std::string expected;
    };
    const Case cases[] = {
        {"session = {:s}", {{"s", "x"}}, "session = 'x'"},
        {"session = {:s}", {{"s", R"(a\b'c"d)"}}, R"(session = 'a\\b\'c"d')"},
        {"a = {:x} || b = {:x}", {{"x", "1"}}, "a = '1' || b = '1'"},
        {"a = {:x} && b = {:y}", {{"x", "1"}}, "a = '1' && b = {:y}"},
        {"user = {:uid}", {{"uid", ""}}, "user = ''"},
        // A value holding another parameter's placeholder goes in as it is.
        {"a = {:x} && b = {:y}", {{"x", "{:y}"}, {"y", "2"}}, "a = '{:y}' && b = '2'"},
        {"a = {:y} && b = {:x}", {{"x", "{:y}"}, {"y", "2"}}, "a = '2' && b = '{:y}'"},
        {"card = {:card} && agent = {:agent}", {{"card", "c1"}, {"agent", "g'1"}}, R"(card = 'c1' && agent = 'g\'1')"},
        {"no placeholders", {{"x", "1"}}, "no placeholders"},
        {"{:x}{:x}", {{"x", "é"}}, "'é''é'"},
    };
    for (const Case& c : cases) EXPECT_EQ(pb::filter(c.tmpl, c.params), c.expected) << c.tmpl;
}

// Encoding works on bytes, not characters, so é, two bytes in UTF-8, becomes %C3%A9. The hex
// digits are upper case.
TEST(PbEncode, KeepsTheUnreservedSetAndEncodesEveryOtherByte) {
    // The last input is built with an explicit length because a plain C string would end at its
    // zero byte and test nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b/c'd", "a%20b%2Fc%27d"},
        {"é", "%C3%A9"},
        {"=&?#%+,", "%3D%26%3F%23%25%2B%2C"},
        {std::string("\x00\xff", 2), "%00%FF"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(pb::encode(in), out) << in;
}

// The question mark belongs to the first pair that is kept, not to the first pair given: with a
// empty, b takes it. When nothing is kept, the result is empty, so it can be appended to a path
// without a check.
TEST(PbQueryString, SkipsEmptyValuesAndEncodesTheRest) {
    EXPECT_EQ(pb::query_string({}), "");
    EXPECT_EQ(pb::query_string({{"a", ""}, {"b", ""}}), "");
    EXPECT_EQ(pb::query_string({{"a", ""}, {"b", "x y"}, {"c", "1"}}), "?b=x%20y&c=1");
    EXPECT_EQ(pb::query_string({{"fields", "id,board"}}), "?fields=id%2Cboard");
}

// The match is on the exact prefix /v1/, including its final slash and its case, and only at the
// start of the path. Other paths get the bare token without the word Bearer.
TEST(PbAuthorization, BearerOnlyForTheServiceCalls) {
    const std::pair<std::string, std::string> cases[] = {
        {"/v1/cards/x/heartbeat", "Bearer tok"},
        {"/v1/", "Bearer tok"},
        {"/v1", "tok"},
        {"/V1/x", "tok"},
        {"/api/v1/x", "tok"},
        {"/api/collections/a/records", "tok"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(pb::authorization(path, "tok"), expected) << path;
}

TEST(PbPaths, ListAndRecordPaths) {
    // An empty query adds nothing beyond the paging parameters and skipTotal.
    EXPECT_EQ(pb::list_path("ai_chat_sessions", {}, 1, 20),
              "/api/collections/ai_chat_sessions/records?page=1&perPage=20&skipTotal=1");
    pb::ListQuery query{.filter = "session = 'x'", .sort = "-last_active,-created", .fields = "id", .expand = "a,b"};
    // The optional parts follow in a fixed order: filter, sort, fields, expand. Their values are
    // encoded, while the collection name goes into the path as given; record_path below encodes
    // the record id.
    EXPECT_EQ(pb::list_path("c d", query, 3, 500),
              "/api/collections/c d/records?page=3&perPage=500&skipTotal=1&filter=session%20%3D%20%27x%27"
              "&sort=-last_active%2C-created&fields=id&expand=a%2Cb");
    EXPECT_EQ(pb::record_path("ai_chat_messages", "a/b c"), "/api/collections/ai_chat_messages/records/a%2Fb%20c");
}

// The dumped text is compared instead of the JSON value, so the order of the keys is checked too.
TEST(PbBatchRequest, JsonHoldsMethodUrlAndBodyInOrder) {
    Json create = pb::BatchRequest::create("ai_chat_messages", Json{{"seq", 1}}).to_json();
    EXPECT_EQ(create.dump(), R"({"method":"POST","url":"/api/collections/ai_chat_messages/records","body":{"seq":1}})");
    Json update = pb::BatchRequest::update("ai_chat_sessions", "id/1", Json{{"title", "t"}}).to_json();
    EXPECT_EQ(update.dump(),
              R"({"method":"PATCH","url":"/api/collections/ai_chat_sessions/records/id%2F1","body":{"title":"t"}})");
}

TEST(PbSession, ExpiryIsReadFromTheTokensPayloadOrNotAtAll) {
    struct Case {
        std::string name;
        std::string token;
        std::optional<std::uint64_t> expected;
    };
    // The payload is cut out of a good token, between its first and second full stop, so that the
    // cases can wrap the same payload in other token forms.
    std::string good = session_token({{"id", "u"}, {"exp", 1700000000}});
    std::string payload = good.substr(good.find('.') + 1);
    payload = payload.substr(0, payload.find('.'));
    // The signature part may be missing and equals signs may trail the payload, but one inside it
    // fails. The expiry must be written as a whole number from 0 to 18446744073709551615, so -1,
    // 1.5, 1e3, one past the maximum and a quoted number all read as absent. Zero is a real
    // expiry, distinct from none.
    const Case cases[] = {
        {"well formed", good, 1700000000},
        {"only one full stop", "head." + payload, 1700000000},
        {"payload with trailing equals signs", "h." + payload + "==.s", 1700000000},
        {"largest 64-bit", session_token({{"exp", std::uint64_t{18446744073709551615u}}}),
         std::uint64_t{18446744073709551615u}},
        {"zero", session_token({{"exp", 0}}), 0},
        {"no full stop", "opaque-token", std::nullopt},
        {"payload not base64url", "h.e30+.s", std::nullopt},
        {"payload with an equals sign inside", "h.e3=0.s", std::nullopt},
        {"spare bits not zero", "h.e31.s", std::nullopt},
        {"payload not JSON", session_token_with_payload_text("not json"), std::nullopt},
        {"payload not an object", session_token_with_payload_text("[1700000000]"), std::nullopt},
        {"exp missing", session_token({{"id", "u"}}), std::nullopt},
        {"exp negative", session_token_with_payload_text(R"({"exp":-1})"), std::nullopt},
        {"exp fractional", session_token_with_payload_text(R"({"exp":1.5})"), std::nullopt},
        {"exp with exponent", session_token_with_payload_text(R"({"exp":1e3})"), std::nullopt},
        {"exp beyond 64 bits", session_token_with_payload_text(R"({"exp":18446744073709551616})"), std::nullopt},
        {"exp a text", session_token_with_payload_text(R"({"exp":"1700000000"})"), std::nullopt},
        {"empty payload", "h..s", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ((pb::Session{c.token, "u"}.expires_at()), c.expected) << c.name;
}

// An expiry equal to now plus the margin already counts as running out: with the clock at 1000000
// and a margin of 600, 1000600 does and 1000601 does not. Adding the largest margin to that clock
// would wrap round to 999999 and give the wrong answer for the last expiry below.
TEST(PbSession, RunsOutWhenTheExpiryFallsWithinTheMargin) {
    auto now = [] { return std::uint64_t{1'000'000}; };
    auto expiring = [](std::uint64_t exp) { return pb::Session{session_token({{"exp", exp}}), "u"}; };
    EXPECT_TRUE(expiring(1'000'600).runs_out_within(600, now));
    EXPECT_FALSE(expiring(1'000'601).runs_out_within(600, now));
    // An expiry already in the past counts as running out too.
    EXPECT_TRUE(expiring(5).runs_out_within(600, now));
    // A token whose expiry cannot be read is treated as not running out, so callers get no early
    // warning for it.
    EXPECT_FALSE((pb::Session{"opaque", "u"}.runs_out_within(600, now)));
    // A margin that would overflow the clock's reading still compares.
    EXPECT_TRUE(expiring(18446744073709551615u).runs_out_within(18446744073709551615u, now));
}

// A success gives the parsed body, or the raw text when it is not JSON. A failure takes its
// message from a string in message, then a string in detail, then detail.message, and last from
// the status and its standard phrase.
TEST(PbAnswer, StatusAndBodyBecomeAValueOrAFailure) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::expected<Json, pb::PbError> expected;
    };
    using E = pb::PbError;
    // Wraps the parts as an unexpected value, so that failures and plain JSON values can stand in
    // the same column of the table.
    auto fail = [](std::string message, Json data, std::uint16_t status) {
        return std::unexpected(E{std::move(message), std::move(data), status});
    };
    // A 204 gives null even when a body came with it, and a blank body does too, with the no-break
    // space counted as blank. Text that is not JSON keeps its outer spaces, and an invalid UTF-8
    // byte becomes the replacement character. An empty message still counts as a message, while a
    // numeric one is passed over. A 302 is a failure like the 4xx and 5xx answers.
    const Case cases[] = {
        {204, R"({"a":1})", Json(nullptr)},
        {200, "", Json(nullptr)},
        {200, " \n\t ", Json(nullptr)},
        {200, "\u00a0", Json(nullptr)},
        {200, " not json ", Json(" not json ")},
        {201, R"({"id":"x"})", Json{{"id", "x"}}},
        {200, "[1,2]", Json::array({1, 2})},
        {200, "\xff", Json("\xef\xbf\xbd")},
        {404, R"({"message":5,"detail":"d"})", fail("d", nullptr, 404)},
        {400, R"({"message":"m","data":{"f":1}})", fail("m", Json{{"f", 1}}, 400)},
        {400, R"({"message":"","data":[1]})", fail("", Json::array({1}), 400)},
        {422, R"({"detail":{"message":"m"}})", fail("m", nullptr, 422)},
        {422, R"({"detail":{"code":"x"}})", fail("the workspace answered 422 Unprocessable Entity", nullptr, 422)},
        {500, "oops", fail("the workspace answered 500 Internal Server Error", nullptr, 500)},
        {502, "", fail("the workspace answered 502 Bad Gateway", nullptr, 502)},
        {599, "", fail("the workspace answered 599 <unknown status code>", nullptr, 599)},
        {400, R"(["message"])", fail("the workspace answered 400 Bad Request", nullptr, 400)},
        {400, R"({"data":null})", fail("the workspace answered 400 Bad Request", nullptr, 400)},
        {302, "", fail("the workspace answered 302 Found", nullptr, 302)},
    };
    for (const Case& c : cases) EXPECT_EQ(pb::read_answer(c.status, c.body), c.expected) << c.status << " " << c.body;
}

TEST(PbError, ReadsAsTheMessageWithTheStatusUnlessThereIsNone) {
    // The status follows in brackets; a network error never got one, so its text ends with the
    // reason.
    EXPECT_EQ((pb::PbError{"refused", nullptr, 401}.text()), "refused (401)");
    EXPECT_EQ(fmt::format("{}", pb::PbError{"refused", nullptr, 401}), "refused (401)");
    EXPECT_EQ(pb::PbError::network("connection refused").text(), "could not reach the workspace: connection refused");
}

TEST(PbAnswerShapes, ListItemsAndBatchBodies) {
    // Items that are missing, null or not an array read as an empty list; only an outer value that
    // is not an object is an error.
    EXPECT_EQ(pb::list_items(Json{{"items", Json::array({1, 2})}}), (std::vector<Json>{1, 2}));
    EXPECT_EQ(pb::list_items(Json{{"page", 1}}), std::vector<Json>{});
    EXPECT_EQ(pb::list_items(Json{{"items", nullptr}}), std::vector<Json>{});
    EXPECT_EQ(pb::list_items(Json{{"items", "x"}}), std::vector<Json>{});
    for (const Json& odd : {Json(nullptr), Json::array(), Json("x")})
        EXPECT_EQ(pb::list_items(odd),
                  std::unexpected(pb::PbError{"the workspace's list answer was not an object", nullptr, 0}));

    // A status that is no 16-bit number reads as 0, as does an entry without one: the caller
    // must not take either for a refusal.
    Json answer = Json::array({Json{{"status", 200}, {"body", Json{{"id", "a"}}}}, Json{{"status", 204}}, Json(3),
                               Json{{"status", 400}, {"body", Json{{"message", "no"}}}}, Json{{"status", "200"}},
                               Json{{"status", 70000}}, Json{{"status", -1}}, Json{{"body", Json{{"id", "b"}}}}});
    // Eight entries go in and eight come out, so a result can still be matched to its write by
    // position. The bare 3, the text "200", 70000 (above the 16-bit limit of 65535) and -1 all
    // give status 0, and the last entry keeps its body although it has no status.
    EXPECT_EQ(pb::batch_items(answer), (std::vector<pb::BatchItem>{{200, Json{{"id", "a"}}},
                                                                   {204, nullptr},
                                                                   {0, nullptr},
                                                                   {400, Json{{"message", "no"}}},
                                                                   {0, nullptr},
                                                                   {0, nullptr},
                                                                   {0, nullptr},
                                                                   {0, Json{{"id", "b"}}}}));
    // Only an array is accepted here, so even an empty object fails, the reverse of the list check
    // above.
    for (const Json& odd : {Json(nullptr), Json::object(), Json("x")})
        EXPECT_EQ(pb::batch_items(odd),
                  std::unexpected(pb::PbError{"the workspace's batch answer was not a list", nullptr, 0}));
}

}  // namespace
