/*
 * Checks the JSON helpers from three sides: fixed cases for the strict reader, the printer and the
 * typed field reads, a depth limit shared by both readers, and a comparison of the lenient reader
 * with a reference reader. The comparison runs through agree(), which reads one text with both and
 * compares verdict, value, dump and number types. It is fed first by a hand-written table with
 * known verdicts, then by TextMaker, which builds valid-looking documents from a fixed seed and
 * damages copies of them. The order of draws from that generator decides the texts, so adding or
 * moving a draw changes what later iterations test.
 */
#include "common/json.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace json = vesparol_common::json;
using json::Json;

TEST(JsonStrict, RefusesDuplicatesTrailingTextAndEmptyInput) {
    // The message part names the repeated key, so the strict reader has to report which key
    // clashed, including one inside a nested object or an array element. The other rows need just
    // the general parse error wording.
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
        // The exception texts of nlohmann's library start with a bracketed tag of this form; the
        // error handed to callers must not carry it.
        EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
    }
}

TEST(JsonStrict, KeepsOrderAndNestedValues) {
    // The keys come in the order z, a, m, so a reader that sorted them would fail the comparison
    // below. The blanks around the document must be accepted too.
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
    // A braced list holding one plain string becomes a one-element array here, not a string.
    v["list"] = {"a"};
    v["bad"] = std::string("x\xffy");
    // The byte 0xFF can't occur in UTF-8. The printer must put the replacement character U+FFFD
    // (EF BF BD) in its place and keep the x and y around it, not throw as nlohmann's default dump
    // does.
    EXPECT_EQ(json::pretty(v), "{\n  \"apps\": [],\n  \"env\": {},\n  \"list\": [\n    \"a\"\n  ],\n  \"bad\": \"x\xef\xbf\xbdy\"\n}");
}

// These reads don't convert: null is not an empty string, 1 is not true and 1.5 is not rounded.
// One wrong element makes the whole list or map fail.
TEST(JsonRead, ExactTypesAndRanges) {
    EXPECT_FALSE(json::read_string(Json(nullptr), "name"));
    EXPECT_FALSE(json::read_string(Json(3), "name"));
    EXPECT_EQ(*json::read_string(Json("x"), "name"), "x");
    EXPECT_FALSE(json::read_bool(Json(1), "updates"));
    // Both bounds are inclusive: 65535 passes with a maximum of 65535, while 65536 and -1 fail.
    EXPECT_EQ(*json::read_int(Json(65535), "port", 0, 65535), 65535);
    EXPECT_FALSE(json::read_int(Json(65536), "port", 0, 65535));
    EXPECT_FALSE(json::read_int(Json(-1), "port", 0, 65535));
    EXPECT_FALSE(json::read_int(Json(1.5), "port", 0, 65535));
    EXPECT_FALSE(json::read_string_list(Json::parse(R"(["a", 1])"), "python"));
    EXPECT_FALSE(json::read_string_map(Json::parse(R"({"a": null})"), "env"));
    // The second argument serves the error text, which must name the field that was wrong.
    auto err = json::read_string(Json(nullptr), "workspace").error();
    EXPECT_NE(err.find("workspace"), std::string::npos) << err;
}

// Empty arrays and objects count as true, as in JavaScript, while null, false, 0, the empty string
// and an absent key count as false. Code that takes this for a test of emptiness would get
// containers wrong.
TEST(JsonTruthy, LooseTruthinessOfRecordFields) {
    Json record = Json::parse(R"({"n": null, "f": false, "z": 0, "e": "", "t": "x", "a": [], "o": {}, "one": 1})");
    for (const char* key : {"n", "f", "z", "e", "missing"}) EXPECT_FALSE(json::truthy(record, key)) << key;
    for (const char* key : {"t", "a", "o", "one"}) EXPECT_TRUE(json::truthy(record, key)) << key;
}

