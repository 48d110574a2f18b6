/*
 * Drives the git command line to create, reuse, switch and remove the worktrees that tasks run in.
 * Operations read the repository afresh through read_repo, where the first entry is the main
 * checkout and its branch is the base that new work starts from. ensure gives a task a worktree on
 * its branch, while ensure_lane makes a detached one that lane_switch later moves onto a task's
 * branch. A landing record, a file in the shared git directory named after the branch, lets
 * lane_settled and prune_idle treat a branch as landed, and it is deleted when the worktree is
 * removed or moves on.
 */
#include "agent-host/src/worktree/worktree.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

extern char** environ;

namespace vesparol_agent_host::agent::worktree {

namespace fs = std::filesystem;
namespace files = vesparol_common::files;
namespace proc = vesparol_common::proc;
namespace text = vesparol_common::text;
using Result = std::expected<std::string, std::string>;

namespace {

// Our environment with git's messages in plain English, so the landing script and our own
// checks can read them whatever the person's locale.
std::vector<std::string> git_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view item(*entry);
        // An inherited LC_ALL is left out before ours is added, because with two entries of one
        // name it is not certain which one a program would read.
        if (!item.starts_with("LC_ALL=")) env.emplace_back(item);
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

Result git(const fs::path& folder, const std::vector<std::string>& args) {
    proc::Command command{.program = "git"};
    command.args = {"-C", folder.native()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = git_environment();
    auto output = proc::run(command);
    if (!output) return std::unexpected(fmt::format("git is not available: {}", output.error().reason));
    if (!output->success())
        return std::unexpected(
            fmt::format("git {} failed: {}", fmt::join(args, " "), text::trim(text::lossy_utf8(output->err))));
    // Only the end is trimmed, so a status line such as " M file" keeps its leading column.
    // Callers can test the result for emptiness without minding the final newline.
    return text::trim_end(text::lossy_utf8(output->out));
}

bool git_ok(const fs::path& folder, const std::vector<std::string>& args) { return git(folder, args).has_value(); }

std::string arg(const fs::path& path) { return files::path_text(path); }

std::optional<fs::path> resolved_path(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

bool exists_at(const fs::path& path) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling symlink still counts as occupying
    // the name.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The main checkout and the worktree list, refused as `ensure` refuses them.
struct Repo {
    std::vector<Entry> entries;
    fs::path main;
    std::string base;
};

std::expected<Repo, std::string> read_repo(const fs::path& folder) {
    auto entries = worktrees(folder);
    if (!entries) return std::unexpected(entries.error());
    if (entries->empty()) return std::unexpected(std::string("not a git repository"));
    // Git lists the main checkout first, whichever worktree it is asked from. Both values are
    // copied out before the entries are moved into the result below, as reading them afterwards
    // would find an emptied vector.
    fs::path main = entries->front().path;
    std::string base = entries->front().branch;
    return Repo{.entries = std::move(*entries), .main = std::move(main), .base = std::move(base)};
}

std::expected<Repo, std::string> read_repo_on_branch(const fs::path& folder) {
    auto repo = read_repo(folder);
    if (repo && repo->base.empty())
        return std::unexpected(
            fmt::format("{} is on a detached HEAD, so there is no branch to work from", arg(repo->main)));
    return repo;
}

// NAME.worktrees beside the main checkout NAME.
std::expected<fs::path, std::string> worktrees_folder(const fs::path& main) {
    // A checkout at the filesystem root has an empty relative path and nowhere beside it to put a
    // sibling folder.
    if (main.relative_path().empty()) return std::unexpected(std::string("the checkout has no parent folder"));
    std::string name = files::path_text(main.filename());
    if (name.empty()) name = kUnnamedCheckout;
    return main.parent_path() / (name + std::string(kWorktreesSuffix));
}

std::expected<void, std::string> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", arg(folder), files::error_text(ec)));
    return {};
}

bool is_card_branch(std::string_view name, std::string_view key) {
    // The dash after the key keeps similar cards apart: AB-1 matches AB-1 and AB-1-fix but not
    // AB-12. An empty key matches nothing; without that test every branch starting with a dash
    // would match.
    return !key.empty() && (name == key || (name.starts_with(key) && name.substr(key.size()).starts_with("-")));
}

struct Choice {
    std::string branch;
    bool exists = false;
};

// The task's branch when it exists, else the card's most recently committed branch, else
// the task's branch as a new one.
std::expected<Choice, std::string> choose_branch(const fs::path& main, std::string_view key, std::string_view branch) {
    auto refs = git(main, {"for-each-ref", "--sort=-committerdate", "--format=%(refname:short)", "refs/heads/"});
    if (!refs) return std::unexpected(refs.error());
    std::optional<std::string> card_branch;
    // The newest commit comes first, so the first card match is the most recent one. The scan
    // still runs on after it, because the exact branch wins wherever it stands: with AB-1-new
    // listed before AB-1-old, asking for AB-1-old returns AB-1-old.
    for (std::string_view line : text::split(*refs, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line == branch) return Choice{std::string(branch), true};
        if (!card_branch && is_card_branch(line, key)) card_branch = std::string(line);
    }
    if (card_branch) return Choice{*card_branch, true};
    return Choice{std::string(branch), false};
}

std::expected<void, std::string> check_names(std::string_view key, std::string_view branch) {
    // An empty key is accepted and means that no card branch is looked for; the branch itself must
    // be given.
    if (!valid_branch(branch) || (!key.empty() && !valid_branch(key)))
        return std::unexpected(fmt::format("not a usable branch name: {}", text::quoted(branch)));
    return {};
}

fs::path landed_record(const fs::path& common, std::string_view branch) {
    return common / kOwnFolder / kLandedFolder / leaf_of(branch);
}

void forget_landing(const fs::path& common, std::string_view branch) {
    std::error_code ignored;
    fs::remove(landed_record(common, branch), ignored);
}

void forget_landing_of(const fs::path& folder, std::string_view branch) {
    if (auto common = common_dir(folder)) forget_landing(*common, branch);
}

// A branch goes with its worktree unless the workspace keeps task branches; `-d` leaves
// an unmerged one alone.
void drop_branch(const fs::path& main, const std::string& branch, bool keep_branches) {
    // Git also refuses to delete a branch that is checked out, so this has to follow the removal
    // or switch of its worktree. The outcome is ignored: a branch that git keeps does not undo the
    // step before it.
    if (!keep_branches) (void)git(main, {"branch", "-d", "--", branch});
}

bool is_ancestor(const fs::path& folder, const std::string& commit, const std::string& of) {
    // Git answers through its exit status, and a failure such as an unknown name reads as false
    // too. Callers therefore treat a question that could not be answered as unmerged work and keep
    // it.
    return git_ok(folder, {"merge-base", "--is-ancestor", "--end-of-options", commit, of});
}

// The entry of `entries` that is the folder `target` (canonicalized, or not canonicalizable
// on both sides).
const Entry* entry_for(const std::vector<Entry>& entries, const std::optional<fs::path>& target) {
    for (const auto& entry : entries)
        if (resolved_path(entry.path) == target) return &entry;
    return nullptr;
}

}  // namespace

vesparol_common::json::Json TaskWorktree::to_json() const {
    vesparol_common::json::Json out = vesparol_common::json::Json::object();
    out["path"] = files::path_text(path);
    // This is an empty string for a lane that ensure_lane has just made, since it has no branch
    // until its first switch.
    out["branch"] = branch;
    out["base"] = base;
    out["main"] = files::path_text(main);
    out["created"] = created;
    return out;
}

std::vector<Entry> parse_worktrees(std::string_view porcelain) {
    std::vector<Entry> entries;
    for (std::string_view line : text::split(porcelain, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Each "worktree " line (9 characters before the path) opens an entry, and a following
        // "branch refs/heads/" line (18 characters) fills in its branch. So "branch
        // refs/heads/feat/x" gives feat/x, while a detached worktree has no such line and keeps an
        // empty branch.
        if (line.starts_with("worktree ")) {
            entries.push_back(Entry{fs::path(std::string(line.substr(9))), {}});
        } else if (line.starts_with("branch refs/heads/") && !entries.empty()) {
            entries.back().branch = std::string(line.substr(18));
        }
    }
    return entries;
}

std::expected<fs::path, std::string> common_dir(const fs::path& folder) {
    auto printed = git(folder, {"rev-parse", "--git-common-dir"});
    if (!printed) return std::unexpected(printed.error());
    fs::path dir(*printed);
    // Git may print a path relative to the folder it ran in, such as ".git" for the main checkout.
    // Joining it to that folder matters because our own working directory can be elsewhere. The
    // canonical form then gives the main checkout and its worktrees the same directory.
    if (dir.is_relative()) dir = folder / dir;
    std::error_code ec;
    fs::path resolved = fs::canonical(dir, ec);
    if (ec) return std::unexpected(fmt::format("git directory not found: {}", files::error_text(ec)));
    return resolved;
}

std::expected<std::vector<Entry>, std::string> worktrees(const fs::path& folder) {
    auto listed = git(folder, {"worktree", "list", "--porcelain"});
    if (!listed) return std::unexpected(listed.error());
    return parse_worktrees(*listed);
}

bool valid_branch(std::string_view name) {
    if (name.empty() || name.size() > kMaxBranchBytes) return false;
    // A leading dash could be taken for an option on a git command line. The allowed characters
    // further down also shut out spaces, control characters and revision syntax such as ~ and ^,
    // so feat/x_1.2 passes while "feat x" and feat//x do not.
    if (name.starts_with('-') || name.starts_with('.') || name.starts_with('/')) return false;
    if (name.ends_with('.') || name.ends_with('/') || name.ends_with(".lock")) return false;
    if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == '_';
    });
}

std::string leaf_of(std::string_view branch) {
    std::string leaf(branch);
    // Turns feat/x into feat-x so that it fits in one path component. The mapping cannot be
    // reversed, as feat-x gives the same leaf; ensure copes with a taken folder name by adding a
    // number.
    std::ranges::replace(leaf, '/', '-');
    return leaf;
}

std::expected<fs::path, std::string> install_land_script(const fs::path& repo) {
    auto common = common_dir(repo);
    if (!common) return std::unexpected(common.error());
    fs::path folder = *common / kOwnFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("cannot write {}: {}", arg(folder), files::error_text(ec)));
    fs::path script = folder / kLandScript;
    auto current = files::read(script);
    // An identical script is left untouched. One that is missing or cannot be read goes on to be
    // written, so a failed read is no error here.
    if (current && *current == embedded::land_sh()) return script;
    // Replaced by a rename: a landing that is running keeps reading the text it started with.
    auto written = files::write_atomic(script, embedded::land_sh());
    if (!written) return std::unexpected(written.error());
    return script;
}

