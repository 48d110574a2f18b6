/*
 * Covers the calls made while an agent works on a card, and above all what becomes of their
 * failures. Usage reports hand back the status and log failures other than 404, permission
 * requests hand back the answer or the status, and heartbeats and dismissals drop failures without
 * a log line. Tests that check the log start capturing before the first call, since the expected
 * silence is part of the result.
 */
#include "agent-host/tests/pb/pb_support.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/loopback.hpp"

namespace pb = vesparol_agent_host::pb;
using vesparol_testkit::Answer;

namespace {

using PbTurnCalls = PbTest;

TEST_F(PbTurnCalls, UsageReportsLogEveryFailureBut404) {
    vesparol_testkit::LogCapture log;
    // The three answers are used in this order by the three calls below, so the log can be checked
    // between them.
    ws.script("POST", "/v1/agent-runs/card/*/usage", vesparol_testkit::detail_answer(404, "no run"));
    ws.script("POST", "/v1/agent-runs/card/*/usage", vesparol_testkit::detail_answer(500, "run store down"));
    ws.script("POST", "/v1/agent-runs/card/*/usage", Answer::json(Json{{"ok", true}}));
    Json usage = {{"input_tokens", 5}};

    // The caller still learns of the 404 through the returned status; only the log line is left
    // out.
    EXPECT_EQ(run(pb->report_usage("card 1", usage)), std::unexpected(std::uint16_t{404}));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(run(pb->report_usage("card 1", usage)), std::unexpected(std::uint16_t{500}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"agent host: a task's usage did not reach its run (500): run store down"});
    EXPECT_TRUE(run(pb->report_usage("card 1", usage)));

    auto seen = ws.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/v1/agent-runs/card/card%201/usage");
    EXPECT_EQ(seen[0].json(), usage);
    // The path starts with /v1/, so the token is sent with the Bearer prefix.
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + source->held()->token);
}

TEST_F(PbTurnCalls, KickoffPermissionGivesTheAnswerOrTheStatus) {
    Json body = {{"tool", "bash"}};
    ws.script("POST", "/v1/agent-kickoffs/*/permission", Answer::json(Json{{"allow", true}}));
    // On a refusal only the number 409 reaches the caller; the detail text is dropped.
    ws.script("POST", "/v1/agent-kickoffs/*/permission", vesparol_testkit::detail_answer(409, "decided"));
    EXPECT_EQ(run(pb->kickoff_permission("k/1", body)), (Json{{"allow", true}}));
    EXPECT_EQ(run(pb->kickoff_permission("k/1", body)), std::unexpected(std::uint16_t{409}));
    auto seen = ws.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/agent-kickoffs/k%2F1/permission");
    EXPECT_EQ(seen[0].json(), body);
}

TEST_F(PbTurnCalls, HeartbeatsAndDismissalsSendTheirBodiesAndEndQuietly) {
    vesparol_testkit::LogCapture log;
    // One default answer covers any method and any path below the cards, so the POST and the PUT
    // both meet a 500.
    ws.script_default("*", "/v1/cards/**", vesparol_testkit::detail_answer(500, "down"));
    run(pb->heartbeat("card 1", "agent-1"));
    run(pb->dismiss_question("card 1", "q/1"));
    auto seen = ws.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/cards/card%201/heartbeat");
    EXPECT_EQ(seen[0].json(), (Json{{"agent_id", "agent-1"}}));
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].target, "/v1/cards/card%201/questions/q%2F1");
    EXPECT_EQ(seen[1].json(), (Json{{"status", "dismissed"}}));

    // Nothing listens on this port, so these calls fail without any HTTP answer. The log check at
    // the end covers both kinds of failure, refused and unreachable.
    auto free_port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(free_port);
    auto closed = connect("http://127.0.0.1:" + std::to_string(*free_port));
    run(closed->heartbeat("c", "a"));
    run(closed->dismiss_question("c", "q"));
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
