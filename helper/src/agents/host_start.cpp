// The one place where the hosting loop meets the agent host's start: the adapter from
// `vesparol_agent_host::host::start` and its `Running` handle to HostStart and RunningHost
// belongs here.

#include "src/agents.hpp"

namespace vesparol_helper::agents {

// This build has no agent host to start: the loop says so in the log and the status file
// instead of pretending to host.
HostStart agent_host_start() { return {}; }

}  // namespace vesparol_helper::agents
