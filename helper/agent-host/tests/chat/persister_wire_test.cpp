// The persister through the backend client: the requests a workspace sees.
#include "agent-host/src/chat/store.hpp"
#include "agent-host/tests/chat/thread_support.hpp"
#include "agent-host/tests/pb/pb_support.hpp"
#include "testkit/fake_workspace.hpp"

namespace {

namespace thread = vesparol_agent_host::chat::thread;
using vesparol_testkit::Answer;
using vesparol_testkit::Recorded;

// A thread whose store is the backend client of a fake workspace.
class PersisterWire : public PbTest {
protected:
    using Thread = thread::Thread;
    using ms = std::chrono::milliseconds;

    // The base set-up comes first. The two collections are the ones a thread writes to, and the
    // store sits on the inherited pb client, so what it sends ends up in ws.
    void SetUp() override {
        PbTest::SetUp();
        ws.add_collection("ai_chat_sessions");
        ws.add_collection("ai_chat_messages");
        store = std::make_shared<vesparol_agent_host::chat::store::PbStore>(pb);
    }

    // Starts the persister but loads nothing, so a test runs load itself before it adds rows. Each
    // thread gets a CreateBudget of its own.
    std::shared_ptr<Thread> make() {
        auto chat = Thread::create(store, "d1", ThreadTest::spec_for("s1"), std::make_shared<thread::CreateBudget>(),
                                   {.timings = ThreadTest::short_timings(), .log = lines.sink()});
        chat->spawn_persister(runtime);
        return chat;
    }

    // Leaves the reads out, so that the indexes the tests check don't depend on how many GETs load
    // or a pass sends.
    std::vector<Recorded> writes() {
        std::vector<Recorded> out;
        for (auto& request : ws.requests())
            if (request.method != "GET") out.push_back(std::move(request));
        return out;
    }

    std::shared_ptr<thread::Store> store;
    vesparol_testkit::LineCollector lines;
};

TEST_F(PersisterWire, ANewChatSendsItsRecordOneBatchAndItsTitle) {
    auto chat = make();
    ASSERT_TRUE(run(chat->load("u1")));
    {
        // The inner block gives the lock back before persist is called.
        auto state = run(chat->lock());
        state->rows.push_back(Json{{"role", "user"}, {"content", "hi"}});
        state->rows.push_back(Json{{"role", "assistant"}, {"content", "Hello!"}});
        state->rows.push_back(Json{{"role", "notice"}, {"content", "note"}});
    }
    chat->persist();
    // The lambda after the stream operator runs only when the wait fails; it then lists each
    // request and log line.
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return writes().size() >= 3; })) << [&] {
        std::string seen;
        for (const auto& request : ws.requests()) seen += request.method + " " + request.target + "\n";
        for (const auto& line : lines.lines()) seen += line + "\n";
        return seen;
    }();
    auto sent = writes();
    ASSERT_EQ(sent.size(), 3u);

    EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST /api/collections/ai_chat_sessions/records");
    Json session = sent[0].json();
    // The time can't be known beforehand, so it only has to parse. It is then copied into the
    // expected record, and the comparison still catches a missing or an extra key.
    ASSERT_TRUE(session["last_active"].is_string());
    EXPECT_TRUE(thread::ms_of(session["last_active"].get<std::string>()));
    EXPECT_EQ(session, (Json{{"backend", {{"kind", "acp"}}}, {"user", "u1"}, {"last_active", session["last_active"]}}));
    const std::string id = ws.records("ai_chat_sessions").at(0)["id"];

    EXPECT_EQ(sent[1].method + " " + sent[1].target, "POST /api/batch");
    Json batch = sent[1].json()["requests"];
    ASSERT_EQ(batch.size(), 3u);
    // Compared as text, so the order of the keys counts too. Fields the row lacks are sent as
    // well: kind as an empty text, the others as null.
    EXPECT_EQ(batch[0]["body"].dump(),
              Json({{"role", "user"}, {"kind", ""}, {"content", "hi"}, {"tool_log", nullptr}, {"actions", nullptr},
                    {"extra", nullptr}, {"session", id}, {"seq", 1}, {"device", "d1"}})
                  .dump());
    // seq counts from 1 in row order, so index 0 carries 1 and the notice at index 2 carries 3.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batch[i]["method"], "POST");
        EXPECT_EQ(batch[i]["body"]["seq"], i + 1);
    }

    // The title is the text of the user row, and it follows the batch as a request of its own.
    EXPECT_EQ(sent[2].method + " " + sent[2].target, "PATCH /api/collections/ai_chat_sessions/records/" + id);
    EXPECT_EQ(sent[2].json(), (Json{{"title", "hi"}}));
    EXPECT_EQ(ws.records("ai_chat_messages").size(), 3u);
}

TEST_F(PersisterWire, AnswersWithoutIdsNeverLeadToAnEmptyRecordPath) {
    // The creation is answered with a title but no id.
    ws.script_default("POST", "/api/collections/ai_chat_sessions/records", Answer::json(Json{{"title", ""}}));
    auto chat = make();
    ASSERT_TRUE(run(chat->load("u1")));
    {
        auto state = run(chat->lock());
        state->rows.push_back(Json{{"role", "user"}, {"content", "hi"}});
    }
    chat->persist();
    ASSERT_TRUE(lines.wait_for(
        "chat sync: history sync failed: the workspace's new conversation record has no id"));
    ASSERT_TRUE(ws.wait_for_requests(3));
    // A title goes out as a PATCH to a path that ends in the session's id; with an empty id that
    // path would name no record.
    for (const auto& request : ws.requests()) EXPECT_NE(request.method, "PATCH") << request.target;
    EXPECT_EQ(run(chat->session_id()), "");
}

}  // namespace
