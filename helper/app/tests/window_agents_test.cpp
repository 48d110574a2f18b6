// The window's agent controls: the switch in the workspace, the tool list, linking a tool
// with its progress events to the page, and unlinking.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/setup/refusals.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "app/src/agent_commands.hpp"
#include "app/src/commands.hpp"
#include "app/tests/app_rig.hpp"
#include "common/download.hpp"
#include "common/json.hpp"
#include "src/agents.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_agent.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/fake_workspace_hosting.hpp"
#include "testkit/host_rig.hpp"
#include "testkit/manager_session.hpp"
#include "testkit/recorder.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace host = vesparol_helper_app::host;
namespace commands = vesparol_helper_app::commands;
namespace agents = vesparol_helper::agents;
namespace config = vesparol_helper::config;
namespace rt = vesparol_helper::run_testing;
namespace fs = std::filesystem;
using vesparol_common::json::Json;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::ScopedEnv;

// Exercises the page's agent commands down to the workspace's requests, the saved tool links and
// the events sent back. The rig runs commands from the table against a headless shell and reads
// progress from the shell's recorded emits. Switch tests pair a folder with a fake workspace and
// inspect what it received. Link tests call tool_link directly with a link function, either a
// scripted one or the helper's own linking with its lookup given a test folder. The session test
// registers a running host with the agents module, outside the rig, and so has to withdraw it
// again.
struct AgentCommandsRig : vesparol_app_testing::AppRig {
    // The helper's files live in this subfolder of the temporary home. Pairings and agents.json
    // have to be written here for the commands to find them.
    fs::path helper_home() const { return home.path() / "helper"; }
    // The fourth argument is built from the folder, so folder "a" passes "h-a". The mode matters
    // to the link tests, since only a personal place lends its configuration to a link.
    config::Place pair(const std::string& folder, const std::string& workspace, const std::string& mode = "personal") {
        return rt::pair_place(helper_home(), folder, workspace, "h-" + folder, mode);
    }
    // The command as the page calls it, through the table.
    commands::Answer call(const std::string& name, const Json& args = Json::object()) {
        const commands::Command* command = commands::find(name);
        EXPECT_NE(command, nullptr) << name;
        commands::Context context{app, *state};
        // The channel is not involved, so tests compare the bare answer, a value or an error, and
        // not the JSON envelope the page would get.
        return commands::run(*command, context, args);
    }
    // The "agents://link" payloads the page was sent, in order.
    std::vector<std::string> link_events() const {
        std::vector<std::string> out;
        for (const auto& c : app.calls())
            if (c.name == "emit") {
                // An emit under another event name fails the test here instead of being passed
                // over. The second argument is the payload as JSON text.
                EXPECT_EQ(c.args[0], "agents://link");
                out.push_back(c.args[1]);
            }
        return out;
    }

    // Program lookup asks no login shell, which may take seconds.
    ScopedEnv shell{"SHELL", "/bin/false"};
};

// A refusal of these commands is a plain JSON text. The refusals of tool_link differ: they are
// objects with a code and a message.
commands::Answer agent_commands_refused(const std::string& text) { return std::unexpected(Json(text)); }

