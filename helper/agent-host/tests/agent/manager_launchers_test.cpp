#include "agent-host/src/agent/launchers.hpp"

#include <fstream>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/tests/agent/manager_support.hpp"
#include "testkit/recorder.hpp"
#include "agent-host/src/install/npm_acp.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_agent_host::agent {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in Launcher's own
// namespace. A failed comparison then shows the program and its arguments as one command line.
void PrintTo(const Launcher& launcher, std::ostream* out) {
    *out << launcher.program;
    for (const auto& arg : launcher.args) *out << " " << arg;
}
}  // namespace vesparol_agent_host::agent

namespace {

namespace fs = std::filesystem;
namespace agent = vesparol_agent_host::agent;
namespace programs = vesparol_agent_host::programs;
using agent::Launcher;
using agent::RuntimeKey;
using vesparol_agent_host::manager_testing::OneFolderLookup;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using vesparol_testkit::write_script;
using Env = agent::EnvList;

// An installer double: adapters and a server "installed" by the test.
class FakeInstallers final : public agent::Installers {
public:
    // The key is the whole specification with its version, so an adapter stored for one version is
    // not found when another is asked for.
    std::map<std::string, fs::path> adapters;  // by package argument
    std::optional<fs::path> server;
    // The folder and the program name are ignored and only the specification decides, so a row
    // controls what counts as installed without creating files for it.
    std::optional<fs::path> installed_bin(const fs::path&, std::string_view, std::string_view spec) const override {
        auto found = adapters.find(std::string(spec));
        if (found == adapters.end()) return std::nullopt;
        return found->second;
    }
    std::optional<fs::path> installed_server(const fs::path&) const override { return server; }
    // Answers that there is no such folder, so nothing a test using this double finds can have
    // come from one.
    std::optional<fs::path> installed_bin_dir(const fs::path&) const override { return std::nullopt; }
};

// Each test gets a fresh object, and with it an empty installer double. A program exists for the
// code under test once tool() has added it, so a call made before tool() shows the not-found case.
class Launchers : public testing::Test {
protected:
    fs::path bin() const { return root_.path() / "bin"; }
    // Gives back the path of the added program, which tests then use as the expected Launcher
    // program.
    fs::path tool(const std::string& name) const { return lookup_.add(name); }
    const programs::Lookup& programs() const { return *lookup_.programs(); }

