/*
 * Checks the chat store and the preamble fetch by the exact requests they produce. The store turns
 * a session filter or a session id into list queries with a fixed order and page size, and passes
 * single writes and batches on to the record calls. The preamble fetch tries a POST first and
 * repeats the question as a GET with a query string when the answer is 404 or 405. Both run over
 * the client that the shared fixture provides.
 */
#include "agent-host/src/chat/store.hpp"
#include "agent-host/src/setup.hpp"
#include "agent-host/tests/pb/pb_support.hpp"

namespace pb = vesparol_agent_host::pb;
namespace setup = vesparol_agent_host::setup;
using pb::Json;
using vesparol_testkit::Answer;

namespace {

namespace chat = vesparol_agent_host::chat;

// The chat threads' store over the test's client.
class PbStore : public PbTest {
protected:
    // The base set-up comes first because the store is built from the client that belongs to the
    // base fixture.
    void SetUp() override {
        PbTest::SetUp();
        store = std::make_shared<chat::store::PbStore>(pb);
    }
    // Held by its interface type, so the tests reach only what the chat threads themselves can
    // call.
    std::shared_ptr<chat::thread::Store> store;
};

TEST_F(PbStore, SessionsAskForTheTwentyMostRecentlyActive) {
    ws.add_collection("ai_chat_sessions");
    // The quote in s'1 is escaped first by the filter and then encoded for the URL, so it arrives
    // as %5C%27.
    std::string filter = pb::filter("user = {:uid} && id = {:sid}", {{"uid", "u1"}, {"sid", "s'1"}});
    ASSERT_TRUE(run(store->sessions(filter)));
    EXPECT_EQ(only_request().target,
              "/api/collections/ai_chat_sessions/records?page=1&perPage=20&skipTotal=1"
              "&filter=user%20%3D%20%27u1%27%20%26%26%20id%20%3D%20%27s%5C%271%27&sort=-last_active%2C-created");
}

TEST_F(PbStore, MessagesReadEveryPageInSequenceOrder) {
    std::vector<Json> messages;
    // The messages go in from the highest seq to the lowest, so a rising result can only come from
    // the requested sort. The record of the other session would make the count 1001 if the filter
    // were lost.
    for (int seq = 1000; seq >= 1; --seq) messages.push_back(Json{{"session", "it's"}, {"seq", seq}});
    messages.push_back(Json{{"session", "other"}, {"seq", 1}});
    ws.add_collection("ai_chat_messages", messages);

    auto got = run(store->messages("it's"));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1000u);
    for (std::size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i]["seq"], i + 1);
    auto seen = ws.requests();
    // 1000 messages fill two pages of 500 exactly, so a third, empty page is needed to learn that
    // the list has ended.
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].target, "/api/collections/ai_chat_messages/records?page=" + std::to_string(i + 1) +
                                      "&perPage=500&skipTotal=1&filter=session%20%3D%20%27it%5C%27s%27&sort=seq%2Ccreated");
}

TEST_F(PbStore, TheStoreIsTheClientsRecordApi) {
    ws.add_collection("ai_chat_messages");
    auto made = run(store->create("ai_chat_messages", Json{{"seq", 1}}));
    ASSERT_TRUE(made);
    // The id comes from the create's answer, and the update and the delete both depend on it.
    // After the delete, the batch adds the one record that the last check counts.
    std::string id = (*made)["id"];
    EXPECT_EQ((*run(store->update("ai_chat_messages", id, Json{{"seq", 2}})))["seq"], 2);
    EXPECT_TRUE(run(store->delete_("ai_chat_messages", id)));
    EXPECT_EQ(run(store->batch({pb::BatchRequest::create("ai_chat_messages", Json{{"seq", 3}})}))->at(0).body["seq"], 3);
    EXPECT_EQ(ws.records("ai_chat_messages").size(), 1u);
}

TEST_F(PbStore, ThePreambleFallsBackToTheQueryFormOnlyFor404And405) {
    // The fields are chosen to differ between the two forms: the empty card_id, the number in
    // server and the purpose are all missing from the query string expected below.
    Json request = {{"purpose", "chat"}, {"board_id", "b 1"}, {"card_id", ""}, {"agent_id", "a"},
                    {"language", "fr"},  {"server", 5},       {"timezone", "Europe/Paris"}};
    struct Case {
        std::string name;
        Answer post;
        std::vector<std::string> targets;
        std::expected<Json, std::uint16_t> result;
    };
    const std::string post = "/v1/ai/assistant/preamble";
    const std::string get = "/v1/ai/assistant/preamble?board_id=b%201&agent_id=a&language=fr&timezone=Europe%2FParis";
    // A 404 or 405 leads to the GET, whose answer becomes the result. A 400 or 500 is returned as
    // it is after a single request, so a real refusal is not hidden by a second attempt.
    const Case cases[] = {
        {"answered", Answer::json(Json{{"preamble", "p"}}), {post}, Json{{"preamble", "p"}}},
        {"405", vesparol_testkit::detail_answer(405, "no"), {post, get}, Json{{"preamble", "g"}}},
        {"404", Answer::empty(404), {post, get}, Json{{"preamble", "g"}}},
        {"400", vesparol_testkit::detail_answer(400, "bad"), {post}, std::unexpected(400)},
        {"500", Answer::empty(500), {post}, std::unexpected(500)},
    };
    // This answers the GET in whichever case makes one; the POST answer is scripted per case
    // inside the loop.
    ws.script_default("GET", "/v1/ai/assistant/preamble", Answer::json(Json{{"preamble", "g"}}));
    for (const Case& c : cases) {
        ws.script("POST", "/v1/ai/assistant/preamble", c.post);
        auto got = run(setup::fetch_preamble(pb, request));
        auto seen = ws.requests();
        ws.clear_requests();
        std::vector<std::string> targets;
        for (const auto& r : seen) targets.push_back(r.method + " " + r.target);
        std::vector<std::string> expected;
        // The first target is the POST and anything after it is a GET, so the order of the
        // attempts is checked along with their number.
        for (std::size_t i = 0; i < c.targets.size(); ++i) expected.push_back((i == 0 ? "POST " : "GET ") + c.targets[i]);
        EXPECT_EQ(targets, expected) << c.name;
        if (c.result) {
            EXPECT_EQ(got, *c.result) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().status, c.result.error()) << c.name;
        }
        if (!seen.empty()) {
            // The POST carries the whole request unchanged, including the fields that the query
            // form leaves out.
            EXPECT_EQ(seen[0].json(), request) << c.name;
        }
    }

    ws.script("POST", "/v1/ai/assistant/preamble", Answer::empty(405));
    // With its only field empty, the query form has nothing to send, and the target still ends in
    // a bare question mark.
    ASSERT_TRUE(run(setup::fetch_preamble(pb, Json{{"board_id", ""}})));
    EXPECT_EQ(ws.requests().back().target, "/v1/ai/assistant/preamble?");
}

}  // namespace
