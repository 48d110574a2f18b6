/*
 * Checks how the token counts, context readings, model and cost of a run are gathered and turned
 * into reports. Prompt results enter through add_round and updates through note_update; both fill
 * a TurnUsage, which turn_model and the report functions then read. The order of calls matters: a
 * round with numbers clears the context readings, while one without them ends a stretch whose peak
 * is kept. The last cost amount lives outside TurnUsage because it must outlast a single run.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/turn/usage.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace turn = vesparol_agent_host::turn;
using turn::Json;
using turn::TurnUsage;

// Counters stop at this value instead of wrapping round to a small number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using vesparol_testkit::j;

// The first entry states a total of 20, though its counts add up to 17, and the stated total wins.
// The second states none, so its single input token is its total: 20 + 1 = 21, with input 10 + 1 =
// 11.
const char* kTwoModelRounds =
    R"({"_meta":{"quota":{"model_usage":[)"
    R"({"model":"m","token_count":{"inputTokens":10,"outputTokens":5,"cachedInputTokens":2,"totalTokens":20}},)"
    R"({"model":"m","token_count":{"inputTokens":1}}]}}})";

// The cases fill these by position, so the order of the fields matters. The total stands apart
// because a stated one need not equal the sum.
struct Counts {
    std::uint64_t input, output, cache_read, cache_write, total;
};

void expect_counts(const TurnUsage& u, Counts c, const std::string& name) {
    EXPECT_EQ(u.input, c.input) << name;
    EXPECT_EQ(u.output, c.output) << name;
    EXPECT_EQ(u.cache_read, c.cache_read) << name;
    EXPECT_EQ(u.cache_write, c.cache_write) << name;
    EXPECT_EQ(u.total, c.total) << name;
}

TEST(TurnUsage, PromptResults) {
    struct Case {
        const char* name;
        std::vector<const char*> results;
        bool carried;  // of the last result
        Counts counts;
    };
    // In the second case 100.5 rounds to 101 and the larger write count, 9, is taken, which gives
    // 101 + 3 + 7 + 9 = 120. A stated total of 0 beats the sum of 4 and 6. A usage object counts
    // as carried even when its counts all come out as 0, but an array does not.
    const std::vector<Case> cases = {
        {"per-model usage of one model twice", {kTwoModelRounds}, true, {11, 5, 2, 0, 21}},
        {"usage object, rounding, larger write key",
         {R"({"usage":{"inputTokens":100.5,"outputTokens":3,"cachedReadTokens":7,"cachedWriteTokens":4,"cacheWriteInputTokens":9}})"},
         true,
         {101, 3, 7, 9, 120}},
        {"explicit zero total", {R"({"usage":{"inputTokens":4,"outputTokens":6,"totalTokens":0}})"}, true, {4, 6, 0, 0, 0}},
        {"negative, text and non-finite counts are 0",
         {R"({"usage":{"inputTokens":-5,"outputTokens":"7","cachedReadTokens":null}})"},
         true,
         {0, 0, 0, 0, 0}},
        {"usage keys of the other source are not read",
         {R"({"usage":{"cachedInputTokens":5},"_meta":{"quota":{"model_usage":[]}}})"},
         true,
         {0, 0, 0, 0, 0}},
        {"no numbers at all", {R"({"stopReason":"end_turn","usage":[1]})"}, false, {0, 0, 0, 0, 0}},
        {"counters saturate", {R"({"usage":{"inputTokens":1e30}})", R"({"usage":{"inputTokens":1e30}})"}, true,
         {kMax, 0, 0, 0, kMax}},
    };
    for (const auto& c : cases) {
        // One TurnUsage takes all results of a case, so the counts add up. In the saturation case
        // the first 1e30 already reaches kMax and the second must leave it there.
        TurnUsage u;
        bool carried = false;
        for (const char* r : c.results) carried = u.add_round(j(r));
        EXPECT_EQ(carried, c.carried) << c.name;
        // round_usage keeps what the latest add_round returned.
        EXPECT_EQ(u.round_usage, c.carried) << c.name;
        expect_counts(u, c.counts, c.name);
    }
}

// Model m holds 20 + 1 from the first round and gains 1 in the second, which makes 22. It stays
// ahead of n, although the second round lists n first. The entry without a model name is filed
// under an empty name, with 0 because its token_count is text.
TEST(TurnUsage, PerModelTotalsKeepFirstSeenOrder) {
    TurnUsage u;
    ASSERT_TRUE(u.add_round(j(kTwoModelRounds)));
    ASSERT_TRUE(u.add_round(j(R"({"_meta":{"quota":{"model_usage":[{"model":"n","token_count":{"totalTokens":4}},)"
                              R"({"model":"m","token_count":{"totalTokens":1}},{"token_count":"x"}]}}})")));
    using Models = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(u.models, (Models{{"m", 22}, {"n", 4}, {"", 0}}));
}

// Within a stretch only the highest reading counts: 1000 and then 3000 give a peak of 3000, not
// 4000. After the round without numbers, the reading of 500 moves 3000 to `banked` and starts a
// new peak, so the total becomes 3000 + 500 = 3500.
TEST(TurnUsage, ContextPeaksStandInForMissingTokenNumbers) {
    TurnUsage u;
    std::optional<double> last_cost;
    u.note_update(j(R"({"used":1000,"size":200000})"), last_cost);
    u.note_update(j(R"({"used":3000,"size":200000})"), last_cost);
    EXPECT_FALSE(u.add_round(j(R"({"stopReason":"end_turn"})")));
    u.note_update(j(R"({"used":500,"size":0})"), last_cost);
    EXPECT_EQ(u.banked, 3000u);
    EXPECT_EQ(u.peak, 500u);
    // "size" 0 keeps the earlier reading.
    EXPECT_EQ(u.context, (std::pair<std::int64_t, std::int64_t>{3000, 200000}));
    EXPECT_EQ(u.tokens()["total"], 3500u);

    // Real numbers replace the estimate: both readings are cleared, so the total is 10 + 2 = 12
    // with nothing of the 3500 left in it.
    ASSERT_TRUE(u.add_round(j(R"({"usage":{"inputTokens":10,"outputTokens":2}})")));
    EXPECT_EQ(u.banked, 0u);
    EXPECT_EQ(u.peak, 0u);
    EXPECT_EQ(u.tokens().dump(), R"({"input":10,"output":2,"cache_read":0,"cache_write":0,"total":12})");

    // A settled step ends the stretch the same way a round without numbers does.
    u.note_update(j(R"({"used":700})"), last_cost);
    // The next reading does the banking. Without the flag, 100 would leave the peak at 700 and
    // bank nothing.
    u.stretch_ended = true;
    u.note_update(j(R"({"used":100})"), last_cost);
    EXPECT_EQ(u.banked, 700u);
    EXPECT_EQ(u.peak, 100u);
    // Negative and non-number readings change nothing.
    u.note_update(j(R"({"used":-1,"size":10})"), last_cost);
    u.note_update(j(R"({"used":"9000"})"), last_cost);
    EXPECT_EQ(u.peak, 100u);

    // Banking 5 on top of kMax - 1 would wrap to 3, so the addition has to saturate, and so does
    // the sum in tokens().
    TurnUsage full;
    full.banked = kMax - 1;
    full.peak = 5;
    full.total = 3;
    full.stretch_ended = true;
    full.note_update(j(R"({"used":1})"), last_cost);
    EXPECT_EQ(full.banked, kMax);
    EXPECT_EQ(full.tokens()["total"], kMax);
}

// Amounts are running totals, so only the rise counts: 0.10, then 0.15 more. A drop to 0.05 is
// taken as a fresh start and counts whole, which gives 0.30. The negative and text amounts change
// neither the cost nor last_cost, and an empty model name does not displace "opus".
TEST(TurnUsage, ModelAndCost) {
    TurnUsage u;
    std::optional<double> last_cost;
    u.note_update(j(R"({"cost":{"amount":0.10},"_meta":{"_claude/model":"opus"}})"), last_cost);
    u.note_update(j(R"({"cost":{"amount":0.25},"_meta":{"_claude/model":""}})"), last_cost);
    u.note_update(j(R"({"cost":{"amount":0.05}})"), last_cost);
    u.note_update(j(R"({"cost":{"amount":-1}})"), last_cost);
    u.note_update(j(R"({"cost":{"amount":"1"}})"), last_cost);
    EXPECT_NEAR(u.cost_usd, 0.30, 1e-12);
    EXPECT_TRUE(u.has_cost);
    EXPECT_EQ(u.model, "opus");
    EXPECT_EQ(last_cost, 0.05);

    // The session's last amount carries over into the next run.
    TurnUsage next;
    // Only 0.08 - 0.05 = 0.03 belongs to this run; with an empty last_cost the whole 0.08 would be
    // charged again.
    next.note_update(j(R"({"cost":{"amount":0.08}})"), last_cost);
    EXPECT_NEAR(next.cost_usd, 0.03, 1e-12);
    TurnUsage none;
    none.note_update(j(R"({"used":5})"), last_cost);
    EXPECT_FALSE(none.has_cost);
}

TEST(TurnModel, Choice) {
    TurnUsage counted;
    counted.models = {{"gpt-5", 5}, {"claude-sonnet-4", 3}};
    TurnUsage tied;
    tied.models = {{"", 9}, {"a", 4}, {"b", 4}};
    const TurnUsage empty;
    TurnUsage named = counted;
    named.model = "from-update";
    struct Case {
        const char* name;
        // A reference, so each usage must outlive the list of cases; a temporary would dangle.
        const TurnUsage& usage;
        turn::NamedModel named;
        std::string configured;
        std::string shown;
    };
    // The first string of `named` is the configuration the name was given under, and the name
    // holds only while that still equals `configured`. For "claude-sonnet[1m]" the part before the
    // bracket is looked up in the counted names, so claude-sonnet-4 wins with 3 tokens against 5
    // for gpt-5.
    const std::vector<Case> cases = {
        {"the update's model first", named, {"sonnet", "other"}, "sonnet", "from-update"},
        {"the named model while the configuration stands", counted, {"sonnet[1m]", "named"}, "sonnet[1m]", "named"},
        {"a changed configuration voids the name", counted, {"opus", "named"}, "claude-sonnet[1m]", "claude-sonnet-4"},
        {"the most tokens without a prefix", counted, {}, "", "gpt-5"},
        {"the most tokens when no name contains the prefix", counted, {}, "haiku", "gpt-5"},
        {"a later entry wins a tie; unnamed entries never", tied, {}, "", "b"},
        {"the configured model without counts", empty, {}, "sonnet[1m]", "sonnet[1m]"},
    };
    for (const auto& c : cases) EXPECT_EQ(turn::turn_model(c.usage, c.named, c.configured), c.shown) << c.name;
}

// A complete set of facts from which each test changes one thing. The cost is noted against an
// empty last_cost, so the full amount counts.
turn::ReportFacts facts() {
    turn::ReportFacts f;
    f.usage.add_round(j(kTwoModelRounds));
    std::optional<double> last_cost;
    f.usage.note_update(j(R"({"cost":{"amount":0.123456}})"), last_cost);
    f.since = 1000;
    f.billing = "api";
    f.agent_id = "a1";
    f.kickoff_id = "k1";
    f.record_id = "s1";
    f.configured_model = "m";
    return f;
}

// Comparing the dumped text pins the order of the keys as well as their values. "turn" joins the
// record id and the start time, the duration is 4500 - 1000 = 3500, and the cost is rounded to
// four decimals.
TEST(UsageReport, Bytes) {
    EXPECT_EQ(turn::usage_report(facts(), true, 4500).dump(),
              R"({"agent_id":"a1","kickoff_id":"k1","turn":"s1:1000","model":"m","billing":"api",)"
              R"("tokens":{"input":11,"output":5,"cache_read":2,"cache_write":0,"total":21},)"
              R"("models":[{"model":"m","total":21}],"subagents":0,"duration_ms":3500,"ended":true,"cost_usd":0.1235})");
    EXPECT_EQ(turn::model_report(facts()).dump(),
              R"({"agent_id":"a1","kickoff_id":"k1","turn":"s1:1000","model":"m","billing":"api","ended":false})");
}

TEST(UsageReport, EdgeCases) {
    // The facts do hold a cost, yet with this billing the key is left out altogether.
    auto sub = facts();
    sub.billing = "subscription";
    EXPECT_FALSE(turn::usage_report(sub, false, 4500).contains("cost_usd"));
    auto uncounted = facts();
    uncounted.usage.has_cost = false;
    EXPECT_FALSE(turn::usage_report(uncounted, false, 4500).contains("cost_usd"));
    auto huge = facts();
    // Scaled by 10000 for four decimals, 1e305 exceeds the range of a double. The key then stays,
    // with null, unlike the two cases above.
    huge.usage.cost_usd = 1e305;
    EXPECT_TRUE(turn::usage_report(huge, false, 4500)["cost_usd"].is_null());

    auto many = facts();
    many.usage.models.clear();
    // The token counts rise with the index, so the report proves to keep the first 12 entries in
    // list order, not the 12 largest.
    for (int i = 0; i < 15; ++i) many.usage.models.emplace_back("model-" + std::to_string(i), i);
    many.usage.models[0].first = std::string(130, 'x');
    many.subagents = 3;
    Json report = turn::usage_report(many, false, 500);
    ASSERT_EQ(report["models"].size(), 12u);
    EXPECT_EQ(report["models"][0]["model"], std::string(120, 'x'));
    EXPECT_EQ(report["models"][11]["model"], "model-11");
    // The end, 500, lies before the start, 1000; the duration is held at 0 instead of going
    // negative.
    EXPECT_EQ(report["duration_ms"], 0u);
    EXPECT_EQ(report["subagents"], 3u);
    EXPECT_EQ(report["ended"], false);

    auto wide = facts();
    // The widest possible span equals kMax and does not fit a signed 64-bit number, so the
    // difference has to be unsigned.
    wide.since = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(turn::usage_report(wide, false, std::numeric_limits<std::int64_t>::max())["duration_ms"], kMax);

    auto named = facts();
    // The name is 119 + 4 = 123 bytes long. A plain cut at 120 would keep one byte of the last
    // character and leave invalid UTF-8, so the whole character goes.
    named.usage.model = std::string(119, 'e') + "\xF0\x9F\x98\x80";  // the cut falls inside the last character
    EXPECT_EQ(turn::model_report(named)["model"], std::string(119, 'e'));
}

}  // namespace
