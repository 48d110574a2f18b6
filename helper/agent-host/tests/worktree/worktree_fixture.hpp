#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent-host/src/worktree/worktree.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_agent_host_tests {

// A repository at <tmp>/src/app on branch main, whose worktrees go to <tmp>/src/app.worktrees.
// The code under test runs git with our environment, so the machine's git configuration is
// kept out for the whole test.
class WorktreeFixture : public ::testing::Test {
protected:
    vesparol_testkit::ScopedEnv isolated_git{};
    vesparol_testkit::TempHome home;
    std::filesystem::path root;
    std::filesystem::path main_path;
    std::filesystem::path worktrees;
    vesparol_testkit::GitRepo app;

    WorktreeFixture() : root(std::filesystem::canonical(home.path())), main_path(root / "src" / "app"),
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

private:
    static vesparol_testkit::GitRepo init(const std::filesystem::path& at, vesparol_testkit::ScopedEnv& env) {
        env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
        return vesparol_testkit::GitRepo::init(at);
    }
};

}  // namespace vesparol_agent_host_tests
