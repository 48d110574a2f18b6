#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/env.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/setup/refusals.hpp"

// Linking a coding tool to this computer: its program and sign-in are checked, what its
// adapter needs is brought (the private Node.js runtime and the npm adapter for Claude Code
// and Codex, the server for Antigravity), and the adapter is started once as the proof.
namespace vesparol_agent_host::setup {

using Json = vesparol_common::json::Json;

// Told each stage as it begins: "checking_auth", "installing_runtime", "installing_adapter",
// "starting_adapter", with null or {"bytes", "size_mb"}. Called from run-time workers and,
// while npm installs, from a blocking-pool thread: it must be safe from any thread.
using LinkProgress = std::function<void(const std::string& stage, const Json& detail)>;

// The detail of an install stage: {"bytes": bytes, "size_mb": expected >> 20}.
Json install_detail(std::uint64_t bytes, std::uint64_t expected_bytes);

// Antigravity's server is announced at this size; its download reports nothing more.
inline constexpr std::uint64_t kAntigravityServerMb = 300;

// Ends in success or in the refusal that stopped the link; what was installed before a
// refusal stays for the next link. The manager keeps the started adapter and the programs of
// the settings as its overrides.
rt::Task<std::expected<void, Refusal>> link_tool(std::shared_ptr<agent::AgentManager> manager,
                                                 std::shared_ptr<env::HostEnv> env, std::string id,
                                                 LinkProgress progress);

}  // namespace vesparol_agent_host::setup
