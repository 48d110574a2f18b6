#pragma once

// The connection manager on a run time of its own, for the suites that start adapters: fake
// agents found by program lookup, shortened intervals, a clock the test may move and the
// manager's log collected.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/tests/agent/manager_support.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_agent.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_agent_host::manager_testing {

using namespace std::chrono_literals;
using agent::Json;
using agent::RuntimeKey;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::process_dead;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

// An installer double whose Antigravity server is a fake agent.
class ServerInstallers final : public agent::Installers {
public:
    std::optional<fs::path> server;
    std::optional<fs::path> installed_bin(const fs::path&, std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    std::optional<fs::path> installed_server(const fs::path&) const override { return server; }
    std::optional<fs::path> installed_bin_dir(const fs::path&) const override { return std::nullopt; }
};

class GeminiPlatform final : public vesparol_agent_host::Platform {
public:
    std::atomic<int> asked{0};
    std::optional<std::string> gemini_key() override {
        ++asked;
        return "platform-gemini";
    }
};

// A manager on its own run time, whose program lookup sees only the folders of the fake
// agents the test makes, with shortened intervals and its log captured.
class ManagerFixture : public testing::Test {
protected:
    ManagerFixture() {
        env_.set("GROK_AUTH_PATH", (root_.path() / "grok-auth.json").string());
        // Far above a delayed handshake's silence on a crowded sanitized run (a node start
        // there can take seconds); the tests of the watchdog set their own limits.
        timings_.quiet_limit = 15s;
        timings_.total_limit = 30s;
        timings_.kill_grace = 300ms;
    }
    void SetUp() override {
        if (auto missing = FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
    }
    ~ManagerFixture() override {
        if (runtime_stopped_) return;
        if (manager_) block_on(runtime_, manager_->shutdown());
        manager_.reset();
        // Every adapter started had a connection runtime; let each one see its end before
        // the run time stops, so no connection is torn down half-way.
        std::size_t started = 0;
        for (const auto& made : fakes_) started += made->starts().size();
        block_on(runtime_, drain_closed(std::move(channel_.second), started - std::min(started, closed_seen_)));
        runtime_.stop();
    }
    static rt::Task<void> drain_closed(rt::Receiver<agent::AgentEvent> events, std::size_t expected) {
        for (std::size_t closed = 0; closed < expected;) {
            auto event = co_await rt::timeout(10s, events.receive());
            if (!event || !*event) co_return;
            if (std::holds_alternative<agent::AgentEvent::Closed>((*event)->kind)) ++closed;
        }
    }

    // A fake agent named like a real program, found by lookup.
    FakeAgent& fake(const std::string& name, Json script = Json::object()) {
        auto& made = *fakes_.emplace_back(std::make_unique<FakeAgent>(std::move(script), name));
        fs::create_symlink(made.program(), search_.path() / name);
        lookup_.programs()->clear_cache();
        return made;
    }
    agent::AgentManager& manager() {
        if (!manager_) {
            auto options = agent::ManagerOptions::standard(data_.path());
            options.timings = timings_;
            options.installers = installers_;
            options.programs = lookup_.programs();
            options.platform = platform_;
            options.clock = [this] { return now(); };
            options.log = [this](std::string_view line) {
                std::lock_guard lock(log_mutex_);
                log_.emplace_back(line);
            };
            manager_ = agent::AgentManager::create(runtime_, events_, data_.path(), options);
        }
        return *manager_;
    }
    // The manager's clock: the real one moved on by `advance`, or, once `stop_clock` was
    // called, only what `advance` adds.
    agent::Instant now() const {
        auto base = manual_.load() ? base_ : std::chrono::steady_clock::now();
        return base + std::chrono::steady_clock::duration(offset_.load());
    }
    void advance(std::chrono::steady_clock::duration by) { offset_ += by.count(); }
    void stop_clock() { manual_ = true; }

    // Ends the manager in order; the next use makes one with the fixture's settings as they are then.
    void restart_manager() {
        if (manager_) block_on(runtime_, manager_->shutdown());
        manager_.reset();
    }

    std::vector<std::string> agent_lines() {
        std::lock_guard lock(log_mutex_);
        std::vector<std::string> out;
        for (const auto& line : log_)
            if (line.starts_with("[vesparol agent] ")) out.push_back(line);
        return out;
    }

    static rt::Task<std::expected<void, std::string>> ensure_task(std::shared_ptr<agent::AgentManager> manager,
                                                                  RuntimeKey key,
                                                                  std::optional<std::string> session_id) {
        auto lock = co_await manager->lock_state();
        auto ensuring = manager->ensure_connection(std::move(lock), std::move(key), std::move(session_id));
        auto ensured = co_await std::move(ensuring);
        co_return ensured.result;
    }
    std::expected<void, std::string> ensure(RuntimeKey key, std::optional<std::string> session_id = std::nullopt) {
        manager();
        return block_on(runtime_, ensure_task(manager_, std::move(key), std::move(session_id)));
    }
    static rt::Task<void> edit_task(std::shared_ptr<agent::AgentManager> manager,
                                    std::function<void(agent::ManagerState&)> edit) {
        auto lock = co_await manager->lock_state();
        edit(*lock);
    }
    void edit_state(std::function<void(agent::ManagerState&)> edit) {
        manager();
        block_on(runtime_, edit_task(manager_, std::move(edit)));
    }
    void add_session(const std::string& id, const RuntimeKey& key, bool busy) {
        edit_state([=](agent::ManagerState& state) {
            agent::SessionState session;
            session.id = id;
            session.key = key;
            session.busy = busy ? 1 : 0;
            state.sessions[id] = session;
        });
    }
    std::size_t resident() { return manager().status()["runtimes"].size(); }

    // Stops the run time in the test itself; the fixture then leaves it be.
    void stop_runtime() {
        runtime_stopped_ = true;
        runtime_.stop();
    }
    // The adapter processes of `fake` that run now, by model.
    static std::map<std::string, pid_t> running_adapters(const FakeAgent& fake) {
        std::map<std::string, pid_t> running;
        for (const auto& start : fake.starts()) {
            pid_t pid = start["pid"].get<pid_t>();
            if (!process_dead(pid)) running[start["env"]["ANTHROPIC_MODEL"].get<std::string>()] = pid;
        }
        return running;
    }

    // Counted before the fixture's run time is made.
    std::size_t threads_before_ = vesparol_testkit::thread_count();
    bool runtime_stopped_ = false;
    TempHome root_;
    TempHome search_;
    TempHome data_;
    OneFolderLookup lookup_{search_.path()};
    ScopedEnv& env_ = lookup_.env();
    agent::ManagerTimings timings_;
    std::shared_ptr<ServerInstallers> installers_ = std::make_shared<ServerInstallers>();
    std::shared_ptr<vesparol_agent_host::Platform> platform_ = std::make_shared<vesparol_agent_host::NoSecrets>();
    rt::Runtime runtime_;
    std::pair<agent::EventSender, rt::Receiver<agent::AgentEvent>> channel_ = rt::channel<agent::AgentEvent>();
    agent::EventSender& events_ = channel_.first;
    std::vector<std::unique_ptr<FakeAgent>> fakes_;
    std::shared_ptr<agent::AgentManager> manager_;
    // Closing events a test took from the channel itself.
    std::size_t closed_seen_ = 0;
    const agent::Instant base_ = std::chrono::steady_clock::now();
    std::atomic<bool> manual_{false};
    std::atomic<std::chrono::steady_clock::rep> offset_{0};
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

}  // namespace vesparol_agent_host::manager_testing
