/*
 * Finds the local folder a session works in and prepares the worktree for a task. session_cwd
 * tries the folder setting, then a local clone of the repository, and returns the path with a word
 * for where it came from. task_worktree tries the warm lane first and falls back to a worktree of
 * the task's own. A step that fails gives way to the next one, so a caller of task_worktree sees
 * an error only from the last attempt.
 */
#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/setup/session.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "common/text.hpp"
#include "launch-core/repo.hpp"

namespace vesparol_agent_host::setup {

namespace text = vesparol_common::text;
namespace roots = vesparol_launch_core::roots;
namespace repo = vesparol_launch_core::repo;
namespace worktree = agent::worktree;

namespace {

void write(const LogSink& log, std::string_view line) {
    if (log)
        log(line);
    else
        log_line(line);
}

// The error_code overload keeps is_directory from throwing, so a path that cannot be examined
// simply counts as no folder.
bool is_folder(const fs::path& path) {
    std::error_code error;
    return !path.empty() && fs::is_directory(path, error);
}

// The folder setting as a local path; empty when it names nothing here.
fs::path setting_path(const std::string& setting, const std::vector<roots::Root>& known, const LogSink& log) {
    // A setting that parses as a root is never retried as a plain path. If it does not resolve,
    // the empty path returned makes session_cwd go on to the clone.
    if (roots::parse(setting)) {
        auto resolved = roots::resolve(setting, known, false, true);
        if (resolved) return *resolved;
        write(log, fmt::format("agent host: the board's folder {} does not open here: {}", setting,
                               resolved.error().message));
        return {};
    }
    auto path = expand_home(setting);
    // A relative setting would name a folder below the helper's own working folder.
    return path.is_absolute() ? path : fs::path();
}

std::optional<fs::path> local_clone(const env::HostSettings& settings, std::string_view repository) {
    if (repository.empty() || settings.clone_roots.empty()) return std::nullopt;
    vesparol_launch_core::openurl::OpenRequest request{vesparol_launch_core::openurl::CodingTool::claude_code,
                                                       std::string(repository)};
    repo::RepoResolverConfig config;
    for (const auto& root : settings.clone_roots) config.clone_roots.emplace_back(root);
    config.clone_on_demand = false;
    // A clone plan or a failure falls through: nothing is ever cloned for a session.
    auto resolved = repo::resolve_repository(request, config, repo::CommandGitProbe());
    if (!resolved) return std::nullopt;
    if (const auto* local = std::get_if<repo::Local>(&*resolved)) return local->path;
    return std::nullopt;
}

}  // namespace

fs::path expand_home(std::string_view given) {
    // Only "~" and "~/..." are expanded; a form such as "~name/work" comes back unchanged.
    if (given != "~" && !given.starts_with("~/")) return fs::path(given);
    auto home = programs::home_folder();
    if (!home) return fs::path(given);
    // When s holds nothing but c, find_first_not_of gives npos, and the min turns that into the
    // end of the text, so the result is empty instead of substr throwing.
    auto after = [](std::string_view s, char c) { return s.substr(std::min(s.size(), s.find_first_not_of(c))); };
    // Leading slashes have to go, because joining an absolute path with / would discard the home
    // folder. "~//work" becomes "//work", then "work", and with the home "/home/me/" the result is
    // "/home/me/work".
    auto rest = after(after(given, '~'), '/');
    std::string base = home->string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (rest.empty()) return fs::path(base);
    return fs::path(base) / fs::path(rest);
}

bool folder_to_look_up(const env::HostSettings& settings, std::string_view repository, std::string_view folder) {
    // Mirrors the two sources session_cwd tries without looking at the disk: true means there is
    // something to try, not that a folder will be found. A setting of only blanks counts as none.
    return !text::trim(folder).empty() || (!repository.empty() && !settings.clone_roots.empty());
}

ResolvedFolder session_cwd(const env::HostSettings& settings, const std::vector<roots::Root>& known,
                           std::string_view repository, std::string_view folder, const LogSink& log) {
    const std::string setting = text::trim(folder);
    if (!setting.empty()) {
        auto path = setting_path(setting, known, log);
        if (is_folder(path)) return {std::move(path), "folder"};
    }
    if (auto clone = local_clone(settings, repository)) return {std::move(*clone), "repo"};
    // No path goes with "scratch", so the caller must check the optional before using it.
    return {std::nullopt, "scratch"};
}

std::expected<worktree::TaskWorktree, std::string> task_worktree(const fs::path& folder, const TaskSpec& task,
                                                                 std::string_view lane_folder, const LogSink& log) {
    if (!lane_folder.empty()) {
        auto lane = worktree::ensure_lane(folder, lane_folder);
        if (!lane) {
            write(log, fmt::format("agent host: the warm lane's worktree would not open ({}); the task works in its own",
                                   lane.error()));
        } else {
            // A lane that opened still has to be switched to this task's key and branch before the
            // task may work there.
            auto switched = worktree::lane_switch(lane->path, task.key, task.branch, "", true);
            if (switched) return switched;
            write(log, fmt::format("agent host: the warm lane's worktree could not take the task ({}); it works in "
                                   "its own",
                                   switched.error()));
            // A lane made just now for this task serves nobody else.
            if (lane->created) worktree::remove_lane(lane->path, true);
        }
    }
    // Reached without a lane folder and after either lane failure; this error is the one the
    // caller gets.
    return worktree::ensure(folder, task.key, task.branch);
}

}  // namespace vesparol_agent_host::setup
