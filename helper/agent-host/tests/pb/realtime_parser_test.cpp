/*
 * Checks how the event stream parser turns bytes into events, whatever pieces the bytes come in. A
 * table covers the line rules, with push() called once per piece on one parser so that state
 * carries over from piece to piece. A second group cuts the same bytes at every position and
 * expects the same events, with care for characters and line ends that are split. The last tests
 * fix how much unfinished input a parser may hold before it fails for good.
 */
#include "agent-host/src/pb/realtime.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace {

namespace realtime = vesparol_agent_host::pb::realtime;
using realtime::SseEvent;
using realtime::SseParser;
using Events = std::vector<SseEvent>;

// Feeds the pieces in order; every piece must be accepted.
Events feed(SseParser& parser, const std::vector<std::string>& pieces) {
    Events out;
    for (const std::string& piece : pieces) {
        // What a push returns is only the events completed by this piece; anything unfinished
        // stays in the parser for the next one.
        auto events = parser.push(piece);
        EXPECT_TRUE(events.has_value()) << events.error();
        if (events) out.insert(out.end(), events->begin(), events->end());
    }
    return out;
}

Events feed(const std::vector<std::string>& pieces) {
    SseParser parser;
    return feed(parser, pieces);
}

// The pieces are pushed one after the other into one parser, so a case can place a cut exactly
// where it matters.
struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Events expected;
};

class SseParserTable : public ::testing::TestWithParam<Case> {};

TEST_P(SseParserTable, GivesTheEventsInOrder) {
    EXPECT_EQ(feed(GetParam().pieces), GetParam().expected);
}

