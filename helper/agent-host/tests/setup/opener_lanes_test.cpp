// Warm lanes through the opener: a card taking its lane again, another card waiting for it,
// two first opens of one key, handing a lane its next task, the ways an adoption fails and
// retires the lane, retirement itself and the idle sweep.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/stream/prompt.hpp"
#include "agent-host/tests/setup/opener_fixture.hpp"

namespace vesparol_agent_host::manager_testing {
namespace {

using vesparol_testkit::wait_until;

// Opens tasks that share one lane key and follows the lane between them. A lane is bound to a card
// while that card works, becomes free on release, and is then adopted by the next card or retired.
// The count of session/new requests tells adoption from a fresh opening: adoption adds none.
class WarmLanes : public OpenerFixture {
protected:
    void SetUp() override {
        OpenerFixture::SetUp();
        if (IsSkipped()) return;
        codex_fake_ = &fake("codex-acp", script_with(Json::object()));
        // Replaces the fixed preamble of the base fixture, so that every card is given a branch of
        // its own to switch to.
        task_preambles();
    }
    // The first task of the lane, ended well and released with `cost` carried.
    session::Opened first_task(std::optional<double> cost = std::nullopt, session::SessionState snapshot = {}) {
        if (snapshot.agent_id.empty()) snapshot = task("c1");
        auto opened = open(snapshot);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        if (!opened) return {};
        auto lane = opener_->lanes().of_card(snapshot.card_id);
        EXPECT_TRUE(lane);
        if (lane) {
            EXPECT_EQ(opener_->lanes().release(lane->key, cost), std::nullopt);
        }
        return *opened;
    }
    std::size_t opened_sessions() const { return requests(*codex_fake_, "session/new").size(); }
    // Starts an opening without waiting for it, on a strand of its own, so that a test can act
    // while it waits or run two at once. The future delivers the result.
    std::future<std::expected<session::Opened, session::SetupError>> open_later(session::SessionState snapshot) {
        return rt::asio::co_spawn(rt::asio::make_strand(runtime_.context()), opener_->open(std::move(snapshot), {}),
                                  rt::asio::use_future);
    }
    // Asks git, not the opener, which branch is checked out in a folder. Paths are compared as
    // file identity, so another spelling of the same folder still matches, and the exists check
    // keeps equivalent away from entries whose folder is gone.
    std::string lane_branch(const fs::path& folder) const {
        auto listed = agent::worktree::worktrees(repo_.main_path);
        if (!listed) return "";
        for (const auto& entry : *listed)
            if (fs::exists(entry.path) && fs::equivalent(entry.path, folder)) return entry.branch;
        return "";
    }

