/*
 * Links coding tools from start to finish and checks the stage events, the refusal and whether the
 * adapter really started. Each test first arranges the computer with tool scripts, sign-in data,
 * npm and fake adapters, then calls link(), which blocks until the outcome is known. Stages run
 * from checking_auth through the installs that are needed to starting_adapter, so the last one
 * tells how far a link got. Events pile up over a test, so one that compares them after several
 * links must clear the recorder in between.
 */
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/tests/setup/link_fixture.hpp"

namespace vesparol_agent_host::setup_testing {
namespace {

using vesparol_install_tests::TarEntry;
using vesparol_install_tests::tar_gz;

// Body of the fake claude command. It prints this whatever its arguments are, and the sign-in
// check takes it as signed in.
constexpr const char* kClaudeSignedIn = R"(echo '{"loggedIn":true}')";

TEST_F(Linking, UnknownIdsAreRefusedBeforeAnyEvent) {
    // Ids match exactly: a capital letter or a trailing space is enough to miss. The empty id is
    // quoted as it is, giving "called ." at the end of the message.
    for (std::string id : {"", "Claude", "claude ", "gemini"}) {
        SCOPED_TRACE("id '" + id + "'");
        auto linked = link(id);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error(),
                  (setup::Refusal{"unknown_tool", "Vesparol does not know a coding tool called " + id + "."}));
    }
    EXPECT_EQ(events(), Json::array());
}

TEST_F(Linking, GrokSignedInStartsItsProgramAsTheAdapter) {
    auto& grok = fake("grok");
    // One account with an email counts as signed in; the empty object in ReadinessRefusals counts
    // as signed out.
    write_grok_accounts(R"({"a":{"email":"g@x.test"}})");
    ASSERT_TRUE(link("grok"));
    EXPECT_EQ(events(), Json::array({stage("checking_auth"), stage("starting_adapter")}));
    ASSERT_EQ(grok.starts().size(), 1u);
    // The quotes belong to the match, so stdio has to be a whole argument and not part of a longer
    // one.
    EXPECT_THAT(grok.starts()[0]["argv"].dump(), testing::HasSubstr("\"stdio\""));
}

TEST_F(Linking, CursorSignedInStartsItsProgramAsTheAdapter) {
    auto& cursor = cursor_program(R"({"isAuthenticated":true,"email":"me@cursor.test"})");
    ASSERT_TRUE(link("cursor"));
    EXPECT_EQ(events(), Json::array({stage("checking_auth"), stage("starting_adapter")}));
    // The same program also answers the status question, but the wrapper script does that itself
    // and exits, so only the adapter run counts as a start.
    EXPECT_EQ(cursor.starts().size(), 1u);
}

TEST_F(Linking, ClaudeWithItsAdapterPresentInstallsNothing) {
    tool("claude", kClaudeSignedIn);
    auto& adapter = fake("claude-agent-acp");
    // npm is there to be used, so the missing log below shows that it was not needed rather than
    // not found.
    put_npm();
    ASSERT_TRUE(link("claude"));
    EXPECT_EQ(events(), Json::array({stage("checking_auth"), stage("starting_adapter")}));
    EXPECT_EQ(adapter.starts().size(), 1u);
    EXPECT_FALSE(fs::exists(npm_log()));
    EXPECT_EQ(manager()->status()["config"], (Json{{"model", "fable"}, {"effort", ""}}))
        << "the brand's plain key, normalised, is the last-used one";
}

TEST_F(Linking, CodexWithoutNodeBringsTheRuntimeAndTheAdapter) {
    // For Codex, a command that exits with 0 is enough to count as signed in.
    tool("codex", "exit 0");
    // Not placed in the search folder, so the link can reach this agent only through the symlink
    // that npm makes from NPM_ADAPTER.
    auto& adapter = fake("");
    env().set("NPM_ADAPTER", adapter.program().string()).set("NPM_COMMAND", "codex-acp");
    const std::string top = "node-v24.22.2-darwin-x64/";
    // The search folder gets no npm in this test, so the one packed here has to be unpacked and
    // run for the adapter to appear.
    const std::string archive = tar_gz({
        {.name = top, .kind = TarEntry::Kind::folder, .mode = 0755},
        {.name = top + "bin/node", .data = "#!/bin/sh\necho node\n", .mode = 0755},
        {.name = top + "bin/npm", .data = kLinkNpm, .mode = 0755},
    });
    serve_node(archive);

    auto linked = link("codex");
    ASSERT_TRUE(linked) << linked.error().message;
    const auto all = recorder_.events();
    std::vector<std::string> stages;
    // Progress repeats a stage as often as timing allows, so runs of the same stage are folded
    // into one before comparing.
    for (const auto& event : all)
        if (stages.empty() || stages.back() != event.stage) stages.push_back(event.stage);
    EXPECT_EQ(stages, (std::vector<std::string>{"checking_auth", "installing_runtime", "installing_adapter",
                                                "starting_adapter"}));
    // One event for the sign-in check, an opening and at least one progress event for each of the
    // two installs, and one for the start: 1 + 2 + 2 + 1 = 6.
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[1].detail, sized(0, 51));
    auto adapter_start =
        std::find_if(all.begin(), all.end(), [](const auto& e) { return e.stage == "installing_adapter"; });
    EXPECT_EQ(adapter_start->detail, sized(0, 118));
    // The runtime's download ends with the archive's whole size; npm's install grows.
    auto last_runtime = std::prev(adapter_start);
    // The event at index 1 opens the runtime stage with 0 bytes. If it were also the last of that
    // stage, no progress would have been reported.
    ASSERT_NE(last_runtime, all.begin() + 1) << "the download reported its progress";
    EXPECT_EQ(last_runtime->detail, sized(archive.size(), 51));
    // Two back from the end skips starting_adapter and lands on the last event of the adapter's
    // install.
    auto last_install = std::prev(all.end(), 2);
    ASSERT_NE(last_install, adapter_start) << "the install reported its progress";
    EXPECT_EQ(last_install->detail["size_mb"], 118);
    // The blob npm writes is 4096 bytes by itself, and whatever else is in the folder may add to
    // that.
    EXPECT_GE(last_install->detail["bytes"].get<std::uint64_t>(), 4096u);
    EXPECT_EQ(last_install->where, "elsewhere") << "npm's progress comes from the blocking pool";

