#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/env.hpp"
#include "agent-host/src/launch.hpp"
#include "common/json.hpp"
#include "src/config.hpp"
#include "src/status.hpp"

// What the helper keeps for agent hosting between runs (the token file "agent-tokens.json",
// "agents.json", each workspace's "agent-settings.json") and the code-open job.
namespace vesparol_helper::agents {

using Json = vesparol_common::json::Json;

// ---- agent-hosting records ----
//
// Read by one set of rules: an object's members by exact name in any order (unknown ones
// skipped), or an array's elements as the members in order; absent members take their
// defaults; a value of the wrong type fails the whole record.

// "agents.json" in the home folder, read into the agent host's own records so that what
// the helper reads is what hosting is handed.
struct AgentsConfig {
    vesparol_agent_host::env::LinkedTools linked;
    vesparol_agent_host::env::ToolBins programs;
};

struct ToolPaths {
    std::string claude_code;
    std::string codex_cli;
    std::string cursor_cli;
    std::string grok_cli;
    std::string cursor;
    std::string vscode;
    std::string zed;
};

// "agent-settings.json" in a place's folder: the workspace's agent settings.
struct WorkspaceSettings {
    std::vector<std::string> clone_roots;
    bool clone_on_demand = false;
    std::uint32_t task_limit = 0;
    bool keep_awake = true;
    ToolPaths tool_paths;
};

std::expected<AgentsConfig, std::string> agents_config_from_json(const Json& value);
std::expected<WorkspaceSettings, std::string> workspace_settings_from_json(const Json& value);

// The home folder's "agents.json"; a missing or damaged file reads as the defaults.
AgentsConfig load(const std::filesystem::path& home);
// The workspace's "agent-settings.json"; a missing or damaged file reads as the defaults.
WorkspaceSettings workspace_settings(const std::filesystem::path& home, std::string_view workspace);

// ---- the code-open job ----

// Opens the job's open-link in its tool. Never fails: a failure is the answer
// {"status":"failed","message":...,"command":... or null}; the others are {"status":"ok"}
// and {"status":"clone_required","remote":...,"target":...}.
Json code_job(const std::filesystem::path& home, const config::Config& config, const Json& job);
// The same with the program lookup and system programs given.
Json code_job(const std::filesystem::path& home, const config::Config& config, const Json& job,
              const vesparol_agent_host::launch::ProgramLookup& programs,
              const vesparol_agent_host::launch::System& system);

// The members of "agent-tokens.json": names are "{workspace} {agent id}" and
// "{workspace} :gemini", values the tokens. std::map keeps them in ascending byte order,
// which is the order the file is written in.
using Tokens = std::map<std::string, std::string>;

// The members of the folder's "agent-tokens.json". A missing, unreadable or damaged file
// (anything but an object of texts) reads as no members. Never fails.
Tokens read_tokens(const std::filesystem::path& folder);

// Replaces the file with `tokens`, written compactly, privately (0600) and atomically.
// The error is the private writer's "could not write {path}: {reason}".
std::expected<void, std::string> write_tokens(const std::filesystem::path& folder, const Tokens& tokens);

// One read-change-write of the token file under the process-wide token lock, so changes
// from several threads never lose one another. `change` answers whether to write; the
// error is write_tokens's.
std::expected<void, std::string> change_tokens(const std::filesystem::path& folder,
                                               const std::function<bool(Tokens&)>& change);

// Removes every member of the workspace (names that begin with the address and one
// blank) under the token lock; writes the rest back, or deletes the file when nothing
// remains. Failures are ignored: unpairing goes on whatever happens here.
void forget_tokens(const std::filesystem::path& folder, std::string_view workspace);

// The agents part of the status while hosting does not run: "off" for the reason "off",
// "waiting" for any other, with the person's sentence for the reasons the helper knows.
status::AgentsStatus waiting_status(std::string_view reason, std::string_view device);

}  // namespace vesparol_helper::agents
