/*
 * Checks how the helper words, lists, links and unlinks its coding tools. Two table tests cover
 * the stage texts; the rest run on a fixture that points HOME, SHELL and the program lookup at
 * temporary folders, so that tools installed on the machine do not decide a result. Jobs pass
 * through the fixture's job(), which calls agents::tool_job with a recording progress callback and
 * returns the result together with the posted texts. Linked flags are read back from agents.json
 * in the helper's home, while the re-check mark is keyed by workspace and is used up by taking it.
 */
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/install/agy_acp.hpp"
#include "agent-host/src/setup/refusals.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "agent-host/src/tools/tools.hpp"
#include "common/json.hpp"
#include "agent-host/src/setup/linking.hpp"
#include "src/agents.hpp"
#include "src/agents/internal.hpp"
#include "testkit/fake_agent.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = vesparol_helper::agents;
namespace host = vesparol_agent_host;
using agents::Json;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

constexpr const char* kToolsWorkspace = "https://tools.example";

// Only the two install stages mention a size. A size that is negative, fractional or absent reads
// as 0 instead of failing, and a stage without words of its own is shown as its raw name.
TEST(AgentStageWords, EachStageAndItsSize) {
    struct Case {
        const char* stage;
        Json details;
        const char* want;
    };
    // 42 is held as a signed JSON number and 118u as an unsigned one, so both integer kinds have
    // to be accepted.
    const std::vector<Case> cases = {
        {"installing_runtime", Json{{"size_mb", 42}}, "Getting the Node.js it runs on (about 42 MB, once)"},
        {"installing_adapter", Json{{"bytes", 1}, {"size_mb", 118u}}, "Installing its agent adapter (about 118 MB, once)"},
        {"installing_adapter", Json{{"size_mb", -3}}, "Installing its agent adapter (about 0 MB, once)"},
        {"installing_adapter", Json{{"size_mb", 2.5}}, "Installing its agent adapter (about 0 MB, once)"},
        {"installing_runtime", nullptr, "Getting the Node.js it runs on (about 0 MB, once)"},
        {"checking_auth", Json{{"size_mb", 42}}, "Checking it is signed in"},
        {"starting_adapter", nullptr, "Starting its agent adapter"},
        {"warming_up", nullptr, "warming_up"},
    };
    for (const auto& c : cases) EXPECT_EQ(agents::stage_words(c.stage, c.details), c.want) << c.stage;
}

// Unlike stage_words, which falls back to 0, this text drops the size when it is unusable: -1 and
// 2.5 both give the bare stage name.
TEST(AgentLinkProgress, SizedInstallStagesCarryTheirSize) {
    struct Case {
        const char* stage;
        Json details;
        const char* want;
    };
    // The first row takes its details from install_detail, which is given bytes: 118 << 20 is
    // 123,731,968 bytes and comes out as 118.
    const std::vector<Case> cases = {
        {"installing_adapter", host::setup::install_detail(1, std::uint64_t{118} << 20), "installing_adapter:118"},
        {"installing_runtime", Json{{"size_mb", 42}}, "installing_runtime:42"},
        {"checking_auth", Json{{"size_mb", 42}}, "checking_auth"},
        {"installing_adapter", Json{{"size_mb", -1}}, "installing_adapter"},
        {"installing_adapter", Json{{"size_mb", 2.5}}, "installing_adapter"},
        {"installing_runtime", nullptr, "installing_runtime"},
        {"starting_adapter", nullptr, "starting_adapter"},
    };
    for (const auto& c : cases) EXPECT_EQ(agents::link_progress_text(c.stage, c.details), c.want) << c.stage;
}

