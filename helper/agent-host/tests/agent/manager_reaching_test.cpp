// Reaching sessions on fake adapters: reopening parked and stale sessions by loading or anew,
// the aliases of sessions reopened anew, putting a reopened session back in its mode, mode
// changes, and a session dropped while it was being reopened.
#include <chrono>
#include <string>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>

#include "agent-host/src/agent/records.hpp"
#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;
using agent::Json;
using agent::RuntimeKey;
using vesparol_agent_host::manager_testing::init_result;
using vesparol_agent_host::manager_testing::script_with;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::wait_until;

constexpr std::string_view kGone = "unknown agent session - open the chat again";

// With this answer to "initialize" a parked session is reopened through "session/load"; the plain
// init_result() makes no such offer, and a parked session is then dropped.
Json loading_init() { return init_result({{"loadSession", true}}); }

// The params of a "session/update" chunk for `session`.
Json chunk(const std::string& session, const std::string& text) {
    // The method is kept beside the params because a script's "notify" list is given whole
    // messages.
    return Json{{"method", "session/update"},
                {"params",
                 {{"sessionId", session},
                  {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

const Json kModes = Json::parse(R"({"currentModeId":"ask","availableModes":[{"id":"ask"},{"id":"code"},{"id":"plan"}]})");

// Only the current mode differs from kModes. The given mode isn't checked against availableModes,
// so a test has to pass "ask", "code" or "plan" itself.
Json modes_in(const std::string& mode) {
    Json modes = kModes;
    modes["currentModeId"] = mode;
    return modes;
}

// Runs the manager's coroutines to their end on runtime_, so a test reads as a plain sequence. The
// tests tell a session's state from its record: generation 0 means parked, while the generation of
// the running adapter means open there. Reaching a session moves it from the first state to the
// second, or drops its record when that can't be done.
class Reaching : public vesparol_agent_host::manager_testing::SessionsFixture {
protected:
    std::expected<agent::AgentManager::Reached, std::string> reach(const std::string& id) {
        return block_on(runtime_, manager().current_session(id));
    }
    // A limit of zero leaves no room for an idle live session. The records stay, with generation
    // 0, which is the starting point for the reopening tests.
    void park_all() { block_on(runtime_, manager().trim_live(0)); }
    // The updates that reached the event channel so far, waiting `quiet` for late ones.
    std::vector<Json> updates(std::chrono::milliseconds quiet) {
        std::vector<Json> out;
        // Each event starts the quiet time again, so this ends only after a full `quiet` without
        // one, or when the channel gives nothing more. With 300ms and an event at 200ms, the wait
        // lasts until 500ms. Updates are returned, Closed events are counted in closed_seen_, and
        // other kinds are taken off the channel and discarded.
        for (;;) {
            auto event = block_on(runtime_, rt::timeout(quiet, channel_.second.receive()));
            if (!event || !*event) return out;
            if (auto* update = std::get_if<agent::AgentEvent::Update>(&(*event)->kind)) out.push_back(update->params);
            if (std::holds_alternative<agent::AgentEvent::Closed>((*event)->kind)) ++closed_seen_;
        }
    }
};

// Follows one session through opening, parking and loading. The adapter replays a chunk during the
// load, as it would an old conversation, and the manager has to swallow it because the chat
// already shows that history.
TEST_F(Reaching, AParkedSessionIsLoadedUnderItsOldIdWithoutItsHistoryReachingTheChat) {
    auto& codex = fake("codex-acp", script_with({{"initialize", {{"result", loading_init()}}},
                                                 {"session/new", {{"result", {{"sessionId", "s1"}, {"models", {{"m", 1}}}}}}},
                                                 {"session/load", {{"notify", Json::array({chunk("s1", "replayed")})}}}}));
    auto id = open_id(codex_);
    ASSERT_EQ(id, "s1");
    EXPECT_TRUE(record(id).can_load);
    park_all();
    ASSERT_EQ(record(id).generation, 0u);

    auto reached = reach(id);
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_EQ(reached->live_id, "s1");
    auto loads = requests(codex, "session/load");
    ASSERT_EQ(loads.size(), 1u);
    Json expected = requests(codex, "session/new")[0];
    // Adding the key to the copied params puts it last. The comparison below is of dumped text, so
    // the order of the keys counts as well as their values.
    expected["sessionId"] = "s1";
    EXPECT_EQ(loads[0].dump(), expected.dump()) << "the opening's params with the old id last";
    EXPECT_TRUE(updates(300ms).empty()) << "the replayed history stays out of the chat";

    auto stored = record(id);
    EXPECT_EQ(stored.live_id, "s1");
    // The scripted load gives no models, so what "session/new" reported has to survive the reload.
    EXPECT_EQ(stored.models, Json::parse(R"({"m":1})"));
    EXPECT_EQ(stored.generation, generation_of(codex_));
    EXPECT_TRUE(manager().aliases().empty());

    // Open and of the running adapter: nothing is sent, the record's last use stays.
    auto lines = codex.received_lines().size();
    // The clock moves so that a last_used written again by the second reach would differ from the
    // stored one.
    advance(5s);
    ASSERT_TRUE(reach(id));
    EXPECT_EQ(codex.received_lines().size(), lines);
    EXPECT_EQ(record(id).last_used, stored.last_used);
}

// The load fails each time, so each reach falls back to "session/new", whose "calls" are answered
// in turn: s1 for the opening, then s2, s3 and s1 again. The chat keeps using s1 throughout; only
// live_id follows the adapter, and the aliases lead s2 and s3 back to s1.
TEST_F(Reaching, AFailedLoadOpensAnewAndEveryNewIdIsAnAliasOfTheSession) {
    auto& codex = fake("codex-acp",
                       script_with({{"initialize", {{"result", loading_init()}}},
                                    {"session/load", {{"error", {{"code", -32000}, {"message", "gone"}}}}},
                                    {"session/new", {{"calls", Json::array({{{"result", {{"sessionId", "s1"}, {"models", "first"}}}},
                                                                            {{"result", {{"sessionId", "s2"}, {"models", {{"m", 2}}}}}},
                                                                            {{"result", {{"sessionId", "s3"}}}},
                                                                            {{"result", {{"sessionId", "s1"}}}}})}}}}));
    auto id = open_id(codex_);
    park_all();
    auto reached = reach(id);
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_EQ(reached->live_id, "s2");
    auto news = requests(codex, "session/new");
    ASSERT_EQ(news.size(), 2u);
    EXPECT_EQ(news[1].dump(), news[0].dump()) << "the same params, without the old id";
    EXPECT_EQ(record(id).models, Json::parse(R"({"m":2})"));

    park_all();
    ASSERT_TRUE(reach(id));
    EXPECT_EQ(record(id).live_id, "s3");
    // Opening anew takes the models from the new answer, even when it has none. The third answer
    // names only s3, so the {"m":2} of s2 must not linger.
    EXPECT_TRUE(record(id).models.is_null());
    EXPECT_EQ(manager().aliases(), (std::map<std::string, std::string>{{"s2", "s1"}, {"s3", "s1"}}));

    // An answer that repeats the session's own id adds no alias.
    park_all();
    ASSERT_TRUE(reach(id));
    EXPECT_EQ(record(id).live_id, "s1");
    EXPECT_EQ(manager().aliases().size(), 2u);
}

// Only the boolean true counts as an offer to load. A missing value, the string "true", the number
// 1 and false all lead to the same end: the record goes and the caller is told to open the chat
// again, rather than being handed an empty session under the old id.
TEST_F(Reaching, ARecordOfAnAdapterThatDoesNotLoadIsDroppedInsteadOfReopenedBlank) {
    for (Json offer : {Json(), Json("true"), Json(1), Json(false)}) {
        auto& codex = fake("codex-acp-" + std::to_string(fakes_.size()));
        Json init = offer.is_null() ? init_result() : init_result({{"loadSession", offer}});
        codex.set_script(script_with({{"initialize", {{"result", init}}}}));
        // Each round has its own fake, so the name codex-acp is pointed at the new one. The
        // lookup's cache must be cleared and the manager restarted as well, or the round could
        // still run against the program or adapter of the one before.
        fs::remove(search_.path() / "codex-acp");
        fs::create_symlink(codex.program(), search_.path() / "codex-acp");
        lookup_.programs()->clear_cache();
        restart_manager();

        auto prompted = open_id(codex_);
        park_all();
        auto reached = reach(prompted);
        ASSERT_FALSE(reached) << offer.dump();
        EXPECT_EQ(reached.error(), kGone) << offer.dump();
        EXPECT_FALSE(has_record(prompted)) << offer.dump();
        EXPECT_TRUE(requests(codex, "session/load").empty()) << offer.dump();
        // The one request is the opening itself; no blank session was made in place of the lost
        // one.
        EXPECT_EQ(requests(codex, "session/new").size(), 1u) << offer.dump();
    }
}

// Four idle sessions may be live at once, and a busy one doesn't count among them. The clock moves
// between openings so that the idle times differ and the choice of which to park is certain.
TEST_F(Reaching, RevivingAParkedSessionMakesRoomAmongTheLiveOnes) {
    auto& codex = fake("codex-acp", script_with({{"initialize", {{"result", loading_init()}}}}));
    auto revived = open_id(codex_);
    park_all();
    std::vector<std::string> live;
    for (int i = 0; i < 4; ++i) {
        advance(1s);
        live.push_back(open_id(codex_));
    }
    auto busy = open_id(codex_);  // parks live[0]
    // Being busy takes it out of the count. Otherwise opening live[4] would already park live[1],
    // and the reopening would park live[2], which is expected to stay live.
    block_on(runtime_, manager().mark_busy(busy, true));
    EXPECT_EQ(record(live[0]).generation, 0u);
    advance(1s);
    live.push_back(open_id(codex_));  // four live idle ones beside the busy one
    ASSERT_TRUE(reach(revived));
    EXPECT_EQ(record(live[1]).generation, 0u) << "the longest-idle of the other live ones";
    for (const auto& id : {live[2], live[3], live[4], busy, revived}) EXPECT_NE(record(id).generation, 0u) << id;
    (void)codex;
}

// live_session only looks: it reports a stopped adapter and leaves it stopped. current_session is
// for using the session, so it starts the adapter a second time and loads the session there.
TEST_F(Reaching, AnExitedAdapterIsNotRestartedToLookButIsToUseTheSession) {
    auto& codex = fake("codex-acp", script_with({{"initialize", {{"result", loading_init()}}}}));
    auto id = open_id(codex_);
    ::kill(codex.starts().back()["pid"].get<pid_t>(), SIGKILL);
    // The manager notices the exit on its own time. Until the runtime has left its status,
    // live_session could still find the adapter and answer with success.
    ASSERT_TRUE(wait_until([&] { return !manager().status()["runtimes"].empty() ? false : true; }));
    auto live = block_on(runtime_, manager().live_session(id));
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error(), "agent is not running");
    EXPECT_EQ(block_on(runtime_, manager().live_session("nobody")).error(), "unknown agent session");
    EXPECT_EQ(codex.starts().size(), 1u);

    auto reached = reach(id);
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_EQ(codex.starts().size(), 2u);
    EXPECT_EQ(requests(codex, "session/load").size(), 1u);
    EXPECT_EQ(record(id).generation, generation_of(codex_));
}

// Having no record to recover counts as success, not as an error, and the adapter hears nothing of
// it.
TEST_F(Reaching, RecoveringAnUnknownSessionSendsNothing) {
    auto& codex = fake("codex-acp", script_with({{"initialize", {{"result", loading_init()}}}}));
    ASSERT_TRUE(ensure(codex_));
    auto lines = codex.received_lines().size();
    // The manager and the key are taken by value because a coroutine keeps its parameters in its
    // own frame, where they last across each co_await. Captures would live in the lambda object
    // instead.
    auto recover = [](std::shared_ptr<agent::AgentManager> manager, RuntimeKey key) -> rt::Task<std::expected<void, std::string>> {
        auto lock = co_await manager->lock_state();
        // The state lock is moved into the call, so this coroutine no longer holds it while it
        // waits for the recovery.
        auto recovering = manager->recover_session(std::move(lock), "nobody", key);
        auto recovered = co_await std::move(recovering);
        co_return recovered.result;
    };
    EXPECT_TRUE(block_on(runtime_, recover(manager_, codex_)));
    EXPECT_EQ(codex.received_lines().size(), lines);
}

// The script holds the answer to "session/load", which leaves the reopening of a half done while b
// is prompted and a is closed. When the answer comes, the record is gone: the caller gets an
// error, and the session the adapter has just loaded must be closed or it would stay open with
// nobody using it.
TEST_F(Reaching, ASessionClosedWhileItIsLoadedHasItsNewAdapterSessionClosed) {
    auto& codex = fake("codex-acp", script_with({{"initialize", {{"result", loading_init()}}},
                                                 {"session/load", {{"hold", "load"}}}}));
    auto a = open_id(codex_);
    park_all();
    auto b = open_id(codex_);
    auto reopening = rt::spawn(runtime_, manager().current_session(a));
    // The close below has to fall within the load, so the test goes on only once the adapter has
    // received the request and is holding it.
    ASSERT_TRUE(codex.wait_until([&] { return codex.held().size() == 1; }));

    // Other sessions' work goes on meanwhile, and so does closing the one being loaded.
    auto prompt = rt::spawn(runtime_, manager().prompt_once(b, "hello"));
    // The prompt for b can finish only if the manager doesn't keep its state locked while it waits
    // for the load.
    EXPECT_TRUE(wait_until([&] { return prompt.is_finished(); }, 5s));
    EXPECT_FALSE(reopening.is_finished());
    block_on(runtime_, manager().close_session(a));
    EXPECT_FALSE(has_record(a));
    codex.release("load");
    auto reached = block_on(runtime_, reopening.join());
    ASSERT_TRUE(reached);
    // The outer result says that the spawned task ran to its end, the inner one whether the
    // session was reached.
    ASSERT_FALSE(*reached);
    EXPECT_EQ(reached->error(), kGone);
    // Once when it was parked, once more after the adapter loaded it again.
    ASSERT_TRUE(codex.wait_until([&] { return closed_ids(codex) == std::vector<std::string>{a, a}; }))
        << "the session the adapter loaded is closed again";
    auto answered = block_on(runtime_, prompt.join());
    ASSERT_TRUE(answered && *answered);
}

// ---- Modes ----

TEST_F(Reaching, ModesTheAgentDidNotReportAreOnlyRecorded) {
    fake("agent", script_with(Json::object()));
    auto& codex = fake("codex-acp", script_with(Json::object()));
    auto cursor = open_id(RuntimeKey::of("cursor", "", ""));
    auto answer = block_on(runtime_, manager().set_mode(cursor, "plan"));
    ASSERT_TRUE(answer);
    // An empty object stands in for the agent's answer, so the caller sees the same success as
    // with an agent that has nothing to add.
    EXPECT_EQ(*answer, Json::object());
    EXPECT_EQ(agent::current_mode(record(cursor).modes), "plan");

    auto plain = open_id(codex_);
    EXPECT_EQ(*block_on(runtime_, manager().set_mode(plain, "x")), Json::object());
    // Without modes in the record there is nothing to record the change in: the call succeeds, but
    // "x" is kept nowhere.
    EXPECT_TRUE(record(plain).modes.is_null());
    EXPECT_TRUE(requests(codex, "session/set_mode").empty());

    // The helper leaves null alone rather than making an object that holds just a current mode.
    Json nothing;
    agent::set_current_mode(nothing, "x");
    EXPECT_TRUE(nothing.is_null());
}

// The record changes only after the agent agrees: "code" is accepted and stored, "plan" is refused
// with error 5 and "code" stays. The load then answers "ask", so a change on the parked session
// takes two requests, one to restore "code" and one for the new mode.
TEST_F(Reaching, AModeChangeReachesTheAgentAndARefusalKeepsTheMode) {
    auto& codex = fake("codex-acp",
                       script_with({{"initialize", {{"result", loading_init()}}},
                                    {"session/new", {{"result", {{"sessionId", "s1"}, {"modes", kModes}}}}},
                                    {"session/set_mode", {{"calls", Json::array({Json::object(),
                                                                                 {{"error", {{"code", 5}, {"message", "no"}}}},
                                                                                 Json::object()})}}},
                                    {"session/load", {{"result", {{"modes", modes_in("ask")}}}}}}));
    auto id = open_id(codex_);
    ASSERT_TRUE(record(id).agent_modes);
    ASSERT_TRUE(block_on(runtime_, manager().set_mode(id, "code")));
    EXPECT_EQ(agent::current_mode(record(id).modes), "code");
    auto refused = block_on(runtime_, manager().set_mode(id, "plan"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "agent error 5: no");
    EXPECT_EQ(agent::current_mode(record(id).modes), "code");

    // Parked, then asked for another mode: reopened in "code" first, then switched.
    park_all();
    ASSERT_TRUE(block_on(runtime_, manager().set_mode(id, "plan")));
    auto sent = requests(codex, "session/set_mode");
    // In order: "code", the refused "plan", "code" again on reopening, and "plan".
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].dump(), R"({"sessionId":"s1","modeId":"code"})");
    EXPECT_EQ(sent[3].dump(), R"({"sessionId":"s1","modeId":"plan"})");
    EXPECT_EQ(agent::current_mode(record(id).modes), "plan");
    EXPECT_EQ(block_on(runtime_, manager().set_mode("nobody", "plan")).error(), kGone);
}

TEST_F(Reaching, PuttingAReopenedSessionBackInItsMode) {
    // One way a reload can go for a session recorded in "code". load_answer is what "session/load"
    // returns and refuse makes the agent reject "session/set_mode"; the rest is expected: the
    // number of mode requests, the recorded mode afterwards, and whether the chat is told of a
    // change.
    struct Case {
        const char* name;
        Json load_answer;
        bool refuse;
        std::size_t mode_requests;
        std::string mode_after;
        bool event;
    };
    // A request is sent unless the load reports "code" already. After a refusal the record follows
    // what the agent reported: with "ask" it becomes "ask" and the chat is told, but with no mode
    // reported there is nothing to follow, so "code" stays and no event is sent.
    const std::vector<Case> cases = {
        {"already in it", {{"modes", modes_in("code")}}, false, 0, "code", false},
        {"put back", {{"modes", modes_in("ask")}}, false, 1, "code", false},
        {"refused", {{"modes", modes_in("ask")}}, true, 1, "ask", true},
        {"refused, no mode reported", Json::object(), true, 1, "code", false},
    };
    for (const auto& c : cases) {
        Json set_mode = c.refuse ? Json{{"error", {{"code", 9}, {"message", "not now"}}}} : Json::object();
        auto& codex = fake("codex-acp-" + std::to_string(fakes_.size()));
        codex.set_script(script_with({{"initialize", {{"result", loading_init()}}},
                                      {"session/new", {{"result", {{"sessionId", "s1"}, {"modes", modes_in("code")}}}}},
                                      {"session/set_mode", set_mode},
                                      {"session/load", {{"result", c.load_answer}}}}));
        fs::remove(search_.path() / "codex-acp");
        fs::create_symlink(codex.program(), search_.path() / "codex-acp");
        lookup_.programs()->clear_cache();
        restart_manager();
        // Empties the channel of events left from the round before, which would otherwise be
        // counted among this one's.
        updates(10ms);

        auto id = open_id(codex_);
        park_all();
        // Taken after the parking, so that the one extra line expected for a refusal can come only
        // from the reopening.
        auto lines_before = agent_lines().size();
        ASSERT_TRUE(reach(id)) << c.name;
        EXPECT_EQ(requests(codex, "session/set_mode").size(), c.mode_requests) << c.name;
        EXPECT_EQ(agent::current_mode(record(id).modes), c.mode_after) << c.name;
        auto lines = agent_lines();
        auto events = updates(200ms);
        if (c.refuse) {
            ASSERT_EQ(lines.size(), lines_before + 1) << c.name;
            EXPECT_EQ(lines.back(), "[vesparol agent] could not put session s1 back in code mode: agent error 9: not now");
        }
        if (c.event) {
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0].dump(),
                      R"({"sessionId":"s1","update":{"sessionUpdate":"current_mode_update","currentModeId":"ask"}})");
        } else {
            EXPECT_TRUE(events.empty()) << c.name;
        }
    }
}

}  // namespace
