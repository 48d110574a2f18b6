/*
 * Tests the helper's HTTP client against a fake workspace that listens locally. A test scripts
 * answers for a method and path, calls the client, then checks the returned value or ApiError and,
 * where it matters, the request the fake recorded. Answers given with script() are used up in
 * order, one per request, while script_default keeps answering. Errors come in three kinds:
 * unauthorized for a 401, status for other refusals, and unreachable when no usable answer
 * arrived. Recorded requests pile up, so table tests that inspect them clear them before each
 * case.
 */
#include "src/api.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/fake_workspace.hpp"

namespace api = vesparol_helper::api;
using api::ApiError;
using api::Json;
using api::NextJob;
using api::Pairing;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::Recorded;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSecret = "vhh_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

class ApiTest : public ::testing::Test {
protected:
    FakeWorkspace ws;
    // Initialised from ws.address(), so ws has to stay declared above it.
    api::Api api = make(ws.address());

    static api::Api make(const std::string& address, api::Timings timings = {}) {
        auto made = api::Api::create(address, kSecret, timings);
        EXPECT_TRUE(made) << made.error();
        return *made;
    }

    // The one request the fake received.
    Recorded only() {
        auto got = ws.requests();
        EXPECT_EQ(got.size(), 1u);
        // ASSERT_ macros cannot be used in a function that returns a value. The empty Recorded
        // lets the test go on and fail on its comparisons instead of reading the front of an empty
        // vector.
        return got.empty() ? Recorded{} : got.front();
    }
};

// Repeats a whole unit because "é" takes two bytes in UTF-8, which std::string's fill constructor
// cannot repeat. n counts units, not bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

}  // namespace

TEST_F(ApiTest, BaseIsTheWorkspaceAndTheHelpersPath) {
    EXPECT_EQ(api.base(), ws.address() + "/v1/helpers");
}

// The wait is capped, not fixed: 60 is sent as 25, while 5 goes out unchanged.
TEST_F(ApiTest, LongPollAsksForAtMost25SecondsWithSecretAndUserAgent) {
    ws.script_default("GET", "/v1/helpers/self/jobs/next", Answer::empty(204));
    ASSERT_EQ(api.next_job(60), NextJob::idle());
    ASSERT_EQ(api.next_job(5), NextJob::idle());
    auto got = ws.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/v1/helpers/self/jobs/next?wait=25");
    EXPECT_EQ(got[1].target, "/v1/helpers/self/jobs/next?wait=5");
    EXPECT_EQ(got[0].header("Authorization"), std::string("Helper ") + kSecret);
    EXPECT_EQ(got[0].header("User-Agent"), "VesparolHelper/0.2.27");
}

// A job counts only if it is an object, and a recheck only if it is the boolean true. If both are
// present the job is returned and the recheck is dropped; anything else that is valid JSON means
// idle.
TEST_F(ApiTest, LongPollOutcomes) {
    struct Case {
        const char* name;
        Answer answer;
        NextJob expected;
    };
    const Json job = {{"id", "j1"}, {"action", "open"}};
    const Case cases[] = {
        {"no content", Answer::empty(204), NextJob::idle()},
        {"a job", Answer::json({{"job", job}}), NextJob::of(job)},
        {"a job wins over recheck", Answer::json({{"job", job}, {"recheck", true}}), NextJob::of(job)},
        {"null job and recheck", Answer::json({{"job", nullptr}, {"recheck", true}}), NextJob::recheck()},
        {"a text job and recheck", Answer::json({{"job", "j1"}, {"recheck", true}}), NextJob::recheck()},
        {"recheck as text", Answer::json({{"job", nullptr}, {"recheck", "true"}}), NextJob::idle()},
        {"recheck false", Answer::json({{"recheck", false}}), NextJob::idle()},
        {"an empty object", Answer::json(Json::object()), NextJob::idle()},
        {"not an object", Answer::json(Json::array({1})), NextJob::idle()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // One answer is queued per case and used up by the call below, so no case sees the answer
        // of another.
        ws.script("GET", "/v1/helpers/self/jobs/next", k.answer);
        auto next = api.next_job(25);
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(*next, k.expected);
    }
}

TEST_F(ApiTest, LongPollWaitsForTheHeldAnswerWhileOtherCallsGoOn) {
    ws.script("GET", "/v1/helpers/self/jobs/next", Answer::json({{"job", {{"id", "late"}}}}).held());
    ws.script_default("POST", "/v1/helpers/self/jobs/*/progress", Answer::json(Json::object()));
    auto poll = std::async(std::launch::async, [this] { return api.next_job(25); });
    // The poll has to be under way before the heartbeats start; otherwise they might simply finish
    // first and prove nothing about running side by side.
    ASSERT_TRUE(ws.wait_for_held(1));

    // The same client serves the heartbeat threads of running jobs meanwhile.
    std::vector<std::future<bool>> beats;
    for (int i = 0; i < 4; ++i)
        beats.push_back(std::async(std::launch::async, [this, i] {
            // An empty message without a fraction is the heartbeat form. The ids j0 to j3 all
            // match the wildcard in the scripted path.
            return api.progress("j" + std::to_string(i), std::nullopt, "").has_value();
        }));
    for (auto& beat : beats) EXPECT_TRUE(beat.get());
    // All four heartbeats have been answered by now, so a poll that is still open shows that they
    // did not queue behind it.
    EXPECT_EQ(poll.wait_for(20ms), std::future_status::timeout);

    // Must come before poll.get(), which would otherwise block until the request timed out.
    ws.release();
    auto next = poll.get();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, NextJob::of({{"id", "late"}}));
}

