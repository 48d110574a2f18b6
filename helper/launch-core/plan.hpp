#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "launch-core/openurl.hpp"
#include "launch-core/repo.hpp"

// Which program to start for an open-link, with which argument, in which folder and
// with which extra environment. Planning only computes values; the caller starts the
// program.
namespace vesparol_launch_core::plan {

using openurl::CodingTool;
using openurl::OpenRequest;

// The program per tool as the person configured it; the defaults are the fallbacks when
// nothing is configured.
struct LaunchConfig {
    std::string codex_program = "codex";
    std::string claude_program = "claude";
    std::string cursor_program = "cursor";
    std::string vscode_program = "code";
    std::string zed_program = "zed";
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct LaunchPlan {
    std::string program;            // trimmed
    std::vector<std::string> args;  // exactly one
    std::filesystem::path cwd;      // the repository's local folder
    EnvList env;                    // added to the started program's environment, in this order
    CodingTool tool;

    friend bool operator==(const LaunchPlan&, const LaunchPlan&) = default;
};

// The largest single argument or environment entry ("NAME=value") the system passes to a
// new program, its terminating NUL included.
#if defined(__linux__)
inline constexpr std::size_t kMaxArgumentBytes = 128 * 1024;
inline constexpr std::string_view kMaxArgumentLimitName = "MAX_ARG_STRLEN";
#else
// macOS caps only the whole of arguments and environment together; the prompt travels
// twice (argument and variable), so each copy may take at most half.
inline constexpr std::size_t kMaxArgumentBytes = 1024 * 1024 / 2;
inline constexpr std::string_view kMaxArgumentLimitName = "ARG_MAX";
#endif

struct LaunchError {
    struct CloneRequired {
        repo::ClonePlan plan;
    };
    struct PromptRequired {
        CodingTool tool;
    };
    struct InvalidProgram {
        std::string program;
    };
    struct InvalidArgument {
        std::string argument;
    };
    // The prompt would not fit in one argument or environment entry of the new process.
    struct PromptTooLong {
        CodingTool tool;
        std::size_t bytes;
    };

    std::variant<CloneRequired, PromptRequired, InvalidProgram, InvalidArgument, PromptTooLong> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    std::string message() const;
};

std::expected<LaunchPlan, LaunchError> build_launch_plan(const OpenRequest& request,
                                                         const repo::RepoResolution& resolution,
                                                         const LaunchConfig& config,
                                                         std::optional<std::string_view> prompt_text);

// The prompt is required; it is the one argument and also goes into VESPAROL_PROMPT_TEXT.
std::expected<LaunchPlan, LaunchError> terminal_agent_plan(CodingTool tool, std::string_view program,
                                                           const std::filesystem::path& repo, EnvList env,
                                                           std::optional<std::string_view> prompt_text);
// The repository folder is the one argument.
std::expected<LaunchPlan, LaunchError> ide_plan(CodingTool tool, std::string_view program,
                                                const std::filesystem::path& repo, EnvList env);

std::expected<std::string, LaunchError> clean_program(std::string_view program);

}  // namespace vesparol_launch_core::plan
