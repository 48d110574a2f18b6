/*
 * Drives a session handle against a scripted agent runtime and a scripted opener, then checks the
 * state it keeps and the calls it made. Fixture tests script the answers first, block on the
 * handle's coroutine, and then read a snapshot of the state and the fakes' recorded calls. The
 * session id mostly enters the state through ensure, while a few tests write it directly through
 * `with` to skip the opener. The closure tests need neither runtime nor fakes: they apply free
 * functions to a plain SessionState and read its fields back.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/session/session.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_session.hpp"

namespace {

namespace rt = vesparol_agent_host::rt;
namespace session = vesparol_agent_host::session;
using session::Json;
using session::Opened;
using session::SessionState;
using session::SetupError;
using vesparol_agent_host::agent::RuntimeKey;
using vesparol_agent_host::chat::replay::Replay;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeHistory;
using vesparol_testkit::FakeOpener;
using vesparol_testkit::FakeSessionRuntime;
using vesparol_testkit::opened_session;
using Op = FakeSessionRuntime::Op;

// GoogleTest builds a new fixture for each test, so scripted answers and recorded calls do not
// leak from one test to the next. Inside one test they do add up, which is why some table tests
// make their own handle or fake runtime per case.
class SessionHandle : public ::testing::Test {
protected:
    // Blocks the test thread until the task has ended, so state and recorded calls can be read
    // right after it without further waiting. Operations that can fail give back an expected
    // value, so their failure arrives as a result to inspect.
    template <class T>
    T run(rt::Task<T> task) {
        return block_on(runtime, std::move(task));
    }

    // Opens `opened` through ensure and lets the runtime hold it.
    void open(Opened opened) {
        // This must come before the next line, which moves from `opened` and may leave its
        // session_id empty. Holding the id is what lets a later ensure find the session alive and
        // keep it.
        agents->hold(opened.session_id);
        opener->script_open(std::move(opened));
        auto result = run(handle->ensure({}));
        // A fatal assertion in a helper returns from the helper alone, so the calling test goes on
        // after a failed open and may report further failures that stem from this one.
        ASSERT_TRUE(result.has_value()) << result.error().message;
        // The value tells whether this call opened a session: true for a new one, false when the
        // held one was kept.
        ASSERT_TRUE(*result);
    }

    // Returns a copy made under the lock, since the log callback takes the same lock and may run
    // on a thread of the runtime while the test reads.
    std::vector<std::string> logged() {
        std::lock_guard lock(log_mutex);
        return lines;
    }

    rt::Runtime runtime;
    std::shared_ptr<FakeSessionRuntime> agents = std::make_shared<FakeSessionRuntime>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    // The mutex and the lines must stay declared before `handle`. Its log callback reaches both
    // through `this`, and members are destroyed in reverse order, so they are still there when the
    // fixture lets go of the handle.
    std::mutex log_mutex;
    std::vector<std::string> lines;
    std::shared_ptr<session::Session> handle =
        session::Session::make(agents, opener, "card-1", "board-1", [this](std::string_view line) {
            std::lock_guard lock(log_mutex);
            lines.emplace_back(line);
        });
};

// ---- State and synchronous operations ---------------------------------------------------------

TEST_F(SessionHandle, ANewHandleHasNoSessionAndDefaults) {
    SessionState state = handle->get();
    EXPECT_EQ(handle->brand(), "claude");
    EXPECT_EQ(handle->level(), "ask");
    EXPECT_EQ(state.card_id, "card-1");
    EXPECT_EQ(state.board_id, "board-1");
    EXPECT_EQ(handle->id(), "");
    EXPECT_TRUE(state.worktree.is_null());
    EXPECT_TRUE(state.surface.is_null());
    EXPECT_FALSE(state.cost_seen.has_value());
    EXPECT_FALSE(state.max_rounds.has_value());
    EXPECT_EQ(handle->replayed(), 0u);
    // Comparing with a default state that differs in the two ids alone also covers the fields not
    // named above: a new handle that set anything else would fail here.
    SessionState expected;
    expected.card_id = "card-1";
    expected.board_id = "board-1";
    EXPECT_EQ(state, expected);
}

TEST_F(SessionHandle, BrandAndLevelPreferTheLiveAndOverridingValues) {
    struct Case {
        std::string live_brand, brand, level, level_override;
        std::string want_brand, want_level;
    };
    // The brand is resolved as live brand, then configured brand, then "claude"; the level as
    // override, then level. The level has no fallback of its own: the last row empties both and
    // expects an empty string, whereas the first row empties both brands and still gets "claude".
    const std::vector<Case> cases = {
        {"", "", "ask", "", "claude", "ask"},
        {"", "codex", "accept_edits", "", "codex", "accept_edits"},
        {"grok", "codex", "ask", "autonomous", "grok", "autonomous"},
        {"grok", "", "", "", "grok", ""},
    };
    for (const auto& c : cases) {
        handle->with([&c](SessionState& s) noexcept {
            s.live_brand = c.live_brand;
            s.brand = c.brand;
            s.level = c.level;
            s.level_override = c.level_override;
        });
        EXPECT_EQ(handle->brand(), c.want_brand) << c.live_brand << "/" << c.brand;
        EXPECT_EQ(handle->level(), c.want_level) << c.level << "/" << c.level_override;
    }
}

TEST_F(SessionHandle, TheOpenedBrandOutlivesForget) {
    handle->with([](SessionState& s) noexcept { s.brand = "codex"; });
    open(opened_session("s1", "grok"));
    // Opening overwrote the configured brand with "grok", so it is set again here. Without this
    // the two brands would be equal, and the checks below could not tell which one is answered.
    handle->with([](SessionState& s) noexcept { s.brand = "codex"; });
    EXPECT_EQ(handle->brand(), "grok");
    EXPECT_EQ(handle->forget(), "s1");
    // The live brand stays after the session is gone and still wins over the configured one, which
    // config() reports separately as "codex".
    EXPECT_EQ(handle->brand(), "grok");
    EXPECT_EQ(handle->config().brand, "codex");
}

TEST_F(SessionHandle, KeepingNeverOverwritesAndTakingEmpties) {
    struct Channel {
        const char* name;
        void (session::Session::*keep)(std::string) noexcept;
        std::string (session::Session::*take)() noexcept;
    };
    // Both keep and take pairs follow the same contract, so they run through the same steps by way
    // of member pointers. A further pair of this kind needs just one more row.
    const std::vector<Channel> channels = {
        {"preamble", &session::Session::keep_preamble, &session::Session::take_preamble},
        {"scope update", &session::Session::keep_scope_update, &session::Session::take_scope_update},
    };
    for (const auto& ch : channels) {
        SCOPED_TRACE(ch.name);
        ((*handle).*ch.keep)("");
        // Keeping an empty text does not fill the slot; otherwise "first" below would find it
        // taken and be dropped.
        EXPECT_EQ(((*handle).*ch.take)(), "");
        ((*handle).*ch.keep)("first");
        ((*handle).*ch.keep)("second");
        ((*handle).*ch.keep)("");
        // The slot held "first" when "second" and then the empty text arrived, so both were
        // ignored. Taking hands the text out and empties the slot, hence the empty result of the
        // next take.
        EXPECT_EQ(((*handle).*ch.take)(), "first");
        EXPECT_EQ(((*handle).*ch.take)(), "");
    }
}

TEST_F(SessionHandle, ScopeIsNotedOnceTrimmedAndAgainAfterForget) {
    // The text is wrapped in a no-break space and an em space, so trimming has to know Unicode
    // white space and not just the ASCII kind. The space inside "board view" stays.
    handle->note_scope("\u00a0 board view\u2003\n");
    EXPECT_EQ(handle->get().scope, "board view");
    EXPECT_EQ(handle->take_scope_update(), "board view");

    // Once trimmed, this equals the scope already noted, so no update is queued. The blank text
    // after it trims to nothing and is ignored; it does not clear the scope.
    handle->note_scope("  board view ");
    handle->note_scope(" \t ");
    EXPECT_EQ(handle->take_scope_update(), "");
    EXPECT_EQ(handle->get().scope, "board view");

    // Forgetting drops the noted scope, so the same text counts as new afterwards and is queued
    // for the agent again.
    handle->forget();
    EXPECT_EQ(handle->get().scope, "");
    handle->note_scope("board view");
    EXPECT_EQ(handle->take_scope_update(), "board view");
}

TEST_F(SessionHandle, SurfaceDropsScreenByMovingTheLastKeyIntoItsPlace) {
    struct Case {
        const char* context;
        const char* surface;
    };
    // In the first row "screen" sits second of four keys: the last key, "c", moves into its place
    // and "b" stays put, giving a, c, b. When "screen" is itself the last key, nothing moves. The
    // handle is shared by the rows, so they also show that each object replaces the previous
    // surface as a whole.
    const std::vector<Case> cases = {
        {R"({"a":1,"screen":2,"b":3,"c":4})", R"({"a":1,"c":4,"b":3})"},
        {R"({"screen":"x","b":3})", R"({"b":3})"},
        {R"({"a":1,"screen":2})", R"({"a":1})"},
        {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
        {R"({})", R"({})"},
    };
    for (const auto& c : cases) {
        handle->note_surface(Json::parse(c.context));
        // Compared as serialized text so that the order of the keys counts, which is the point of
        // this test.
        EXPECT_EQ(handle->get().surface.dump(), Json::parse(c.surface).dump()) << c.context;
    }
}

TEST_F(SessionHandle, SurfaceIgnoresAnythingButAnObject) {
    handle->note_surface(Json::parse(R"({"card":"c1","screen":"s"})"));
    // None of these values replaces the surface, and null does not clear it either. The object
    // noted before the loop is still there after each one, already without its "screen" key.
    for (const char* value : {"null", "[1,2]", R"("text")", "3", "true"}) {
        handle->note_surface(Json::parse(value));
        EXPECT_EQ(handle->get().surface, Json::parse(R"({"card":"c1"})")) << value;
    }
}

TEST_F(SessionHandle, ForgetWithoutASessionStillClearsWhatTheAgentWasTold) {
    handle->keep_preamble("preamble");
    handle->note_scope("scope");
    // An empty result says there was no session to drop. The preamble, the scope and the queued
    // scope update are cleared all the same, so a caller cannot read an empty id as "nothing
    // changed".
    EXPECT_EQ(handle->forget(), "");
    SessionState state = handle->get();
    EXPECT_EQ(state.preamble, "");
    EXPECT_EQ(state.scope, "");
    EXPECT_EQ(state.scope_update, "");
}

TEST_F(SessionHandle, ForgetDropsTheAgentSessionAndKeepsTheChatsChoices) {
    Opened opened = opened_session("s1", "codex");
    opened.cwd = "/w";
    opened.cwd_kind = "repo";
    opened.modes = {Json{{"id", "agent"}}};
    opened.current_mode = "agent";
    opened.preamble = "hello";
    opened.card_key = "VES-1";
    opened.worktree = Json{{"path", "/w"}};
    opened.cost_seen = 0.5;
    open(opened);
    // These values are set after opening because ensure writes the model, the brand and other
    // fields from what was opened; set earlier, some of them would be overwritten.
    handle->with([](SessionState& s) noexcept {
        session::busy_on(s);
        s.thread_session_id = "t1";
        s.model = "m";
        s.level = "autonomous";
    });
    handle->note_scope("scope");
    handle->note_surface(Json{{"card", "c"}});

    // Returns the id it dropped, so that a caller can still act on that session after the state
    // has lost it.
    EXPECT_EQ(handle->forget(), "s1");
    SessionState s = handle->get();
    EXPECT_EQ(s.session_id, "");
    EXPECT_EQ(s.cwd, "");
    EXPECT_EQ(s.cwd_kind, "");
    EXPECT_TRUE(s.modes.empty());
    EXPECT_TRUE(s.worktree.is_null());
    EXPECT_FALSE(s.busy);
    EXPECT_FALSE(s.cost_seen.has_value());
    EXPECT_EQ(s.preamble, "");
    EXPECT_EQ(s.scope, "");
    EXPECT_EQ(s.scope_update, "");
    EXPECT_EQ(s.live_brand, "codex");
    EXPECT_EQ(s.brand, "codex");
    EXPECT_EQ(s.model, "m");
    EXPECT_EQ(s.level, "autonomous");
    // The mode stays although the list of modes it was chosen from is now empty, so code that runs
    // after a forget must not expect to find the mode in that list.
    EXPECT_EQ(s.mode, "agent");
    EXPECT_EQ(s.thread_session_id, "t1");
    EXPECT_EQ(s.card_key, "VES-1");
    EXPECT_EQ(s.surface, (Json{{"card", "c"}}));
    // Forgetting is local to the handle and sends nothing to the runtime. Closing is a separate
    // step, which reset takes.
    EXPECT_TRUE(agents->calls(Op::close_session).empty());
}

TEST_F(SessionHandle, NoteModeIgnoresAnEmptyMode) {
    handle->note_mode("plan");
    handle->note_mode("");
    EXPECT_EQ(handle->get().mode, "plan");
}

// ---- Closures run through `with` ------------------------------------------------------------

TEST(SessionClosures, SetConfig) {
    struct Case {
        const char* name;
        bool brand_changes;
        std::optional<std::string> brand, model, effort;
        std::string want_brand, want_model, want_effort, want_wanted_mode;
    };
    // The flag decides whether `brand` is looked at: with false, "ignored" has no effect, and with
    // true a missing brand means none. A brand change also empties the wanted mode, and empties
    // model and effort unless new ones are given, so "brand changes to none" keeps "m2" but loses
    // "e1". Without a brand change, a missing model or effort leaves the old value.
    const std::vector<Case> cases = {
        {"brand changes to another", true, "codex", std::nullopt, std::nullopt, "codex", "", "", ""},
        {"brand changes to none", true, std::nullopt, "m2", std::nullopt, "", "m2", "", ""},
        {"brand stays, model given", false, "ignored", "m2", std::nullopt, "claude", "m2", "e1", "plan"},
        {"nothing given", false, std::nullopt, std::nullopt, std::nullopt, "claude", "m1", "e1", "plan"},
        {"brand changes with model and effort", true, "grok", "m3", "high", "grok", "m3", "high", ""},
    };
    for (const auto& c : cases) {
        SessionState s;
        s.brand = "claude";
        s.model = "m1";
        s.effort = "e1";
        s.wanted_mode = "plan";
        session::set_config(s, c.brand_changes, c.brand, c.model, c.effort);
        EXPECT_EQ(s.brand, c.want_brand) << c.name;
        EXPECT_EQ(s.model, c.want_model) << c.name;
        EXPECT_EQ(s.effort, c.want_effort) << c.name;
        EXPECT_EQ(s.wanted_mode, c.want_wanted_mode) << c.name;
    }
}

TEST(SessionClosures, AdoptAgent) {
    struct Case {
        const char* name;
        std::string id, agent_name, agent_brand;
        bool want_changed;
        std::string want_name, want_brand, want_model, want_wanted_mode;
    };
    // The result tells whether the agent id changed. With the same id a non-empty name is taken
    // and the brand is ignored, so row one stays "claude" despite "codex". With a new id, model
    // and effort are emptied and an empty name or brand keeps the old one. The wanted mode is lost
    // only if the brand really differs: "a2" with "claude" keeps "plan".
    const std::vector<Case> cases = {
        {"same agent keeps the choices", "a1", "", "codex", false, "Ann", "claude", "m", "plan"},
        {"same agent with a new name", "a1", "Annie", "codex", false, "Annie", "claude", "m", "plan"},
        {"new agent of another brand", "a2", "Bo", "codex", true, "Bo", "codex", "", ""},
        {"new agent of the same brand", "a2", "", "claude", true, "Ann", "claude", "", "plan"},
        {"new agent naming no brand", "a2", "", "", true, "Ann", "claude", "", "plan"},
    };
    for (const auto& c : cases) {
        SessionState s;
        s.agent_id = "a1";
        s.agent_name = "Ann";
        s.brand = "claude";
        s.model = "m";
        s.effort = "e";
        s.wanted_mode = "plan";
        EXPECT_EQ(session::adopt_agent(s, c.id, c.agent_name, c.agent_brand), c.want_changed) << c.name;
        EXPECT_EQ(s.agent_id, c.id) << c.name;
        EXPECT_EQ(s.agent_name, c.want_name) << c.name;
        EXPECT_EQ(s.brand, c.want_brand) << c.name;
        EXPECT_EQ(s.model, c.want_model) << c.name;
        // The expected effort has no column of its own because it follows from the change of agent
        // alone, whatever the brand.
        EXPECT_EQ(s.effort, c.want_changed ? "" : "e") << c.name;
        EXPECT_EQ(s.wanted_mode, c.want_wanted_mode) << c.name;
    }
}

TEST(SessionClosures, AgentModelBoardAndRepository) {
    SessionState s;
    s.model = "m";
    s.effort = "e";
    // A missing argument leaves its field alone, so model and effort can be set independently.
    // This differs from set_config with a changed brand, where a missing value empties the field.
    session::set_agent_model(s, std::nullopt, "high");
    EXPECT_EQ(s.model, "m");
    EXPECT_EQ(s.effort, "high");
    session::set_agent_model(s, "m2", std::nullopt);
    EXPECT_EQ(s.model, "m2");
    EXPECT_EQ(s.effort, "high");
    session::set_repository(s, "acme/app");
    EXPECT_EQ(s.board_repo, "acme/app");
    // Setting the board replaces its repository along with the id, so the value from
    // set_repository does not outlast a change of board.
    session::set_board(s, "b2", "acme/other");
    EXPECT_EQ(s.board_id, "b2");
    EXPECT_EQ(s.board_repo, "acme/other");
}

TEST(SessionClosures, ChoosingAPolicyEmptiesTheChosenModeEvenForTheSameLevel) {
    SessionState s;
    s.session_id = "s1";
    s.brand = "codex";
    s.mode = "agent";
    s.modes = {Json{{"id", "agent"}}, Json{{"id", "read-only"}}};
    s.wanted_mode = "plan";
    s.level_override = "autonomous";
    // "ask" is the level a fresh state already has, yet the wanted mode and the override are still
    // emptied. The returned choice carries the brand, the offered modes, whether a session is
    // open, and the mode in force, which this call leaves at "agent".
    session::PolicyChoice choice = session::choose_policy(s, "ask");
    EXPECT_EQ(s.level, "ask");
    EXPECT_EQ(s.wanted_mode, "");
    EXPECT_EQ(s.level_override, "");
    EXPECT_EQ(choice.brand, "codex");
    EXPECT_EQ(choice.modes, Json::parse(R"([{"id":"agent"},{"id":"read-only"}])"));
    EXPECT_TRUE(choice.open);
    EXPECT_EQ(choice.mode, "agent");
}

TEST(SessionClosures, ChoosingAModeEndsTheLevelOverride) {
    SessionState s;
    s.mode = "default";
    s.level_override = "autonomous";
    // The choice reports the mode in force, "default", and not the requested "plan", so the two
    // can be compared afterwards. `open` is false because the state has no session id.
    session::ModeChoice choice = session::choose_mode(s, "plan");
    EXPECT_EQ(s.wanted_mode, "plan");
    EXPECT_EQ(s.level_override, "");
    EXPECT_FALSE(choice.open);
    EXPECT_EQ(choice.mode, "default");
}

TEST(SessionClosures, KickoffRunsWithoutAWorktreeOnlyWhenTaskWorkSaysFalse) {
    struct Case {
        bool task_work;
        const char* record;
        std::string want_purpose;
        bool want_no_worktree;
    };
    // Only the JSON boolean false, together with task work, turns the worktree off. The string
    // "false", the number 0, a missing key and a null record all leave it on, and so does a chat
    // that carries a real false.
    const std::vector<Case> cases = {
        {true, R"({"worktree":false})", "task", true},
        {true, R"({"worktree":true})", "task", false},
        {true, R"({"worktree":"false"})", "task", false},
        {true, R"({"worktree":0})", "task", false},
        {true, R"({})", "task", false},
        {true, R"(null)", "task", false},
        {false, R"({"worktree":false})", "chat", false},
    };
    for (const auto& c : cases) {
        SessionState s;
        // Starts from the opposite of the expected value, so kickoff has to write the flag in both
        // directions; a version that only ever set it to true would fail.
        s.no_worktree = !c.want_no_worktree;
        session::kickoff(s, c.task_work, Json::parse(c.record), "lane|m|e");
        EXPECT_EQ(s.purpose, c.want_purpose) << c.record;
        EXPECT_EQ(s.no_worktree, c.want_no_worktree) << c.task_work << " " << c.record;
        EXPECT_EQ(s.lane_key, "lane|m|e");
    }
    SessionState s;
    s.lane_key = "lane|m|e";
    session::clear_lane(s);
    EXPECT_EQ(s.lane_key, "");
}

TEST(SessionClosures, RoundLimitsTruncateAndSaturate) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        double rounds;
        std::int64_t want;
    };
    // Fractions are cut toward zero, so -2.9 gives -2 and -0.5 gives 0. The double
    // 9223372036854775808.0 is 2^63, one more than the largest int64, and must saturate;
    // 9223372036854774784 is 2^63 - 1024, the nearest double below it, and converts exactly.
    // Converting an out-of-range double or NaN to an integer is undefined in C++, so the range has
    // to be tested first. kMax itself becomes 2^63 as a double, so a test with `>` would let that
    // value through.
    const std::vector<Case> cases = {
        {2.9, 2},
        {-2.9, -2},
        {0.0, 0},
        {-0.5, 0},
        {7.0, 7},
        {1e300, kMax},
        {-1e300, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
        {9223372036854775808.0, kMax},
        {-9223372036854775808.0, kMin},
        {9223372036854774784.0, 9223372036854774784},
        {std::nan(""), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session::round_limit(c.rounds), c.want) << c.rounds;
        SessionState s;
        session::kickoff_run(s, c.rounds, std::nullopt, "push");
        // The same table goes through kickoff_run, so the stored limit is known to be the
        // converted one.
        EXPECT_EQ(s.max_rounds, c.want) << c.rounds;
    }
}

TEST(SessionClosures, KickoffRunAndItsClear) {
    SessionState s;
    session::kickoff_run(s, 5.0, 12.5, "push it");
    session::set_level_override(s, "autonomous");
    EXPECT_EQ(s.max_rounds, 5);
    EXPECT_EQ(s.timeout_min, 12.5);
    EXPECT_EQ(s.kickoff_push, "push it");
    EXPECT_EQ(session::level_of(s), "autonomous");

    // Missing limits leave the earlier 5 and 12.5 in force, while the push text is replaced on
    // this call too.
    session::kickoff_run(s, std::nullopt, std::nullopt, "again");
    EXPECT_EQ(s.max_rounds, 5);
    EXPECT_EQ(s.timeout_min, 12.5);
    EXPECT_EQ(s.kickoff_push, "again");

    // Clearing also ends the level override, although that was set by a separate call. The round
    // limit becomes absent, whereas the time limit goes back to 0.
    session::clear_kickoff_run(s);
    EXPECT_FALSE(s.max_rounds.has_value());
    EXPECT_EQ(s.timeout_min, 0);
    EXPECT_EQ(s.kickoff_push, "");
    EXPECT_EQ(s.level_override, "");
}

TEST(SessionClosures, BusyAndThreadSession) {
    SessionState s;
    session::busy_on(s);
    EXPECT_TRUE(s.busy);
    session::busy_off(s);
    EXPECT_FALSE(s.busy);
    session::set_thread_session(s, "t9");
    EXPECT_EQ(s.thread_session_id, "t9");
}

// ---- ensure -------------------------------------------------------------------------------

TEST_F(SessionHandle, EnsureOpensOnceAndKeepsWhatTheRuntimeHolds) {
    agents->hold("s1");
    opener->script_open(opened_session("s1"));
    auto first = run(handle->ensure({}));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    EXPECT_EQ(handle->id(), "s1");

    auto second = run(handle->ensure({}));
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
    EXPECT_EQ(opener->opens().size(), 1u);
    // Two ensures led to one question: the first had no session id to ask about and went straight
    // to opening, and the second asked whether "s1" is still held and kept it.
    auto asked = agents->calls(Op::holds);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].session_id, "s1");
    EXPECT_TRUE(logged().empty());
}

TEST_F(SessionHandle, EnsureReopensWithTheHistoryWhenTheRuntimeLostTheSession) {
    open(opened_session("s1"));
    // From here the runtime denies holding "s1", although the handle still has its id. That
    // mismatch is what the next ensure has to notice.
    agents->release("s1");
    Replay history{{Json{{"role", "user"}, {"text", "hi"}}, Json{{"role", "assistant"}, {"text", "hello"}}}, 3};
    auto thread = std::make_shared<FakeHistory>("t-recorded", history);
    handle->read_thread(thread);
    opener->script_open(opened_session("s2"));

    auto result = run(handle->ensure({}));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_EQ(handle->id(), "s2");
    EXPECT_EQ(logged(), std::vector<std::string>{"agent host: the runtime no longer holds session s1; opening another"});
    // The lost session is not closed, since the runtime has just said that it does not hold it.
    EXPECT_TRUE(agents->calls(Op::close_session).empty());
    auto opens = opener->opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].replay, history);
    // The snapshot already shows the old session gone and the thread's record taken.
    EXPECT_EQ(opens[1].snapshot.session_id, "");
    EXPECT_EQ(opens[1].snapshot.thread_session_id, "t-recorded");
    EXPECT_EQ(handle->get().thread_session_id, "t-recorded");
    // The count is the two messages of the history plus the 3 that the replay carries beside them.
    EXPECT_EQ(handle->replayed(), 5u);
    EXPECT_EQ(thread->session_id_calls(), 1u);
    EXPECT_EQ(thread->replay_calls(), 1u);
}

TEST_F(SessionHandle, EnsureWithABrandNotAllowedClosesTheHeldSessionAndOpensAnother) {
    open(opened_session("s1", "claude"));
    opener->script_open(opened_session("s2", "codex"));

    // A non-empty list restricts the brands that may be kept, while the empty list used elsewhere
    // accepts whichever brand is open. The held "claude" is not listed, so its session is closed,
    // and the runtime is not even asked whether it still holds it.
    auto result = run(handle->ensure({"codex", "grok"}));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_EQ(handle->id(), "s2");
    EXPECT_EQ(handle->brand(), "codex");
    auto closed = agents->calls(Op::close_session);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].session_id, "s1");
    EXPECT_TRUE(agents->calls(Op::holds).empty());
    EXPECT_EQ(opener->opens()[1].snapshot.session_id, "");
}

TEST_F(SessionHandle, EnsureKeepsASessionOfAnAllowedBrand) {
    open(opened_session("s1", "codex"));
    auto result = run(handle->ensure({"claude", "codex"}));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_TRUE(agents->calls(Op::close_session).empty());
}

TEST_F(SessionHandle, EnsureReturnsTheOpenersFailureAndStoresNothing) {
    auto thread = std::make_shared<FakeHistory>("", Replay{{Json{{"text", "a"}}}, 0});
    handle->read_thread(thread);
    open(opened_session("s1"));
    ASSERT_EQ(handle->replayed(), 1u);
    agents->release("s1");
    // This replay would count as 9, so the final check can tell the old count of 1 from one stored
    // too early. The count must change only once a session has been opened.
    handle->read_thread(std::make_shared<FakeHistory>("", Replay{{}, 9}));
    const SetupError failure = SetupError::make("signed_out", "Sign in to Claude Code.");
    opener->script_open(std::unexpected(failure));

    auto result = run(handle->ensure({}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), failure);
    // The lost session was already forgotten before the opener was asked, so after a failure the
    // handle is left without a session and not with the old id.
    EXPECT_EQ(handle->id(), "");
    EXPECT_EQ(handle->replayed(), 1u);
}

TEST_F(SessionHandle, EnsureWithoutAThreadOpensWithAnEmptyReplay) {
    open(opened_session("s1"));
    auto opens = opener->opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].replay, Replay{});
    EXPECT_EQ(handle->replayed(), 0u);
}

TEST_F(SessionHandle, EnsureStoresWhatWasOpened) {
    struct Case {
        const char* name;
        std::string configured_brand, opened_brand, cwd_kind, current_mode, applied_mode, card_key;
        std::optional<double> cost_seen;
        std::string want_cwd_kind, want_mode, want_wanted_mode, want_card_key;
    };
    // An empty folder kind becomes "scratch", and an empty card key keeps the earlier "VES-0". The
    // wanted mode survives only when the opened brand equals the configured one. A non-empty
    // applied mode beats the current one: the last row reports "default" but ends in
    // "acceptEdits".
    const std::vector<Case> cases = {
        {"empty kind is scratch", "claude", "claude", "", "default", "", "", std::nullopt, "scratch", "default", "plan", "VES-0"},
        {"another brand drops the chosen mode", "claude", "codex", "repo", "agent", "", "", std::nullopt, "repo", "agent", "",
         "VES-0"},
        {"an applied mode wins", "claude", "claude", "worktree", "default", "acceptEdits", "VES-7", 1.25, "worktree",
         "acceptEdits", "plan", "VES-7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = session::Session::make(agents, opener, "", "");
        h->with([&c](SessionState& s) noexcept {
            s.brand = c.configured_brand;
            s.wanted_mode = "plan";
            s.card_key = "VES-0";
            s.cost_seen = 9.0;
        });
        // Fills the slot beforehand to show that opening replaces a waiting preamble.
        // keep_preamble would not overwrite it, so ensure cannot store the new one under that
        // rule.
        h->keep_preamble("old preamble");
        Opened o = opened_session("s-" + c.opened_brand, c.opened_brand);
        o.model = "m";
        o.effort = "high";
        o.cwd = "/work/x";
        o.cwd_kind = c.cwd_kind;
        o.modes = {Json{{"id", "default"}}};
        o.current_mode = c.current_mode;
        o.applied_mode = c.applied_mode;
        o.preamble = "new preamble";
        o.card_key = c.card_key;
        o.cost_seen = c.cost_seen;
        o.worktree = Json{{"branch", "b"}};
        opener->script_open(o);
        auto result = run(h->ensure({}));
        ASSERT_TRUE(result.has_value());
        SessionState s = h->get();
        EXPECT_EQ(s.session_id, o.session_id);
        EXPECT_EQ(s.live_brand, c.opened_brand);
        EXPECT_EQ(s.brand, c.opened_brand);
        EXPECT_EQ(s.model, "m");
        EXPECT_EQ(s.effort, "high");
        EXPECT_EQ(s.cwd, "/work/x");
        EXPECT_EQ(s.cwd_kind, c.want_cwd_kind);
        EXPECT_EQ(s.modes, o.modes);
        EXPECT_EQ(s.mode, c.want_mode);
        EXPECT_EQ(s.wanted_mode, c.want_wanted_mode);
        EXPECT_EQ(s.preamble, "new preamble");
        EXPECT_EQ(s.card_key, c.want_card_key);
        EXPECT_EQ(s.worktree, o.worktree);
        // The cost is taken over even when absent: in the first two rows the earlier 9.0 must be
        // gone, unlike the card key, which an empty value leaves alone.
        EXPECT_EQ(s.cost_seen, c.cost_seen);
    }
}

TEST_F(SessionHandle, TwoConcurrentEnsuresOpenOnce) {
    agents->hold("s1");
    // The slow answer keeps the first open in progress while the other ensure arrives. The second
    // scripted session is there so that a wrong second open would succeed and show up in the count
    // of opens.
    opener->script_open(opened_session("s1"), std::chrono::milliseconds(200));
    opener->script_open(opened_session("s2"));
    auto first = rt::spawn(runtime, handle->ensure({}));
    auto second = rt::spawn(runtime, handle->ensure({}));
    auto a = block_on(runtime, first.join());
    auto b = block_on(runtime, second.join());
    // The outer value says that the task ended normally, the inner one that ensure itself
    // succeeded. Both must hold before the double dereference below.
    ASSERT_TRUE(a.has_value() && a->has_value());
    ASSERT_TRUE(b.has_value() && b->has_value());
    // Adds two booleans, so 1 means exactly one of them opened. Which one is left open, because
    // the order of the spawns does not settle which task runs first.
    EXPECT_EQ(**a + **b, 1) << "one opens, the other keeps what it opened";
    EXPECT_EQ(opener->opens().size(), 1u);
    EXPECT_EQ(handle->id(), "s1");
}

// ---- reset, set_folder, turn_done ---------------------------------------------------------------

TEST_F(SessionHandle, ResetWithoutASessionCallsNothing) {
    run(handle->reset());
    EXPECT_TRUE(agents->calls().empty());
}

TEST_F(SessionHandle, ResetClosesTheSessionItForgets) {
    open(opened_session("s1"));
    run(handle->reset());
    EXPECT_EQ(handle->id(), "");
    auto closed = agents->calls(Op::close_session);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].session_id, "s1");
}

TEST_F(SessionHandle, SetFolderResetsOnlyWhenTheFolderChangesUnderAnOpenSession) {
    // With no session open, the folder is stored and nothing is sent to the runtime. Below, naming
    // the same folder again keeps the open session, and a different one closes it.
    run(handle->set_folder("/a"));
    EXPECT_EQ(handle->get().folder, "/a");
    EXPECT_TRUE(agents->calls().empty());

    open(opened_session("s1"));
    run(handle->set_folder("/a"));
    EXPECT_EQ(handle->id(), "s1");
    EXPECT_TRUE(agents->calls(Op::close_session).empty());

    run(handle->set_folder("/b"));
    EXPECT_EQ(handle->get().folder, "/b");
    EXPECT_EQ(handle->id(), "");
    ASSERT_EQ(agents->calls(Op::close_session).size(), 1u);
    EXPECT_EQ(agents->calls(Op::close_session)[0].session_id, "s1");
}

TEST_F(SessionHandle, TurnDoneForgetsWithoutClosingWhenTheOpenerTookTheSession) {
    open(opened_session("s1"));
    // The scripted value is the opener's answer on whether it took the session over. It alone
    // decides about forgetting: the turn that ended well keeps "s1" here, and the one that did not
    // loses it below.
    opener->script_turn_done(false);
    run(handle->turn_done(true));
    EXPECT_EQ(handle->id(), "s1");
    opener->script_turn_done(true);
    run(handle->turn_done(false));
    EXPECT_EQ(handle->id(), "");
    // The session now belongs to the opener, so the handle drops its id without closing it; a
    // close here would end a session that somebody else has taken.
    EXPECT_TRUE(agents->calls(Op::close_session).empty());
    auto calls = opener->turn_dones();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].ended_well);
    EXPECT_FALSE(calls[1].ended_well);
    // The opener was given a snapshot from before the forget, so it can still see which session it
    // is taking.
    EXPECT_EQ(calls[1].snapshot.session_id, "s1");
}

// ---- prompt, steer, cancel, answers -------------------------------------------------------------

TEST_F(SessionHandle, PromptPassesTheIdTheConfigurationAndTheAnswer) {
    open(opened_session("s1", "codex"));
    // Changed after opening, so the key checked below must be built from the state at the time of
    // the prompt, and not from what the opener returned.
    handle->with([](SessionState& s) noexcept { session::set_agent_model(s, "gpt", "high"); });
    agents->answer_prompt(Json{{"stopReason", "end_turn"}});
    auto answer = run(handle->prompt("do it"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (Json{{"stopReason", "end_turn"}}));
    auto calls = agents->calls(Op::prompt);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].session_id, "s1");
    EXPECT_EQ(calls[0].text, "do it");
    EXPECT_EQ(calls[0].key, RuntimeKey::of("codex", "gpt", "high"));

    agents->answer_prompt(std::unexpected(std::string("agent exited")));
    EXPECT_EQ(run(handle->prompt("again")).error(), "agent exited");
}

TEST_F(SessionHandle, SteerGivesTheOutcomeText) {
    // Without a session, steering fails inside the handle and the runtime is not called. Cancel
    // behaves differently and passes an empty id on.
    EXPECT_EQ(run(handle->steer("x")).error(), "no session");
    EXPECT_TRUE(agents->calls().empty());

    open(opened_session("s1"));
    struct Case {
        std::expected<Json, std::string> answer;
        std::expected<std::string, std::string> want;
    };
    // Only an object whose "outcome" is a string gives a text. A number, a missing key, an array
    // or a bare string still counts as success, with an empty text, while a failure from the
    // runtime is passed on unchanged.
    const std::vector<Case> cases = {
        {Json{{"outcome", "queued"}}, "queued"},
        {Json{{"outcome", 3}}, ""},
        {Json::object(), ""},
        {Json::array({"outcome"}), ""},
        {Json("outcome"), ""},
        {std::unexpected(std::string("steering not supported")), std::unexpected(std::string("steering not supported"))},
    };
    for (const auto& c : cases) {
        agents->answer_steer(c.answer);
        EXPECT_EQ(run(handle->steer("look here")), c.want) << (c.answer ? c.answer->dump() : c.answer.error());
    }
    for (const auto& call : agents->calls(Op::steer)) {
        EXPECT_EQ(call.session_id, "s1");
        EXPECT_EQ(call.text, "look here");
    }
}

TEST_F(SessionHandle, CancelAndAnswersNameTheSessionAsHeld) {
    // The runtime refuses both cancels, yet cancel gives its caller no error to look at. The first
    // runs before any session exists and is still sent, with an empty id.
    agents->answer_cancel(std::unexpected(std::string("gone")));
    run(handle->cancel());
    open(opened_session("s1"));
    run(handle->cancel());
    auto cancels = agents->calls(Op::cancel);
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0].session_id, "");
    EXPECT_EQ(cancels[1].session_id, "s1");

    agents->answer_respond_permission(std::unexpected(std::string("unknown request")));
    EXPECT_EQ(run(handle->respond_permission("r1", std::nullopt)).error(), "unknown request");
    agents->answer_respond_permission({});
    EXPECT_TRUE(run(handle->respond_permission("r2", "allow")).has_value());
    auto permissions = agents->calls(Op::respond_permission);
    ASSERT_EQ(permissions.size(), 2u);
    EXPECT_EQ(permissions[0].text, "r1");
    // Answering without an option reaches the runtime as an absent option and not as an empty
    // string, so the two stay distinguishable.
    EXPECT_FALSE(permissions[0].option_id.has_value());
    EXPECT_EQ(permissions[1].session_id, "s1");
    EXPECT_EQ(permissions[1].option_id, "allow");

    agents->answer_respond_elicitation(std::unexpected(std::string("too late")));
    EXPECT_EQ(run(handle->respond_elicitation("e1", Json{{"action", "accept"}})).error(), "too late");
    auto elicitations = agents->calls(Op::respond_elicitation);
    ASSERT_EQ(elicitations.size(), 1u);
    EXPECT_EQ(elicitations[0].session_id, "s1");
    EXPECT_EQ(elicitations[0].text, "e1");
    EXPECT_EQ(elicitations[0].answer, (Json{{"action", "accept"}}));
}

// ---- modes and permission levels -----------------------------------------------------------------

TEST_F(SessionHandle, SetModeOfNoLevelOnlyStoresItWhenNothingIsToChange) {
    struct Case {
        const char* name;
        bool open;
        std::string mode_in_force;
    };
    // There are two reasons to send nothing: no session is open, or "plan" is already the mode in
    // force. In both, the choice is still stored and the level override ended.
    const std::vector<Case> cases = {{"no session", false, "default"}, {"already in force", true, "plan"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime_fake = std::make_shared<FakeSessionRuntime>();
        auto h = session::Session::make(runtime_fake, opener, "", "");
        h->with([&c](SessionState& s) noexcept {
            s.session_id = c.open ? "s1" : "";
            s.mode = c.mode_in_force;
            s.level_override = "autonomous";
        });
        EXPECT_TRUE(run(h->set_mode("plan")).has_value());
        EXPECT_EQ(h->get().wanted_mode, "plan");
        EXPECT_EQ(h->get().level_override, "");
        EXPECT_TRUE(runtime_fake->calls().empty());
    }
}

TEST_F(SessionHandle, SetModeOfNoLevelSetsItOnTheOpenSession) {
    Opened o = opened_session("s1");
    o.current_mode = "default";
    open(o);
    // A refused change leaves the mode in force at "default", but the wish for "plan" was stored
    // and stays. Because the two still differ, the second attempt below reaches the runtime again
    // instead of being skipped as already done.
    agents->answer_set_mode(std::unexpected(std::string("no such mode")));
    EXPECT_EQ(run(handle->set_mode("plan")).error(), "no such mode");
    EXPECT_EQ(handle->get().mode, "default");
    EXPECT_EQ(handle->get().wanted_mode, "plan");

    agents->answer_set_mode(Json::object());
    EXPECT_TRUE(run(handle->set_mode("plan")).has_value());
    EXPECT_EQ(handle->get().mode, "plan");
    auto calls = agents->calls(Op::set_mode);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].session_id, "s1");
    EXPECT_EQ(calls[1].text, "plan");
}

TEST_F(SessionHandle, SetModeOfAPolicyModeChoosesItsLevel) {
    Opened o = opened_session("s1", "claude");
    o.modes = {Json{{"id", "default"}}, Json{{"id", "acceptEdits"}}, Json{{"id", "bypassPermissions"}}};
    o.current_mode = "default";
    open(o);
    handle->with([](SessionState& s) noexcept {
        s.wanted_mode = "plan";
        s.level_override = "ask";
    });

    // For this brand "acceptEdits" is the mode of a permission level, so the request is handled as
    // a choice of that level. The wanted mode is therefore emptied and does not become
    // "acceptEdits", as it would for a mode like "plan".
    EXPECT_TRUE(run(handle->set_mode("acceptEdits")).has_value());
    SessionState s = handle->get();
    EXPECT_EQ(s.level, "accept_edits");
    EXPECT_EQ(s.wanted_mode, "");
    EXPECT_EQ(s.level_override, "");
    EXPECT_EQ(s.mode, "acceptEdits");
    auto calls = agents->calls(Op::set_mode);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "acceptEdits");
}

TEST_F(SessionHandle, SetPolicyIgnoresALevelTheBrandTableDoesNotList) {
    open(opened_session("s1"));
    handle->with([](SessionState& s) noexcept {
        s.wanted_mode = "plan";
        s.level_override = "autonomous";
    });
    // The whole state is compared, because an unknown level is reported as success. A partial
    // effect, such as ending the override or emptying the wanted mode, would otherwise go
    // unnoticed.
    const SessionState before = handle->get();
    EXPECT_TRUE(run(handle->set_policy("yolo")).has_value());
    EXPECT_EQ(handle->get(), before);
    EXPECT_TRUE(agents->calls(Op::set_mode).empty());
}

TEST_F(SessionHandle, SetPolicyAppliesTheLevelsModeOnlyWhenItChangesSomething) {
    struct Case {
        const char* name;
        std::string level, mode_in_force;
        std::vector<std::string> offered;
        std::optional<std::string> want_set;
    };
    // "autonomous" maps to "bypassPermissions" here. If the session does not offer that mode, the
    // next lower one, "acceptEdits", is used. In the last row the level's mode is already in
    // force, so no call is expected.
    const std::vector<Case> cases = {
        {"the level's own mode", "autonomous", "default", {"default", "acceptEdits", "bypassPermissions"}, "bypassPermissions"},
        {"a step down when not offered", "autonomous", "default", {"default", "acceptEdits"}, "acceptEdits"},
        {"already in force", "accept_edits", "acceptEdits", {"default", "acceptEdits"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime_fake = std::make_shared<FakeSessionRuntime>();
        auto h = session::Session::make(runtime_fake, opener, "", "");
        h->with([&c](SessionState& s) noexcept {
            s.session_id = "s1";
            s.brand = "claude";
            s.mode = c.mode_in_force;
            for (const auto& id : c.offered) s.modes.push_back(Json{{"id", id}});
        });
        EXPECT_TRUE(run(h->set_policy(c.level)).has_value());
        // The level is stored as asked even when the mode had to step down, so in the second row
        // level and mode deliberately do not match.
        EXPECT_EQ(h->get().level, c.level);
        auto calls = runtime_fake->calls(Op::set_mode);
        if (!c.want_set) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].text, *c.want_set);
        EXPECT_EQ(h->get().mode, *c.want_set);
    }
}

TEST_F(SessionHandle, SetPolicyWithoutASessionOnlyStoresTheLevel) {
    handle->with([](SessionState& s) noexcept { s.brand = "claude"; });
    EXPECT_TRUE(run(handle->set_policy("autonomous")).has_value());
    EXPECT_EQ(handle->level(), "autonomous");
    EXPECT_TRUE(agents->calls().empty());
}

}  // namespace
