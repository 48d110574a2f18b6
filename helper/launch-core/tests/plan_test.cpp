/*
 * Pins how build_launch_plan turns an open request, a repository resolution, a launch
 * configuration and an optional prompt into either a LaunchPlan or a LaunchError. The tests build
 * their request with request(), mostly pass the local resolution kLocal, and compare whole plans
 * or exact messages, so the order of arguments, environment entries and checks is part of the
 * contract. Editors receive the folder as their argument, while terminal agents receive the prompt
 * and find the folder as their working directory. Only the size limit test starts a process, and
 * only on Linux, to compare the limit constant with what the system really accepts.
 */
#include "launch-core/plan.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/proc.hpp"

namespace plan = vesparol_launch_core::plan;
namespace repo = vesparol_launch_core::repo;
namespace fs = std::filesystem;
using plan::CodingTool;
using plan::EnvList;
using plan::OpenRequest;

// POSIX leaves this declaration to the program. The Linux part of the size limit test walks the
// array up to its null end.
extern char** environ;

namespace {

// No test creates this folder, so planning has to work from the path alone.
const fs::path kFolder = "/Users/ana/code/acme/app";

// Without the optional fields the plan's environment starts with exactly three entries: tool,
// remote and path. Tests that index into the environment by position count on that.
OpenRequest request(CodingTool tool, bool with_optionals = false) {
    OpenRequest r{.tool = tool, .repo = "git@github.com:acme/app.git"};
    if (with_optionals) {
        r.branch = "feature/login";
        r.sha = "abcdef1";
        r.prompt_id = "task_42";
    }
    return r;
}

const repo::RepoResolution kLocal = repo::Local{kFolder};

// Reading error() of a result that holds a plan is undefined behaviour, so success is turned into
// a marker that matches no expected message and shows up readably in the failed comparison.
std::string error_of(const std::expected<plan::LaunchPlan, plan::LaunchError>& result) {
    return result ? std::string("<planned>") : result.error().message();
}

}  // namespace

TEST(LaunchPlan, CloneResolutionIsRefusedForEveryTool) {
    const repo::ClonePlan clone{.remote = "git@github.com:acme/app.git", .target = "/code/acme/app"};
    for (CodingTool tool : vesparol_launch_core::openurl::kAllTools) {
        // A prompt is passed although editors ignore it, so that a terminal agent cannot be
        // refused for a missing prompt and the clone is the one reason left.
        auto result = plan::build_launch_plan(request(tool), repo::Clone{clone}, {}, "prompt");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "repository must be cloned first into /code/acme/app");
        // Has to be an ASSERT: the std::get below would throw if the error held another
        // alternative.
        ASSERT_TRUE(result.error().is<plan::LaunchError::CloneRequired>());
        EXPECT_EQ(std::get<plan::LaunchError::CloneRequired>(result.error().value).plan, clone);
    }
}

TEST(LaunchPlan, EditorFormsForEveryEditor) {
    const plan::LaunchConfig defaults;
    // The two agent programs are set to a value that no case expects, so a plan reading the wrong
    // field fails. The cursor path carries spaces and a tab around it, which the plan must have
    // trimmed off.
    plan::LaunchConfig custom{.codex_program = "x",
                              .claude_program = "x",
                              .cursor_program = "  /opt/cursor/bin/cursor\t",
                              .vscode_program = "/usr/local/bin/code-insiders",
                              .zed_program = "zed-preview"};
    const std::vector<std::pair<CodingTool, std::pair<std::string, std::string>>> cases{
        {CodingTool::cursor, {"cursor", "/opt/cursor/bin/cursor"}},
        {CodingTool::vscode, {"code", "/usr/local/bin/code-insiders"}},
        {CodingTool::zed, {"zed", "zed-preview"}},
    };
    // The tool entry is a placeholder filled in for each case by position, so it has to stay
    // first.
    const EnvList env{{"VESPAROL_TOOL", ""},
                      {"VESPAROL_REPO_REMOTE", "git@github.com:acme/app.git"},
                      {"VESPAROL_REPO_PATH", kFolder.string()}};
    for (const auto& [tool, programs] : cases) {
        EnvList expected_env = env;
        expected_env[0].second = std::string(tool.wire_name());
        for (const auto& [config, program] : {std::pair{defaults, programs.first}, std::pair{custom, programs.second}}) {
            // An editor ignores any prompt text, and needs none.
            for (std::optional<std::string_view> prompt : {std::optional<std::string_view>(), std::optional<std::string_view>("fix it")}) {
                auto planned = plan::build_launch_plan(request(tool), kLocal, config, prompt);
                ASSERT_TRUE(planned) << planned.error().message();
                EXPECT_EQ(*planned, (plan::LaunchPlan{.program = program,
                                                      .args = {kFolder.string()},
                                                      .cwd = kFolder,
                                                      .env = expected_env,
                                                      .tool = tool}));
            }
        }
    }
}

