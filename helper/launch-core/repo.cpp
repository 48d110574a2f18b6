/*
 * Finds the local clone of a requested repository by comparing remotes in canonical form, and
 * otherwise plans where a new clone would go. resolve_repository walks the folders that
 * candidate_paths yields for each root, asks the GitProbe for their origin, and checks the
 * requested branch and commit in the first match. Without a match it hands over to clone_plan,
 * which checks the configuration and the target. A folder whose origin can't be read is passed
 * over, whereas a missing branch or commit in a matching folder ends the search with an error.
 */
#include "launch-core/repo.hpp"

#include <set>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "launch-core/url_parts.hpp"

namespace vesparol_launch_core::repo {

namespace fs = std::filesystem;
namespace files = vesparol_common::files;
namespace proc = vesparol_common::proc;
namespace text = vesparol_common::text;
namespace url = vesparol_common::url;
using detail::has_real_host;
using detail::strip_slashes;

namespace {

bool has_url_prefix(std::string_view remote) {
    return remote.starts_with("http://") || remote.starts_with("https://") || remote.starts_with("ssh://");
}

RepoResolveError invalid_remote() { return RepoResolveError{RepoResolveError::InvalidRemote{}}; }

// With the error_code overload a missing or unreadable path counts as "not a folder" instead of
// throwing.
bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The folders directly inside `dir` (links followed), in listing order; unreadable
// folders and entries add nothing.
template <typename Visit>
void for_each_subfolder(const fs::path& dir, Visit visit) {
    // This code covers opening and advancing the listing; an error in either ends the walk, and
    // what was visited so far stands.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // The entry has its own error code, so one that can't be examined is skipped without
        // ending the loop.
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) visit(it->path());
    }
}

// Fails only when the process could not be run. A non-zero exit still returns an Output, and the
// callers decide what it means.
std::expected<proc::Output, RepoResolveError> run_git(const fs::path& repo, const std::vector<std::string>& args) {
    proc::Command command{.program = "git"};
    command.args.reserve(args.size() + 2);
    command.args.push_back("-C");
    // The folder is an argument of its own, so spaces in it need no quoting.
    command.args.push_back(repo.native());
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto output = proc::run(command);
    if (!output)
        return std::unexpected(RepoResolveError{RepoResolveError::GitFailed{git_command_label(args), output.error().reason}});
    return std::move(*output);
}

}  // namespace

std::string RepoResolveError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // GitFailed is handled by the last else; a new alternative needs a branch before it.
            if constexpr (std::is_same_v<T, InvalidRemote>) return "repository remote is invalid";
            else if constexpr (std::is_same_v<T, NoCloneRoots>) return "no clone roots are configured";
            else if constexpr (std::is_same_v<T, CloneRootUnavailable>)
                return fmt::format("clone root is unavailable: {}", files::path_text(e.root));
            else if constexpr (std::is_same_v<T, CloneNotApproved>) return "clone on demand is not approved";
            else if constexpr (std::is_same_v<T, CloneTargetExists>)
                return fmt::format("clone target already exists: {}", files::path_text(e.target));
            else if constexpr (std::is_same_v<T, BranchNotFound>)
                return fmt::format("branch {} was not found in {}", e.branch, files::path_text(e.repo));
            else if constexpr (std::is_same_v<T, CommitNotFound>)
                return fmt::format("commit {} was not found in {}", e.sha, files::path_text(e.repo));
            else return fmt::format("git command failed: {}: {}", e.label, e.message);
        },
        value);
}

// Arguments are joined by plain spaces without quoting, so the label is for reading only and can't
// be split back into arguments.
std::string git_command_label(const std::vector<std::string>& args) {
    std::string label = "git -C <repo>";
    for (const auto& arg : args) {
        label += ' ';
        label += arg;
    }
    return label;
}

std::expected<bool, RepoResolveError> run_git_status(const fs::path& repo, const std::vector<std::string>& args) {
    auto output = run_git(repo, args);
    if (!output) return std::unexpected(output.error());
    // Every non-zero status becomes false, so a folder git can't read as a repository gives the
    // same answer as a missing ref.
    return output->success();
}

