// Opening a session through the opener: which agent, brand and model, the overlap of the
// adapter's start with the preamble, how failures read, the session's facts and mode, the
// text in front of the first prompt, and which opens leave a warm lane behind.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent-host/src/stream.hpp"
#include "agent-host/src/stream/prompt.hpp"
#include "agent-host/tests/setup/opener_fixture.hpp"

namespace vesparol_agent_host::manager_testing {
namespace {

// A "session/new" answer with modes and models of the agent's own.
Json new_session_with_modes(std::string id = "sess-1") {
    // The current mode is "agent" and two others are offered, so an open that wants "read-only"
    // has a change to make and one that wants "agent" has none. Tests below rely on both cases.
    return {{"result",
             {{"sessionId", std::move(id)},
              {"modes",
               {{"availableModes",
                 Json::array({{{"id", "read-only"}, {"name", "Read only"}},
                              {{"id", "agent"}, {"name", "Agent"}},
                              {{"id", "agent-full-access"}, {"name", "Full"}}})},
                {"currentModeId", "agent"}}},
              {"models",
               {{"availableModels",
                 Json::array({{{"modelId", "gpt-5"}, {"name", "GPT-5"}}, {{"modelId", "gpt-5-mini"}, {"name", "mini"}}})},
                {"currentModelId", "gpt-5"}}}}}};
}

// Adds nothing to the fixture and only gives the suite its name. gtest builds a new fixture object
// for each TEST_F, which is why a test can count requests and lanes from zero.
class Opener : public OpenerFixture {};

TEST_F(Opener, AnEmptyAgentIdAsksNothing) {
    auto snapshot = chat();
    snapshot.agent_id = "";
    auto opened = open(snapshot);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), session::SetupError::make("no_identity", "no agent identity"));
    // The empty id is turned down before the first request, so not even the agent list is asked
    // for.
    EXPECT_TRUE(ws_.requests().empty());
}

TEST_F(Opener, AnAgentListWithoutTheAgentRefusesIt) {
    // Three shapes without a usable entry: no "agents" member, a text where the list belongs, and
    // a list whose entries have a numeric id, no id, or another agent's id. A name of "a1" does
    // not stand in for the id, and a wrongly typed id has to be passed over instead of ending the
    // open in an exception.
    const Json lists[] = {
        Json::object(),
        {{"agents", "a1"}},
        {{"agents", Json::array({{{"id", 1}}, {{"name", "a1"}}, {{"id", "a9"}}})}},
    };
    for (const auto& list : lists) {
        // A scripted answer serves one request, so every round queues its own list before it
        // opens.
        ws_.script("GET", std::string(kAgentsPath), Answer::json(list));
        auto opened = open(chat());
        ASSERT_FALSE(opened) << list.dump();
        EXPECT_EQ(opened.error(), session::SetupError::make("setup", "this agent is not one of yours")) << list.dump();
    }
    // A list that cannot be fetched shares the code "setup" with a list that lacks the agent. The
    // message alone tells them apart: it has a fixed start and ends with the status.
    ws_.script("GET", std::string(kAgentsPath), vesparol_testkit::detail_answer(500, "down"));
    auto opened = open(chat());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "setup");
    EXPECT_TRUE(opened.error().message.starts_with("agent list failed: ")) << opened.error().message;
    EXPECT_TRUE(opened.error().message.ends_with("(500)")) << opened.error().message;
}

