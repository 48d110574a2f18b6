// A turn over the real connection manager and a fake adapter process: the agent's updates
// travel as protocol notifications, through the manager's event queue and its routing, into
// the turn's row; a stop reaches the adapter as the protocol's cancel notification.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/session/session.hpp"
#include "agent-host/src/turn/turn.hpp"
#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "testkit/fake_store.hpp"
#include "testkit/fake_session.hpp"
#include "testkit/fake_turn.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
namespace session = vesparol_agent_host::session;
namespace turn = vesparol_agent_host::turn;
using agent::Json;
using vesparol_testkit::block_on;
using vesparol_testkit::j;
using vesparol_agent_host::manager_testing::script_with;

// Opens every chat's session with the manager's own `new_session`, on the codex adapter.
class ManagerOpener final : public session::Opener {
public:
    ManagerOpener(std::shared_ptr<agent::AgentManager> manager, std::filesystem::path cwd)
        : manager_(std::move(manager)), cwd_(std::move(cwd)) {}

    // Not a coroutine itself: it hands copies of the members to a static one, whose frame then
    // holds its own manager pointer and path and does not depend on this object staying alive
    // while the task is suspended.
    rt::Task<std::expected<session::Opened, session::SetupError>> open(session::SessionState, vesparol_agent_host::chat::replay::Replay) override {
        return open_on(manager_, cwd_);
    }
    // Ignores its arguments and answers false for every finished turn.
    rt::Task<bool> turn_done(session::SessionState, bool) override { return answer_false(); }

private:
    static rt::Task<std::expected<session::Opened, session::SetupError>> open_on(std::shared_ptr<agent::AgentManager> manager,
                                                                                 std::filesystem::path cwd) {
        auto opening = manager->new_session(cwd, agent::RuntimeKey::of("codex", "", ""),
                                            std::string(vesparol_agent_host::manager_testing::kUrl),
                                            std::string(vesparol_agent_host::manager_testing::kToken), "", "");
        auto opened = co_await std::move(opening);
        // A failure in the manager reaches the session as a setup error carrying the manager's own
        // message, which build() prints if opening fails.
        if (!opened) co_return std::unexpected(session::SetupError::make("setup", opened.error()));
        co_return vesparol_testkit::opened_session((*opened)["session_id"].get<std::string>(), "codex");
    }
    static rt::Task<bool> answer_false() { co_return false; }

    std::shared_ptr<agent::AgentManager> manager_;
    std::filesystem::path cwd_;
};

// Wraps an update as the notification the adapter sends. The session id is fixed and is the same
// one the stop test expects in the cancel message.
Json update_note(Json update) {
    return Json{{"method", "session/update"}, {"params", {{"sessionId", "fake-session-1"}, {"update", std::move(update)}}}};
}

class TurnOverManager : public vesparol_agent_host::manager_testing::SessionsFixture {
protected:
    void SetUp() override {
        SessionsFixture::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before going on.
        if (IsSkipped()) return;
        manager();
    }
    void TearDown() override {
        // The consumer goes first because it feeds events to the turn; the turn and then the
        // session are let go after it.
        consumer_.reset();
        turn_.reset();
        handle_.reset();
    }

    // The chat's session, thread and turn, with a consumer on the manager's event queue.
    void build() {
        // Call this after fake(), since it opens a session on the codex adapter, and only once per
        // test, since it moves the receiving end of the channel into the consumer.
        handle_ = session::Session::make(manager_, std::make_shared<ManagerOpener>(manager_, work_.path()), "", "");
        handle_->with([](session::SessionState& state) noexcept { session::adopt_agent(state, "a1", "Ada", "codex"); });
        // Runs ManagerOpener::open to its end, so the session exists before a turn is made on it.
        auto opened = block_on(runtime_, handle_->ensure({}));
        ASSERT_TRUE(opened.has_value()) << opened.error().message;

        turn::Timings timings;
        timings.drain = std::chrono::seconds(5);
        turn_ = turn::Turn::create(thread_, handle_, api_, "en", "m1", timings);
        consumer_ = std::make_unique<vesparol_testkit::FakeEventConsumer>(runtime_, std::move(channel_.second), events_);
        // The callback holds its own shared pointer to the manager, so it does not reach back into
        // the fixture.
        consumer_->route_with([manager = manager_](Json params) { return manager->route_event(std::move(params)); });
        // The turn and the consumer are given the same events_ object, so both work with one
        // queue. This and serve() come before any test calls run().
        turn_->set_event_queue(events_);
        consumer_->serve(turn_);
    }