    FakeAgent* codex_fake_ = nullptr;
};

// The lane is still bound, since nothing released it. Being bound stops other cards but not its
// own, and the second opening asks for the preamble of a next task, not of a new session.
TEST_F(WarmLanes, TheSameCardTakesItsLaneAgainAtOnce) {
    auto first = open(task("c1"));
    ASSERT_TRUE(first) << first.error().message;
    auto again = open(task("c1"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->session_id, first->session_id);
    EXPECT_EQ(opened_sessions(), 1u);
    EXPECT_EQ(bodies("POST", kPreamblePath).back()["purpose"], "lane_next");
}

TEST_F(WarmLanes, AnotherCardGetsLaneBusyAtTheLimit) {
    first_task();
    // Taking the lane by hand puts it back in use without an agent at work, so it cannot become
    // free during the wait.
    ASSERT_EQ(opener_->lanes().take(lane_key(), "c1").index(), 0u) << "bound to c1 again";
    const auto start = std::chrono::steady_clock::now();
    auto busy = open(task("c2"));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(),
              session::SetupError::make("lane_busy", "the warm session is working on the task before this one"));
    // The lower bound proves that the opening used the whole wait of one second. The upper one is
    // loose to allow for slow machines.
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 8s);
    EXPECT_EQ(opener_->lanes().of_card("c1")->key, lane_key()) << "the lane is untouched";
}

TEST_F(WarmLanes, ALaneFreedWithinTheWaitIsAdoptedWithItsNextTask) {
    auto first = open(task("c1"));
    ASSERT_TRUE(first) << first.error().message;
    const fs::path folder = first->cwd;
    auto later = open_later(task("c2"));
    // Both openings write this line, so the second one shows that c2 has got as far as its lane.
    // Releasing before that would test a free lane and not the wait.
    ASSERT_TRUE(lines_.wait_for([](const std::vector<std::string>& all) {
        return std::count_if(all.begin(), all.end(), [](const std::string& l) {
                   return l.starts_with("agent host: the task runs on the warm lane");
               }) >= 2;
    }));
    // The cost given at release stays with the lane and comes back as the adopted session's
    // cost_seen.
    opener_->lanes().release(lane_key(), 1.25);
    ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
    auto adopted = later.get();
    ASSERT_TRUE(adopted) << adopted.error().message;

    EXPECT_EQ(adopted->session_id, first->session_id);
    EXPECT_EQ(opened_sessions(), 1u);
    EXPECT_EQ(adopted->cost_seen, 1.25) << "the next usage update counts on from the lane's number";
    EXPECT_EQ(adopted->cwd, first->cwd);
    EXPECT_EQ(adopted->cwd_kind, "worktree");
    ASSERT_TRUE(adopted->worktree.is_object());
    EXPECT_EQ(adopted->worktree["branch"], "task/c2");
    // The same folder now has the other branch checked out: the lane's worktree was switched, not
    // replaced.
    EXPECT_EQ(lane_branch(folder), "task/c2");
    EXPECT_EQ(adopted->card_key, "c2");
    // The workspace's preamble comes first, then the block that tells the agent about the worktree
    // it was moved to.
    EXPECT_EQ(adopted->preamble, "PRE-c2" + stream::task_worktree_block(adopted->worktree, ""));
    EXPECT_EQ(opener_->lanes().of_card("c2")->branch, "task/c2");

    Json asked = bodies("POST", kPreamblePath).back();
    EXPECT_EQ(asked["purpose"], "lane_next");
    EXPECT_EQ(asked["card_id"], "c2");
    // The opener sends the probe's answer on as it is, so the workspace sees the folder the lane
    // works in.
    EXPECT_EQ(asked["probe"], (Json{{"cwd", folder.string()}, {"kind", "worktree"}}));
}

// Either card may win, so the test first finds out which one did. The winner is never released, so
// the other waits out its time and ends with lane_busy. Without a guard on the key, both would
// open a session.
TEST_F(WarmLanes, TwoFirstOpensOfOneKeyMakeOneLane) {
    auto one = open_later(task("c1"));
    auto two = open_later(task("c2"));
    ASSERT_EQ(one.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(two.wait_for(20s), std::future_status::ready);
    std::vector<std::expected<session::Opened, session::SetupError>> results{one.get(), two.get()};
    const std::string cards[] = {"c1", "c2"};
    int won = -1;
    for (int i = 0; i < 2; ++i) {
        if (results[i]) {
            EXPECT_EQ(won, -1) << "only one open may make the lane";
            won = i;
        } else {
            EXPECT_EQ(results[i].error().code, "lane_busy");
        }
    }
    ASSERT_NE(won, -1);
    EXPECT_EQ(opened_sessions(), 1u);
    auto lane = opener_->lanes().of_card(cards[won]);
    ASSERT_TRUE(lane);
    EXPECT_FALSE(opener_->lanes().of_card(cards[1 - won]));
    // The lane must belong to the result that was handed out, and its worktree must stand on the
    // winner's branch, with nothing left over from the loser.
    EXPECT_EQ(lane->session_id, results[won]->session_id);
    EXPECT_EQ(lane_branch(lane->folder), "task/" + cards[won]);
}

TEST_F(WarmLanes, ALaneWhoseSessionIsGoneRetiresAndTheTaskOpensItsOwn) {
    auto first = first_task();
    // Closed through the manager, behind the back of the lane table, which still lists the lane as
    // free. The next card finds out only when it tries to adopt it.
    block_on(runtime_, manager_->close_session(first.session_id));
    auto next = open(task("c2"));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_NE(next->session_id, first.session_id);
    EXPECT_EQ(opened_sessions(), 2u);
    EXPECT_TRUE(said("agent host: a warm lane could not take its next task (no preamble); it retires and the task "
                     "opens its own session"));
    EXPECT_TRUE(said("agent host: a warm lane retires after 1 task(s)"));
    auto lane = opener_->lanes().of_card("c2");
    ASSERT_TRUE(lane) << "the new session makes the key's next lane";
    EXPECT_EQ(lane->session_id, next->session_id);
}

// The worktree cannot change branch without risking the work in it, so the lane is given up: its
// session is closed, its folder stays, and the task opens a session of its own.
TEST_F(WarmLanes, ARefusedSwitchRetiresTheLane) {
    auto first = first_task();
    // The stream is a temporary that closes at the end of this statement, so the change is on disk
    // before the next opening looks.
    std::ofstream(fs::path(first.cwd) / "README.md", std::ios::app) << "unsaved\n";
    auto next = open(task("c2"));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_NE(next->session_id, first.session_id);
    EXPECT_TRUE(said("agent host: a warm lane could not take its next task (the lane's worktree has uncommitted "
                     "changes); it retires and the task opens its own session"));
    EXPECT_EQ(closed_ids(*codex_fake_), (std::vector<std::string>{first.session_id}));
    EXPECT_TRUE(fs::exists(first.cwd)) << "a worktree with changes stays";
}

TEST_F(WarmLanes, AFolderLaneWorksInTheFolderAndIsNeverSwitchedOrRemoved) {
    TempHome plain;
    // Resolved once, so that the folder in the snapshots and the one in the key below are spelled
    // alike even if the temporary path holds a link.
    const fs::path folder = fs::canonical(plain.path());
    auto in_folder = [&](std::string card) {
        auto snapshot = task(std::move(card));
        snapshot.folder = folder.string();
        snapshot.no_worktree = true;
        return snapshot;
    };
    auto first = first_task(std::nullopt, in_folder("c1"));
    auto next = open(in_folder("c2"));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->session_id, first.session_id);
    EXPECT_EQ(next->cwd_kind, "folder");
    EXPECT_TRUE(next->worktree.is_null());
    // No worktree block follows the preamble here, unlike in a lane with a worktree.
    EXPECT_EQ(next->preamble, "PRE-c2");
    EXPECT_EQ(next->card_key, "c2");

    // Retiring has two steps: this one takes the lane out of the table so that no card can take
    // it, and retire_lane then closes its session and tidies up.
    auto lane = opener_->lanes().retire(lane::key(kLaneTag, "codex", folder));
    ASSERT_TRUE(lane);
    block_on(runtime_, opener_->retire_lane(*lane));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(closed_ids(*codex_fake_), (std::vector<std::string>{first.session_id}));
}

// Of rows 0 to 999 the last 400 are sent, so the first is row 600. The 600 cut here are added to
// the 5 the caller had already dropped, which gives 605.
TEST_F(WarmLanes, AReplayOfAThousandRowsSendsTheLastFourHundred) {
    first_task();
    chat::replay::Replay replay;
    for (int i = 0; i < 1000; ++i) replay.rows.push_back({{"role", "user"}, {"content", "row " + std::to_string(i)}});
    replay.dropped = 5;
    auto next = open(task("c2"), replay);
    ASSERT_TRUE(next) << next.error().message;
    auto sent = bodies("POST", kReplayPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["rows"].size(), 400u);
    EXPECT_EQ(sent[0]["rows"][0]["content"], "row 600");
    EXPECT_EQ(sent[0]["dropped"], 605);
    EXPECT_TRUE(next->preamble.ends_with("\n\nREP"));
}

TEST_F(WarmLanes, ACancelledAdoptionLetsTheLaneGo) {
    auto first = first_task();
    // Scripted for one request and held, so the adoption stops while it waits for the preamble,
    // with the lane already taken for c2.
    ws_.script("POST", std::string(kPreamblePath), Answer::json({{"preamble", "late"}}).held());
    auto handle = rt::spawn(runtime_, opener_->open(task("c2"), {}));
    ASSERT_TRUE(ws_.wait_for_held(1, 10s));
    // Cancels the opening at that point. The lane must not stay bound to a card that no longer has
    // an opening.
    handle.abort();
    // Card c9 appears nowhere else, so Absent means that the key has no lane left, not merely that
    // it is busy. Both effects are polled for because the cancellation takes hold after abort
    // returns.
    EXPECT_TRUE(wait_until([&] { return std::holds_alternative<lane::Absent>(opener_->lanes().take(lane_key(), "c9")); }));
    EXPECT_TRUE(wait_until([&] { return !record(first.session_id).lane; })) << "its lane mark is cleared";
    EXPECT_TRUE(held_by_manager(first.session_id)) << "the session itself is not closed";
    ws_.release();
}

// The session of a lane was opened with its own agent's token. Handing it to a2 would let a2 work
// under a1's credential, so a different agent counts as a failed adoption even when key, brand and
// folder agree.
TEST_F(WarmLanes, AnotherAgentsLaneRetiresAndItsTokenIsNeverUsed) {
    auto first = first_task();
    auto snapshot = task("c2");
    snapshot.agent_id = "a2";
    auto next = open(snapshot);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_NE(next->session_id, first.session_id);
    EXPECT_TRUE(said("agent host: a warm lane could not take its next task (another agent's lane); it retires and "
                     "the task opens its own session"));
    EXPECT_EQ(closed_ids(*codex_fake_), (std::vector<std::string>{first.session_id}));
    auto made = requests(*codex_fake_, "session/new");
    ASSERT_EQ(made.size(), 2u);
    // The whole request is searched as text, so a token is found wherever it sits.
    const std::string dump = made.back().dump();
    EXPECT_NE(dump.find(std::string(kA2Token)), std::string::npos);
    EXPECT_EQ(dump.find(std::string(kA1Token)), std::string::npos);
    EXPECT_EQ(opener_->lanes().of_card("c2")->agent_id, "a2");
}

TEST_F(WarmLanes, RetiringALaneClosesItsSessionAndRemovesItsMergedWorktree) {
    auto first = first_task();
    lines_.lines();
    auto lane = opener_->lanes().retire(lane_key());
    ASSERT_TRUE(lane);
    // Counted after the lane left the table, so the single new line comes from retire_lane alone,
    // and the removal of the worktree adds none.
    const std::size_t before = lines_.lines().size();
    block_on(runtime_, opener_->retire_lane(*lane));
    EXPECT_EQ(closed_ids(*codex_fake_), (std::vector<std::string>{first.session_id}));
    EXPECT_FALSE(has_record(first.session_id));
    EXPECT_FALSE(fs::exists(first.cwd));
    auto all = lines_.lines();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back(), "agent host: a warm lane retires after 1 task(s)");
}

