// Sessions on the adapters, against fake agents: what an opening sends and stores, the
// sign-in per adapter process, Grok Build's tool wait, the record and live limits, parking,
// closing, and that a held adapter start or close holds up no other session's work.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>

#include "agent-host/src/agent/opening.hpp"
#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;
using agent::Json;
using agent::RuntimeKey;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::TempHome;
using vesparol_testkit::wait_until;

using vesparol_agent_host::manager_testing::init_result;
using vesparol_agent_host::manager_testing::kToken;
using vesparol_agent_host::manager_testing::script_with;
using vesparol_agent_host::manager_testing::write;
using Sessions = vesparol_agent_host::manager_testing::SessionsFixture;

// ---- Opening ----

TEST_F(Sessions, AClaudeTaskSessionGetsThePlaceholderAndItsTokenOnlyInTheAdaptersEnvironment) {
    auto& claude = fake("claude-agent-acp", script_with(Json::object()));
    const fs::path folder = work_.path() / "repo";
    // The folder's own config already names a server `vesparol`, with an upper-case host and a
    // trailing slash. The session's server goes in under the other name `vesparol-session`, and
    // the request expected below denies the folder's server by name, both its tools and the server
    // itself.
    write(folder / ".mcp.json", R"({"mcpServers":{"vesparol":{"type":"http","url":"https://WORK.example/mcp/"}}})");

    auto opened = open(RuntimeKey::of("claude", "", ""), folder, "task", "rec_42");
    ASSERT_TRUE(opened) << opened.error();
    const std::string c = folder.string();
    // Comparing the whole dump pins the key order and the explicit nulls too: with no modes or
    // models in the answer, both keys are still present.
    EXPECT_EQ(opened->dump(), R"({"session_id":"fake-session-1","modes":null,"models":null,"cwd":")" + c + R"("})");

    auto sent = requests(claude, "session/new");
    ASSERT_EQ(sent.size(), 1u);
    // The placeholder `${VESPAROL_SESSION_TOKEN}` is literal text in the header, while its value
    // travels separately under `_meta.claudeCode.options.env`. If either half changes its variable
    // name, the header no longer resolves to the token.
    EXPECT_EQ(sent[0].dump(),
              R"({"cwd":")" + c + R"(","mcpServers":[{"type":"http","name":"vesparol-session","url":"https://work.example/mcp",)"
              R"("headers":[{"name":"Authorization","value":"Bearer ${VESPAROL_SESSION_TOKEN}"},{"name":"X-Vesparol-Tools","value":"task"},)"
              R"({"name":"X-Vesparol-Session","value":"rec_42"}]}],"_meta":{"claudeCode":{"options":{"disallowedTools":["mcp__vesparol"],)"
              R"("settings":{"deniedMcpServers":[{"serverName":"vesparol"}]},"env":{"VESPAROL_SESSION_TOKEN":"vp_sessiontoken123"}}}}})");

    auto stored = record("fake-session-1");
    EXPECT_EQ(stored.live_id, "fake-session-1");
    // The stored header holds just the placeholder, so the record has to keep the token beside it.
    EXPECT_EQ(stored.session_token, std::string(kToken));
    EXPECT_EQ(stored.denied_servers, std::vector<std::string>{"vesparol"});
    EXPECT_EQ(stored.mcp_servers[0]["headers"][0]["value"], "Bearer ${VESPAROL_SESSION_TOKEN}");
    // The session was opened with an empty model, yet it is stored under `fable`. The key is
    // filled in before the record is written, so the generation must be looked up by the stored
    // key and not by the one passed in.
    EXPECT_EQ(stored.key, RuntimeKey::of("claude", "fable", ""));
    EXPECT_EQ(stored.generation, generation_of(stored.key));
    // Generation 0 is what a parked record carries in the tests below. Without this check, the
    // comparison above would also pass if both sides were 0.
    EXPECT_NE(stored.generation, 0u);
    EXPECT_EQ(stored.last_used, now());
    EXPECT_FALSE(stored.agent_modes);
    EXPECT_FALSE(stored.is_busy());

    // The token shows nowhere but in the session's parameters.
    for (const auto& line : agent_lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    // The log lines are one way out for the token and the status report is another, so both are
    // searched.
    EXPECT_EQ(manager().status().dump().find(kToken), std::string::npos);
}

TEST_F(Sessions, OtherBrandsCarryTheTokenItselfAndNoClaudeOptions) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    auto opened = open(codex_);
    ASSERT_TRUE(opened) << opened.error();
    auto sent = requests(codex, "session/new");
    ASSERT_EQ(sent.size(), 1u);
    // Here the token stands directly in the header and there is no `_meta` at all. Comparing the
    // whole text also shows that without a tool set and a reference, neither `X-Vesparol-Tools`
    // nor `X-Vesparol-Session` is sent.
    EXPECT_EQ(sent[0].dump(), R"({"cwd":")" + work_.path().string() +
                                  R"(","mcpServers":[{"type":"http","name":"vesparol-session","url":"https://work.example/mcp",)"
                                  R"("headers":[{"name":"Authorization","value":"Bearer vp_sessiontoken123"}]}]})");
    auto stored = record("fake-session-1");
    // The header already contains the token, so the record keeps no second copy; the separate
    // field is for the placeholder form.
    EXPECT_EQ(stored.session_token, std::nullopt);
    EXPECT_TRUE(stored.denied_servers.empty());
}

TEST_F(Sessions, AReferenceThatIsNoRecordIdStaysOutOfTheHeaders) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    // Copied into a header as it stands, the CR LF in this reference would end the value and begin
    // another header line. The opening still succeeds; what is dropped is the reference, not the
    // session.
    ASSERT_TRUE(open(codex_, std::nullopt, "chat", "a\r\nX: y"));
    auto headers = requests(codex, "session/new")[0]["mcpServers"][0]["headers"];
    // Two headers remain, the authorization and the tool set. The size is asserted before
    // `headers[1]` is read, and it also shows that the session header is absent and not merely
    // empty.
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[1]["name"], "X-Vesparol-Tools");
    EXPECT_TRUE(logged("[vesparol agent] the session reference is not a record id; the tool server is not told it"));
}

