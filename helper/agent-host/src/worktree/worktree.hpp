#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vesparol_agent_host::embedded {
// The landing script's text, compiled in byte for byte from worktree/land.sh.
std::string_view land_sh();
}  // namespace vesparol_agent_host::embedded

// Task worktrees beside a repository, warm lanes' worktrees, the landing script that lands
// them, and their pruning. Every function here blocks for as long as git runs: callers run
// them on the blocking pool. Every git command goes through one runner, `git -C <folder>`
// with LC_ALL=C, whose failures read "git {args} failed: {stderr}".
namespace vesparol_agent_host::agent::worktree {

// A worktree older than this (by its .git file) counts as idle for pruning.
inline constexpr std::chrono::seconds kIdleAge{86400};
// Branch names and lane folder names are at most this many bytes.
inline constexpr std::size_t kMaxBranchBytes = 120;
// Inside the repository's git common folder.
inline constexpr std::string_view kOwnFolder = "vesparol";
inline constexpr std::string_view kLandScript = "land.sh";
inline constexpr std::string_view kLandedFolder = "landed";
inline constexpr std::string_view kHistoryFolder = "history";
// Beside the main checkout NAME: NAME.worktrees; NAME is this when the path has no last part.
inline constexpr std::string_view kWorktreesSuffix = ".worktrees";
inline constexpr std::string_view kUnnamedCheckout = "repo";

// A task's worktree as `ensure` and the lane operations give it.
struct TaskWorktree {
    std::filesystem::path path;
    std::string branch;  // empty for a lane worktree on a detached HEAD
    std::string base;    // the main checkout's branch: where the task started and lands
    std::filesystem::path main;
    bool created = false;  // made by this call, not reused

    // {"path", "branch", "base", "main", "created"} in this order.
    vesparol_common::json::Json to_json() const;
};

// One entry of `git worktree list --porcelain`.
struct Entry {
    std::filesystem::path path;
    std::string branch;  // short name; empty when detached or without a branch line
};

// The entries of porcelain worktree-list output, in order (the main checkout first).
std::vector<Entry> parse_worktrees(std::string_view porcelain);

// The repository's git common folder, absolute and canonical.
std::expected<std::filesystem::path, std::string> common_dir(const std::filesystem::path& folder);
std::expected<std::vector<Entry>, std::string> worktrees(const std::filesystem::path& folder);

// Usable as a branch name (and as a lane folder name): 1 to 120 bytes of ASCII letters,
// digits, "-", ".", "/" and "_", not starting with "-", "." or "/", not ending with "." or
// "/" or ".lock", without ".." or "//".
bool valid_branch(std::string_view name);

// The branch's file name in the landed and history folders: "/" becomes "-".
std::string leaf_of(std::string_view branch);

// Writes the landing script to <git common folder>/vesparol/land.sh unless the same text is
// there already; gives its path. The old file is replaced by a rename, so a landing that is
// reading it goes on with the text it started with.
std::expected<std::filesystem::path, std::string> install_land_script(const std::filesystem::path& repo);

// Finds or makes the task's worktree in NAME.worktrees beside the main checkout: reuses the
// worktree of the branch, or of the card (`key`, may be empty) under an earlier branch name;
// otherwise checks out the branch (or the card's latest branch) if it exists, else makes it
// from the main checkout's branch.
std::expected<TaskWorktree, std::string> ensure(const std::filesystem::path& repo, std::string_view key,
                                                std::string_view branch);

// A warm lane's worktree: NAME.worktrees/<folder_name>, made on a detached HEAD at the main
// checkout's branch when it does not exist yet.
std::expected<TaskWorktree, std::string> ensure_lane(const std::filesystem::path& repo, std::string_view folder_name);

// Puts a clean lane worktree on the task's branch (chosen like `ensure`). A previous branch
// other than the new one and the base loses its landed record, and with `keep_branches` off
// is deleted too when it is merged.
std::expected<TaskWorktree, std::string> lane_switch(const std::filesystem::path& lane, std::string_view key,
                                                     std::string_view branch, std::string_view previous,
                                                     bool keep_branches);

// Removes a lane worktree that is clean and whose HEAD is merged into the base, and its
// branch unless kept; false when anything stands in the way.
bool remove_lane(const std::filesystem::path& lane, bool keep_branches);

// Whether the lane may take another task: clean, and (unless `clean_only`) holding nothing
// beyond the base or on a landed branch. Untracked files do not count.
bool lane_settled(const std::filesystem::path& lane, std::string_view branch, bool clean_only);

// Whether the repository has any landed record.
bool has_landed(const std::filesystem::path& repo);

// Asked with a worktree's canonical folder right before it is removed: true keeps it. The
// protecting lists are copies made before pruning began; this looks at sessions as they are
// by the time a removal comes.
using StillHeld = std::function<bool(const std::filesystem::path& worktree)>;

// Removes the repository's worktrees whose branch landed, and those idle for kIdleAge inside
// NAME.worktrees, when their branch is merged into the base. `sessions` protects idle
// worktrees, `busy` protects landed ones: a worktree at or above one of their folders stays,
// and so does one that `still_held` (when given) keeps. Gives the removed folders as git
// listed them. Never fails: what cannot go stays. `now` is the moment ages are measured from.
std::vector<std::filesystem::path> prune_idle(
    const std::filesystem::path& repo, const std::vector<std::filesystem::path>& sessions,
    const std::vector<std::filesystem::path>& busy, bool keep_branches, const StillHeld& still_held = {},
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace vesparol_agent_host::agent::worktree
