// Learning a brand's model list without a chat: one throw-away session on its adapter.
#include <fmt/format.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/agent/scratch.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "common/files.hpp"

namespace vesparol_agent_host::agent {

namespace {

// What the refresh noted under the lock about the adapter it asks.
struct Asked {
    std::shared_ptr<runtime::Runtime> runtime;
    std::uint64_t generation = 0;
    bool closes = false;
    fs::path scratch;
};

// Whether a session record is open on the adapter of this generation.
bool carries_sessions(const ManagerState& state, std::uint64_t generation) {
    for (const auto& [id, session] : state.sessions)
        if (session.generation == generation) return true;
    return false;
}

}  // namespace

rt::Task<void> AgentManager::learn_models(std::string brand, std::shared_ptr<LearntModels> refreshed) {
    auto self = shared_from_this();
    auto fail = [&](std::string_view why) { log(fmt::format("agent host: could not read {}'s models: {}", brand, why)); };

    RuntimeKey key{brand, "", ""};
    if (auto normal = normalize_config(key); !normal) {
        fail(normal.error());
        co_return;
    }
    Asked asked;
    bool existed = false;
    {
        auto lock = co_await lock_state();
        if (auto found = lock->connections.find(key); found != lock->connections.end())
            existed = found->second.runtime && found->second.runtime->is_alive();
        auto ensuring = ensure_connection(std::move(lock), key, std::nullopt);
        Ensured ensured = co_await std::move(ensuring);
        if (!ensured.result) {
            fail(ensured.result.error());
            co_return;
        }
        auto found = ensured.lock->connections.find(key);
        if (found == ensured.lock->connections.end()) {
            fail("agent is not running");
            co_return;
        }
        auto scratch = new_scratch_dir(data_dir(), key.brand);
        if (!scratch) {
            fail(scratch.error());
            co_return;
        }
        asked = Asked{found->second.runtime, found->second.generation, closes_sessions(found->second.init),
                      std::move(*scratch)};
    }

    Json params = Json::object();
    params["cwd"] = vesparol_common::files::path_text(asked.scratch);
    params["mcpServers"] = Json::array();
    auto opening = asked.runtime->request("session/new", std::move(params), timings_.session_new);
    auto opened = co_await std::move(opening);
    if (opened && json_read::at(*opened, "sessionId").is_string() && asked.closes) {
        Json close = Json::object();
        close["sessionId"] = json_read::at(*opened, "sessionId");
        auto closing = asked.runtime->request("session/close", std::move(close), timings_.session_close);
        (void)co_await std::move(closing);
    }

    auto removing = runtime_.blocking([scratch = asked.scratch] {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    });
    try {
        co_await std::move(removing);
    } catch (const std::exception&) {
        // Left for the scratch cleanup after a later adapter start.
    }

    if (!existed) {
        std::optional<Connection> started;
        {
            auto lock = co_await lock_state();
            // Only the adapter this refresh started, and only while no chat opened a session
            // on it meanwhile: ending it then would end that chat's prompt. The reaper closes
            // it once idle.
            auto found = lock->connections.find(key);
            if (found != lock->connections.end() && found->second.generation == asked.generation &&
                !carries_sessions(*lock, asked.generation)) {
                started = std::move(found->second);
                lock->connections.erase(found);
            }
        }
        if (started) co_await kill_connection(std::move(*started), timings_.kill_grace);
    }

    if (!opened) {
        fail(opened.error());
        co_return;
    }
    std::vector<std::string> ids = brands::base_model_ids(json_read::at(json_read::at(*opened, "models"), "availableModels"));
    if (ids.empty()) co_return;
    std::lock_guard lock(refreshed->mutex);
    refreshed->lists.insert_or_assign(brand, std::move(ids));
}

}  // namespace vesparol_agent_host::agent