TEST(WindowAgentSwitch, TheSwitchGoesToThePairedWorkspaceOnly) {
    AgentCommandsRig rig;
    // With nothing paired the answer is the general refusal. Once a place exists, an unknown name
    // gets a refusal that lists what is paired.
    EXPECT_EQ(rig.call("agents_on", {{"workspace", "a"}}), agent_commands_refused(config::kNotPaired));

    vesparol_testkit::FakeWorkspace ws;
    vesparol_testkit::HostingService service(ws, false);
    rig.pair("a", ws.address());
    EXPECT_EQ(rig.call("agents_on", {{"workspace", "nope"}}),
              agent_commands_refused("This computer is not paired with nope; it is paired with " + ws.address() + "."));
    // The unknown name is turned away before anything is sent to the workspace.
    EXPECT_TRUE(ws.requests().empty());

    // Drops any recheck already noted for this address, so that the first one seen below comes
    // from the switch. Taking a recheck also clears it, which the refused case further down relies
    // on.
    agents::take_recheck(ws.address());
    // By place id, then by address; switching off what is off is still asked of the workspace.
    struct Case {
        const char* cmd;
        std::string workspace;
        bool on;
    };
    const std::vector<Case> cases{{"agents_on", "a", true}, {"agents_off", ws.address(), false},
                                  {"agents_off", "a", false}};
    for (const auto& c : cases) {
        // Cleared for each case, so that the single PUT counted below belongs to this call.
        ws.clear_requests();
        EXPECT_EQ(rig.call(c.cmd, {{"workspace", c.workspace}}), commands::Answer(Json(nullptr))) << c.cmd;
        auto sent = ws.requests("PUT", vesparol_testkit::HostingService::kAgents);
        ASSERT_EQ(sent.size(), 1u) << c.cmd;
        EXPECT_EQ(sent[0].json(), (Json{{"on", c.on}}));
        EXPECT_EQ(sent[0].header("Authorization"), "Helper s3cret");
        EXPECT_EQ(service.agents_on(), c.on);
        EXPECT_TRUE(agents::take_recheck(ws.address())) << c.cmd << ": the hosting loop looks again";
    }

    // The last case left the switch off and its recheck was already taken. After this 404, a
    // switch still off and no new recheck therefore show that the refused request changed nothing.
    ws.script("PUT", vesparol_testkit::HostingService::kAgents, vesparol_testkit::Answer::empty(404));
    EXPECT_EQ(rig.call("agents_on", {{"workspace", "a"}}),
              agent_commands_refused("the workspace answered " + vesparol_common::download::status_text(404, "")));
    EXPECT_FALSE(agents::take_recheck(ws.address())) << "a refused switch asks for no recheck";
    EXPECT_FALSE(service.agents_on());
}

TEST(WindowAgentSwitch, AnUnreadableSecretIsTheAnswer) {
    AgentCommandsRig rig;
    vesparol_testkit::FakeWorkspace ws;
    auto place = rig.pair("a", ws.address());
    // The place stays paired but can no longer prove itself to the workspace.
    fs::remove(place.dir / "secret");
    auto answer = rig.call("agents_on", {{"workspace", "a"}});
    ASSERT_FALSE(answer);
    // The expected text comes from reading the same damaged place again, so the test holds the
    // command to the reader's own error without fixing its wording.
    EXPECT_EQ(answer.error(), Json(config::read_secret(place, *place.load()).error()));
    EXPECT_TRUE(ws.requests().empty());
}

// A link that says what it was given and reports the stages it is told to, from a thread
// of its own as the link's run time would.
struct ScriptedLink {
    // Reported in this order on each run. A null detail belongs to a stage that has no sizes to
    // show.
    std::vector<std::pair<std::string, Json>> stages;
    // Returned after all stages have been reported; when empty, the link succeeds.
    std::optional<vesparol_agent_host::setup::Refusal> refusal;
    // Shared, because run() captures a copy of this struct and the test reads the record through
    // the original.
    std::shared_ptr<std::vector<std::pair<std::string, config::Config>>> seen =
        std::make_shared<std::vector<std::pair<std::string, config::Config>>>();
    // The progress function of the latest run, kept beyond that run so that a test can call it too
    // late on purpose.
    std::shared_ptr<agents::LinkProgress> kept = std::make_shared<agents::LinkProgress>();

    host::LinkRun run() const {
        // Captures a copy of the whole struct, so stages and refusal must be set before run() is
        // called. The shared records still point to the ones the test holds.
        return [*this](const fs::path&, const config::Config& config, std::string_view tool,
                       const agents::LinkProgress& progress) -> std::expected<void, vesparol_agent_host::setup::Refusal> {
            seen->emplace_back(std::string(tool), config);
            *kept = progress;
            std::thread elsewhere([&] {
                for (const auto& [stage, detail] : stages) progress(stage, detail);
            });
            // Joined before the answer, so every stage has been reported when the link returns,
            // and the references the thread captured stay valid while it runs.
            elsewhere.join();
            if (refusal) return std::unexpected(*refusal);
            return {};
        };
    }
};

TEST(WindowToolLink, WhatIsNoBrandIsRefusedWithoutAnEvent) {
    AgentCommandsRig rig;
    ScriptedLink link;
    // Scripted so that a link run by mistake would leave an event behind for the last check to
    // find.
    link.stages = {{"checking_auth", nullptr}};
    // Names must match exactly: a capital letter, a trailing space, an empty name and an unknown
    // tool are all refused, and the message repeats the name as given.
    for (std::string tool : {"Claude", "claude ", "", "gemini"}) {
        auto answer = host::tool_link(rig.app, *rig.state, tool, link.run());
        ASSERT_FALSE(answer) << tool;
        EXPECT_EQ(vesparol_common::json::compact(answer.error()),
                  R"({"code":"unknown_tool","message":"Vesparol does not know a coding tool called )" + tool + R"(."})");
    }
    // The name is checked before the link function is called at all.
    EXPECT_TRUE(link.seen->empty());
    EXPECT_TRUE(rig.app.calls().empty());
}

