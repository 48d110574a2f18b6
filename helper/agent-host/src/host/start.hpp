#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/env.hpp"
#include "agent-host/src/host/host.hpp"
#include "agent-host/src/host/presence.hpp"
#include "agent-host/src/host/timings.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/pb/realtime.hpp"
#include "agent-host/src/relay/ctx.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/setup/opener.hpp"
#include "agent-host/src/turn/turn.hpp"

// The agent host's life: `start` builds every long-lived object of one workspace's agent side
// in order and starts its eight tasks and the realtime subscription; `Running::stop` ends all
// of it, the agents included.
namespace vesparol_agent_host::host {

// Whether the realtime consumer hands a record change to the host.
using RecordFilter = std::function<bool(const std::string& collection, const std::string& action, const Json& record)>;

// The collections the host follows, in the order they are subscribed.
inline constexpr std::string_view kFollowed[] = {"ai_chat_messages", "ai_chat_sessions", "card_questions",
                                                 "agent_runs", "agent_change_requests"};

struct Options {
    Timings timings{};
    // Milliseconds since the Unix epoch, for presence, the relay and the turns alike;
    // `presence::now_ms` when empty.
    std::function<std::int64_t()> wall{};
    // The monotonic clock of the tasks' schedules and the pull's rest.
    std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
    // Where the host's lines go; the agent host's log when empty.
    LogSink log{};
    pb::realtime::Timings realtime{};
    // The connection manager's collaborators; none takes this build's standard set for the
    // data folder, with the host environment as its platform.
    std::optional<agent::ManagerOptions> manager{};
    // The waits of the chats, their threads and turns, and of the session opener.
    relay::Timings relay{};
    chat::thread::ThreadOptions threads{};
    turn::Timings turns{};
    setup::OpenerOptions opener{};
};

// The handle of a started host. Dropping it without `stop` ends the tasks and the realtime
// subscription but leaves the manager (and the adapters) as they are.
class Running {
public:
    Running() = default;
    Running(Running&&) noexcept = default;
    Running& operator=(Running&& other) noexcept;
    ~Running();

    // Ends the tasks (the host's own too), stops every chat's turn, hands back the threads
    // this computer stamped and gives them the store wait, all together, to store what they
    // hold, then closes the manager: every adapter is ended and none starts any more.
    // Consumes the handle.
    rt::Task<void> stop();

    const std::shared_ptr<Host>& host() const { return host_; }
    const std::shared_ptr<agent::AgentManager>& manager() const { return manager_; }

private:
    friend rt::Task<Running> start(rt::Runtime& runtime, std::string device, std::filesystem::path data_dir,
                                   presence::Origin origin, std::shared_ptr<pb::Pb> pb,
                                   std::shared_ptr<env::HostEnv> env, std::optional<RecordFilter> filter,
                                   Options options);
    static rt::Task<void> stop_running(Running running);
    void abort_all();

    std::shared_ptr<Host> host_;
    std::shared_ptr<agent::AgentManager> manager_;
    // The eight tasks, in the order they were spawned.
    std::vector<rt::JoinHandle<void>> tasks_;
    std::optional<pb::realtime::Realtime> realtime_;
    Timings timings_{};
};

// Starts the agent host of one workspace on `runtime`: the manager, opener, presence, facade,
// admission gate, relay context and host, then the tasks. Never fails: a failing backend
// leaves the locale "en" and the agent list unread, to be read later.
rt::Task<Running> start(rt::Runtime& runtime, std::string device, std::filesystem::path data_dir,
                        presence::Origin origin, std::shared_ptr<pb::Pb> pb, std::shared_ptr<env::HostEnv> env,
                        std::optional<RecordFilter> filter, Options options = {});

// Runs `round` every `period` on `clock`: the first at once or after one period. A round runs
// to its end before the next; ticks missed meanwhile give one round at once, and the schedule
// goes on from that round rather than catching up on every one of them.
rt::Task<void> every(std::chrono::milliseconds period, bool at_once, std::function<Instant()> clock,
                     std::function<rt::Task<void>()> round);

}  // namespace vesparol_agent_host::host
