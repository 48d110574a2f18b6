#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent-host/src/host/presence.hpp"
#include "agent-host/src/host/timings.hpp"
#include "agent-host/src/rt/asio.hpp"

namespace vesparol_agent_host::agent {
class AgentManager;
struct LearntModels;
}  // namespace vesparol_agent_host::agent
namespace vesparol_agent_host::env {
class HostEnv;
}
namespace vesparol_agent_host::setup {
class AgentOpener;
}

// The presence task's state and its tick: gathers the setup status, keeps the model and
// mode lists the tools reported, starts model-list refreshes for connected tools nobody has
// asked yet, feeds the session opener's live model lists and publishes this computer's
// entry. The host runs a tick every presence interval; ticks never overlap.
namespace vesparol_agent_host::host {

using Json = vesparol_common::json::Json;
using ModelLists = std::map<std::string, std::vector<std::string>>;

// Takes the live sessions of the status ("sessions") into the lists: a brand's non-empty
// base model ids replace its models; a non-empty "availableModes" replaces its modes, with
// the session's current mode.
void live_lists(const Json& status, ModelLists& models, Json& modes);

class PresenceTask {
public:
    using StatusSource = std::function<rt::Task<Json>()>;
    // Runs a task the tick does not wait for (the host's task set owns it).
    using Spawner = std::function<void(rt::Task<void>)>;
    using Pull = std::function<rt::Task<void>()>;

    struct Parts {
        std::shared_ptr<agent::AgentManager> manager;
        std::shared_ptr<env::HostEnv> env;
        std::shared_ptr<setup::AgentOpener> opener;
        std::shared_ptr<presence::Presence> presence;
        // The kickoff pull a publication asks for.
        Pull pull;
        Spawner spawn;
        // None: the setup status of the manager and the environment.
        StatusSource status{};
        Timings timings{};
        std::function<presence::Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
        // Where refreshes leave their lists; none makes one of the task's own.
        std::shared_ptr<agent::LearntModels> refreshed{};
    };

    explicit PresenceTask(Parts parts);

    // One round; the task object must outlive it.
    rt::Task<void> tick();

    const ModelLists& models() const { return models_; }
    const Json& modes() const { return modes_; }

private:
    rt::Task<Json> read_status();
    void refresh_models(const Json& states);
    void take_refreshed();
    void feed_opener() const;

    Parts parts_;
    ModelLists models_;
    Json modes_ = Json::object();
    std::shared_ptr<agent::LearntModels> refreshed_;
    std::map<std::string, presence::Instant> last_refresh_;
};

}  // namespace vesparol_agent_host::host
