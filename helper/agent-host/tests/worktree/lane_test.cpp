/*
 * Checks the lane helpers and the in-memory lane table without touching disk or git. Keys and
 * folder names are plain functions of their input, so they are compared with fixed strings. The
 * table tests follow a lane through its life: added as held by a card, released, taken again, and
 * finally handed back by the eighth release, by an explicit retire or by the idle sweep. Time
 * comes from a callable given to the table, so idle ages are set by moving a variable instead of
 * sleeping.
 */
#include "agent-host/src/worktree/lane.hpp"

#include <gtest/gtest.h>

namespace lane = vesparol_agent_host::lane;
using namespace std::chrono_literals;

namespace {

TEST(LaneKey, JoinsRequestBrandAndRepository) {
    std::string request = "fast|sonnet|high";
    EXPECT_EQ(lane::key(request, "claude", "/src/app"), "fast|sonnet|high|claude|/src/app");
    // Any part that differs gives another lane.
    std::set<std::string> keys{lane::key(request, "claude", "/src/app"), lane::key("fast|opus|high", "claude", "/src/app"),
                               lane::key("fast|sonnet|low", "claude", "/src/app"),
                               lane::key(request, "codex", "/src/app"), lane::key(request, "claude", "/src/other")};
    // Five keys go in: a base, two that change one part of the request, one with another brand and
    // one with another repository. A set drops duplicates, so a size of 5 proves that no two
    // collide.
    EXPECT_EQ(keys.size(), 5u);
}

TEST(LaneFolderName, IsTheFirstTwelveDigitsOfTheFnv1aHash) {
    EXPECT_EQ(lane::folder_name(""), "lane-cbf29ce48422");
    // The 64-bit hash of "a" is af63dc4c8601ec8c in hex. Its first 12 of 16 digits follow "lane-",
    // which gives 5 + 12 = 17 characters.
    EXPECT_EQ(lane::folder_name("a"), "lane-af63dc4c8601");
    // Leading zeros are kept, so the name is always 17 characters long.
    for (std::string k : {"x|y|z|claude|/w/repo", "0", "fast|sonnet|high|claude|/src/app"})
        EXPECT_EQ(lane::folder_name(k).size(), 17u) << k;
}

class LanesTest : public ::testing::Test {
protected:
    lane::Clock::time_point now{std::chrono::hours(1000)};
    // The lambda reads `now` through `this` at each call, so a test that changes `now` moves the
    // table's clock at once. `now` is declared first and is therefore initialized before the table
    // can ask for the time.
    lane::Lanes lanes{[this] { return now; }};

    static lane::Lane make(const std::string& key, std::optional<std::string> card) {
        lane::Lane l;
        l.key = key;
        // Derived from the key, so a returned lane can be recognized: key "k" gives session "s-k".
        l.session_id = "s-" + key;
        l.card = std::move(card);
        return l;
    }
};

TEST_F(LanesTest, TakeIsBusyWhileAnotherCardHoldsTheLane) {
    lanes.add(make("k", "A"));
    EXPECT_TRUE(std::holds_alternative<lane::Absent>(lanes.take("other", "A")));
    EXPECT_TRUE(std::holds_alternative<lane::Busy>(lanes.take("k", "B")));
    // The card that already holds the lane may take it again without a release in between.
    auto again = lanes.take("k", "A");
    ASSERT_TRUE(std::holds_alternative<lane::Taken>(again));
    EXPECT_EQ(std::get<lane::Taken>(again).lane.session_id, "s-k");

    EXPECT_EQ(lanes.release("k", 1.5), std::nullopt);
    auto taken = lanes.take("k", "B");
    ASSERT_TRUE(std::holds_alternative<lane::Taken>(taken));
    const lane::Lane& copy = std::get<lane::Taken>(taken).lane;
    EXPECT_EQ(copy.card, "B");
    EXPECT_EQ(copy.cost, 1.5);
    // Uses count releases, not takes: card A's second take and card B's take both succeeded, yet
    // one release gives 1.
    EXPECT_EQ(copy.uses, 1u);
    EXPECT_EQ(lanes.of_card("B")->key, "k");
    EXPECT_EQ(lanes.of_card("A"), std::nullopt);
}

TEST_F(LanesTest, CopiesDoNotReachTheTable) {
    lanes.add(make("k", "A"));
    auto taken = std::get<lane::Taken>(lanes.take("k", "A")).lane;
    taken.branch = "changed";
    EXPECT_EQ(lanes.of_card("A")->branch, "");
    lanes.note_branch("k", "abc-2");
    // Noting a branch for an unknown key is ignored and adds no lane.
    lanes.note_branch("missing", "x");
    EXPECT_EQ(lanes.of_card("A")->branch, "abc-2");
}

TEST_F(LanesTest, TheEighthReleaseHandsTheLaneBack) {
    lanes.add(make("k", "A"));
    // Six rounds of release and take, then the 7th release below and the 8th after it. Each
    // release needs a take before the next, so the lane is held again every time.
    for (int i = 1; i < 7; ++i) {
        EXPECT_EQ(lanes.release("k", std::nullopt), std::nullopt);
        ASSERT_TRUE(std::holds_alternative<lane::Taken>(lanes.take("k", "A")));
    }
    EXPECT_EQ(lanes.release("k", std::nullopt), std::nullopt) << "the 7th release keeps the lane warm";
    ASSERT_TRUE(std::holds_alternative<lane::Taken>(lanes.take("k", "A")));
    auto back = lanes.release("k", 2.0);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->uses, lane::kMaxUses);
    // The lane that came back has already left the table, so its key is absent and another release
    // of it returns nothing.
    EXPECT_TRUE(std::holds_alternative<lane::Absent>(lanes.take("k", "A")));
    EXPECT_EQ(lanes.release("k", std::nullopt), std::nullopt);
}

