#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/agent/state.hpp"

// What an opening decides before it talks to the adapter: the modes a brand gets when its
// agent lists none, Claude's own tool-server configurations for a folder, and the sign-in a
// brand needs.
namespace vesparol_agent_host::agent {

// Claude's configuration files larger than this are not read.
inline constexpr std::uintmax_t kMaxClaudeConfigBytes = 4 * 1024 * 1024;
// The placeholder a Claude session's tool-server entry carries in the token's place.
inline constexpr std::string_view kSessionTokenPlaceholder = "${VESPAROL_SESSION_TOKEN}";

// {"currentModeId", "availableModes"} from the brand table, for the brands whose permission
// levels the client applies itself; null for the others.
Json static_modes(std::string_view brand);

// Claude's own tool-server configurations that apply to `folder`: the folder's ".mcp.json",
// then the "projects" entry of Claude's configuration named by the folder's text. What is
// missing, not a regular file, larger than kMaxClaudeConfigBytes or not JSON is left out
// without a word. Blocking.
std::vector<Json> claude_mcp_configs(const fs::path& folder);

// {"methodId": id} for a method, nothing without one.
std::optional<Json> auth_method_params(const std::optional<std::string>& method_id);

// Whether a session reference may go into a request header: 1 to 40 ASCII letters, digits,
// "_" and "-".
bool sendable_session_reference(std::string_view reference);

// What an opening must do to sign its adapter in.
struct SignIn {
    // "authenticate" parameters, when the adapter needs them.
    std::optional<Json> params;
    // A refusal decided before anything is sent.
    std::optional<std::string> refusal;
};

// Decided from the brand, the adapter's "initialize" answer and whether it signed in already.
// `has_gemini_key` is asked for Antigravity only.
SignIn sign_in_for(std::string_view brand, const Json& init, bool signed_in,
                   const std::function<bool()>& has_gemini_key);

// The text that precedes an "authenticate" failure of the brand.
std::string_view sign_in_failure(std::string_view brand);

inline constexpr std::string_view kGrokNotSignedIn =
    "Authentication required: Grok Build is not signed in on this computer. Run `grok login` in a terminal, then "
    "try again.";

}  // namespace vesparol_agent_host::agent
