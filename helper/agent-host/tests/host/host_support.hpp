#pragma once

// A backend client on a fake workspace beside a connection manager that starts no adapter,
// for the suites of the host's own parts: sessions are written into the manager's table.

#include <filesystem>
#include <memory>
#include <string>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/tests/pb/pb_support.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/temp_home.hpp"

class HostTest : public PbTest {
protected:
    using AgentManager = vesparol_agent_host::agent::AgentManager;

    ~HostTest() override {
        if (manager_) run(manager_->shutdown());
        manager_.reset();
    }

    std::shared_ptr<AgentManager> manager() {
        if (!manager_) {
            auto options = vesparol_agent_host::agent::ManagerOptions::standard(data_.path());
            options.log = [](std::string_view) {};
            manager_ = AgentManager::create(runtime, events_.first, data_.path(), std::move(options));
        }
        return manager_;
    }

    // A session of the manager working in `cwd`.
    void add_session(std::string id, std::filesystem::path cwd) {
        run(add_session_task(manager(), std::move(id), std::move(cwd)));
    }

    static vesparol_agent_host::rt::Task<void> add_session_task(std::shared_ptr<AgentManager> manager, std::string id,
                                                                 std::filesystem::path cwd) {
        auto lock = co_await manager->lock_state();
        vesparol_agent_host::agent::SessionState session;
        session.id = id;
        session.cwd = std::move(cwd);
        lock->sessions[id] = std::move(session);
    }

    vesparol_testkit::TempHome data_;
    std::pair<vesparol_agent_host::agent::EventSender, vesparol_agent_host::rt::Receiver<vesparol_agent_host::agent::AgentEvent>>
        events_ = vesparol_agent_host::rt::channel<vesparol_agent_host::agent::AgentEvent>();
    std::shared_ptr<AgentManager> manager_;
};
