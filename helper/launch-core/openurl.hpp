#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/url.hpp"

// Task open-links ("vesparol://open?tool=...&repo=..."). Every value of a link later becomes
// a git argument, a program argument or an environment variable of a started process, so
// each one is held to a narrow grammar here. Everything in this module is pure.
namespace vesparol_launch_core::openurl {

// The tool an open-link names. Declaration order is also the order of the default
// allow-list.
class CodingTool {
public:
    enum Value : std::uint8_t { codex_cli, claude_code, cursor, vscode, zed };

    constexpr CodingTool(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The tool whose wire name is exactly `text` (case-sensitive, no trimming).
    static std::optional<CodingTool> parse(std::string_view text);
    // "codex_cli", "claude_code", ...: also the text placed in environments and messages.
    std::string_view wire_name() const;
    // Terminal agents take the task's prompt; editors open the folder.
    bool is_terminal_agent() const { return value_ == codex_cli || value_ == claude_code; }

private:
    Value value_;
};

inline constexpr std::array<CodingTool, 5> kAllTools{CodingTool::codex_cli, CodingTool::claude_code,
                                                     CodingTool::cursor, CodingTool::vscode, CodingTool::zed};

// The five parameter names a link may carry, in their documented order.
inline constexpr std::array<std::string_view, 5> kParamNames{"tool", "repo", "branch", "sha", "prompt_id"};

// A validated open-link.
struct OpenRequest {
    CodingTool tool;
    std::string repo;                      // trimmed, otherwise exactly as the link carried it
    std::optional<std::string> branch{};   // trimmed, case kept
    std::optional<std::string> sha{};      // 7 to 64 hexadecimal digits, lower-cased
    std::optional<std::string> prompt_id{};

    friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

class OpenUrlError {
public:
    enum class Kind {
        TooLong,
        Invalid,
        WrongScheme,
        WrongTarget,
        MissingParameter,
        EmptyParameter,
        DuplicateParameter,
        UnknownParameter,
        UnknownTool,
        ToolNotAllowed,
        InvalidRepo,
        InvalidBranch,
        InvalidSha,
        InvalidPromptId,
    };

    explicit OpenUrlError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    // The parameter name or tool value the message carries; empty for the other kinds.
    const std::string& detail() const { return detail_; }
    std::string message() const;

    friend bool operator==(const OpenUrlError&, const OpenUrlError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

using ParamMap = std::map<std::string, std::string, std::less<>>;

// Links longer than this many bytes are refused before they are parsed.
inline constexpr std::size_t kMaxOpenUrlBytes = 8192;

std::expected<OpenRequest, OpenUrlError> parse_open_url(std::string_view link, std::span<const CodingTool> allowed);
// The entry point of the code-open path: every tool allowed.
std::expected<OpenRequest, OpenUrlError> parse_default_open_url(std::string_view link);

// Length, URL syntax, scheme, host and path.
std::expected<vesparol_common::url::Url, OpenUrlError> parse_protocol_base(std::string_view link);
// The parameters of an already checked URL.
std::expected<OpenRequest, OpenUrlError> parse_open_params(const vesparol_common::url::Url& url,
                                                           std::span<const CodingTool> allowed);
// The query as a map; unknown, empty and repeated names are refused, the first bad pair
// in query order deciding. Values stay decoded and untrimmed.
std::expected<ParamMap, OpenUrlError> collect_query_params(const vesparol_common::url::Url& url,
                                                           std::span<const std::string_view> allowed_names);
std::optional<std::string> optional_param(const ParamMap& params, std::string_view name);

// Each returns the trimmed (for the sha also lower-cased) value or its refusal.
std::expected<std::string, OpenUrlError> sanitize_repo(std::string_view value);
std::expected<std::string, OpenUrlError> sanitize_branch(std::string_view value);
std::expected<std::string, OpenUrlError> sanitize_sha(std::string_view value);
std::expected<std::string, OpenUrlError> sanitize_prompt_id(std::string_view value);

// Double quote, dollar, ampersand, single quote, semicolon, less-than, greater-than,
// backquote and vertical bar: characters a shell would act on.
bool has_forbidden_argument_char(std::string_view text);
// user@host:path with narrow character sets. No piece of user, host or path may begin
// with "-", which git or ssh would read as an option.
bool is_safe_scp_remote(std::string_view text);

// Unicode general category Cc (C0 controls, DEL, C1 controls). Bytes that are not valid
// UTF-8 are not controls.
bool has_control_char(std::string_view text);
bool has_white_space(std::string_view text);

}  // namespace vesparol_launch_core::openurl