TEST_F(Sessions, ModesAndModelsOfTheAnswer) {
    struct Case {
        const char* brand;
        const char* program;
        const char* answer;
        const char* modes;  // none: the brand table's
        bool agent_modes;
        const char* models;
    };
    // Modes pass through when they are an object like the third case's; the bare array of the
    // second case becomes null. Models are handed on in whatever shape they come, a string or an
    // object. `agent_modes` is true just where the modes came from the agent, so the brand table's
    // modes for Cursor leave it false.
    const Case cases[] = {
        {"codex", "codex-acp", R"({"sessionId":"s"})", "null", false, "null"},
        {"codex", "codex-acp", R"({"sessionId":"s","modes":[{"id":"x"}],"models":"m"})", "null", false, R"("m")"},
        {"codex", "codex-acp", R"({"sessionId":"s","modes":{"currentModeId":"x","availableModes":[]},"models":{"a":1}})",
         R"({"currentModeId":"x","availableModes":[]})", true, R"({"a":1})"},
        {"cursor", "agent", R"({"sessionId":"s"})",
         nullptr, false, "null"},
    };
    // The counter gives each case its own model, `m0`, `m1` and so on, hence its own runtime key
    // and adapter process. With a shared key, a later case would be answered by the adapter
    // started for an earlier one.
    int model = 0;
    for (const auto& c : cases) {
        auto& agent_fake = fake(c.program + std::string("-") + std::to_string(model),
                                script_with({{"session/new", {{"result", Json::parse(c.answer)}}}}));
        (void)agent_fake;
        // A program of the brand's own name leads to the newest fake.
        fs::remove(search_.path() / c.program);
        // `create_symlink` fails if the name already exists, so the link of the case before is
        // removed first. For Codex the path stays the same from case to case and just its target
        // changes.
        fs::create_symlink(agent_fake.program(), search_.path() / c.program);
        // The search folder changed behind the lookup's back, so what it remembers is cleared
        // before the next opening.
        lookup_.programs()->clear_cache();
        auto opened = open(RuntimeKey::of(c.brand, "m" + std::to_string(model++), ""));
        ASSERT_TRUE(opened) << c.answer << ": " << opened.error();
        const std::string modes = c.modes ? Json::parse(c.modes).dump() : agent::static_modes(c.brand).dump();
        EXPECT_EQ((*opened)["modes"].dump(), modes) << c.answer;
        EXPECT_EQ((*opened)["models"].dump(), Json::parse(c.models).dump()) << c.answer;
        // Each case answers with the same session id `s`, so this reads what the latest opening
        // stored under it.
        auto stored = record("s");
        EXPECT_EQ(stored.agent_modes, c.agent_modes) << c.answer;
        EXPECT_EQ(stored.modes.dump(), modes) << c.answer;
    }
    // The Cursor case takes its expected value from `static_modes` itself and would also pass if
    // the table were empty. This line fixes one real value of the table.
    EXPECT_EQ(agent::static_modes("cursor")["currentModeId"], "agent");
}

