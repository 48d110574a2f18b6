/*
 * Exercises the client's record calls end to end: a test seeds a collection or scripts raw
 * answers, makes the call through run, then checks both the result and the request that went out.
 * Seeded collections let a later call see what an earlier one did, while scripted answers produce
 * shapes and failures that seeding cannot. Requests pile up across calls, so a test that loops
 * takes or clears them before its next case. The full-list tests cover paging up to its limit, and
 * the batch tests cover several writes sent as one request.
 */
#include "agent-host/tests/pb/pb_support.hpp"

namespace pb = vesparol_agent_host::pb;
using pb::Json;
using vesparol_testkit::Answer;

namespace {

using PbRecords = PbTest;

// Numbers the items from the given start, so the last one holds from + count - 1. That lets a test
// tell a complete list from one that lost or repeated its tail.
Json numbered(int count, int from = 0) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i) items.push_back(Json{{"n", from + i}});
    return items;
}

TEST_F(PbRecords, EachOperationSendsItsRequest) {
    // The id holds a slash and a space, so a path that left either unencoded would show up in the
    // expected targets.
    ws.add_collection("s", {Json{{"id", "a/b c"}, {"board", "b"}, {"title", "t"}}});
    struct Case {
        std::string name;
        std::function<bool()> call;
        std::string method;
        std::string target;
        std::optional<Json> body;
    };
    const Case cases[] = {
        {"list with a query",
         [&] {
             pb::ListQuery query{.filter = pb::filter("session = {:s}", {{"s", "x"}}), .sort = "-last_active,-created"};
             return run(pb->list("s", query, 2, 50)).has_value();
         },
         "GET", "/api/collections/s/records?page=2&perPage=50&skipTotal=1&filter=session%20%3D%20%27x%27&sort=-last_active%2C-created",
         std::nullopt},
        {"get with fields", [&] { return run(pb->get_one("s", "a/b c", "id,board")) == Json{{"id", "a/b c"}, {"board", "b"}}; },
         "GET", "/api/collections/s/records/a%2Fb%20c?fields=id%2Cboard", std::nullopt},
        {"get without fields", [&] { return run(pb->get_one("s", "a/b c", "")).has_value(); }, "GET",
         "/api/collections/s/records/a%2Fb%20c", std::nullopt},
        {"create", [&] { return run(pb->create("s", Json{{"title", "new"}}))->value("title", "") == "new"; }, "POST",
         "/api/collections/s/records", Json{{"title", "new"}}},
        {"update", [&] { return run(pb->update("s", "a/b c", Json{{"title", "u"}}))->value("title", "") == "u"; },
         "PATCH", "/api/collections/s/records/a%2Fb%20c", Json{{"title", "u"}}},
        {"delete", [&] { return run(pb->delete_("s", "a/b c")).has_value(); }, "DELETE",
         "/api/collections/s/records/a%2Fb%20c", std::nullopt},
    };
    // The cases share one collection and run in order: both gets need the record in place, the
    // update needs it before the delete, and the create leaves a second record that the final
    // count relies on. Moving the delete up would break the cases after it.
    for (const Case& c : cases) {
        EXPECT_TRUE(c.call()) << c.name;
        auto request = only_request();
        EXPECT_EQ(request.method, c.method) << c.name;
        EXPECT_EQ(request.target, c.target) << c.name;
        if (c.body) {
            EXPECT_EQ(request.json(), *c.body) << c.name;
            EXPECT_EQ(request.header("Content-Type"), "application/json") << c.name;
        } else {
            // A call without a body must send an empty one, not a JSON null.
            EXPECT_EQ(request.body, "") << c.name;
        }
    }
    EXPECT_EQ(ws.records("s").size(), 1u) << "the one made above";
    // Deleting the same id again shows that a refusal comes back as an error carrying its HTTP
    // status.
    auto gone = run(pb->delete_("s", "a/b c"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status, 404);
}

TEST_F(PbRecords, AFullListReadsPagesOf500UntilAShortOne) {
    struct Case {
        std::string name;
        std::vector<Answer> pages;
        std::size_t requests;
        std::expected<std::size_t, std::uint16_t> records;
    };
    // A page of 500 may or may not be the last, so it costs one more request; 499 is short and
    // ends the list at once. An answer without items counts as an empty page. A failure on page 2
    // discards the 500 records already read and returns only the error.
    const Case cases[] = {
        {"500 then none", {Answer::json(Json{{"items", numbered(500)}}), Answer::json(Json{{"items", Json::array()}})}, 2,
         500},
        {"499", {Answer::json(Json{{"items", numbered(499)}})}, 1, 499},
        {"a list answer without items", {Answer::json(Json{{"page", 1}})}, 1, 0},
        {"failure on page 2",
         {Answer::json(Json{{"items", numbered(500)}}), vesparol_testkit::error_answer(500, "gone")}, 2,
         std::unexpected(500)},
    };
    for (const Case& c : cases) {
        // One answer is queued per expected page, and they are used up in the order they were
        // scripted.
        for (const Answer& page : c.pages) ws.script("GET", "/api/collections/m/records", page);
        auto got = run(pb->full_list("m", {.sort = "seq"}));
        auto seen = ws.requests();
        // Cleared before the checks so that the next case counts its requests from zero.
        ws.clear_requests();
        EXPECT_EQ(seen.size(), c.requests) << c.name;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].param("page"), std::to_string(i + 1)) << c.name;
            EXPECT_EQ(seen[i].param("perPage"), "500") << c.name;
        }
        if (c.records) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->size(), *c.records) << c.name;
            if (!got->empty()) {
                // The numbering starts at 0, so 500 records must end with n = 499 and 499 records
                // with n = 498.
                EXPECT_EQ(got->back(), (Json{{"n", static_cast<int>(*c.records) - 1}})) << c.name;
            }
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().status, c.records.error()) << c.name;
        }
    }
}

