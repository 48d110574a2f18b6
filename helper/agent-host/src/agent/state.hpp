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

// One agent session on an adapter. The session layer owns the record and adds its own fields.
struct SessionState {
    std::string session_id{};
    fs::path cwd{};
    Json modes{};
    Json models{};
    RuntimeKey key{};
    bool busy = false;
    bool lane = false;
};
using Sessions = std::map<std::string, SessionState>;

// One sub-agent link: the session a child session was started from (session layer).
struct ChildLink {
    std::string parent_session_id;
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
