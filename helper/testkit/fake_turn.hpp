#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/awake.hpp"
#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/turn/turn.hpp"

// Stand-ins for what a turn talks to besides its session: the workspace (FakeTurnApi) and
// the host's agent-event consumer (FakeEventConsumer).
namespace vesparol_testkit {

namespace turn = vesparol_agent_host::turn;

// Records every call in order and answers from scripts; any operation may take its time or
// wait until released. Safe to call from many tasks at once.
class FakeTurnApi : public turn::TurnApi {
public:
    using Json = turn::Json;
    struct Call {
        std::string op;  // the operation's name, as in TurnApi
        std::vector<std::string> args;
        Json body = nullptr;
        std::size_t holds_live = 0;  // awake holds given out and not yet dropped, at the call
    };

    void answer_kickoff_permission(std::expected<Json, std::uint16_t> answer);
    void answer_report_usage(std::expected<void, std::uint16_t> answer);
    void answer_billing(std::optional<std::string> answer);
    // Whether `hold_awake` gives a hold (it does until told otherwise).
    void give_holds(bool give);
    // Every later call of `op` waits this long before it answers.
    void delay(std::string_view op, std::chrono::milliseconds delay);
    // Every call of `op` from now on waits until `release(op)`.
    void hold(std::string_view op);
    void release(std::string_view op);

    std::vector<Call> calls() const;
    std::vector<Call> calls(std::string_view op) const;
    std::vector<std::string> ops() const;
    std::size_t holds_live() const;

    vesparol_agent_host::rt::Task<void> heartbeat(std::string card_id, std::string agent_id) override;
    vesparol_agent_host::rt::Task<std::expected<Json, std::uint16_t>> kickoff_permission(std::string kickoff_id,
                                                                                        Json body) override;
    vesparol_agent_host::rt::Task<void> dismiss_question(std::string card_id, std::string question_id) override;
    std::optional<vesparol_agent_host::awake::TurnHold> hold_awake() override;
    vesparol_agent_host::rt::Task<void> turn_ended(std::string folder) override;
    vesparol_agent_host::rt::Task<std::expected<void, std::uint16_t>> report_usage(std::string card_id, Json report) override;
    vesparol_agent_host::rt::Task<std::optional<std::string>> billing(std::string brand) override;

private:
    // Records the call, then waits as scripted for its operation.
    vesparol_agent_host::rt::Task<void> enter(Call call);
    std::size_t live_holds_locked() const;

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, std::chrono::milliseconds, std::less<>> delays_;
    std::map<std::string, bool, std::less<>> held_;
    std::expected<Json, std::uint16_t> kickoff_permission_ = Json::object();
    std::expected<void, std::uint16_t> report_usage_;
    std::optional<std::string> billing_;
    bool give_holds_ = true;
    // One keeper per hold given out: a hold is live while its keeper is.
    std::vector<std::weak_ptr<vesparol_agent_host::awake::KeepAwake>> holds_;
    std::shared_ptr<vesparol_agent_host::rt::Notify> released_ = std::make_shared<vesparol_agent_host::rt::Notify>();
};

// The host's agent-event consumer as a turn sees it: takes the queue's events one at a time,
// hands each update to the turn and waits for it, and answers each barrier once every
// earlier event is handled, unless told to hold barriers.
class FakeEventConsumer {
public:
    using Json = turn::Json;
    using AgentEvent = vesparol_agent_host::agent::runtime::AgentEvent;

    explicit FakeEventConsumer(vesparol_agent_host::rt::Runtime& runtime);
    // Takes the events of a queue made elsewhere (a connection manager's, say).
    FakeEventConsumer(vesparol_agent_host::rt::Runtime& runtime,
                      vesparol_agent_host::rt::Receiver<AgentEvent> receiver,
                      vesparol_agent_host::agent::runtime::EventSender sender);
    ~FakeEventConsumer();
    FakeEventConsumer(const FakeEventConsumer&) = delete;
    FakeEventConsumer& operator=(const FakeEventConsumer&) = delete;

    // A sender of the queue, for the turn and for what plays the agent.
    vesparol_agent_host::agent::runtime::EventSender sender() const;
    // Starts taking events for `turn`; events sent before wait in the queue.
    void serve(std::shared_ptr<turn::Turn> turn);
    // Rewrites every update's params before the turn sees them, as the host's routing does.
    void route_with(std::function<Json(Json)> route);
    // Held barriers are never answered.
    void hold_barriers(bool hold);

    std::size_t updates() const;
    std::size_t barriers() const;
    // Permission and elicitation requests, which this consumer leaves unanswered.
    std::vector<Json> requests() const;

    struct Shared;

private:
    vesparol_agent_host::rt::Runtime& runtime_;
    std::shared_ptr<Shared> shared_;
    vesparol_agent_host::agent::runtime::EventSender sender_;
    std::optional<vesparol_agent_host::rt::JoinHandle<void>> task_;
};

}  // namespace vesparol_testkit
