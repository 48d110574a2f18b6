// Prompting a session, and the one repair a prompt may get: a Claude adapter too old for the
// chosen model is upgraded to the newest published one, restarted, and the prompt sent again.
//
// An upgrade never ends an adapter on which another session's prompt still runs: the old
// adapter leaves the table as retiring, so new starts get the new version, and ends when its
// last prompt ended (or at shut-down). One upgrade per key runs at a time; a prompt that waited
// for another's finds the version changed and just sends its prompt again.

#include <fmt/format.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/agent/launchers.hpp"
#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/agent/upgrade.hpp"
#include "common/proc.hpp"

namespace vesparol_agent_host::agent {

namespace proc = vesparol_common::proc;

namespace {

constexpr std::string_view kGone = "the chat's session is gone";
constexpr std::string_view kOverridden =
    "the adapter path set in Settings is too old for this model - update that install or clear the override";

std::string key_text(const RuntimeKey& key) { return fmt::format("{}|{}|{}", key.brand, key.model, key.effort); }

Json prompt_params(const std::string& live_id, const std::string& text) {
    Json params = Json::object();
    params["sessionId"] = live_id;
    params["prompt"] = Json::array({Json{{"type", "text"}, {"text", text}}});
    return params;
}

}  // namespace

rt::Task<std::expected<Json, std::string>> AgentManager::prompt(std::string id, std::string text,
                                                                std::optional<RuntimeKey> key) {
    auto aiming = aim_session(id, std::move(key));
    auto aimed = co_await std::move(aiming);
    if (!aimed) co_return std::unexpected(aimed.error());
    auto starting = mark_busy(id, true);
    co_await std::move(starting);
    auto healing = prompt_healing(id, std::move(text));
    auto result = co_await std::move(healing);
    auto ending = mark_busy(id, false);
    co_await std::move(ending);
    auto trimming = trim_live(kLiveKept);
    co_await std::move(trimming);
    co_return result;
}

rt::Task<std::expected<void, std::string>> AgentManager::aim_session(std::string id, std::optional<RuntimeKey> key) {
    if (!key) co_return std::expected<void, std::string>();
    RuntimeKey wanted = std::move(*key);
    if (auto normalized = normalize_config(wanted); !normalized) co_return std::unexpected(normalized.error());
    auto pass = gates_.take(id);
    auto turn = pass.ready();
    co_await std::move(turn);
    auto lock = co_await lock_state();
    lock->last_key = wanted;
    std::vector<PendingClose> closes;
    auto found = lock->sessions.find(id);
    // A busy session keeps its adapter: a later prompt, once it is idle, moves it.
    if (found != lock->sessions.end() && found->second.key != wanted && !found->second.is_busy()) {
        if (auto close = park(*lock, id)) closes.push_back(std::move(*close));
        found->second.key = wanted;
    }
    lock.unlock();
    // Its pass is behind this one's: it goes once this step let go of the gate.
    if (!closes.empty()) own_task(send_closes(std::move(closes)));
    co_return std::expected<void, std::string>();
}

rt::Task<std::expected<Json, std::string>> AgentManager::prompt_once(std::string id, std::string text) {
    auto reaching = current_session(id);
    auto reached = co_await std::move(reaching);
    if (!reached) co_return std::unexpected(reached.error());
    auto asking = reached->runtime->request("session/prompt", prompt_params(reached->live_id, text), std::nullopt);
    co_return co_await std::move(asking);
}

rt::Task<std::expected<Json, std::string>> AgentManager::prompt_healing(std::string id, std::string text) {
    const std::string version_before = settings_.claude_adapter_version().first;
    auto first_attempt = prompt_once(id, text);
    auto first = co_await std::move(first_attempt);
    if (first || !stale_cli_requirement(first.error())) co_return first;
    std::string brand;
    {
        auto lock = co_await lock_state();
        if (auto found = lock->sessions.find(id); found != lock->sessions.end())
            brand = found->second.key.brand;
        else
            brand = normalize_brand(lock->last_key.brand).value_or(std::string(kBrandClaude));
    }
    if (brand != kBrandClaude) co_return first;
    auto healing = heal_stale_adapter(id, version_before);
    auto healed = co_await std::move(healing);
    if (!healed)
        co_return std::unexpected(
            fmt::format("{} Vesparol could not update the local agent adapter: {}.", first.error(), healed.error()));
    auto second_attempt = prompt_once(id, std::move(text));
    auto second = co_await std::move(second_attempt);
    if (!second && stale_cli_requirement(second.error()))
        co_return std::unexpected(fmt::format(
            "{} Vesparol updated the local agent adapter to the newest version and it still cannot run this model.",
            second.error()));
    co_return second;
}

rt::Task<std::expected<void, std::string>> AgentManager::heal_stale_adapter(std::string id, std::string version_before) {
    if (!settings_.overrides().claude.empty()) co_return std::unexpected(std::string(kOverridden));
    RuntimeKey key;
    {
        auto lock = co_await lock_state();
        auto found = lock->sessions.find(id);
        if (found == lock->sessions.end()) co_return std::unexpected(std::string(kGone));
        key = found->second.key;
    }
    auto upgrade = upgrades_.take(key_text(key));
    auto upgrade_turn = upgrade.ready();
    co_await std::move(upgrade_turn);
    // Another prompt's upgrade ended while this one waited: its new adapter serves this one.
    if (settings_.claude_adapter_version().first != version_before) co_return std::expected<void, std::string>();

    auto asking = npm_latest_version();
    auto latest = co_await std::move(asking);
    if (!latest) co_return std::unexpected(latest.error());
    const std::string current = settings_.claude_adapter_version().first;
    if (semver_key(*latest) <= semver_key(current))
        co_return std::unexpected(fmt::format("no newer adapter is published yet (latest is {})", *latest));
    auto pinning = save_adapter_pin(std::string(kBrandClaude), *latest);
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return std::unexpected(pinned.error());
    log(fmt::format("[vesparol agent] Claude adapter moved {} -> {} (model needs a newer Claude Code)", current, *latest));

    auto pass = gates_.take(id);
    auto turn = pass.ready();
    co_await std::move(turn);
    auto lock = co_await lock_state();
    auto found = lock->sessions.find(id);
    if (found == lock->sessions.end()) co_return std::unexpected(std::string(kGone));
    key = found->second.key;
    if (auto node = lock->connections.extract(key); !node.empty()) {
        Connection old = std::move(node.mapped());
        const std::uint64_t generation = old.generation;
        bool serving_others = std::any_of(lock->sessions.begin(), lock->sessions.end(), [&](const auto& entry) {
            return entry.first != id && entry.second.generation == generation && entry.second.is_busy();
        });
        if (serving_others)
            lock->retiring.emplace(generation, std::move(old));
        else
            own_task(kill_connection(std::move(old), timings_.kill_grace));
    }
    auto ensuring = ensure_connection(std::move(lock), key, std::nullopt);
    auto ensured = co_await std::move(ensuring);
    lock = std::move(ensured.lock);
    if (!ensured.result) co_return std::unexpected(ensured.result.error());
    auto recovering = recover_session(std::move(lock), id, key);
    auto recovered = co_await std::move(recovering);
    co_return recovered.result;
}

rt::Task<std::expected<std::string, std::string>> AgentManager::npm_latest_version() {
    auto self = shared_from_this();
    const auto limit = timings_.npm_query;
    auto query = runtime_.blocking([self, limit]() -> std::expected<std::string, std::string> {
        const auto& programs = self->settings_.programs();
        auto npm = programs.resolve_program("npm", programs::CodingTool::claude_code);
        if (!npm) return std::unexpected(std::string("npm is not installed"));
        proc::Command command;
        command.program = npm->string();
        command.args = {"view", std::string(kClaudeAdapterPackage), "version"};
        command.env = programs.launch_environment();
        std::error_code ec;
        command.cwd = fs::temp_directory_path(ec);
        if (ec) command.cwd = "/";
        command.input = std::string();
        command.timeout = limit;
        command.kill_at_timeout = true;
        auto ran = proc::run(command);
        if (!ran) return std::unexpected(fmt::format("could not run npm: {}", ran.error().reason));
        if (ran->timed_out) return std::unexpected(std::string("the npm registry did not answer in time"));
        if (!ran->success()) return std::unexpected(std::string("the npm registry could not be reached"));
        return npm_version(ran->out);
    });
    co_return co_await std::move(query);
}

void AgentManager::end_idle_retiring(ManagerState& state) {
    // Not only the adapter of the session that just went idle: a prompt that waited for
    // another's upgrade is reopened on the new adapter before it ends, so by then its record
    // no longer names the retiring one it began on.
    for (auto retiring = state.retiring.begin(); retiring != state.retiring.end();) {
        const std::uint64_t generation = retiring->first;
        bool serving = std::any_of(state.sessions.begin(), state.sessions.end(), [&](const auto& entry) {
            return entry.second.generation == generation && entry.second.is_busy();
        });
        if (serving) {
            ++retiring;
            continue;
        }
        auto node = state.retiring.extract(retiring++);
        own_task(kill_connection(std::move(node.mapped()), timings_.kill_grace));
    }
}

}  // namespace vesparol_agent_host::agent
