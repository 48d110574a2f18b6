/*
 * Pins down what a person is told when a coding tool cannot be linked, and how a tool's readiness
 * is found out. The first two tests compare fixed results: refusals built from a tool's name and
 * an installer's error text, and the names and commands kept for each tool id. The Readiness tests
 * then ask checks_ about small scripts that play the tools' programs and log their runs. checks_
 * remembers sign-in answers and is built on sources_, which decide whether Antigravity can be had,
 * so a test that changes the sources has to rebuild both.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/setup/refusals.hpp"
#include "agent-host/tests/install/install_fixture.hpp"
#include "agent-host/tests/setup/tool_bench.hpp"

namespace {

namespace setup = vesparol_agent_host::setup;
namespace tools = vesparol_agent_host::tools;
namespace install = vesparol_agent_host::agent::install;
using setup::Refusal;
using tools::VendorAuth;

TEST(Refusals, CodesAndMessages) {
    // Each refusal is made while the table is built, so the loop only compares; what names the
    // case in a failure message.
    struct Case {
        const char* what;
        Refusal made;
        Refusal expected;
    };
    // Shared by the four cases that end in node_missing, whether the lack shows before, during or
    // through an install.
    const std::string node_missing_claude =
        "Claude Code's agent adapter needs Node.js, and this computer has none Vesparol can bring. Install Node from "
        "nodejs.org, then link.";
    // An installer error is split at its first colon, and the rest is kept as it is: "weird:
    // thing: more" gives the detail " thing: more", with its blank. Text without a colon is either
    // a known code or, like "could not start npm", becomes the detail itself. The adapter's
    // refusal handles node_ codes just as the runtime's does, since installing an adapter can fail
    // on Node.js first.
    const std::vector<Case> cases = {
        {"plain constructor", setup::refusal("any_code", "Any message."), {"any_code", "Any message."}},
        {"unknown id", setup::unknown_tool_refusal("Claude"),
         {"unknown_tool", "Vesparol does not know a coding tool called Claude."}},
        {"empty id", setup::unknown_tool_refusal(""), {"unknown_tool", "Vesparol does not know a coding tool called ."}},
        {"program missing", setup::cli_missing_refusal("grok", "Grok Build"),
         {"cli_missing", "Grok Build's command was not found on this computer."}},
        {"no Antigravity build", setup::cli_missing_refusal("antigravity", "Antigravity"),
         {"cli_missing", "Google publishes no Antigravity agent for this computer."}},
        {"no key", setup::key_missing_refusal("Antigravity"),
         {"key_missing", "Antigravity has no Gemini API key on this computer."}},
        {"signed out", setup::signed_out_refusal("Grok Build", "grok login"),
         {"auth_signed_out", "Grok Build is not signed in on this computer. Run `grok login` in your terminal, then link."}},
        {"sign-in unknown", setup::auth_unknown_refusal("Claude Code", "claude auth status"),
         {"auth_unknown", "Vesparol found Claude Code on this computer and could not read whether it is signed in. Run "
                          "`claude auth status` in your terminal to see what it answers."}},
        {"no node", setup::no_node_refusal("Claude Code"), {"node_missing", node_missing_claude}},
        {"start failed", setup::adapter_start_refusal("Codex", "agent initialize failed: boom"),
         {"adapter_start_failed", "Codex is signed in, but its agent adapter could not start: agent initialize failed: boom"}},
        // Installer failures.
        {"runtime download", setup::runtime_install_refusal("Codex", "node_download_failed:connection reset"),
         {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed: connection reset"}},
        {"runtime unpack keeps its blank", setup::runtime_install_refusal("Codex", "node_unpack_failed: disk full"),
         {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed:  disk full"}},
        {"runtime unsupported", setup::runtime_install_refusal("Claude Code", "node_unsupported"),
         {"node_missing", node_missing_claude}},
        {"npm failed", setup::adapter_install_refusal("Claude Code", "npm_failed:E404"),
         {"adapter_download_failed", "The Claude Code agent adapter could not be installed: E404"}},
        {"npm missing alone", setup::adapter_install_refusal("Claude Code", "npm_missing"),
         {"node_missing", node_missing_claude}},
        {"node unsupported through the adapter", setup::adapter_install_refusal("Claude Code", "node_unsupported"),
         {"node_missing", node_missing_claude}},
        {"node download through the adapter",
         setup::adapter_install_refusal("Codex", "node_download_failed:connection reset"),
         {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed: connection reset"}},
        {"node unpack through the adapter", setup::adapter_install_refusal("Codex", "node_unpack_failed:no node"),
         {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed: no node"}},
        {"timeout", setup::adapter_install_refusal("Codex", "adapter_download_timeout"),
         {"adapter_download_timeout", "The Codex agent adapter took too long to download. Link again to carry on."}},
        {"stalled", setup::adapter_install_refusal("Codex", "adapter_download_stalled"),
         {"adapter_download_stalled", "The Codex agent adapter stopped downloading. Check the connection and link again."}},
        {"unknown code keeps the blank", setup::adapter_install_refusal("Codex", "weird: thing: more"),
         {"adapter_download_failed", "The Codex agent adapter could not be installed:  thing: more"}},
        {"text without a code", setup::adapter_install_refusal("Codex", "could not start npm"),
         {"adapter_download_failed", "The Codex agent adapter could not be installed: could not start npm"}},
        {"npm without a command", setup::adapter_install_refusal("Codex", "npm_failed:the adapter package has no codex-acp command"),
         {"adapter_download_failed",
          "The Codex agent adapter could not be installed: the adapter package has no codex-acp command"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.made, c.expected);
    }
}

TEST(ToolTexts, NamesAndCommandsPerId) {
    struct Case {
        std::string id;
        // nullopt says that there is nothing to show. Antigravity has a name but neither command,
        // as it works with an API key instead of a sign-in.
        std::optional<std::string_view> name, signin, status;
    };
    // Ids must match exactly: "Claude" with a capital and "codex " with a trailing blank are
    // unknown, so callers get no trimming or change of case. A command need not start with the id
    // either, as Cursor's program is called agent.
    const std::vector<Case> cases = {
        {"claude", "Claude Code", "claude auth login", "claude auth status"},
        {"codex", "Codex", "codex login", "codex login status"},
        {"cursor", "Cursor", "agent login", "agent status"},
        {"grok", "Grok Build", "grok login", "grok models"},
        {"antigravity", "Antigravity", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"Claude", std::nullopt, std::nullopt, std::nullopt},
        {"codex ", std::nullopt, std::nullopt, std::nullopt},
        {"gemini", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes make the empty id and the trailing blank visible in a failure message.
        SCOPED_TRACE("id '" + c.id + "'");
        EXPECT_EQ(setup::tool_name(c.id), c.name);
        EXPECT_EQ(setup::signin_command(c.id), c.signin);
        EXPECT_EQ(setup::status_command(c.id), c.status);
    }
}

// Asks for a tool's readiness against the bench's lookup_. A result pairs whether the tool was
// found with what is known of its sign-in.
class Readiness : public testing::Test, protected vesparol_agent_host::setup_testing::ToolBench {
protected:
    // By default there is no key and the programs keep their usual names, so a test passes only
    // what it is about.
    setup::ToolReadiness ready(const std::string& id, bool key = false,
                               const vesparol_agent_host::env::ToolBins& bins = {}) {
        return setup::tool_readiness(*checks_, *sources_, bins, id, key);
    }
    // Must stay declared above checks_: members are initialised in the order of declaration, and
    // the initialiser of checks_ reads sources_.
    std::shared_ptr<const install::InstallSources> sources_ =
        std::make_shared<const install::InstallSources>(vesparol_install_tests::test_sources());
    std::shared_ptr<tools::ToolChecks> checks_ = vesparol_agent_host::setup_testing::checks_for(lookup_, sources_);
};

TEST_F(Readiness, EachToolAsksItsOwnProgram) {
    sign_in_all();
    struct Case {
        std::string id;
        setup::ToolReadiness expected;
        std::string program;
        // The program's whole run history up to this case, one list of arguments for each start.
        std::vector<std::vector<std::string>> runs;
    };
    // The order of the cases matters, because runs add up. claude has one run after the first case
    // and two after "mystery", and that second run also shows that the remembered answer was not
    // used again.
    const std::vector<Case> cases = {
        {"claude", {true, VendorAuth::signed_in}, "claude", {{"auth", "status", "--json"}}},
        {"codex", {true, VendorAuth::signed_in}, "codex", {{"login", "status"}}},
        {"cursor", {true, VendorAuth::signed_in}, "agent", {{"status", "--format", "json"}}},
        // Grok reads its sign-in file and runs nothing.
        {"grok", {true, VendorAuth::signed_in}, "grok", {}},
        // An unknown id is asked about as Claude Code.
        {"mystery", {true, VendorAuth::signed_in}, "claude", {{"auth", "status", "--json"}, {"auth", "status", "--json"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ready(c.id), c.expected);
        EXPECT_EQ(runs(c.program), c.runs);
    }
}

TEST_F(Readiness, ConfiguredProgramsAreLookedUpAndMissingOnesAreNotFound) {
    // For Codex the exit code is the answer: the script prints nothing, and its 1 is read as
    // signed out, not as unknown.
    tool("my-codex", "exit 1");
    vesparol_agent_host::env::ToolBins bins;
    bins.codex_cli = "my-codex";
    EXPECT_EQ(ready("codex", false, bins), (setup::ToolReadiness{true, VendorAuth::signed_out}));
    EXPECT_EQ(runs("my-codex"), (std::vector<std::vector<std::string>>{{"login", "status"}}));
    // No script was placed for these two, so they are not found, and their sign-in is unknown and
    // not signed out.
    EXPECT_EQ(ready("claude"), (setup::ToolReadiness{false, VendorAuth::unknown}));
    EXPECT_EQ(ready("grok"), (setup::ToolReadiness{false, VendorAuth::unknown}));
}

TEST_F(Readiness, ForgetsCachedSignInsFirst) {
    tool("claude", R"(echo '{"loggedIn":true}')");
    EXPECT_EQ(checks_->claude_vendor_auth("claude"), VendorAuth::signed_in);
    // Replaces the first script under the same name, so the program now gives the opposite answer.
    tool("claude", R"(echo '{"loggedIn":false}')");
    EXPECT_EQ(checks_->claude_vendor_auth("claude"), VendorAuth::signed_in) << "the cache serves the old answer";
    // ready() drops the remembered answer before it asks, so somebody who has just signed in or
    // out gets the present state.
    EXPECT_EQ(ready("claude"), (setup::ToolReadiness{true, VendorAuth::signed_out}));
}

TEST_F(Readiness, AntigravityIsFoundWhereAServerIsPublished) {
    // No program is placed for this tool: the sources decide whether it is found, and the key
    // alone whether it counts as signed in.
    EXPECT_EQ(ready("antigravity", false), (setup::ToolReadiness{true, VendorAuth::signed_out}));
    EXPECT_EQ(ready("antigravity", true), (setup::ToolReadiness{true, VendorAuth::signed_in}));

    auto here = vesparol_install_tests::test_sources();
    // With this system the test sources have no server to offer, so even a present key leaves the
    // tool not found and its sign-in unknown.
    here.os = "linux";
    sources_ = std::make_shared<const install::InstallSources>(here);
    // The old checks still hold the earlier sources, so they are replaced as well.
    checks_ = vesparol_agent_host::setup_testing::checks_for(lookup_, sources_);
    EXPECT_EQ(ready("antigravity", true), (setup::ToolReadiness{false, VendorAuth::unknown}));
}

}  // namespace