std::expected<std::string, RepoResolveError> CommandGitProbe::origin_url(const fs::path& repo) const {
    const std::vector<std::string> args{"remote", "get-url", "origin"};
    auto output = run_git(repo, args);
    if (!output) return std::unexpected(output.error());
    // Here a non-zero exit is an error, because there is no address to return; what git wrote to
    // its error output becomes the message.
    if (!output->success())
        return std::unexpected(RepoResolveError{
            RepoResolveError::GitFailed{git_command_label(args), text::trim(text::lossy_utf8(output->err))}});
    // Trimming removes the newline git prints after the address; canonical_git_remote refuses any
    // white space and would otherwise reject it.
    return text::trim(text::lossy_utf8(output->out));
}

std::expected<bool, RepoResolveError> CommandGitProbe::branch_exists(const fs::path& repo,
                                                                     std::string_view branch) const {
    // The full "refs/heads/" name keeps a tag or commit id spelled like the branch from counting
    // as one.
    auto local = run_git_status(
        repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", fmt::format("refs/heads/{}", branch)});
    // Both a failure and a yes are final; only a plain no leads on to the remote-tracking ref.
    if (!local || *local) return local;
    return run_git_status(
        repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", fmt::format("refs/remotes/origin/{}", branch)});
}

std::expected<bool, RepoResolveError> CommandGitProbe::commit_exists(const fs::path& repo,
                                                                     std::string_view sha) const {
    // The doubled braces are fmt escapes, so "abc123" is asked for as "abc123^{commit}". That
    // suffix makes git follow a tag to its commit and fail for a tree or a file's contents. With
    // -e git answers through its exit status.
    return run_git_status(repo, {"cat-file", "-e", "--end-of-options", fmt::format("{}^{{commit}}", sha)});
}

// Removes one suffix at most: "app.git.git" becomes "app.git". Blank input and a bare ".git" give
// none, since no name would be left.
std::optional<std::string> strip_dot_git(std::string_view input) {
    std::string trimmed = text::trim(input);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.ends_with(".git")) {
        trimmed.resize(trimmed.size() - 4);
        if (trimmed.empty()) return std::nullopt;
    }
    return trimmed;
}

// Scheme and user name are left out of the result, which is what makes the different forms
// comparable: "git@Host:Team/app.git" gives host "host" and path "Team/app". The path keeps its
// case, so "team/app" is a different repository.
std::expected<CanonicalRemote, RepoResolveError> canonical_git_remote(std::string_view remote) {
    if (openurl::has_forbidden_argument_char(remote) || openurl::has_white_space(remote))
        return std::unexpected(invalid_remote());

    if (has_url_prefix(remote)) {
        auto parsed = url::parse(remote);
        if (!parsed || !has_real_host(*parsed)) return std::unexpected(invalid_remote());
        // Slashes go first: in "Team/app.git/" the suffix is only at the end once the slash is
        // gone.
        auto path = strip_dot_git(strip_slashes(parsed->pathname()));
        if (!path) return std::unexpected(invalid_remote());
        return CanonicalRemote{text::to_lower_ascii(parsed->hostname()), std::move(*path)};
    }

    // The colon is looked for after the '@', so one in front of it isn't taken for the start of
    // the path.
    std::size_t at = remote.find('@');
    if (at == std::string_view::npos) return std::unexpected(invalid_remote());
    std::string_view rest = remote.substr(at + 1);
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid_remote());
    auto path = strip_dot_git(strip_slashes(rest.substr(colon + 1)));
    if (!path) return std::unexpected(invalid_remote());
    return CanonicalRemote{text::to_lower_ascii(rest.substr(0, colon)), std::move(*path)};
}

// Supplies folder names, not identity, so it checks less than canonical_git_remote: no host and no
// '@' are required. For "git@host:group/sub/app.git" the owner is "sub" and the name "app";
// earlier segments are ignored.
std::optional<RemotePathParts> remote_path_parts(std::string_view remote) {
    std::string path;
    if (has_url_prefix(remote)) {
        auto parsed = url::parse(remote);
        if (!parsed) return std::nullopt;
        path = parsed->pathname();
    } else {
        std::size_t colon = remote.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        path = remote.substr(colon + 1);
    }

    std::vector<std::string_view> pieces;
    // Skipping empty pieces lets doubled or trailing slashes pass without shifting which segment
    // is the owner.
    for (std::string_view piece : text::split(path, '/'))
        if (!piece.empty()) pieces.push_back(piece);
    if (pieces.empty()) return std::nullopt;

    auto name = strip_dot_git(pieces.back());
    if (!name) return std::nullopt;
    RemotePathParts parts{.owner = std::nullopt, .name = std::move(*name)};
    if (pieces.size() >= 2) parts.owner = std::string(pieces[pieces.size() - 2]);
    return parts;
}

