#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/agent/state.hpp"

// Pure choices over the session records: which sessions are live on their adapter, which
// ones a cap or the idle limit parks, which one the record limit drops.
namespace vesparol_agent_host::agent {

using Duration = std::chrono::steady_clock::duration;

// Live idle sessions kept when a session is opened or reopened (the opening one makes four).
inline constexpr std::size_t kLiveKeptOnOpen = 3;
// Live idle sessions kept after every prompt and on every reaper tick; also the number the
// parking line names, whatever the cap in force.
inline constexpr std::size_t kLiveKept = 4;
// Records not busy (parked and lane ones included) from which an opening drops one.
inline constexpr std::size_t kIdleRecordLimit = 64;

// One live session as the limits see it.
struct LiveRow {
    std::string id;
    Duration idle{};
    bool held = false;
};

// The member `name` of an object; none for a missing member or a value that is no object.
const Json* member(const Json& object, const char* name);

// Whether the adapter offers "session/close": an object (an empty one counts) at
// agentCapabilities.sessionCapabilities.close of its "initialize" answer.
bool closes_sessions(const Json& init);
// Whether the adapter offers "session/load" (JSON true at agentCapabilities.loadSession).
bool loads_sessions(const Json& init);

// Whether the record is open on the adapter its key names now.
bool is_live(const ManagerState& state, const SessionState& session);
// The live records, in table order, but `except`; idle times measured at `now`.
std::vector<LiveRow> live_sessions(const ManagerState& state, const std::optional<std::string>& except, Instant now);
// The ids of the unheld rows beyond `cap`, longest idle first (a stable sort: equal idle
// times keep the rows' order). Held rows neither count nor are chosen.
std::vector<std::string> over_the_live_cap(const std::vector<LiveRow>& rows, std::size_t cap);
// The ids of the unheld rows idle at least `limit`, in row order.
std::vector<std::string> idle_past(const std::vector<LiveRow>& rows, Duration limit);
// The unheld record used least recently; the first met wins among equal times.
std::optional<std::string> longest_idle_session(const Sessions& sessions);
// How many records no prompt runs on.
std::size_t idle_records(const Sessions& sessions);

// The "currentModeId" text of a modes object, else the empty text.
std::string current_mode(const Json& modes);
// Names `mode` as current in a modes object (in place when present, last when new); a value
// that is not an object stays as it is.
void set_current_mode(Json& modes, std::string_view mode);
// The "session/new" parameters that opened the record, for opening it again.
Json session_open_params(const SessionState& session);

}  // namespace vesparol_agent_host::agent