std::expected<TaskWorktree, std::string> ensure(const fs::path& folder, std::string_view key, std::string_view branch) {
    if (auto names = check_names(key, branch); !names) return std::unexpected(names.error());
    auto repo = read_repo_on_branch(folder);
    if (!repo) return std::unexpected(repo.error());
    const auto& [entries, main, base] = *repo;
    if (auto script = install_land_script(main); !script) return std::unexpected(script.error());

    // The search starts after the main checkout, which exists because read_repo refuses an empty
    // list. A worktree on the exact branch is preferred, and only then one on another branch of
    // the same card.
    auto found = std::find_if(entries.begin() + 1, entries.end(), [&](const Entry& e) { return e.branch == branch; });
    if (found == entries.end())
        found = std::find_if(entries.begin() + 1, entries.end(),
                             [&](const Entry& e) { return is_card_branch(e.branch, key); });
    if (found != entries.end()) {
        if (is_folder(found->path))
            return TaskWorktree{.path = found->path, .branch = found->branch, .base = base, .main = main, .created = false};
        // The worktree is registered but its folder is gone. Until the stale registration is
        // pruned, git regards the branch as checked out there and would refuse to add it again
        // below.
        if (auto pruned = git(main, {"worktree", "prune"}); !pruned) return std::unexpected(pruned.error());
    }

    // Git allows a branch in one worktree at a time, so a task whose branch is open in the main
    // checkout cannot get a second folder for it.
    if (is_card_branch(base, key) || base == branch)
        return std::unexpected(fmt::format("the task's branch {} is checked out in {} itself", base, arg(main)));

    auto choice = choose_branch(main, key, branch);
    if (!choice) return std::unexpected(choice.error());
    auto home = worktrees_folder(main);
    if (!home) return std::unexpected(home.error());
    if (auto made = make_folder(*home); !made) return std::unexpected(made.error());

    std::string leaf = leaf_of(choice->branch);
    fs::path target = *home / leaf;
    // With feat-x taken, feat-x-2 is tried, then feat-x-3. Only the folder gets the number; the
    // branch keeps its name.
    for (int n = 2; exists_at(target); ++n) target = *home / fmt::format("{}-{}", leaf, n);

    // An existing branch is checked out as it stands, with its commits. A new one starts at the
    // tip of the base branch.
    auto added = choice->exists
                     ? git(main, {"worktree", "add", "--quiet", "--", arg(target), choice->branch})
                     : git(main, {"worktree", "add", "--quiet", "-b", choice->branch, "--", arg(target), base});
    if (!added) return std::unexpected(added.error());
    return TaskWorktree{.path = target, .branch = choice->branch, .base = base, .main = main, .created = true};
}