TEST_F(Opener, TheBrandFollowsTheAgentTheSnapshotAndTheLinkedTools) {
    // The preamble fails, so the open ends there with the runtime it would have run.
    ws_.script_default("POST", std::string(kPreamblePath), vesparol_testkit::detail_answer(500, "later"));
    // The two flags say which tools are linked on the computer. want_model has two uses: the
    // expected model, or the whole text of the refusal where want_brand is empty.
    struct Case {
        std::string name;
        Json agent;
        std::string brand, model;
        bool claude, codex;
        std::string want_brand, want_model;  // empty want_brand: refused as unlinked with want_model
    };
    // A configured brand that the agent's list allows is kept if it is linked; after it come the
    // agent's preferred brand and then the first of the list. "grok" is not in {"claude",
    // "codex"}, so it becomes codex when "agent_acp_brand" says so and claude otherwise. The model
    // is then resolved for the brand that was chosen: "x" turns into "fable" for Claude and into
    // an empty model for Codex, which has no live models yet.
    const Case cases[] = {
        {"configured brand allowed", {{"agent_acp_brands", {"codex", "claude"}}}, "claude", "opus", true, true, "claude", "opus"},
        {"preferred brand of the agent", {{"agent_acp_brands", {"claude", "codex"}}, {"agent_acp_brand", "codex"}}, "grok", "x", true, true, "codex", ""},
        {"first of the list", {{"agent_acp_brands", {"claude", "codex"}}}, "grok", "x", true, true, "claude", "fable"},
        {"no list, no brand", Json::object(), "", "", true, false, "claude", "fable"},
        {"no list, configured", Json::object(), "codex", "", false, true, "codex", ""},
        {"an unknown brand runs on Claude's link", Json::object(), "zed", "", true, false, "zed", ""},
        {"an unknown brand without Claude", Json::object(), "zed", "", false, true, "", "zed is not linked on this computer"},
        {"only Claude linked", {{"agent_acp_brands", {"codex", "claude"}}}, "codex", "gpt-5", true, false, "claude", "fable"},
        {"neither linked", {{"agent_acp_brands", {"codex", "claude"}}}, "codex", "", false, false, "", "codex is not linked on this computer"},
    };
    for (const auto& c : cases) {
        // Requests of earlier rounds would stay in the record, and the check for exactly one
        // preamble request would fail from the second round on.
        ws_.clear_requests();
        Json agent = c.agent;
        agent["id"] = "a1";
        agents(Json::array({agent}));
        link(c.claude, c.codex);
        auto snapshot = chat();
        snapshot.brand = c.brand;
        snapshot.model = c.model;
        snapshot.effort = "high";
        auto opened = open(snapshot);
        ASSERT_FALSE(opened) << c.name;
        if (c.want_brand.empty()) {
            EXPECT_EQ(opened.error(), session::SetupError::make("unlinked", c.want_model)) << c.name;
            // A missing link is noticed before the preamble is asked for, so a session that cannot
            // run costs the workspace no preamble.
            EXPECT_TRUE(ws_.requests("POST", kPreamblePath).empty()) << c.name;
            continue;
        }
        auto asked = bodies("POST", kPreamblePath);
        ASSERT_EQ(asked.size(), 1u) << c.name;
        const Json& runtime = asked[0]["runtime"];
        EXPECT_EQ(runtime["brand"], c.want_brand) << c.name;
        EXPECT_EQ(runtime["model"], c.want_model) << c.name;
        // The effort belongs to the configured brand and is dropped when another one runs. With
        // only Claude linked, codex at "high" goes out as claude with an empty effort.
        EXPECT_EQ(runtime["effort"], c.want_brand == c.brand ? "high" : "") << c.name;
        EXPECT_EQ(runtime["computer"], "studio") << c.name;
    }
}

