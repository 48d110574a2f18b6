/*
 * Checks the text helpers that turn raw tool call data into short, readable row text. Most tests
 * are tables of inputs with the exact text or value wanted, and the rest build long inputs to
 * reach a limit. Lengths are counted in UTF-16 units, not bytes or characters, so the inputs near
 * a limit hold a character that takes two units. The tests keep no state between them and can run
 * in any order.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/stream.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;
using stream::Json;

using vesparol_testkit::j;

// Its four bytes, two units and one character all differ in number, so a cut that counts the wrong
// thing gives another result.
const std::string kPair = "\xf0\x9f\x98\x80";  // one character, two units
const std::string kEllipsis = "\u2026";

// A limit is a maximum: when it falls inside a pair, the result is one unit shorter rather than
// ending or starting with half a character.
TEST(StreamText, CutsNeverSplitACharacter) {
    // The 120th unit falls inside the pair.
    const std::string head_case = std::string(119, 'a') + kPair + "zz";
    // The pair takes units 120 and 121, so a limit of 120 has room for its first half alone and
    // drops it, while 121 keeps it whole.
    EXPECT_EQ(stream::utf16_head(head_case, 120), std::string(119, 'a'));
    EXPECT_EQ(stream::utf16_head(head_case, 121), std::string(119, 'a') + kPair);
    EXPECT_EQ(stream::utf16_head("abc", 0), "");

    // 5000 units: the last 4000 whole, or 3999 when the cut falls inside a pair.
    const std::string plain = std::string(1000, 'x') + std::string(4000, 'y');
    EXPECT_EQ(vesparol_agent_host::chat::history::utf16_tail(plain, 4000), std::string(4000, 'y'));
    // 999 + 2 + 3999 is again 5000 units, but the last 4000 begin with the second half of the
    // pair, so the tail starts after it.
    const std::string split = std::string(999, 'x') + kPair + std::string(3999, 'y');
    EXPECT_EQ(vesparol_agent_host::chat::history::utf16_tail(split, 4000), std::string(3999, 'y'));
    EXPECT_EQ(vesparol_agent_host::chat::history::utf16_tail("short", 4000), "short");
}

// Numbers come out in plain decimals at every size tested, also at 1e21 and 1e-7, where JavaScript
// itself would switch to an exponent. Negative zero loses its sign, the 64-bit limits keep every
// digit, and lists and objects are shown as compact JSON.
TEST(StreamText, JsString) {
    struct Case {
        Json value;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {Json(nullptr), "null"},
        {Json(true), "true"},
        {Json(false), "false"},
        {Json(-3), "-3"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(5.0), "5"},
        {Json(2.5), "2.5"},
        {Json(-0.0), "0"},
        {Json(0.1), "0.1"},
        {Json(-1234.5678), "-1234.5678"},
        {Json(1e20), "100000000000000000000"},
        {Json(1e21), "1000000000000000000000"},
        {Json(1.5e22), "15000000000000000000000"},
        {Json(1e-7), "0.0000001"},
        {Json(-2.5e-10), "-0.00000000025"},
        {Json(0.30000000000000004), "0.30000000000000004"},
        {Json(std::nan("")), "NaN"},
        {Json(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {Json("abc"), "abc"},
        {Json(""), ""},
        {Json::array(), "[]"},
        {j(R"({"a":[1,"b"]})"), R"({"a":[1,"b"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::js_string(c.value), c.shown) << c.value.dump();
}

// An object becomes a list of name and text pairs, and anything else gives an empty list. Null,
// empty text and empty lists are left out, but false is a value and stays.
TEST(StreamText, PlainArgs) {
    EXPECT_EQ(stream::plain_args(j(R"(["a"])")), Json::array());
    EXPECT_EQ(stream::plain_args(j("null")), Json::array());
    // A list of plain values is joined with commas, while one that holds another list is shown as
    // JSON, as an object is.
    EXPECT_EQ(stream::plain_args(j(R"({"path":"/x","n":null,"empty":"","list":[1,"a",true],)"
                                    R"("deep":[[1],2],"obj":{"k":"v"},"num":2.50,"flag":false,"none":[]})")),
              j(R"([["path","/x"],["list","1, a, true"],["deep","[[1],2]"],["obj","{\"k\":\"v\"}"],)"
                R"(["num","2.5"],["flag","false"]])"));
    // A list holding only an empty text shows nothing and is left out like an empty text.
    EXPECT_EQ(stream::plain_args(j(R"({"l":[""],"m":["",""]})")), j(R"([["m",", "]])"));

    Json twenty = Json::object();
    for (int i = 0; i < 20; ++i) twenty["k" + std::to_string(i)] = i;
    // The first sixteen are taken in the order they were added: sorted by name, the pair at index
    // 15 would be k5 and not k15.
    Json pairs = stream::plain_args(twenty);
    ASSERT_EQ(pairs.size(), 16u);
    EXPECT_EQ(pairs[15], j(R"(["k15","15"])"));
    // Skipped values do not count towards the sixteen.
    Json sparse = Json::object();
    // The ten even numbers remain, up to k18. If nulls used up places, the first sixteen keys
    // would give just eight pairs.
    for (int i = 0; i < 20; ++i) sparse["k" + std::to_string(i)] = i % 2 ? Json(nullptr) : Json(i);
    EXPECT_EQ(stream::plain_args(sparse).size(), 10u);

    Json long_value = Json::object();
    long_value["a"] = std::string(400, 'x');
    long_value["b"] = std::string(300, 'y');
    long_value["c"] = std::string(299, 'z') + kPair;  // 301 units: the pair goes whole
    Json cut = stream::plain_args(long_value);
    // The limit is 300 units before the ellipsis, so a value of exactly 300 stays as it is, and a
    // pair across the limit leaves 299 units and the ellipsis.
    EXPECT_EQ(cut[0][1], std::string(300, 'x') + kEllipsis);
    EXPECT_EQ(cut[1][1], std::string(300, 'y'));
    EXPECT_EQ(cut[2][1], std::string(299, 'z') + kEllipsis);
}

// The wrapper is removed when the tool name is text and the input is an object or text that parses
// as JSON. Otherwise the whole value comes back unchanged, so nothing is lost on malformed input.
TEST(StreamText, McpInput) {
    struct Case {
        const char* input;
        const char* unwrapped;
    };
    const std::vector<Case> cases = {
        {R"({"tool_name":"t","tool_input":"{\"q\":1}"})", R"({"q":1})"},
        {R"({"tool_name":"t","tool_input":{"q":2}})", R"({"q":2})"},
        {R"({"tool_name":"t","tool_input":"[1,2]"})", "[1,2]"},
        {R"({"tool_name":"t","tool_input":"{not json"})", R"({"tool_name":"t","tool_input":"{not json"})"},
        {R"({"tool_name":"t","tool_input":[1]})", R"({"tool_name":"t","tool_input":[1]})"},
        {R"({"tool_name":7,"tool_input":{"q":2}})", R"({"tool_name":7,"tool_input":{"q":2}})"},
        {R"({"tool_name":"t"})", R"({"tool_name":"t"})"},
        {R"({"q":3})", R"({"q":3})"},
        {R"("text")", R"("text")"},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::mcp_input(j(c.input)).dump(), j(c.unwrapped).dump()) << c.input;
}

// The server ends at the first double underscore after the prefix and the rest is the tool, so
// a__b__c gives a and b__c. A hyphen is accepted in the server but not in the tool, and the prefix
// matches in either case.
TEST(StreamText, McpNames) {
    using Name = std::optional<stream::McpName>;
    struct Case {
        const char* name;
        Name parsed;
    };
    const std::vector<Case> cases = {
        {"mcp__github__list_issues", stream::McpName{"github", "list_issues"}},
        {"MCP__Srv__Tool", stream::McpName{"Srv", "Tool"}},
        {"srv__tool", stream::McpName{"srv", "tool"}},
        {"mcp__a__b__c", stream::McpName{"a", "b__c"}},
        {"mcp__my-srv__do_it", stream::McpName{"my-srv", "do_it"}},
        {"read_file", std::nullopt},
        {"mcp__srv__my-tool", std::nullopt},
        // The prefix is optional, so a name that fails with it is read again without it.
        {"mcp__srv__", stream::McpName{"mcp", "srv__"}},
        {"mcp__tool", stream::McpName{"mcp", "tool"}},
        {"__tool", std::nullopt},
        {"mcp__srv__tool\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::parse_mcp_name(c.name), c.parsed) << c.name;
}

// Leading assignments are skipped, also with quoted blanks in them, and a path is cut to its last
// part. The word ends at a blank even inside quotes, which is why "/opt/my tools/run" gives "my".
// A name over 32 characters or with a non-ASCII letter gives empty text, not a shortened name.
TEST(StreamText, ExecBin) {
    struct Case {
        std::string command;
        const char* program;
    };
    const std::vector<Case> cases = {
        {"FOO=1 BAR='a b' /usr/bin/git status", "git"},
        {R"(A="x y" B=2   npm test)", "npm"},
        {"(cd repo && make)", "cd"},
        {"'ls' -la", "ls"},
        {"\"/opt/my tools/run\" x", "my"},
        {"./run.sh --fast", "run.sh"},
        {"  \tpython3 -m http.server", "python3"},
        {"git status;ls", "git"},
        {"cat a|grep b", "cat"},
        {"`pwd`", "pwd"},
        {"$(which git) log", ""},
        {"&& make", ""},
        {"", ""},
        {"FOO=1", ""},
        {std::string(33, 'a') + " x", ""},
        {std::string(32, 'a') + " x", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"caf\xc3\xa9 x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::exec_bin(c.command), c.program) << c.command;
}

}  // namespace
