/*
 * Checks the status summary built for a turn, first from hand-made StatusInput values and then
 * from a running turn. The builder tests fill in rows, usage, plan and waiting state, call
 * turn_status, and read the resulting JSON, including how sub-agents are ordered and how the list
 * is cut to keep the text within 3000 bytes. The cut is compared with a slow, simple version of
 * the same rule. The last test drives a scripted agent, so the status is read while the prompt is
 * still open and again after it has stopped.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/turn/status.hpp"
#include "agent-host/tests/turn/turn_support.hpp"
#include "common/json.hpp"

namespace {

using vesparol_agent_host::turn::StatusInput;
using vesparol_agent_host::turn::turn_status;
using Json = vesparol_common::json::Json;
using vesparol_testkit::j;

// The extra fields are written last, so an id or status among them would replace the one passed as
// an argument.
Json tool(std::string id, std::string status, Json extra = Json::object()) {
    Json row{{"id", std::move(id)}, {"status", std::move(status)}};
    for (auto& [key, value] : extra.items()) row[key] = value;
    return row;
}

// The start time is taken as Json so that tests can also pass values that are no valid time, such
// as a string or a number beyond the signed range.
Json subagent(std::string id, std::string status, Json at, Json sub = Json::object()) {
    return tool(std::move(id), std::move(status), Json{{"title", "Explore"}, {"at", std::move(at)}, {"sub", std::move(sub)}});
}

// Keeps the order of the entries, which is what the sorting tests compare.
std::vector<std::string> ids_of(const Json& status) {
    std::vector<std::string> ids;
    for (const auto& entry : status["subagents"]) ids.push_back(entry["id"]);
    return ids;
}

TEST(TurnStatus, ABusyTurnsWholeStatus) {
    StatusInput input;
    input.since = 1'714'564'800'000;
    input.last_at = 1'714'564'805'250;
    input.rows = {tool("t1", "in_progress", Json{{"command", "npm test"}, {"title", "Run tests"}})};
    std::optional<double> cost;
    // The used count of 1200 appears twice in the result, as the token total and in the context,
    // while the separate token counts stay 0.
    input.usage.note_update(j(R"({"used":1200,"size":200000})"), cost);
    input.billing = "subscription";
    input.model = " claude-x ";
    input.effort = "high";
    input.waiting = "permission";
    input.plan = std::vector<Json>{j(R"({"status":"completed"})"), j(R"({"status":"pending"})")};
    // Comparing the written text fixes the order of the keys as well as their values. The model
    // loses its surrounding spaces, and last_at is 5250 ms after since.
    EXPECT_EQ(vesparol_common::json::compact(turn_status(input)),
              R"({"since":"2024-05-01T12:00:00.000Z","last_at":"2024-05-01T12:00:05.250Z","doing":"npm test","model":"claude-x","effort":"high","tokens":{"input":0,"output":0,"cache_read":0,"cache_write":0,"total":1200},"billing":"subscription","context":{"used":1200,"size":200000},"plan":{"done":1,"total":2},"waiting":"permission","subagents":[]})");
}

TEST(TurnStatus, WhatTheTurnIsDoing) {
    struct Case {
        const char* name;
        std::vector<Json> rows;
        std::string doing;
    };
    // Pending counts as running, and a row with a parent is skipped, so B wins over the later C.
    // In the last case the title is trimmed before it is cut; cutting first would spend two of the
    // 120 units on spaces and leave 118 letters.
    const std::vector<Case> cases{
        {"no rows", {}, ""},
        {"the last running top-level row",
         {tool("a", "in_progress", Json{{"title", "A"}}), tool("b", "pending", Json{{"title", "B"}}),
          tool("c", "in_progress", Json{{"title", "C"}, {"parent", "x"}})},
         "B"},
        {"its command before its title", {tool("a", "in_progress", Json{{"command", "ls"}, {"title", "List"}})}, "ls"},
        {"a blank command is chosen, then trimmed", {tool("a", "in_progress", Json{{"command", "  "}, {"title", "List"}})}, ""},
        {"finished rows do nothing", {tool("a", "completed", Json{{"title", "A"}})}, ""},
        {"a long title is cut to 120 units", {tool("a", "in_progress", Json{{"title", "  " + std::string(130, 'y')}})},
         std::string(120, 'y')},
    };
    for (const auto& one : cases) {
        StatusInput input;
        input.rows = one.rows;
        EXPECT_EQ(turn_status(input)["doing"], one.doing) << one.name;
    }
}

TEST(TurnStatus, ModelCostAndPlan) {
    StatusInput input;
    input.model = "configured";
    EXPECT_EQ(turn_status(input)["model"], "configured");
    // A model reported with the usage takes precedence over the configured one.
    input.usage.model = "reported";
    EXPECT_EQ(turn_status(input)["model"], "reported");

    input.usage.has_cost = true;
    input.usage.cost_usd = 0.123456;
    input.billing = "api";
    // The cost is rounded to four decimals, and it is shown only when billing is "api" and
    // has_cost is set.
    EXPECT_EQ(turn_status(input)["cost_usd"], 0.1235);
    input.billing = "subscription";
    EXPECT_FALSE(turn_status(input).contains("cost_usd"));
    input.billing = "api";
    // cost_usd still holds a value here; the flag alone removes the key.
    input.usage.has_cost = false;
    EXPECT_FALSE(turn_status(input).contains("cost_usd"));

    input.plan = std::vector<Json>{j(R"({"status":"completed"})"), j(R"({"status":"in_progress"})"), j(R"({"status":"pending"})")};
    // Only completed steps count as done; the one in progress counts towards the total alone.
    EXPECT_EQ(turn_status(input)["plan"], j(R"({"done":1,"total":3})"));
    EXPECT_FALSE(turn_status(input).contains("waiting"));
    EXPECT_FALSE(turn_status(input).contains("context"));
}

TEST(TurnStatus, SubagentsRunningFirstThenTheLatestWithTheirCounts) {
    StatusInput input;
    input.rows = {subagent("S1", "completed", 100, Json{{"tokens", 1234.5}, {"type", " explorer "}, {"model", "m"}}),
                  subagent("S2", "in_progress", 50, Json{{"tokens", -3}, {"tools", 2}}),
                  subagent("S3", "completed", 200),
                  subagent("S4", "completed", "soon"),
                  tool("c1", "in_progress", Json{{"parent", "S2"}, {"command", "grep"}}),
                  tool("c2", "in_progress", Json{{"parent", "S1"}, {"command", "cat"}})};
    const Json status = turn_status(input);
    // S2 comes first because it is running, although it started earliest of those with a valid
    // time. The finished ones follow by start time, latest first: S3 at 200, S1 at 100, then S4,
    // whose "soon" sorts as 0.
    EXPECT_EQ(ids_of(status), (std::vector<std::string>{"S2", "S3", "S1", "S4"}));
    const Json& s2 = status["subagents"][0];
    // The negative token count becomes 0, and doing comes from c1, the running call whose parent
    // is S2.
    EXPECT_EQ(s2, j(R"({"id":"S2","title":"Explore","type":"","model":"","status":"in_progress","since":"1970-01-01T00:00:00.050Z","ended":"","tokens":0,"tools":2,"doing":"grep"})"));
    const Json& s1 = status["subagents"][2];
    // 1234.5 is rounded up, and the missing tools count becomes 0.
    EXPECT_EQ(s1["tokens"], 1235);
    EXPECT_EQ(s1["tools"], 0);
    EXPECT_EQ(s1["type"], "explorer");
    // Its child c2 is still marked in progress, so the sub-agent's own status has to be checked
    // before its calls.
    EXPECT_EQ(s1["doing"], "") << "a finished sub-agent does nothing";
    EXPECT_EQ(status["subagents"][3]["since"], "") << "an \"at\" that is not an integer";
    // c1 and c2 have parents and are skipped, which leaves S2 as the last running top-level row;
    // it has no command, so its title is used.
    EXPECT_EQ(status["doing"], "Explore") << "the running sub-agent's own call is a top-level row";
}

TEST(TurnStatus, TimesAtTheEndsOfTheRangeAreWrittenOrLeftEmpty) {
    StatusInput input;
    // These lie about 292 million years either side of 1970, so the year needs far more than four
    // digits, and converting to a finer unit would overflow.
    input.since = std::numeric_limits<std::int64_t>::min();
    input.last_at = std::numeric_limits<std::int64_t>::max();
    // Json stores this value as an unsigned integer, so a check for an integer alone would let it
    // through; it also has to fit the signed range.
    input.rows = {subagent("low", "completed", Json(std::numeric_limits<std::int64_t>::min())),
                  subagent("high", "completed", Json(std::uint64_t{1} << 63))};
    input.rows[0]["end"] = std::numeric_limits<std::int64_t>::max();
    const Json status = turn_status(input);
    EXPECT_FALSE(status["since"].get<std::string>().empty());
    EXPECT_FALSE(status["last_at"].get<std::string>().empty());
    // 2^63 does not fit: no time, and it sorts as 0, after the earliest possible start.
    EXPECT_EQ(ids_of(status), (std::vector<std::string>{"high", "low"}));
    EXPECT_EQ(status["subagents"][0]["since"], "");
    EXPECT_FALSE(status["subagents"][1]["since"].get<std::string>().empty());
    EXPECT_FALSE(status["subagents"][1]["ended"].get<std::string>().empty());
}

// The cap as plainly stated: write the whole status, drop the last entry, again.
Json capped_plainly(Json status) {
    // The check for an empty list ends the loop when the rest is too long by itself, and keeps
    // size() - 1 from wrapping around.
    while (vesparol_common::json::compact(status).size() > 3000 && !status["subagents"].empty())
        status["subagents"].erase(status["subagents"].size() - 1);
    return status;
}

TEST(TurnStatus, ManyLongSubagentsAreCutFromTheEndToFit) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{40}, std::size_t{120}}) {
        StatusInput input;
        // Start times rise with i, so putting each row at the front leaves both lists with the
        // latest first. Every third row, from 0 on, is running.
        std::vector<Json> running;
        std::vector<Json> finished;
        for (std::size_t i = 0; i < count; ++i) {
            Json row = subagent("sub-" + std::to_string(i), i % 3 ? "completed" : "in_progress", static_cast<std::int64_t>(i),
                                Json{{"type", std::string(40, 't')}});
            row["title"] = std::string(100, 'x');
            input.rows.push_back(row);
            (i % 3 ? finished : running).insert((i % 3 ? finished : running).begin(), row);
        }
        const Json status = turn_status(input);
        EXPECT_LE(vesparol_common::json::compact(status).size(), 3000u) << count;

        // The oracle: every entry, running first and the latest first (each one alone gives
        // its entry), then the last dropped and the whole status written again until it fits.
        Json uncapped = status;
        // The other fields are kept from the real status because doing depends on all the rows
        // together and could not be rebuilt from single ones.
        uncapped["subagents"] = Json::array();
        for (const auto* part : {&running, &finished})
            for (const Json& row : *part) {
                // A single entry is far below the limit, so it is never cut and at(0) finds it.
                StatusInput alone;
                alone.rows = {row};
                uncapped["subagents"].push_back(turn_status(alone)["subagents"].at(0));
            }
        EXPECT_EQ(status, capped_plainly(uncapped)) << count;
        if (count == 3) {
            EXPECT_EQ(status["subagents"].size(), 3u);
        } else if (count == 40) {
            // Titles and types alone take 140 bytes an entry, 5600 for 40, so some must go. This
            // shows that the limit was really reached.
            EXPECT_LT(status["subagents"].size(), 40u);
        }
    }
}

// Only sub-agents are ever dropped to save space. The 4000 letters in waiting exceed the limit
// alone, so the list ends up empty and the text is still longer than 3000 bytes; a reader cannot
// take the limit as absolute.
TEST(TurnStatus, AStatusTooLongWithoutSubagentsStaysWhole) {
    StatusInput input;
    input.waiting = std::string(4000, 'w');
    input.rows = {subagent("s", "completed", 1)};
    const Json status = turn_status(input);
    EXPECT_TRUE(status["subagents"].empty());
    EXPECT_GT(vesparol_common::json::compact(status).size(), 3000u);
}

// ---- The running turn's own status ------------------------------------------------------------

class RunningStatus : public TurnTest {};

TEST_F(RunningStatus, AnIdleTurnHasNoneAndABusyOneReadsItsRowsPlanAndCards) {
    make_turn();
    EXPECT_FALSE(run(turn->status()).has_value());

    // The scripted prompt ends only on cancel, which keeps the turn busy while its status is read.
    agents->script_prompt(Script{{Step{ms(0),
                                       Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Run"},
                                            {"kind", "execute"}, {"status", "in_progress"}},
                                       nullptr},
                                  Step{ms(0), j(R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"completed"},{"content":"b","status":"pending"}]})"), nullptr}},
                                 answer("cancelled"), PromptEnd::on_cancel});
    auto running = start("hi");
    // The plan is sent after the tool call, so once it shows in the row the call has been applied
    // as well.
    ASSERT_TRUE(vesparol_testkit::wait_until([&] {
        auto shown = rows();
        return !shown.empty() && shown[0].contains("acp_plan") && shown[0]["acp_plan"].is_array();
    }));
    // An approval card with no decided field is waiting, which is where "permission" comes from.
    add_row(Json{{"role", "assistant"}, {"kind", "approval"}, {"acp", true}, {"cid", "ap"}, {"state", {{"request_id", "r"}}}});
    auto status = run(turn->status());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["doing"], "Run");
    EXPECT_EQ((*status)["plan"], j(R"({"done":1,"total":2})"));
    EXPECT_EQ((*status)["waiting"], "permission");
    // The stop has to come before the finish, since the prompt does not end without a cancel.
    run(turn->stop());
    finish(running);
    EXPECT_FALSE(run(turn->status()).has_value());
}

}  // namespace
