#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/agent/keys.hpp"
#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/roots.hpp"
#include "agent-host/src/setup.hpp"
#include "agent-host/src/setup/session.hpp"

namespace vesparol_agent_host::setup {

namespace worktree = agent::worktree;

namespace {

constexpr std::string_view kNoCredential = "no credential for this agent on this computer - provision it first";

std::string tool_address(std::string workspace) {
    while (!workspace.empty() && workspace.back() == '/') workspace.pop_back();
    return workspace + "/mcp";
}

struct WorktreeWork {
    std::expected<worktree::TaskWorktree, std::string> worktree;
    std::vector<fs::path> removed;
};

// The task's worktree and, when the workspace says what becomes of branches, the pruning of
// the repository's idle worktrees, on the blocking pool.
rt::Task<std::expected<WorktreeWork, std::string>> make_worktree(Preparation prep, fs::path folder, TaskSpec task,
                                                                 std::string lane_folder) {
    auto listing = prep.manager->session_cwds();
    std::vector<fs::path> all = co_await std::move(listing);
    std::vector<fs::path> busy = prep.manager->held_folders();
    auto asking = keeps_task_branches(prep.client);
    std::optional<bool> keep = co_await std::move(asking);
    auto working = prep.manager->runtime().blocking(
        [folder = std::move(folder), task = std::move(task), lane = std::move(lane_folder), all = std::move(all),
         busy = std::move(busy), keep, still_held = held_by_sessions(prep.manager), log = prep.log]() mutable {
            WorktreeWork work{task_worktree(folder, task, lane, log), {}};
            // Without the workspace's word on branches nothing is pruned: a branch it keeps
            // must never go with its worktree.
            if (keep && work.worktree) {
                // The worktree just made or taken is this session's: never a candidate.
                all.push_back(work.worktree->path);
                busy.push_back(work.worktree->path);
                work.removed = worktree::prune_idle(folder, all, busy, *keep, still_held);
            }
            return work;
        });
    std::exception_ptr failure;
    try {
        co_return co_await std::move(working);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::unexpected(failure_of(failure));
}

// Removes a scratch folder made for an opening that then failed: it is still empty.
rt::Task<void> discard_scratch(Preparation prep, std::optional<fs::path> scratch) {
    if (!scratch) co_return;
    auto removing = prep.manager->runtime().blocking([folder = std::move(*scratch)] {
        std::error_code ignored;
        fs::remove(folder, ignored);
    });
    co_await std::move(removing);
}

}  // namespace

std::string failure_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

rt::Task<std::expected<ResolvedFolder, std::string>> resolve_folder(Preparation prep, env::HostSettings settings,
                                                                    std::string folder, std::string repository) {
    // Nothing to look at: not worth a trip through the blocking pool.
    if (!folder_to_look_up(settings, repository, folder)) co_return ResolvedFolder{std::nullopt, "scratch"};
    auto asking = vesparol_agent_host::roots::for_folder(prep.client, prep.env, folder);
    std::vector<vesparol_launch_core::roots::Root> known = co_await std::move(asking);
    auto resolving = prep.manager->runtime().blocking(
        [settings = std::move(settings), known = std::move(known), repository = std::move(repository),
         folder = std::move(folder), log = prep.log] { return session_cwd(settings, known, repository, folder, log); });
    std::exception_ptr failure;
    try {
        co_return co_await std::move(resolving);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::unexpected(failure_of(failure));
}

rt::Task<std::expected<Json, std::string>> open_session(Preparation prep, SessionRequest request) {
    if (!valid_id(request.agent)) co_return std::unexpected(std::string("invalid agent id"));
    if (!request.board.empty() && !valid_id(request.board)) co_return std::unexpected(std::string("invalid board id"));
    env::HostSettings settings = prep.env->settings();
    const std::string url = tool_address(settings.workspace);
    // Looked up under the address exactly as held: that is the key it was stored under.
    std::optional<std::string> token = prep.env->agent_token(settings.workspace, request.agent);
    if (!token) co_return std::unexpected(std::string(kNoCredential));
    agent::register_secret(*token);

    // A session with no folder to look up opens in a new scratch folder: made on the blocking
    // pool while the probe waits for the workspace rather than after it. The probe runs in
    // this task, not beside it, and the folder is asked for once the probe is done, by when
    // it is there already. Should the making fail, the manager makes it again and reports its
    // own failure.
    std::optional<fs::path> scratch;
    std::optional<std::string> scratch_brand;
    if (request.key && !folder_to_look_up(settings, request.repository, request.folder)) {
        agent::RuntimeKey normalized = *request.key;
        if (agent::normalize_config(normalized)) scratch_brand = std::move(normalized.brand);
    }
    std::optional<rt::OneshotReceiver<std::expected<fs::path, std::string>>> making;
    if (scratch_brand) making = prep.manager->start_scratch_folder(std::move(*scratch_brand));
    auto probing = tools_reachable(url, *token, prep.timings);
    auto reached = co_await std::move(probing);
    if (making) {
        auto receiving = making->receive();
        auto made = co_await std::move(receiving);
        if (made && *made) scratch = std::move(**made);
    }
    if (!reached) {
        auto discarding = discard_scratch(prep, std::move(scratch));
        co_await std::move(discarding);
        co_return std::unexpected(std::move(reached.error()));
    }

    auto resolving = resolve_folder(prep, settings, request.folder, request.repository);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(fmt::format("cwd resolution failed: {}", resolved.error()));
    std::optional<fs::path> cwd = std::move(resolved->path);
    std::string kind = std::move(resolved->kind);

    // The scope follows the task even when it stays in the folder: its tools still act on
    // the card.
    const std::string scope = request.task ? "task" : "board";
    if (request.stay_in_folder) request.task.reset();

    Json made = nullptr;
    std::string worktree_error;
    if (cwd && request.task) {
        auto making = make_worktree(prep, *cwd, *request.task, request.lane_folder);
        auto work = co_await std::move(making);
        if (!work) co_return std::unexpected(fmt::format("worktree setup failed: {}", work.error()));
        if (!work->removed.empty()) {
            auto closing = prep.manager->close_sessions_under(work->removed);
            co_await std::move(closing);
            // Servers, watchers and Compose stacks started in a removed worktree would run on
            // in a folder that no longer exists.
            prep.manager->start_reap(work->removed);
        }
        if (work->worktree) {
            cwd = work->worktree->path;
            kind = "worktree";
            made = work->worktree->to_json();
        } else {
            worktree_error = std::move(work->worktree.error());
        }
    }

    auto opening = prep.manager->new_session(cwd ? cwd : scratch, request.key, url, *token, scope, request.tool_session);
    auto described = co_await std::move(opening);
    if (!described) {
        if (!cwd) {
            auto discarding = discard_scratch(prep, std::move(scratch));
            co_await std::move(discarding);
        }
        co_return std::unexpected(std::move(described.error()));
    }
    (*described)["cwd_kind"] = kind;
    if (!made.is_null())
        (*described)["worktree"] = std::move(made);
    else if (!worktree_error.empty())
        (*described)["worktree_error"] = std::move(worktree_error);
    co_return std::move(*described);
}

}  // namespace vesparol_agent_host::setup
