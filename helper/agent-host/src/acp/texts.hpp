#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

// Small pure pieces of the agent connections that several layers share: recognising Claude
// Code's message that it is too old for a model, and hiding secrets in adapter output.
namespace vesparol_agent_host::agent {

// The workspace service's tokens begin with these three characters.
inline constexpr std::string_view kWorkspaceTokenPrefix = "vp_";
inline constexpr std::string_view kRedacted = "[redacted]";

// The installed and the required Claude Code version named in Claude Code's message
// "Claude Code {installed} does not support this model; version {required} or newer is required".
std::optional<std::pair<std::string, std::string>> stale_cli_requirement(std::string_view text);
// Whether the params of a "session/update" carry that message as an agent message chunk.
bool is_stale_cli_chunk(const nlohmann::ordered_json& params);

// Hides every value given to `register_secret` and every workspace token (the prefix and the
// run of ASCII letters and digits after it) in one line of adapter output.
std::string redact_secrets(std::string_view line);
// Remembers a secret the agent host hands to adapters (a workspace or session token, a key)
// for the rest of the process, so that no adapter line shows it. Empty values are ignored.
// Safe from any thread.
void register_secret(std::string_view secret);
// How many secrets are registered. Secrets are only ever added, so while the count stays the
// same `redact_secrets` hides the same texts (a caller may keep what it redacted).
std::size_t registered_secrets();

}  // namespace vesparol_agent_host::agent