TEST(LaunchPlan, TerminalAgentFormsForEveryAgent) {
    const std::string prompt = "Fix the login page.\n\n  Keep the tests green.";
    for (auto [tool, program] : {std::pair{CodingTool(CodingTool::codex_cli), "codex"},
                                 std::pair{CodingTool(CodingTool::claude_code), "claude"}}) {
        // Only the outer whitespace may go: the blank line and the two-space indent inside the
        // prompt must survive, both in the argument and in the variable.
        auto planned = plan::build_launch_plan(request(tool), kLocal, {}, "\n\n  " + prompt + "  \n \t");
        ASSERT_TRUE(planned) << planned.error().message();
        // The prompt is the sole argument. The folder reaches an agent through cwd and
        // VESPAROL_REPO_PATH, unlike an editor, which gets it as an argument too.
        EXPECT_EQ(*planned, (plan::LaunchPlan{.program = program,
                                              .args = {prompt},
                                              .cwd = kFolder,
                                              .env = {{"VESPAROL_TOOL", std::string(tool.wire_name())},
                                                      {"VESPAROL_REPO_REMOTE", "git@github.com:acme/app.git"},
                                                      {"VESPAROL_REPO_PATH", kFolder.string()},
                                                      {"VESPAROL_PROMPT_TEXT", prompt}},
                                              .tool = tool}));
    }
}

TEST(LaunchPlan, EnvironmentOrderWithEveryOptionalField) {
    // No prompt is given, so the expected list has no VESPAROL_PROMPT_TEXT entry, not even an
    // empty one.
    auto editor = plan::build_launch_plan(request(CodingTool::vscode, true), kLocal, {}, std::nullopt);
    ASSERT_TRUE(editor);
    const EnvList expected{{"VESPAROL_TOOL", "vscode"},
                           {"VESPAROL_REPO_REMOTE", "git@github.com:acme/app.git"},
                           {"VESPAROL_REPO_PATH", kFolder.string()},
                           {"VESPAROL_BRANCH", "feature/login"},
                           {"VESPAROL_SHA", "abcdef1"},
                           {"VESPAROL_PROMPT_ID", "task_42"}};
    EXPECT_EQ(editor->env, expected);

    auto agent = plan::build_launch_plan(request(CodingTool::claude_code, true), kLocal, {}, "go");
    ASSERT_TRUE(agent);
    // An agent's environment is the editor's with another tool name and the prompt appended last,
    // after the optional fields.
    EnvList with_prompt = expected;
    with_prompt[0].second = "claude_code";
    with_prompt.emplace_back("VESPAROL_PROMPT_TEXT", "go");
    EXPECT_EQ(agent->env, with_prompt);

    // An absent field leaves its variable out; the others keep their order.
    OpenRequest only_sha = request(CodingTool::zed);
    only_sha.sha = "0123456";
    auto partial = plan::build_launch_plan(only_sha, kLocal, {}, std::nullopt);
    ASSERT_TRUE(partial);
    // Three fixed entries plus the commit make four. The ASSERT guards the index 3 below, which
    // would otherwise read past the end.
    ASSERT_EQ(partial->env.size(), 4u);
    EXPECT_EQ(partial->env[3], (std::pair<std::string, std::string>{"VESPAROL_SHA", "0123456"}));
}

TEST(LaunchPlan, RemoteIsTheLinksAndPathIsShownLossily) {
    OpenRequest r = request(CodingTool::cursor);
    r.repo = "https://github.com/acme/app";
    // The byte 0xff can never occur in UTF-8, so this path has no exact text form. The hex escape
    // ends at the slash, because a slash is not a hex digit.
    const fs::path odd = "/code/caf\xff/app";
    auto planned = plan::build_launch_plan(r, repo::Local{odd}, {}, std::nullopt);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->env[1].second, "https://github.com/acme/app");
    EXPECT_EQ(planned->env[2].second, "/code/caf\ufffd/app");
    EXPECT_EQ(planned->args, std::vector<std::string>{"/code/caf\ufffd/app"});
    // The environment and the argument show U+FFFD in place of the bad byte, but cwd keeps the raw
    // bytes; with the replacement character it would name a different folder.
    EXPECT_EQ(planned->cwd, odd);
}