TEST_F(Sessions, OpeningFailuresLeaveNoRecord) {
    // Shortened so that the silent case below runs into its limit quickly. It is set before the
    // first opening of the test.
    timings_.session_new = 300ms;
    struct Case {
        const char* model;
        Json script;
        std::string failure;
    };
    // `"http":"yes"` is a string, not the boolean true, and counts as no support.
    const Json no_http = Json::parse(R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":"yes"}},"authMethods":[]})");
    // The models differ so that each case starts an adapter of its own. The `no-http` case depends
    // on that, because the capabilities are read from the answer to `initialize`, which a running
    // adapter is not asked again.
    const std::vector<Case> cases = {
        {"no-http", script_with({{"initialize", {{"result", no_http}}}}), "this agent does not support HTTP MCP servers"},
        {"error", script_with({{"session/new", {{"error", {{"code", -32000}, {"message", "no room"}}}}}}),
         "agent error -32000: no room"},
        {"number", script_with({{"session/new", {{"result", {{"sessionId", 7}}}}}}), "agent returned no sessionId"},
        {"silent", script_with({{"session/new", {{"never", true}}}}), "session/new timed out"},
    };
    auto& codex = fake("codex-acp");
    for (const auto& c : cases) {
        // The script has to be in place before the opening, since the adapter started by it
        // answers from this script.
        codex.set_script(c.script);
        auto opened = open(RuntimeKey::of("codex", c.model, ""));
        ASSERT_FALSE(opened) << c.model;
        EXPECT_EQ(opened.error(), c.failure) << c.model;
    }
    // Brand names are compared with their case: `Claude` is refused although `claude` is a brand.
    auto unsupported = open(RuntimeKey::of("Claude", "", ""));
    EXPECT_EQ(unsupported.error(), "unsupported agent brand `Claude`");

    // No folder given and none can be made.
    codex.set_script(script_with(Json::object()));
    // A plain file now occupies the path under which scratch folders are made, so creating a
    // directory there must fail.
    write(data_.path() / "agent-sessions", "a file where the folders go");
    // `open(codex_)` works in the fixture's work folder, as the Codex request above shows. Calling
    // `open_task` with nullopt is what reaches the manager with no folder at all.
    auto no_folder = block_on(runtime_, open_task(manager_, std::nullopt, codex_, "", ""));
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with("could not create session dir: ")) << no_folder.error();
    // This covers all the failures above, including those where the adapter had started and
    // `session/new` had been sent.
    EXPECT_TRUE(block_on(runtime_, manager().session_cwds()).empty());
}

TEST_F(Sessions, WithoutAFolderTheSessionWorksInANewScratchFolder) {
    fake("codex-acp", script_with(Json::object()));
    // `manager_` is passed directly to `open_task` on the next line, so the manager is made here
    // first.
    manager();
    auto opened = block_on(runtime_, open_task(manager_, std::nullopt, codex_, "", ""));
    ASSERT_TRUE(opened) << opened.error();
    fs::path cwd((*opened)["cwd"].get<std::string>());
    // The parent is compared exactly, but the name just by its `codex-` prefix, because the rest
    // differs for each new folder.
    EXPECT_EQ(cwd.parent_path(), data_.path() / "agent-sessions");
    EXPECT_TRUE(cwd.filename().string().starts_with("codex-")) << cwd;
    EXPECT_TRUE(fs::is_directory(cwd));
}

// ---- Signing in ----