// A 409 or 404 means that the job is no longer to be had, and gives an empty optional instead of
// an error. Otherwise the outer run_token replaces the job's own if it is text, and roots is
// always written, as null when the answer has none.
TEST_F(ApiTest, ClaimCopiesRunTokenAndRootsIntoTheJob) {
    struct Case {
        const char* name;
        Answer answer;
        std::optional<Json> expected;
    };
    // In the numeric row, run_token 7 is not text, so the job keeps "old". A null or absent job
    // starts as an empty object: {"job":null} becomes {"roots":null}.
    const Case cases[] = {
        {"taken elsewhere", Answer::json(409, {{"detail", "taken"}}), std::nullopt},
        {"gone", Answer::empty(404), std::nullopt},
        {"token and roots",
         Answer::json({{"job", {{"id", "j1"}, {"run_token", "old"}}}, {"run_token", "rt"}, {"roots", {{"code", "/c"}}}}),
         Json{{"id", "j1"}, {"run_token", "rt"}, {"roots", {{"code", "/c"}}}}},
        {"numeric token keeps the job's own, missing roots are null",
         Answer::json({{"job", {{"id", "j1"}, {"run_token", "old"}}}, {"run_token", 7}}),
         Json{{"id", "j1"}, {"run_token", "old"}, {"roots", nullptr}}},
        {"no job at all", Answer::json({{"run_token", "rt"}, {"roots", Json::array()}}),
         Json{{"run_token", "rt"}, {"roots", Json::array()}}},
        {"null job", Answer::json({{"job", nullptr}}), Json{{"roots", nullptr}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ws.script("POST", "/v1/helpers/self/jobs/j1/claim", k.answer);
        auto claimed = api.claim("j1");
        ASSERT_TRUE(claimed) << claimed.error().text();
        EXPECT_EQ(*claimed, k.expected);
    }
}

// A null job is accepted as empty, but one of another type, such as the text "j1", is an error. It
// is reported as unreachable although the workspace did answer, because the answer cannot be used.
TEST_F(ApiTest, ClaimRefusesAJobThatIsNotAnObjectAndPassesOtherStatusesOn) {
    ws.script("POST", "/v1/helpers/self/jobs/j1/claim", Answer::json({{"job", "j1"}, {"run_token", "rt"}}));
    ws.script("POST", "/v1/helpers/self/jobs/j1/claim", Answer::json(500, {{"detail", "database down"}}));
    auto text_job = api.claim("j1");
    ASSERT_FALSE(text_job);
    EXPECT_EQ(text_job.error(), ApiError::unreachable("the answer's job is not an object"));
    auto failed = api.claim("j1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ApiError::status(500, "database down"));
}

// The limit includes the ellipsis: 1500 characters are cut to 999 plus "…", which makes 1000.
TEST_F(ApiTest, FinishCutsLongErrorsTo1000Characters) {
    struct Case {
        const char* name;
        api::Outcome outcome;
        std::string expected_body;
    };
    // Sits exactly on the limit and has to go out uncut, without an ellipsis.
    std::string exactly = repeat("x", 1000);
    // 1001 times "é" is 2002 bytes but 1001 characters, one too many, so 999 of them remain. The
    // "done" row puts b before a to show that outputs keep their key order.
    const Case cases[] = {
        {"1500 characters", std::unexpected(repeat("a", 1500)),
         R"({"status":"failed","error":")" + repeat("a", 999) + "…\"}"},
        {"exactly 1000", std::unexpected(exactly), R"({"status":"failed","error":")" + exactly + "\"}"},
        {"non-ASCII counts one each", std::unexpected(repeat("é", 1001)),
         R"({"status":"failed","error":")" + repeat("é", 999) + "…\"}"},
        {"done", api::Outcome(Json{{"b", 1}, {"a", {true}}}), R"({"status":"done","outputs":{"b":1,"a":[true]}})"},
        {"done with null", api::Outcome(Json(nullptr)), R"({"status":"done","outputs":null})"},
    };
    ws.script_default("POST", "/v1/helpers/self/jobs/j9/finish", Answer::json({{"ok", true}}));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // only() expects a single request, so those of earlier cases have to go first.
        ws.clear_requests();
        auto finished = api.finish("j9", k.outcome);
        ASSERT_TRUE(finished) << finished.error().text();
        Recorded sent = only();
        EXPECT_EQ(sent.body, k.expected_body);
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
    }
}