TEST_F(Opener, ResolvesTheModelAmongTheBrandsCandidates) {
    struct Case {
        std::string brand, wanted, model;
    };
    // Codex has no candidates until an open has reported its live models, so even "gpt-5" resolves
    // to an empty model here. For Claude a model that is missing or not among its own falls back
    // to "fable", and a brand nobody knows gives an empty model.
    const Case cases[] = {
        {"codex", "", ""},       {"codex", "gpt-5", ""},      {"claude", "opus", "opus"},
        {"claude", "", "fable"}, {"claude", "gpt-5", "fable"}, {"nobody", "x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(opener_->resolve_model(c.brand, c.wanted), c.model) << c.brand << "/" << c.wanted;
}

TEST_F(Opener, IdentityAndBoardFailuresAreSetupErrorsAndAnEmptyBoardAsksNothing) {
    // The opens further down that get past identity and board end at this failure, so the test
    // needs no adapter.
    ws_.script_default("POST", std::string(kPreamblePath), vesparol_testkit::detail_answer(500, "later"));
    ws_.script("GET", "/v1/users/me", vesparol_testkit::detail_answer(403, "this agent was switched off"));
    auto refused = open(chat());
    ASSERT_FALSE(refused);
    // The workspace's detail is passed on as it came, without a status behind it, unlike the
    // "(500)" that a failed preamble carries.
    EXPECT_EQ(refused.error(), session::SetupError::make("setup", "this agent was switched off"));

    ws_.script("POST", "/v1/boards/*/agents", vesparol_testkit::detail_answer(404, "no such board"));
    auto unjoined = open(chat());
    ASSERT_FALSE(unjoined);
    EXPECT_EQ(unjoined.error().code, "setup");
    EXPECT_TRUE(ws_.requests("POST", kPreamblePath).empty());

    // A board joined once is not asked again by this opener; no board, no request.
    open(chat());
    open(chat());
    auto snapshot = chat();
    snapshot.board_id = "";
    open(snapshot);
    // The two requests are the join refused with 404 and the one that succeeded after it. A failed
    // join is not remembered, a good one is, so the following open adds none. The first open of
    // the test adds none either, because it ended at the identity.
    EXPECT_EQ(ws_.requests("POST", "/v1/boards/b1/agents").size(), 2u);
    // The same count over every board shows that the open with an empty board id did not ask under
    // some other path.
    EXPECT_EQ(ws_.requests("POST", "/v1/boards/*/agents").size(), 2u);
}

TEST_F(Opener, TheAdapterStartsWhileThePreambleIsAskedFor) {
    // Each side waits for the other: the adapter's handshake is held until the preamble is
    // asked for, and the preamble is answered only once the handshake has begun. An opener
    // that did one after the other would leave the first waiting in vain.
    auto& codex = fake("codex-acp", script_with({{"initialize", {{"hold", "init"}, {"result", init_result()}}}}));
    std::atomic<bool> both_at_once{false};
    ws_.script_default("POST", std::string(kPreamblePath), [&](const vesparol_testkit::Recorded&) {
        // The wait is bounded: if the handshake has not begun after ten seconds it gives up, the
        // preamble is still answered, and the failure shows at the flag instead of as a test that
        // hangs.
        both_at_once = codex.wait_until([&] { return !codex.held().empty(); }, 10s);
        codex.release("init");
        return Answer::json({{"preamble", "PRE"}});
    });
    auto opened = open(chat());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(both_at_once) << "the adapter was not asked to start while the preamble was awaited";
}

TEST_F(Opener, FailuresReadAsTheirClasses) {
    // No adapter for codex is found: the connect fails too, but the preamble's failure wins.
    ws_.script("POST", std::string(kPreamblePath), vesparol_testkit::detail_answer(500, "preamble down"));
    auto both = open(chat());
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), session::SetupError::make("setup", "preamble down (500)"));

    auto connect_alone = open(chat());
    // The same connect, made directly on the manager, supplies the text to expect, so the check
    // does not depend on how the manager words a missing adapter.
    auto direct = block_on(runtime_, manager_->connect(RuntimeKey::of("codex", "", "")));
    ASSERT_FALSE(direct);
    ASSERT_FALSE(connect_alone);
    EXPECT_EQ(connect_alone.error(), session::SetupError::make("setup", direct.error()));

    // From here on an adapter is found and the failure moves to session/new. An answer that asks
    // for authentication gets the code "signed_out" instead of "setup", and the brand is put in
    // front of the agent's error.
    auto& codex = fake("codex-acp", script_with({{"session/new",
                                                  {{"error", {{"code", -32000}, {"message", "Authentication required"}}}}}}));
    auto signed_out = open(chat());
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().code, "signed_out");
    EXPECT_TRUE(signed_out.error().message.starts_with("codex: agent error -32000")) << signed_out.error().message;
    // The refusal is final for this open: session/new is not tried a second time.
    EXPECT_EQ(requests(codex, "session/new").size(), 1u);

    // A default answer holds for all further requests, so a second try at the tools would meet the
    // 503 as well.
    ws_.script_default("POST", "/mcp", Answer::empty(503));
    auto unreachable = open(chat());
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().code, "tools_unreachable");
    EXPECT_EQ(unreachable.error().message, "vesparol tools unreachable: the workspace answered 503");
    // The pattern also accepts other capitals and another reason after the colon, so a caller that
    // matches on it does not depend on the exact text checked above.
    EXPECT_TRUE(re2::RE2::PartialMatch("Vesparol Tools Unreachable: no connection", stream::TOOLS_UNREACHABLE()));
}