TEST_F(Sessions, EachAdapterProcessSignsInOnceAndOnlyOnSuccess) {
    // `calls` lists the answers in order: the first `authenticate` gets the error and the second
    // an empty success.
    auto& cursor = fake("agent", script_with({{"authenticate",
                                               {{"calls", Json::array({{{"error", {{"code", 1}, {"message", "expired"}}}},
                                                                       Json::object()})}}}}));
    const auto key = RuntimeKey::of("cursor", "", "");
    auto failed = open(key);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Cursor CLI could not use its sign-in: agent error 1: expired");
    ASSERT_TRUE(open(key));
    ASSERT_TRUE(open(key));
    // Replaces the list that begins with an error, so that the sign-in of the restarted adapter
    // further down succeeds whatever the list would have answered.
    cursor.set_script(script_with(Json::object()));
    auto auth = requests(cursor, "authenticate");
    // Three openings make two sign-ins: the first failed, the second succeeded, and the third
    // found the adapter already signed in.
    ASSERT_EQ(auth.size(), 2u) << "the failure left the adapter unsigned; the success signed it in";
    EXPECT_EQ(auth[1].dump(), R"({"methodId":"cursor_login"})");
    // The failed sign-in ended the first opening before `session/new`, so three openings sent two.
    EXPECT_EQ(requests(cursor, "session/new").size(), 2u);

    // A restarted adapter signs in again.
    ::kill(cursor.starts().back()["pid"].get<pid_t>(), SIGKILL);
    // The manager must have noticed the death before the next opening; otherwise that opening
    // could still be given the killed process.
    ASSERT_TRUE(wait_until([&] { return manager().status()["runtimes"].empty(); }));
    ASSERT_TRUE(open(key));
    EXPECT_EQ(requests(cursor, "authenticate").size(), 3u);
}

TEST_F(Sessions, SignInParametersPerBrand) {
    // The fake Grok Build never reports its tool servers connected; the wait for them is
    // checked on its own below, and here it only needs to end soon.
    timings_.grok_tools = 200ms;
    auto& grok = fake("grok", script_with({{"initialize", {{"result", init_result()}}}}));
    auto& codex = fake("codex-acp", script_with(Json::object()));
    // Grok Build without a cached sign-in is refused before anything is sent.
    auto refused = open(RuntimeKey::of("grok", "", ""));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(agent::kGrokNotSignedIn));
    EXPECT_TRUE(requests(grok, "session/new").empty());

    auto cached = init_result();
    cached["authMethods"] = Json::parse(R"([{"id":"cached_token","name":"cached"}])");
    grok.set_script(script_with({{"initialize", {{"result", cached}}}}));
    // The new model `m2` forces a new adapter, whose `initialize` returns the cached method. The
    // one started above has already answered without it.
    ASSERT_TRUE(open(RuntimeKey::of("grok", "m2", "")));
    EXPECT_EQ(requests(grok, "authenticate").back().dump(), R"({"methodId":"cached_token","_meta":{"headless":true}})");

    auto& server = fake("agy-acp-server", script_with(Json::object()));
    installers_->server = server.program();
    // With both variables unset, the `gemini-api-key` sign-in expected below cannot come from a
    // key in the environment.
    env_.set("GEMINI_API_KEY", std::nullopt).set("GOOGLE_API_KEY", std::nullopt);
    platform_ = std::make_shared<vesparol_agent_host::manager_testing::GeminiPlatform>();
    // The installer, environment and platform were changed after the manager was made, so it is
    // built anew to work with them.
    restart_manager();
    ASSERT_TRUE(open(RuntimeKey::of("antigravity", "", "")));
    EXPECT_EQ(requests(server, "authenticate").back().dump(), R"({"methodId":"gemini-api-key"})");

    ASSERT_TRUE(open(codex_));
    // Codex opens without any `authenticate` request.
    EXPECT_TRUE(requests(codex, "authenticate").empty());
}

// ---- Grok Build's tool wait ----

