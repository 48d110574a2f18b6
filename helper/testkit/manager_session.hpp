#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent-host/src/agent/manager.hpp"

// Puts sessions straight into a connection manager's table, as if opened on an adapter, for
// suites that read its status: just used, so no reaper round parks them.
namespace vesparol_testkit {

// Adds them under the manager's state lock and gives that lock back, still held.
inline vesparol_agent_host::rt::Task<vesparol_agent_host::agent::StateLock> add_manager_sessions(
    std::shared_ptr<vesparol_agent_host::agent::AgentManager> manager, std::vector<std::string> ids,
    vesparol_agent_host::agent::RuntimeKey key, bool busy) {
    auto locking = manager->lock_state();
    auto lock = co_await std::move(locking);
    for (const auto& id : ids) {
        vesparol_agent_host::agent::SessionState session;
        session.id = id;
        session.key = key;
        session.busy = busy ? 1 : 0;
        session.last_used = std::chrono::steady_clock::now();
        lock->sessions[id] = std::move(session);
    }
    co_return lock;
}

}  // namespace vesparol_testkit
