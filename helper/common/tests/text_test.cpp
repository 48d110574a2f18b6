/*
 * Pins down helpers that trim, repair, lower-case, measure, cut, quote and split UTF-8 text,
 * mostly through tables of inputs and exact results. Bytes that are not valid UTF-8 run through
 * many of the tables: trimming leaves them alone, while lower-casing and the UTF-16 cuts turn them
 * into U+FFFD. The UTF-16 cuts get the closest look, with hand-made rows, generated texts compared
 * with a plain character walk, and one long text cut right beside its surrogate pairs.
 */
#include "common/text.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace text = vesparol_common::text;

TEST(TextTrim, UnicodeWhiteSpaceBothEnds) {
    struct Case {
        std::string in, both, start, end;
    } cases[] = {
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
        {"\u00a0\u3000x\u2028\u205f", "x", "x\u2028\u205f", "\u00a0\u3000x"},
        {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"\xff \xff", "\xff \xff", "\xff \xff", "\xff \xff"},
        {" \xe2\x80", "\xe2\x80", "\xe2\x80", " \xe2\x80"},  // a truncated sequence is never white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim(c.in), c.both) << c.in;
        EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
        EXPECT_EQ(text::trimmed(c.in), c.both) << c.in;
        EXPECT_EQ(text::trimmed_end(c.in), c.end) << c.in;
    }
}

// Bytes that could still have begun a character collapse into one U+FFFD, as E2 82 does. ED A0 80
// gives three, because A0 can never follow ED and so each byte stands alone.
TEST(TextUtf8, LossyReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xffz", "a\ufffdz"},
        {"\xe2\x82", "\ufffd"},               // truncated 3-byte sequence: one replacement
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // surrogate: each byte
        {"\xc0\xaf", "\ufffd\ufffd"},          // overlong
        {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // beyond U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lossy_utf8(c.in), c.out);
        // No row has U+FFFD in its input, so a text that the repair leaves unchanged is exactly a
        // valid one.
        EXPECT_EQ(text::valid_utf8(c.in), c.in == c.out);
    }
}

