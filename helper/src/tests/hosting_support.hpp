#pragma once

// A double of the agent host's start for the hosting loop's tests: it counts starts and stops,
// can fail, and can hold a stop.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/rt/timeout.hpp"
#include "src/agents.hpp"

namespace vesparol_helper::hosting_testing {

namespace agents = vesparol_helper::agents;
namespace rt = vesparol_agent_host::rt;
using agents::Json;

// What the double of the agent host's start saw and does.
struct Starts {
    std::mutex mutex;
    int starts = 0;
    int stops = 0;
    std::optional<std::string> fail;  // the failure text of every start
    Json status = Json{{"capacity", {{"running", 0}}}};
    std::vector<agents::HostInput> inputs;
    // How long a stop takes, as a host's does while it ends its adapters.
    std::chrono::milliseconds stop_takes{0};

    int started() {
        std::lock_guard lock(mutex);
        return starts;
    }
    int stopped() {
        std::lock_guard lock(mutex);
        return stops;
    }
    void set_status(Json value) {
        std::lock_guard lock(mutex);
        status = std::move(value);
    }
};

class DoubleHost final : public agents::RunningHost {
public:
    explicit DoubleHost(std::shared_ptr<Starts> starts) : starts_(std::move(starts)) {}

    rt::Task<void> stop() override {
        std::chrono::milliseconds takes = starts_->stop_takes;
        if (takes.count() > 0) co_await rt::sleep_for(takes);
        std::lock_guard lock(starts_->mutex);
        ++starts_->stops;
    }
    Json status() override {
        std::lock_guard lock(starts_->mutex);
        return starts_->status;
    }
    agents::Hosted hosted(std::string folder) override { return agents::Hosted{std::move(folder), nullptr, nullptr}; }

private:
    std::shared_ptr<Starts> starts_;
};

inline rt::Task<std::expected<std::unique_ptr<agents::RunningHost>, std::string>> start_double(std::shared_ptr<Starts> starts,
                                                                                        agents::HostInput input) {
    std::lock_guard lock(starts->mutex);
    starts->inputs.push_back(std::move(input));
    if (starts->fail) co_return std::unexpected(*starts->fail);
    ++starts->starts;
    co_return std::make_unique<DoubleHost>(starts);
}

inline agents::HostStart double_start(std::shared_ptr<Starts> starts) {
    return [starts](agents::HostInput input) { return start_double(starts, std::move(input)); };
}

}  // namespace vesparol_helper::hosting_testing
