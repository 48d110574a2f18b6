// A task's turn end: whether its warm lane stays for the next task of its queue, lets the
// session go back to the card, or retires.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/tests/setup/opener_fixture.hpp"

namespace vesparol_agent_host::manager_testing {
namespace {

// Each test binds a lane to card c1, ends a turn with turn_done, and then looks at three places:
// the lane table, the session's record and the sessions the fake adapter was told to close.
class TurnEnd : public OpenerFixture {
protected:
    void SetUp() override {
        OpenerFixture::SetUp();
        // A skip in the base SetUp only returns from that function, so this one has to stop by
        // itself before it starts the adapter.
        if (IsSkipped()) return;
        codex_fake_ = &fake("codex-acp", script_with(Json::object()));
    }
    // A folder lane in the clean repository, bound to c1, over a live session.
    lane::Lane bound_lane() {
        lane::Lane made;
        made.key = "k";
        made.session_id = open_id(codex_);
        made.agent_id = "a1";
        made.brand = "codex";
        made.folder = repo_.main_path;
        made.folder_lane = true;
        made.card = "c1";
        opener_->lanes().add(made);
        // The table and the session's record each hold a part of the lane's state. Both are set
        // here, because letting a lane go must take it out of the table and also clear the flag in
        // the record.
        block_on(runtime_, manager_->set_lane(made.session_id, true));
        return made;
    }
    // The state of a finished turn that fits the lane: same card and same session. A test changes
    // one field to make it stop fitting.
    session::SessionState snapshot_of(const lane::Lane& lane, std::optional<double> cost = 2.5) const {
        auto s = task("c1");
        s.session_id = lane.session_id;
        s.cost_seen = cost;
        return s;
    }
    bool in_table() { return opener_->lanes().of_card("c1").has_value(); }
    std::optional<lane::Lane> free_lane() {
        // Asks as another card would, so a result means that the lane was released. This is a real
        // take and not a peek.
        auto took = opener_->lanes().take("k", "c7");
        if (auto* taken = std::get_if<lane::Taken>(&took)) return taken->lane;
        return std::nullopt;
    }