TEST(LaunchPlan, TerminalAgentRefusalsInCheckOrder) {
    using namespace std::string_literals;
    // The message is compared in full, including any control characters that the refused program
    // or argument contains.
    struct Case {
        std::string program;
        std::optional<std::string> prompt;
        std::string message;
    };
    // The s suffix keeps the text after an embedded NUL, which a plain literal would lose on
    // conversion to std::string. In the last case the prompt is trimmed first, so the message
    // shows a, NUL, b without the outer spaces and newline.
    const std::vector<Case> cases{
        {"claude", std::nullopt, "prompt text is required for claude_code"},
        {"claude", " \n\t\r\n ", "prompt text is required for claude_code"},
        // The missing prompt is reported before a bad program, a bad program before a NUL.
        {"", std::nullopt, "prompt text is required for claude_code"},
        {"", "go", "launch program is invalid: "},
        {"   ", "go", "launch program is invalid: "},
        {"cla\nude", "a\0b"s, "launch program is invalid: cla\nude"},
        {"claude\x7f", "go", "launch program is invalid: claude\x7f"},
        {"claude", "  a\0b\n"s, "launch argument is invalid: a\0b"s},
    };
    for (const auto& c : cases) {
        // A fresh configuration for each case; just the Claude program is changed, because the
        // request is for claude_code.
        plan::LaunchConfig config;
        config.claude_program = c.program;
        EXPECT_EQ(error_of(plan::build_launch_plan(request(CodingTool::claude_code), kLocal, config, c.prompt)),
                  c.message)
            << c.program;
    }
    auto refused = plan::build_launch_plan(request(CodingTool::codex_cli), kLocal, {}, std::nullopt);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<plan::LaunchError::PromptRequired>());
    EXPECT_EQ(std::get<plan::LaunchError::PromptRequired>(refused.error().value).tool, CodingTool::codex_cli);
}

TEST(LaunchPlan, EditorProgramIsCheckedToo) {
    plan::LaunchConfig config;
    // Trimming leaves nothing of this program, so the message ends right after the colon and the
    // space.
    config.zed_program = "\t\n";
    EXPECT_EQ(error_of(plan::build_launch_plan(request(CodingTool::zed), kLocal, config, std::nullopt)),
              "launch program is invalid: ");
    EXPECT_EQ(plan::clean_program("  /Applications/Zed.app/Contents/MacOS/cli "),
              "/Applications/Zed.app/Contents/MacOS/cli");
    // An inner space is kept: the text names one program and is not split into a program and an
    // argument.
    EXPECT_EQ(plan::clean_program("my editor"), "my editor");
}

TEST(LaunchPlan, PromptBeyondTheSystemLimitIsRefusedNamingIt) {
    // The prompt travels twice: as the argument and as "VESPAROL_PROMPT_TEXT=<prompt>",
    // each NUL-terminated; the variable is the tighter of the two.
    const std::size_t largest = plan::kMaxArgumentBytes - std::string_view("VESPAROL_PROMPT_TEXT=").size() - 1;
    auto fits = plan::build_launch_plan(request(CodingTool::claude_code), kLocal, {}, std::string(largest, 'p'));
    ASSERT_TRUE(fits) << fits.error().message();

    auto refused = plan::build_launch_plan(request(CodingTool::claude_code), kLocal, {}, std::string(largest + 1, 'p'));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<plan::LaunchError::PromptTooLong>());
    // The first number is the length of the prompt itself, without the variable name and the NUL
    // that pushed the entry over the limit.
    EXPECT_EQ(refused.error().message(),
              fmt::format("prompt text is too long for claude_code: {} bytes, but one program argument or "
                          "environment entry may hold at most {} bytes ({})",
                          largest + 1, plan::kMaxArgumentBytes, plan::kMaxArgumentLimitName));
#if defined(__linux__)
    EXPECT_EQ(plan::kMaxArgumentBytes, 131072u);

    // The limit is the system's own: the largest accepted plan really starts, one byte
    // more in the variable does not.
    auto start = [](const plan::LaunchPlan& p, std::string extra) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
        // The extra text lengthens each of the plan's variables, but just the prompt entry is
        // close enough to the limit for that to matter.
        for (const auto& [name, value] : p.env) env.push_back(name + "=" + value + extra);
        return vesparol_common::proc::run({.program = "true", .args = p.args, .env = env});
    };
    auto started = start(*fits, "");
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_TRUE(started->success());
    // The prompt entry now takes 21 + 131050 + 1 + 1 = 131073 bytes, one above the limit. The
    // arguments are unchanged, so the refusal must come from the environment.
    auto too_big = start(*fits, "p");
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().reason.find("Argument list too long"), std::string::npos) << too_big.error().text();
#endif
}
