#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent-host/src/worktree/worktree.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_agent_host_tests {

// A repository at <tmp>/src/app on branch main, whose worktrees go to <tmp>/src/app.worktrees.
// The code under test runs git with our environment, so the machine's git configuration is
// kept out for as long as this lives.
struct TaskRepo {
    vesparol_testkit::ScopedEnv isolated_git{};
    vesparol_testkit::TempHome home;
    std::filesystem::path root;
    std::filesystem::path main_path;
    std::filesystem::path worktrees;
    vesparol_testkit::GitRepo app;

    TaskRepo() : root(std::filesystem::canonical(home.path())), main_path(root / "src" / "app"),
                        worktrees(root / "src" / "app.worktrees"), app(init(main_path, isolated_git)) {}

    std::filesystem::path common() const { return main_path / ".git"; }
    std::filesystem::path landed(const std::string& leaf) const { return common() / "vesparol" / "landed" / leaf; }
    std::filesystem::path history(const std::string& leaf) const { return common() / "vesparol" / "history" / leaf; }

    // ensure() that must succeed.
    vesparol_agent_host::agent::worktree::TaskWorktree task(const std::string& key, const std::string& branch) {
        auto made = vesparol_agent_host::agent::worktree::ensure(main_path, key, branch);
        if (!made) throw std::runtime_error(made.error());
        return *made;
    }

    std::size_t worktree_count() const {
        auto listed = vesparol_agent_host::agent::worktree::worktrees(main_path);
        return listed ? listed->size() : 0;
    }

    // A task worktree with one commit, fast-forwarded onto main and recorded as the landing
    // script records it.
    std::filesystem::path landed_task(const std::string& branch) {
        const std::string leaf = vesparol_agent_host::agent::worktree::leaf_of(branch);
        auto t = task("", branch);
        std::string before = app.head();
        std::string tip = vesparol_testkit::GitRepo::at(t.path).commit(branch + " work", leaf + ".txt");
        app.git({"merge", "--ff-only", "--quiet", tip});
        std::filesystem::create_directories(common() / "vesparol" / "landed");
        std::filesystem::create_directories(common() / "vesparol" / "history");
        std::ofstream(landed(leaf), std::ios::binary | std::ios::trunc) << tip << "\n";
        std::ofstream(history(leaf), std::ios::binary | std::ios::trunc) << before << " " << tip << "\n";
        return t.path;
    }

private:
    static vesparol_testkit::GitRepo init(const std::filesystem::path& at, vesparol_testkit::ScopedEnv& env) {
        env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
        return vesparol_testkit::GitRepo::init(at);
    }
};

class WorktreeFixture : public ::testing::Test, public TaskRepo {};

}  // namespace vesparol_agent_host_tests