// Text that fits is returned as it is; longer text keeps max - 1 characters and gets "…" as the
// last one. Cutting by bytes could split a character and leave invalid UTF-8.
TEST(ApiTruncate, CountsCharactersNotBytes) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // "a😀b😀" is 10 bytes but four characters, so a limit of 3 keeps "a😀" and adds the ellipsis.
    // With a limit of 1 only the ellipsis is left.
    const Case cases[] = {
        {"", 3, ""},          {"abc", 3, "abc"},        {"abcd", 3, "ab…"},
        {"ééé", 3, "ééé"},    {"éééé", 3, "éé…"},       {"a😀b😀", 3, "a😀…"},
        {"abc", 1, "…"},
    };
    for (const Case& k : cases) EXPECT_EQ(api::truncate(k.text, k.max), k.expected) << k.text << " / " << k.max;
}

// The message is detail itself if it is text, or detail.message if that is text. Everything else,
// including a top-level message, falls back to "HTTP" and the status, so an HTML error page never
// reaches the user.
TEST_F(ApiTest, FailedAnswersTakeTheirMessageFromDetail) {
    struct Case {
        const char* name;
        Answer answer;
        ApiError expected;
        std::string text;
    };
    // A 401 has its own kind, and its text is the bare message without "the workspace answered".
    const Case cases[] = {
        {"detail text", Answer::json(403, {{"detail", "This helper is disabled."}}),
         ApiError::status(403, "This helper is disabled."), "the workspace answered 403: This helper is disabled."},
        {"detail object with message", Answer::json(400, {{"detail", {{"code", "x"}, {"message", "Bad kind."}}}}),
         ApiError::status(400, "Bad kind."), "the workspace answered 400: Bad kind."},
        {"top-level message only", Answer::json(400, {{"message", "ignored"}}), ApiError::status(400, "HTTP 400"),
         "the workspace answered 400: HTTP 400"},
        {"detail list", Answer::json(422, {{"detail", {{{"msg", "field required"}}}}}),
         ApiError::status(422, "HTTP 422"), "the workspace answered 422: HTTP 422"},
        {"detail message not a text", Answer::json(400, {{"detail", {{"message", 5}}}}),
         ApiError::status(400, "HTTP 400"), "the workspace answered 400: HTTP 400"},
        {"HTML error page", Answer::text(502, "<html><body>Bad Gateway</body></html>", "text/html"),
         ApiError::status(502, "HTTP 502"), "the workspace answered 502: HTTP 502"},
        {"401 without body", Answer::empty(401), ApiError::unauthorized("HTTP 401"), "HTTP 401"},
        {"401 with detail", Answer::json(401, {{"detail", "Unknown helper."}}), ApiError::unauthorized("Unknown helper."),
         "Unknown helper."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ws.script("GET", "/v1/helpers/self", k.answer);
        auto me = api.me();
        ASSERT_FALSE(me);
        EXPECT_EQ(me.error(), k.expected);
        EXPECT_EQ(me.error().text(), k.text);
    }
}

// For an endpoint that must return data, a 2xx status is not enough. An empty 204 fails here as
// well, although next_job and update take it as a regular answer.
TEST_F(ApiTest, SuccessfulAnswersThatAreNotJsonReadAsUnreachable) {
    const Answer answers[] = {
        Answer::text(200, "<html>Welcome</html>", "text/html"),
        Answer::empty(200),
        Answer::empty(204),
        Answer::text(200, R"({"helper": )"),
    };
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.body);
        ws.script("GET", "/v1/helpers/self", answer);
        auto me = api.me();
        ASSERT_FALSE(me);
        EXPECT_EQ(me.error().kind, ApiError::Kind::Unreachable);
        // Only the start is compared, since the parser's own words follow it.
        EXPECT_THAT(me.error().message, StartsWith("the answer was not JSON: "));
        EXPECT_THAT(me.error().text(), StartsWith("could not reach the workspace: the answer was not JSON: "));
        EXPECT_THAT(me.error().text(), Not(HasSubstr(ws.address())));
    }
}

