#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "launch-core/openurl.hpp"

// Finding the local clone of an open-link's repository among the folders that hold
// repositories, or planning where a new clone would go. Resolution only reads: it lists
// folders and runs read-only git commands; nothing here clones.
namespace vesparol_launch_core::repo {

using openurl::OpenRequest;

struct RepoResolverConfig {
    // Searched in this order; a planned clone goes into the first one.
    std::vector<std::filesystem::path> clone_roots{};
    bool clone_on_demand = false;
};

struct ClonePlan {
    std::string remote;  // the request's repo, unchanged
    std::filesystem::path target;  // does not exist yet
    std::optional<std::string> branch{};
    std::optional<std::string> sha{};

    friend bool operator==(const ClonePlan&, const ClonePlan&) = default;
};

struct Local {
    std::filesystem::path path;
    friend bool operator==(const Local&, const Local&) = default;
};
struct Clone {
    ClonePlan plan;
    friend bool operator==(const Clone&, const Clone&) = default;
};
using RepoResolution = std::variant<Local, Clone>;

// A remote in comparable form: web, ssh and copy forms of one repository are equal.
struct CanonicalRemote {
    std::string host;  // ASCII lower-cased
    std::string path;  // case kept, no surrounding slashes, no final ".git"
    friend bool operator==(const CanonicalRemote&, const CanonicalRemote&) = default;
};

struct RemotePathParts {
    std::optional<std::string> owner;  // the segment before the last
    std::string name;                  // the last segment without a final ".git"
    friend bool operator==(const RemotePathParts&, const RemotePathParts&) = default;
};

struct RepoResolveError {
    struct InvalidRemote {};
    struct NoCloneRoots {};
    struct CloneRootUnavailable {
        std::filesystem::path root;
    };
    struct CloneNotApproved {};
    struct CloneTargetExists {
        std::filesystem::path target;
    };
    struct BranchNotFound {
        std::string branch;
        std::filesystem::path repo;
    };
    struct CommitNotFound {
        std::string sha;
        std::filesystem::path repo;
    };
    struct GitFailed {
        std::string label;  // git_command_label of the arguments; never holds the folder
        std::string message;
    };

    std::variant<InvalidRemote, NoCloneRoots, CloneRootUnavailable, CloneNotApproved, CloneTargetExists,
                 BranchNotFound, CommitNotFound, GitFailed>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    std::string message() const;
};

// Questions resolution asks of a repository folder. Resolution goes through this
// interface so that tests and other callers can stand in for git.
class GitProbe {
public:
    virtual ~GitProbe() = default;
    virtual std::expected<std::string, RepoResolveError> origin_url(const std::filesystem::path& repo) const = 0;
    // True when the branch exists locally or as a remote-tracking branch of origin.
    virtual std::expected<bool, RepoResolveError> branch_exists(const std::filesystem::path& repo,
                                                                std::string_view branch) const = 0;
    virtual std::expected<bool, RepoResolveError> commit_exists(const std::filesystem::path& repo,
                                                                std::string_view sha) const = 0;
};

// Runs the `git` found on the search path, with our environment, /dev/null as input and
// no time limit. Every argument goes as argv; refs come after "--end-of-options".
class CommandGitProbe final : public GitProbe {
public:
    std::expected<std::string, RepoResolveError> origin_url(const std::filesystem::path& repo) const override;
    std::expected<bool, RepoResolveError> branch_exists(const std::filesystem::path& repo,
                                                        std::string_view branch) const override;
    std::expected<bool, RepoResolveError> commit_exists(const std::filesystem::path& repo,
                                                        std::string_view sha) const override;
};

// Whether `git -C repo args...` exited with status 0; GitFailed only when git could not start.
std::expected<bool, RepoResolveError> run_git_status(const std::filesystem::path& repo,
                                                     const std::vector<std::string>& args);
// "git -C <repo> " followed by the arguments: the folder itself never appears.
std::string git_command_label(const std::vector<std::string>& args);

std::expected<RepoResolution, RepoResolveError> resolve_repository(const OpenRequest& request,
                                                                   const RepoResolverConfig& config,
                                                                   const GitProbe& probe);
std::expected<RepoResolution, RepoResolveError> clone_plan(const OpenRequest& request,
                                                           const RepoResolverConfig& config);

std::expected<CanonicalRemote, RepoResolveError> canonical_git_remote(std::string_view remote);
std::optional<RemotePathParts> remote_path_parts(std::string_view remote);
std::optional<std::string> strip_dot_git(std::string_view text);
// root/owner/name, root/name, then every folder one level down, each followed at once by
// the folders one level inside it.
std::vector<std::filesystem::path> candidate_paths(const std::filesystem::path& root, std::string_view remote);

}  // namespace vesparol_launch_core::repo
