/*
 * Feeds user messages to the rig's host and checks how each is routed: which records are read, in
 * what order, and whether the thread ends up with a chat. A test seeds threads in the fake
 * workspace, calls `route`, which dispatches the message and waits for the host's tasks to end,
 * then looks at the recorded requests and at `host_->chats()`. Tests that look at requests clear
 * the log just before routing, so that the seeding is not counted.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/tests/host/host_rig.hpp"

namespace {

using vesparol_agent_host::chat::thread::iso_of;

class HostRoute : public HostRigTest {
protected:
    // Dispatches a user's first message of the thread and waits for its routing to end.
    void route(const std::string& session, Json extra = Json::object()) {
        // The message id is built from the session's, so threads routed in one test get distinct
        // messages: "s1" gives "m-s1".
        dispatch("ai_chat_messages", "create",
                 Json{{"id", "m-" + session}, {"session", session}, {"role", "user"}, {"extra", std::move(extra)}});
        // A failed ASSERT leaves `route` alone; the calling test goes on.
        ASSERT_TRUE(settled());
        EXPECT_TRUE(host_->sessions_in_hand().empty());
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& request : rig_.workspace().requests()) out.push_back(request.method + " " + request.target);
        return out;
    }
};

TEST_F(HostRoute, ACardsThreadReadsItsSessionThenItsCardAndTakesTheCardsChat) {
    rig_.add_thread("s1", Json{{"kind", "acp"}, {"card", "c1"}});
    // Cleared so that index 0 below is the routing's first request.
    ws().clear_requests();
    route("s1");
    auto sent = targets();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "GET /api/collections/ai_chat_sessions/records/s1?fields=id%2Cbackend%2Crelay_seen");
    EXPECT_EQ(sent[1], "GET /api/collections/cards/records/c1?fields=id%2Cboard");
    auto chats = run(host_->chats());
    ASSERT_EQ(chats.size(), 1u);
    // Asserted, since `card()` is dereferenced next.
    ASSERT_TRUE(chats[0]->surface().is_card());
    EXPECT_EQ(chats[0]->surface().card()->card_id, "c1");
    EXPECT_EQ(chats[0]->surface().card()->board_id, "b1");
}

TEST_F(HostRoute, OwnershipKindAndCardDecideWhetherAChatIsTaken) {
    struct Case {
        std::string name;
        Json backend;
        std::int64_t seen_ago;  // -1: never seen
        Json extra;
        bool taken;
    };
    const Json elsewhere{{"kind", "acp"}, {"device", "dB"}};
    // The limit is exact: at 74999 ms the other computer keeps the thread, at 75000 ms it is free.
    // The kickoff rows use 74999, so ownership alone would refuse them; a truthy kickoff with a
    // non-empty push gets past it, and an empty object counts as truthy while 0 does not.
    const std::vector<Case> cases{
        {"a plain thread here", Json{{"kind", "acp"}}, -1, Json::object(), true},
        {"a model thread", Json{{"kind", "model"}}, -1, Json::object(), false},
        {"another computer's, seen 74999 ms ago", elsewhere, 74'999, Json::object(), false},
        {"another computer's, seen 75000 ms ago", elsewhere, 75'000, Json::object(), true},
        {"a pushed kickoff", elsewhere, 74'999, Json{{"kickoff", Json::object()}, {"kickoff_push", "p1"}}, true},
        {"a kickoff without a push", elsewhere, 74'999, Json{{"kickoff", true}, {"kickoff_push", ""}}, false},
        {"a falsy kickoff", elsewhere, 74'999, Json{{"kickoff", 0}, {"kickoff_push", "p1"}}, false},
        {"a card without a board", Json{{"kind", "acp"}, {"card", "c2"}}, -1, Json::object(), false},
        {"a card that is not there", Json{{"kind", "acp"}, {"card", "c404"}}, -1, Json::object(), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& one = cases[i];
        const std::string session = "s" + std::to_string(i);
        rig_.add_thread(session, one.backend);
        // `now_` stands still after SetUp and is also the host's wall clock, so the age is exactly
        // `seen_ago` however slowly the cases run.
        if (one.seen_ago >= 0) rig_.patch_session(session, Json{{"relay_seen", iso_of(now_ - one.seen_ago)}});
        // Chats of earlier cases stay in the host, so the growth is compared, not the total.
        const std::size_t before = run(host_->chats()).size();
        route(session, one.extra);
        EXPECT_EQ(run(host_->chats()).size(), before + (one.taken ? 1 : 0)) << one.name;
    }
}

TEST_F(HostRoute, AThreadOfAnAgentNotLinkedHereRereadsTheAgentsOnceThenStops) {
    // Loads the agents first, so the one read counted below is the reread for the unknown "a9".
    run(rig_.computer(0).ctx->ensure_agents());
    rig_.add_thread("s1", Json{{"kind", "acp"}, {"agent", "a9"}});
    ws().clear_requests();
    route("s1");
    EXPECT_EQ(count("GET", "/api/user/agents"), 1u);
    EXPECT_TRUE(run(host_->chats()).empty());

    rig_.add_thread("s2", Json{{"kind", "acp"}, {"agent", "a1"}});
    ws().clear_requests();
    route("s2");
    EXPECT_EQ(count("GET", "/api/user/agents"), 0u) << "an agent linked here needs no second read";
    EXPECT_EQ(run(host_->chats()).size(), 1u);
}

TEST_F(HostRoute, AFailedSessionReadEndsTheRoutingQuietly) {
    ws().clear_requests();
    // No thread "s404" exists: the single request is the failed session read, with no follow-up
    // and no log line.
    route("s404");
    EXPECT_EQ(targets().size(), 1u);
    EXPECT_TRUE(run(host_->chats()).empty());
    EXPECT_TRUE(rig_.computer(0).lines().empty());
}

}  // namespace