TEST_F(Opener, TheSessionsFactsComeFromItsDescriptionAndTheModeIsApplied) {
    auto& codex = fake("codex-acp", script_with({{"session/new", new_session_with_modes()}}));
    // An empty level stands for "ask", which is Codex's "read-only", offered and not current.
    auto opened = open(chat());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->brand, "codex");
    EXPECT_EQ(opened->modes.size(), 3u);
    // current_mode repeats what the session's description said and is not updated by the change
    // that follows; applied_mode holds the mode the opener set.
    EXPECT_EQ(opened->current_mode, "agent");
    EXPECT_EQ(opened->applied_mode, "read-only");
    EXPECT_EQ(opened->cwd_kind, "scratch");
    EXPECT_TRUE(opened->worktree.is_null());
    EXPECT_EQ(opened->cost_seen, std::nullopt);
    EXPECT_EQ(opened->preamble, "PRE");
    auto set = requests(codex, "session/set_mode");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0]["modeId"], "read-only");
    // A successful open records the agent's own models under its brand, which widens the
    // candidates: "gpt-5-mini" now resolves to itself, where a new opener would give Codex an
    // empty model.
    EXPECT_EQ(opener_->models_live()["codex"], (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));
    EXPECT_EQ(opener_->resolve_model("codex", "gpt-5-mini"), "gpt-5-mini");

    // The wanted mode of the same brand, when offered, wins over the level; equal to the
    // current one it is not set again.
    auto snapshot = chat();
    snapshot.wanted_mode = "agent";
    snapshot.level = "autonomous";
    auto again = open(snapshot);
    ASSERT_TRUE(again) << again.error().message;
    // Empty means that nothing was set, here because "agent" is already current. The count below
    // still shows the one request of the first open.
    EXPECT_EQ(again->applied_mode, "");
    EXPECT_EQ(requests(codex, "session/set_mode").size(), 1u);
    EXPECT_EQ(again->model, "gpt-5") << "the live list now gives Codex a model";
}

TEST_F(Opener, ARefusedModeIsLoggedAndTheOpenStillSucceeds) {
    fake("codex-acp", script_with({{"session/new", new_session_with_modes()},
                                   {"session/set_mode", {{"error", {{"code", -32602}, {"message", "no such mode"}}}}}}));
    auto snapshot = chat();
    // The override has to lead to a mode other than the current "agent". Otherwise no
    // session/set_mode would go out and there would be nothing to refuse.
    snapshot.level_override = "autonomous";
    auto opened = open(snapshot);
    ASSERT_TRUE(opened) << opened.error().message;
    // A refused mode leaves the field as empty as a mode that needed no change, so only the log
    // line tells the two apart.
    EXPECT_EQ(opened->applied_mode, "");
    auto all = lines_.lines();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& line) {
        return line.starts_with("agent host: permission level could not be applied: ") && line.find("no such mode") != std::string::npos;
    }));
}