TEST_F(Sessions, GrokToolWaitEndsAtTheNoticeAtTheAdaptersEndOrAtItsLimit) {
    auto cached = init_result();
    cached["authMethods"] = Json::parse(R"([{"id":"cached_token","name":"cached"}])");
    const Json ready = Json::parse(R"([{"method":"_x.ai/mcp_initialized","params":{"sessionId":"fake-session-1"}}])");
    // An ordinary update that does not end the wait. The test uses it as a signal that the answer
    // to `session/new` has gone out.
    const Json update = Json::parse(
        R"([{"method":"session/update","params":{"sessionId":"fake-session-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}}])");
    auto& grok = fake("grok", script_with({{"initialize", {{"result", cached}}}, {"session/new", {{"notify_after", ready}}}}));
    const std::string not_ready = "[vesparol agent] Grok Build had not connected its MCP servers for fake-session-1; going on without waiting";

    // The notice ends the wait long before its 30 s.
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(open(RuntimeKey::of("grok", "notice", "")));
    // Half of the 30 s limit: loose enough for a slow machine, yet not reachable by an opening
    // that sat out the whole wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_FALSE(logged(not_ready));

    // The adapter ends while the opening waits.
    grok.set_script(script_with({{"initialize", {{"result", cached}}}, {"session/new", {{"notify_after", update}}}}));
    // Spawned and not blocked on, because the test has to kill the adapter while this opening is
    // still waiting.
    auto opening = rt::spawn(runtime_, open_task(manager_, work_.path(), RuntimeKey::of("grok", "exit", ""), "", ""));
    // The fake sends the update after its answer, so once it arrives the session exists and the
    // opening has the tool wait ahead of it. Killing the adapter earlier could fail `session/new`
    // itself.
    auto event = block_on(runtime_, rt::timeout(10s, channel_.second.receive()));
    ASSERT_TRUE(event && *event) << "the update after the answer";
    ::kill(grok.starts().back()["pid"].get<pid_t>(), SIGKILL);
    began = std::chrono::steady_clock::now();
    auto opened = block_on(runtime_, opening.join());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    // The outer value says that the task delivered a result, the inner one that the opening
    // succeeded. The adapter's end cuts the wait short but does not fail the opening.
    ASSERT_TRUE(opened && *opened);
    EXPECT_TRUE(logged(not_ready));

    // No notice: the shortened limit ends it.
    timings_.grok_tools = 200ms;
    restart_manager();
    grok.set_script(script_with({{"initialize", {{"result", cached}}}}));
    // The exit case above already logged this same text for the same session id, so just the lines
    // added from here on are counted.
    auto lines_before = agent_lines().size();
    ASSERT_TRUE(open(RuntimeKey::of("grok", "limit", "")));
    auto lines = agent_lines();
    EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(), not_ready), 1);
}

// ---- Limits ----

TEST_F(Sessions, SixtyFourIdleRecordsDropTheLongestIdleLaneFreeOne) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    ASSERT_TRUE(open(codex_));  // fake-session-1, the adapter resident
    const auto generation = generation_of(codex_);
    const auto at = now();
    edit_state([&](agent::ManagerState& state) {
        // The record of the first opening goes, but its adapter keeps running, so the generation
        // read above still names a live process.
        state.sessions.clear();
        for (int i = 0; i < 62; ++i) {
            std::string id = "r" + std::to_string(i);
            state.sessions[id] = {.id = id, .live_id = id, .key = codex_, .last_used = at + std::chrono::seconds(i)};
        }
        // Older still: a lane, which is spared, and the victim, open in its adapter.
        state.sessions["lane"] = {.id = "lane", .key = codex_, .last_used = at - 2h, .lane = true};
        state.sessions["victim"] = {.id = "victim", .live_id = "victim-live", .key = codex_, .last_used = at - 1h,
                                    .generation = generation};
        // The oldest of all, but a prompt is running in it, so it is neither counted as idle nor
        // dropped. The 62 plain records, the lane and the victim make up the 64 in the message.
        state.sessions["busy"] = {.id = "busy", .key = codex_, .last_used = at - 3h, .busy = 1};
    });
    ASSERT_TRUE(open(codex_));
    EXPECT_TRUE(logged("[vesparol agent] 64 idle sessions open, dropping the longest-idle one (victim)"));
    EXPECT_FALSE(has_record("victim"));
    EXPECT_TRUE(has_record("lane"));
    // 65 records before the opening, less the victim, plus the new session: 65 again.
    EXPECT_EQ(block_on(runtime_, manager().session_cwds()).size(), 65u);
    // The adapter is told the live id `victim-live`, not the record id `victim`.
    ASSERT_TRUE(codex.wait_until([&] { return closed_ids(codex) == std::vector<std::string>{"victim-live"}; }));

    // 64 idle records that are all lanes, or all busy: nothing to drop.
    for (bool lanes : {true, false}) {
        edit_state([&](agent::ManagerState& state) {
            state.sessions.clear();
            for (int i = 0; i < 64; ++i) {
                std::string id = "h" + std::to_string(i);
                state.sessions[id] = {.id = id, .key = codex_, .last_used = at, .busy = lanes ? 0u : 1u, .lane = lanes};
            }
        });
        auto before = agent_lines().size();
        ASSERT_TRUE(open(codex_));
        // Nothing was dropped, so the 64 records and the new one remain: the limit gives way when
        // no record may go.
        EXPECT_EQ(block_on(runtime_, manager().session_cwds()).size(), 65u) << lanes;
        EXPECT_EQ(agent_lines().size(), before) << lanes;
    }
}