// Pins the wire format of the endpoints: method, escaped target, exact body bytes and headers.
// Because bodies are compared as text, a change of key order fails here too.
TEST_F(ApiTest, EveryEndpointSendsItsMethodPathAndBody) {
    struct Case {
        const char* name;
        std::function<bool(const api::Api&)> call;
        std::string method;
        std::string target;
        std::optional<std::string> body;  // none: nothing sent
        std::optional<std::string> content_type;
    };
    // The length is given because the bytes include a NUL: without it the string would end after 8
    // of its 10 bytes, and the upload would not be tested with binary data.
    const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
    // Query values and path parts are escaped differently: a space in kind becomes "+", while the
    // slash and question mark in a job id become %2F and %3F and so stay inside their path
    // segment.
    const Case cases[] = {
        {"pair", [](const api::Api& a) { return a.pair({{"secret_hash", "h"}, {"name", "Mac"}}).has_value(); }, "POST",
         "/v1/helpers/pair", R"({"secret_hash":"h","name":"Mac"})", "application/json"},
        {"pairing", [](const api::Api& a) { return a.pairing("p1").has_value(); }, "GET", "/v1/helpers/pair/p1",
         std::nullopt, std::nullopt},
        {"me_and_defined", [](const api::Api& a) { return a.me_and_defined().has_value(); }, "GET", "/v1/helpers/self",
         std::nullopt, std::nullopt},
        {"me", [](const api::Api& a) { return a.me().has_value(); }, "GET", "/v1/helpers/self", std::nullopt,
         std::nullopt},
        {"rename", [](const api::Api& a) { return a.rename(" Büro \"Mac\" ").has_value(); }, "PATCH",
         "/v1/helpers/self", R"({"name":" Büro \"Mac\" "})", "application/json"},
        {"unpair", [](const api::Api& a) { return a.unpair().has_value(); }, "DELETE", "/v1/helpers/self",
         std::nullopt, std::nullopt},
        {"update", [](const api::Api& a) { return a.update("binary").has_value(); }, "GET",
         "/v1/helpers/self/update?kind=binary", std::nullopt, std::nullopt},
        {"update kind encoded", [](const api::Api& a) { return a.update("a b&c=d").has_value(); }, "GET",
         "/v1/helpers/self/update?kind=a+b%26c%3Dd", std::nullopt, std::nullopt},
        {"claim", [](const api::Api& a) { return a.claim("j1").has_value(); }, "POST",
         "/v1/helpers/self/jobs/j1/claim", "", std::nullopt},
        {"claim with an id that holds a slash", [](const api::Api& a) { return a.claim("../x?y").has_value(); },
         "POST", "/v1/helpers/self/jobs/..%2Fx%3Fy/claim", "", std::nullopt},
        {"progress with a number",
         [](const api::Api& a) { return a.progress("j1", 0.5, "Half way").has_value(); }, "POST",
         "/v1/helpers/self/jobs/j1/progress", R"({"message":"Half way","progress":0.5})", "application/json"},
        {"heartbeat", [](const api::Api& a) { return a.progress("j1", std::nullopt, "").has_value(); }, "POST",
         "/v1/helpers/self/jobs/j1/progress", R"({"message":""})", "application/json"},
        {"progress not finite",
         [](const api::Api& a) {
             // JSON has no NaN, so it is sent as null. A missing fraction, as in the heartbeat
             // row, leaves the progress key out instead.
             return a.progress("j1", std::numeric_limits<double>::quiet_NaN(), "x").has_value();
         },
         "POST", "/v1/helpers/self/jobs/j1/progress", R"({"message":"x","progress":null})", "application/json"},
        {"finish", [](const api::Api& a) { return a.finish("j1", api::Outcome(Json{{"n", 1}})).has_value(); }, "POST",
         "/v1/helpers/self/jobs/j1/finish", R"({"status":"done","outputs":{"n":1}})", "application/json"},
        {"publish_manifest",
         [](const api::Api& a) {
             return a.publish_manifest({{"z", 1}, {"apps", Json::array()}, {"a", "é"}}).has_value();
         },
         "PUT", "/v1/helpers/self/manifest", R"({"z":1,"apps":[],"a":"é"})", "application/json"},
        {"upload_icon", [&png](const api::Api& a) { return a.upload_icon("ab12", png).has_value(); }, "PUT",
         "/v1/helpers/self/icons/ab12", png, "image/png"},
    };
    // One answer serves all the endpoints because they accept a JSON object that lacks the members
    // they read.
    ws.script_default("*", "/v1/helpers/**", Answer::json({{"ok", true}}));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ws.clear_requests();
        EXPECT_TRUE(k.call(api));
        Recorded sent = only();
        EXPECT_EQ(sent.method, k.method);
        EXPECT_EQ(sent.target, k.target);
        // An empty expected body is not the same as none. A claim is a POST that must announce
        // Content-Length 0, while a request with no body may leave the header out.
        if (k.body) {
            EXPECT_EQ(sent.body, *k.body);
            EXPECT_EQ(sent.header("Content-Length"), std::to_string(k.body->size()));
        } else {
            EXPECT_EQ(sent.body, "");
            EXPECT_EQ(sent.header("Content-Length").value_or("0"), "0");
        }
        EXPECT_EQ(sent.header("Content-Type"), k.content_type);
        EXPECT_EQ(sent.header("User-Agent"), "VesparolHelper/0.2.27");
        // The pairing request carries the secret's hash in its body, never the secret.
        if (std::string_view(k.name) == "pair")
            EXPECT_EQ(sent.header("Authorization"), std::nullopt);
        else
            EXPECT_EQ(sent.header("Authorization"), std::string("Helper ") + kSecret);
    }
}