    // Members are initialised in the order they are declared, so the store must stay above the
    // thread that is created from it.
    std::shared_ptr<vesparol_testkit::FakeStore> store_ = std::make_shared<vesparol_testkit::FakeStore>();
    std::shared_ptr<vesparol_agent_host::chat::thread::Thread> thread_ = vesparol_agent_host::chat::thread::Thread::create(
        store_, "d1", {}, std::make_shared<vesparol_agent_host::chat::thread::CreateBudget>());
    std::shared_ptr<vesparol_testkit::FakeTurnApi> api_ = std::make_shared<vesparol_testkit::FakeTurnApi>();
    std::shared_ptr<session::Session> handle_;
    std::shared_ptr<turn::Turn> turn_;
    std::unique_ptr<vesparol_testkit::FakeEventConsumer> consumer_;
};

TEST_F(TurnOverManager, AToolCallAndTwoChunksBecomeOneFinishedRow) {
    // The adapter sends the four notifications first and only then the result that ends the
    // prompt.
    fake("codex-acp",
         script_with({{"session/prompt",
                       {{"notify",
                         {update_note(j(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read","kind":"read","status":"in_progress"})")),
                          update_note(j(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})")),
                          update_note(j(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}})")),
                          update_note(j(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}})"))}},
                        {"result", {{"stopReason", "end_turn"}}}}}}));
    build();
    EXPECT_EQ(block_on(runtime_, turn_->run("hi")), turn::Outcome::Answered);

    std::vector<Json> rows;
    {
        // The rows are copied inside this block so that the locked state is released before the
        // checks begin.
        auto state = block_on(runtime_, thread_->lock());
        rows = state->rows;
    }
    // The tool call and both text chunks must land in the same row, and the prompt adds no row of
    // its own.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["content"], "Hello");
    // A finished row has no streaming key at all, not one set to false.
    EXPECT_FALSE(rows[0].contains("streaming"));
    ASSERT_EQ(rows[0]["acp_tools"].size(), 1u);
    const Json& call = rows[0]["acp_tools"][0];
    EXPECT_EQ(call["status"], "completed");
    ASSERT_TRUE(call["at"].is_number_integer());
    ASSERT_TRUE(call["end"].is_number_integer());
    // Both times are in whole milliseconds and a quick call can start and end within the same one,
    // so equality is allowed.
    EXPECT_GE(call["end"].get<std::int64_t>(), call["at"].get<std::int64_t>());
    EXPECT_TRUE(turn_->ended_well());
}

TEST_F(TurnOverManager, AStopSendsTheProtocolsCancel) {
    // The adapter holds its answer to the prompt under the name p until the test releases it.
    auto& adapter = fake("codex-acp", script_with({{"session/prompt", {{"hold", "p"}, {"result", {{"stopReason", "cancelled"}}}}}}));
    build();
    const std::string live = handle_->id();
    // Spawned and not blocked on, because the run cannot finish before the release further down.
    auto running = rt::spawn(runtime_, turn_->run("hi"));
    // Waits until the prompt has reached the adapter; a stop sent earlier would not show that a
    // prompt in progress is cancelled.
    ASSERT_TRUE(adapter.wait_until([&] { return adapter.held().size() == 1; }));

    block_on(runtime_, turn_->stop());
    // The whole line is compared, so the manager must write the keys in the same order as this
    // dump.
    const std::string cancel = Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "fake-session-1"}}}}.dump();
    EXPECT_TRUE(adapter.wait_until([&] {
        auto lines = adapter.received_lines();
        return std::find(lines.begin(), lines.end(), cancel) != lines.end();
    }));
    // Released only after the cancel was seen, which proves that it was sent while the prompt was
    // still open.
    adapter.release("p");
    auto ended = block_on(runtime_, running.join());
    ASSERT_TRUE(ended.has_value());
    // A stopped turn also ends as Answered; what tells it apart is the stopped mark on its row.
    EXPECT_EQ(*ended, turn::Outcome::Answered);
    auto state = block_on(runtime_, thread_->lock());
    ASSERT_EQ(state->rows.size(), 1u);
    EXPECT_EQ(state->rows[0]["stopped"], true);
    EXPECT_FALSE(live.empty());
}

}  // namespace
