#include <algorithm>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/setup.hpp"
#include "common/files.hpp"

namespace vesparol_agent_host::setup {

namespace fs = std::filesystem;
namespace worktree = agent::worktree;
namespace files = vesparol_common::files;

namespace {

constexpr std::string_view kSettings = "settings";
constexpr std::string_view kKeepBranches = "git_keep_task_branches";

// Compared as pruning compares worktrees: resolved where the folder still exists.
fs::path resolved_or_given(const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::canonical(folder, ec);
    return ec ? folder : resolved;
}

// The folders of the records a prompt runs on or a warm lane keeps, parked ones included.
rt::Task<std::vector<fs::path>> held_record_folders(std::shared_ptr<agent::AgentManager> manager) {
    auto lock = co_await manager->lock_state();
    std::vector<fs::path> folders;
    for (const auto& [id, record] : lock->sessions)
        if (record.held()) folders.push_back(record.cwd);
    co_return folders;
}

}  // namespace

rt::Task<std::optional<bool>> keeps_task_branches(std::shared_ptr<pb::Pb> client) {
    pb::ListQuery query;
    query.fields = std::string(kKeepBranches);
    auto listing = client->list(std::string(kSettings), std::move(query), 1, 1);
    auto records = co_await std::move(listing);
    if (!records || records->empty() || !records->front().is_object()) co_return std::nullopt;
    const Json& first = records->front();
    auto keep = first.find(kKeepBranches);
    if (keep == first.end() || !keep->is_boolean()) co_return std::nullopt;
    co_return keep->get<bool>();
}

worktree::StillHeld held_by_sessions(std::shared_ptr<agent::AgentManager> manager) {
    return [manager](const fs::path& worktree) {
        auto held = manager->held_folders();
        return std::ranges::any_of(
            held, [&](const fs::path& folder) { return files::at_or_inside(resolved_or_given(folder), worktree); });
    };
}

rt::Task<std::vector<fs::path>> prune_landed_worktrees(fs::path folder, std::shared_ptr<pb::Pb> client,
                                                       std::shared_ptr<agent::AgentManager> manager) {
    // A failing look counts as nothing landed: pruning waits for the next turn.
    auto looking = manager->runtime().blocking([folder]() noexcept {
        try {
            return worktree::has_landed(folder);
        } catch (...) {
            return false;
        }
    });
    if (!co_await std::move(looking)) co_return std::vector<fs::path>{};

    auto reading = keeps_task_branches(client);
    std::optional<bool> keep_branches = co_await std::move(reading);
    // Without the setting nothing is pruned: a branch the workspace keeps must never go.
    if (!keep_branches) co_return std::vector<fs::path>{};

    auto all_copy = manager->session_cwds();
    std::vector<fs::path> sessions = co_await std::move(all_copy);
    auto held_copy = held_record_folders(manager);
    std::vector<fs::path> held = co_await std::move(held_copy);

    auto pruning = manager->runtime().blocking(
        [folder, sessions = std::move(sessions), held = std::move(held), keep = *keep_branches,
         still_held = held_by_sessions(manager)]() noexcept {
            try {
                return worktree::prune_idle(folder, sessions, held, keep, still_held);
            } catch (...) {
                return std::vector<fs::path>{};
            }
        });
    std::vector<fs::path> removed = co_await std::move(pruning);
    if (removed.empty()) co_return removed;

    auto closing = manager->close_sessions_under(removed);
    co_await std::move(closing);
    // What the removed worktrees' tasks left running (servers, watchers, Compose stacks)
    // would otherwise run on in folders that no longer exist.
    manager->start_reap(removed);
    co_return removed;
}

}  // namespace vesparol_agent_host::setup