    TempHome root_;
    // Built from root_, so it must stay declared after it: members are initialised in declaration
    // order. The folder named here has to be the one bin() gives, because the expected paths are
    // built from bin().
    OneFolderLookup lookup_{root_.path() / "bin"};
    FakeInstallers installers_;
};

// Walks the search order row by row. For Claude with newer_pin set it is installed adapter, npx,
// then PATH; without the pin PATH comes first. Codex keeps the second order even when newer_pin is
// true. An override replaces the search altogether, so a missing one fails although npx and an
// installed adapter are there.
TEST_F(Launchers, ResolveLauncherOrderAndFailures) {
    const std::string claude_pinned = "@agentclientprotocol/claude-agent-acp@0.110.0";
    const std::string codex_spec = "@agentclientprotocol/codex-acp@2.8.0";
    const fs::path installed = root_.path() / "installed/claude-agent-acp";
    const fs::path installed_codex = root_.path() / "installed/codex-acp";
    // `expected` holds either the launcher or the exact error text, so one comparison covers
    // success and failure alike.
    struct Case {
        std::string name;
        std::string brand;
        std::string override_program;
        std::string version;
        bool newer_pin;
        std::vector<std::string> on_path;
        std::map<std::string, fs::path> installed;
        std::expected<Launcher, std::string> expected;
    };
    // Only builds the path; the program exists in a row if on_path names it.
    auto at = [&](const std::string& name) { return bin() / name; };
    // In the first row both PATH programs exist and the map holds the 0.110.0 specification, so
    // the installed path wins. The third row is the same with an empty map: the result is npx with
    // `-y` and the specification. The fourth takes npx away too, which leaves claude-agent-acp on
    // PATH.
    std::vector<Case> cases = {
        {"newer pin prefers the installed adapter", "claude", "", "0.110.0", true, {"claude-agent-acp", "npx"},
         {{claude_pinned, installed}}, Launcher{installed, {}}},
        {"without a pin the command on PATH wins", "claude", "", "0.110.0", false, {"claude-agent-acp", "npx"},
         {{claude_pinned, installed}}, Launcher{at("claude-agent-acp"), {}}},
        {"newer pin, not installed: npx before PATH", "claude", "", "0.110.0", true, {"claude-agent-acp", "npx"}, {},
         Launcher{at("npx"), {"-y", claude_pinned}}},
        {"newer pin, only PATH", "claude", "", "0.110.0", true, {"claude-agent-acp"}, {},
         Launcher{at("claude-agent-acp"), {}}},
        {"codex never takes the pin order", "codex", "", "0.110.0", true, {"codex-acp"},
         {{codex_spec, installed_codex}}, Launcher{at("codex-acp"), {}}},
        {"codex installed before npx", "codex", "", "0.109.0", false, {"npx"}, {{codex_spec, installed_codex}},
         Launcher{installed_codex, {}}},
        {"codex through npx", "codex", "", "0.109.0", false, {"npx"}, {},
         Launcher{at("npx"), {"-y", "@agentclientprotocol/codex-acp@2.8.0"}}},
        {"claude through npx with the built-in version", "claude", "", "0.109.0", false, {"npx"}, {},
         Launcher{at("npx"), {"-y", "@agentclientprotocol/claude-agent-acp@0.109.0"}}},
        {"an override found", "claude", "my-adapter", "0.109.0", false, {"my-adapter", "npx"}, {},
         Launcher{at("my-adapter"), {}}},
        {"a missing override tries nothing else", "codex", "missing-adapter", "0.109.0", false,
         {"codex-acp", "npx"}, {{codex_spec, installed_codex}},
         std::unexpected("the configured agent adapter `missing-adapter` was not found or is not executable")},
        {"claude, nothing found", "claude", "", "0.110.0", true, {}, {},
         std::unexpected("The Claude agent adapter needs Node.js. Install Node (https://nodejs.org), or install the "
                         "adapter globally with `npm install -g @agentclientprotocol/claude-agent-acp`, or set its "
                         "full path in Vesparol Settings.")},
        {"codex, nothing found", "codex", "", "0.109.0", false, {}, {},
         std::unexpected("The Codex agent adapter needs Node.js. Install Node (https://nodejs.org), or install the "
                         "adapter globally with `npm install -g @agentclientprotocol/codex-acp`, or set its full "
                         "path in Vesparol Settings.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so programs of the row before have to go. The lookup's cache
        // is cleared with them, or a path found earlier could still be given out after its file
        // was removed.
        fs::remove_all(bin());
        programs().clear_cache();
        for (const auto& name : c.on_path) tool(name);
        installers_.adapters = c.installed;
        auto got = agent::resolve_launcher(c.brand, c.override_program, c.version, c.newer_pin, root_.path(),
                                           installers_, programs());
        EXPECT_EQ(got, c.expected);
    }
}

// Follows three brands through not found, found and overridden. The programs are added midway, so
// the order of the statements is part of the test.
TEST_F(Launchers, GrokCursorAndAntigravity) {
    auto grok = tool("grok");
    // The blanks around the model are gone in the argument: " m1 " gives `--model m1`. An empty
    // effort adds no `--effort` at all, and `stdio` stays last whichever options are present.
    EXPECT_EQ(agent::grok_launcher("", RuntimeKey::of("grok", " m1 ", ""), programs()),
              (Launcher{grok, {"--no-auto-update", "agent", "--no-leader", "--model", "m1", "stdio"}}));
    // An override made of blanks counts as none, so the search still uses the name `grok`.
    EXPECT_EQ(agent::grok_launcher("  ", RuntimeKey::of("grok", "", " high "), programs()),
              (Launcher{grok, {"--no-auto-update", "agent", "--no-leader", "--effort", "high", "stdio"}}));
    // An override that is not found is named in the error, and the `grok` already present is not
    // used in its place.
    EXPECT_EQ(agent::grok_launcher("grok-beta", RuntimeKey{}, programs()).error(),
              "Grok Build's `grok-beta` command was not found on this computer. Install it from https://x.ai/cli, or "
              "set its full path in Vesparol Settings.");

    // Asked before `agent` is added, so this is the not-found answer.
    EXPECT_EQ(agent::cursor_launcher("", RuntimeKey::of("cursor", "m2", "high"), programs()).error(),
              "the Cursor CLI `agent` was not found on this computer. Install it from https://cursor.com/cli, or set "
              "its full path in Vesparol Settings.");
    auto cursor = tool("agent");
    // Cursor takes the model as an argument but has no place for the effort: "high" is in the key
    // and appears nowhere in the result.
    EXPECT_EQ(agent::cursor_launcher(" ", RuntimeKey::of("cursor", " m2 ", "high"), programs()),
              (Launcher{cursor, {"--model", "m2", "--approve-mcps", "--trust", "acp"}}));
    EXPECT_EQ(agent::cursor_launcher("", RuntimeKey::of("cursor", "", "high"), programs()),
              (Launcher{cursor, {"--approve-mcps", "--trust", "acp"}}));

    // Without an override Antigravity comes from the installer double and not from the lookup, so
    // an empty `server` gives the not-installed message.
    EXPECT_EQ(agent::antigravity_launcher("", root_.path(), installers_, programs()).error(),
              "Google's Antigravity agent is not installed on this computer yet. Link Antigravity under "
              "Integrations to install it.");
    installers_.server = root_.path() / "server/agy";
    EXPECT_EQ(agent::antigravity_launcher("", root_.path(), installers_, programs()), (Launcher{*installers_.server, {}}));
    // `server` is set by now, yet the call still fails: a configured program is looked up by
    // itself and the installed server is no fallback for it.
    EXPECT_EQ(agent::antigravity_launcher("agy-custom", root_.path(), installers_, programs()).error(),
              "the configured Antigravity agent `agy-custom` was not found or is not executable");
    auto custom = tool("agy-custom");
    EXPECT_EQ(agent::antigravity_launcher("agy-custom", root_.path(), installers_, programs()), (Launcher{custom, {}}));
}

// Brands whose command line carries the model, such as grok and cursor, get no model variable
// here; claude and codex are told through the environment.
TEST(SpawnEnv, PerBrand) {
    struct Case {
        std::string brand;
        RuntimeKey key;
        Env expected;
    };
    // Claude without a model gets "fable", and the effort variable appears only with an effort.
    // The second key has an empty brand, so the brand argument decides. For codex the mode is
    // always set, while CODEX_CONFIG is there only when a model or an effort is, holding just the
    // fields given. The effort " low" keeps its blank, unlike Grok's argument.
    std::vector<Case> cases = {
        {"claude", RuntimeKey::of("claude", "", ""), {{"ANTHROPIC_MODEL", "fable"}}},
        {"claude", RuntimeKey::of("", "opus", "max"), {{"ANTHROPIC_MODEL", "opus"}, {"CLAUDE_CODE_EFFORT_LEVEL", "max"}}},
        {"codex", RuntimeKey::of("codex", "", ""), {{"INITIAL_AGENT_MODE", "read-only"}}},
        {"codex", RuntimeKey::of("codex", "gpt-x", "high"),
         {{"CODEX_CONFIG", R"({"model":"gpt-x","model_reasoning_effort":"high"})"}, {"INITIAL_AGENT_MODE", "read-only"}}},
        {"codex", RuntimeKey::of("codex", "", " low"),
         {{"CODEX_CONFIG", R"({"model_reasoning_effort":" low"})"}, {"INITIAL_AGENT_MODE", "read-only"}}},
        {"cursor", RuntimeKey::of("cursor", "m", "high"), {{"NO_OPEN_BROWSER", "1"}}},
        {"antigravity", RuntimeKey::of("antigravity", "m", "e"), {{"NO_BROWSER", "true"}}},
        {"grok", RuntimeKey::of("grok", "m", "e"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brand + "/" + c.key.model + "/" + c.key.effort);
        EXPECT_EQ(agent::spawn_env(c.brand, c.key), c.expected);
    }
}

TEST(AdapterCommand, AddsPathAgentHostAndTheGeminiKeyOnlyWhenAbsent) {
    // Counts the calls to the platform, so the test can tell a key that was not needed from one
    // that was asked for and dropped.
    int asked = 0;
    auto gemini = [&]() -> std::optional<std::string> {
        ++asked;
        return "platform-key";
    };
    // The variable is removed first, or a key in the environment the tests run in would change the
    // outcome.
    ScopedEnv env("GEMINI_API_KEY", std::nullopt);
    programs::Lookup lookup;
    auto command = agent::adapter_command("antigravity", RuntimeKey::of("antigravity", "", ""), Launcher{"/x/agy", {}},
                                          gemini, lookup);
    EXPECT_EQ(command.program, fs::path("/x/agy"));
    // The list has a fixed order: PATH, the brand's own variables, the host mark, then the key.
    // The later checks rely on it, since they look at the last entry to see that no key was
    // appended.
    EXPECT_EQ(command.env, (Env{{"PATH", lookup.launch_path()},
                                {"NO_BROWSER", "true"},
                                {"VESPAROL_AGENT_HOST", "1"},
                                {"GEMINI_API_KEY", "platform-key"}}));
    EXPECT_EQ(asked, 1);

    // Present but empty is a different state from absent. The last entry is then the host mark,
    // and the count stays at 1.
    env.set("GEMINI_API_KEY", "");
    command = agent::adapter_command("antigravity", RuntimeKey{}, Launcher{"/x/agy", {}}, gemini, lookup);
    EXPECT_EQ(command.env.back(), (std::pair<std::string, std::string>{"VESPAROL_AGENT_HOST", "1"}));
    EXPECT_EQ(asked, 1) << "a variable present, even empty, is inherited without asking the platform";

    // Absent again, so that the brand is the only reason left for Claude not to ask.
    env.set("GEMINI_API_KEY", std::nullopt);
    command = agent::adapter_command("claude", RuntimeKey{}, Launcher{"/x/c", {"-y"}}, gemini, lookup);
    EXPECT_EQ(command.args, std::vector<std::string>{"-y"});
    EXPECT_EQ(command.env.back().first, "VESPAROL_AGENT_HOST");
    EXPECT_EQ(asked, 1) << "only Antigravity asks for the key";
}

// The version argument counts for the Claude package only; codex keeps 2.8.0 whatever is passed,
// and a brand without a package of its own, such as cursor, gets Claude's. package_name cuts off
// the version but must leave the `@` that opens a scope, and a name without a version passes
// through whole.
TEST(AdapterSpec, NamesThePackages) {
    EXPECT_EQ(agent::adapter_spec("codex", "0.110.0"), "@agentclientprotocol/codex-acp@2.8.0");
    EXPECT_EQ(agent::adapter_spec("claude", "0.110.0"), "@agentclientprotocol/claude-agent-acp@0.110.0");
    EXPECT_EQ(agent::adapter_spec("cursor", "0.109.0"), "@agentclientprotocol/claude-agent-acp@0.109.0");
    EXPECT_EQ(agent::package_name("@agentclientprotocol/codex-acp@2.8.0"), "@agentclientprotocol/codex-acp");
    EXPECT_EQ(agent::package_name("plain"), "plain");
}

// Parsing cannot fail: text that is not three numbers becomes 0.0.0, which sorts below any real
// release. Outer blanks, leading lower-case `v`s and a suffix are dropped, and a fourth number is
// ignored.
TEST(SemverKey, ParsesAndOrders) {
    using K = agent::SemverKey;
    EXPECT_EQ(agent::semver_key("  v1.2.3-beta "), (K{1, 2, 3}));
    EXPECT_EQ(agent::semver_key("vv2.0.0+build"), (K{2, 0, 0}));
    EXPECT_EQ(agent::semver_key("1.2.3.4"), (K{1, 2, 3}));
    EXPECT_EQ(agent::semver_key("1.2"), (K{0, 0, 0}));
    EXPECT_EQ(agent::semver_key("1.x.3"), (K{0, 0, 0}));
    EXPECT_EQ(agent::semver_key("1..3"), (K{0, 0, 0}));
    // This is 2 to the power 64, one more than a 64-bit number can hold. It has to give zeros and
    // not wrap round.
    EXPECT_EQ(agent::semver_key("18446744073709551616.0.0"), (K{0, 0, 0}));
    EXPECT_EQ(agent::semver_key("V1.2.3"), (K{0, 0, 0}));
    EXPECT_LT(agent::semver_key("0.109.0"), agent::semver_key("0.110.0"));
    // Numbers are compared, not text: 109 is greater than 99, while as strings "0.109.0" would
    // sort before "0.99.9".
    EXPECT_GT(agent::semver_key("0.109.0"), agent::semver_key("0.99.9"));
}

TEST(PlainVersion, OnlyVersionsReachTheNpmSpecification) {
    for (auto good : {"0.110.0", "1.2.3-beta.1", "1.2.3+build-7", "10.20.30-rc-1"}) EXPECT_TRUE(agent::is_plain_version(good)) << good;
    // A suffix may hold hyphens, as in "10.20.30-rc-1", but not be empty, and a `-` suffix cannot
    // be followed by a `+` one.
    for (auto bad : {"", "v1.2.3", "1.2", "1.2.3.4", "1.2.3-", "1.2.3 ", "1.2.3-beta+x", "1.2.3;rm",
                     "1.2.3-a b", "latest", "../1.2.3", "1.2.3-@evil/pkg"})
        EXPECT_FALSE(agent::is_plain_version(bad)) << bad;
}

TEST(GrokAuth, ParamsAndCachedSignIn) {
    // Comparing the dumped text also fixes the order of the fields: the JSON type keeps them as
    // inserted, where a sorted one would put `_meta` first.
    EXPECT_EQ(agent::grok_auth().dump(), R"({"methodId":"cached_token","_meta":{"headless":true}})");
    using Json = agent::Json;
    EXPECT_TRUE(agent::grok_offers_cached_sign_in(
        Json::parse(R"({"authMethods":[{"id":"login"},{"id":"cached_token"}]})")));
    // The answer comes from another process, so odd shapes must give false and not throw: an
    // object in place of the list, a bare string in the list, no list at all, and an array at the
    // top.
    EXPECT_FALSE(agent::grok_offers_cached_sign_in(Json::parse(R"({"authMethods":{"id":"cached_token"}})")));
    EXPECT_FALSE(agent::grok_offers_cached_sign_in(Json::parse(R"({"authMethods":[{"id":"other"}, "cached_token"]})")));
    EXPECT_FALSE(agent::grok_offers_cached_sign_in(Json::parse(R"({})")));
    EXPECT_FALSE(agent::grok_offers_cached_sign_in(Json::parse(R"([1])")));
}

// Either program is enough. npx is deleted before npm is added, so the last answer rests on npm
// alone.
TEST_F(Launchers, NodeHereFindsNpmOrNpx) {
    EXPECT_FALSE(agent::node_here(programs()));
    tool("npx");
    EXPECT_TRUE(agent::node_here(programs()));
    fs::remove(bin() / "npx");
    tool("npm");
    EXPECT_TRUE(agent::node_here(programs()));
}

}  // namespace

namespace {

// The installers of the data folder find what they installed there.
TEST_F(Launchers, DataFolderInstallersFindTheInstalledAdapter) {
    // The same text names the install folder, fills the marker and appears in npx's arguments, so
    // the three have to agree for the adapter to be found.
    const std::string spec = "@agentclientprotocol/claude-agent-acp@0.110.0";
    // Built from the same root, brand and specification that resolve_launcher gets below; another
    // value in one of them would name a different folder.
    fs::path folder = vesparol_agent_host::agent::npm_acp::install_dir(root_.path(), "claude", spec);
    auto command = write_script(folder / "node_modules/.bin/claude-agent-acp", "exit 0");
    // With npx present the unfinished install has something to fall back to, which makes the two
    // outcomes different launchers.
    tool("npx");
    auto installers = agent::data_folder_installers(std::make_shared<const vesparol_agent_host::agent::install::InstallSources>(
        vesparol_agent_host::agent::install::InstallSources::standard()));
    // No marker yet: the install is unfinished and npx runs.
    EXPECT_EQ(agent::resolve_launcher("claude", "", "0.110.0", true, root_.path(), *installers, programs()),
              (Launcher{bin() / "npx", {"-y", spec}}));
    // The stream is a temporary, so it is closed and the marker written out when this statement
    // ends, before the next lookup reads it.
    std::ofstream(vesparol_agent_host::agent::npm_acp::marker(folder)) << spec;
    EXPECT_EQ(agent::resolve_launcher("claude", "", "0.110.0", true, root_.path(), *installers, programs()),
              (Launcher{command, {}}));
}

}  // namespace
