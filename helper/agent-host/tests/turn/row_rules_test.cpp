/*
 * Pins down how single transcript rows and tool entries in JSON are judged and edited. The first
 * tests decide when a row shows nothing and which earlier row holds a given tool call; the later
 * ones cover the end time and duration written to a finished entry. The tests share no state, and
 * stamp_entry changes the entry it is given, so its returned facts and the edited entry are
 * checked separately.
 */
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/turn/row_rules.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace rules = vesparol_agent_host::turn::row_rules;
using vesparol_testkit::j;

TEST(TurnRowRules, WhatARowShows) {
    struct Case {
        const char* row;
        bool nothing;
    };
    // Content counts only as a non-empty string and acp_tools only as a non-empty array. Thinking
    // goes by truthiness instead: null, false, 0 and "" show nothing, yet an empty array or object
    // does show.
    const Case cases[] = {
        {R"({})", true},
        {R"({"content":"","thinking":"","acp_tools":[]})", true},
        {R"({"content":"x"})", false},
        {R"({"content":5})", true},
        {R"({"thinking":null})", true},
        {R"({"thinking":false})", true},
        {R"({"thinking":0})", true},
        {R"({"thinking":0.0})", true},
        {R"({"thinking":"hm"})", false},
        {R"({"thinking":true})", false},
        {R"({"thinking":-2})", false},
        {R"({"thinking":[]})", false},
        {R"({"thinking":{}})", false},
        {R"({"acp_tools":[{"id":"t"}]})", false},
        {R"({"acp_tools":{"id":"t"}})", true},
        {R"({"acp_tools":"t"})", true},
        {R"({"role":"assistant","streaming":true})", true},
    };
    for (const Case& c : cases) EXPECT_EQ(rules::shows_nothing(j(c.row)), c.nothing) << c.row;
}

TEST(TurnRowRules, TheLiveRowOwnsItsCallsAndOtherwiseTheNewestHolderDoes) {
    const std::vector<vesparol_common::json::Json> rows = {
        j(R"({"cid":"a","acp_tools":[{"id":"t1"},{"id":"t2"}]})"),
        j(R"({"cid":"b","acp_tools":[{"id":"t2"}]})"),
        j(R"({"cid":7,"acp_tools":[{"id":"t3"}]})"),
        j(R"({"cid":"live","acp_tools":[{"id":"t4"}]})"),
    };
    // The live row's own call gives nullopt, the same result as the unknown id t9 below.
    EXPECT_EQ(rules::owner_of(rows, "live", "t4"), std::nullopt);
    EXPECT_EQ(rules::owner_of(rows, "live", "t1"), std::optional<std::string>("a"));
    // Rows a and b both hold t2; the later one wins.
    EXPECT_EQ(rules::owner_of(rows, "live", "t2"), std::optional<std::string>("b"));
    // The holder's cid is the number 7, so there is an owner but its name is empty.
    EXPECT_EQ(rules::owner_of(rows, "live", "t3"), std::optional<std::string>(""));
    EXPECT_EQ(rules::owner_of(rows, "live", "t9"), std::nullopt);
    EXPECT_EQ(rules::owner_of(rows, "gone", "t4"), std::optional<std::string>("live"));
}

TEST(TurnRowRules, DurationsSaturate) {
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    constexpr auto least = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(rules::saturating_sub(10, 4), 6);
    EXPECT_EQ(rules::saturating_sub(most, -1), most);
    EXPECT_EQ(rules::saturating_sub(least, 1), least);

    auto entry = j(R"({"id":"t","status":"completed"})");
    // The true difference is close to 2^64 and has to clamp to the largest value.
    entry["at"] = least;
    auto stamped = rules::stamp_entry(entry, "t", std::nullopt, most);
    EXPECT_TRUE(stamped.ended);
    EXPECT_EQ(stamped.duration, most);
}

TEST(TurnRowRules, StampingLeavesANonObjectSubAlone) {
    auto entry = j(R"({"id":"t","status":"completed","at":100,"sub":"odd"})");
    auto stamped = rules::stamp_entry(entry, "t", j(R"({"type":"explorer"})"), 400);
    EXPECT_TRUE(stamped.legacy);
    EXPECT_EQ(stamped.duration, 300);
    // Only end is added: 400 - 100 gives the 300 above, and the explorer type is not written over
    // a sub that is a string.
    EXPECT_EQ(entry, j(R"({"id":"t","status":"completed","at":100,"sub":"odd","end":400})"));

    auto sub_entry = j(R"({"id":"sub:c1","status":"failed","at":100,"sub":{}})");
    rules::stamp_entry(sub_entry, "sub:c1", std::nullopt, 150);
    EXPECT_EQ(sub_entry["sub"], j("{}")) << "a sub-agent's own entry keeps the tracker's duration";
}

}  // namespace