// The coding tools of a computer whose programs are looked for in one folder of the test's.
class ToolsHere : public testing::Test {
protected:
    ToolsHere() {
        // /bin/false prints nothing and fails, so a search that asks the user's shell for its
        // paths learns nothing from it.
        env.set("HOME", (root.path() / "person").string()).set("SHELL", "/bin/false");
        // Values set on the machine that runs the tests could otherwise bring in a real settings
        // folder or API key and change the sign-in results.
        for (const char* name : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "GEMINI_API_KEY", "GOOGLE_API_KEY"})
            env.set(name, std::nullopt);
        // No test creates this file, so no Grok sign-in can be read from it.
        env.set("GROK_AUTH_PATH", (root.path() / "grok-auth.json").string());
        fs::create_directories(bin());
        fs::create_directories(root.path() / "person");
        config.workspace = kToolsWorkspace;
    }
    fs::path bin() const { return root.path() / "bin"; }
    std::shared_ptr<const host::programs::Lookup> lookup() const {
        // Only bin() is searched. The editor app entries stay empty so that an installed Cursor,
        // VS Code or Zed cannot count as a found program.
        host::programs::Seams seams;
        seams.search_base = {.system_dirs = {bin()}, .cursor_app = {}, .vscode_app = {}, .zed_app = {}};
        return std::make_shared<const host::programs::Lookup>(seams);
    }
    // `antigravity_build`: whether the sign-in checks know of an Antigravity server for this
    // computer, without which its sign-in cannot be told.
    std::vector<agents::Tool> tools(bool antigravity_build = false) {
        auto sources = std::make_shared<const host::agent::install::InstallSources>(
            host::agent::install::InstallSources::standard());
        // The checks and the lookup are built anew on each call, so a script written between two
        // calls is seen and no earlier answer is carried over in them.
        host::tools::ToolChecks checks(lookup(), [antigravity_build] { return antigravity_build; });
        return agents::tools(home.path(), checks, *sources);
    }
    // The manager's collaborators with program lookup in the test's folder.
    agents::ManagerSetup setup() const {
        auto found = lookup();
        // The lambda holds its own share of the lookup, which keeps it alive when the setup is
        // called after this function has returned.
        return [found](const fs::path& data_dir, std::shared_ptr<agents::HelperEnv> env) {
            auto options = agents::manager_options(data_dir, std::move(env));
            // Replaced after manager_options has filled in the defaults; set earlier, the test's
            // lookup would be overwritten.
            options.programs = found;
            options.log = [](std::string_view) {};
            options.timings.kill_grace = std::chrono::milliseconds(300);
            return options;
        };
    }
    struct Job {
        std::expected<Json, std::string> result;
        std::vector<std::string> progress;
    };
    Job job(const Json& body, const agents::ManagerSetup& with) {
        Job out;
        // Shared instead of local, so that a copy of the callback still writes to live memory if
        // it outlasts this call. The mutex is there for callbacks that come from another thread.
        auto recorded = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
        out.result = agents::tool_job(home.path(), config, body,
                                      [recorded](std::optional<double> fraction, std::string_view text) {
                                          // Tool jobs report stages as text only; a fraction here
                                          // would be a change in what they post.
                                          EXPECT_FALSE(fraction);
                                          std::lock_guard lock(recorded->first);
                                          recorded->second.emplace_back(text);
                                          return false;
                                      },
                                      with, agents::Timings{.progress_wait = std::chrono::milliseconds(20)});
        out.progress = recorded->second;
        return out;
    }
    static Json tool_job(const char* action, Json tool) {
        Json body{{"action", action}, {"inputs", Json::object()}};
        // A null tool leaves the key out altogether, which is how a job without a tool is made.
        if (!tool.is_null()) body["inputs"]["tool"] = tool;
        return body;
    }

    TempHome root;
    TempHome home;
    // Declared after the folders its values name, so it is destroyed before they are.
    ScopedEnv env;
    vesparol_helper::config::Config config;
};

