#include "app/src/agent_commands.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "agent-host/src/rt/runtime.hpp"
#include "app/src/commands_host.hpp"

namespace vesparol_helper_app::host {

namespace helper = vesparol_helper;
namespace agents = vesparol_helper::agents;
using vesparol_common::json::Json;

namespace {

// Sends each stage to the page through the event loop, so the linking thread never waits
// for the page; once the command has answered, later stages are dropped rather than arriving
// after the answer.
class LinkReporter {
public:
    LinkReporter(shell::AppHandle& app, std::string tool) : app_(&app), tool_(std::move(tool)) {}

    void report(const std::string& stage, const Json& detail) {
        Json payload = Json::object();
        payload["tool"] = tool_;
        payload["stage"] = stage;
        payload["detail"] = detail;
        std::lock_guard lock(mutex_);
        if (answered_) return;
        shell::AppHandle* app = app_;
        try {
            app->post([app, payload = std::move(payload)] {
                try {
                    app->emit(kLinkEvent, payload);
                } catch (...) {
                    // A page that cannot be told does not stop the link.
                }
            });
        } catch (...) {
        }
    }

    void answered() {
        std::lock_guard lock(mutex_);
        answered_ = true;
    }

private:
    std::mutex mutex_;
    shell::AppHandle* app_;
    std::string tool_;
    bool answered_ = false;
};

// Where the session rows are gathered: made on first use and kept for the life of the
// process, so that polling every second starts no threads.
vesparol_agent_host::rt::Runtime& agent_commands_runtime() {
    static auto* runtime = new vesparol_agent_host::rt::Runtime(vesparol_agent_host::rt::RuntimeSizes{1, 1});
    return *runtime;
}

bool agent_commands_is_tool(const std::string& tool) {
    return std::any_of(std::begin(agents::kToolIds), std::end(agents::kToolIds),
                       [&](std::string_view id) { return id == tool; });
}

}  // namespace

std::expected<void, std::string> set_agents(AppState& state, const std::string& workspace, bool on) {
    auto found = helper::config::find(state.home(), workspace);
    if (!found) return std::unexpected(found.error());
    auto secret = helper::config::read_secret(found->first, found->second);
    if (!secret) return std::unexpected(secret.error());
    return agents::set_switch(found->second, *secret, on);
}

Json agents_tools(AppState& state) {
    Json rows = Json::array();
    for (const auto& tool : agents::tools(state.home())) rows.push_back(agents::tool_json(tool));
    return rows;
}

LinkRun helper_link() {
    return [](const std::filesystem::path& home, const helper::config::Config& config, std::string_view tool,
              const agents::LinkProgress& progress) { return agents::link(home, config, tool, progress); };
}

std::expected<void, Json> tool_link(shell::AppHandle& app, AppState& state, const std::string& tool,
                                    const LinkRun& run) {
    if (!agent_commands_is_tool(tool))
        return std::unexpected(Json{{"code", "unknown_tool"},
                                    {"message", fmt::format("Vesparol does not know a coding tool called {}.", tool)}});
    const std::filesystem::path home = state.home();
    const helper::config::Config config = personal_config(helper::config::paired(home));
    auto reporter = std::make_shared<LinkReporter>(app, tool);
    // Whichever way the link ends, exception included, nothing is sent after the answer.
    struct Answering {
        std::shared_ptr<LinkReporter> reporter;
        ~Answering() { reporter->answered(); }
    } answering{reporter};
    auto linked = run(home, config, tool, [reporter](const std::string& stage, const Json& detail) {
        reporter->report(stage, detail);
    });
    if (!linked) return std::unexpected(Json{{"code", linked.error().code}, {"message", linked.error().message}});
    return {};
}

Json agent_sessions() {
    namespace asio = vesparol_agent_host::rt::asio;
    auto& runtime = agent_commands_runtime();
    std::future<std::vector<agents::AgentSession>> gathered =
        asio::co_spawn(asio::make_strand(runtime.context()), agents::sessions(), asio::use_future);
    Json rows = Json::array();
    for (const auto& row : gathered.get()) rows.push_back(agents::agent_session_json(row));
    return rows;
}

std::expected<void, std::string> tool_unlink(AppState& state, const std::string& tool) {
    return agents::unlink(state.home(), tool);
}

}  // namespace vesparol_helper_app::host