TEST_F(ApiTest, EndpointsReadTheirMembers) {
    // The member "extra" is ignored, so the workspace can add members without breaking the helper.
    ws.script("GET", "/v1/helpers/self",
              Answer::json({{"helper", {{"id", "h1"}}}, {"roots", {{"code", "x"}}}, {"apps", {1, 2}}, {"extra", 1}}));
    auto defined = api.me_and_defined();
    ASSERT_TRUE(defined) << defined.error().text();
    EXPECT_EQ(defined->helper, (Json{{"id", "h1"}}));
    EXPECT_EQ(defined->roots, (Json{{"code", "x"}}));
    EXPECT_EQ(defined->apps, (Json{1, 2}));

    // Members that are null and members that are absent both read as null, and the call still
    // succeeds.
    ws.script("GET", "/v1/helpers/self", Answer::json({{"roots", nullptr}}));
    defined = api.me_and_defined();
    ASSERT_TRUE(defined);
    EXPECT_TRUE(defined->helper.is_null() && defined->roots.is_null() && defined->apps.is_null());

    ws.script("GET", "/v1/helpers/self", Answer::json({{"helper", {{"id", "h1"}, {"name", "Mac"}}}}));
    EXPECT_EQ(api.me().value(), (Json{{"id", "h1"}, {"name", "Mac"}}));

    ws.script("PATCH", "/v1/helpers/self", Answer::json({{"helper", {{"name", "Studio"}}}}));
    EXPECT_EQ(api.rename("studio").value(), (Json{{"name", "Studio"}}));
    // The rename has been accepted even if the answer holds no helper, so the result is null
    // instead of an error.
    ws.script("PATCH", "/v1/helpers/self", Answer::json({{"ok", true}}));
    EXPECT_EQ(api.rename("studio").value(), Json(nullptr));

    // update() returns the whole answer, with the "update" wrapper still around it. The script
    // names the path without its query and still matches the request that carries ?kind=app.
    const Json offer = {{"update", {{"version", "0.2.28"}, {"url", "https://x/y"}, {"sha256", "ab"}}}};
    ws.script("GET", "/v1/helpers/self/update", Answer::json(offer));
    // A 204 means there is nothing to offer: a success that holds an empty optional, not an error.
    ws.script("GET", "/v1/helpers/self/update", Answer::empty(204));
    EXPECT_EQ(api.update("app").value(), std::optional<Json>(offer));
    EXPECT_EQ(api.update("app").value(), std::optional<Json>());

    // The answer comes back untouched, so the caller can read missing_icons from it.
    const Json published = {{"missing_icons", {"h1", "h2"}}, {"ok", true}};
    ws.script("PUT", "/v1/helpers/self/manifest", Answer::json(published));
    EXPECT_EQ(api.publish_manifest(Json::object()).value(), published);
}