TEST(WindowToolLink, EachStageReachesThePageInOrderBeforeTheAnswer) {
    AgentCommandsRig rig;
    ScriptedLink link;
    // The runtime's second report is its full size: 51 * 1024 * 1024 = 53477376 bytes for a
    // size_mb of 51. The adapter's zero sizes have to pass through unchanged as well.
    link.stages = {{"checking_auth", nullptr},
                   {"installing_runtime", Json{{"bytes", 0}, {"size_mb", 51}}},
                   {"installing_runtime", Json{{"bytes", 53477376}, {"size_mb", 51}}},
                   {"installing_adapter", Json{{"bytes", 0}, {"size_mb", 0}}},
                   {"starting_adapter", nullptr}};
    // The stages come from another thread, yet the events are read right after this call without
    // waiting. They must all have reached the page by the time tool_link returns.
    EXPECT_EQ(host::tool_link(rig.app, *rig.state, "codex", link.run()), (std::expected<void, Json>()));
    std::vector<std::string> expected;
    // Written out as text and not built as an object, so that the key order tool, stage, detail is
    // checked too.
    for (const auto& [stage, detail] : link.stages)
        expected.push_back(R"({"tool":"codex","stage":")" + stage + R"(","detail":)" + vesparol_common::json::compact(detail) + "}");
    EXPECT_EQ(rig.link_events(), expected);
    // Each event went through the event loop.
    std::size_t posts = 0;
    // The comparison adds one for each recorded post and zero for other calls, giving one post per
    // stage.
    for (const auto& c : rig.app.calls()) posts += c.name == "post";
    EXPECT_EQ(posts, link.stages.size());

    // The link is done: a stage it still reports goes nowhere.
    (*link.kept)("starting_adapter", nullptr);
    EXPECT_EQ(rig.link_events().size(), expected.size());
}

TEST(WindowToolLink, TheLinkRunsWithTheFirstPersonalConfigurationOrAnEmptyOne) {
    AgentCommandsRig rig;
    ScriptedLink link;
    // Three situations follow one another: no place at all, only a shared place, and then personal
    // places as well. Each successful call adds one entry to seen.
    ASSERT_TRUE(host::tool_link(rig.app, *rig.state, "grok", link.run()));
    rig.pair("a-shared", "https://s.example.com", "shared");
    ASSERT_TRUE(host::tool_link(rig.app, *rig.state, "grok", link.run()));
    // Two personal places are paired so that the choice shows: b-personal is taken before
    // c-personal, and a-shared is passed over although its folder sorts first.
    rig.pair("b-personal", "https://p.example.com");
    rig.pair("c-personal", "https://q.example.com");
    ASSERT_TRUE(host::tool_link(rig.app, *rig.state, "antigravity", link.run()));

    ASSERT_EQ(link.seen->size(), 3u);
    EXPECT_EQ((*link.seen)[0].second, config::Config{});
    EXPECT_EQ((*link.seen)[1].second, config::Config{}) << "only shared places: the empty configuration";
    EXPECT_EQ((*link.seen)[2].first, "antigravity");
    EXPECT_EQ((*link.seen)[2].second.workspace, "https://p.example.com");
}

TEST(WindowToolLink, ARefusalOrAnAbnormalEndIsTheCodeAndMessage) {
    AgentCommandsRig rig;
    ScriptedLink link;
    link.stages = {{"checking_auth", nullptr}};
    link.refusal = vesparol_agent_host::setup::Refusal{"auth_signed_out", "Codex is not signed in."};
    auto refused = host::tool_link(rig.app, *rig.state, "codex", link.run());
    ASSERT_FALSE(refused);
    EXPECT_EQ(vesparol_common::json::compact(refused.error()), R"({"code":"auth_signed_out","message":"Codex is not signed in."})");
    // The stage reported before the refusal still reached the page.
    EXPECT_EQ(rig.link_events().size(), 1u);

    // A link that throws: the table's abnormal answer, and nothing sent after it.
    auto kept = std::make_shared<agents::LinkProgress>();
    // Built by hand, because the link function has to be one that throws. The command's name goes
    // into the message, and ToolFailed selects an error with a code instead of a plain text.
    commands::Command throwing{"tool_link", commands::Kind::Async, {},
                               [](commands::Context& c, const Json&) -> commands::Answer {
                                   host::tool_link(c.app, c.state, "grok",
                                                   [](const fs::path&, const config::Config&, std::string_view,
                                                      const agents::LinkProgress& progress)
                                                       -> std::expected<void, vesparol_agent_host::setup::Refusal> {
                                                       progress("checking_auth", nullptr);
                                                       // Thrown after one stage was reported. The exception
                                                       // passes out of tool_link, and commands::run turns
                                                       // it into the answer.
                                                       throw std::runtime_error("the pool went away");
                                                   });
                                   return Json(nullptr);
                               },
                               commands::Abnormal::ToolFailed};
    commands::Context context{rig.app, *rig.state};
    EXPECT_EQ(commands::run(throwing, context, Json::object()),
              commands::Answer(std::unexpected(
                  Json{{"code", "tool_failed"}, {"message", "tool_link stopped before it finished: the pool went away"}})));
    EXPECT_EQ(rig.link_events().back(), R"({"tool":"grok","stage":"checking_auth","detail":null})");
}

