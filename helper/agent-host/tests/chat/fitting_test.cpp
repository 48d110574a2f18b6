// A row's stored core within its budgets, and the row a record stands for.
#include <gtest/gtest.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/chat/fitting.hpp"
#include "common/text.hpp"

namespace {

namespace history = vesparol_agent_host::chat::history;
using history::Json;

// One UTF-16 unit but three bytes of UTF-8, so it weighs differently in limits counted in units
// and in bytes.
const std::string kEllipsis = "\u2026";

Json padded(int n, std::size_t bytes) { return Json{{"n", n}, {"pad", std::string(bytes, 'x')}}; }

TEST(HistoryCore, APlainRowHasEmptyDefaults) {
    // The cid has no place in the core and does not move to extra either, which is null when
    // nothing is left for it.
    Json row = {{"role", "user"}, {"cid", "h1"}, {"content", "hi"}};
    EXPECT_EQ(history::core_with(row, history::kFull),
              Json::parse(R"({"role":"user","kind":"","content":"hi","tool_log":null,"actions":null,"extra":null})"));
    EXPECT_EQ(history::core_with(Json{{"content", 5}, {"kind", 0}, {"tool_log", ""}}, history::kFull),
              Json::parse(R"({"role":"","kind":"","content":"","tool_log":null,"actions":null,"extra":null})"))
        << "values that count as false take the defaults";
}

TEST(HistoryCore, ALongAnswerKeepsItsEndBehindAnEllipsis) {
    // In UTF-16 units the text is 5,001 + 2 for the emoji + 94,998 = 100,001. The ellipsis takes
    // one of the 95,000 allowed, which leaves room for end and one unit more, half an emoji. A
    // pair is not split, so the result is 1 + 94,998 = 94,999.
    const std::string end(94'998, 'b');
    Json row = {{"role", "assistant"}, {"content", std::string(5'001, 'a') + "\U0001F600" + end}};
    const std::string content = history::core_with(row, history::kFull)["content"];
    EXPECT_EQ(vesparol_common::text::utf16_length(content), 94'999u) << "the emoji would pass 95000 whole, so it goes";
    EXPECT_EQ(content, kEllipsis + end);

    Json fits = {{"content", std::string(95'000, 'c')}};
    EXPECT_EQ(history::core_with(fits, history::kFull)["content"], fits["content"]);
}

TEST(HistoryCore, ListsLoseAnEighthOfTheirOldestEntriesAtATime) {
    // Sixteen actions of about 3000 bytes: 16 -> 14 -> 12 -> 10 -> 8 -> 7 -> 6, which fits.
    Json actions = Json::array();
    // The eighth is rounded up: 14, 12 and 10 entries lose 2 each, and 7 still loses 1, where
    // rounding down would stop short. Dropping from the front leaves n from 10 to 15.
    for (int i = 0; i < 16; ++i) actions.push_back(padded(i, 2'980));
    Json kept = history::core_with(Json{{"actions", actions}}, history::kFull)["actions"];
    ASSERT_EQ(kept.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(kept[i]["n"], 10 + i);

    EXPECT_EQ(history::fit_list(Json::array({padded(0, 100)}), 50), Json::array()) << "a list may run empty";
    // With its quotes the text takes 3 bytes against a limit of 2. It has no entries to drop, so
    // it becomes null.
    EXPECT_EQ(history::fit_list(Json("x"), 2), Json(nullptr));
    Json big_log = {{"text", std::string(95'001, 'l')}};
    EXPECT_EQ(history::core_with(Json{{"tool_log", big_log}}, history::kFull)["tool_log"], Json(nullptr))
        << "a tool log that is no list and does not fit is dropped";
    Json small_log = Json::array({"one", "two"});
    EXPECT_EQ(history::core_with(Json{{"tool_log", small_log}}, history::kFull)["tool_log"], small_log);
}

// A row over the light budget: 25000 units of reasoning and ten tools with 2000-byte
// outputs. Cutting the reasoning alone brings it within 32000 bytes; so does stripping the
// first seven outputs alone.
Json reasoning_and_tools() {
    // About 45,000 bytes in all. Cutting the reasoning to 8,000 leaves some 28,000, and stripping
    // seven outputs leaves some 31,000.
    Json tools = Json::array();
    for (int i = 0; i < 10; ++i)
        tools.push_back(Json{{"id", "t" + std::to_string(i)}, {"output", std::string(2'000, 'o')}});
    return Json{{"role", "assistant"}, {"thinking", std::string(25'000, 't')}, {"acp_tools", tools}};
}

TEST(HistoryCore, TheReasoningGoesFirstOnlyWhenAsked) {
    Json first = history::core_with(reasoning_and_tools(), history::kLight)["extra"];
    // The ellipsis comes on top of the 8,000 units here, while in content it counts towards the
    // limit.
    EXPECT_EQ(first["thinking"], kEllipsis + std::string(8'000, 't'));
    for (const Json& tool : first["acp_tools"]) EXPECT_TRUE(tool.contains("output")) << tool["id"];

    // The values are the byte limit for extra, the length reasoning is cut to, and whether
    // reasoning is cut first. With false, outputs are stripped from the oldest tool on, and here
    // that is enough.
    Json last = history::core_with(reasoning_and_tools(), history::Budgets{32'000, 8'000, false})["extra"];
    EXPECT_EQ(last["thinking"], std::string(25'000, 't')) << "stripping outputs was enough";
    std::size_t stripped = 0;
    for (const Json& tool : last["acp_tools"]) stripped += tool.contains("output") ? 0 : 1;
    EXPECT_GE(stripped, 6u);
    EXPECT_FALSE(last["acp_tools"][0].contains("output")) << "from the first entry on";
    EXPECT_TRUE(last["acp_tools"][9].contains("output"));
    EXPECT_LE(history::stringify(last).size(), 32'000u);

    Json whole = history::core_with(reasoning_and_tools(), history::kFull)["extra"];
    EXPECT_EQ(whole, (Json{{"thinking", std::string(25'000, 't')}, {"acp_tools", reasoning_and_tools()["acp_tools"]}}))
        << "within the full budget nothing is cut";
}

TEST(HistoryCore, DroppedToolsAddToTheTrimmedCount) {
    Json tools = Json::array();
    // Each tool takes about 412 bytes, so two fit within 1,000 and three do not. The oldest three
    // go, and the 2 already counted in the row + 3 make 5.
    for (int i = 0; i < 5; ++i) tools.push_back(Json{{"id", "t" + std::to_string(i)}, {"title", std::string(390, 'x')}});
    Json row = {{"acp_tools", tools}, {"acp_tools_trimmed", 2}};
    Json extra = history::core_with(row, history::Budgets{1'000, 100, false})["extra"];
    ASSERT_EQ(extra["acp_tools"].size(), 2u);
    EXPECT_EQ(extra["acp_tools"][0]["id"], "t3");
    EXPECT_EQ(extra["acp_tools_trimmed"], 5);

    Json fresh = history::core_with(Json{{"acp_tools", tools}, {"acp_tools_trimmed", "odd"}},
                                    history::Budgets{1'000, 100, false})["extra"];
    EXPECT_EQ(fresh["acp_tools_trimmed"], 3) << "a count that is no number starts from zero";
}

TEST(HistoryCore, TheLongestKeyGoesWhenNothingElseHelps) {
    // There is no reasoning to cut and no tool to strip. Without blob, the longest, extra is near
    // 120 bytes and within 200, so mid stays. The role is a field of the core and takes no room in
    // extra.
    Json row = {{"role", "assistant"}, {"small", "s"}, {"blob", std::string(300, 'b')}, {"mid", std::string(100, 'm')}};
    EXPECT_EQ(history::core_with(row, history::Budgets{200, 100, false})["extra"],
              (Json{{"small", "s"}, {"mid", std::string(100, 'm')}}));
}

TEST(HistoryCore, CardsSettleOnTheirWayIntoTheStore) {
    struct Case {
        std::string name;
        Json row;
        Json stored;  // the card's keys in extra, past role and kind
    };
    // A card stays undecided while relay or turn is set, keeps a decision it already has, and is
    // otherwise stored as expired. In these rows state and sending are never stored, card or not.
    const Case cases[] = {
        {"a waiting agent's card stays undecided",
         {{"kind", "approval"}, {"acp", true}, {"relay", true}, {"sending", true}, {"state", {{"request_id", "r"}}}},
         {{"acp", true}, {"relay", true}}},
        {"nothing waits: expired",
         {{"kind", "approval"}, {"acp", true}, {"state", {{"request_id", "r"}}}},
         {{"acp", true}, {"decided", "expired"}}},
        {"a live turn's card stays undecided", {{"kind", "ask"}, {"turn", "t1"}, {"state", 1}}, {{"turn", "t1"}}},
        {"decided stays decided", {{"kind", "plan"}, {"decided", "approved"}, {"state", 1}}, {{"decided", "approved"}}},
        {"not a card", {{"kind", "notice"}, {"state", 1}}, nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(history::core_with(c.row, history::kFull)["extra"], c.stored) << c.name;
    // The row form keeps state as null, where the stored form leaves the key out of extra.
    EXPECT_EQ(history::sanitize_msg(cases[0].row),
              (Json{{"kind", "approval"}, {"acp", true}, {"relay", true}, {"state", nullptr}}));
}

TEST(HistoryRecords, ARecordBecomesTheRowItStoredAndBack) {
    // Fields that hold only a default are left out of the row, the id is dropped, and a missing
    // role reads as assistant.
    EXPECT_EQ(history::msg_from_record(Json{{"content", ""}, {"kind", ""}, {"tool_log", nullptr}, {"id", "m1"}}),
              (Json{{"role", "assistant"}}));
    EXPECT_EQ(history::msg_from_record(Json{{"role", "user"}, {"content", "hi"}, {"extra", {{"by", "ann"}}}}),
              (Json{{"by", "ann"}, {"role", "user"}, {"content", "hi"}}));
    // Cards settle on the way back too: an open one with neither relay nor turn comes out expired.
    EXPECT_EQ(history::msg_from_record(Json{{"kind", "ask"}, {"extra", {{"acp", true}}}}),
              (Json{{"acp", true}, {"role", "assistant"}, {"kind", "ask"}, {"state", nullptr}, {"decided", "expired"}}));

    Json row = {{"cid", "h1"},       {"role", "assistant"},
                {"content", "done"}, {"thinking", "hmm"},
                {"acp_tools", Json::array({{{"id", "t"}, {"output", "x"}}})},
                {"actions", Json::array({{{"label", "Open"}}})}};
    // The core loses cid, and the lines below add id, session and seq around it. The hashes still
    // agree, so none of these four may take part in the hash.
    Json record = history::core_with(row, history::kFull);
    record["id"] = "m1";
    record["session"] = "s1";
    record["seq"] = 3;
    EXPECT_EQ(history::msg_hash(history::msg_from_record(record)), history::msg_hash(row));
}

TEST(HistoryRecords, TheHashFollowsStoredFieldsOnly) {
    Json row = {{"cid", "h1"}, {"role", "assistant"}, {"content", "a"}, {"acp", true}};
    const std::string hash = history::msg_hash(row);
    // Neither key reaches the core: cid has no field there and state is dropped. Each pass changes
    // a fresh copy of the row, so one key is tested at a time.
    for (const auto& [key, value] : {std::pair<std::string, Json>{"cid", "h2"}, {"state", Json{{"x", 1}}}}) {
        Json changed = row;
        changed[key] = value;
        EXPECT_EQ(history::msg_hash(changed), hash) << key;
    }
    // The acp flag counts through extra, so even turning it from true to false gives another hash.
    for (const auto& [key, value] : {std::pair<std::string, Json>{"content", "b"}, {"acp", false}, {"kind", "ask"}}) {
        Json changed = row;
        changed[key] = value;
        EXPECT_NE(history::msg_hash(changed), hash) << key;
    }
}

TEST(HistoryCore, SecretsOfAgentsNeverReachARecord) {
    const std::string secret = "sekrit-5d1c9e";
    // No list of secrets is passed to core_with, so it relies on what was registered before the
    // call.
    vesparol_agent_host::agent::register_secret(secret);
    // Secrets are replaced in content and also deep inside a tool's output or an action's label.
    // The vp_ word was not registered here; it is known by its prefix, which is kept.
    Json tool_row = {{"role", "assistant"},
                     {"content", "env: " + secret},
                     {"acp_tools", Json::array({{{"id", "t"}, {"output", "TOKEN=" + secret + " vp_abc123"}}})},
                     {"actions", Json::array({{{"label", secret}}})}};
    Json core = history::core_with(tool_row, history::kFull);
    EXPECT_EQ(core["content"], "env: [redacted]");
    EXPECT_EQ(core["extra"]["acp_tools"][0]["output"], "TOKEN=[redacted] vp_[redacted]");
    EXPECT_EQ(core["actions"][0]["label"], "[redacted]");
    EXPECT_EQ(history::msg_hash(tool_row).find(secret), std::string::npos);

    // The role decides: what a user wrote is stored as it stands, in content and in extra, even
    // with the same registered secret in it.
    Json user_row = {{"role", "user"}, {"content", "my " + secret}, {"pasted", secret}};
    Json as_written = history::core_with(user_row, history::kFull);
    EXPECT_EQ(as_written["content"], "my " + secret);
    EXPECT_EQ(as_written["extra"]["pasted"], secret);
}

}  // namespace