// Everything short of an approval reads as waiting, even an answer with no status, so the caller
// can go on asking. A 410 is decided by the status alone, before the body is looked at.
TEST_F(ApiTest, PairingLooks) {
    struct Case {
        const char* name;
        Answer answer;
        Pairing expected;
    };
    // An approval without a helper is still an approval, with null in the helper's place.
    const Case cases[] = {
        {"waiting", Answer::json({{"status", "pending"}}), Pairing::waiting()},
        {"no status", Answer::json(Json::object()), Pairing::waiting()},
        {"approved", Answer::json({{"status", "approved"}, {"helper", {{"id", "h1"}, {"mode", "shared"}}}}),
         Pairing::approved({{"id", "h1"}, {"mode", "shared"}})},
        {"approved without helper", Answer::json({{"status", "approved"}}), Pairing::approved(nullptr)},
        {"gone wins over an approved body", Answer::json(410, {{"status", "approved"}, {"helper", {{"id", "h"}}}}),
         Pairing::gone()},
        {"gone with a body that is not JSON", Answer::text(410, "Gone"), Pairing::gone()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ws.script("GET", "/v1/helpers/pair/p1", k.answer);
        auto look = api.pairing("p1");
        ASSERT_TRUE(look) << look.error().text();
        EXPECT_EQ(*look, k.expected);
    }
    // Statuses other than 410 stay errors and are not taken for waiting or gone.
    ws.script("GET", "/v1/helpers/pair/p1", Answer::json(500, {{"detail", "oops"}}));
    EXPECT_EQ(api.pairing("p1").error(), ApiError::status(500, "oops"));
}

// The body of a success is never parsed, so "bye <3" is accepted here while me() would call it
// unreachable. On a failure the body is still searched for detail.
TEST_F(ApiTest, UnpairReadsOnlyTheStatus) {
    struct Case {
        const char* name;
        Answer answer;
        std::optional<ApiError> expected;
    };
    const Case cases[] = {
        {"204", Answer::empty(204), std::nullopt},
        {"200 with a body that is not JSON", Answer::text(200, "bye <3"), std::nullopt},
        {"401", Answer::json(401, {{"detail", "Unknown helper."}}), ApiError::unauthorized("Unknown helper.")},
        {"500", Answer::text(500, "boom"), ApiError::status(500, "HTTP 500")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ws.script("DELETE", "/v1/helpers/self", k.answer);
        auto done = api.unpair();
        if (k.expected) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), *k.expected);
        } else {
            EXPECT_TRUE(done) << done.error().text();
        }
    }
}

// Unlike unpair, these calls need JSON even on success, so a 204 counts as unreachable.
TEST_F(ApiTest, ProgressAndFinishNeedASuccessfulJsonAnswer) {
    ws.script("POST", "/v1/helpers/self/jobs/j1/progress", Answer::json(409, {{"detail", "cancelled"}}));
    auto cancelled = api.progress("j1", 0.1, "working");
    ASSERT_FALSE(cancelled);
    // The status stays readable in the error, which lets a caller tell a 409 from other failures.
    EXPECT_TRUE(cancelled.error().is_status(409));

    ws.script("POST", "/v1/helpers/self/jobs/j1/progress", Answer::empty(204));
    auto empty = api.progress("j1", std::nullopt, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ApiError::Kind::Unreachable);

    ws.script("POST", "/v1/helpers/self/jobs/j1/finish", Answer::json(500, {{"detail", "try later"}}));
    EXPECT_EQ(api.finish("j1", api::Outcome(Json(1))).error(), ApiError::status(500, "try later"));
}