// The lanes are put in by hand with sessions that do not exist, which is enough to test the choice
// the sweep makes. They are folder lanes, so retiring one must leave the folder in place.
TEST_F(WarmLanes, TheSweepRetiresFreeLanesIdleForTheLimitAndNeverBoundOnes) {
    TempHome plain;
    auto add = [&](std::string key, std::optional<std::string> card) {
        lane::Lane made;
        made.key = std::move(key);
        made.session_id = "gone-" + made.key;
        made.folder = plain.path();
        made.folder_lane = true;
        made.card = std::move(card);
        opener_->lanes().add(std::move(made));
    };
    add("free", std::nullopt);
    add("bound", "c1");
    // One second short of the limit of 1200. Real time goes on under the offset, so the first
    // sweep has to run within that second.
    lane_offset_ = std::chrono::seconds(1199);
    block_on(runtime_, opener_->sweep_lanes());
    // Taking the lane to see whether it is there also binds it to c5, so it has to be released
    // again before the next sweep.
    EXPECT_FALSE(std::holds_alternative<lane::Absent>(opener_->lanes().take("free", "c5")));
    opener_->lanes().release("free", std::nullopt);
    // Released now, at 1199 s: idle from here.
    lane_offset_ = std::chrono::seconds(1199 + 1200);
    block_on(runtime_, opener_->sweep_lanes());
    EXPECT_TRUE(std::holds_alternative<lane::Absent>(opener_->lanes().take("free", "c5")));
    EXPECT_TRUE(std::holds_alternative<lane::Taken>(opener_->lanes().take("bound", "c1")));
    EXPECT_EQ(count_said("agent host: a warm lane retires after 1 task(s)"), 1u);
    EXPECT_TRUE(fs::is_directory(plain.path()));
}

}  // namespace
}  // namespace vesparol_agent_host::manager_testing