TEST_F(PbRecords, AFullListGivesUpAfter1000Pages) {
    ws.require_tokens(false);
    // A default answer repeats for every request, so each page is full and no short page ends the
    // loop. The items are plain numbers because only their count matters here.
    ws.script_default("GET", "/api/collections/endless/records",
                      Answer::json(Json{{"items", Json(std::vector<int>(500, 0))}}));
    auto got = run(pb->full_list("endless", {}));
    ASSERT_FALSE(got);
    // Status 0 marks a failure that is not an HTTP refusal. Exactly 1000 requests means the limit
    // stops the loop before page 1001 is asked for.
    EXPECT_EQ(got.error(), (pb::PbError{"the workspace sent more than 1000 pages of endless", nullptr, 0}));
    EXPECT_EQ(ws.requests().size(), 1000u);
}

TEST_F(PbRecords, AnswersOfTheWrongShapeFail) {
    // The answer is valid JSON with a good status, so the failure comes from its shape alone: a
    // list needs an object on the outside, a batch needs an array.
    ws.script("GET", "/api/collections/s/records", Answer::json(Json::array({1})));
    auto list = run(pb->list("s", {}, 1, 20));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), (pb::PbError{"the workspace's list answer was not an object", nullptr, 0}));
    ws.script("POST", "/api/batch", Answer::json(Json{{"items", Json::array()}}));
    auto batch = run(pb->batch({}));
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), (pb::PbError{"the workspace's batch answer was not a list", nullptr, 0}));
}

TEST_F(PbRecords, ABatchSendsItsWritesInOrderAndGivesTheirBodies) {
    ws.add_collection("ai_chat_messages");
    ws.add_collection("ai_chat_sessions", {Json{{"id", "s 1"}, {"title", "old"}}});
    std::vector<pb::BatchRequest> writes = {
        pb::BatchRequest::create("ai_chat_messages", Json{{"seq", 1}}),
        pb::BatchRequest::update("ai_chat_sessions", "s 1", Json{{"title", "new"}}),
    };
    auto got = run(pb->batch(writes));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].status, 200);
    // The create is checked by its seq alone, while the update is compared whole, which shows that
    // the id comes back beside the new title.
    EXPECT_EQ((*got)[0].body["seq"], 1);
    EXPECT_EQ((*got)[1], (pb::BatchItem{200, Json{{"id", "s 1"}, {"title", "new"}}}));
    auto request = only_request();
    EXPECT_EQ(request.target, "/api/batch");
    // The inner urls are encoded like those of single calls, so the id "s 1" becomes s%201 inside
    // the JSON text as well.
    EXPECT_EQ(request.json(), Json::parse(R"({"requests":[
        {"method":"POST","url":"/api/collections/ai_chat_messages/records","body":{"seq":1}},
        {"method":"PATCH","url":"/api/collections/ai_chat_sessions/records/s%201","body":{"title":"new"}}]})"));

    // An entry without a body, such as the 204, must yield a null body and keep its place in the
    // result.
    ws.script("POST", "/api/batch", Answer::json(Json::array({Json{{"status", 200}, {"body", {{"id", "x"}}}},
                                                            Json{{"status", 204}}})));
    EXPECT_EQ(run(pb->batch({})), (std::vector<pb::BatchItem>{{200, Json{{"id", "x"}}}, {204, nullptr}}));
    EXPECT_EQ(only_request().json(), Json::parse(R"({"requests":[]})")) << "an empty batch is still sent";
}

}  // namespace