// Neither a 500 nor a 401 is reported; an upload fails only if no answer can be had, as the closed
// workspace in the next test shows.
TEST_F(ApiTest, IconUploadCountsEveryAnswerAsDelivered) {
    ws.script("PUT", "/v1/helpers/self/icons/h1", Answer::text(500, "Internal Server Error"));
    ws.script("PUT", "/v1/helpers/self/icons/h1", Answer::json(401, {{"detail", "who?"}}));
    EXPECT_TRUE(api.upload_icon("h1", "png"));
    EXPECT_TRUE(api.upload_icon("h1", "png"));
}

TEST(ApiUnreachable, FailuresToSendAreUnreachableWithoutAddressOrSecret) {
    std::string address;
    {
        // Leaving the block destroys this workspace and closes its port, which leaves an address
        // where nothing listens and connecting is refused at once.
        FakeWorkspace gone;
        address = gone.address();
    }
    auto made = api::Api::create(address, kSecret);
    ASSERT_TRUE(made) << made.error();
    const api::Api& closed = *made;
    // Covers calls with and without a body, and also the two that are lenient about answers: a
    // failure to connect is an error for upload_icon and unpair as well.
    std::vector<ApiError> errors = {closed.me().error(), closed.pair(Json::object()).error(),
                                    closed.upload_icon("h", "png").error(), closed.unpair().error()};
    for (const ApiError& error : errors) {
        EXPECT_EQ(error, ApiError::unreachable("connection refused"));
        EXPECT_EQ(error.text(), "could not reach the workspace: connection refused");
    }

    FakeWorkspace slow;
    slow.script_default("GET", "/v1/helpers/self/jobs/next", Answer::empty(204).held());
    // Connecting may take 1000 ms and the whole request 200 ms. The second limit is the one that
    // runs out, and the message gives it in seconds as 0.2.
    auto quick = api::Api::create(slow.address(), kSecret, api::Timings{1000ms, 200ms});
    ASSERT_TRUE(quick) << quick.error();
    auto next = quick->next_job(25);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), "could not reach the workspace: the workspace did not answer within 0.2 s");
    EXPECT_THAT(next.error().text(), Not(HasSubstr(kSecret)));
    // Lets go of the answer still being held before the workspace is destroyed.
    slow.release();
}

// Results are matched to workspaces by position. A workspace that fails fills its own slot with an
// error and neither shifts nor spoils the others.
TEST(ApiAll, SelfOfSeveralWorkspacesAnswersInTheirOrder) {
    FakeWorkspace first, removed;
    first.script_default("GET", "/v1/helpers/self",
                         Answer::json({{"helper", {{"id", "h1"}}}, {"roots", Json::array()}}));
    removed.script_default("GET", "/v1/helpers/self", Answer::json(401, {{"detail", "Unknown helper"}}));
    std::string gone;
    {
        FakeWorkspace closed;
        gone = closed.address();
    }
    std::vector<api::Api> apis;
    // The unreachable workspace is placed in the middle, so an implementation that skipped
    // failures or returned answers as they arrived would put the third result in the wrong slot.
    const std::pair<std::string, std::string> places[] = {
        {first.address(), "vhh_first"}, {gone, "vhh_gone"}, {removed.address(), "vhh_removed"}};
    for (const auto& [address, secret] : places) {
        auto made = api::Api::create(address, secret);
        ASSERT_TRUE(made) << made.error();
        apis.push_back(*made);
    }
    auto answers = api::Api::me_and_defined_all(apis);
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(answers[0]) << answers[0].error().text();
    EXPECT_EQ(answers[0]->helper, (Json{{"id", "h1"}}));
    EXPECT_EQ(answers[0]->roots, Json::array());
    ASSERT_FALSE(answers[1]);
    EXPECT_EQ(answers[1].error(), ApiError::unreachable("connection refused"));
    ASSERT_FALSE(answers[2]);
    EXPECT_EQ(answers[2].error().kind, ApiError::Kind::Unauthorized);

    // Each request carries its own workspace's secret.
    auto asked = first.requests("GET", "/v1/helpers/self");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Authorization"), "Helper vhh_first");
    asked = removed.requests("GET", "/v1/helpers/self");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Authorization"), "Helper vhh_removed");
    // No workspaces is a valid input and gives an empty list.
    EXPECT_TRUE(api::Api::me_and_defined_all({}).empty());
}

