#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-host/src/agent/keys.hpp"

namespace vesparol_agent_host::rt {
class Child;
}
namespace vesparol_agent_host::agent::runtime {
class Runtime;
}

// The connection manager's data: the resident adapters, the session records the session
// layer keeps on them, and the pure decisions made over them (which adapters may be closed
// to make room, which one is spared).
namespace vesparol_agent_host::agent {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Instant = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;

// At most this many adapters stay resident; idle ones are closed to make room.
inline constexpr std::size_t kAdapterCap = 6;
// The standard-error lines kept per adapter.
inline constexpr std::size_t kStderrTailLines = 50;

// The record of one agent session the manager opened on an adapter, kept under the state
// lock in the session table under its `id`.
struct SessionState {
    // The id callers name the session by: the adapter's id at the first opening.
    std::string id{};
    // The id the adapter knows the session by now; requests to the adapter name it.
    std::string live_id{};
    fs::path cwd{};
    // Claude's own configured servers that duplicate the workspace tool server.
    std::vector<std::string> denied_servers{};
    RuntimeKey key{};
    // Claude only: the tool token its adapter gets through the session parameters.
    std::optional<std::string> session_token{};
    // The "mcpServers" sent at opening, sent again at every reopening.
    Json mcp_servers{};
    Json modes{};
    Json models{};
    Instant last_used{};
    // The generation of the adapter the session is open on; 0 once parked.
    std::uint64_t generation = 0;
    // The agent reported modes of its own at opening.
    bool agent_modes = false;
    // The adapter offered "loadSession" at opening.
    bool can_load = false;
    // Prompts in flight: every start adds one and every end takes one.
    std::uint32_t busy = 0;
    bool lane = false;

    bool is_busy() const { return busy > 0; }
    // Never parked nor dropped by a limit.
    bool held() const { return busy > 0 || lane; }
};
using Sessions = std::map<std::string, SessionState>;

// A sub-agent's session: the session it was started from, and whether it still runs.
struct ChildLink {
    std::string parent;
    bool live = false;
};

// Whether a busy session runs on exactly this key.
bool runtime_busy(const Sessions& sessions, const RuntimeKey& key);

// The last standard-error lines of one adapter, redacted, oldest first.
class StderrTail {
public:
    void push(std::string line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// One resident adapter.
struct Connection {
    // Leads a process group of its own; dropping it kills the adapter.
    std::shared_ptr<rt::Child> child;
    std::shared_ptr<runtime::Runtime> runtime;
    // The adapter's "initialize" answer.
    Json init;
    Instant last_use{};
    // Grok Build's sign-in stamp read at launch.
    std::optional<Wall> grok_stamp;
    std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
    std::shared_ptr<std::atomic<bool>> signed_in = std::make_shared<std::atomic<bool>>(false);
    // The number its runtime carries in its closing event.
    std::uint64_t generation = 0;
};

// A start in progress: later callers for its key wait for it (defined with the manager).
struct PendingStart;

struct ManagerState {
    // Set by `connect` to every key it normalised; empty brand counts as claude.
    RuntimeKey last_key;
    std::map<RuntimeKey, Connection> connections;
    Sessions sessions;
    // The number of the connection started last; every start takes a new one.
    std::uint64_t generation = 0;
    // Keys whose adapter is being started while the lock is free; they count toward the cap.
    std::map<RuntimeKey, std::shared_ptr<PendingStart>> starting;
    // Raised by every shut-down, so a start that began before one does not store its adapter.
    std::uint64_t epoch = 0;
    // Set by `close`: the host that owned the manager stopped, and nothing starts any more.
    bool closed = false;
    // Adapters replaced by an upgrade while prompts still ran on them, by generation: they
    // serve those prompts to their end and go when the last one ended.
    std::map<std::uint64_t, Connection> retiring;
};

// One resident adapter as the cap and the idle reaper see it.
struct AdapterCandidate {
    RuntimeKey key;
    std::chrono::steady_clock::duration idle{};
    bool busy = false;
};

// One candidate per resident connection, in the map's order; idle time measured at `now`.
std::vector<AdapterCandidate> adapter_candidates(const ManagerState& state, Instant now);
// The keys that may be closed, longest idle first: not busy, not the spared or the kept key,
// idle at least `min_idle`. Equal idle times keep the list's order.
std::vector<RuntimeKey> closable_adapters(const std::vector<AdapterCandidate>& candidates,
                                          const std::optional<RuntimeKey>& spared,
                                          const std::optional<RuntimeKey>& kept,
                                          std::chrono::steady_clock::duration min_idle);
// The last-used key when its adapter can close sessions (an object at
// agentCapabilities.sessionCapabilities.close): closing it would cost those sessions.
std::optional<RuntimeKey> spared_runtime(const ManagerState& state);

}  // namespace vesparol_agent_host::agent