// One blank after the colon is dropped, so two blanks leave one. Only a line feed ends a line, and
// carriage returns are removed just before it: a lone one stays in the value. An event or data
// line is enough for a blank line to emit something; comments, id and retry are not. The literals
// for invalid bytes are split in two because a hex escape would otherwise take the following b as
// another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SseParserTable,
    ::testing::Values(
        Case{"crlf_whole", {"event: a\r\ndata: 1\r\n\r\n"}, {{"a", "1"}}},
        Case{"no_blank_after_colon", {"data:1\n\n"}, {{"", "1"}}},
        Case{"second_blank_kept", {"data:  1\n\n"}, {{"", " 1"}}},
        Case{"bare_field_name_is_an_empty_line", {"data\n\n"}, {{"", ""}}},
        Case{"two_data_lines_joined", {"data: a\ndata: b\n\n"}, {{"", "a\nb"}}},
        Case{"empty_data_line_kept", {"data: a\ndata:\ndata: b\n\n"}, {{"", "a\n\nb"}}},
        Case{"comment_id_and_retry_change_nothing",
             {": hello\nid: 7\nevent: x\nretry: 10\n:data: no\ndata: {}\nid\n\n"},
             {{"x", "{}"}}},
        Case{"event_without_data", {"event: PB_CONNECT\n\n"}, {{"PB_CONNECT", ""}}},
        Case{"empty_line_with_nothing_collected", {"\n\n\r\n: note\n\n"}, {}},
        Case{"later_event_line_replaces", {"event: a\nevent: b\ndata: 1\n\n"}, {{"b", "1"}}},
        Case{"event_cleared_after_emitting", {"event: a\ndata: 1\n\ndata: 2\n\n"}, {{"a", "1"}, {"", "2"}}},
        Case{"lone_cr_ends_nothing", {"data: a\rb\r\n\r"}, {}},
        Case{"lone_cr_stays_inside_the_line", {"data: a\rb\n\n"}, {{"", "a\rb"}}},
        Case{"every_cr_at_the_end_removed", {"data: x\r\r\n\r\r\n"}, {{"", "x"}}},
        Case{"field_names_exact", {"Data: 1\nevent : e\ndata: 2\n\n"}, {{"", "2"}}},
        Case{"value_keeps_later_colons", {"data: a: b\n\n"}, {{"", "a: b"}}},
        Case{"unfinished_event_waits", {"event: a\ndata: 1\n"}, {}},
        Case{"unfinished_line_waits", {"data: 1\n", "\n", "data: 2"}, {{"", "1"}}},
        Case{"invalid_bytes_replaced", {"data: a\xff" "b\xc3\n\n"}, {{"", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}}},
        Case{"truncated_character_before_a_line_feed", {"data: \xe2\x82", "\n\n"}, {{"", "\xEF\xBF\xBD"}}},
        Case{"truncated_character_before_ascii", {"data: \xf0\x9f", "x\n\n"}, {{"", "\xEF\xBF\xBDx"}}},
        Case{"surrogate_is_not_held_back", {"data: \xed\xa0", "\x80\n\n"},
             {{"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every way of cutting the bytes in two, and byte by byte: the events appear only once the
// byte that completes them has arrived, and are the same as when fed whole.
void expect_same_at_every_cut(const std::string& bytes, const Events& expected) {
    // The bytes must hold a single event that is completed by their last byte, or the checks for
    // emptiness below would fail on valid input.
    ASSERT_EQ(feed({bytes}), expected);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        SseParser parser;
        auto first = parser.push(bytes.substr(0, cut));
        ASSERT_TRUE(first.has_value());
        // At the last cut the first piece is the whole input, so its event is already there and
        // the second piece is empty.
        if (cut < bytes.size()) {
            EXPECT_TRUE(first->empty()) << "cut at " << cut;
        }
        Events all = *first;
        auto second = parser.push(bytes.substr(cut));
        ASSERT_TRUE(second.has_value());
        all.insert(all.end(), second->begin(), second->end());
        EXPECT_EQ(all, expected) << "cut at " << cut;
    }
    SseParser parser;
    // One parser for the whole loop: every byte but the last must add to its state without giving
    // an event.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto events = parser.push(bytes.substr(i, 1));
        ASSERT_TRUE(events.has_value());
        if (i + 1 < bytes.size()) {
            ASSERT_TRUE(events->empty()) << "event before byte " << i + 1;
        } else {
            EXPECT_EQ(*events, expected);
        }
    }
}

TEST(SseParser, CrlfEventCutAnywhereIsOneEventAtItsLastByte) {
    // Cuts at 9 and 18 fall between a carriage return and its line feed.
    expect_same_at_every_cut("event: a\r\ndata: 1\r\n\r\n", {{"a", "1"}});
}

TEST(SseParser, SplitCharactersArriveWhole) {
    // Two, three and four bytes long, then an invalid byte between them.
    expect_same_at_every_cut("data: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xc3\xa9\n\n",
                             {{"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xEF\xBF\xBD\xc3\xa9"}});
}

// Every lead byte before continuation bytes in and out of its range: cut anywhere, the stream
// decodes as it does whole, one replacement character per invalid stretch.
TEST(SseParser, CutsNeverChangeHowBytesDecode) {
    for (int lead = 0xC0; lead <= 0xFF; ++lead) {
        // These values sit on the edges of what may follow a lead byte in UTF-8: 0x80 to 0xBF in
        // general, with narrower ranges after E0, ED, F0 and F4. 0x7F and 0xC0 lie just outside.
        for (int second : {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0}) {
            // The two continuation bytes are enough to complete the longest character, and the z
            // shows whether decoding finds its way back to plain text.
            std::string value{static_cast<char>(lead), static_cast<char>(second), '\x80', '\x80', 'z'};
            expect_same_at_every_cut("data: " + value + "\n\n", {{"", vesparol_common::text::lossy_utf8(value)}});
            // A failed assertion in the helper leaves only the helper, so the loop has to look for
            // it. Stopping here names the first bad pair instead of reporting hundreds.
            if (HasFatalFailure() || HasNonfatalFailure()) {
                ADD_FAILURE() << "lead " << lead << " second " << second;
                return;
            }
        }
    }
}

TEST(SseParser, ManyEventsInOnePieceAndAcrossPieces) {
    SseParser parser;
    // The cut falls inside the word data, so the second event needs bytes of both pieces, while
    // each piece also completes an event of its own.
    Events got = feed(parser, {"event: a/1\ndata: {\"n\":1}\n\nevent: b\nda", "ta: 2\n\nevent: c\ndata: 3\n\n"});
    EXPECT_EQ(got, (Events{{"a/1", "{\"n\":1}"}, {"b", "2"}, {"c", "3"}}));
}

TEST(SseParser, AnUnfinishedLineOverTheLimitFailsTheStream) {
    SseParser parser(16);
    // The field name and the blank count as well: 6 bytes and 10 digits. No line end has come, so
    // the line cannot be reduced to its value yet.
    ASSERT_TRUE(parser.push("data: 0123456789").has_value());  // exactly 16 held
    EXPECT_FALSE(parser.push("x").has_value());
    // It stays failed: the connection is over.
    EXPECT_FALSE(parser.push("\n\n").has_value());
}

TEST(SseParser, TheEventBeingCollectedCountsTowardsTheLimit) {
    SseParser parser(10);
    // "event" holds 3, the data lines 3 + 1 + 3: 10 held once the lines are complete.
    auto within = parser.push("event: abc\ndata: 123\ndata: 456\n");
    ASSERT_TRUE(within.has_value());
    // The 31 bytes pushed above were more than the limit of 10, yet only what remains held counts.
    // This byte starts a new line and makes it 11.
    EXPECT_FALSE(parser.push("d").has_value());
}

TEST(SseParser, CompletedEventsFreeTheirRoom) {
    SseParser parser(12);
    for (int i = 0; i < 100; ++i) {
        // Each round leaves 10 bytes of data before its blank line. If an emitted event still
        // counted, the second round would pass the limit of 12.
        auto events = parser.push("data: 0123456789\n\n");
        ASSERT_TRUE(events.has_value()) << i;
        ASSERT_EQ(events->size(), 1u);
    }
}

TEST(SseParser, TheRealLimitIs32MiB) {
    SseParser parser;
    const std::string mib(std::size_t{1024} * 1024, 'x');
    ASSERT_TRUE(parser.push("data:").has_value());
    // The first piece is 5 bytes short to make up for the field name already held, so after 32
    // pieces the parser holds exactly 32 MiB and one more byte is too many.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(parser.push(i == 0 ? mib.substr(5) : mib).has_value()) << i;
    auto over = parser.push("y");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "the event stream held more than 32 MiB without ending an event");
}

}  // namespace
