// The one place where the hosting loop meets the agent host's start: the adapter from
// `vesparol_agent_host::host::start` and its `Running` handle to HostStart and RunningHost.

#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent-host/src/host/start.hpp"
#include "src/agents.hpp"

namespace vesparol_helper::agents {

namespace {

namespace ah = vesparol_agent_host;

class StartedHost final : public RunningHost {
public:
    explicit StartedHost(ah::host::Running running) : running_(std::move(running)) {}

    ah::rt::Task<void> stop() override {
        // `Running::stop` consumes the handle; the manager and host stay reachable through
        // what `hosted` handed out until the registry lets them go.
        co_await running_.stop();
    }

    Json status() override {
        const auto& manager = running_.manager();
        return manager ? manager->status() : Json(nullptr);
    }

    Hosted hosted(std::string folder) override {
        return Hosted{std::move(folder), running_.host(), running_.manager()};
    }

private:
    ah::host::Running running_;
};

ah::rt::Task<std::expected<std::unique_ptr<RunningHost>, std::string>> start_host(HostInput input,
                                                                                  HostOptionsAdjust adjust) {
    auto executor = co_await boost::asio::this_coro::executor;
    ah::rt::Runtime* runtime = ah::rt::Runtime::of(executor);
    // The loop always runs on its own run time; anything else is a wiring fault, said plainly.
    if (!runtime) co_return std::unexpected(std::string("the agent host needs the hosting thread's run time"));
    ah::host::Options options;
    if (adjust) adjust(input, options);
    // The helper's host follows every record change and names itself by its helper id.
    auto starting = ah::host::start(*runtime, std::move(input.device), std::move(input.data_dir),
                                    ah::presence::Origin{std::move(input.app), std::move(input.helper_id)},
                                    std::move(input.pb), std::move(input.env), std::nullopt, std::move(options));
    ah::host::Running running = co_await std::move(starting);
    co_return std::unique_ptr<RunningHost>(std::make_unique<StartedHost>(std::move(running)));
}

}  // namespace

HostStart agent_host_start(HostOptionsAdjust adjust) {
    return [adjust = std::move(adjust)](HostInput input) { return start_host(std::move(input), adjust); };
}

}  // namespace vesparol_helper::agents
