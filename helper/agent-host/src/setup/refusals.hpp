#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent-host/src/env.hpp"
#include "agent-host/src/install/install.hpp"
#include "agent-host/src/tools/tools.hpp"

// Why a coding tool could not be linked to this computer, and the small per-tool tables the
// rest of the agent host shares: each tool's display name and the commands that sign a person
// in and show the sign-in status. Tool ids match byte for byte: there is no default tool, so
// "Claude" and the empty id are unknown.
namespace vesparol_agent_host::setup {

// A link that cannot go on: a stable lower-snake code for programs and a sentence for the
// person, shown as it stands.
struct Refusal {
    std::string code;
    std::string message;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The Node.js project's site, named in the message of a computer without Node.js.
inline constexpr std::string_view kNodeJsDomain = "nodejs.org";

Refusal refusal(std::string_view code, std::string message);

// "Claude Code", "Codex", "Cursor", "Grok Build", "Antigravity"; none for anything else.
std::optional<std::string_view> tool_name(std::string_view id);
// The commands as a person types them, bare program names; none for Antigravity, which signs
// in with a key, and for unknown ids.
std::optional<std::string_view> signin_command(std::string_view id);
std::optional<std::string_view> status_command(std::string_view id);

// The refusals of the link's own checks. `name` is the tool's display name.
Refusal unknown_tool_refusal(std::string_view id);
// Antigravity's program is the server Google publishes, so its missing program is a missing
// build for this computer.
Refusal cli_missing_refusal(std::string_view id, std::string_view name);
Refusal key_missing_refusal(std::string_view name);
Refusal signed_out_refusal(std::string_view name, std::string_view signin);
Refusal auth_unknown_refusal(std::string_view name, std::string_view status);
Refusal no_node_refusal(std::string_view name);
Refusal adapter_start_refusal(std::string_view name, std::string_view error);

// The installers fail with "code:detail" or a bare code; these read the code and keep the
// detail as it stands, leading blanks included.
Refusal runtime_install_refusal(std::string_view name, std::string_view failure);
Refusal adapter_install_refusal(std::string_view name, std::string_view failure);

// Whether a tool's program is here and who is signed in to it.
struct ToolReadiness {
    bool found = false;
    tools::VendorAuth auth = tools::VendorAuth::unknown;
    friend bool operator==(const ToolReadiness&, const ToolReadiness&) = default;
};

// Forgets the cached sign-in answers first, so a person who just signed in is seen. An id
// the table does not know is asked about as Claude Code. Antigravity counts as found where
// `sources` publish a server build for this computer. Blocking (it runs the tools' status
// commands): asynchronous callers put it on the blocking pool.
ToolReadiness tool_readiness(const tools::ToolChecks& checks, const agent::install::InstallSources& sources,
                             const env::ToolBins& bins, std::string_view id, bool has_gemini_key);

}  // namespace vesparol_agent_host::setup