TEST_F(Sessions, OpeningAndPromptsKeepFourLiveIdleSessions) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(open_id(codex_));
        // Moving the clock between openings gives each session a different last use, which makes
        // the longest-idle one unambiguous.
        advance(1s);
    }
    // A fifth opening parks the longest-idle one first.
    ids.push_back(open_id(codex_));
    EXPECT_TRUE(logged("[vesparol agent] 4 idle sessions live, parking the longest-idle one (fake-session-1)"));
    // Parking zeroes the generation but keeps the record, as the count at the end of this test
    // confirms.
    EXPECT_EQ(record("fake-session-1").generation, 0u);
    ASSERT_TRUE(codex.wait_until([&] { return closed_ids(codex).size() == 1; }));
    EXPECT_EQ(closed_ids(codex)[0], "fake-session-1");

    // A prompt ends on a fifth live session: the longest-idle one of five is parked.
    block_on(runtime_, manager().mark_busy(ids[4], true));
    advance(1s);
    // Live now are sessions 2 to 5 and `extra`. Session 5 is busy, so four are idle and nothing is
    // over the cap yet.
    add_live("extra", codex_);
    advance(1s);
    // Ending the prompt makes it five idle sessions, one over the cap. The trim below parks
    // session 2, whose last use lies furthest back.
    block_on(runtime_, manager().mark_busy(ids[4], false));
    block_on(runtime_, manager().trim_live(agent::kLiveKept));
    EXPECT_TRUE(logged("[vesparol agent] 4 idle sessions live, parking the longest-idle one (fake-session-2)"));
    EXPECT_EQ(closed_ids(codex), (std::vector<std::string>{"fake-session-1", "fake-session-2"}));

    // Two prompts in flight, one ended: the session is still busy and cap 0 spares it.
    block_on(runtime_, manager().mark_busy(ids[2], true));
    block_on(runtime_, manager().mark_busy(ids[2], true));
    block_on(runtime_, manager().mark_busy(ids[2], false));
    // Busy is a count: two starts and one end leave 1. A plain flag would have been cleared by the
    // single end, and this trim would park the session.
    block_on(runtime_, manager().trim_live(0));
    EXPECT_NE(record(ids[2]).generation, 0u);
    auto closed = closed_ids(codex);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), ids[2]), 0);
    // Sessions 1 and 2 were closed earlier; this trim adds session 4, session 5 and `extra`.
    EXPECT_EQ(closed.size(), 5u) << "every other live session parked";
    // Five opened sessions and `extra`: parking removed no record.
    EXPECT_EQ(manager().status()["sessions"].size(), 6u);
}

TEST_F(Sessions, TheReaperParksAtExactlyTheIdleLimitAndNeverHeldSessions) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    auto a = open_id(codex_);
    advance(1s);
    auto b = open_id(codex_);
    auto busy = open_id(codex_);
    auto lane = open_id(codex_);
    block_on(runtime_, manager().mark_busy(busy, true));
    block_on(runtime_, manager().set_lane(lane, true));
    advance(599s);  // a idle exactly 600 s, b 599 s
    // The limit is inclusive: 600 s of idling is enough to be parked, 599 s is not.
    block_on(runtime_, manager().park_idle_sessions(600s));
    EXPECT_TRUE(logged("[vesparol agent] parking the idle session " + a));
    EXPECT_EQ(record(a).generation, 0u);
    EXPECT_NE(record(b).generation, 0u);

    advance(1h);
    block_on(runtime_, manager().park_idle_sessions(600s));
    // The idle limit and the cap are separate ways into parking, so the held sessions are put
    // through both, the cap at its strictest.
    block_on(runtime_, manager().trim_live(0));
    EXPECT_NE(record(busy).generation, 0u);
    EXPECT_NE(record(lane).generation, 0u);
    // Each was closed once, although `a` was already parked when the later passes ran.
    EXPECT_EQ(closed_ids(codex), (std::vector<std::string>{a, b}));
    auto lanes_only = RuntimeKey::of("codex", "lanes", "");
    edit_state([&](agent::ManagerState& state) {
        state.sessions["l"] = {.id = "l", .key = lanes_only, .lane = true};
        // A lane protects its session from parking but does not make its adapter count as busy.
        // The busy session under `codex_` does, and the answer is given per key.
        EXPECT_FALSE(agent::runtime_busy(state.sessions, lanes_only));
        EXPECT_TRUE(agent::runtime_busy(state.sessions, codex_));
    });
}

