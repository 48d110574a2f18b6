/*
 * Checks how parse_ai_actions splits an answer into the text to show and the actions from a fenced
 * block at its end. The first test is about where such a block is found and what is cut away with
 * it, the second about how each kind of action is checked and rebuilt, and the last about the
 * limits on counts and lengths. block() wraps a body in the fence, and actions are compared as
 * dumped JSON, so the order of their keys matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/stream.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;
using stream::Json;

using vesparol_testkit::j;

std::string block(const std::string& body) { return "```actions\n" + body + "\n```"; }

// The actions as one JSON array, so that a mismatch shows whole.
std::string dumped(const std::vector<Json>& actions) { return Json(actions).dump(); }

TEST(StreamActions, WhereTheBlockIs) {
    struct Case {
        std::string text;
        std::string visible;
        // Parsed and dumped again before the comparison, so spacing in the expected text does not
        // matter.
        std::string actions;
    };
    const std::string build = R"([{"kind":"build_automation"}])";
    // A block counts only if nothing but whitespace follows its closing fence. Whitespace before
    // it is cut as well, the no-break space included, and the line breaks around the array are
    // optional.
    const std::vector<Case> cases = {
        {"Done.\n\n" + block(build) + "\n", "Done.", build},
        {block(build), "", build},
        {"Done. \u00a0\n" + block(build) + " \n\t", "Done.", build},
        {"```actions" + build + "```", "", build},
        // Words after the block: it is not the answer's end, so it stays.
        {"Done.\n" + block(build) + "\nAnything else?", "Done.\n" + block(build) + "\nAnything else?", "[]"},
        // Removed even when it holds nothing usable.
        {"Done.\n" + block("{not json"), "Done.", "[]"},
        {"Done.\n" + block(R"({"kind":"build_automation"})"), "Done.", "[]"},
        {"Done.\n```actions\n```", "Done.", "[]"},
        {"No block here.", "No block here.", "[]"},
        {"Use `a` and ``` fences ```actio", "Use `a` and ``` fences ```actio", "[]"},
        {"`` ```` " + block(build), "`` ````", build},
        {"", "", "[]"},
        // An example block earlier in the answer neither hides nor joins the real one.
        {"See this example:\n```actions\n[]\n```\nThat was an example.\n\n" +
             block(R"([{"kind":"walkthrough","mission":"m"}])"),
         "See this example:\n```actions\n[]\n```\nThat was an example.", R"([{"kind":"walkthrough","mission":"m"}])"},
        // A block that is not the end, followed by another fence that is: prose, kept whole.
        {"Plan:\n" + block(R"([{"kind":"build_automation"}])") + "\nThen run:\n```sh\nmake\n```",
         "Plan:\n" + block(R"([{"kind":"build_automation"}])") + "\nThen run:\n```sh\nmake\n```", "[]"},
        // Fences inside the array's texts belong to the block.
        {"Try:\n" + block(R"([{"kind":"walkthrough","mission":"run ```make```"}])"), "Try:",
         R"([{"kind":"walkthrough","mission":"run ```make```"}])"},
    };
    for (const auto& c : cases) {
        auto split = stream::parse_ai_actions(c.text);
        EXPECT_EQ(split.visible, c.visible) << c.text;
        // The result points into the text it was given and is no copy, so that text must outlive
        // it. This holds for an empty visible part too.
        EXPECT_EQ(split.visible.data(), c.text.data()) << "the visible text is a start of the text itself";
        EXPECT_EQ(dumped(split.actions), j(c.actions).dump()) << c.text;
    }
}

TEST(StreamActions, EachKindChecksAndNormalises) {
    struct Case {
        const char* action;
        const char* normalised;  // "" when the action is dropped
    };
    // An action is rebuilt from its known fields, so extra keys vanish and the key order is fixed.
    // A wrong type in a required field drops the action, while an optional one falls back: board 7
    // becomes "" and auto 1 becomes false. Of the six columns in the set_columns case only `done`
    // is left, because the others have a refused name or a value that is not a boolean. A tour
    // step that is no object stays as an empty step.
    const std::vector<Case> cases = {
        {R"({"kind":"build_automation","extra":1})", R"({"kind":"build_automation"})"},
        {R"({"mission":"m","kind":"walkthrough","x":2})", R"({"kind":"walkthrough","mission":"m"})"},
        {R"({"kind":"walkthrough","mission":3})", ""},
        {R"({"kind":"set_view","view":"v","visible":true,"scope":"you","board":"b1","auto":true})",
         R"({"kind":"set_view","view":"v","visible":true,"scope":"you","board":"b1","auto":true})"},
        {R"({"kind":"set_view","view":"v","visible":false,"scope":"everyone","auto":1})",
         R"({"kind":"set_view","view":"v","visible":false,"scope":"everyone","board":"","auto":false})"},
        {R"({"kind":"set_view","view":"v","visible":true,"scope":"team"})", ""},
        {R"({"kind":"set_view","view":"v","visible":"true","scope":"you"})", ""},
        {R"({"kind":"set_view","visible":true,"scope":"you"})", ""},
        {R"({"kind":"set_columns","columns":{"title":true,"done":false,"owner":"x","":true,"select":false,)"
         R"("completed":true},"board":7})",
         R"({"kind":"set_columns","columns":{"done":false},"board":"","auto":false})"},
        {R"({"kind":"set_columns","columns":[]})", ""},
        {R"({"kind":"nudge","user":"u","card":"c","why":"w"})", R"({"kind":"nudge","user":"u","card":"c"})"},
        {R"({"kind":"assign","card":"c","user":"u"})", R"({"kind":"assign","user":"u","card":"c"})"},
        {R"({"kind":"assign","user":"u"})", ""},
        {R"({"kind":"tour","title":"T","steps":[{"step":"s1","instruction":"i1","x":1},"loose",)"
         R"({"step":2,"instruction":5}]})",
         R"({"kind":"tour","title":"T","steps":[{"step":"s1","instruction":"i1"},{"step":"","instruction":""},)"
         R"({"step":"","instruction":""}]})"},
        {R"({"kind":"tour","title":"T","steps":{}})", ""},
        {R"({"kind":"tour","steps":[]})", ""},
        {R"({"kind":"launch_rockets"})", ""},
        {R"({"kind":["tour"]})", ""},
        {R"("build_automation")", ""},
    };
    for (const auto& c : cases) {
        // Each action is parsed alone in its array, so a dropped one must leave the list empty.
        auto split = stream::parse_ai_actions(block(std::string("[") + c.action + "]"));
        EXPECT_EQ(dumped(split.actions), std::string(*c.normalised ? std::string("[") + c.normalised + "]" : "[]"))
            << c.action;
    }
}

TEST(StreamActions, Limits) {
    // One character outside the BMP: four bytes in UTF-8, but two units in UTF-16, which is what
    // the length limits below count.
    const std::string pair = "\xf0\x9f\x98\x80";
    // At most three valid actions; invalid ones before them do not count.
    auto three = stream::parse_ai_actions(block(
        R"([{"kind":"nope"},1,{"kind":"nudge","user":"u","card":"1"},{"kind":"nudge","user":"u","card":"2"},)"
        R"({"kind":"assign"},{"kind":"nudge","user":"u","card":"3"},{"kind":"nudge","user":"u","card":"4"},)"
        R"({"kind":"nudge","user":"u","card":"5"}])"));
    ASSERT_EQ(three.actions.size(), 3u);
    // The block holds five valid nudges among three invalid entries. Cards 1, 2 and 3 are kept, so
    // the first valid ones win and the rest is dropped.
    EXPECT_EQ(three.actions[2]["card"], "3");

    // Eight steps of ten; titles of 120 units and instructions of 400, never splitting a pair.
    Json tour = {{"kind", "tour"}, {"title", std::string(130, 't')}, {"steps", Json::array()}};
    for (int i = 0; i < 10; ++i) tour["steps"].push_back({{"step", std::to_string(i)}, {"instruction", "x"}});
    tour["steps"][0]["instruction"] = std::string(450, 'i');
    // 399 letters and the pair make 401 units, one over the limit. A cut at 400 would fall inside
    // the pair, so the whole character goes and 399 letters are left.
    tour["steps"][1]["instruction"] = std::string(399, 'i') + pair;
    auto cut = stream::parse_ai_actions(block(Json::array({tour}).dump()));
    ASSERT_EQ(cut.actions.size(), 1u);
    const Json& kept = cut.actions[0];
    EXPECT_EQ(kept["title"], std::string(120, 't'));
    ASSERT_EQ(kept["steps"].size(), 8u);
    // The steps are numbered from 0, so a last step of 7 shows that the first eight were kept and
    // the final two dropped.
    EXPECT_EQ(kept["steps"][7]["step"], "7");
    EXPECT_EQ(kept["steps"][0]["instruction"], std::string(400, 'i'));
    EXPECT_EQ(kept["steps"][1]["instruction"], std::string(399, 'i'));
    // The same edge for the title: 119 and 2 make 121, over the limit of 120, and the cut falls
    // back to 119.
    tour["title"] = std::string(119, 't') + pair;
    EXPECT_EQ(stream::parse_ai_actions(block(Json::array({tour}).dump())).actions[0]["title"], std::string(119, 't'));

    // Only the first 60 columns are looked at, kept or not.
    Json columns = Json::object();
    columns["title"] = true;  // counts towards the 60 though it is never kept
    // Adds c1 to c69, which with the title makes 70 columns in the order they were inserted.
    for (int i = 1; i < 70; ++i) columns["c" + std::to_string(i)] = true;
    auto view = stream::parse_ai_actions(block(Json::array({{{"kind", "set_columns"}, {"columns", columns}}}).dump()));
    ASSERT_EQ(view.actions.size(), 1u);
    // The 60 columns looked at are the title and c1 to c59. The title is then refused, which
    // leaves 59, and c60 does not move up into its place.
    EXPECT_EQ(view.actions[0]["columns"].size(), 59u);
    EXPECT_TRUE(view.actions[0]["columns"].contains("c59"));
    EXPECT_FALSE(view.actions[0]["columns"].contains("c60"));
}

}  // namespace
