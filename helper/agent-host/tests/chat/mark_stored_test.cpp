// A row the relay already wrote to its record through a read-modify-write is taken as stored,
// so the persister's whole-row update does not undo what changed in the record since.
#include "agent-host/tests/chat/thread_support.hpp"

namespace {

namespace chat_thread = vesparol_agent_host::chat::thread;

class ThreadMarkStored : public ThreadTest {};

TEST_F(ThreadMarkStored, AMarkedRowIsNotWrittenAndAnUnmarkedOneIs) {
    store->add("ai_chat_messages", {message("m1", 1, "one"), message("m2", 2, "two")});
    auto chat = loaded("s1", false);
    with_state(chat, [](chat_thread::State& state) {
        (*state.find_mut("r_m1"))["relay_claim"] = Json{{"device", "d1"}, {"at", "2024-05-01T12:00:00.000Z"}};
        state.mark_stored("r_m1");
        (*state.find_mut("r_m2"))["relay_claim"] = Json{{"device", "d1"}, {"at", "2024-05-01T12:00:00.000Z"}};
        // A row without a record is left for the persister to create.
        state.rows.push_back(Json{{"cid", "h1"}, {"role", "notice"}, {"content", "new"}});
        state.mark_stored("h1");
        return 0;
    });
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    std::vector<std::string> written;
    for (const auto& call : store->calls()) {
        if (call.op == Op::Update) written.push_back(call.id);
        for (const auto& request : call.requests) written.push_back(request.id.empty() ? "new" : request.id);
    }
    std::ranges::sort(written);
    EXPECT_EQ(written, (std::vector<std::string>{"m2", "new"}));
}

}  // namespace