    // Not owned here; it stays null when the base SetUp skips the test.
    FakeAgent* codex_fake_ = nullptr;
};

TEST_F(TurnEnd, ACardWithoutALaneChangesNothing) {
    auto lane = bound_lane();
    auto other = snapshot_of(lane);
    // Neither an unknown card nor an empty one may touch c1's lane, even though the snapshot
    // carries that lane's session.
    other.card_id = "c2";
    EXPECT_FALSE(turn_done(other, true));
    other.card_id = "";
    EXPECT_FALSE(turn_done(other, true));
    EXPECT_TRUE(in_table());
    EXPECT_TRUE(ws_.requests("GET", kRunsPath).empty());
}

TEST_F(TurnEnd, ALaneThatLostItsSessionRetiresAndClosesTheOldSession) {
    auto lane = bound_lane();
    auto snapshot = snapshot_of(lane);
    snapshot.session_id = "another";
    EXPECT_FALSE(turn_done(snapshot, true));
    EXPECT_FALSE(in_table());
    // The closed session is the one the lane held, not the "another" that the snapshot names.
    EXPECT_EQ(closed_ids(*codex_fake_), (std::vector<std::string>{lane.session_id}));
    EXPECT_TRUE(said("agent host: a warm lane's task lost its session in the turn; the lane retires"));
}

TEST_F(TurnEnd, ATurnThatEndedBadlyLetsTheLaneGoAndTheCardKeepsTheSession) {
    auto lane = bound_lane();
    EXPECT_FALSE(turn_done(snapshot_of(lane), false));
    EXPECT_FALSE(in_table());
    // The session stays open and keeps its record; only the lane flag is cleared, so the card can
    // go on with it.
    EXPECT_TRUE(closed_ids(*codex_fake_).empty());
    EXPECT_TRUE(has_record(lane.session_id));
    EXPECT_FALSE(record(lane.session_id).lane);
    EXPECT_TRUE(fs::is_directory(lane.folder));
}

TEST_F(TurnEnd, AnUnsettledLaneIsLetGo) {
    auto lane = bound_lane();
    // The extra line leaves an uncommitted change in the repository, which is enough to keep the
    // lane from being released.
    std::ofstream(repo_.main_path / "README.md", std::ios::app) << "unsaved\n";
    EXPECT_FALSE(turn_done(snapshot_of(lane), true));
    EXPECT_FALSE(in_table());
    EXPECT_TRUE(ws_.requests("GET", kRunsPath).empty()) << "the worktree decides before the run is asked";
}

TEST_F(TurnEnd, TheNewestRunDecidesWhetherTheLaneIsReleased) {
    struct Case {
        Json items;
        bool released;
    };
    // Four statuses hold the lane back. A finished run releases it, and so does a status that is
    // not text or an empty list, so only a known bad status counts against it.
    const Case cases[] = {
        {Json::array({{{"status", "needs_input"}}}), false}, {Json::array({{{"status", "failed"}}}), false},
        {Json::array({{{"status", "blocked"}}}), false},     {Json::array({{{"status", "cancelled"}}}), false},
        {Json::array({{{"status", "done"}}}), true},         {Json::array({{{"status", 3}}}), true},
        {Json::array(), true},
    };
    for (const auto& c : cases) {
        ws_.clear_requests();
        // Every case opens a session and binds a lane of its own, since the case before has used
        // up its lane.
        auto lane = bound_lane();
        ws_.script("GET", std::string(kRunsPath), Answer::json(runs(c.items)));
        EXPECT_EQ(turn_done(snapshot_of(lane), true), c.released) << c.items.dump();
        auto asked = ws_.requests("GET", kRunsPath);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].param("filter"), "card = 'c1' && agent = 'a1'");
        EXPECT_EQ(asked[0].param("sort"), "-created");
        EXPECT_EQ(asked[0].param("fields"), "status");
        EXPECT_EQ(asked[0].param("perPage"), "1");
        if (c.released) {
            auto free = free_lane();
            ASSERT_TRUE(free) << c.items.dump();
            EXPECT_EQ(free->cost, 2.5) << "the lane carries the session's number";
            EXPECT_EQ(free->uses, 1u);
            EXPECT_TRUE(record(lane.session_id).lane);
        } else {
            EXPECT_FALSE(in_table()) << c.items.dump();
            EXPECT_FALSE(record(lane.session_id).lane);
        }
        // Empties the key for the next case: after a release, free_lane() has taken the lane for
        // c7 and it would still be in the table.
        opener_->lanes().retire("k");
    }
}

TEST_F(TurnEnd, ARunCheckTheBackendRefusesIsLoggedAndLetsTheLaneGo) {
    auto lane = bound_lane();
    ws_.script("GET", std::string(kRunsPath), vesparol_testkit::detail_answer(500, "runs down"));
    // A check that fails counts as a no, unlike an empty list of runs, which releases the lane.
    EXPECT_FALSE(turn_done(snapshot_of(lane), true));
    EXPECT_FALSE(in_table());
    EXPECT_TRUE(said("agent host: a warm lane could not read its task's run: runs down (500)"));
}

TEST_F(TurnEnd, TheEighthReleaseRetiresTheLaneAndStillAnswersTrue) {
    auto lane = bound_lane();
    // With a limit of 8 the loop runs for 1 to 7. Each round releases the lane and takes it again
    // for c1, so the call after the loop is the eighth release.
    for (std::uint32_t served = 1; served < lane::kMaxUses; ++served) {
        ASSERT_TRUE(turn_done(snapshot_of(lane), true));
        ASSERT_TRUE(std::holds_alternative<lane::Taken>(opener_->lanes().take("k", "c1")));
    }
    // True here does not promise a lane to take: the release counted, but the lane is gone
    // afterwards and its session is closed.
    EXPECT_TRUE(turn_done(snapshot_of(lane), true));
    EXPECT_FALSE(in_table());
    EXPECT_TRUE(std::holds_alternative<lane::Absent>(opener_->lanes().take("k", "c1")));
    EXPECT_EQ(closed_ids(*codex_fake_), (std::vector<std::string>{lane.session_id}));
    EXPECT_TRUE(said("agent host: a warm lane retires after 8 task(s)"));
    EXPECT_TRUE(fs::is_directory(repo_.main_path)) << "a folder lane's folder stays";
}

}  // namespace
}  // namespace vesparol_agent_host::manager_testing