// The helper's own linking, with programs looked for in a folder of the test's.
class WindowRealLink : public testing::Test {
protected:
    WindowRealLink() {
        // Settings of the person running the tests could change how these tools behave, so they
        // are removed for as long as env lives.
        for (const char* name : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "GEMINI_API_KEY", "GOOGLE_API_KEY"})
            env.set(name, std::nullopt);
        fs::create_directories(bin());
        fs::create_directories(rig.home.path() / "person");
    }
    fs::path bin() const { return rig.home.path() / "bin"; }
    // Wraps three layers: the lookup goes into the manager options, the options into the setup
    // function, and that into the link function. Everything is captured by value or shared
    // pointer, so the result stays usable after run() has returned.
    host::LinkRun run() const {
        vesparol_agent_host::programs::Seams seams;
        // The lookup is given only the test's bin folder, and the three editor app paths are left
        // empty, so editors installed on this computer are not pointed out to it.
        seams.search_base = {.system_dirs = {bin()}, .cursor_app = {}, .vscode_app = {}, .zed_app = {}};
        auto lookup = std::make_shared<const vesparol_agent_host::programs::Lookup>(seams);
        agents::ManagerSetup setup = [lookup](const fs::path& data_dir, std::shared_ptr<agents::HelperEnv> env) {
            // Begins with the helper's own options and replaces just the lookup, the log and the
            // kill grace, so the rest of the link runs as it does in the app.
            auto options = agents::manager_options(data_dir, std::move(env));
            options.programs = lookup;
            options.log = [](std::string_view) {};
            options.timings.kill_grace = std::chrono::milliseconds(300);
            return options;
        };
        return [setup](const fs::path& home, const config::Config& config, std::string_view tool,
                       const agents::LinkProgress& progress) {
            return agents::link(home, config, tool, progress, setup);
        };
    }
    // Cursor's one program: `status` answers `status_json`, anything else is the adapter.
    void cursor(const std::string& status_json, const fs::path& adapter) {
        // Calling the program with `status` prints the JSON and exits with 0. Any other call
        // replaces the shell with the adapter and hands on the arguments unchanged. Both texts
        // stand in single quotes in the script, so neither may contain one.
        vesparol_testkit::write_script(bin() / "agent", "if [ \"$1\" = status ]; then echo '" + status_json +
                                                            "'; exit 0; fi\nexec '" + adapter.string() + "' \"$@\"\n");
    }

    AgentCommandsRig rig;
    ScopedEnv env;
};

TEST_F(WindowRealLink, ASignedOutToolIsRefusedAfterItsCheck) {
    // An adapter of /bin/false could not serve a link, which does not matter here because the
    // sign-in check ends the link first.
    cursor(R"({"isAuthenticated":false})", "/bin/false");
    auto refused = host::tool_link(rig.app, *rig.state, "cursor", run());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()["code"], "auth_signed_out");
    EXPECT_EQ(refused.error()["message"],
              vesparol_agent_host::setup::signed_out_refusal("Cursor", *vesparol_agent_host::setup::signin_command("cursor"))
                  .message);
    // The absence of starting_adapter shows that the link stopped at the check.
    EXPECT_EQ(rig.link_events(), (std::vector<std::string>{R"({"tool":"cursor","stage":"checking_auth","detail":null})"}));
    EXPECT_FALSE(agents::load(rig.helper_home()).linked.cursor);
}

