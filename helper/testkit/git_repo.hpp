#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesparol_testkit {

// A real git repository in a folder the test owns (a TempHome, usually). Every git run
// here ignores the machine's system and global git configuration and carries a fixed
// identity, so fixtures look the same on a fresh machine and on a developer's. Failures
// throw std::runtime_error with git's own message.
class GitRepo {
public:
    // A new repository at `path` (created when missing) on branch "main" with one commit.
    static GitRepo init(const std::filesystem::path& path);
    // A clone of `upstream` at `path`: its branches become remote-tracking branches of
    // origin, and origin is upstream's folder until `set_origin` names another.
    static GitRepo clone(const GitRepo& upstream, const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }

    // Runs `git -C <path> args...`; returns standard output with surrounding white space removed.
    std::string git(const std::vector<std::string>& args) const;
    // Writes `file` (relative to the repository) and commits it; returns the new commit's sha.
    std::string commit(const std::string& message, const std::string& file = "README.md",
                       const std::string& content = "") const;
    // A branch at the current commit (or at `start`), without switching to it.
    void branch(const std::string& name, const std::optional<std::string>& start = std::nullopt) const;
    // Adds origin, or points it at another URL. No network is touched.
    void set_origin(const std::string& url) const;
    // A linked worktree of this repository at `path` (its ".git" is a file) on a new branch.
    GitRepo add_worktree(const std::filesystem::path& path, const std::string& branch) const;
    std::string head() const;

    // The three ways a remote is written, for `host` and a repository path such as "acme/app":
    // "https://{host}/{path}.git", "ssh://git@{host}[:port]/{path}.git" and "git@{host}:{path}.git".
    static std::string web_remote(const std::string& host, const std::string& path);
    static std::string ssh_remote(const std::string& host, const std::string& path,
                                  std::optional<int> port = std::nullopt);
    static std::string scp_remote(const std::string& host, const std::string& path);

    // Runs git outside any repository (as `git args...`) with the same isolation.
    static std::string run(const std::vector<std::string>& args);

    // An existing repository or worktree folder, made by other code (a worktree that the
    // code under test created, say).
    static GitRepo at(const std::filesystem::path& path);
    // The environment every git run here gets (ours without GIT_*, plus the fixed
    // configuration and identity), for programs that run git themselves, such as scripts.
    static std::vector<std::string> environment();

private:
    explicit GitRepo(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace vesparol_testkit