TEST_F(Sessions, AnAdapterThatClosesNothingIsSentNothingButTheRecordIsParked) {
    // `close` is given as the boolean true here, and this form does not count as an offer to close
    // sessions.
    auto& codex = fake("codex-acp", script_with({{"initialize",
                                                  {{"result", init_result({{"sessionCapabilities", {{"close", true}}}})}}}}));
    auto id = open_id(codex_);
    block_on(runtime_, manager().trim_live(0));
    EXPECT_EQ(record(id).generation, 0u);
    EXPECT_EQ(record(id).live_id, id) << "a parked record keeps what reopens it";
    // Closing removes the record even though the adapter cannot be told about it.
    block_on(runtime_, manager().close_session(id));
    EXPECT_FALSE(has_record(id));
    EXPECT_TRUE(closed_ids(codex).empty());
}

// ---- Closing ----

TEST_F(Sessions, DroppingCleansAliasesAndChildLinksAndSendsNothingToARestartedAdapter) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    auto id = open_id(codex_);
    // One alias and one child link belong to the session and one of each belong to another, so the
    // checks can tell a targeted cleanup from one that empties the maps.
    manager().set_alias("renewed", id);
    manager().set_alias("other-live", "other");
    manager().set_child("child", {id, true});
    manager().set_child("other-child", {"other", true});

    // An id with no record changes nothing, not even the links.
    block_on(runtime_, manager().close_session("unknown"));
    EXPECT_EQ(manager().aliases().size(), 2u);
    EXPECT_EQ(manager().children().size(), 2u);

    ::kill(codex.starts().back()["pid"].get<pid_t>(), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return manager().status()["runtimes"].empty(); }));
    // The new process has a different generation from the one in the record. The session does not
    // exist there, so the close below sends it nothing.
    ASSERT_TRUE(ensure(codex_));  // restarted
    block_on(runtime_, manager().close_session(id));
    EXPECT_FALSE(has_record(id));
    EXPECT_TRUE(closed_ids(codex).empty());
    EXPECT_EQ(manager().aliases(), (std::map<std::string, std::string>{{"other-live", "other"}}));
    auto children = manager().children();
    EXPECT_EQ(children.size(), 1u);
    EXPECT_TRUE(children.contains("other-child"));
}

TEST_F(Sessions, AnUnansweredCloseIsLoggedAfterItsLimitWithTheRecordAlreadyGone) {
    timings_.session_close = 300ms;
    auto& codex = fake("codex-acp", script_with({{"session/close", {{"never", true}}}}));
    auto id = open_id(codex_);
    auto closing = rt::spawn(runtime_, manager().close_session(id));
    // Once the request has reached the fake, the close is in flight and will stay unanswered,
    // which is the moment to look at the record.
    ASSERT_TRUE(codex.wait_until([&] { return closed_ids(codex).size() == 1; }));
    auto cwd = block_on(runtime_, manager().session_cwd(id));
    ASSERT_FALSE(cwd);
    EXPECT_EQ(cwd.error(), "unknown agent session");
    // Returns when the 300 ms limit runs out; the log line is checked after that.
    block_on(runtime_, closing.join());
    EXPECT_TRUE(logged("[vesparol agent] could not close session " + id + " in its adapter: session/close timed out"));
}