// The order is fixed, and the next test relies on it by picking rows by position: 0 is Claude, 2
// Cursor, 3 Grok and 4 Antigravity.
TEST_F(ToolsHere, FiveRowsInOrderUnlinkedWithoutAgentsJson) {
    auto rows = tools();
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> brands, names;
    for (const auto& row : rows) {
        brands.push_back(row.brand);
        names.push_back(row.name);
        EXPECT_FALSE(row.linked) << row.brand;
    }
    EXPECT_EQ(brands, (std::vector<std::string>{"claude", "codex", "cursor", "grok", "antigravity"}));
    EXPECT_EQ(names, (std::vector<std::string>{"Claude Code", "Codex", "Cursor", "Grok Build", "Antigravity"}));
    EXPECT_FALSE(rows[0].installed);
    EXPECT_EQ(rows[4].signin, "");
    EXPECT_EQ(rows[0].signin, std::string(*host::setup::signin_command("claude")));
}

TEST_F(ToolsHere, RowsFollowAgentsJsonTheProgramsAndTheGeminiKey) {
    // The Cursor row is found through a program called "agent", and its JSON answer is what turns
    // signed_in to false.
    vesparol_testkit::write_script(bin() / "agent", R"(echo '{"isAuthenticated":false}')");
    vesparol_testkit::write_script(root.path() / "opt" / "my-claude", "exit 0");
    // Grok is linked here without any program, which shows that the linked flag and the installed
    // state are read independently. The doubled braces are fmt's escape for single ones.
    home.write("agents.json", fmt::format(R"({{"linked":{{"grok":true}},"programs":{{"claude_code":"{}"}}}})",
                                          (root.path() / "opt" / "my-claude").string()));
    home.write("agent-tokens.json", R"({"https://tools.example :gemini":"k"})");
    auto rows = tools(true);
    EXPECT_TRUE(rows[0].installed) << "the program agents.json names";
    EXPECT_TRUE(rows[2].installed);
    EXPECT_EQ(rows[2].signed_in, false);
    EXPECT_TRUE(rows[3].linked);
    EXPECT_FALSE(rows[3].installed);
    EXPECT_EQ(rows[4].signed_in, true) << "a Gemini key signs Antigravity in";
    // The Gemini key is still stored at this point; only the missing Antigravity server makes the
    // state unknown.
    EXPECT_EQ(tools(false)[4].signed_in, std::nullopt) << "cannot be told: null, not false";
}

// The tool is judged before the action: an unknown tool leaves no re-check mark, while an unknown
// action on a valid tool does.
TEST_F(ToolsHere, JobsForWhatIsNoToolOrNoActionFail) {
    const std::string ws = kToolsWorkspace;
    // Clears a mark that an earlier test may have left for the same workspace, since the mark does
    // not live in the fixture.
    agents::take_recheck(ws);
    auto gemini = job(tool_job("agents.link", "gemini"), setup());
    EXPECT_EQ(gemini.result.error(), "\"gemini\" is not a coding tool Vesparol Helper runs agents with");
    EXPECT_FALSE(agents::take_recheck(ws)) << "a bad tool re-checks nothing";

    auto absent = job(tool_job("agents.link", nullptr), setup());
    EXPECT_EQ(absent.result.error(), "\"\" is not a coding tool Vesparol Helper runs agents with");
    // Quotes and line breaks in the tool's name are escaped in the message, so it stays on one
    // line.
    auto quoted = job(tool_job("agents.link", "a \"b\"\n"), setup());
    EXPECT_EQ(quoted.result.error(), "\"a \\\"b\\\"\\n\" is not a coding tool Vesparol Helper runs agents with");

    auto relink = job(tool_job("agents.relink", "codex"), setup());
    EXPECT_EQ(relink.result.error(), "\"agents.relink\" is not something Vesparol Helper does");
    EXPECT_TRUE(agents::take_recheck(ws));

    Json no_text = tool_job("x", "codex");
    // An action that is not text is treated like an empty one instead of raising a JSON type
    // error.
    no_text["action"] = 7;
    EXPECT_EQ(job(no_text, setup()).result.error(), "\"\" is not something Vesparol Helper does");
    EXPECT_TRUE(agents::take_recheck(ws));
    // None of the failed jobs may have created the file that holds the linked flags.
    EXPECT_FALSE(fs::exists(home.path() / "agents.json"));
}

TEST_F(ToolsHere, UnlinkJobClearsTheFlag) {
    home.write("agents.json", R"({"linked":{"grok":true,"codex":true}})");
    auto done = job(tool_job("agents.unlink", "grok"), setup());
    ASSERT_TRUE(done.result) << done.result.error();
    EXPECT_EQ(vesparol_common::json::compact(*done.result), R"({"tool":"grok","linked":false})");
    // The values follow the order of the rows, so the single true is Codex: unlinking Grok must
    // leave the other flags as they were.
    EXPECT_EQ(agents::load(home.path()).linked, (host::env::LinkedTools{false, true, false, false, false}));
    EXPECT_TRUE(agents::take_recheck(kToolsWorkspace));
}

// The refusal reaches the workspace twice, as a code in the progress texts and as a readable
// message in the result. A re-check mark is left even though nothing was linked.
TEST_F(ToolsHere, ARefusedLinkPostsItsCodeFirst) {
    vesparol_testkit::write_script(bin() / "agent", R"(echo '{"isAuthenticated":false}')");
    auto refused = job(tool_job("agents.link", "cursor"), setup());
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error(),
              host::setup::signed_out_refusal("Cursor", *host::setup::signin_command("cursor")).message);
    EXPECT_EQ(refused.progress, (std::vector<std::string>{"checking_auth", "refused:auth_signed_out"}));
    EXPECT_FALSE(agents::load(home.path()).linked.cursor);
    EXPECT_TRUE(agents::take_recheck(kToolsWorkspace));
}

