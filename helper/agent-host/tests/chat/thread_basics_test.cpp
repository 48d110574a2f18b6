// Cids, times, the creation budget and the state's lookups.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent-host/src/chat/thread.hpp"

namespace {

namespace thread = vesparol_agent_host::chat::thread;
using thread::Json;

TEST(ThreadTimes, IsoOfWritesUtcWithMilliseconds) {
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
    for (std::int64_t ms = -62135596800000; ms < 253402300799999; ms += 987'654'321'123)
        ASSERT_EQ(thread::ms_of(thread::iso_of(ms)), ms) << thread::iso_of(ms);
}

TEST(ThreadTimes, MsOfReadsDatesLoosely) {
    const std::int64_t ten = 1714557600000;  // 2024-05-01 10:00:00 UTC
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
    for (auto& into : made)
        makers.emplace_back([&into] {
            for (int i = 0; i < 5000; ++i) into.push_back(thread::new_cid());
        });
    for (auto& maker : makers) maker.join();
    std::set<std::string> seen;
    for (const auto& list : made)
        for (const std::string& cid : list) {
            ASSERT_TRUE(seen.insert(cid).second) << cid;
            ASSERT_GE(cid.size(), 3u);
            ASSERT_EQ(cid[0], 'h');
            ASSERT_EQ(cid.find_first_not_of("0123456789abcdef", 1), std::string::npos) << cid;
        }
}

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
    thread::CreateBudget budget([&] { return now; });
    EXPECT_EQ(budget.allowance(), 15u);
    budget.spend(15);
    EXPECT_EQ(budget.allowance(), 0u);
    budget.spend(5);
    EXPECT_EQ(budget.allowance(), 0u) << "20 spent is still no room, not less";
    EXPECT_EQ(budget.take(3), 0u);
    now += std::chrono::milliseconds(5'199);
    EXPECT_EQ(budget.allowance(), 0u);
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(budget.allowance(), 15u) << "one window after the last spend";

    EXPECT_EQ(budget.take(10), 10u);
    EXPECT_EQ(budget.allowance(), 5u) << "a grant counts at once";
    now += std::chrono::milliseconds(100);
    EXPECT_EQ(budget.take(10), 5u);
    EXPECT_EQ(budget.allowance(), 0u);
    now += std::chrono::milliseconds(5'100);
    EXPECT_EQ(budget.allowance(), 10u) << "the first grant's instants age out first";
}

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
    state.find_mut("a")->operator[]("content") = "y";
    EXPECT_EQ(state.rows[0]["content"], "y");
}

}  // namespace
