#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-host/src/lib.hpp"
#include "agent-host/src/relay/api.hpp"
#include "agent-host/src/relay_core.hpp"

// The context every chat of one workspace shares: who this computer and the person are, the
// workspace operations, the admission gate and the cache of the person's agents from which
// the relay decides which agents this computer can run.
namespace vesparol_agent_host::relay {

// The relay's waits, gathered so that tests shorten them.
struct Timings {
    // Each rank a computer stands behind the first waits this long before it claims.
    std::chrono::milliseconds rank_step{3000};
    // The wait after a claim is written before it is read back.
    std::chrono::milliseconds claim_settle{1500};
    // A claim that failed is tried again after this, doubling up to `claim_retry_max`.
    std::chrono::milliseconds claim_retry{5000};
    std::chrono::milliseconds claim_retry_max{60'000};
    // Between two asks of the kickoff service whose answer did not decide.
    std::chrono::milliseconds kickoff_ask_pause{1000};
    // Between two pickups of held-back messages.
    std::chrono::milliseconds pickup_pause{400};
    // The first pause after a failed load of a thread, growing with each failure.
    std::chrono::milliseconds load_backoff{500};
    // The agent cache is read again once older than this...
    std::chrono::milliseconds agents_fresh{30'000};
    // ...and, for a thread naming an agent this computer does not know, once older than this.
    std::chrono::milliseconds agents_recheck{4000};
    // A stamp that would only renew the heartbeat is skipped this soon after the last write.
    std::chrono::milliseconds stamp_quiet{20'000};
    // A heartbeat older than this marks a session as no longer beaten by its computer.
    std::chrono::milliseconds heartbeat_mark{25'001};
    // A configuration request older than this is stale.
    std::chrono::milliseconds config_age{120'000};
};

using Instant = std::chrono::steady_clock::time_point;
// Milliseconds since the epoch; 0 when the clock reads before it.
using WallClock = std::function<std::int64_t()>;
using MonotonicClock = std::function<Instant()>;
std::int64_t system_ms();

struct CtxOptions {
    Timings timings{};
    relay_core::Limits limits{};
    WallClock wall = system_ms;
    MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
    // Where the relay's lines go; the process's log when empty.
    LogSink log{};
};

class Ctx : public std::enable_shared_from_this<Ctx> {
    struct Token {};

public:
    static std::shared_ptr<Ctx> create(std::string device, std::string machine, std::string user, std::string locale,
                                       std::shared_ptr<RelayApi> api, relay_core::Admission admission,
                                       CtxOptions options = {});
    Ctx(Token, std::string device, std::string machine, std::string user, std::string locale,
        std::shared_ptr<RelayApi> api, relay_core::Admission admission, CtxOptions options);
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;

    const std::string& device() const { return device_; }
    const std::string& machine() const { return machine_; }
    const std::string& user() const { return user_; }
    const std::string& locale() const { return locale_; }
    RelayApi& api() const { return *api_; }
    const std::shared_ptr<RelayApi>& api_handle() const { return api_; }
    relay_core::Admission& admission() { return admission_; }
    const Timings& timings() const { return timings_; }
    const relay_core::Limits& limits() const { return limits_; }
    // The wall clock when the context was made: claims of this computer older than that were
    // made by an earlier run.
    std::int64_t started_ms() const { return started_ms_; }
    std::int64_t now_ms() const { return wall_(); }
    Instant now() const { return clock_(); }
    void log(std::string_view line) const;

    // A copy of the cached agents; none before the first successful read.
    std::optional<std::vector<Json>> agents() const;
    std::optional<Json> agent(std::string_view id) const;
    // The agent's "name" when non-empty, else its "username" when a text, else empty.
    std::string name_of(std::string_view id) const;
    // The ids of the agents this computer can run; none while the agents are unknown.
    std::optional<std::vector<std::string>> owned_ids() const;

    // Replaces the cache with a fresh read; a failed read keeps it and says nothing.
    rt::Task<void> read_agents();
    // Reads when the cache is missing or older than `agents_fresh`.
    rt::Task<void> ensure_agents();
    // Whether this computer can serve the thread of this backend, reading the agents again
    // (at most every `agents_recheck`) when it names an agent this computer does not know.
    rt::Task<bool> serves_thread(Json backend);

    // The person's live computers, read now; the read is kept for `live_peers`.
    rt::Task<std::vector<Json>> peers();
    // The live computers as last read; none before the first read. Another computer's claim
    // counts as left behind only once its computer is missing here.
    std::optional<std::vector<Json>> live_peers() const;

private:
    // Whether the cache is missing or was read more than `age` ago.
    bool cache_older_than(std::chrono::milliseconds age) const;

    const std::string device_;
    const std::string machine_;
    const std::string user_;
    const std::string locale_;
    const std::shared_ptr<RelayApi> api_;
    relay_core::Admission admission_;
    const Timings timings_;
    const relay_core::Limits limits_;
    const WallClock wall_;
    const MonotonicClock clock_;
    const LogSink log_;
    const std::int64_t started_ms_;

    mutable std::mutex agents_mutex_;
    std::optional<std::pair<Instant, std::vector<Json>>> agents_;
    mutable std::mutex peers_mutex_;
    std::optional<std::vector<Json>> peers_;
};

}  // namespace vesparol_agent_host::relay
