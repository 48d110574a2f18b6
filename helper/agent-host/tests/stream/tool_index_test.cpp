#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-host/src/stream.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;
using stream::Json;

using vesparol_testkit::j;

// Where in the row's tool list `found` sits; -1 for none.
long position(Json& row, const Json* found) {
    if (!found) return -1;
    return static_cast<long>(found - row["acp_tools"].get_ref<Json::array_t&>().data());
}

// One index follows one row whose tool list only grows, some of it elsewhere, between its
// look-ups; after each change every id is found where a reading of the whole list finds its
// first entry.
TEST(StreamToolIndex, FindsTheFirstEntryOfAGrowingList) {
    Json row = j(R"({"content":"","acp_tools":[{"id":"a"},{"kind":"read","id":""},{"id":"b"},{"id":"a","n":2},)"
                 R"({"id":5},"odd",{"title":"no id"}]})");
    struct Step {
        const char* what;
        std::function<void(Json&)> change;
        std::vector<std::pair<const char*, long>> expected;
    };
    const std::vector<Step> steps = {
        {"as made elsewhere", [](Json&) {}, {{"a", 0}, {"", 1}, {"b", 2}, {"5", -1}, {"c", -1}}},
        {"an entry appended", [](Json& r) { r["acp_tools"].push_back(j(R"({"id":"c"})")); },
         {{"c", 7}, {"a", 0}, {"b", 2}}},
        {"keys added to entries",
         [](Json& r) {
             r["acp_tools"][0]["sub"] = j(R"({"tools":1})");
             r["acp_tools"][3]["status"] = "failed";
         },
         {{"a", 0}, {"", 1}, {"c", 7}}},
        {"a key added before the list",
         [](Json& r) {
             Json moved = Json::object();
             moved["par_break"] = true;
             for (auto it = r.begin(); it != r.end(); ++it) moved[it.key()] = std::move(*it);
             r = std::move(moved);
         },
         {{"c", 7}, {"a", 0}, {"b", 2}}},
        {"many appended", [](Json& r) { for (int n = 0; n < 100; ++n) r["acp_tools"].push_back({{"id", fmt::format("x{}", n % 60)}}); },
         {{"x0", 8}, {"x59", 67}, {"x60", -1}, {"b", 2}}},
    };
    stream::ToolIndex index;
    for (const auto& step : steps) {
        step.change(row);
        for (const auto& [id, at] : step.expected)
            EXPECT_EQ(position(row, index.find(row, id)), at) << step.what << ": " << id;
    }
    for (const char* odd : {R"({"acp_tools":[]})", R"({"acp_tools":"broken"})", R"({"content":"x"})", R"("no object")"}) {
        Json other = j(odd);
        EXPECT_EQ(stream::ToolIndex().find(other, "a"), nullptr) << odd;
    }
}

// Entries removed, moved or rewritten elsewhere call for a new index, but the old one still
// gives no entry of another id than the one asked for.
TEST(StreamToolIndex, NeverGivesAnEntryOfAnotherId) {
    Json row = j(R"({"acp_tools":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"}]})");
    stream::ToolIndex index;
    const std::vector<std::function<void(Json&)>> changes = {
        [](Json& r) { std::swap(r["acp_tools"][0], r["acp_tools"][3]); },
        [](Json& r) { r["acp_tools"].erase(1); },
        [](Json& r) { r["acp_tools"][0]["id"] = "b"; },
        [](Json& r) { r["acp_tools"] = j(R"([{"id":"d"},{"id":"c"},{"id":"e"},{"id":"f"},{"id":"a"}])"); },
    };
    for (std::size_t n = 0; n < changes.size(); ++n) {
        for (const char* id : {"a", "b", "c", "d", "e", "f"}) index.find(row, id);
        changes[n](row);
        for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
            if (const Json* found = index.find(row, id)) {
                EXPECT_EQ((*found)["id"], id) << "after change " << n;
            }
        }
    }
}

Json text_content(const std::string& text) {
    return Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}});
}

// A long turn: calls with and without ids, calls sent again under their id, updates to old
// and new calls, to calls never made and to the first call without an id, between answer
// text and plans.
std::vector<Json> long_turn() {
    static constexpr const char* kKinds[] = {"execute", "read", "edit", "fetch", "think", "other"};
    std::vector<Json> updates;
    for (int n = 0; n < 600; ++n) {
        const std::string id = n % 50 == 7 ? "" : fmt::format("call_{}", n % 450);
        const char* kind = kKinds[n % 6];
        updates.push_back({{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"kind", kind},
                           {"title", fmt::format("step {}", n)}, {"locations", j(R"([{"path":"/p"}])")}});
        updates.push_back({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "ok "}}}});
        const std::string target = n % 9 == 0 ? fmt::format("call_{}", n / 3) : n % 13 == 0 ? "" : id;
        updates.push_back({{"sessionUpdate", "tool_call_update"}, {"toolCallId", target},
                           {"status", n % 4 ? "completed" : "failed"},
                           {"content", text_content(fmt::format("output {}\nof (https://x.test/{})", n, n))}});
        if (n % 100 == 0)
            updates.push_back({{"sessionUpdate", "plan"}, {"entries", j(R"([{"content":"go","status":"pending"}])")}});
    }
    updates.push_back({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "never made"}, {"status", "completed"}});
    return updates;
}

// Folding through the index changes the row exactly as folding without it, update by update.
TEST(StreamToolIndex, RowsFoldedThroughTheIndexEqualThoseFoldedWithout) {
    Json plain = stream::new_stream_msg();
    Json indexed = stream::new_stream_msg();
    stream::ToolIndex index;
    int changes = 0;
    for (const Json& update : long_turn()) {
        const bool changed = stream::apply_acp_update(plain, update);
        ASSERT_EQ(stream::apply_acp_update(indexed, update, index), changed) << update.dump();
        // Values compare key by key in order, as the dumps would, without making them each time.
        ASSERT_TRUE(indexed == plain) << update.dump() << "\n" << indexed.dump() << "\n" << plain.dump();
        changes += changed;
    }
    // Merged calls and the updates' outputs made it in, so the comparison saw tool entries at work.
    EXPECT_EQ(plain["acp_tools"].size(), 441u + 12u);
    EXPECT_GT(changes, 1500);
}

}  // namespace
