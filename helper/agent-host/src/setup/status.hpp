#pragma once

#include <memory>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/env.hpp"
#include "agent-host/src/rt/asio.hpp"

// The setup status report that presence publishes: the connection manager's own report, then
// what each coding tool can do on this computer (adapter, program, sign-in, link, account,
// what is still missing) and the away settings. It holds no token or key.
namespace vesparol_agent_host::setup {

using Json = vesparol_common::json::Json;

// Never waits for the manager's lock: a manager at work gives its last report marked busy,
// followed by a fresh setup part. `refresh` forgets the cached sign-in answers first.
// Program lookups, adapter checks and sign-in checks run on the blocking pool.
rt::Task<Json> status(std::shared_ptr<env::HostEnv> env, std::shared_ptr<agent::AgentManager> manager, bool refresh);

// {"autostart", "keeps_running", "keep_awake", "holding"}.
Json away_payload(const env::HostSettings& settings, bool holding);

}  // namespace vesparol_agent_host::setup