    ASSERT_EQ(adapter.starts().size(), 1u);
    EXPECT_THAT(adapter.starts()[0]["program"].get<std::string>(), testing::HasSubstr("acp-adapters"));
    EXPECT_EQ(manager()->settings().programs().resolve_program("npm", programs::CodingTool::claude_code),
              data() / "node-runtime/v24.22.2/node-v24.22.2-darwin-x64/bin/npm")
        << "program lookup finds the brought runtime";
}

TEST_F(Linking, ClaudeWithNpxAloneStartsTheAdapterThroughNpx) {
    tool("claude", kClaudeSignedIn);
    auto& npx = fake("npx");
    ASSERT_TRUE(link("claude"));
    EXPECT_EQ(events(), Json::array({stage("checking_auth"), stage("installing_adapter", sized(0, 244)),
                                     stage("starting_adapter")}));
    ASSERT_EQ(npx.starts().size(), 1u);
    // Checks that these arguments are present, in any order and among others.
    EXPECT_THAT(npx.starts()[0]["argv"].get<std::vector<std::string>>(),
                testing::IsSupersetOf({"-y", "@agentclientprotocol/claude-agent-acp@0.109.0"}));
    // The install stage is announced, yet nothing goes into the data folder, because npx is handed
    // the package name and the start runs through it.
    EXPECT_FALSE(fs::exists(data() / "acp-adapters"));
}

TEST_F(Linking, AnAdapterEntryThatDoesNotResolveIsNeverReplaced) {
    tool("claude", kClaudeSignedIn);
    put_npm();
    env::ToolBins bins;
    // The configured path leads nowhere while npm stands ready to install an adapter. That npm
    // stays unused shows that a configured entry is kept even when it is broken.
    bins.claude_acp = (root_.path() / "nowhere/claude-agent-acp").string();
    set_bins(bins);
    auto linked = link("claude");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, "adapter_start_failed");
    // Only the beginning is fixed; the reason for the failed start follows it.
    EXPECT_THAT(linked.error().message,
                testing::StartsWith("Claude Code is signed in, but its agent adapter could not start: "));
    EXPECT_EQ(events(), Json::array({stage("checking_auth"), stage("installing_adapter", sized(0, 244)),
                                     stage("starting_adapter")}));
    EXPECT_FALSE(fs::exists(npm_log())) << "npm never ran";
    EXPECT_FALSE(fs::exists(data() / "acp-adapters"));
}

TEST_F(Linking, ReadinessRefusals) {
    struct Case {
        std::string what;
        std::string id;
        std::function<void()> arrange;
        std::string code;
        std::string message;
    };
    // All rows share one fixture, so what one arranges is still there for the next. The last two
    // arrange nothing and depend on no earlier row having set up Codex or a Gemini key.
    const std::vector<Case> cases = {
        {"signed out", "grok", [&] { tool("grok", "exit 0"); write_grok_accounts("{}"); }, "auth_signed_out",
         "Grok Build is not signed in on this computer. Run `grok login` in your terminal, then link."},
        {"sign-in unknown", "claude", [&] { tool("claude", "echo 'not json'"); }, "auth_unknown",
         "Vesparol found Claude Code on this computer and could not read whether it is signed in. Run `claude auth "
         "status` in your terminal to see what it answers."},
        {"program missing, not signed in", "codex", [] {}, "cli_missing",
         "Codex's command was not found on this computer."},
        {"no Gemini key", "antigravity", [] {}, "key_missing", "Antigravity has no Gemini API key on this computer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the events of the earlier rows would still be in the list, and only the
        // first row could match.
        recorder_.clear();
        c.arrange();
        auto linked = link(c.id);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error(), (setup::Refusal{c.code, c.message}));
        EXPECT_EQ(events(), Json::array({stage("checking_auth")}));
    }
}