TEST_F(Opener, TheNextTaskTextIsThePreambleTheWorktreeBlockAndTheReplay) {
    fake("codex-acp", script_with(Json::object()));
    task_preambles();
    chat::replay::Replay replay{{{{"role", "user"}, {"content", "hi"}}}, 0};

    auto snapshot = task();
    snapshot.lane_key = "";
    auto opened = open(snapshot, replay);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->worktree.is_object());
    EXPECT_EQ(opened->worktree["branch"], "task/c1");
    EXPECT_EQ(opened->cwd_kind, "worktree");
    EXPECT_EQ(opened->card_key, "c1");
    // The worktree block follows the preamble with nothing added in between, while the replay is
    // set off by a blank line.
    EXPECT_EQ(opened->preamble, "PRE-c1" + stream::task_worktree_block(opened->worktree, "") + "\n\nREP");

    // Git allows no ".." in a branch name, so the worktree cannot be made. The open goes on
    // without one: the worktree is null and the preamble tells the agent about it, with the reason
    // in brackets.
    ws_.script_default("POST", std::string(kPreamblePath),
                       Answer::json({{"preamble", "P"}, {"task", {{"key", "c2"}, {"branch", "bad..branch"}}}}));
    auto failed = open(task("c2"), {});
    ASSERT_TRUE(failed) << failed.error().message;
    EXPECT_TRUE(failed->worktree.is_null());
    EXPECT_TRUE(failed->preamble.starts_with("P\n\nTASK WORKTREE: Vesparol could not open this task in its own git worktree ("))
        << failed->preamble;
    // This open was handed no rows, so no replay text is added.
    EXPECT_EQ(failed->preamble.find("REP"), std::string::npos);

    // A preamble that is not text counts as empty and does not fail the open.
    ws_.script_default("POST", std::string(kPreamblePath), Answer::json({{"preamble", 7}}));
    auto plain = open(chat(), {});
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->preamble, "");
    EXPECT_EQ(plain->card_key, "");
}

TEST_F(Opener, ATaskInItsLaneWorktreeRegistersALaneBoundToItsCard) {
    fake("codex-acp", script_with(Json::object()));
    task_preambles();
    auto opened = open(task());
    ASSERT_TRUE(opened) << opened.error().message;
    // The folder's name is derived from the lane key, so the test can work it out again from the
    // key alone.
    EXPECT_EQ(fs::path(opened->cwd).filename(), lane::folder_name(lane_key()));
    auto lane = opener_->lanes().of_card("c1");
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->key, lane_key());
    EXPECT_EQ(lane->session_id, opened->session_id);
    EXPECT_EQ(lane->agent_id, "a1");
    EXPECT_EQ(lane->branch, "task/c1");
    EXPECT_EQ(lane->folder, fs::path(opened->cwd));
    // False marks a lane on a worktree; a lane on a plain folder has it set. The open that creates
    // the lane is not counted as a use, and the stored session record has to carry the lane mark
    // as well.
    EXPECT_FALSE(lane->folder_lane);
    EXPECT_EQ(lane->uses, 0u);
    EXPECT_TRUE(record(opened->session_id).lane);
    EXPECT_TRUE(said("agent host: the task runs on the warm lane " + lane_key()));
}

TEST_F(Opener, APlainFolderRegistersOnlyWithoutAWorktreeAndAChatNever) {
    fake("codex-acp", script_with(Json::object()));
    TempHome plain;
    // The temporary directory can lie behind a symbolic link, as on macOS, so the path is resolved
    // first. Otherwise the comparison with the lane's folder could fail for two spellings of one
    // place.
    const fs::path folder = fs::canonical(plain.path());
    auto in_folder = [&](std::string card, bool no_worktree) {
        auto snapshot = task(card);
        snapshot.folder = folder.string();
        snapshot.no_worktree = no_worktree;
        return snapshot;
    };
    // A task in a plain folder that did not turn worktrees off still opens, but neither the
    // registry nor its record treats it as a lane.
    auto without = open(in_folder("c1", false));
    ASSERT_TRUE(without) << without.error().message;
    EXPECT_FALSE(opener_->lanes().of_card("c1"));
    EXPECT_FALSE(record(without->session_id).lane);

    auto folder_lane = open(in_folder("c2", true));
    ASSERT_TRUE(folder_lane) << folder_lane.error().message;
    auto lane = opener_->lanes().of_card("c2");
    ASSERT_TRUE(lane);
    EXPECT_TRUE(lane->folder_lane);
    EXPECT_EQ(lane->folder, folder);
    EXPECT_TRUE(record(folder_lane->session_id).lane);

    // The chat gets the same folder and the same flag that just gave a task its lane, and still
    // registers none.
    auto snapshot = chat();
    snapshot.card_id = "c3";
    snapshot.folder = folder.string();
    snapshot.no_worktree = true;
    auto in_chat = open(snapshot);
    ASSERT_TRUE(in_chat) << in_chat.error().message;
    EXPECT_FALSE(opener_->lanes().of_card("c3"));
}

