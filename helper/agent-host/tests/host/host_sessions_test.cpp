// The tray's live-session rows.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "agent-host/tests/host/host_rig.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/host_rig.hpp"

namespace {

using vesparol_agent_host::host::first_said;
using vesparol_agent_host::host::LiveSession;

class HostSessions : public HostRigTest {
protected:
    // `status` is the agent manager's status; its "sessions" list is matched with the host's own
    // chats.
    std::vector<LiveSession> rows(Json status) { return run(host_->sessions(std::move(status))); }

    // Keeps the order of the rows, so that sorting can be checked by ids alone.
    std::vector<std::string> ids(const std::vector<LiveSession>& listed) {
        std::vector<std::string> out;
        for (const auto& row : listed) out.push_back(row.id);
        return out;
    }

    void set_title(const std::shared_ptr<Chat>& chat, std::string title) {
        // A coroutine's frame keeps its parameters but not its lambda's captures, so the chat and
        // the title are passed in.
        run([](std::shared_ptr<Chat> chat, std::string title) -> vesparol_agent_host::rt::Task<void> {
            auto locking = chat->thread()->lock();
            auto state = co_await std::move(locking);
            // The title belongs to the thread's state and is written under the thread's lock,
            // unlike the fields `configure` sets, which live in the session's state.
            state->title = std::move(title);
        }(chat, std::move(title)));
    }

    void configure(const std::shared_ptr<Chat>& chat, std::string brand, std::string model, std::string effort) {
        // The callback is noexcept: an exception thrown inside it would end the process.
        chat->session()->with([&](vesparol_agent_host::session::SessionState& state) noexcept {
            state.brand = brand;
            state.model = model;
            state.effort = effort;
        });
    }
};

TEST(HostFirstSaid, GivesTheFirstNonEmptyText) {
    // With no texts at all, or none that says anything, the answer is the empty string.
    EXPECT_EQ(first_said({}), "");
    EXPECT_EQ(first_said({"", ""}), "");
    EXPECT_EQ(first_said({"", "b", "c"}), "b");
    EXPECT_EQ(first_said({"a", ""}), "a");
}

TEST(HostLiveSession, SerialisesEveryKeyInItsOrder) {
    // The values are given by position, in the same order as the keys below, so a field added in
    // the middle of the type shifts all that follow.
    LiveSession row{"fake-session-1", "card", "s1", "c1", "b1", "ABC-1", "Fix login", "a1", "Ada", "claude",
                    "Claude Code", "fable", "", "2024-05-01T12:00:00.000Z", "npm test", 1200, true, false};
    // Compared as text, so a changed key order fails as well as a changed value. Empty values such
    // as the effort are written out, not left away.
    EXPECT_EQ(row.to_json().dump(),
              R"({"id":"fake-session-1","kind":"card","thread_id":"s1","card_id":"c1","board_id":"b1","card_key":"ABC-1",)"
              R"("title":"Fix login","agent_id":"a1","agent_name":"Ada","brand":"claude","tool":"Claude Code",)"
              R"("model":"fable","effort":"","since":"2024-05-01T12:00:00.000Z","doing":"npm test","tokens":1200,)"
              R"("busy":true,"lane":false})");
}

TEST_F(HostSessions, NoLiveSessionsAndNoRunningTurnsGiveNoRows) {
    // The chat exists but is idle and has no agent session, which is not enough for a row. A
    // missing "sessions" and one that is not a list both count as empty.
    auto chat = run(host_->card_chat("c1", "b1"));
    EXPECT_TRUE(rows(Json::object()).empty());
    EXPECT_TRUE(rows(Json{{"sessions", "not a list"}}).empty());
}

TEST_F(HostSessions, ABusyChatWithoutAnAgentSessionIsNamedByItsCard) {
    // Busy with an empty session id: the turn alone earns the row, and its id falls back to the
    // card's, "c1".
    auto chat = open_chat(run(host_->card_chat("c1", "b1")), "", true);
    const auto listed = rows(Json::object());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "c1");
    EXPECT_EQ(listed[0].kind, "card");
    EXPECT_EQ(listed[0].card_id, "c1");
    EXPECT_EQ(listed[0].board_id, "b1");
    EXPECT_TRUE(listed[0].busy);
    EXPECT_FALSE(listed[0].lane);
    // No brand anywhere: none is made up.
    EXPECT_EQ(listed[0].brand, "");
}

