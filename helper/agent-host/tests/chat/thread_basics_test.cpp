// Cids, times, the creation budget, the state's lookups and the hash of a row.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent-host/src/chat/thread.hpp"

namespace {

namespace thread = vesparol_agent_host::chat::thread;
using thread::Json;

TEST(ThreadTimes, IsoOfWritesUtcWithMilliseconds) {
    // A time before 1970 is rounded down and not towards zero: -1 is the last millisecond of 1969.
    // The last two cases are the first and last instants of the years 1 to 9999.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1714557600000, "2024-05-01T10:00:00.000Z"},
        {1709208000007, "2024-02-29T12:00:00.007Z"},
        {-62135596800000, "0001-01-01T00:00:00.000Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& [ms, iso] : cases) EXPECT_EQ(thread::iso_of(ms), iso) << ms;
}

TEST(ThreadTimes, MsOfReadsWhatIsoOfWrites) {
    // A step is about 31 years and no whole number of seconds, so the date, the time of day and
    // the milliseconds all change from one value to the next.
    for (std::int64_t ms = -62135596800000; ms < 253402300799999; ms += 987'654'321'123)
        ASSERT_EQ(thread::ms_of(thread::iso_of(ms)), ms) << thread::iso_of(ms);
}

TEST(ThreadTimes, MsOfReadsDatesLoosely) {
    const std::int64_t ten = 1714557600000;  // 2024-05-01 10:00:00 UTC
    // Fields are read by their position, after the white space around the text is cut off. Month
    // 13 runs on into January 2025, digits past the third of a fraction are dropped, and "+0"
    // reads as hour 0, ten hours before the usual result. Fewer than 19 characters give nothing.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"2024-05-01 10:00:00Z", ten},
        {"2024-05-01T10:00:00.5Z", ten + 500},
        {"  2024-05-01T10:00:00.123456+02:00\n", ten + 123},  // the zone is not read
        {"2024-05-01T10:00:00.", ten},
        {"2024-05-01T10:00:00", ten},
        {"2024/05/01_10.00.00", ten},  // separators are not looked at
        {"2024-13-01 10:00:00", 1735725600000},  // nor the month's range
        {"2024-05-01 10:00:0-", std::nullopt},  // a sign must come first
        {"2024-05-01 +0:00:00", ten - 10 * 3'600'000},
        {"2024-05-01T10:00:0", std::nullopt},  // 18 characters
        {"2024-05-01T10:0x:00", std::nullopt},
        {"2024\xe2\x80\x94" "05-01 10:00:00", std::nullopt},  // a character that runs into a field
        {"", std::nullopt},
    };
    for (const auto& [text, ms] : cases) EXPECT_EQ(thread::ms_of(text), ms) << text;
}

TEST(ThreadCids, CidsAreHexAndNeverRepeatAcrossThreads) {
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> makers;
    // Each thread fills a list of its own, so the lists need no lock, and they are read only after
    // the joins.
    for (auto& into : made)
        makers.emplace_back([&into] {
            for (int i = 0; i < 5000; ++i) into.push_back(thread::new_cid());
        });
    for (auto& maker : makers) maker.join();
    std::set<std::string> seen;
    for (const auto& list : made)
        for (const std::string& cid : list) {
            // The set holds the cids of all four threads, 20000 in the end, so a repeat between
            // two threads fails just like one within a thread.
            ASSERT_TRUE(seen.insert(cid).second) << cid;
            ASSERT_GE(cid.size(), 3u);
            ASSERT_EQ(cid[0], 'h');
            // The search starts at index 1 because the leading h is no hex digit.
            ASSERT_EQ(cid.find_first_not_of("0123456789abcdef", 1), std::string::npos) << cid;
        }
}

// A cid that is no text, a row without one and a row that is no object all give the empty cid
// instead of an error.
TEST(ThreadCids, CidOfReadsOnlyATextCid) {
    const std::pair<Json, std::string> cases[] = {
        {Json{{"cid", "h1"}}, "h1"},
        {Json{{"cid", 5}}, ""},
        {Json{{"role", "user"}}, ""},
        {Json::array({"cid"}), ""},
        {Json(nullptr), ""},
    };
    for (const auto& [row, cid] : cases) EXPECT_EQ(thread::cid_of(row), cid) << row.dump();
}

TEST(CreateBudget, AllowsFifteenPerWindowAndNeverGivesBack) {
    thread::Instant now{};
    // The budget reads the time through this reference, so the test moves the clock by changing
    // now.
    thread::CreateBudget budget([&] { return now; });
    EXPECT_EQ(budget.allowance(), 15u);
    budget.spend(15);
    EXPECT_EQ(budget.allowance(), 0u);
    // spend is not held to the limit: it takes the count to 20, and the allowance stays at 0.
    budget.spend(5);
    EXPECT_EQ(budget.allowance(), 0u) << "20 spent is still no room, not less";
    EXPECT_EQ(budget.take(3), 0u);
    // The window is 5200 ms long: at 5199 the spends still count in full, and one millisecond
    // later they are all gone.
    now += std::chrono::milliseconds(5'199);
    EXPECT_EQ(budget.allowance(), 0u);
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(budget.allowance(), 15u) << "one window after the last spend";

    EXPECT_EQ(budget.take(10), 10u);
    EXPECT_EQ(budget.allowance(), 5u) << "a grant counts at once";
    now += std::chrono::milliseconds(100);
    // A take that asks for more than is left gets the rest, here 5 of the 10.
    EXPECT_EQ(budget.take(10), 5u);
    EXPECT_EQ(budget.allowance(), 0u);
    // The first grant is now 5200 ms old and the second 5100, so 10 come free and 5 still count.
    now += std::chrono::milliseconds(5'100);
    EXPECT_EQ(budget.allowance(), 10u) << "the first grant's instants age out first";
}

// The 80 takes have to fall within one window of 5200 ms; spread out further, early grants would
// age out and the total could pass 15.
TEST(CreateBudget, TakesFromManyThreadsNeverGrantMoreThanTheLimit) {
    thread::CreateBudget budget;
    std::atomic<std::size_t> granted{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 8; ++i)
        takers.emplace_back([&] {
            for (int j = 0; j < 10; ++j) granted += budget.take(1);
        });
    for (auto& taker : takers) taker.join();
    EXPECT_EQ(granted.load(), 15u);
}

TEST(ThreadState, LookupsOfUnknownKeysAreEmpty) {
    thread::State state;
    state.rows = {Json{{"cid", "a"}, {"content", "x"}}, Json{{"content", "no cid"}}, Json{{"cid", "b"}}};
    // Only "a" has an entry in synced, so "b" is a row that can be found but has no record id yet.
    state.synced["a"] = thread::Synced{"rec-a", "t", 1};
    EXPECT_EQ(state.record_of("a"), "rec-a");
    EXPECT_EQ(state.record_of("b"), "");
    EXPECT_EQ(state.record_of("zz"), "");
    EXPECT_EQ(state.cid_of_record("rec-a"), "a");
    EXPECT_EQ(state.cid_of_record("rec-zz"), "");
    ASSERT_NE(state.find("b"), nullptr);
    EXPECT_EQ(state.find("zz"), nullptr);
    ASSERT_NE(state.find(""), nullptr) << "a row without a cid counts as the empty cid";
    EXPECT_EQ((*state.find(""))["content"], "no cid");
    // find_mut points into rows, so the edit shows in the state itself.
    state.find_mut("a")->operator[]("content") = "y";
    EXPECT_EQ(state.rows[0]["content"], "y");
}

// A pass takes a row whose hash is unchanged as unchanged, so every edit that changes what a
// row holds (or how its JSON reads) must change the hash.
TEST(ValueHash, EditsThatChangeARowChangeItsHash) {
    struct Case {
        const char* what;
        const char* before;
        const char* after;
    };
    // Several pairs hold the same characters and differ only in structure or type. Both ["ab","c"]
    // and ["a","bc"] run together as abc, so the hash has to take in where a text ends, the kind
    // of each value and the nesting.
    const Case cases[] = {
        {"one byte of a text", R"({"content":"abc"})", R"({"content":"abd"})"},
        {"values swapped between keys", R"({"a":"x","b":"y"})", R"({"a":"y","b":"x"})"},
        {"a text cut elsewhere", R"(["ab","c"])", R"(["a","bc"])"},
        {"a key renamed", R"({"a":1})", R"({"b":1})"},
        {"keys reordered", R"({"a":1,"b":2})", R"({"b":2,"a":1})"},
        {"an integer made a float", R"({"a":1})", R"({"a":1.0})"},
        {"a number made a text", R"({"a":1})", R"({"a":"1"})"},
        {"true made 1", R"([true])", R"([1])"},
        {"a null added", R"({})", R"({"a":null})"},
        {"an empty array made an object", R"({"a":[]})", R"({"a":{}})"},
        {"an empty text made null", R"({"a":""})", R"({"a":null})"},
        {"an item moved into a nested array", R"([[],"x"])", R"([["x"]])"},
        {"deep inside the extras", R"({"acp_tools":[{"id":"t","output":"old"}]})",
         R"({"acp_tools":[{"id":"t","output":"new"}]})"},
        {"a key moved a level down", R"({"a":{"b":1},"c":2})", R"({"a":{"b":1,"c":2}})"},
    };
    for (const Case& c : cases) {
        const Json before = Json::parse(c.before);
        const Json after = Json::parse(c.after);
        EXPECT_NE(thread::value_hash(before), thread::value_hash(after)) << c.what;
        // A value written out and parsed again must hash the same, or an untouched row would look
        // edited.
        EXPECT_EQ(thread::value_hash(before), thread::value_hash(Json::parse(before.dump()))) << c.what;
    }
}

TEST(ValueHash, ALargeEditedRowHashesAsItsCopy) {
    Json row = {{"cid", "h1"}, {"role", "assistant"}, {"content", std::string(50'000, 'x')}};
    const std::uint64_t first = thread::value_hash(row);
    // The edit is made in place in the middle of the text, where a hash of only its length or its
    // ends would miss it.
    row["content"].get_ref<std::string&>()[25'000] = 'y';
    EXPECT_NE(thread::value_hash(row), first);
    const Json copy = row;
    EXPECT_EQ(thread::value_hash(copy), thread::value_hash(row));
    // Undoing the edit has to bring the first hash back, so the result depends on the value alone
    // and not on the edits before it.
    row["content"].get_ref<std::string&>()[25'000] = 'x';
    EXPECT_EQ(thread::value_hash(row), first) << "the same value again";
}

}  // namespace