TEST(RuntimeDescription, CutsEachValueByScalarValues) {
    const std::string brand(50, 'b');
    std::string computer;
    for (int i = 0; i < 130; ++i) computer += "\xC3\xA9";  // "é", two bytes each
    // Each input is over its limit: 50 against 40, 121 against 120, 41 against 40, and 130 against
    // 120.
    Json d = setup::runtime_description(brand, std::string(121, 'm'), std::string(41, 'e'), computer);
    std::vector<std::string> keys;
    for (const auto& [key, value] : d.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"brand", "model", "effort", "computer"}));
    EXPECT_EQ(d["brand"], std::string(40, 'b'));
    EXPECT_EQ(d["model"], std::string(120, 'm'));
    EXPECT_EQ(d["effort"], std::string(40, 'e'));
    // 120 characters of two bytes each make 240 bytes. A cut by bytes would leave 120 and could
    // split a character in other texts.
    EXPECT_EQ(d["computer"].get<std::string>().size(), 240u);
}

TEST_F(Opener, ANewOpenerSpeaksEnglishAndHoldsNoLanes) {
    EXPECT_EQ(opener_->language(), "en");
    EXPECT_FALSE(opener_->lanes().of_card("c1"));
    opener_->set_language("de");
    EXPECT_EQ(opener_->language(), "de");
}

}  // namespace
}  // namespace vesparol_agent_host::manager_testing

namespace vesparol_agent_host::manager_testing {
namespace {

TEST_F(Opener, ConcurrentOpensOfOneAgentEachGetASessionOfTheirOwn) {
    fake("codex-acp", script_with(Json::object()));
    std::vector<std::future<std::expected<session::Opened, session::SetupError>>> opening;
    for (int i = 0; i < 4; ++i) {
        auto snapshot = chat();
        snapshot.card_id = "c" + std::to_string(i);
        // Each open runs on a strand of its own, so the four can overlap; on one shared strand
        // their steps would take turns. The snapshot is moved in because the coroutine outlives
        // this round of the loop.
        opening.push_back(rt::asio::co_spawn(rt::asio::make_strand(runtime_.context()),
                                             opener_->open(std::move(snapshot), {}), rt::asio::use_future));
    }
    // A set drops duplicates, so it reaches four only if no two opens were given the same session.
    std::set<std::string> ids;
    for (auto& one : opening) {
        ASSERT_EQ(one.wait_for(20s), std::future_status::ready);
        auto opened = one.get();
        ASSERT_TRUE(opened) << opened.error().message;
        ids.insert(opened->session_id);
    }
    EXPECT_EQ(ids.size(), 4u);
    // The token is checked under one gate: nothing is minted while the stored one is good.
    EXPECT_TRUE(ws_.requests("POST", "/api/user/tokens").empty());
}

}  // namespace
}  // namespace vesparol_agent_host::manager_testing

namespace vesparol_agent_host::manager_testing {
namespace {

TEST_F(Opener, ADescriptionWithoutASessionIdIsNoSession) {
    // The agent answers with a result and not an error, but an empty id cannot address a session,
    // so it is treated like a failed open.
    fake("codex-acp", script_with({{"session/new", {{"result", {{"sessionId", ""}}}}}}));
    auto opened = open(chat());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "setup");
    EXPECT_EQ(opened.error().message, "agent did not open a session");
}

}  // namespace
}  // namespace vesparol_agent_host::manager_testing