TEST_F(Linking, ASignedInToolWithoutItsProgramPassesTheProgramCheck) {
    fs::create_directories(home() / ".codex");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // link reads it. It stands in for the command as proof of sign-in; with neither, Codex is
    // refused as cli_missing.
    std::ofstream(home() / ".codex/auth.json") << R"({"tokens":{}})";
    auto& adapter = fake("codex-acp");
    ASSERT_TRUE(link("codex"));
    EXPECT_EQ(events(), Json::array({stage("checking_auth"), stage("starting_adapter")}));
    EXPECT_EQ(adapter.starts().size(), 1u);
}

TEST_F(Linking, AntigravityInstalledStartsWithoutInstalling) {
    env().set("GEMINI_API_KEY", "gemini-test-key");
    auto& server = fake("");
    const fs::path folder = vesparol_agent_host::agent::agy_acp::server_dir(data());
    // The script replaces itself with the fake agent and passes its arguments on, so the start is
    // recorded there. Together with the .installed file it makes the folder look like a finished
    // install.
    vesparol_testkit::write_script(folder / "agy_acp_server.par", "exec '" + server.program().string() + "' \"$@\"\n");
    write(folder / ".installed", "1.2.1");
    ASSERT_TRUE(link("antigravity"));
    EXPECT_EQ(events(), Json::array({stage("checking_auth"), stage("starting_adapter")}));
    EXPECT_EQ(server.starts().size(), 1u);
    EXPECT_TRUE(workspace.requests().empty());
}

TEST_F(Linking, AntigravityThroughAResolvingEntryDownloadsNothing) {
    env().set("GEMINI_API_KEY", "gemini-test-key");
    auto& server = fake("");
    env::ToolBins bins;
    // A configured entry that resolves is used as it is, so neither a download nor a server folder
    // is needed.
    bins.antigravity_acp = server.program().string();
    set_bins(bins);
    ASSERT_TRUE(link("antigravity"));
    EXPECT_EQ(events(), Json::array({stage("checking_auth"), stage("starting_adapter")}));
    EXPECT_EQ(server.starts().size(), 1u);
    EXPECT_TRUE(workspace.requests().empty()) << "no request reaches the download host";
    EXPECT_FALSE(fs::exists(data() / "agy-acp-server"));
}

TEST_F(Linking, AntigravityWithoutAServerDownloadsIt) {
    env().set("GEMINI_API_KEY", "gemini-test-key");
    serve_agy(vesparol_install_tests::agy_archive());
    auto linked = link("antigravity");
    // The archive's server is no agent, so the start fails after the install.
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, "adapter_start_failed");
    // The stages look like those of a link that worked. The failure shows only in the refusal, not
    // in an event of its own.
    EXPECT_EQ(events(), Json::array({stage("checking_auth"), stage("installing_adapter", sized(0, 300)),
                                     stage("starting_adapter")}));
    EXPECT_TRUE(vesparol_agent_host::agent::agy_acp::installed_server(data())) << "the install stays";
}

TEST_F(Linking, AntigravityInstallFailuresAreRefusedWithTheInstallersText) {
    env().set("GEMINI_API_KEY", "gemini-test-key");
    // Without an expected digest the installer gives up, and its own text must reach the refusal
    // unchanged.
    change_sources([](vesparol_agent_host::agent::install::InstallSources& s) { s.agy_sha256.reset(); });
    auto linked = link("antigravity");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(),
              (setup::Refusal{"adapter_download_failed", vesparol_agent_host::agent::agy_acp::no_digest_text()}));
}

TEST_F(Linking, StalledAndOverlongInstallsAreRefusedAndTheNextLinkCarriesOn) {
    tool("codex", "exit 0");
    put_npm();
    struct Case {
        const char* mode;
        setup::Refusal refusal;
    };
    // "stall" adds nothing to the folder, so it is ended for being silent. "grow" adds a file
    // about every 20 ms and is never silent for long, so only the limit on the whole time ends it.
    const Case cases[] = {
        {"stall", {"adapter_download_stalled", "The Codex agent adapter stopped downloading. Check the connection and link again."}},
        {"grow", {"adapter_download_timeout", "The Codex agent adapter took too long to download. Link again to carry on."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        env().set("NPM_MODE", c.mode);
        auto linked = link("codex");
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error(), c.refusal);
    }
    auto& adapter = fake("");
    // This link uses the same data folder as the two installs that were cut off, so whatever they
    // left behind must not stand in its way.
    env().set("NPM_MODE", "ok").set("NPM_ADAPTER", adapter.program().string()).set("NPM_COMMAND", "codex-acp");
    auto linked = link("codex");
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(adapter.starts().size(), 1u);
}

}  // namespace
}  // namespace vesparol_agent_host::setup_testing