namespace {
// Repeats the opening text, puts the inner text once in the middle, then repeats the closing text.
// For example, 2 levels of {"a": and } around [1] give {"a":{"a":[1]}}, which is three levels deep
// because the inner array adds its own.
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
    // The limit counts arrays and objects together: 511 objects around one array make 512 levels
    // and pass, 512 objects around it make 513 and fail. The unclosed row must fail for its depth
    // and not for its missing brackets, so the limit has to act while the text is being read.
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
            // Both readers must refuse, but the wording is checked for the strict one, whose error
            // is the one compared here.
            EXPECT_EQ(strict.error(), "nesting deeper than 512 levels");
        }
        if (lenient) {
            Json copy = *lenient;  // the copy that overflowed
            EXPECT_EQ(copy, *strict);
        }
    }
}

TEST(JsonLenient, RepeatedKeyKeepsItsFirstPlaceAndLastValue) {
    // The second "a" overwrites the value 1 in place, so a stays ahead of b. Leniency covers
    // repeated keys but not trailing text or empty input, which are refused below.
    auto parsed = json::parse(R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json::compact(*parsed), R"({"a":3,"b":2})");
    EXPECT_FALSE(json::parse("{\"a\": 1} x"));
    EXPECT_FALSE(json::parse(""));
}

namespace {

// The value with every number's type spelled out: ordered_json's == holds 1 and 1u equal.
std::string typed(const Json& v) {
    // Integers get the prefix u or i and floating numbers f, so parsing [1,-2,1.5] and passing it
    // here gives [u1,i-2,f1.5,]. The comma after the last item does no harm, since the result is
    // compared and shown but never parsed.
    switch (v.type()) {
        case Json::value_t::number_unsigned: return "u" + v.dump();
        case Json::value_t::number_integer: return "i" + v.dump();
        case Json::value_t::number_float: return "f" + v.dump();
        case Json::value_t::array: {
            std::string out = "[";
            for (const auto& item : v) out += typed(item) + ",";
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            // Dumping the key as a JSON string quotes and escapes it, so a key containing a colon
            // or a brace can't be mistaken for structure.
            for (auto it = v.begin(); it != v.end(); ++it) out += Json(it.key()).dump() + ":" + typed(it.value()) + ",";
            return out + "}";
        }
        default: return v.dump();
    }
}

// The fast reader against nlohmann's: the same verdict and the same value, types included.
::testing::AssertionResult agree(const std::string& text) {
    auto fast = json::parse(text);
    auto reference = json::parse_reference(text);
    // The verdicts come first because the values may be read only when both readers accepted. Two
    // refusals count as agreement, whatever their error texts say.
    if (fast.has_value() != reference.has_value())
        return ::testing::AssertionFailure() << (fast ? "only the fast reader accepts" : "only the reference accepts");
    if (!fast) return ::testing::AssertionSuccess();
    if (!(*fast == *reference)) return ::testing::AssertionFailure() << "values differ: " << typed(*fast) << " vs " << typed(*reference);
    // Equality alone would let 0.0 pass for -0.0, though they print differently. The dump catches
    // that, but signed 1 and unsigned 1 both print as 1, which is why the typed comparison
    // follows.
    if (fast->dump() != reference->dump()) return ::testing::AssertionFailure() << "dumps differ";
    if (typed(*fast) != typed(*reference))
        return ::testing::AssertionFailure() << "types differ: " << typed(*fast) << " vs " << typed(*reference);
    return ::testing::AssertionSuccess();
}

std::string printable(const std::string& text) {
    std::string out;
    // At most 200 bytes go into a failure message. The unsigned type matters: with a signed char a
    // byte such as 0xC3 would be negative and its hex form wrong.
    for (unsigned char c : text.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
        else out += fmt::format("\\x{:02x}", c);
    }
    return out;
}

}  // namespace

