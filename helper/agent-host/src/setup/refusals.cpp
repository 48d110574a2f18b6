/*
 * Turns tool ids and failed link steps into the fixed texts a person sees. The name and command
 * lookups share one constant table through row_of, and each refusal builder passes a stable code
 * and a formatted sentence through refusal. Installer failures arrive as one text that
 * split_failure cuts at the colon; the code then picks the sentence, and the adapter path hands
 * Node failures over to the runtime path. tool_readiness is the one function here that looks at
 * the computer, clearing cached answers before it asks.
 */
#include "agent-host/src/setup/refusals.hpp"

#include <array>

#include <fmt/format.h>

#include "agent-host/src/install/agy_acp.hpp"

namespace vesparol_agent_host::setup {

namespace {

// The views point at string literals, so what the lookups return stays valid for the life of the
// program. An empty optional marks a tool that has no such command.
struct ToolRow {
    std::string_view id;
    std::string_view name;
    std::optional<std::string_view> signin;
    std::optional<std::string_view> status;
};

// Keep the 5 in step with the rows. A missing row would leave an entry with an empty id, and
// row_of("") would then match it instead of giving null.
constexpr std::array<ToolRow, 5> kTools{{
    {"claude", "Claude Code", "claude auth login", "claude auth status"},
    {"codex", "Codex", "codex login", "codex login status"},
    {"cursor", "Cursor", "agent login", "agent status"},
    {"grok", "Grok Build", "grok login", "grok models"},
    {"antigravity", "Antigravity", std::nullopt, std::nullopt},
}};

// Gives a pointer into the constant table, or null for an unknown id, so callers test it before
// reading.
const ToolRow* row_of(std::string_view id) {
    for (const auto& row : kTools)
        if (row.id == id) return &row;
    return nullptr;
}

// Both views borrow from the failure text and must not outlive it.
struct CodedFailure {
    std::string_view code;
    std::string_view detail;
};

// A text without a colon is its own code and its own detail.
CodedFailure split_failure(std::string_view failure) {
    auto colon = failure.find(':');
    if (colon == std::string_view::npos) return {failure, failure};
    // Only the first colon separates: "node_unpack_failed: tar: bad" gives the detail " tar: bad",
    // blank and second colon kept.
    return {failure.substr(0, colon), failure.substr(colon + 1)};
}

}  // namespace

Refusal refusal(std::string_view code, std::string message) { return Refusal{std::string(code), std::move(message)}; }

std::optional<std::string_view> tool_name(std::string_view id) {
    const ToolRow* row = row_of(id);
    if (row == nullptr) return std::nullopt;
    return row->name;
}

// None has two causes here, an unknown id or a row without a command; tool_name tells them apart.
std::optional<std::string_view> signin_command(std::string_view id) {
    const ToolRow* row = row_of(id);
    if (row == nullptr) return std::nullopt;
    return row->signin;
}

std::optional<std::string_view> status_command(std::string_view id) {
    const ToolRow* row = row_of(id);
    if (row == nullptr) return std::nullopt;
    return row->status;
}

Refusal unknown_tool_refusal(std::string_view id) {
    return refusal("unknown_tool", fmt::format("Vesparol does not know a coding tool called {}.", id));
}

Refusal cli_missing_refusal(std::string_view id, std::string_view name) {
    if (id == "antigravity")
        return refusal("cli_missing", fmt::format("Google publishes no {} agent for this computer.", name));
    return refusal("cli_missing", fmt::format("{}'s command was not found on this computer.", name));
}

Refusal key_missing_refusal(std::string_view name) {
    return refusal("key_missing", fmt::format("{} has no Gemini API key on this computer.", name));
}

Refusal signed_out_refusal(std::string_view name, std::string_view signin) {
    return refusal("auth_signed_out",
                   fmt::format("{} is not signed in on this computer. Run `{}` in your terminal, then link.", name,
                               signin));
}

Refusal auth_unknown_refusal(std::string_view name, std::string_view status) {
    return refusal("auth_unknown", fmt::format("Vesparol found {} on this computer and could not read whether it is "
                                               "signed in. Run `{}` in your terminal to see what it answers.",
                                               name, status));
}

Refusal no_node_refusal(std::string_view name) {
    return refusal("node_missing", fmt::format("{}'s agent adapter needs Node.js, and this computer has none Vesparol "
                                               "can bring. Install Node from {}, then link.",
                                               name, kNodeJsDomain));
}

Refusal adapter_start_refusal(std::string_view name, std::string_view error) {
    return refusal("adapter_start_failed",
                   fmt::format("{} is signed in, but its agent adapter could not start: {}", name, error));
}

// Every code except "node_unsupported" ends as "runtime_download_failed", so the installer's own
// code reaches the person only when it came bare and doubles as the detail.
Refusal runtime_install_refusal(std::string_view name, std::string_view failure) {
    auto [code, detail] = split_failure(failure);
    if (code == "node_unsupported") return no_node_refusal(name);
    return refusal("runtime_download_failed",
                   fmt::format("The Node.js {}'s agent adapter runs on could not be installed: {}", name, detail));
}

Refusal adapter_install_refusal(std::string_view name, std::string_view failure) {
    auto [code, detail] = split_failure(failure);
    if (code == "npm_missing" || code == "node_unsupported") return no_node_refusal(name);
    // The whole failure is passed on, not the detail, because runtime_install_refusal splits it
    // again. "node_unpack_failed:bad archive" thus becomes "runtime_download_failed" ending in
    // "bad archive".
    if (code == "node_download_failed" || code == "node_unpack_failed") return runtime_install_refusal(name, failure);
    // The two download interruptions keep their own codes, so programs can tell them from the
    // general failure at the end.
    if (code == "adapter_download_timeout")
        return refusal(code, fmt::format("The {} agent adapter took too long to download. Link again to carry on.", name));
    if (code == "adapter_download_stalled")
        return refusal(code, fmt::format("The {} agent adapter stopped downloading. Check the connection and link again.",
                                         name));
    return refusal("adapter_download_failed", fmt::format("The {} agent adapter could not be installed: {}", name, detail));
}

ToolReadiness tool_readiness(const tools::ToolChecks& checks, const agent::install::InstallSources& sources,
                             const env::ToolBins& bins, std::string_view id, bool has_gemini_key) {
    using programs::CodingTool;
    // Must come before the sign-in checks below, or they could answer from the cache.
    checks.clear_caches();
    const env::ToolBins filled = env::ToolBins::or_defaults(bins);
    const auto& lookup = checks.programs();
    auto found = [&](const std::string& program, CodingTool kind) {
        return lookup.resolve_program(program, kind).has_value();
    };
    // The sign-in check runs even when the program was not found; neither half of the answer
    // depends on the other.
    if (id == "grok")
        return {found(filled.grok_cli, CodingTool::claude_code), checks.grok_vendor_auth(filled.grok_cli)};
    if (id == "cursor")
        return {found(filled.cursor_cli, CodingTool::claude_code), checks.cursor_vendor_auth(filled.cursor_cli)};
    if (id == "codex")
        return {found(filled.codex_cli, CodingTool::codex_cli), checks.codex_vendor_auth(filled.codex_cli)};
    if (id == "antigravity")
        return {agent::agy_acp::archive_url(sources).has_value(), checks.antigravity_vendor_auth(has_gemini_key)};
    // Reached by "claude" and by every id not matched above, so a caller that wants unknown ids
    // refused has to check them first.
    return {found(filled.claude_code, CodingTool::claude_code), checks.claude_vendor_auth(filled.claude_code)};
}

}  // namespace vesparol_agent_host::setup
