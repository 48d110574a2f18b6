/*
 * Gives tests two ways to get a session: `open` runs a real opening on the runtime and blocks
 * until it ends, while `add_live` writes a record straight into the manager's state. Results are
 * then read from two sides, as copies of that state taken inside `edit_state`, and as the request
 * frames a fake adapter received. `add_live` takes its generation from the connection for the key,
 * so that connection should exist first.
 */
#pragma once

// The connection manager with sessions on fake adapters: opening sessions with the workspace
// tool server, reading the records and what the fakes received, on a clock the test moves.

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/tests/agent/manager_fixture.hpp"

namespace vesparol_agent_host::manager_testing {

namespace fs = std::filesystem;

constexpr std::string_view kUrl = "https://work.example/mcp";
constexpr std::string_view kToken = "vp_sessiontoken123";

// An "initialize" answer of an adapter that takes HTTP tool servers and closes sessions.
inline Json init_result(Json caps = Json::object()) {
    Json result = Json::parse(
        R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true},"sessionCapabilities":{"close":{}}},"authMethods":[]})");
    // Replaces whole entries and does not merge them: passing "mcpCapabilities" as an empty object
    // removes "http" as well.
    for (auto& [name, value] : caps.items()) result["agentCapabilities"][name] = value;
    return result;
}

inline Json script_with(Json methods) {
    // Filled in only when absent, so a test can script its own "initialize" answer, even a failing
    // one.
    if (!methods.contains("initialize")) methods["initialize"] = {{"result", init_result()}};
    return Json{{"methods", std::move(methods)}};
}

class SessionsFixture : public ManagerFixture {
protected:
    // Stopped before any session exists, so times such as `last_used` change only when the test
    // moves the clock.
    SessionsFixture() { stop_clock(); }

    // Takes everything by value: the parameters then live in the coroutine frame across
    // suspensions, and the shared pointer holds the manager until the opening ends.
    static rt::Task<std::expected<Json, std::string>> open_task(std::shared_ptr<agent::AgentManager> manager,
                                                                std::optional<fs::path> cwd, RuntimeKey key,
                                                                std::string tools, std::string reference) {
        auto opening = manager->new_session(std::move(cwd), std::move(key), std::string(kUrl), std::string(kToken),
                                            std::move(tools), std::move(reference));
        co_return co_await std::move(opening);
    }
    std::expected<Json, std::string> open(RuntimeKey key, std::optional<fs::path> cwd = std::nullopt,
                                          std::string tools = "", std::string reference = "") {
        // Called for its effect, before `manager_` is read below.
        manager();
        // No folder means the work folder, so an opening without any folder cannot be made through
        // this helper.
        if (!cwd) cwd = work_.path();
        return block_on(runtime_, open_task(manager_, cwd, std::move(key), std::move(tools), std::move(reference)));
    }
    // A failed opening fails the test but returns an empty id, so the test goes on.
    std::string open_id(RuntimeKey key) {
        auto opened = open(std::move(key));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        return opened ? (*opened)["session_id"].get<std::string>() : std::string();
    }
    // An unknown id gives a default record; `has_record` tells the two apart.
    agent::SessionState record(const std::string& id) {
        agent::SessionState found;
        edit_state([&](agent::ManagerState& state) {
            if (auto it = state.sessions.find(id); it != state.sessions.end()) found = it->second;
        });
        return found;
    }
    bool has_record(const std::string& id) {
        bool has = false;
        edit_state([&](agent::ManagerState& state) { has = state.sessions.contains(id); });
        return has;
    }
    // Returns 0 when the key has no connection.
    std::uint64_t generation_of(const RuntimeKey& key) {
        std::uint64_t generation = 0;
        edit_state([&](agent::ManagerState& state) {
            if (auto it = state.connections.find(key); it != state.connections.end()) generation = it->second.generation;
        });
        return generation;
    }
    // A record of a live session on `key`'s adapter, as an opening would store it.
    void add_live(const std::string& id, const RuntimeKey& key) {
        // Generation and time are read before the edit starts, because `generation_of` calls
        // `edit_state` itself.
        auto generation = generation_of(key);
        auto at = now();
        edit_state([=](agent::ManagerState& state) {
            state.sessions[id] = {.id = id, .live_id = id, .key = key, .last_used = at, .generation = generation};
        });
    }
    // The params of every request of `method` the fake received, in order.
    static std::vector<Json> requests(const FakeAgent& fake, std::string_view method) {
        std::vector<Json> out;
        for (const auto& line : fake.received_lines()) {
            // Parses without exceptions: a line that is not JSON is skipped, and a frame without
            // an id is a notification, not a request.
            auto frame = Json::parse(line, nullptr, false);
            if (frame.is_object() && frame.value("method", "") == method && frame.contains("id"))
                out.push_back(frame.value("params", Json()));
        }
        return out;
    }
    static std::vector<std::string> closed_ids(const FakeAgent& fake) {
        std::vector<std::string> ids;
        for (const auto& params : requests(fake, "session/close")) ids.push_back(params["sessionId"].get<std::string>());
        return ids;
    }
    // Matches whole lines, not parts of them.
    bool logged(std::string_view line) {
        auto lines = agent_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    TempHome work_;
    const RuntimeKey codex_ = RuntimeKey::of("codex", "", "");
};

// Creates missing parent folders and overwrites an existing file.
inline void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace vesparol_agent_host::manager_testing
