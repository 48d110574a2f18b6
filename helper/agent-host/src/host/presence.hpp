#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-host/src/host/timings.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/turn/rules.hpp"
#include "common/json.hpp"

// This computer's desktop presence: one entry about it in the person's preferences record
// ("desktop_presence", keyed by device id), which the person's other computers and the
// relay read to know who is there, what its tools can do and whether it stays reachable.
// The functions below are the entry's format, the merge with the stored map and the reading
// of the fresh entries, free of I/O; `Presence` carries out the writes and reads.
namespace vesparol_agent_host::presence {

using Json = vesparol_common::json::Json;
using Instant = std::chrono::steady_clock::time_point;

// The agent host's clock: milliseconds since the Unix epoch, 0 before it; the turns' own.
using turn::now_ms;

// Who publishes: the embedding application ("helper") and its helper id (may be empty).
struct Origin {
    std::string app;
    std::string helper;
};

// Where the map lives.
class PresenceStore {
public:
    virtual ~PresenceStore() = default;
    // The preferences record's id and its presence map (an empty object when it holds none).
    virtual rt::Task<std::expected<std::pair<std::string, Json>, pb::PbError>> read() = 0;
    virtual rt::Task<std::expected<void, pb::PbError>> write(std::string id, Json map) = 0;
};

// The store on the backend client: the signed-in person's "preferences" record. No record,
// or one without a text "id" to write back to, reads as 404 "The requested resource wasn't
// found.", so that nothing is written to ".../records/".
class PbStore final : public PresenceStore {
public:
    explicit PbStore(std::shared_ptr<pb::Pb> pb) : pb_(std::move(pb)) {}
    rt::Task<std::expected<std::pair<std::string, Json>, pb::PbError>> read() override;
    rt::Task<std::expected<void, pb::PbError>> write(std::string id, Json map) override;

private:
    std::shared_ptr<pb::Pb> pb_;
};

// The brands an entry speaks of, in its order.
inline constexpr std::string_view kBrands[] = {"claude", "codex", "antigravity", "cursor", "grok"};

// brand → "missing", "needs_runtime", "needs_auth", "detected", "connected" or "unlinked",
// from the setup status's "clis", "vendor_auth", "brands" and "linked".
Json brand_states_from_status(const Json& status);
// brand → the status's "accounts" text, else "".
Json brand_accounts_from_status(const Json& status);
// The four away flags as booleans, when the status has an object "away".
std::optional<Json> away_from_status(const Json& status);

// The entry published at `seen_ms`: "machine", "device", "app", "can", "seen", "brands",
// "accounts", "models" (40 ids per brand), "perm_modes" (12 modes per brand), then "away"
// and "helper" when there are any.
Json entry(std::string_view machine, std::string_view device, const Origin& origin, std::int64_t seen_ms,
           const Json& status, const Json& models, const Json& modes);
// What tells one entry's content from another's: the compact JSON of its brands, accounts,
// models, modes and away flags (null for a missing one), as bytes.
std::string packed(const Json& entry);
// The map to store: `current` without entries unreadably or too long unseen, this
// computer's entry set in its place (a new one last), then trimmed of the stalest other
// entries while its compact JSON is longer than the cap (each removal moves the last entry
// into the removed one's place).
Json merge(const Json& current, std::string_view device, const Json& entry, std::int64_t now_ms,
           const host::Timings& timings = {});
// The fresh entries of a map, each with its "key", most recently seen first.
std::vector<Json> live_entries(const Json& map, std::int64_t now_ms, const host::Timings& timings = {});

// The clocks presence reads; tests replace them.
struct Clocks {
    std::function<std::int64_t()> wall = now_ms;
    std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// One hosted workspace's publisher, shared by the presence task and the facade's `peers`.
// Its lock is held only for the checks and updates, never across a store call.
class Presence : public std::enable_shared_from_this<Presence> {
public:
    static std::shared_ptr<Presence> make(std::shared_ptr<PresenceStore> store, std::string device,
                                          std::string machine, Origin origin, host::Timings timings = {},
                                          Clocks clocks = {});

    // Publishes the entry unless it is unchanged and was written less than the rewrite
    // interval ago; true when the caller is to pull kickoffs now (the first successful write,
    // then one at most per pull spacing). A failed read or write makes the next call write.
    // The store has no compare-and-set, so a write is read back (and merged and written
    // again while the entry is missing), and the next call looks once more.
    rt::Task<bool> publish(Json status, Json models, Json modes);
    // The presence map: the cached one while young enough and showing another live computer
    // (unless `fresh`), else the store's; when the store fails, the last known map or an
    // empty object. A store map without this computer's written entry makes the next
    // `publish` write.
    rt::Task<Json> read(bool fresh);

    const std::string& device() const { return device_; }

private:
    struct Inner {
        std::string last_packed;
        std::optional<std::pair<Instant, Json>> cache;
        std::optional<Instant> last_write;
        std::optional<Instant> last_pull;
        // The entry last written, and the one still to be looked for once more.
        std::optional<Json> written;
        std::optional<Json> unconfirmed;
    };
    // A write read back without this entry is merged and written again this many times.
    static constexpr int kWriteRounds = 3;

    Presence(std::shared_ptr<PresenceStore> store, std::string device, std::string machine, Origin origin,
             host::Timings timings, Clocks clocks);
    rt::Task<void> forget_packed();

    const std::shared_ptr<PresenceStore> store_;
    const std::string device_;
    const std::string machine_;
    const Origin origin_;
    const host::Timings timings_;
    const Clocks clocks_;
    rt::AsyncMutex mutex_;
    Inner inner_;  // under mutex_
};

}  // namespace vesparol_agent_host::presence
