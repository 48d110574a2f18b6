#pragma once

// Tool linking end to end: a connection manager whose program lookup sees only the test's
// search folder, whose installers download from the fake workspace (macOS x86-64, short
// intervals) into the test's data folder, fake agents as adapters, the embedder as a
// FakeHostEnv, and every stage event recorded.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/setup/linking.hpp"
#include "agent-host/tests/install/install_served.hpp"
#include "agent-host/tests/setup/tool_bench.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_agent.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/progress_recorder.hpp"

namespace vesparol_agent_host::setup_testing {

using namespace std::chrono_literals;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeAgent;
using Json = nlohmann::ordered_json;

// An npm for the node archive and the search folder. It records its arguments to $NPM_LOG and
// acts on the folder after "--prefix" as $NPM_MODE says:
//   ok     grows the folder, then links node_modules/.bin/$NPM_COMMAND to $NPM_ADAPTER
//   stall  waits for ever
//   grow   adds a file every 20 ms for ever
inline constexpr const char* kLinkNpm = R"(#!/bin/sh
prefix=""; previous=""
for arg in "$@"; do
  if [ "$previous" = "--prefix" ]; then prefix="$arg"; fi
  previous="$arg"
done
printf '%s\n' "$@" >> "$NPM_LOG"
echo -- >> "$NPM_LOG"
case "$NPM_MODE" in
  ok)
    mkdir -p "$prefix/node_modules/.bin"
    head -c 4096 /dev/zero > "$prefix/node_modules/blob"
    sleep 0.2
    ln -s "$NPM_ADAPTER" "$prefix/node_modules/.bin/$NPM_COMMAND"
    ;;
  stall) exec sleep 1000 ;;
  grow)
    i=0
    while :; do i=$((i+1)); echo "$i" > "$prefix/f$i"; sleep 0.02; done
    ;;
esac
)";

class Linking : public vesparol_install_tests::ServedInstall, protected ToolBench {
protected:
    Linking() { env().set("NPM_LOG", npm_log().string()).set("NPM_MODE", "ok"); }
    void SetUp() override {
        if (auto missing = FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
    }
    ~Linking() override {
        if (manager_) block_on(runtime, manager_->shutdown());
        manager_.reset();
        std::size_t started = 0;
        for (const auto& made : fakes_) started += made->starts().size();
        block_on(runtime, drain_closed(std::move(channel_.second), started));
    }
    static rt::Task<void> drain_closed(rt::Receiver<agent::AgentEvent> events, std::size_t expected) {
        for (std::size_t closed = 0; closed < expected;) {
            auto event = co_await rt::timeout(10s, events.receive());
            if (!event || !*event) co_return;
            if (std::holds_alternative<agent::AgentEvent::Closed>((*event)->kind)) ++closed;
        }
    }

    std::shared_ptr<agent::AgentManager> manager() {
        if (!manager_) {
            auto options = agent::ManagerOptions::standard(data());
            options.timings.quiet_limit = 10s;
            options.timings.total_limit = 30s;
            options.timings.kill_grace = 300ms;
            options.sources = sources();
            options.installers = agent::data_folder_installers(sources());
            options.programs = lookup_;
            options.log = [](std::string_view) {};
            manager_ = agent::AgentManager::create(runtime, channel_.first, data(), options);
        }
        return manager_;
    }

    // A fake agent; `as` names the program in the search folder that starts it (none when
    // empty: the test hands its path on itself).
    FakeAgent& fake(const std::string& as) {
        auto& made = *fakes_.emplace_back(std::make_unique<FakeAgent>(Json::object(), as.empty() ? "adapter" : as));
        if (!as.empty()) fs::create_symlink(made.program(), bin() / as);
        lookup_->clear_cache();
        return made;
    }
    // A program that answers `status` as `status_json` says and is a fake agent otherwise:
    // Cursor's one program serves both.
    FakeAgent& cursor_program(const std::string& status_json) {
        auto& made = *fakes_.emplace_back(std::make_unique<FakeAgent>(Json::object(), "cursor-agent"));
        vesparol_testkit::write_script(bin() / "agent", "if [ \"$1\" = status ]; then echo '" + status_json +
                                                            "'; exit 0; fi\nexec '" + made.program().string() +
                                                            "' \"$@\"\n");
        lookup_->clear_cache();
        return made;
    }
    void put_npm() {
        vesparol_testkit::write_script(bin() / "npm", kLinkNpm);
        lookup_->clear_cache();
    }
    fs::path npm_log() const { return root_.path() / "npm.log"; }

    std::expected<void, setup::Refusal> link(const std::string& id) {
        return block_on(runtime, setup::link_tool(manager(), host_, id, recorder_.callback()));
    }
    Json events() const { return recorder_.pairs(); }
    static Json stage(const std::string& name, Json detail = nullptr) { return Json::array({name, detail}); }
    static Json sized(std::uint64_t bytes, std::uint64_t mb) { return Json{{"bytes", bytes}, {"size_mb", mb}}; }

    void set_bins(const env::ToolBins& bins) {
        auto settings = host_->settings();
        settings.bins = bins;
        host_->set_settings(settings);
    }

    std::shared_ptr<vesparol_testkit::FakeHostEnv> host_ = std::make_shared<vesparol_testkit::FakeHostEnv>();
    // Tells whether each event came from one of the run time's workers.
    vesparol_testkit::ProgressRecorder recorder_{[this] {
        return std::string(runtime.context().get_executor().running_in_this_thread() ? "worker" : "elsewhere");
    }};
    std::pair<agent::EventSender, rt::Receiver<agent::AgentEvent>> channel_ = rt::channel<agent::AgentEvent>();
    std::vector<std::unique_ptr<FakeAgent>> fakes_;
    std::shared_ptr<agent::AgentManager> manager_;
};

}  // namespace vesparol_agent_host::setup_testing
