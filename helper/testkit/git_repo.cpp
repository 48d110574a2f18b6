/*
 * Builds real repositories by running the git program. Each command ends in run_git, which puts
 * fixed options in front, sets the environment and turns a failure into an exception; the member
 * git() first adds the folder with -C. A GitRepo keeps nothing but a path, so several objects may
 * stand for one folder, and head() asks git afresh on each call.
 */
#include "testkit/git_repo.hpp"

#include <fstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/proc.hpp"
#include "common/text.hpp"

extern char** environ;

namespace vesparol_testkit {

namespace fs = std::filesystem;
namespace proc = vesparol_common::proc;

namespace {

// Our environment without any GIT_* variable (a test run from a git hook would otherwise
// aim every command at the outer repository), plus a fixed, isolated configuration.
std::vector<std::string> git_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (!text.starts_with("GIT_")) env.emplace_back(text);
    }
    // Added after the loop, because these names start with GIT_ too and the filter would drop
    // them. With the inherited ones gone, none of them appears twice.
    for (const char* fixed : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0",
                              "GIT_AUTHOR_NAME=Vesparol Test", "GIT_AUTHOR_EMAIL=test@vesparol.invalid",
                              "GIT_COMMITTER_NAME=Vesparol Test", "GIT_COMMITTER_EMAIL=test@vesparol.invalid"})
        env.emplace_back(fixed);
    return env;
}

std::string run_git(const std::vector<std::string>& args) {
    proc::Command command{.program = "git"};
    // Git reads -c only before the subcommand, so these come ahead of the caller's arguments. They
    // also win over the repository's own configuration, which the environment does not shut out.
    command.args = {"-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false", "-c", "core.hooksPath=/dev/null"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = git_environment();
    auto output = proc::run(command);
    // Two separate failures: here git could not be run at all, below it ran and reported an error.
    if (!output) throw std::runtime_error(output.error().text());
    if (!output->success())
        throw std::runtime_error(fmt::format("git {} failed: {}", fmt::join(args, " "), output->err));
    // Git ends its output with a newline; without the trim, head() would return a sha that equals
    // no other.
    return vesparol_common::text::trim(output->out);
}

}  // namespace

std::string GitRepo::run(const std::vector<std::string>& args) { return run_git(args); }

// The folder is not checked here; a wrong one shows up as an exception from the first git command.
GitRepo GitRepo::at(const fs::path& path) { return GitRepo(path); }

std::vector<std::string> GitRepo::environment() { return git_environment(); }

std::string GitRepo::git(const std::vector<std::string>& args) const {
    std::vector<std::string> full{"-C", path_.native()};
    full.insert(full.end(), args.begin(), args.end());
    return run_git(full);
}

GitRepo GitRepo::init(const fs::path& path) {
    fs::create_directories(path);
    // The "--" keeps a path that starts with a dash from being read as an option.
    run_git({"init", "--quiet", "--", path.native()});
    GitRepo repo(path);
    // Until there is a commit HEAD names nothing, and head(), branch() without a start and
    // add_worktree() would fail.
    repo.commit("initial commit");
    return repo;
}

GitRepo GitRepo::clone(const GitRepo& upstream, const fs::path& path) {
    // Only the parent is made here; git creates the clone's own folder.
    fs::create_directories(path.parent_path());
    run_git({"clone", "--quiet", "--", upstream.path().native(), path.native()});
    return GitRepo(path);
}

std::string GitRepo::commit(const std::string& message, const std::string& file, const std::string& content) const {
    {
        // Appends, so a repeated call still changes the file: two commits with the message "a"
        // leave two lines, where overwriting would leave git nothing to commit. Given content is
        // appended as well. The block closes the file before git add reads it.
        std::ofstream out(path_ / file, std::ios::binary | std::ios::app);
        out << (content.empty() ? message + "\n" : content);
        if (!out) throw std::runtime_error("could not write " + (path_ / file).string());
    }
    git({"add", "--", file});
    git({"commit", "--quiet", "-m", message});
    return head();
}

void GitRepo::branch(const std::string& name, const std::optional<std::string>& start) const {
    std::vector<std::string> args{"branch", "--", name};
    if (start) args.push_back(*start);
    git(args);
}

void GitRepo::set_origin(const std::string& url) const {
    std::string existing = git({"remote"});
    bool has_origin = false;
    // Compares whole lines, so a remote called "origin2" does not count. For "origin\nupstream"
    // the first round takes six characters and the second, finding no newline, takes the rest and
    // ends the loop.
    for (std::string_view rest = existing; !rest.empty();) {
        std::size_t end = rest.find('\n');
        if (rest.substr(0, end) == "origin") has_origin = true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // Git refuses to add a remote that exists and to set the URL of one that does not, hence the
    // choice.
    git({"remote", has_origin ? "set-url" : "add", "origin", url});
}

GitRepo GitRepo::add_worktree(const fs::path& path, const std::string& branch) const {
    // With -b git creates the branch, so a name already in use throws.
    git({"worktree", "add", "--quiet", "-b", branch, "--", path.native()});
    return GitRepo(path);
}

std::string GitRepo::head() const { return git({"rev-parse", "HEAD"}); }

std::string GitRepo::web_remote(const std::string& host, const std::string& path) {
    return fmt::format("https://{}/{}.git", host, path);
}

std::string GitRepo::ssh_remote(const std::string& host, const std::string& path, std::optional<int> port) {
    if (port) return fmt::format("ssh://git@{}:{}/{}.git", host, *port, path);
    return fmt::format("ssh://git@{}/{}.git", host, path);
}

// The colon starts the path in this form, which leaves no place for a port; ssh_remote takes one.
std::string GitRepo::scp_remote(const std::string& host, const std::string& path) {
    return fmt::format("git@{}:{}.git", host, path);
}

}  // namespace vesparol_testkit