// The guesses from the remote come first so that a clone in the usual place is found before the
// rest is probed. They may not exist, and they can turn up again in the listing;
// resolve_repository deals with both. The root itself is not a candidate.
std::vector<fs::path> candidate_paths(const fs::path& root, std::string_view remote) {
    std::vector<fs::path> candidates;
    if (auto parts = remote_path_parts(remote)) {
        if (parts->owner) candidates.push_back(root / *parts->owner / parts->name);
        candidates.push_back(root / parts->name);
    }
    for_each_subfolder(root, [&](const fs::path& child) {
        candidates.push_back(child);
        for_each_subfolder(child, [&](const fs::path& grandchild) { candidates.push_back(grandchild); });
    });
    return candidates;
}

std::expected<RepoResolution, RepoResolveError> resolve_repository(const OpenRequest& request,
                                                                   const RepoResolverConfig& config,
                                                                   const GitProbe& probe) {
    auto wanted = canonical_git_remote(request.repo);
    if (!wanted) return std::unexpected(wanted.error());

    // Nested roots reach the same folder twice; each is looked at once.
    std::set<fs::path> seen;
    for (const fs::path& root : config.clone_roots) {
        for (fs::path& candidate : candidate_paths(root, request.repo)) {
            // Paths are compared as spelled, so a folder reached by a link under another path is
            // still examined separately.
            if (!seen.insert(candidate).second) continue;
            // A worktree's ".git" is a file; only a clone's own folder counts.
            if (!is_dir(candidate / ".git")) continue;
            auto origin = probe.origin_url(candidate);
            // An unreadable or unusable origin means "not this one", so one odd folder doesn't
            // stop the search.
            if (!origin) continue;
            auto found = canonical_git_remote(*origin);
            if (!found || *found != *wanted) continue;

            // From here on the folder is taken as the repository: a missing branch or commit is
            // reported at once, and a second clone further on isn't tried.
            if (request.branch) {
                auto exists = probe.branch_exists(candidate, *request.branch);
                if (!exists) return std::unexpected(exists.error());
                if (!*exists)
                    return std::unexpected(
                        RepoResolveError{RepoResolveError::BranchNotFound{*request.branch, candidate}});
            }
            if (request.sha) {
                auto exists = probe.commit_exists(candidate, *request.sha);
                if (!exists) return std::unexpected(exists.error());
                if (!*exists)
                    return std::unexpected(RepoResolveError{RepoResolveError::CommitNotFound{*request.sha, candidate}});
            }
            // The first match wins, so the order of the roots and of candidate_paths decides
            // between two clones.
            return Local{std::move(candidate)};
        }
    }
    return clone_plan(request, config);
}

std::expected<RepoResolution, RepoResolveError> clone_plan(const OpenRequest& request,
                                                           const RepoResolverConfig& config) {
    // Approval is checked first, so without it the caller hears about that and not about roots.
    if (!config.clone_on_demand) return std::unexpected(RepoResolveError{RepoResolveError::CloneNotApproved{}});
    if (config.clone_roots.empty()) return std::unexpected(RepoResolveError{RepoResolveError::NoCloneRoots{}});
    // Only the first root is considered; if it isn't there, later ones are not used in its place.
    const fs::path& root = config.clone_roots.front();
    if (!is_dir(root)) return std::unexpected(RepoResolveError{RepoResolveError::CloneRootUnavailable{root}});
    auto parts = remote_path_parts(request.repo);
    if (!parts) return std::unexpected(invalid_remote());
    // The remote goes to `git clone` next. Requests built in code skip the link's
    // grammar, so it is held to it here: no shell characters, no option-like pieces.
    if (!openurl::sanitize_repo(request.repo)) return std::unexpected(invalid_remote());

    // This is the path candidate_paths tries first, so a clone made here is found by the first
    // guess next time.
    fs::path target = parts->owner ? root / *parts->owner / parts->name : root / parts->name;
    std::error_code ec;
    // After a search, a target that exists is something the search did not accept, such as a clone
    // of another remote or a plain folder.
    if (fs::exists(target, ec))
        return std::unexpected(RepoResolveError{RepoResolveError::CloneTargetExists{target}});
    // Branch and commit are passed on unchecked, since there is no clone yet to ask.
    return Clone{ClonePlan{.remote = request.repo, .target = std::move(target), .branch = request.branch,
                           .sha = request.sha}};
}

}  // namespace vesparol_launch_core::repo