TEST_F(Sessions, ClosingUnderAFolderComparesWholeComponents) {
    manager();
    edit_state([](agent::ManagerState& state) {
        for (auto [id, cwd] : {std::pair{"inside", "/w/repo.worktrees/x/sub"}, std::pair{"at", "/w/repo.worktrees/x"},
                               std::pair{"beside", "/w/repo.worktrees/xy"}, std::pair{"parked", "/w/other"}})
            state.sessions[id] = {.id = id, .cwd = cwd};
    });
    // `/w/repo.worktrees/xy` begins with the text `/w/repo.worktrees/x`, so a plain string prefix
    // would close `beside` too. The folder itself matches as well as what lies below it.
    block_on(runtime_, manager().close_sessions_under({"/w/repo.worktrees/x"}));
    EXPECT_FALSE(has_record("inside"));
    EXPECT_FALSE(has_record("at"));
    EXPECT_TRUE(has_record("beside"));
    auto cwds = block_on(runtime_, manager().session_cwds());
    EXPECT_EQ(cwds, (std::vector<fs::path>{"/w/repo.worktrees/xy", "/w/other"})) << "parked records included";
    EXPECT_EQ(*block_on(runtime_, manager().session_cwd("beside")), "/w/repo.worktrees/xy");
}

TEST_F(Sessions, AReopeningOfAParkedSessionWaitsForItsClose) {
    auto& codex = fake("codex-acp", script_with({{"session/close", {{"hold", "close"}}}}));
    auto id = open_id(codex_);
    auto parking = rt::spawn(runtime_, manager().trim_live(0));
    // The fake now holds the close request, so the session's gate is taken before the test asks
    // for its own pass.
    ASSERT_TRUE(codex.wait_until([&] { return codex.held().size() == 1; }));
    auto pass = manager().session_gate(id);
    auto reopening = rt::spawn(runtime_, pass.ready());
    // Checks that something does not happen, so it spends the full 200 ms; a longer wait would
    // just slow the test.
    EXPECT_FALSE(wait_until([&] { return reopening.is_finished(); }, 200ms));
    EXPECT_FALSE(parking.is_finished()) << "trimming returns once its closes ended";
    codex.release("close");
    block_on(runtime_, parking.join());
    EXPECT_TRUE(wait_until([&] { return reopening.is_finished(); }));
}

TEST_F(Sessions, AHeldAdapterStartAndAHeldCloseHoldUpNoOtherSessionWork) {
    // The first close is held until released and the second is answered at once, so the two closes
    // below behave differently.
    auto& codex = fake("codex-acp", script_with({{"session/close", {{"calls", Json::array({{{"hold", "close"}}, Json::object()})}}}}));
    auto kept = open_id(codex_);
    auto closed_first = open_id(codex_);
    auto closed_second = open_id(codex_);
    auto held_close = rt::spawn(runtime_, manager().close_session(closed_first));
    ASSERT_TRUE(codex.wait_until([&] { return codex.held().size() == 1; }));
    // Only an adapter that starts after this meets the held `initialize`. The running one has
    // already answered its own, so sessions under `codex_` go on working.
    codex.set_script(script_with({{"initialize", {{"hold", "start"}, {"result", init_result()}}}}));
    auto held_start = rt::spawn(runtime_, ensure_task(manager_, RuntimeKey::of("codex", "b", ""), std::nullopt));
    // One held request is the close and the other the start; both must be stuck before the other
    // work is tried.
    ASSERT_TRUE(codex.wait_until([&] { return codex.held().size() == 2; }));

    // Each ends while the start and the close are still held.
    auto done = [&](auto task) {
        auto handle = rt::spawn(runtime_, std::move(task));
        // The time limit turns a blocked operation into a reported failure at this point, before
        // the join waits for it without one.
        EXPECT_TRUE(wait_until([&] { return handle.is_finished(); }, 5s));
        return block_on(runtime_, handle.join());
    };
    auto cwd = done(manager().session_cwd(kept));
    ASSERT_TRUE(cwd && *cwd);
    done(manager().mark_busy(kept, true));
    EXPECT_EQ(done(manager().session_cwds())->size(), 2u) << "the held close's record is gone already";
    done(manager().close_session(closed_second));
    // Uses the adapter already running for `codex_`, so it needs no start of its own and must not
    // queue behind the held one.
    auto opened = done(open_task(manager_, work_.path(), codex_, "", ""));
    ASSERT_TRUE(opened && *opened);
    EXPECT_FALSE(held_close.is_finished());
    EXPECT_FALSE(held_start.is_finished());
    // The held close and the one for `closed_second`: the second reached the adapter while the
    // first was unanswered.
    EXPECT_EQ(closed_ids(codex).size(), 2u);

    codex.release("close");
    codex.release("start");
    block_on(runtime_, held_close.join());
    auto started = block_on(runtime_, held_start.join());
    // The held start was merely delayed; after the release it completes normally.
    EXPECT_TRUE(started && *started);
}

}  // namespace
