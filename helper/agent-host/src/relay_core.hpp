#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/rt/asio.hpp"
#include "common/json.hpp"

// The claim rules of the chat relay: how each of a person's computers decides, alone and from
// the same workspace records, whether a message is free, who takes it after what wait, who
// hosts a thread and which folder to use. Pure functions: no lock, no clock, no I/O; callers
// pass the time in milliseconds since the epoch. Beside them, the admission gate that lets
// this computer take on task kickoffs one at a time within its task limit.
namespace vesparol_agent_host::relay_core {

using Json = vesparol_common::json::Json;

// How old the marks other computers leave may grow before they stop counting.
struct Limits {
    // A heartbeat ("relay_seen") younger than this keeps a session its computer's.
    std::int64_t seen_fresh_ms = 75'000;
    // A control request ("relay_control"."at") younger than this is still to be acted on.
    std::int64_t control_fresh_ms = 30'000;
    // Another computer's claim at least this old, on a thread it no longer beats, is dropped.
    std::int64_t orphan_age_ms = 75'000;
};

// Messages and computers.
bool untaken(const Json& message);
std::uint32_t claim_rank(std::string_view own, std::span<const Json> peers, std::string_view preferred);
std::string chosen_computer(const Json& backend);
std::string preferred_computer(const Json& backend, std::string_view fallback);
std::vector<std::string> computer_keys(std::string_view device, std::string_view helper);
std::string bound_device(const Json& folders, std::span<const Json> computers);
std::string pick_folder(const Json& folders, std::span<const std::string> keys);
std::string kickoff_of(const Json& message);
std::string last_claimer(std::span<const Json> messages);

// Sessions and threads.
bool relay_backend_remote(const Json& backend, std::string_view own);
bool hosts_thread(const Json& backend, const Json& relay_seen, std::span<const Json> messages, std::string_view own,
                  std::int64_t now, const Limits& limits = {});
bool host_owns_session(const Json& backend, const Json& relay_seen, std::string_view own, std::int64_t now,
                       const Limits& limits = {});
bool may_adopt(const Json& backend, std::span<const Json> messages, std::string_view own);
bool control_for(const Json& record, std::string_view own, std::int64_t now, const Limits& limits = {});
bool can_serve_thread(const Json& backend, const std::optional<std::vector<std::string>>& owned);
bool tool_linked_here(const Json& agent, const Json& linked);

// What waits for an answer.
std::vector<Json> waiting_group(std::span<const Json> messages, const std::set<std::string>& in_flight);
std::vector<Json> missed_messages(std::span<const Json> records, std::string_view own);
std::vector<std::string> stale_relay_approvals(std::span<const Json> messages);
std::string map_remote_choice(std::string_view choice);
// Whole seconds until the next heartbeat try.
std::uint64_t beat_retry(bool gone, std::uint32_t failures);
Json merge_backend_stamp(const Json& current, const Json& fresh);

// Claims left behind. A claim whose computer crashed, restarted or went away would strand
// its message for ever; these let the message be taken again.
//
// The user message at `index` of `rows` is orphaned when it is not withdrawn, has no
// "placement", carries a claim of a device D and no "assistant" or "notice" row follows it;
// and either D is this computer and the claim's time is unreadable or outside this run
// (before `started_ms` or after `now`), or D is another computer whose claim is at least the
// orphan age old, which no longer beats this thread and which has left the person's `live`
// computers. A computer still among them may be answering a long turn on a thread whose
// stamp another computer wrote last; only its own restart settles its claims. While the
// live computers are not known (none), no other computer's claim is orphaned.
using Live = std::optional<std::span<const Json>>;
inline Live live_of(const std::optional<std::vector<Json>>& peers) {
    return peers ? Live(std::span<const Json>(*peers)) : std::nullopt;
}
// Whether an assistant or notice row answers the user messages above it; an empty bubble still
// streaming does not.
bool answers_before(const Json& row);
bool orphaned(std::span<const Json> rows, std::size_t index, const Json& backend, const Json& relay_seen,
              std::string_view own, std::int64_t started_ms, std::int64_t now, Live live, const Limits& limits = {});
bool takeable(std::span<const Json> rows, std::size_t index, const Json& backend, const Json& relay_seen,
              std::string_view own, std::int64_t started_ms, std::int64_t now, Live live, const Limits& limits = {});
// Indexes of the user messages to take: orphaned ones, and untaken ones after the last user
// message that carries a claim.
std::vector<std::size_t> waiting_messages(std::span<const Json> rows, const Json& backend, const Json& relay_seen,
                                          std::string_view own, std::int64_t started_ms, std::int64_t now, Live live,
                                          const Limits& limits = {});
// Whether an agent session recorded as running on a computer lost its host: this computer's
// from an earlier run, or another computer's that stopped beating.
bool needs_take_up(const Json& backend, const Json& relay_seen, std::string_view own, std::int64_t started_ms,
                   std::int64_t now, const Limits& limits = {});

// ---- The admission gate ----------------------------------------------------------------------

// What this computer may take on now: the task limit (0 or less: none), the sessions running
// in this agent host and the agent work running on this computer outside it.
struct Capacity {
    double limit = 0;
    double running = 0;
    double elsewhere = 0;
};
using CapacityFn = std::function<rt::Task<Capacity>()>;
// Whether an admitted kickoff's session runs a turn now; must answer at once.
using BusyProbe = std::function<bool()>;

inline constexpr std::string_view kComputerCap = "computer_cap";

// Admits task kickoffs one decision at a time. An admitted kickoff whose session is not yet
// busy counts beside the running sessions; once busy it is among them, so it is not counted
// twice, and a running chat prompt leaves room for no more kickoffs than the limit allows.
class Admission {
public:
    explicit Admission(CapacityFn capacity);

    // Empty when admitted, else "computer_cap". `busy` probes the kickoff's session; without
    // one the kickoff counts as pending until released.
    rt::Task<std::string> admit(std::string cid, std::optional<BusyProbe> busy);
    // Forgets the cid; never waits for an admission under way.
    void release(std::string_view cid);
    // The admitted cids, in order.
    std::vector<std::string> admitted() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vesparol_agent_host::relay_core
