/*
 * Works out which resident adapters could be closed and keeps the tail of their error output.
 * Connections become candidates, spared_runtime may name one key to protect, and closable_adapters
 * filters and orders the rest; the closing itself is left to the caller. The functions over the
 * manager's state take no lock, so the caller must hold it, while StderrTail locks for itself.
 */
#include "agent-host/src/agent/state.hpp"

#include "agent-host/src/agent/records.hpp"

#include <algorithm>

namespace vesparol_agent_host::agent {

// Only prompts in flight count: a session held by its lane alone does not make its adapter busy.
bool runtime_busy(const Sessions& sessions, const RuntimeKey& key) {
    return std::any_of(sessions.begin(), sessions.end(),
                       [&](const auto& entry) { return entry.second.is_busy() && entry.second.key == key; });
}

void StderrTail::push(std::string line) {
    std::lock_guard lock(mutex_);
    // Dropping before adding keeps the limit exact: with 50 lines stored, the next push removes
    // the oldest and leaves 50.
    if (lines_.size() >= kStderrTailLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::vector<AdapterCandidate> adapter_candidates(const ManagerState& state, Instant now) {
    std::vector<AdapterCandidate> out;
    out.reserve(state.connections.size());
    for (const auto& [key, connection] : state.connections)
        out.push_back({key, now - connection.last_use, runtime_busy(state.sessions, key)});
    return out;
}

std::vector<RuntimeKey> closable_adapters(const std::vector<AdapterCandidate>& candidates,
                                          const std::optional<RuntimeKey>& spared,
                                          const std::optional<RuntimeKey>& kept,
                                          std::chrono::steady_clock::duration min_idle) {
    std::vector<const AdapterCandidate*> kept_candidates;
    for (const auto& candidate : candidates) {
        // The bound is inclusive: with a minimum of 10 minutes, an adapter idle for exactly 10
        // passes and one idle for 9 is skipped.
        if (candidate.busy || candidate.idle < min_idle) continue;
        if (spared && candidate.key == *spared) continue;
        if (kept && candidate.key == *kept) continue;
        kept_candidates.push_back(&candidate);
    }
    // Idle times of 5, 20 and 20 minutes come out as second, third, first.
    std::stable_sort(kept_candidates.begin(), kept_candidates.end(),
                     [](const AdapterCandidate* a, const AdapterCandidate* b) { return a->idle > b->idle; });
    std::vector<RuntimeKey> keys;
    keys.reserve(kept_candidates.size());
    for (const auto* candidate : kept_candidates) keys.push_back(candidate->key);
    return keys;
}

std::optional<RuntimeKey> spared_runtime(const ManagerState& state) {
    // The last key may have no resident adapter, and then nothing is spared.
    auto found = state.connections.find(state.last_key);
    if (found == state.connections.end() || !closes_sessions(found->second.init)) return std::nullopt;
    return found->first;
}

}  // namespace vesparol_agent_host::agent
