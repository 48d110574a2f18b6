/*
 * Brings what an agent adapter needs onto this computer and connects a brand's adapter. An adapter
 * is installed only when no override is set and none is present; Node.js is then ensured first,
 * because the lookup of npm and npx follows it. Lookups run through the runtime's `blocking`, and
 * failures come back as error texts.
 */
#include <exception>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/install/node_rt.hpp"
#include "agent-host/src/install/npm_acp.hpp"
#include "common/text.hpp"

// What tool linking asks of the manager: the private Node.js runtime, the npm adapter of a
// brand and one start of the brand's adapter.
namespace vesparol_agent_host::agent {

namespace text = vesparol_common::text;

// A lookup that throws counts as "not here", so `ensure_node_runtime` goes on to install instead
// of failing.
rt::Task<bool> AgentManager::node_here_blocking() {
    auto programs = settings_.programs_handle();
    try {
        auto looking = runtime_.blocking([programs] { return node_here(*programs); });
        co_return co_await std::move(looking);
    } catch (const std::exception&) {
        co_return false;
    }
}

rt::Task<std::expected<void, std::string>> AgentManager::ensure_node_runtime(install::Progress progress) {
    // The coroutine can be suspended for a long time during the install; this reference keeps the
    // manager alive until it ends.
    auto self = shared_from_this();
    auto looking = node_here_blocking();
    if (co_await std::move(looking)) co_return std::expected<void, std::string>();
    auto installing = node_rt::ensure_installed(runtime_, sources_, data_dir(), std::move(progress));
    auto bin = co_await std::move(installing);
    if (!bin) co_return std::unexpected(bin.error());
    // The folder is recorded only after a successful install, so a failed one leaves the programs'
    // settings as they were.
    settings_.programs().set_brought_node_bin(*bin);
    co_return std::expected<void, std::string>();
}

rt::Task<std::expected<void, std::string>> AgentManager::ensure_adapter(std::string brand, std::string override_program,
                                                                        install::Progress progress) {
    auto self = shared_from_this();
    // These two brands are started through their own command-line program, so there is no npm
    // adapter to fetch.
    if (brand == kBrandCursor || brand == kBrandGrok) co_return std::expected<void, std::string>();
    // A program the person set is never replaced by an install; if it does not run, the
    // start says so.
    if (!text::trim(override_program).empty()) co_return std::expected<void, std::string>();
    // The override is known to be blank here, hence the empty text.
    auto checking = runtime_.blocking([self, brand] { return self->settings_.adapter_present(brand, ""); });
    if (co_await std::move(checking)) co_return std::expected<void, std::string>();

    // Node.js gets an empty progress callback; the caller's `progress` is kept for the adapter
    // install below.
    auto node = ensure_node_runtime({});
    if (auto brought = co_await std::move(node); !brought) co_return std::unexpected(brought.error());
    auto programs = settings_.programs_handle();
    auto finding = runtime_.blocking([programs] {
        return std::pair{programs->resolve_program("npm", programs::CodingTool::claude_code).has_value(),
                         programs->resolve_program("npx", programs::CodingTool::claude_code).has_value()};
    });
    auto [npm, npx] = co_await std::move(finding);
    // npx fetches the adapter at its first start.
    if (!npm && npx) co_return std::expected<void, std::string>();

    const std::string spec = adapter_spec(brand, settings_.claude_adapter_version().first);
    auto installing = npm_acp::ensure_installed(runtime_, sources_, programs, data_dir(), brand, spec, std::move(progress));
    auto installed = co_await std::move(installing);
    if (!installed) co_return std::unexpected(installed.error());
    co_return std::expected<void, std::string>();
}

rt::Task<std::expected<Json, std::string>> AgentManager::connect_brand(std::string brand) {
    // The state lock is taken before `last_key` is read and then handed on to `connect_locked`, so
    // the key cannot go stale between the choice and the connection.
    auto lock = co_await lock_state();
    auto wanted = normalize_brand(brand);
    if (!wanted) co_return std::unexpected(wanted.error());
    auto last = normalize_brand(lock->last_key.brand);
    // The last key is reused when its brand is the same, which keeps its model and effort. For
    // another brand both start empty. An empty last brand counts as "claude" in this comparison.
    RuntimeKey key = last && *last == *wanted ? lock->last_key : RuntimeKey::of(*wanted, "", "");
    auto connecting = connect_locked(std::move(lock), std::move(key));
    co_return co_await std::move(connecting);
}

}  // namespace vesparol_agent_host::agent