std::expected<TaskWorktree, std::string> ensure_lane(const fs::path& folder, std::string_view folder_name) {
    // Without a slash the name is a single component, so the lane lies directly inside the
    // worktrees folder.
    if (!valid_branch(folder_name) || folder_name.find('/') != std::string_view::npos)
        return std::unexpected(fmt::format("not a usable lane folder: {}", text::quoted(folder_name)));
    auto repo = read_repo_on_branch(folder);
    if (!repo) return std::unexpected(repo.error());
    const auto& [entries, main, base] = *repo;
    if (auto script = install_land_script(main); !script) return std::unexpected(script.error());
    auto home = worktrees_folder(main);
    if (!home) return std::unexpected(home.error());
    fs::path lane = *home / std::string(folder_name);

    // Paths are compared in canonical form, since git may list the folder under another spelling
    // when a symlink is on the way. The returned branch is whatever the lane was last switched to,
    // or empty if it is detached.
    if (auto resolved = resolved_path(lane)) {
        std::vector<Entry> others(entries.begin() + 1, entries.end());
        if (const Entry* entry = entry_for(others, resolved))
            return TaskWorktree{.path = entry->path, .branch = entry->branch, .base = base, .main = main, .created = false};
    }
    // A lane whose folder was deleted is still registered, and git would refuse to add it again.
    bool registered = std::any_of(entries.begin() + 1, entries.end(), [&](const Entry& e) { return e.path == lane; });
    // A deleted folder has no canonical form, so its registration is looked up by the plain path.
    // If something is still there after the prune, it belongs to nobody we can identify and is
    // left alone.
    if (exists_at(lane) || registered) {
        if (auto pruned = git(main, {"worktree", "prune"}); !pruned) return std::unexpected(pruned.error());
        if (exists_at(lane)) return std::unexpected(fmt::format("{} exists and is not this lane's worktree", arg(lane)));
    }
    if (auto made = make_folder(*home); !made) return std::unexpected(made.error());
    // Detached, the lane starts at the base commit without occupying a branch, which would fail
    // for the base itself as the main checkout has it open.
    if (auto added = git(main, {"worktree", "add", "--quiet", "--detach", "--", arg(lane), base}); !added)
        return std::unexpected(added.error());
    return TaskWorktree{.path = lane, .branch = {}, .base = base, .main = main, .created = true};
}

