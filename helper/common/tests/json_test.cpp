#include "common/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace json = vesparol_common::json;
using json::Json;

TEST(JsonStrict, RefusesDuplicatesTrailingTextAndEmptyInput) {
    struct Case {
        const char* in;
        const char* message_part;
    } cases[] = {
        {R"({"name": "a", "name": "b"})", "duplicate key \"name\""},
        {R"({"a": {"x": 1, "x": 2}})", "duplicate key \"x\""},
        {R"([{"k": 1}, {"k": 1, "k": 2}])", "duplicate key \"k\""},
        {R"({"a": 1} x)", "parse error"},
        {"", "parse error"},
        {R"({"a": })", "parse error"},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse_strict(c.in);
        ASSERT_FALSE(parsed) << c.in;
        EXPECT_NE(parsed.error().find(c.message_part), std::string::npos) << c.in << " -> " << parsed.error();
        EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
    }
}

TEST(JsonStrict, KeepsOrderAndNestedValues) {
    auto parsed = json::parse_strict(R"( {"z": 1, "a": [1, {"b": null, "c": "x"}], "m": {"k": true}} )");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(json::compact(*parsed), R"({"z":1,"a":[1,{"b":null,"c":"x"}],"m":{"k":true}})");
    // the same key in sibling objects is not a duplicate
    EXPECT_TRUE(json::parse_strict(R"([{"k": 1}, {"k": 2}])"));
}

TEST(JsonPretty, TwoBlankIndentEmptyContainersAndBadUtf8) {
    Json v = Json::object();
    v["apps"] = Json::array();
    v["env"] = Json::object();
    v["list"] = {"a"};
    v["bad"] = std::string("x\xffy");
    EXPECT_EQ(json::pretty(v), "{\n  \"apps\": [],\n  \"env\": {},\n  \"list\": [\n    \"a\"\n  ],\n  \"bad\": \"x\xef\xbf\xbdy\"\n}");
}

TEST(JsonRead, ExactTypesAndRanges) {
    EXPECT_FALSE(json::read_string(Json(nullptr), "name"));
    EXPECT_FALSE(json::read_string(Json(3), "name"));
    EXPECT_EQ(*json::read_string(Json("x"), "name"), "x");
    EXPECT_FALSE(json::read_bool(Json(1), "updates"));
    EXPECT_EQ(*json::read_int(Json(65535), "port", 0, 65535), 65535);
    EXPECT_FALSE(json::read_int(Json(65536), "port", 0, 65535));
    EXPECT_FALSE(json::read_int(Json(-1), "port", 0, 65535));
    EXPECT_FALSE(json::read_int(Json(1.5), "port", 0, 65535));
    EXPECT_FALSE(json::read_string_list(Json::parse(R"(["a", 1])"), "python"));
    EXPECT_FALSE(json::read_string_map(Json::parse(R"({"a": null})"), "env"));
    auto err = json::read_string(Json(nullptr), "workspace").error();
    EXPECT_NE(err.find("workspace"), std::string::npos) << err;
}

TEST(JsonTruthy, LooseTruthinessOfRecordFields) {
    Json record = Json::parse(R"({"n": null, "f": false, "z": 0, "e": "", "t": "x", "a": [], "o": {}, "one": 1})");
    for (const char* key : {"n", "f", "z", "e", "missing"}) EXPECT_FALSE(json::truthy(record, key)) << key;
    for (const char* key : {"t", "a", "o", "one"}) EXPECT_TRUE(json::truthy(record, key)) << key;
}

namespace {
std::string nested(std::size_t levels, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inside = "") {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += open;
    out += inside;
    for (std::size_t i = 0; i < levels; ++i) out += close;
    return out;
}
}  // namespace

// A value whose copy recurses once per level: outside input nested 100,000 deep overflowed
// the stack on the first copy. Both readers refuse past 512 levels, before any copy.
TEST(JsonDepth, BothReadersRefuseNestingPast512Levels) {
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"512 arrays", nested(512), true},
        {"513 arrays", nested(513), false},
        {"511 objects and an array", nested(511, "{\"a\":", "}", "[1]"), true},
        {"512 objects and an array", nested(512, "{\"a\":", "}", "[1]"), false},
        {"100,000 arrays", nested(100'000), false},
        {"100,000 unclosed arrays", std::string(100'000, '['), false},
        {"mixed, deep inside a wide value", "[1, {\"x\": " + nested(600) + "}, 2]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto strict = json::parse_strict(c.text);
        auto lenient = json::parse(c.text);
        EXPECT_EQ(strict.has_value(), c.accepted);
        EXPECT_EQ(lenient.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(strict.error(), "nesting deeper than 512 levels");
        }
        if (lenient) {
            Json copy = *lenient;  // the copy that overflowed
            EXPECT_EQ(copy, *strict);
        }
    }
}

TEST(JsonLenient, RepeatedKeyKeepsItsFirstPlaceAndLastValue) {
    auto parsed = json::parse(R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json::compact(*parsed), R"({"a":3,"b":2})");
    EXPECT_FALSE(json::parse("{\"a\": 1} x"));
    EXPECT_FALSE(json::parse(""));
}