TEST_F(WindowRealLink, ASignedInToolIsLinked) {
    // The fake agent needs an SDK that may not be installed; a non-empty text says what is missing
    // and becomes the reason for skipping.
    if (auto missing = FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
    FakeAgent adapter(FakeAgent::Json::object(), "cursor-agent");
    cursor(R"({"isAuthenticated":true})", adapter.program());
    EXPECT_EQ(host::tool_link(rig.app, *rig.state, "cursor", run()), (std::expected<void, Json>()));
    // Cursor's own program acts as its adapter, so no installing stage stands between the check
    // and the start.
    EXPECT_EQ(rig.link_events(), (std::vector<std::string>{R"({"tool":"cursor","stage":"checking_auth","detail":null})",
                                                           R"({"tool":"cursor","stage":"starting_adapter","detail":null})"}));
    EXPECT_TRUE(agents::load(rig.helper_home()).linked.cursor);
    // Linking starts the adapter exactly once.
    EXPECT_EQ(adapter.starts().size(), 1u);
}

TEST(WindowToolList, TheToolsInTheirOrderAndUnlinking) {
    AgentCommandsRig rig;
    // This folder is never created, so a search along PATH finds no installed tool.
    ScopedEnv path("PATH", (rig.home.path() / "empty").string());
    auto listed = rig.call("agents_tools");
    ASSERT_TRUE(listed);
    std::vector<std::string> brands;
    for (const auto& row : *listed) brands.push_back(row["brand"].get<std::string>());
    EXPECT_EQ(brands, (std::vector<std::string>{"claude", "codex", "cursor", "grok", "antigravity"}));
    // The order of the keys is compared as well, which relies on Json keeping keys in the order
    // they were inserted.
    std::vector<std::string> keys;
    for (const auto& [key, value] : (*listed)[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"brand", "name", "installed", "signed_in", "linked", "signin"}));

    fs::create_directories(rig.helper_home());
    rig.home.write("helper/agents.json", R"({"linked":{"grok":true,"codex":true}})");
    // Index 3 is grok in the brand order checked above.
    EXPECT_EQ((*rig.call("agents_tools"))[3]["linked"], true);
    EXPECT_EQ(rig.call("tool_unlink", {{"tool", "grok"}}), commands::Answer(Json(nullptr)));
    // The second flag is codex, which stays linked while grok's is cleared: unlinking one tool
    // must not lose the others.
    EXPECT_EQ(agents::load(rig.helper_home()).linked, (vesparol_agent_host::env::LinkedTools{false, true, false, false, false}));

    fs::remove(rig.helper_home() / "agents.json");
    // A folder with something in it now stands where the file should go, so the save cannot
    // replace it and has to fail.
    fs::create_directories(rig.helper_home() / "agents.json" / "in-the-way");
    auto failed = rig.call("tool_unlink", {{"tool", "codex"}});
    ASSERT_FALSE(failed);
    // Only the beginning is compared, since the rest of the message depends on the path and the
    // system's own error text.
    EXPECT_THAT(failed.error().get<std::string>(), testing::StartsWith("could not save "));
}

TEST(WindowAgentSessions, TheRowsOfAHostedWorkspaceReachThePage) {
    AgentCommandsRig rig;
    EXPECT_EQ(rig.call("agent_sessions"), commands::Answer(Json::array()));
    vesparol_testkit::HostRig hosted;
    hosted.start();
    hosted.run(vesparol_testkit::add_manager_sessions(hosted.manager(), {"as1"},
                                                      vesparol_agent_host::agent::RuntimeKey::of("codex", "gpt", "high"), true));
    agents::hosting(hosted.workspace().address(), agents::Hosted{"w1", hosted.host(), hosted.manager()});
    // The list is taken while the workspace is registered, then the registration is withdrawn and
    // the host stopped, all before the first assertion on it. A failing assertion therefore cannot
    // leave this host registered for later tests.
    auto listed = rig.call("agent_sessions");
    agents::not_hosting(hosted.workspace().address());
    hosted.stop();

    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const Json& row = (*listed)[0];
    EXPECT_EQ(row["workspace"], hosted.workspace().address());
    EXPECT_EQ(row["workspace_id"], "w1");
    EXPECT_EQ(row["id"], "as1");
    // The session was added under the key "codex", but the row carries the tool's display name.
    EXPECT_EQ(row["tool"], "Codex");
    EXPECT_EQ(row["model"], "gpt");
    EXPECT_EQ(row["busy"], true);
    EXPECT_EQ(rig.call("agent_sessions"), commands::Answer(Json::array())) << "hosting ended";
}

}  // namespace
