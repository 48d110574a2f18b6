/*
 * Computes the one program start that serves an open request. build_launch_plan refuses a
 * repository that still has to be cloned, collects the environment entries, and hands over to
 * terminal_agent_plan for tools that take a prompt or to ide_plan for tools that open a folder.
 * Both pass the configured program through clean_program and return a LaunchPlan with one
 * argument. Failures come back as a LaunchError, whose message() supplies the text to show.
 */
#include "launch-core/plan.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace vesparol_launch_core::plan {

namespace fs = std::filesystem;
namespace files = vesparol_common::files;
namespace text = vesparol_common::text;

namespace {

// The length of this name counts against the prompt limit below: on Linux 131072 - 20 - 2 leaves
// 131050 bytes, the 2 being '=' and the NUL.
constexpr std::string_view kPromptTextVar = "VESPAROL_PROMPT_TEXT";

// Room for the prompt: it travels as an argument and as "VESPAROL_PROMPT_TEXT=prompt",
// each with its terminating NUL; the variable is the larger of the two.
constexpr std::size_t kMaxPromptBytes = kMaxArgumentBytes - kPromptTextVar.size() - 2;

}  // namespace

std::string LaunchError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // The closing else takes PromptTooLong without naming it, so a new alternative needs
            // its own branch ahead of it.
            if constexpr (std::is_same_v<T, CloneRequired>)
                return fmt::format("repository must be cloned first into {}", files::path_text(e.plan.target));
            else if constexpr (std::is_same_v<T, PromptRequired>)
                return fmt::format("prompt text is required for {}", e.tool.wire_name());
            else if constexpr (std::is_same_v<T, InvalidProgram>)
                return fmt::format("launch program is invalid: {}", e.program);
            else if constexpr (std::is_same_v<T, InvalidArgument>)
                return fmt::format("launch argument is invalid: {}", e.argument);
            else
                return fmt::format(
                    "prompt text is too long for {}: {} bytes, but one program argument or environment entry "
                    "may hold at most {} bytes ({})",
                    e.tool.wire_name(), e.bytes, kMaxArgumentBytes, kMaxArgumentLimitName);
        },
        value);
}

// Only the ends are trimmed and nothing is split: "code --wait" stays one program name, not a
// program and an option. The error carries the trimmed text, which is empty for a blank setting.
std::expected<std::string, LaunchError> clean_program(std::string_view program) {
    std::string cleaned = text::trim(program);
    if (cleaned.empty() || openurl::has_control_char(cleaned))
        return std::unexpected(LaunchError{LaunchError::InvalidProgram{std::move(cleaned)}});
    return cleaned;
}

std::expected<LaunchPlan, LaunchError> terminal_agent_plan(CodingTool tool, std::string_view program,
                                                           const fs::path& repo, EnvList env,
                                                           std::optional<std::string_view> prompt_text) {
    // An absent prompt and one that trims to nothing take the same path. The prompt is checked
    // before the program, so when both are bad PromptRequired is reported.
    std::string prompt = prompt_text ? text::trim(*prompt_text) : std::string();
    if (prompt.empty()) return std::unexpected(LaunchError{LaunchError::PromptRequired{tool}});
    auto cleaned = clean_program(program);
    if (!cleaned) return std::unexpected(cleaned.error());
    // Program arguments and environment entries end at their first NUL, so the new program would
    // see a shortened prompt. Other control characters, such as the newlines of a long prompt,
    // pass.
    if (prompt.find('\0') != std::string::npos)
        return std::unexpected(LaunchError{LaunchError::InvalidArgument{std::move(prompt)}});
    // Refused here, with the limit named, rather than as a bare E2BIG from exec later.
    if (prompt.size() > kMaxPromptBytes)
        return std::unexpected(LaunchError{LaunchError::PromptTooLong{tool, prompt.size()}});

    // The variable gets its copy before the prompt is moved into the arguments below; the other
    // way round it would be set from a moved-from string.
    env.emplace_back(kPromptTextVar, prompt);
    return LaunchPlan{.program = std::move(*cleaned),
                      .args = {std::move(prompt)},
                      .cwd = repo,
                      .env = std::move(env),
                      .tool = tool};
}

std::expected<LaunchPlan, LaunchError> ide_plan(CodingTool tool, std::string_view program, const fs::path& repo,
                                                EnvList env) {
    auto cleaned = clean_program(program);
    if (!cleaned) return std::unexpected(cleaned.error());
    return LaunchPlan{.program = std::move(*cleaned),
                      .args = {files::path_text(repo)},
                      .cwd = repo,
                      .env = std::move(env),
                      .tool = tool};
}

std::expected<LaunchPlan, LaunchError> build_launch_plan(const OpenRequest& request,
                                                         const repo::RepoResolution& resolution,
                                                         const LaunchConfig& config,
                                                         std::optional<std::string_view> prompt_text) {
    // The error carries the clone plan, so the caller has the remote and target at hand.
    if (const auto* clone = std::get_if<repo::Clone>(&resolution))
        return std::unexpected(LaunchError{LaunchError::CloneRequired{clone->plan}});
    const fs::path& folder = std::get<repo::Local>(resolution).path;

    EnvList env{
        {"VESPAROL_TOOL", std::string(request.tool.wire_name())},
        {"VESPAROL_REPO_REMOTE", request.repo},
        {"VESPAROL_REPO_PATH", files::path_text(folder)},
    };
    // An unset field leaves its variable out of the list rather than adding an empty one.
    if (request.branch) env.emplace_back("VESPAROL_BRANCH", *request.branch);
    if (request.sha) env.emplace_back("VESPAROL_SHA", *request.sha);
    if (request.prompt_id) env.emplace_back("VESPAROL_PROMPT_ID", *request.prompt_id);

    switch (request.tool) {
        case CodingTool::codex_cli:
            return terminal_agent_plan(request.tool, config.codex_program, folder, std::move(env), prompt_text);
        case CodingTool::claude_code:
            return terminal_agent_plan(request.tool, config.claude_program, folder, std::move(env), prompt_text);
        // The editor tools get no prompt text: one passed in is dropped here, though
        // VESPAROL_PROMPT_ID is still set.
        case CodingTool::cursor: return ide_plan(request.tool, config.cursor_program, folder, std::move(env));
        case CodingTool::vscode: return ide_plan(request.tool, config.vscode_program, folder, std::move(env));
        case CodingTool::zed: return ide_plan(request.tool, config.zed_program, folder, std::move(env));
    }
    // Reaching this is undefined behaviour, so a new tool needs its own case above.
    std::unreachable();
}

}  // namespace vesparol_launch_core::plan