TEST_F(HostSessions, AChatRowTakesWhatItsSessionSaysBeforeTheLiveSession) {
    rig_.add_thread("s1");
    auto chat = open_chat(run(host_->workspace_chat("s1")), "as1");
    // An empty text means the chat does not know. Brand and effort are therefore filled from the
    // live session ("codex", "high"), while the chat's own "sonnet" wins over the live "gpt".
    configure(chat, "", "sonnet", "");
    // "Someone" loses to the agent list: the row's name is looked up by agent id and comes out as
    // "Ada".
    chat->session()->with([](vesparol_agent_host::session::SessionState& state) noexcept {
        state.agent_id = "a1";
        state.agent_name = "Someone";
        state.card_key = "ABC-1";
    });
    // Loads the agents; the id "a1" needs them to be resolved to a name.
    run(rig_.computer(0).ctx->read_agents());
    const auto listed = rows(Json{{"sessions", Json::array({Json{{"id", "as1"}, {"brand", "codex"}, {"model", "gpt"},
                                                                 {"effort", "high"}, {"busy", false}, {"lane", true}}})}});
    ASSERT_EQ(listed.size(), 1u);
    const LiveSession& row = listed[0];
    EXPECT_EQ(row.id, "as1");
    EXPECT_EQ(row.kind, "workspace");
    EXPECT_EQ(row.thread_id, "s1");
    EXPECT_EQ(row.card_id, "");
    EXPECT_EQ(row.card_key, "ABC-1");
    EXPECT_EQ(row.agent_name, "Ada");
    EXPECT_EQ(row.brand, "codex");
    EXPECT_EQ(row.tool, "Codex");
    EXPECT_EQ(row.model, "sonnet");
    EXPECT_EQ(row.effort, "high");
    // No turn runs in this chat, so there is no start time and no token count to show.
    EXPECT_EQ(row.since, "");
    EXPECT_EQ(row.tokens, 0u);
    EXPECT_FALSE(row.busy);
    EXPECT_TRUE(row.lane);
}

TEST_F(HostSessions, LiveSessionsNoChatClaimsGetRowsOfTheirOwn) {
    // Both chats are given the same agent session id on purpose: each keeps its own row, and the
    // live session counts as claimed by both.
    auto first = open_chat(run(host_->card_chat("c1", "b1")), "shared");
    rig_.add_thread("s1");
    auto second = open_chat(run(host_->workspace_chat("s1")), "shared");
    // Of the five entries "shared" is claimed, and the empty and the numeric id are passed over.
    // "x2" and "x1" remain, which with the two chats makes four rows.
    const auto listed = rows(Json{{"sessions", Json::array({
                                                   Json{{"id", "shared"}, {"brand", "claude"}},
                                                   Json{{"id", ""}, {"brand", "claude"}},
                                                   Json{{"id", 5}},
                                                   Json{{"id", "x2"}, {"brand", "gemini-x"}, {"model", 3}},
                                                   Json{{"id", "x1"}, {"brand", "claude"}, {"lane", true}},
                                               })}});
    // Both chats match the one live session, which gets no row of its own.
    ASSERT_EQ(listed.size(), 4u);
    std::size_t unclaimed = 0;
    for (const auto& row : listed) {
        // An empty kind marks a row that comes from a live session alone.
        if (row.kind != "") continue;
        ++unclaimed;
        // A brand without a known display name is shown as it is; "claude" becomes "Claude Code".
        EXPECT_EQ(row.tool, row.id == "x1" ? "Claude Code" : "gemini-x");
        // "x2" has the number 3 as its model and "x1" has none: neither is a text, so both give an
        // empty model.
        EXPECT_EQ(row.model, "");
        EXPECT_EQ(row.lane, row.id == "x1");
    }
    EXPECT_EQ(unclaimed, 2u);
}

TEST_F(HostSessions, BusyRowsComeFirstThenTitlesInByteOrderThenIds) {
    // By its title "zzz" this row would come last; being busy puts it first.
    auto busy = open_chat(run(host_->card_chat("c1", "b1")), "busy-1", true);
    set_title(busy, "zzz");
    rig_.add_thread("s1");
    auto upper = open_chat(run(host_->workspace_chat("s1")), "upper");
    set_title(upper, "Zeta");
    rig_.add_thread("s2");
    auto lower = open_chat(run(host_->workspace_chat("s2")), "lower");
    set_title(lower, "alpha");
    const Json status{{"sessions", Json::array({Json{{"id", "upper"}}, Json{{"id", "lower"}}, Json{{"id", "loose-b"}},
                                                Json{{"id", "loose-a"}}})}};
    // The loose sessions have no title and so precede the titled rows, ordered by id although they
    // were listed the other way round. "Zeta" precedes "alpha" because an upper-case Z (90) is a
    // smaller byte than a lower-case a (97).
    EXPECT_EQ(ids(rows(status)), (std::vector<std::string>{"busy-1", "loose-a", "loose-b", "upper", "lower"}));
}