// The setup throws before a stage is posted, so the refusal is the only progress text. The
// exception's own words, "boom", do not appear in the message.
TEST_F(ToolsHere, ALinkingThreadThatThrowsEndsTheJobWithARefusal) {
    agents::ManagerSetup throwing = [](const fs::path&, std::shared_ptr<agents::HelperEnv>) -> host::agent::ManagerOptions {
        throw std::runtime_error("boom");
    };
    auto failed = job(tool_job("agents.link", "grok"), throwing);
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error(), "Linking Grok Build stopped unexpectedly.");
    EXPECT_EQ(failed.progress, (std::vector<std::string>{"refused:tool_failed"}));
}

TEST_F(ToolsHere, ALinkedToolIsStoredAndAnswered) {
    if (auto missing = FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
    FakeAgent adapter(FakeAgent::Json::object(), "cursor-agent");
    // The script answers "status" itself and passes everything else to the fake adapter. With exec
    // the adapter takes over the shell's process, so ending that process ends the adapter and not
    // just a wrapper.
    vesparol_testkit::write_script(bin() / "agent", "if [ \"$1\" = status ]; then echo '{\"isAuthenticated\":true}'; exit 0; fi\nexec '" +
                                                        adapter.program().string() + "' \"$@\"\n");
    auto linked = job(tool_job("agents.link", "cursor"), setup());
    ASSERT_TRUE(linked.result) << linked.result.error();
    EXPECT_EQ(vesparol_common::json::compact(*linked.result), R"({"tool":"cursor","linked":true})");
    EXPECT_EQ(linked.progress, (std::vector<std::string>{"checking_auth", "starting_adapter"}));
    EXPECT_TRUE(agents::load(home.path()).linked.cursor);
    // Sign-in checks end inside the script and are not counted, so linking starts the adapter
    // exactly once.
    EXPECT_EQ(adapter.starts().size(), 1u);
    EXPECT_TRUE(agents::take_recheck(kToolsWorkspace));

    // The flag cannot be stored: the tool was prepared, the link is refused.
    fs::remove(home.path() / "agents.json");
    // A folder that is not empty cannot be replaced by a file of the same name, so saving fails
    // whatever the user's rights are.
    fs::create_directories(home.path() / "agents.json" / "in-the-way");
    // Called directly because job() passes on only the message, and the error code is wanted here
    // too.
    auto unsaved = agents::link(home.path(), config, "cursor", [](const std::string&, const Json&) {}, setup());
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error().code, "config_write_failed");
    EXPECT_THAT(unsaved.error().message, testing::StartsWith("could not save "));
}

}  // namespace
