// The connection manager's part in reaping removed worktrees: the adapters it holds are
// protected, and the reaps are tasks of its own.

#include <algorithm>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/rt/task.hpp"

namespace vesparol_agent_host::agent {

namespace {

// Every adapter process the manager holds, retiring ones included.
std::vector<std::uint32_t> adapter_pids(const ManagerState& state) {
    std::vector<std::uint32_t> pids;
    auto add = [&pids](const Connection& connection) {
        if (!connection.child) return;
        if (auto pid = connection.child->pid()) pids.push_back(static_cast<std::uint32_t>(*pid));
    };
    for (const auto& [key, connection] : state.connections) add(connection);
    for (const auto& [generation, connection] : state.retiring) add(connection);
    return pids;
}

// Holds the manager only while it reads the adapters, so that a reap of several minutes
// never keeps a manager alive that its host has let go.
rt::Task<void> reap_task(std::weak_ptr<AgentManager> weak, std::vector<fs::path> folders, reap::Setup setup) {
    {
        auto manager = weak.lock();
        if (!manager) co_return;
        auto lock = co_await manager->lock_state();
        setup.adapters = adapter_pids(*lock);
    }
    auto reaping = reap::reap_under(std::move(folders), std::move(setup));
    co_await std::move(reaping);
}

}  // namespace

void AgentManager::start_reap(std::vector<fs::path> folders) {
    if (folders.empty()) return;
    reap::Setup setup;
    setup.programs = settings_.programs_handle();
    setup.log = log_;
    setup.timings = reap_timings_;
    setup.ps = reap_listing_;
    auto handle = rt::spawn(runtime_.executor(), reap_task(weak_from_this(), std::move(folders), std::move(setup)));
    std::lock_guard lock(reaps_mutex_);
    std::erase_if(reaps_, [](const rt::JoinHandle<void>& done) { return done.is_finished(); });
    reaps_.push_back(std::move(handle));
}

rt::Task<void> AgentManager::reaps_ended() {
    for (;;) {
        std::vector<rt::JoinHandle<void>> running;
        {
            std::lock_guard lock(reaps_mutex_);
            running.swap(reaps_);
        }
        if (running.empty()) co_return;
        for (auto& reap : running) {
            auto join = reap.join();
            co_await std::move(join);
        }
    }
}

}  // namespace vesparol_agent_host::agent
