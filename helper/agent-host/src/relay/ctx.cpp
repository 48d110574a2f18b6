/*
 * Keeps a time-stamped copy of the person's agents and answers from it which of them can run here.
 * The coroutines refill that copy and the list of live computers through the API, while the plain
 * getters hand out copies taken under a mutex, so callers never hold a reference into the cache.
 * Agents and peers have separate mutexes, and neither is held across a co_await. Each coroutine
 * first takes a shared pointer to its own context, which keeps it alive while suspended.
 */
#include "agent-host/src/relay/ctx.hpp"

#include <algorithm>

#include "agent-host/src/json_read.hpp"

namespace vesparol_agent_host::relay {

using json_read::at;
using json_read::text_of;

std::int64_t system_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::shared_ptr<Ctx> Ctx::create(std::string device, std::string machine, std::string user, std::string locale,
                                 std::shared_ptr<RelayApi> api, relay_core::Admission admission, CtxOptions options) {
    return std::make_shared<Ctx>(Token{}, std::move(device), std::move(machine), std::move(user), std::move(locale),
                                 std::move(api), std::move(admission), std::move(options));
}

// An empty clock in the options falls back to the system one. `started_ms_` calls `wall_`, so it
// must stay declared after it in the class: members are initialised in declaration order.
Ctx::Ctx(Token, std::string device, std::string machine, std::string user, std::string locale,
         std::shared_ptr<RelayApi> api, relay_core::Admission admission, CtxOptions options)
    : device_(std::move(device)),
      machine_(std::move(machine)),
      user_(std::move(user)),
      locale_(std::move(locale)),
      api_(std::move(api)),
      admission_(std::move(admission)),
      timings_(options.timings),
      limits_(options.limits),
      wall_(options.wall ? std::move(options.wall) : WallClock(system_ms)),
      clock_(options.clock ? std::move(options.clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      log_(std::move(options.log)),
      started_ms_(std::max<std::int64_t>(0, wall_())) {}

void Ctx::log(std::string_view line) const {
    if (log_) log_(line);
    else log_line(line);
}

std::optional<std::vector<Json>> Ctx::agents() const {
    std::lock_guard lock(agents_mutex_);
    if (!agents_) return std::nullopt;
    return agents_->second;
}

std::optional<Json> Ctx::agent(std::string_view id) const {
    std::lock_guard lock(agents_mutex_);
    if (!agents_) return std::nullopt;
    for (const Json& agent : agents_->second) {
        const Json& own = at(agent, "id");
        if (own.is_string() && own.get_ref<const std::string&>() == id) return agent;
    }
    return std::nullopt;
}

std::string Ctx::name_of(std::string_view id) const {
    std::optional<Json> found = agent(id);
    if (!found) return {};
    if (std::string name = text_of(at(*found, "name")); !name.empty()) return name;
    return text_of(at(*found, "username"));
}

// An empty list means the agents are known and none can run here, unlike no value.
std::optional<std::vector<std::string>> Ctx::owned_ids() const {
    std::optional<std::vector<Json>> cached = agents();
    Json linked = api_->linked();
    if (!cached) return std::nullopt;
    std::vector<std::string> owned;
    for (const Json& agent : *cached) {
        const Json& id = at(agent, "id");
        if (!id.is_string()) continue;
        const Json& local = at(agent, "agent_local_access");
        // A boolean "agent_local_access" decides alone, even when false; "has_token" counts only
        // when that field is missing or not a boolean. So false with a token present still gives
        // no access.
        bool access = local.is_boolean() ? local.get<bool>() : vesparol_common::json::truthy(at(agent, "has_token"));
        if (access && relay_core::tool_linked_here(agent, linked)) owned.push_back(id.get<std::string>());
    }
    return owned;
}

rt::Task<void> Ctx::read_agents() {
    std::shared_ptr<Ctx> self = shared_from_this();
    auto read = co_await self->api_->agents();
    if (!read) co_return;
    // The age counts from the arrival of the answer, not from the request. A failed read has
    // already returned, leaving the old time in place, so the next age check asks again.
    Instant at_read = self->clock_();
    std::lock_guard lock(self->agents_mutex_);
    self->agents_.emplace(at_read, std::move(*read));
}

bool Ctx::cache_older_than(std::chrono::milliseconds age) const {
    Instant now = clock_();
    std::lock_guard lock(agents_mutex_);
    // The comparison is strict: with a limit of 30000 ms, a cache exactly that old still counts as
    // fresh.
    return !agents_ || now - agents_->first > age;
}

rt::Task<void> Ctx::ensure_agents() {
    std::shared_ptr<Ctx> self = shared_from_this();
    if (self->cache_older_than(self->timings_.agents_fresh)) co_await self->read_agents();
}

rt::Task<bool> Ctx::serves_thread(Json backend) {
    std::shared_ptr<Ctx> self = shared_from_this();
    if (relay_core::can_serve_thread(backend, self->owned_ids())) co_return true;
    // A refusal from the cache is final when the backend names no agent or the cache is recent.
    // With the default 4000 ms, a cache 2 s old answers false at once, while one 10 s old is read
    // again and the question repeated.
    if (text_of(at(backend, "agent")).empty() || !self->cache_older_than(self->timings_.agents_recheck))
        co_return false;
    co_await self->read_agents();
    co_return relay_core::can_serve_thread(backend, self->owned_ids());
}

rt::Task<std::vector<Json>> Ctx::peers() {
    std::shared_ptr<Ctx> self = shared_from_this();
    std::vector<Json> live = co_await self->api_->peers();
    std::lock_guard lock(self->peers_mutex_);
    // Overlapping calls each overwrite the list, so the one that stores last wins.
    self->peers_ = live;
    co_return live;
}

std::optional<std::vector<Json>> Ctx::live_peers() const {
    std::lock_guard lock(peers_mutex_);
    return peers_;
}

}  // namespace vesparol_agent_host::relay