TEST(ApiUnreachable, AStallOnAReusedConnectionIsTheWholeRequestTimeOut) {
    // Without keep-alive the second request would open a new connection, and the reuse under test
    // would never happen.
    FakeWorkspace ws(FakeWorkspace::Options{.keep_alive = true});
    ws.script_default("GET", "/v1/helpers/self", Answer::json({{"helper", {{"id", "h1"}}}}));
    ws.script_default("GET", "/v1/helpers/self/jobs/next", Answer::empty(204).held());
    // Connecting may take 1 s, the whole request 1.5 s: long enough for the first request on a
    // crowded machine, short enough not to wait out the service's own limit.
    auto made = api::Api::create(ws.address(), kSecret, api::Timings{1000ms, 1500ms});
    ASSERT_TRUE(made) << made.error();
    // This first request opens the connection and has to succeed, so that the stalled poll below
    // finds one to reuse.
    ASSERT_TRUE(made->me());
    auto next = made->next_job(25);
    // Released before the assertions, because a failing ASSERT_ leaves the test at once and would
    // skip it.
    ws.release();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), ApiError::unreachable("the workspace did not answer within 1.5 s"));
    // The client's port identifies a connection, so a single distinct port over all requests means
    // that both used the same one. It also rules out a retry on a new connection after the stall.
    std::set<int> connections;
    for (const Recorded& r : ws.requests()) connections.insert(r.remote_port);
    EXPECT_EQ(connections.size(), 1u) << "the stalled request went out on the first one's connection";
    // The default has to stay above the longest poll: with a wait of 25 s it leaves 20 s for the
    // answer to arrive.
    EXPECT_EQ(api::Timings{}.request, 45s);
}

// The limit applies to the answer as a whole, framing included, and whatever its status. An answer
// of exactly 16,777,216 bytes is read; one byte more is refused.
TEST(ApiLimits, AnswersAreReadToSixteenMebibytesAtMost) {
    constexpr std::size_t kLimit = 16 * 1024 * 1024;
    EXPECT_EQ(api::kMaxAnswerBytes, kLimit);
    // {"helper":{"pad":"…"}} of exactly the limit.
    const std::string frame = R"({"helper":{"pad":""}})";
    // The frame is 21 bytes long, so the padding is 16,777,195 characters and the body meets the
    // limit exactly.
    const std::string exact = R"({"helper":{"pad":")" + std::string(kLimit - frame.size(), 'x') + R"("}})";
    // Parsed as JSON this would open fifty million nested arrays, so it has to be stopped by its
    // size before it gets to the parser.
    const std::string brackets(50'000'000, '[');
    struct Case {
        const char* name;
        Answer answer;
        bool answered;
    };
    // The added space is harmless to JSON, so only the length can cause the refusal. The chunked
    // row announces no length, which means the bytes have to be counted as they arrive. In the
    // last row the size error takes the place of the 500.
    const Case cases[] = {
        {"exactly the limit", Answer::text(200, exact, "application/json"), true},
        {"one byte more, announced", Answer::text(200, exact + " ", "application/json"), false},
        {"50 MB of brackets, chunked", Answer::streamed({brackets.substr(0, 25'000'000), brackets.substr(25'000'000)}), false},
        {"an error status as long", Answer::text(500, exact + " ", "application/json"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new workspace and client for each case, so that an answer broken off halfway cannot
        // affect the next request.
        FakeWorkspace ws;
        ws.script("GET", "/v1/helpers/self", c.answer);
        auto made = api::Api::create(ws.address(), kSecret);
        ASSERT_TRUE(made) << made.error();
        auto me = made->me();
        if (c.answered) {
            ASSERT_TRUE(me) << me.error().text();
            // Checks that the padding arrived in full; a body cut short at the limit would not
            // pass.
            EXPECT_EQ((*me)["pad"].get<std::string>().size(), kLimit - frame.size());
        } else {
            ASSERT_FALSE(me);
            EXPECT_EQ(me.error(), ApiError::unreachable("the answer was larger than 16 MiB"));
            EXPECT_EQ(me.error().text(), "could not reach the workspace: the answer was larger than 16 MiB");
        }
    }
}