TEST(TextLower, FullUnicodeMappingWhateverTheLocale) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Ab\u00c9Z", "ab\u00e9z"},
        {"\u0130stanbul", "i\u0307stanbul"},        // dotted capital I: root rule, not the Turkish one
        {"I", "i"},
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma at a word's end
        {"\u03a3\u0391", "\u03c3\u03b1"},                              // ...but not at its start
        {"\u01c4", "\u01c6"},                                           // DZ with caron
        {"\xff" "A\xe2\x82", "\ufffd" "a\ufffd"},                             // invalid bytes show as U+FFFD
        {std::string("A\0B", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    // The row built with an explicit length of 3 keeps its embedded NUL: a mapping that stopped at
    // the first zero byte would return just "a" and fail.
    for (const auto& c : cases) EXPECT_EQ(text::unicode_lower(c.in), c.out) << c.in;
}

TEST(TextCount, CharactersAndUtf16Units) {
    // 1 + 2 + 4 + 1 bytes make four characters but five UTF-16 units, since the emoji lies above
    // U+FFFF and takes a surrogate pair.
    std::string s = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a é 😀 z
    EXPECT_EQ(text::char_count(s), 4u);
    EXPECT_EQ(text::utf16_length(s), 5u);
    EXPECT_EQ(text::take_chars(s, 3), "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(text::take_chars(s, 10), s);
    EXPECT_EQ(text::take_utf16(s, 3), "a\xc3\xa9");  // the emoji needs two units: never split
    EXPECT_EQ(text::take_utf16(s, 4), "a\xc3\xa9\xf0\x9f\x98\x80");
}

// Each row gives the longest run of whole characters that fits the limit, from the front and from
// the back, so a result may fall one unit short. Two emoji are 4 units: a limit of 3 returns one
// of them, 2 units, from either end.
TEST(TextCount, Utf16CutsFromEitherEnd) {
    const std::string emoji = "\xf0\x9f\x98\x80";  // two units
    struct Case {
        std::string in;
        std::size_t units;
        std::string head;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"abc", 3, "abc", "abc"},
        {"abc", 10, "abc", "abc"},
        {"abc", 0, "", ""},
        {"", 4, "", ""},
        {"a" + emoji + "b", 2, "a", "b"},  // the pair would pass the limit on either side
        {"a" + emoji + "b", 3, "a" + emoji, emoji + "b"},
        {emoji + emoji, 3, emoji, emoji},
        {"x\xc3\xa9y", 2, "x\xc3\xa9", "\xc3\xa9y"},
        // Invalid bytes count one unit each run and come out repaired, at either end.
        {"\xff" "ab", 2, "\xef\xbf\xbd" "a", "ab"},
        {"ab\xe2\x82", 2, "ab", "b\xef\xbf\xbd"},
        {"\x80\x80\x80\x80z", 2, "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbdz"},
        // An invalid byte just past the cut counts as the one unit of its replacement.
        {"ab\xff", 3, "ab\xef\xbf\xbd", "ab\xef\xbf\xbd"},
        {"\xf5" "ab", 3, "\xef\xbf\xbd" "ab", "\xef\xbf\xbd" "ab"},
        {"abcdefghij\xf8" "klmnopqrstu", 12, "abcdefghij\xef\xbf\xbdk", "\xef\xbf\xbd" "klmnopqrstu"},
        {"abcdefghijklmnopqrstuvwxyz", 17, "abcdefghijklmnopq", "jklmnopqrstuvwxyz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::take_utf16(c.in, c.units), c.head) << c.in << " " << c.units;
        EXPECT_EQ(text::take_utf16_tail(c.in, c.units), c.tail) << c.in << " " << c.units;
    }
    // One unit for FF, one for the letter, one for the truncated E2 82 as a whole and two for the
    // emoji.
    EXPECT_EQ(text::utf16_length("\xff" "a\xe2\x82" + emoji), 5u);
}

// The cuts skip through whole words of eight bytes; a character-by-character walk is the
// yardstick, over texts where characters of every width straddle the words.
TEST(TextCount, Utf16CutsAgreeWithACharacterWalk) {
    // Characters of 1, 2, 3 and 4 bytes. The last alone needs two UTF-16 units, which is why a
    // size of 4 counts as 2 below.
    const std::vector<std::string> alphabet = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> chars;
        // This string hides the namespace alias of the same name, yet text::utf16_length still
        // resolves, because the lookup of a name before :: ignores variables.
        std::string text;
        const std::size_t count = static_cast<std::size_t>(round % 40);
        for (std::size_t i = 0; i < count; ++i) {
            // The index comes from the upper bits because the low bits of such a generator have
            // short cycles: the lowest two, which modulo 4 would pick, repeat every four steps.
            seed = seed * 1103515245u + 12345u;
            chars.push_back(alphabet[(seed >> 16) % alphabet.size()]);
            text += chars.back();
        }
        std::size_t total = 0;
        for (const auto& c : chars) total += c.size() == 4 ? 2 : 1;
        ASSERT_EQ(text::utf16_length(text), total) << text;
        // Going one past the total covers a limit larger than the text, where both cuts must
        // return all of it.
        for (std::size_t limit = 0; limit <= total + 1; ++limit) {
            std::string head, tail;
            std::size_t used = 0;
            for (const auto& c : chars) {
                // Stops at the first character that does not fit instead of trying a narrower one
                // further on, as the head must be contiguous.
                if (used + (c.size() == 4 ? 2 : 1) > limit) break;
                used += c.size() == 4 ? 2 : 1;
                head += c;
            }
            used = 0;
            for (auto c = chars.rbegin(); c != chars.rend(); ++c) {
                if (used + (c->size() == 4 ? 2 : 1) > limit) break;
                used += c->size() == 4 ? 2 : 1;
                tail.insert(0, *c);
            }
            ASSERT_EQ(text::take_utf16(text, limit), head) << text << " " << limit;
            ASSERT_EQ(text::take_utf16_tail(text, limit), tail) << text << " " << limit;
        }
    }
}

TEST(TextCount, Utf16CutsOfLongTexts) {
    // 5000 units whose 120-unit head and 4000-unit tail would each split a pair.
    const std::string pair = "\xf0\x9f\x98\x80";
    // 119 + 2 + 878 + 2 + 3999 = 5000. Counted from 0, the first pair holds units 119 and 120, so
    // a head of 120 would keep half of it; the second pair ends right before the last 3999 units.
    std::string long_text = std::string(119, 'h') + pair + std::string(878, 'm') + pair + std::string(3999, 't');
    ASSERT_EQ(text::utf16_length(long_text), 5000u);
    EXPECT_EQ(text::take_utf16(long_text, 120), std::string(119, 'h'));
    EXPECT_EQ(text::take_utf16(long_text, 121), std::string(119, 'h') + pair);
    EXPECT_EQ(text::take_utf16_tail(long_text, 4000), std::string(3999, 't'));
    EXPECT_EQ(text::take_utf16_tail(long_text, 4001), pair + std::string(3999, 't'));
    EXPECT_EQ(text::take_utf16_tail(long_text, 5000), long_text);
}

TEST(TextQuoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(text::quoted("Ana's Mac"), "\"Ana's Mac\"");
    EXPECT_EQ(text::quoted("a \"b\" \\ c"), "\"a \\\"b\\\" \\\\ c\"");
    EXPECT_EQ(text::quoted("l1\nl2\t\r"), "\"l1\\nl2\\t\\r\"");
    EXPECT_EQ(text::quoted(std::string("\x1b[0m\x7f", 5)), "\"\\u{1b}[0m\\u{7f}\"");
    EXPECT_EQ(text::quoted(""), "\"\"");
    EXPECT_EQ(text::quoted("M\xc3\xbcnchen"), "\"M\xc3\xbcnchen\"");
}

// A text with n separators gives n + 1 pieces: ",a," has two commas and yields three. Even an
// empty text gives one empty piece, so the first piece is there without a check.
TEST(TextSplit, KeepsEveryPieceBetweenSeparators) {
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(text::split("a,,b", ','), (Pieces{"a", "", "b"}));
    EXPECT_EQ(text::split(",a,", ','), (Pieces{"", "a", ""}));
    EXPECT_EQ(text::split("", ','), (Pieces{""}));
    EXPECT_EQ(text::split("abc", ','), (Pieces{"abc"}));
}
