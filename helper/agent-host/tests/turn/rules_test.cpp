/*
 * Checks the small decision functions a turn relies on: clock readings and turn keys, the context
 * wrapped around a prompt, failed tool server starts, cards that wait for a person, the answer
 * picked on a card, and escalation delays. Most tests are tables of literal inputs and results,
 * with the input printed on failure. None needs a session or an agent, and only the clock test
 * depends on the time at which it runs.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/turn/rules.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace turn = vesparol_agent_host::turn;
using turn::Json;

using vesparol_testkit::j;

TEST(TurnRules, Clock) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    // Times before the epoch give 0, never a negative count.
    EXPECT_EQ(turn::ms_since_epoch(epoch - nanoseconds(1)), 0);
    EXPECT_EQ(turn::ms_since_epoch(epoch - hours(24)), 0);
    // This is 1.999999 ms, so the fraction is dropped and not rounded.
    EXPECT_EQ(turn::ms_since_epoch(epoch + nanoseconds(1'999'999)), 1);
    EXPECT_EQ(turn::ms_since_epoch(epoch + seconds(3) + milliseconds(7)), 3007);
    // The reading is bracketed by two others, which holds as long as the system clock is not set
    // back in between.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto now = turn::now_ms();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_EQ(turn::turn_key("s1", 1000), "s1:1000");
    EXPECT_EQ(turn::turn_key("", -5), ":-5");
}

TEST(TurnRules, ComposedPrompt) {
    struct Case {
        const char* preamble;
        const char* scope;
        const char* composed;
    };
    // A blank line separates the two parts only when both are present, and with neither the prompt
    // goes out bare, without the wrapper.
    const std::vector<Case> cases = {
        {"P", "S", "<vesparol-context>\nP\n\nS\n</vesparol-context>\n\nhi"},
        {"", "S", "<vesparol-context>\nS\n</vesparol-context>\n\nhi"},
        {"P", "", "<vesparol-context>\nP\n</vesparol-context>\n\nhi"},
        {"", "", "hi"},
    };
    for (const auto& c : cases) EXPECT_EQ(turn::compose_context(c.preamble, c.scope, "hi"), c.composed) << c.composed;
}

TEST(TurnRules, FailedToolServerStart) {
    struct Case {
        const char* update;
        std::optional<std::string> name;
    };
    // The name is the text between the mcp_startup. prefix and the next dot, with percent escapes
    // decoded, so %2D and a plain hyphen name the same server. %5F decodes to an underscore, which
    // makes a different name and gives nothing, as does github. The prefix must open the id, and
    // the status must be failed.
    const std::vector<Case> cases = {
        {R"({"toolCallId":"mcp_startup.vesparol%2Dsession.1","status":"failed"})", "vesparol-session"},
        {R"({"toolCallId":"mcp_startup.vesparol%2Dsession","status":"failed"})", "vesparol-session"},
        {R"({"toolCallId":"mcp_startup.vesparol-session.x.y","status":"failed"})", "vesparol-session"},
        {R"({"toolCallId":"mcp_startup.vesparol%2Dsession.1","status":"in_progress"})", std::nullopt},
        {R"({"toolCallId":"mcp_startup.","status":"failed"})", std::nullopt},
        {R"({"toolCallId":"mcp_startup","status":"failed"})", std::nullopt},
        {R"({"toolCallId":"mcp_startup.github.1","status":"failed"})", std::nullopt},
        {R"({"toolCallId":"mcp_startup.vesparol%5Fsession.1","status":"failed"})", std::nullopt},
        {R"({"toolCallId":"tool.mcp_startup.vesparol-session","status":"failed"})", std::nullopt},
        {R"({"toolCallId":7,"status":"failed"})", std::nullopt},
        {R"(["mcp_startup.vesparol-session"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(turn::failed_mcp_start(j(c.update)), c.name) << c.update;
}

TEST(TurnRules, WaitingOnPerson) {
    // A card waits while its kind is approval or ask, acp is true, and decided is absent, null or
    // empty.
    const Json approval = j(R"({"kind":"approval","acp":true,"decided":""})");
    const Json ask = j(R"({"kind":"ask","acp":true})");
    const Json ask_sending = j(R"({"kind":"ask","acp":true,"decided":null,"sending":true})");
    const Json decided = j(R"({"kind":"ask","acp":true,"decided":"answered"})");
    const Json not_live = j(R"({"kind":"approval","acp":0,"decided":""})");
    const Json other = j(R"({"kind":"notice","acp":true})");
    EXPECT_TRUE(turn::waiting_card(approval));
    EXPECT_TRUE(turn::waiting_card(ask_sending));
    EXPECT_FALSE(turn::waiting_card(decided));
    EXPECT_FALSE(turn::waiting_card(not_live));
    EXPECT_FALSE(turn::waiting_card(other));
    EXPECT_FALSE(turn::waiting_card(j("[]")));

    struct Case {
        std::vector<Json> rows;
        std::string waiting;
    };
    // The last waiting card decides, but one whose answer is being sent is passed over: after
    // approval, ask_sending leaves "permission", while a plain ask gives "ask". Decided cards are
    // passed over too, so the third case falls back to the approval before it.
    const std::vector<Case> cases = {
        {{approval, ask_sending}, "permission"},
        {{approval, ask}, "ask"},
        {{ask, approval, decided}, "permission"},
        {{decided, not_live, other}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(turn::waiting_on_person(c.rows), c.waiting) << Json(c.rows).dump();
}

TEST(TurnRules, CardQuestionAnswer) {
    const std::vector<std::string> labels = {"Allow once", "Always allow", "Reject", "Extra"};
    struct Case {
        std::string choice;
        std::vector<std::string> labels;
        std::string answer;
    };
    // The answer follows the position of the first matching label, not its wording: index 0 allows
    // once, index 1 allows always, and any later index rejects. In the last case X first matches
    // at index 1. An unknown choice, a difference in case, or an empty choice rejects, even when
    // an empty label would match it.
    const std::vector<Case> cases = {
        {"Allow once", labels, "allow_once"}, {"Always allow", labels, "allow_always"},
        {"Reject", labels, "reject"},         {"Extra", labels, "reject"},
        {"allow once", labels, "reject"},     {"", labels, "reject"},
        {"Allow once", {}, "reject"},         {"", {""}, "reject"},
        {"X", {"Y", "X", "X"}, "allow_always"},
    };
    for (const auto& c : cases) EXPECT_EQ(turn::map_question_answer(c.choice, c.labels), c.answer) << c.choice;
}

TEST(TurnRules, EscalationDelays) {
    using D = turn::EscalationDelays;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        double minutes;
        std::optional<D> delays;
    };
    // The first delay is half the total, raised to the floor of 30000 but never past the total.
    // For 0.5 minutes the half is 15000 and is raised to 30000; for 0.25 the total is only 15000,
    // so both delays are 15000. Zero, negative and NaN minutes mean no escalation, and values too
    // large for 64 bits saturate.
    const std::vector<Case> cases = {
        {10, D{300000, 600000}}, {1, D{30000, 60000}}, {0.5, D{30000, 30000}}, {0.25, D{15000, 15000}},
        {0, std::nullopt},       {-1, std::nullopt},   {std::nan(""), std::nullopt},
        {1e300, D{kMax, kMax}},  {std::numeric_limits<double>::infinity(), D{kMax, kMax}},
    };
    for (const auto& c : cases) EXPECT_EQ(turn::escalation_delays(c.minutes, 60000, 30000), c.delays) << c.minutes;
    // Shortened units, as tests of the timers use them.
    EXPECT_EQ(turn::escalation_delays(1, 100, 20), (D{50, 100}));
    // Half of 100 is 50, below the floor of 80, so the first delay is 80.
    EXPECT_EQ(turn::escalation_delays(1, 100, 80), (D{80, 100}));
}

}  // namespace
