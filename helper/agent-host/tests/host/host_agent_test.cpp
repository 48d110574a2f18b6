// The host's agent-event consumer over the real connection manager and a fake adapter.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/host/host.hpp"
#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "testkit/wait.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace relay = vesparol_agent_host::relay;
namespace rt = vesparol_agent_host::rt;
using agent::Json;
using vesparol_agent_host::manager_testing::script_with;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::wait_until;

// A free function and not a coroutine lambda with captures, so the task refers to no closure that
// could be gone by the time it runs.
rt::Task<vesparol_agent_host::relay_core::Capacity> host_agent_capacity() {
    co_return vesparol_agent_host::relay_core::Capacity{4, 0, 0};
}

// Puts a real host behind the real manager. An event goes from the fake adapter through the
// manager's channel to the host's consumer, and the answer goes back the same way to the adapter,
// where the tests read it.
class HostOverManager : public vesparol_agent_host::manager_testing::SessionsFixture {
protected:
    ~HostOverManager() override {
        consumer_.reset();
        // The consumer took the channel: the adapters' closing events are its to read.
        closed_seen_ = 1'000'000;
    }

    void start_host() {
        // Called first with its result unused, because manager_ and channel_ are read below.
        manager();
        auto ctx = relay::Ctx::create("dA", "Mac A", "u1", "en", nullptr,
                                      vesparol_agent_host::relay_core::Admission([] { return host_agent_capacity(); }));
        relay::Parts parts;
        parts.runtime = manager_;
        parts.tasks = &runtime_;
        host_ = vesparol_agent_host::host::Host::create(std::move(ctx), std::move(parts));
        // The receiving end is moved into the consumer, so a test can start the host only once.
        consumer_.emplace(rt::spawn(runtime_, host_->consume_agent_events(std::move(channel_.second), manager_)));
    }

    static std::vector<Json> results_received(const FakeAgent& fake) {
        std::vector<Json> out;
        for (const auto& line : fake.received_lines()) {
            auto frame = Json::parse(line, nullptr, false);
            // An answer has a result and no method, which leaves out requests and notifications. A
            // line that is not JSON parses to a discarded value, is no object and is skipped too.
            if (frame.is_object() && frame.contains("result") && !frame.contains("method")) out.push_back(frame["result"]);
        }
        return out;
    }

    std::shared_ptr<vesparol_agent_host::host::Host> host_;
    std::optional<rt::JoinHandle<void>> consumer_;
};

TEST_F(HostOverManager, APermissionRequestOfASessionNoChatHoldsIsAnsweredCancelled) {
    const Json ask = Json::parse(
        R"({"toolCall":{"toolCallId":"t1","title":"rm -rf build","kind":"execute"},)"
        R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]})");
    auto& codex = fake("codex-acp", script_with({{"session/prompt", {{"permission", ask}}}}));
    start_host();
    const std::string id = open_id(codex_);
    // Spawned and not waited for: the prompt cannot end before the permission is answered, and the
    // test has to watch for that answer meanwhile.
    auto prompting = rt::spawn(runtime_, manager().prompt_once(id, "clean up"));
    ASSERT_TRUE(wait_until([&] {
        for (const Json& result : results_received(codex))
            if (result == Json::parse(R"({"outcome":{"outcome":"cancelled"}})")) return true;
        return false;
    })) << "an unanswered request would hold the agent's prompt for ever";
    // Joined only now, to show that the cancelled answer lets the prompt finish.
    auto ended = vesparol_testkit::block_on(runtime_, prompting.join());
    EXPECT_TRUE(ended);
}

}  // namespace