std::expected<TaskWorktree, std::string> lane_switch(const fs::path& lane, std::string_view key, std::string_view branch,
                                                     std::string_view previous, bool keep_branches) {
    if (auto names = check_names(key, branch); !names) return std::unexpected(names.error());
    // Untracked files do not block the switch and stay in the folder for the next task; only
    // changes to tracked files do.
    auto status = git(lane, {"status", "--porcelain", "--untracked-files=no"});
    if (!status) return std::unexpected(status.error());
    if (!status->empty()) return std::unexpected(std::string("the lane's worktree has uncommitted changes"));
    auto repo = read_repo(lane);
    if (!repo) return std::unexpected(repo.error());
    const auto& [entries, main, base] = *repo;
    std::error_code ec;
    fs::path resolved = fs::canonical(lane, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", arg(lane), files::error_text(ec)));

    // A detached lane may hold commits of its own; a checkout would leave them behind.
    const Entry* own = entry_for(entries, resolved);
    // A lane on a branch skips this test because the branch name still holds its commits after the
    // checkout. A lane not found in the list is treated as detached.
    if ((own == nullptr || own->branch.empty()) && !is_ancestor(lane, "HEAD", base))
        return std::unexpected(fmt::format("the lane's worktree holds commits that are not on {}", base));

    auto choice = choose_branch(main, key, branch);
    if (!choice) return std::unexpected(choice.error());
    if (choice->exists) {
        // The lane's own entry is passed over, so a switch to the branch it is already on
        // succeeds.
        for (const auto& entry : entries)
            if (entry.branch == choice->branch && resolved_path(entry.path) != resolved)
                return std::unexpected(
                    fmt::format("the task's branch {} is checked out in another worktree", choice->branch));
        // The closing "--" makes git read the name as a branch even where a file has the same
        // name.
        if (auto out = git(lane, {"checkout", "--quiet", choice->branch, "--"}); !out) return std::unexpected(out.error());
    } else if (auto out = git(lane, {"checkout", "--quiet", "-b", choice->branch, base, "--"}); !out) {
        return std::unexpected(out.error());
    }

    // This waits for the checkout, as git would not delete the branch while the lane was still on
    // it. Moving from AB-1-fix to AB-2-fix drops AB-1-fix, while staying on one branch or coming
    // from the base drops nothing. The landing record goes even if the branch is kept, so later
    // work on that branch is not taken for landed.
    if (!previous.empty() && previous != choice->branch && previous != base) {
        drop_branch(main, std::string(previous), keep_branches);
        forget_landing_of(main, previous);
    }
    return TaskWorktree{.path = resolved, .branch = choice->branch, .base = base, .main = main, .created = false};
}

bool remove_lane(const fs::path& lane, bool keep_branches) {
    auto repo = read_repo(lane);
    if (!repo) return false;
    const auto& [entries, main, base] = *repo;
    const Entry* own = entry_for(entries, resolved_path(lane));
    // The branch is noted now because the entry disappears from git's list together with the
    // worktree.
    std::string branch = own != nullptr ? own->branch : std::string();
    bool merged = branch.empty() ? is_ancestor(lane, "HEAD", base) : is_ancestor(main, branch, base);
    if (!merged) return false;
    // Without --force git refuses a worktree with modified or untracked files, so the lane stays
    // and the caller gets false.
    if (!git_ok(main, {"worktree", "remove", "--", arg(lane)})) return false;
    if (!branch.empty()) {
        drop_branch(main, branch, keep_branches);
        forget_landing_of(main, branch);
    }
    return true;
}

bool lane_settled(const fs::path& lane, std::string_view branch, bool clean_only) {
    auto status = git(lane, {"status", "--porcelain", "--untracked-files=no"});
    if (!status) return false;
    bool clean = text::trim(*status).empty();
    // With clean_only the answer ends here. Otherwise a clean tree is only the first condition,
    // and its commits must be accounted for as well.
    if (clean_only || !clean) return clean;
    auto repo = read_repo(lane);
    if (!repo) return false;
    std::string own = git(lane, {"rev-parse", "HEAD"}).value_or("");
    std::string base = git(repo->main, {"rev-parse", "--verify", "--end-of-options", repo->base}).value_or("");
    // Standing exactly on the base tip means there is nothing left to land. The emptiness test
    // matters because two failed lookups would otherwise compare equal. Any other commit needs a
    // landing record for the branch.
    if (!own.empty() && own == base) return true;
    if (branch.empty()) return false;
    auto common = common_dir(lane);
    if (!common) return false;
    std::error_code ec;
    return fs::is_regular_file(landed_record(*common, branch), ec);
}

bool has_landed(const fs::path& repo) {
    auto common = common_dir(repo);
    if (!common) return false;
    std::error_code ec;
    fs::directory_iterator listing(*common / kOwnFolder / kLandedFolder, ec);
    // One entry is enough. A folder that does not exist sets the error and so gives false.
    return !ec && listing != fs::directory_iterator();
}

namespace {

// The .git file of a worktree was written when it was made, and by nothing since.
bool idle_since_long(const fs::path& folder, fs::file_time_type now) {
    std::error_code ec;
    auto written = fs::last_write_time(folder / ".git", ec);
    // An unreadable time, or one in the future, counts as not idle, so doubt keeps the worktree.
    return !ec && written < now && now - written > kIdleAge;
}

bool protected_by(const std::vector<fs::path>& folders, const fs::path& worktree) {
    // A folder deeper inside the worktree protects it too, not just the worktree's own root.
    return std::ranges::any_of(folders, [&](const fs::path& f) { return files::at_or_inside(f, worktree); });
}

std::vector<fs::path> canonical_all(const std::vector<fs::path>& folders) {
    std::vector<fs::path> out;
    for (const auto& folder : folders)
        if (auto resolved = resolved_path(folder)) out.push_back(std::move(*resolved));
    return out;
}

// A worktree that git will not remove may still go when nothing in it would be lost:
// no change and no untracked file.
bool remove_worktree(const fs::path& main, const fs::path& path, bool landed) {
    if (git_ok(main, {"worktree", "remove", "--", arg(path)})) return true;
    if (!landed) return false;
    // Unlike the lane checks, this status includes untracked files, because --force would delete
    // them. Git can refuse even such a clean worktree, for instance one with submodules.
    auto status = git(path, {"status", "--porcelain"});
    if (!status || !text::trim(*status).empty()) return false;
    return git_ok(main, {"worktree", "remove", "--force", "--", arg(path)});
}

}  // namespace

std::vector<fs::path> prune_idle(const fs::path& folder, const std::vector<fs::path>& sessions,
                                 const std::vector<fs::path>& busy, bool keep_branches, const StillHeld& still_held,
                                 fs::file_time_type now) {
    std::vector<fs::path> removed;
    auto repo = read_repo(folder);
    if (!repo) return removed;
    const auto& [entries, main, base] = *repo;
    auto common = common_dir(folder);
    if (!common) return removed;
    std::optional<fs::path> home;
    // With no resolvable worktrees folder the idle rule is switched off, and only landed worktrees
    // can be removed. This keeps age alone from removing a worktree that was placed elsewhere.
    if (auto named = worktrees_folder(main); named && !main.filename().empty()) home = resolved_path(*named);
    const auto idle_guard = canonical_all(sessions);
    const auto busy_guard = canonical_all(busy);
    if (base.empty()) return removed;

    for (auto entry = entries.begin() + 1; entry != entries.end(); ++entry) {
        if (entry->branch.empty()) continue;
        std::error_code ec;
        bool landed = fs::exists(landed_record(*common, entry->branch), ec);
        fs::path here = resolved_path(entry->path).value_or(entry->path);
        bool old = home && idle_since_long(here, now) && files::at_or_inside(here, *home);
        if (!landed && !old) continue;
        // A landed worktree is spared only for the busy folders, while one that is merely old is
        // spared for the sessions list.
        if (protected_by(landed ? busy_guard : idle_guard, here)) continue;
        // A landing record or old age is not enough by itself: the branch must already be
        // contained in the base.
        if (!is_ancestor(main, entry->branch, base)) continue;
        // Asked last, directly before the removal, since the lists passed in may have aged while
        // the git commands above ran.
        if (still_held && still_held(here)) continue;
        // A worktree that could not be removed keeps its branch and its record, so a later call
        // can try again.
        if (!remove_worktree(main, entry->path, landed)) continue;
        drop_branch(main, entry->branch, keep_branches);
        forget_landing(*common, entry->branch);
        removed.push_back(entry->path);
    }
    return removed;
}

}  // namespace vesparol_agent_host::agent::worktree