TEST_F(LanesTest, AddReplacesALaneUnderTheSameKey) {
    lanes.add(make("k", "A"));
    lanes.add(make("k", "B"));
    EXPECT_EQ(lanes.of_card("A"), std::nullopt);
    EXPECT_EQ(lanes.of_card("B")->key, "k");
    // Retire removes a lane even while a card holds it and returns what it removed, so a second
    // call finds nothing.
    EXPECT_EQ(lanes.retire("k")->card, "B");
    EXPECT_EQ(lanes.retire("k"), std::nullopt);
}

TEST_F(LanesTest, RetireIdleTakesFreeLanesAtTheLimitAndNeverHeldOnes) {
    lanes.add(make("held", "A"));
    lanes.add(make("young", "B"));
    lanes.add(make("old", "C"));
    lanes.release("old", std::nullopt);
    now += 1s;
    lanes.release("young", std::nullopt);

    // With "old" released at T and "young" at T+1s, the clock now reads T+1s+limit-1s = T+limit.
    // "old" has been idle for exactly the limit, which is enough to retire it.
    now += lane::kIdleLimit - 1s;  // "old" is exactly at the limit, "young" one second short
    auto retired = lanes.retire_idle(lane::kIdleLimit);
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0].key, "old");

    now += 24h;
    retired = lanes.retire_idle(lane::kIdleLimit);
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0].key, "young");
    // Busy rather than Absent shows that the held lane is still in the table, however much time
    // has passed.
    EXPECT_TRUE(std::holds_alternative<lane::Busy>(lanes.take("held", "Z")));
}

}  // namespace

namespace {

TEST_F(LanesTest, AddUnlessHeldNeverTakesALaneFromAnotherCard) {
    // A clock that stands still is enough here, because no step depends on elapsed time.
    lane::Lanes table{[] { return lane::Clock::time_point{}; }};
    auto make = [](std::string session, std::optional<std::string> card) {
        lane::Lane l;
        l.key = "k";
        l.session_id = std::move(session);
        l.card = std::move(card);
        return l;
    };
    EXPECT_TRUE(table.add_unless_held(make("s1", "A")));
    // The refusal leaves the first entry as it was. Session ids tell the entries apart, since
    // every lane here shares the key "k".
    EXPECT_FALSE(table.add_unless_held(make("s2", "B")));
    EXPECT_EQ(table.of_card("A")->session_id, "s1");
    // The same card, or a free lane, is replaced as `add` would.
    EXPECT_TRUE(table.add_unless_held(make("s3", "A")));
    EXPECT_EQ(table.of_card("A")->session_id, "s3");
    table.release("k", std::nullopt);
    EXPECT_TRUE(table.add_unless_held(make("s4", "B")));
    EXPECT_EQ(table.of_card("B")->session_id, "s4");
}

}  // namespace
