#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent-host/src/host/start.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "common/json.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_agent.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_home.hpp"

// A whole agent host as the helper starts it, on a fake workspace served with the hosting
// preset: the backend client of the person "u1", an in-memory embedder whose adapter programs
// are one fake agent, every interval shortened and the host's lines collected.
namespace vesparol_testkit {

struct HostRigOptions {
    // The "locale" of the person's preferences record; no record at all when none.
    std::optional<vesparol_common::json::Json> locale = vesparol_common::json::Json("en");
    vesparol_agent_host::host::Timings timings = fast_host_timings();
    // The wall clock of the host and its relay; the system clock when empty.
    std::function<std::int64_t()> wall{};
    // The fake agent's script.
    FakeAgent::Json script = FakeAgent::Json::object();

    // Every period a tenth of a second or so, waits of seconds cut to fractions.
    static vesparol_agent_host::host::Timings fast_host_timings();
};

class HostRig {
public:
    explicit HostRig(HostRigOptions options = {});
    // Drops a host still running (as a crash would), then stops the run time.
    ~HostRig();
    HostRig(const HostRig&) = delete;
    HostRig& operator=(const HostRig&) = delete;

    FakeWorkspace& workspace() { return ws_; }
    FakeHostEnv& env() { return *env_; }
    FakeAgent& agent() { return agent_; }
    const LineCollector& log() const { return log_; }
    vesparol_agent_host::rt::Runtime& runtime() { return *runtime_; }
    const std::shared_ptr<vesparol_agent_host::pb::Pb>& pb() const { return pb_; }

    // Starts the host; `options` as the rig makes them, changed by `adjust` first.
    void start(std::optional<vesparol_agent_host::host::RecordFilter> filter = std::nullopt,
               std::function<void(vesparol_agent_host::host::Options&)> adjust = {});
    // `Running::stop`, from the test's thread.
    void stop();
    // Drops the `Running` without a stop.
    void drop();
    bool running() const { return running_.has_value(); }
    const std::shared_ptr<vesparol_agent_host::host::Host>& host() const { return running_->host(); }
    const std::shared_ptr<vesparol_agent_host::agent::AgentManager>& manager() const { return running_->manager(); }

    template <class T>
    T run(vesparol_agent_host::rt::Task<T> task) {
        return block_on(*runtime_, std::move(task));
    }

private:
    HostRigOptions options_;
    FakeWorkspace ws_;
    TempHome data_;
    TempHome search_;
    FakeAgent agent_;
    std::shared_ptr<FakeHostEnv> env_ = std::make_shared<FakeHostEnv>();
    LineCollector log_;
    std::unique_ptr<vesparol_agent_host::rt::Runtime> runtime_;
    std::shared_ptr<vesparol_agent_host::pb::Pb> pb_;
    std::optional<vesparol_agent_host::host::Running> running_;
};

}  // namespace vesparol_testkit