// A whole host whose adapter is the fake agent, for rows made by a real turn.
class HostLiveTurn : public ::testing::Test {
protected:
    void SetUp() override {
        // The text says what is missing and becomes the skip message. A skip in SetUp keeps the
        // test's body from running.
        if (auto missing = vesparol_testkit::FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
    }
};

TEST_F(HostLiveTurn, ABusyCardChatShowsItsTurnFromTheAgentsOwnReports) {
    using vesparol_common::json::Json;
    using namespace std::chrono_literals;
    // In milliseconds since the epoch: 2024-05-01T12:00:00Z, the "since" expected in the row.
    constexpr std::int64_t kMay1Noon = 1714564800000;
    // The prompt reports a running command and the tokens used so far, then stays unanswered.
    const Json progress = Json::parse(R"([
        {"method":"session/update","params":{"sessionId":"fake-session-1","update":
            {"sessionUpdate":"tool_call","toolCallId":"t1","title":"npm test","kind":"execute","status":"in_progress"}}},
        {"method":"session/update","params":{"sessionId":"fake-session-1","update":
            {"sessionUpdate":"usage_update","used":1200,"size":200000}}}])");
    vesparol_testkit::HostRigOptions options;
    // A wall clock that stands still makes the turn's start time exact.
    options.wall = [] { return kMay1Noon; };
    options.script = Json{{"methods", Json{{"initialize", Json{{"result", Json::parse(
        R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true},"sessionCapabilities":{"close":{}}},"authMethods":[]})")}}},
                                           {"session/prompt", Json{{"notify_first", progress}, {"hold", "turn"}}}}}};
    vesparol_testkit::HostRig rig(options);
    rig.start();
    // The records below reach the host as realtime events, so its subscription has to stand before
    // they are made.
    ASSERT_TRUE(rig.workspace().realtime().wait_for_registrations(1));
    // The session comes before its message, because routing the message reads the session's
    // record. The card in its backend makes the row a "card" row.
    ASSERT_TRUE(rig.run(rig.pb()->create("ai_chat_sessions",
                                         Json{{"id", "s1"}, {"user", "u1"}, {"title", "Fix login"},
                                              {"backend", Json{{"kind", "acp"}, {"agent", "a1"}, {"card", "c1"}}}}))
                    .has_value());
    ASSERT_TRUE(rig.run(rig.pb()->create("ai_chat_messages",
                                         Json{{"id", "m1"}, {"session", "s1"}, {"role", "user"}, {"content", "run the tests"}}))
                    .has_value());
    // Once the prompt is held by the fake agent, the turn is under way and cannot end by itself,
    // so the chat stays busy while its row is read.
    ASSERT_TRUE(rig.agent().wait_until([&] { return rig.agent().held() == std::vector<std::string>{"turn"}; }));

    // The reports reach the turn on their own time: the row is read until it shows both.
    std::vector<LiveSession> listed;
    // `listed` lives outside the lambda, so the last rows read are at hand for the failure message
    // and the final comparison.
    const bool reported = vesparol_testkit::wait_until([&] {
        listed = rig.run(rig.host()->sessions(rig.manager()->status()));
        // The command and the tokens come in separate updates: one read may show the first without
        // the second, so both are asked of the same read.
        if (listed.size() == 1 && listed[0].doing == "npm test" && listed[0].tokens == 1200) return true;
        std::this_thread::sleep_for(20ms);
        return false;
    });
    ASSERT_TRUE(reported) << (listed.empty() ? std::string("no rows") : listed[0].to_json().dump());
    EXPECT_EQ(listed[0].to_json().dump(),
              R"({"id":"fake-session-1","kind":"card","thread_id":"s1","card_id":"c1","board_id":"b1","card_key":"ABC-1",)"
              R"("title":"Fix login","agent_id":"a1","agent_name":"Ada","brand":"claude","tool":"Claude Code",)"
              R"("model":"fable","effort":"","since":"2024-05-01T12:00:00.000Z","doing":"npm test","tokens":1200,)"
              R"("busy":true,"lane":false})");
    // The prompt is still unanswered here, so the stop meets a running turn.
    rig.stop();
}

}  // namespace