TEST(JsonLenient, FastReaderMatchesTheReferenceOnEdgeCases) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool accepted;
    };
    // Together with the rows that have 7 or 8 plain characters before an escape or a multi-byte
    // character, this long run puts the first special byte at different distances from the opening
    // quote.
    const std::string long_plain(61, 'x');
    // Number rows sit on the edges of their types: 18446744073709551615 is the largest unsigned
    // 64-bit value, and one more is still accepted, as a floating number. Overflow of a double
    // (1e309) is refused, but underflow (1e-400) is accepted. The s suffix on rows holding a NUL
    // byte is needed, because a plain literal would be cut at that byte when turned into a string.
    const std::vector<Case> cases{
        // literals and white space
        {"null", true}, {" \t\r\n true \n", true}, {"false", true}, {"tru", false}, {"nul", false},
        {"truex", false}, {"True", false}, {"NaN", false}, {"-Infinity", false}, {"", false}, {" \n ", false},
        {"\f1", false}, {"1\v", false},
        // numbers and their types
        {"0", true}, {"-0", true}, {"-0.0", true}, {"01", false}, {"-01", false}, {"1.", false}, {".5", false},
        {"-", false}, {"+1", false}, {"1e", false}, {"1e+", false}, {"1E+2", true}, {"1e-2", true}, {"0.1e1", true},
        {"2.50", true}, {"1.5e0", true}, {"0e0", true}, {"[1.5,-2,3]", true}, {"1x", false}, {"[1true]", false},
        {"18446744073709551615", true}, {"18446744073709551616", true}, {"-9223372036854775808", true},
        {"-9223372036854775809", true}, {"123456789012345678901234567890", true}, {"0.30000000000000004", true},
        {"1.7976931348623157e308", true}, {"1e308", true}, {"1e309", false}, {"-1e309", false},
        {"[1e999]", false}, {"1e-400", true}, {"-1e-400", true}, {"4.9e-324", true}, {"2.5e-324", true},
        {"0." + std::string(400, '0') + "1", true}, {std::string(400, '9'), false},
        // strings: escapes, surrogates, control characters, UTF-8
        {R"("")", true}, {R"("\/\b\f\n\r\t\"\\")", true}, {R"("a\u0000b")", true}, {R"("\u00e9\u20AC")", true},
        {R"("\ud83d\ude00")", true}, {R"("\uD83D\uDE00x")", true}, {R"("\ud83d")", false}, {R"("\ude00")", false},
        {R"("\ud83d\u0041")", false}, {R"("\ud83dx")", false}, {R"("\ud83d\")", false}, {R"("\u12")", false},
        {R"("\u12G4")", false}, {R"("\x41")", false}, {R"("\')", false}, {"\"a\tb\"", false}, {"\"\x1f\"", false},
        {"\"\x7f\"", true}, {"\"caf\xc3\xa9\"", true}, {"\"\xc3\"", false}, {"\"\xc3x\"", false},
        {"\"\xc0\x80\"", false}, {"\"\xc1\xbf\"", false}, {"\"\xe0\x80\x80\"", false}, {"\"\xe0\xa0\x80\"", true},
        {"\"\xed\x9f\xbf\"", true}, {"\"\xed\xa0\x80\"", false}, {"\"\xef\xbf\xbf\"", true},
        {"\"\xf0\x8f\xbf\xbf\"", false}, {"\"\xf0\x9f\x98\x80\"", true}, {"\"\xf4\x8f\xbf\xbf\"", true},
        {"\"\xf4\x90\x80\x80\"", false}, {"\"\xf5\x80\x80\x80\"", false}, {"\"\xff\"", false}, {"\"\x80\"", false},
        {"\"\xf0\x9f\x98\"", false}, {"\"abc", false}, {"\"abc\\", false}, {"\"a\0b\""s, false},
        {"\"" + long_plain + "\\n" + long_plain + "\xc3\xa9\"", true}, {"\"" + long_plain + "\"" + long_plain, false},
        {"\"1234567\\\"\"", true}, {"\"12345678\\u0041\"", true}, {"\"1234567\xc3\xa9\"", true},
        // a NUL byte ends the input for nlohmann's lexer: after the value it hides the rest
        {"[1]\0"s, true}, {"[1] \0 x"s, true}, {"-5\0-5"s, true}, {"\0"s, false}, {"[1,\0]"s, false},
        {"{\"a\":\0}"s, false},
        // the byte order mark, only at the very start
        {"\xEF\xBB\xBF{}", true}, {"\xEF\xBB\xBF \"x\"", true}, {"\xEF\xBB{}", false}, {" \xEF\xBB\xBF{}", false},
        {"\xEF\xBB\xBF", false}, {"\xEF", false}, {"[\"\xEF\xBB\xBF\"]", true},
        // containers and their punctuation
        {"[]", true}, {"{}", true}, {"[ ]", true}, {"{ }", true}, {"[1,]", false}, {"[,1]", false}, {"[1 2]", false},
        {R"({"a":1,})", false}, {R"({"a" 1})", false}, {"{1:2}", false}, {R"({"a":1 "b":2})", false}, {"{,}", false},
        {R"({"a"})", false}, {R"({"a":})", false}, {"[[[]]]", true}, {R"({"a":{"b":[1,{"c":null}]},"d":[]})", true},
        {"]", false}, {"[", false}, {"{", false}, {R"({"a")", false}, {"[] x", false}, {"1 2", false}, {"{}{}", false},
        {"/* c */ 1", false}, {"1 // c", false}, {"'a'", false}, {"{a:1}", false},
        // repeated keys: the later value in the first place, at every size
        {R"({"a":1,"b":2,"a":3})", true}, {R"({"a":[1],"a":{"x":1},"b":0,"a":"last"})", true},
        {R"({"a":{"a":1,"a":2},"a":{"b":1,"b":2}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c.text));
        // The expected verdict is written by hand, so a mistake shared by both readers still
        // shows; agree() then compares the values.
        EXPECT_EQ(json::parse(c.text).has_value(), c.accepted);
        EXPECT_TRUE(agree(c.text));
    }
    // An object big enough to look its keys up by hash, with repeats.
    std::string wide = "{";
    // The keys run from k0 to k36 and start over, so 200 members leave 37. The last value must
    // win: k0 ends as 185, k14 as 199 and k15 as 163.
    for (int i = 0; i < 200; ++i) wide += fmt::format("{}\"k{}\":{}", i ? "," : "", i % 37, i);
    wide += "}";
    EXPECT_TRUE(agree(wide));
    EXPECT_EQ(json::parse(wide)->size(), 37u);
}

namespace {

// Random JSON texts with the parts readers get wrong: escapes of every kind, multi-byte
// characters, numbers at the edges of their types, repeated keys and odd white space.
class TextMaker {
public:
    explicit TextMaker(std::uint32_t seed) : random_(seed) {}

    std::string value(int depth) {
        // Beyond depth 4 the draw is limited to the first five cases, all scalars, which ends the
        // recursion. Containers thus nest at most five deep, far from the readers' depth limit.
        // Numbers own two cases and so come up twice as often as null.
        switch (pick(depth > 4 ? 5 : 7)) {
            case 0: return "null";
            case 1: return pick(2) ? "true" : "false";
            case 2:
            case 3: return number();
            case 4: return string();
            case 5: {
                std::string out = "[" + space();
                int n = pick(5);
                for (int i = 0; i < n; ++i) out += (i ? "," + space() : "") + value(depth + 1) + space();
                return out + "]";
            }
            default: {
                std::string out = "{" + space();
                int n = pick(6);
                // With up to five members and a short list of favoured keys, repeated names within
                // one object are common.
                for (int i = 0; i < n; ++i)
                    out += (i ? "," + space() : "") + key() + space() + ":" + space() + value(depth + 1) + space();
                return out + "}";
            }
        }
    }

    // About one text in twenty starts with a byte order mark. It goes ahead of the white space
    // because it is accepted at the very start alone.
    std::string document() { return (pick(20) == 0 ? "\xEF\xBB\xBF" : "") + space() + value(0) + space(); }

    // One to three edits: a byte removed, put in, changed, or the text cut or doubled.
    std::string mutate(std::string text) {
        static constexpr std::string_view kAlphabet = "{}[]\",:\\-+.eE0123456789tfnu/ \t\n\r\x01\x7f\x80\xc3\xed\xf4\xff";
        // The check for empty text must stay: a cut at position 0 leaves nothing, and pick(0) on
        // the next round would divide by zero.
        for (int edits = 1 + pick(3); edits > 0 && !text.empty(); --edits) {
            std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
            // Three times in four the byte comes from characters that matter to a JSON reader or
            // to UTF-8 decoding; otherwise it is any of the 256 values, NUL included.
            char byte = pick(4) == 0 ? static_cast<char>(pick(256)) : kAlphabet[pick(static_cast<int>(kAlphabet.size()))];
            switch (pick(5)) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, byte); break;
                case 2: text[at] = byte; break;
                case 3: text.resize(at); break;
                // Doubles up to seven bytes found at this position; near the end substr simply
                // yields fewer.
                default: text.insert(at, text.substr(at, static_cast<std::size_t>(pick(8)))); break;
            }
        }
        return text;
    }

private:
    std::mt19937 random_;

    // Gives 0 to n - 1, and n must be positive. The remainder is taken unsigned, before the cast,
    // so the result can't be negative. The slight bias of a remainder doesn't matter here.
    int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }

    std::string space() {
        static constexpr std::string_view kSpace = " \t\n\r";
        std::string out;
        for (int n = pick(4) == 0 ? pick(3) : 0; n > 0; --n) out.push_back(kSpace[pick(4)]);
        return out;
    }

    std::string key() {
        // The last entry is an escaped spelling of a, so it repeats the first key although the
        // bytes differ. A reader that compared keys before decoding them would keep both.
        static const char* const kKeys[] = {"\"a\"", "\"b\"", "\"id\"", "\"method\"", "\"\"", "\"\\u0061\""};
        return pick(3) ? kKeys[pick(6)] : string();
    }

    std::string digits(int most) {
        // The first digit is never 0, since JSON forbids leading zeros. The result has between 1
        // and `most` digits.
        std::string out(1, static_cast<char>('1' + pick(9)));
        for (int n = pick(most); n > 0; --n) out.push_back(static_cast<char>('0' + pick(10)));
        return out;
    }

    std::string number() {
        static const char* const kEdges[] = {"18446744073709551615", "18446744073709551616", "9223372036854775807",
                                             "-9223372036854775808", "-9223372036854775809", "1e308", "1e-320",
                                             "2.2250738585072014e-308", "-0", "0", "1e309"};
        // 1e309 is the one edge value that makes the whole document refused; the others must be
        // read with the right type.
        if (pick(8) == 0) return kEdges[pick(11)];
        std::string out = pick(3) == 0 ? "-" : "";
        // A third of the nonzero whole parts may reach 25 digits, past the 20 that an unsigned
        // 64-bit number can need. With an exponent of at most 99 they still fit a double.
        out += pick(4) == 0 ? "0" : digits(pick(3) == 0 ? 25 : 6);
        if (pick(3) == 0) out += "." + std::to_string(pick(100000));
        if (pick(4) == 0) out += std::string(pick(2) ? "e" : "E") + (pick(2) ? "-" : "+") + digits(2);
        return out;
    }

    std::string string() {
        static const char* const kPieces[] = {
            "a", "xyz", "hello world", "\\n", "\\\"", "\\\\", "\\/", "\\b\\f\\r\\t", "\\u0000", "\\u00e9", "\\u20AC",
            "\\ud83d\\ude00", "\\uDBFF\\uDFFF", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", "12345678",
        };
        std::string out = "\"";
        // Each piece is valid by itself and surrogates come in pairs, so any sequence of them
        // forms a valid string. Broken strings are left to mutate().
        for (int n = pick(8); n > 0; --n) out += kPieces[pick(18)];
        return out + "\"";
    }
};

}  // namespace

TEST(JsonLenient, FastReaderMatchesTheReferenceOnGeneratedTexts) {
    TextMaker maker(20261216);
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string text = maker.document();
        ASSERT_TRUE(agree(text)) << printable(text);
        for (int m = 0; m < 5; ++m) {
            // Damage starts from the intact document each time and doesn't build up over the five
            // rounds, which keeps many of the 20,000 mutants close to valid.
            std::string mutant = maker.mutate(text);
            ASSERT_TRUE(agree(mutant)) << printable(mutant);
            (json::parse(mutant) ? accepted : refused)++;
        }
    }
    // The edits must leave both kinds of text for the comparison to mean anything.
    EXPECT_GT(accepted, 1000);
    // Without these floors, a change to the generator or the edits could leave nearly all mutants
    // on one side and the test would still pass.
    EXPECT_GT(refused, 1000);
}
