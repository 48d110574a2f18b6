/*
 * Pins how a remote is matched to a clone below the configured roots, and what is planned or
 * refused when no clone matches. The fixture tests run real git on clones that are built once for
 * the suite; FakeProbe then stands in for git to count origin queries and to force a failure. The
 * remaining tests mostly call the building blocks of the resolution directly: clone planning,
 * remote comparison, path pieces, suffix removal and candidate folders. Outcomes are largely
 * compared as message text, so the wording and the order of checks are fixed here too.
 */
#include "launch-core/repo.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace repo = vesparol_launch_core::repo;
namespace fs = std::filesystem;
using repo::RepoResolveError;
using vesparol_launch_core::openurl::CodingTool;
using vesparol_launch_core::openurl::OpenRequest;
using vesparol_testkit::GitRepo;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

namespace {

// The tool is fixed, as these tests vary just the remote, the branch and the commit.
OpenRequest request_for(std::string remote, std::optional<std::string> branch = std::nullopt,
                        std::optional<std::string> sha = std::nullopt) {
    return OpenRequest{.tool = CodingTool::claude_code,
                       .repo = std::move(remote),
                       .branch = std::move(branch),
                       .sha = std::move(sha),
                       .prompt_id = std::nullopt};
}

// A planned clone counts as resolved as well, so this suits tests that expect a refusal; use
// local_path where the found folder matters.
std::string message_of(const std::expected<repo::RepoResolution, RepoResolveError>& result) {
    if (result) return "<resolved>";
    return result.error().message();
}

// A refusal and a clone plan become placeholder paths that equal no expected folder, so a failed
// comparison prints what happened instead of reading a value that is not there.
fs::path local_path(const std::expected<repo::RepoResolution, RepoResolveError>& result) {
    if (!result) return fs::path("<error: " + result.error().message() + ">");
    if (const auto* local = std::get_if<repo::Local>(&*result)) return local->path;
    return fs::path("<clone planned>");
}

// Real clones of one upstream repository, each with origin rewritten to one of the three
// remote forms. Built once: every test here only reads them.
struct Clones {
    ScopedEnv isolated_git;  // the probe inherits our environment; keep the machine's git config out
    TempHome home;
    fs::path root(const std::string& name) const { return home.path() / name; }
    // Optional because the repository can be created only after home exists.
    std::optional<GitRepo> upstream;
    std::string main_sha;
    std::string first_sha;
    fs::path web_clone, ssh_clone, scp_clone, other_ssh_clone;
};

// googletest builds a new fixture object for each test, so the costly clones live in a static
// pointer that the suite shares, while the probe is made anew.
class RepoResolutionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto c = std::make_unique<Clones>();
        // Must come before the first git command, since git reads these variables at each start.
        // Pointing the global configuration at /dev/null makes it an empty one.
        c->isolated_git.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
        c->upstream = GitRepo::init(c->root("upstream"));
        // Read before the second commit moves HEAD, so that the two hashes differ.
        c->first_sha = c->upstream->head();
        c->main_sha = c->upstream->commit("second commit");
        // The clones are taken after this, so they know the branch just as origin's
        // remote-tracking branch and have no local one of that name.
        c->upstream->branch("feature/login", c->first_sha);

        // Cloning reads the upstream folder on disk and the origin address is replaced afterwards,
        // so nothing contacts the named host. The remote-tracking branches from the clone stay in
        // place.
        auto clone_with_origin = [&](const fs::path& where, const std::string& origin) {
            GitRepo clone = GitRepo::clone(*c->upstream, where);
            clone.set_origin(origin);
            return clone;
        };
        // Found by scanning two levels down, under a folder that is not the owner's name.
        c->web_clone = c->root("web") / "somewhere" / "web-app";
        // The mixed-case host checks that host names match regardless of letter case.
        clone_with_origin(c->web_clone, "https://GitHub.com/acme/web-app.git");
        // Found as root/owner/name.
        c->ssh_clone = c->root("ssh") / "acme" / "ssh-app";
        clone_with_origin(c->ssh_clone, "ssh://git@github.com:2222/acme/ssh-app.git");
        // Found as root/name.
        c->scp_clone = c->root("scp") / "scp-app";
        clone_with_origin(c->scp_clone, "git@github.com:acme/scp-app.git");
        // A second clone of ssh-app that has a branch the first lacks.
        c->other_ssh_clone = c->root("other") / "acme" / "ssh-app";
        // The branch is added after cloning, so neither the upstream nor the clone in the "ssh"
        // root has it.
        clone_with_origin(c->other_ssh_clone, "git@github.com:acme/ssh-app.git").branch("only-here");

        // Root order: "a" holds unrelated folders, "b" the clone; "a2" a clone two levels down.
        fs::create_directories(c->root("order-a") / "misc" / "notes");
        // A real repository with a different origin: the resolver has to look at it, reject it and
        // go on to the next root.
        GitRepo::init(c->root("order-a") / "misc" / "unrelated").set_origin("git@github.com:acme/else.git");
        clone_with_origin(c->root("order-b") / "acme" / "ord-app", "https://github.com/acme/ord-app");
        clone_with_origin(c->root("order-a2") / "x" / "ord-app", "git@github.com:acme/ord-app.git");

        // A worktree of a clone that lies outside every root; its ".git" is a file.
        GitRepo wt_source = clone_with_origin(c->root("wt-source") / "wt-app", "git@github.com:acme/wt-app.git");
        // The worktree shares its source's configuration and so reports the matching origin. Its
        // ".git" being a file is what must keep it from being chosen.
        wt_source.add_worktree(c->root("wt") / "wt-app", "wt-branch");

        // Serves as the whole PATH in the test where git cannot start.
        fs::create_directories(c->root("empty-bin"));
        // Published as the last step, so the tests never see a half-built set.
        clones_ = std::move(c);
    }
    // Ends the shared state with the suite; otherwise the static pointer would keep it until the
    // process exits.
    static void TearDownTestSuite() { clones_.reset(); }

    // Valid only between SetUpTestSuite and TearDownTestSuite; outside them the pointer is null.
    static const Clones& c() { return *clones_; }

    static std::unique_ptr<Clones> clones_;
    repo::CommandGitProbe git;
};

std::unique_ptr<Clones> RepoResolutionTest::clones_;

TEST_F(RepoResolutionTest, EachRemoteFormFindsClonesWhoseOriginUsesAnother) {
    const repo::RepoResolverConfig config{.clone_roots = {c().root("web"), c().root("ssh"), c().root("scp")},
                                          .clone_on_demand = false};
    for (auto [name, clone] : std::vector<std::pair<std::string, fs::path>>{
             {"web-app", c().web_clone}, {"ssh-app", c().ssh_clone}, {"scp-app", c().scp_clone}}) {
        // The six forms differ in scheme, user, port, host case, ".git" suffix and trailing slash,
        // none of which may affect the match. With three clones that makes 18 lookups.
        for (const std::string& remote : {
                 GitRepo::web_remote("github.com", "acme/" + name),
                 "https://github.com/acme/" + name,
                 GitRepo::ssh_remote("github.com", "acme/" + name),
                 GitRepo::ssh_remote("GITHUB.com", "acme/" + name, 2222),
                 GitRepo::scp_remote("github.com", "acme/" + name),
                 "deploy@github.com:acme/" + name + "/",
             }) {
            EXPECT_EQ(local_path(repo::resolve_repository(request_for(remote), config, git)), clone) << remote;
        }
    }
}

TEST_F(RepoResolutionTest, PathLetterCaseMustMatch) {
    const repo::RepoResolverConfig config{.clone_roots = {c().root("web")}, .clone_on_demand = false};
    // With clone_on_demand off, this message means that no clone matched and the resolver went on
    // to planning. Other tests here read it the same way.
    EXPECT_EQ(message_of(repo::resolve_repository(request_for("https://github.com/ACME/web-app"), config, git)),
              "clone on demand is not approved");
}

TEST_F(RepoResolutionTest, RootOrderDecides) {
    const std::string remote = "git@github.com:acme/ord-app.git";
    // The first root holds nothing that matches, so the search has to continue into the second.
    repo::RepoResolverConfig config{.clone_roots = {c().root("order-a"), c().root("order-b")}};
    EXPECT_EQ(local_path(repo::resolve_repository(request_for(remote), config, git)),
              c().root("order-b") / "acme" / "ord-app");
    // The first root's clone is found just by scanning, while the second root has one at the
    // expected owner/name place. The earlier root still wins.
    config.clone_roots = {c().root("order-a2"), c().root("order-b")};
    EXPECT_EQ(local_path(repo::resolve_repository(request_for(remote), config, git)),
              c().root("order-a2") / "x" / "ord-app");
}

TEST_F(RepoResolutionTest, WorktreeIsNeverChosen) {
    const repo::RepoResolverConfig config{.clone_roots = {c().root("wt")}, .clone_on_demand = false};
    // Without this the test could pass for another reason, for example because the worktree was
    // never made.
    ASSERT_TRUE(fs::is_regular_file(c().root("wt") / "wt-app" / ".git"));
    EXPECT_EQ(message_of(repo::resolve_repository(request_for("git@github.com:acme/wt-app.git"), config, git)),
              "clone on demand is not approved");
}

TEST_F(RepoResolutionTest, BranchAndCommitChecksOfTheMatchedClone) {
    const repo::RepoResolverConfig config{.clone_roots = {c().root("ssh"), c().root("other")}};
    const std::string remote = "https://github.com/acme/ssh-app";

    // Local branch, and a branch that exists only as origin's remote-tracking branch.
    EXPECT_EQ(local_path(repo::resolve_repository(request_for(remote, "main"), config, git)), c().ssh_clone);
    EXPECT_EQ(local_path(repo::resolve_repository(request_for(remote, "feature/login"), config, git)), c().ssh_clone);
    EXPECT_EQ(local_path(repo::resolve_repository(request_for(remote, "main", c().main_sha), config, git)),
              c().ssh_clone);
    // Seven characters of the hash are enough: an abbreviated commit is accepted when git can
    // resolve it.
    EXPECT_EQ(local_path(repo::resolve_repository(request_for(remote, std::nullopt, c().first_sha.substr(0, 7)),
                                                  config, git)),
              c().ssh_clone);

    // The first match decides, even though the clone in the second root has the branch.
    EXPECT_EQ(message_of(repo::resolve_repository(request_for(remote, "only-here"), config, git)),
              "branch only-here was not found in " + c().ssh_clone.string());
    // The branch exists, so the check gets as far as the commit.
    EXPECT_EQ(message_of(repo::resolve_repository(request_for(remote, "main", "deadbeefdeadbeef"), config, git)),
              "commit deadbeefdeadbeef was not found in " + c().ssh_clone.string());
    // The branch is checked before the commit.
    EXPECT_EQ(message_of(repo::resolve_repository(request_for(remote, "nope", "deadbeef"), config, git)),
              "branch nope was not found in " + c().ssh_clone.string());
}

TEST_F(RepoResolutionTest, ProbesRunRealGit) {
    // The probe hands back the address as configured, letter case included and without git's
    // trailing newline; evening out the forms is left to the comparison.
    EXPECT_EQ(git.origin_url(c().web_clone), "https://GitHub.com/acme/web-app.git");
    EXPECT_EQ(git.branch_exists(c().ssh_clone, "main"), true);
    EXPECT_EQ(git.branch_exists(c().ssh_clone, "feature/login"), true);
    // "feature" is merely the leading part of feature/login, and a branch has to match by its full
    // name.
    EXPECT_EQ(git.branch_exists(c().ssh_clone, "feature"), false);
    EXPECT_EQ(git.commit_exists(c().ssh_clone, c().main_sha), true);
    // An absent commit is a normal answer of false, not an error; errors are kept for git itself
    // failing.
    EXPECT_EQ(git.commit_exists(c().ssh_clone, "0123456789abcdef"), false);

    // The upstream was initialised rather than cloned, so it has no origin. The message names the
    // folder as <repo>, not by its path.
    auto no_origin = git.origin_url(c().upstream->path());
    ASSERT_FALSE(no_origin);
    EXPECT_EQ(no_origin.error().message(),
              "git command failed: git -C <repo> remote get-url origin: error: No such remote 'origin'");
}

TEST_F(RepoResolutionTest, GitThatCannotStart) {
    // Set after the clones were built, so they are intact and just the start of git fails.
    ScopedEnv no_git("PATH", c().root("empty-bin").string());
    const std::string label = "git command failed: git -C <repo> ";
    auto origin = git.origin_url(c().web_clone);
    ASSERT_FALSE(origin);
    EXPECT_EQ(origin.error().message(), label + "remote get-url origin: No such file or directory");
    // A git that cannot start must be an error here. Were it false, the caller would report a
    // missing branch that may well exist.
    auto branch = git.branch_exists(c().web_clone, "main");
    ASSERT_FALSE(branch);
    // The label shows that the local branch is asked for first and that the query stops at this
    // failure. The --end-of-options flag keeps a name with a leading dash from being read as an
    // option.
    EXPECT_EQ(branch.error().message(),
              label + "rev-parse --verify --quiet --end-of-options refs/heads/main: No such file or directory");
    auto commit = git.commit_exists(c().web_clone, "abc1234");
    ASSERT_FALSE(commit);
    // The ^{commit} suffix makes git accept the name just when it leads to a commit, so the hash
    // of a file or tree does not pass.
    EXPECT_EQ(commit.error().message(),
              label + "cat-file -e --end-of-options abc1234^{commit}: No such file or directory");
    EXPECT_TRUE(commit.error().is<RepoResolveError::GitFailed>());

    // Every origin query fails and is skipped, so resolution ends in the clone plan.
    repo::RepoResolverConfig config{.clone_roots = {c().root("web")}, .clone_on_demand = false};
    const auto request = request_for("https://github.com/acme/web-app", "main");
    EXPECT_EQ(message_of(repo::resolve_repository(request, config, git)), "clone on demand is not approved");
    config.clone_on_demand = true;
    auto planned = repo::resolve_repository(request, config, git);
    ASSERT_TRUE(planned) << planned.error().message();
    ASSERT_TRUE(std::holds_alternative<repo::Clone>(*planned));
    // The clone lies in web/somewhere/web-app but could not be recognised without git. The plan
    // uses web/acme/web-app, which is free, so nothing blocks it.
    EXPECT_EQ(std::get<repo::Clone>(*planned).plan.target, c().root("web") / "acme" / "web-app");
}

// Answers from a table and counts the questions.
class FakeProbe : public repo::GitProbe {
public:
    // A folder missing from this table answers with GitFailed, the way a repository without an
    // origin does.
    std::map<fs::path, std::string> origins;
    // When set, each branch query fails with this error; when empty, each branch is said to exist.
    std::optional<RepoResolveError> branch_failure;
    // Mutable because the probe interface is const and counting still has to change it.
    mutable std::map<fs::path, int> origin_calls;

    std::expected<std::string, RepoResolveError> origin_url(const fs::path& folder) const override {
        // Counted before the lookup, so queries that fail are included.
        ++origin_calls[folder];
        auto found = origins.find(folder);
        if (found == origins.end())
            return std::unexpected(RepoResolveError{RepoResolveError::GitFailed{"git -C <repo> remote", "none"}});
        return found->second;
    }
    std::expected<bool, RepoResolveError> branch_exists(const fs::path&, std::string_view) const override {
        if (branch_failure) return std::unexpected(*branch_failure);
        return true;
    }
    std::expected<bool, RepoResolveError> commit_exists(const fs::path&, std::string_view) const override {
        return true;
    }
};

TEST(RepoResolutionFake, NestedRootsProbeEachFolderOnce) {
    TempHome home;
    const fs::path inner = home.path() / "nest" / "inner";
    // An empty ".git" folder is enough to make the resolver ask for the origin; the fake supplies
    // the answer, so no real repository is needed.
    fs::create_directories(inner / "x" / ".git");
    fs::create_directories(inner / "y" / ".git");
    FakeProbe probe;
    probe.origins[inner / "x"] = "git@github.com:acme/other.git";
    // The second root lies inside the first, and the third is the first again with a trailing
    // slash. Both x and y are therefore reachable through all three.
    const repo::RepoResolverConfig config{.clone_roots = {home.path() / "nest", inner, home.path() / "nest/"}};
    EXPECT_EQ(message_of(repo::resolve_repository(request_for("git@github.com:acme/app.git"), config, probe)),
              "clone on demand is not approved");
    // One query each, although y's query failed: a failure is remembered too and not tried again.
    // The folder inner is absent from the map because it has no ".git" and is never asked about.
    EXPECT_EQ(probe.origin_calls, (std::map<fs::path, int>{{inner / "x", 1}, {inner / "y", 1}}));
}

TEST(RepoResolutionFake, ProbeFailureOfTheMatchedCloneReachesTheCaller) {
    TempHome home;
    const fs::path clone = home.path() / "acme" / "app";
    fs::create_directories(clone / ".git");
    FakeProbe probe;
    probe.origins[clone] = "git@github.com:acme/app.git";
    // A failing origin query just skips a folder, but once a clone has matched, a failing branch
    // query must surface. Treating it as a mismatch could plan a second clone of a repository that
    // is already there.
    probe.branch_failure = RepoResolveError{RepoResolveError::GitFailed{
        repo::git_command_label({"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/main"}),
        "Resource temporarily unavailable"}};
    const repo::RepoResolverConfig config{.clone_roots = {home.path()}};
    EXPECT_EQ(message_of(repo::resolve_repository(request_for("https://github.com/acme/app", "main"), config, probe)),
              "git command failed: git -C <repo> rev-parse --verify --quiet --end-of-options refs/heads/main: "
              "Resource temporarily unavailable");
    // Without a branch to check, the same clone is simply found.
    EXPECT_EQ(local_path(repo::resolve_repository(request_for("https://github.com/acme/app"), config, probe)), clone);
}

TEST(ClonePlan, RefusalsInCheckOrder) {
    TempHome home;
    const fs::path root = home.path() / "code";
    fs::create_directories(root / "acme" / "taken");
    home.write("a-file", "x");
    struct Case {
        std::string remote;
        repo::RepoResolverConfig config;
        std::string message;
    };
    // Each configuration lists the clone roots and then clone_on_demand. The first case lacks both
    // and is refused for the approval, so that check comes before the one for roots. A missing
    // root ahead of a usable one is refused as well, since the plan does not fall back to the
    // second.
    const std::vector<Case> cases{
        {"git@github.com:acme/app.git", {{}, false}, "clone on demand is not approved"},
        {"git@github.com:acme/app.git", {{root}, false}, "clone on demand is not approved"},
        {"git@github.com:acme/app.git", {{}, true}, "no clone roots are configured"},
        {"git@github.com:acme/app.git", {{home.path() / "missing", root}, true},
         "clone root is unavailable: " + (home.path() / "missing").string()},
        {"git@github.com:acme/app.git", {{home.path() / "a-file"}, true},
         "clone root is unavailable: " + (home.path() / "a-file").string()},
        {"no-colon-here", {{root}, true}, "repository remote is invalid"},
        {"git@github.com:acme/taken.git", {{root}, true},
         "clone target already exists: " + (root / "acme" / "taken").string()},
        // Pieces that git would read as options never reach a clone.
        {"git@github.com:-acme/app.git", {{root}, true}, "repository remote is invalid"},
        {"ssh://-oProxyCommand=x@github.com/acme/app", {{root}, true}, "repository remote is invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of(repo::clone_plan(request_for(c.remote), c.config)), c.message) << c.remote;
    // The message alone would not show the error's type, which callers can tell apart with is<>.
    EXPECT_TRUE(repo::clone_plan(request_for("x@y.z:a/b"), {{}, false}).error().is<RepoResolveError::CloneNotApproved>());
}

TEST(ClonePlan, TargetFollowsTheLastTwoPathPieces) {
    TempHome home;
    const fs::path root = home.path();
    // The link points to a path that does not exist, so following it finds nothing.
    fs::create_symlink(root / "nowhere", root / "dangling");
    struct Case {
        std::string remote;
        fs::path target;
    };
    // Owner and name come from the end of the path: a/b/c.git gives b/c and drops a, while a lone
    // app.git goes directly below the root.
    const std::vector<Case> cases{
        {"git@github.com:app.git", root / "app"},
        {"git@github.com:a/b/c.git", root / "b" / "c"},
        {"https://github.com/acme/app.git", root / "acme" / "app"},
        {"ssh://git@github.com:2222/acme/app/", root / "acme" / "app"},
        // A dangling link does not count as something at the target.
        {"git@github.com:dangling", root / "dangling"},
    };
    // The second root is never created, which does no harm because the target is built from the
    // first.
    const repo::RepoResolverConfig config{.clone_roots = {root, home.path() / "second"}, .clone_on_demand = true};
    for (const auto& c : cases) {
        auto planned = repo::clone_plan(request_for(c.remote, "dev", "abcdef1"), config);
        ASSERT_TRUE(planned) << c.remote << ": " << planned.error().message();
        // The remote goes into the plan exactly as requested, suffix, port and trailing slash
        // included; just the target is derived from it.
        EXPECT_EQ(std::get<repo::Clone>(*planned).plan,
                  (repo::ClonePlan{.remote = c.remote, .target = c.target, .branch = "dev", .sha = "abcdef1"}));
    }
}

TEST(ClonePlan, ExistingFolderThatIsNoCloneBlocksTheTarget) {
    TempHome home;
    // The folder has no ".git", so it cannot match as a clone, yet it occupies the place where the
    // new one would go.
    fs::create_directories(home.path() / "acme" / "app" / "src");
    const repo::RepoResolverConfig config{.clone_roots = {home.path()}, .clone_on_demand = true};
    repo::CommandGitProbe git;
    EXPECT_EQ(message_of(repo::resolve_repository(request_for("https://github.com/acme/app"), config, git)),
              "clone target already exists: " + (home.path() / "acme" / "app").string());
    // An unreadable remote is not refused up front: it matches no clone and fails in planning.
    // With clone_on_demand off, the missing approval would be reported instead.
    EXPECT_EQ(message_of(repo::resolve_repository(request_for("not a remote"), config, git)),
              "repository remote is invalid");
}

TEST(CanonicalRemote, FormsOfOneRepositoryCompareEqual) {
    const repo::CanonicalRemote app{"github.com", "acme/app"};
    // Host and path are kept apart, and just the host is lowercased. The http case loses its user
    // part, port 8080, query and fragment and ends as github.com with acme/app. One ".git" is
    // removed, so app.git.git stays app.git. The user@host:path form may even have an empty host.
    const std::vector<std::pair<std::string, repo::CanonicalRemote>> cases{
        {"https://GitHub.com/acme/app.git", app},
        {"https://github.com/acme/app/", app},
        {"https://github.com/acme/app.git/", app},
        {"http://user:pw@github.com:8080/acme/app?x#y", app},
        {"ssh://git@github.com:2222/acme/app.git", app},
        {"git@GitHub.com:acme/app.git", app},
        {"git@github.com:/acme/app.git/", app},
        {"git@github.com:ACME/App", {"github.com", "ACME/App"}},
        {"https://github.com/acme/app.git.git", {"github.com", "acme/app.git"}},
        {"me@:path", {"", "path"}},
    };
    for (const auto& [remote, expected] : cases) {
        auto canonical = repo::canonical_git_remote(remote);
        ASSERT_TRUE(canonical) << remote;
        EXPECT_EQ(*canonical, expected) << remote;
    }
    // These give no canonical form: an empty path or host, a missing user part or colon, an
    // uppercase scheme, a leading space, and a ";" or "|" in the path.
    for (std::string_view remote : {"https://github.com/", "https://github.com/.git", "git@github.com:.git",
                                    "git@github.com:/", "github.com:acme/app", "git@github.com", "ssh:///acme/app",
                                    "HTTPS://github.com/acme/app", " https://github.com/acme/app",
                                    "https://github.com/acme/app;x", "git@github.com:acme/app|x"}) {
        auto canonical = repo::canonical_git_remote(remote);
        EXPECT_FALSE(canonical) << remote;
    }
}

TEST(RemotePathParts, LastTwoPieces) {
    using Parts = std::optional<repo::RemotePathParts>;
    // This is more lenient than the canonical form: it takes the uppercase scheme that
    // canonical_git_remote refuses. Empty pieces from doubled or trailing slashes are skipped, but
    // a last piece of just ".git" gives no result instead of falling back to acme.
    const std::vector<std::pair<std::string, Parts>> cases{
        {"https://github.com/acme/app.git", repo::RemotePathParts{"acme", "app"}},
        {"https://github.com/app", repo::RemotePathParts{std::nullopt, "app"}},
        {"git@h.io:a/b/c.git", repo::RemotePathParts{"b", "c"}},
        {"git@h.io:app.git", repo::RemotePathParts{std::nullopt, "app"}},
        {"git@h.io:acme//app/", repo::RemotePathParts{"acme", "app"}},
        {"HTTPS://h.io/acme/app", repo::RemotePathParts{"acme", "app"}},
        {"no-colon", std::nullopt},
        {"git@h.io:", std::nullopt},
        {"git@h.io:acme/.git", std::nullopt},
        {"https://h.io/", std::nullopt},
    };
    for (const auto& [remote, expected] : cases) EXPECT_EQ(repo::remote_path_parts(remote), expected) << remote;
}

TEST(StripDotGit, OneSuffixAfterTrimming) {
    // The whitespace has to go first, or the trailing newline would hide the suffix.
    EXPECT_EQ(repo::strip_dot_git(" app.git \n"), "app");
    EXPECT_EQ(repo::strip_dot_git("app.git.git"), "app.git");
    EXPECT_EQ(repo::strip_dot_git("app.GIT"), "app.GIT");
    EXPECT_EQ(repo::strip_dot_git("app"), "app");
    // Nothing is left for a name, so the result is empty rather than an empty string that could
    // end up as a folder name.
    EXPECT_EQ(repo::strip_dot_git(".git"), std::nullopt);
    EXPECT_EQ(repo::strip_dot_git("  "), std::nullopt);
}

TEST(GitCommandLabel, NeverHoldsTheFolder) {
    // Messages built from this label show <repo> in place of the folder, so they read the same
    // wherever the clone lies.
    EXPECT_EQ(repo::git_command_label({}), "git -C <repo>");
    EXPECT_EQ(repo::git_command_label({"remote", "get-url", "origin"}), "git -C <repo> remote get-url origin");
}

TEST(CandidatePaths, NamedFirstThenTwoLevelsEachFollowedByItsChildren) {
    TempHome home;
    const fs::path root = home.path() / "root";
    // "too-deep" sits on the third level below the root and must not be listed.
    fs::create_directories(root / "one" / "inner" / "too-deep");
    fs::create_directories(root / "one" / "second");
    fs::create_directories(root / "two");
    fs::create_directories(home.path() / "elsewhere" / "sub");
    // A link to a folder is scanned like a folder, children included, whereas the broken link and
    // the plain files must be left out.
    fs::create_directory_symlink(home.path() / "elsewhere", root / "link");
    fs::create_symlink(root / "missing", root / "broken");
    home.write("root/file", "x");
    home.write("root/one/file", "x");

    auto candidates = repo::candidate_paths(root, "git@github.com:acme/app.git");
    ASSERT_GE(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], root / "acme" / "app");
    EXPECT_EQ(candidates[1], root / "app");
    // The two named candidates come first and are listed even though neither exists here; the rest
    // is what the scan found.
    const std::vector<fs::path> scanned(candidates.begin() + 2, candidates.end());
    // Compared as a set because the order in which a folder's entries are read is unspecified.
    EXPECT_EQ(std::set<fs::path>(scanned.begin(), scanned.end()),
              (std::set<fs::path>{root / "one", root / "one" / "inner", root / "one" / "second", root / "two",
                                  root / "link", root / "link" / "sub"}));
    // The set would hide duplicates, so the count is checked separately.
    EXPECT_EQ(scanned.size(), 6u);
    fs::path current;
    for (const auto& path : scanned) {
        // A folder directly below the root becomes the current one, and each deeper path must be
        // its child. A child listed before its folder fails, because current would be empty or
        // name another folder.
        if (path.parent_path() == root) current = path;
        else EXPECT_EQ(path.parent_path(), current) << path << " does not follow its own folder";
    }

    EXPECT_EQ(repo::candidate_paths(root, "git@github.com:app.git").front(), root / "app");
    // No name can be taken from this remote, so the six scanned folders are all that remain.
    EXPECT_EQ(repo::candidate_paths(root, "nothing").size(), 6u);
    // A root that cannot be read adds no scanned folders and raises no error; the named candidates
    // are still returned.
    EXPECT_EQ(repo::candidate_paths(home.path() / "missing", "git@github.com:acme/app.git"),
              (std::vector<fs::path>{home.path() / "missing" / "acme" / "app", home.path() / "missing" / "app"}));
}

}  // namespace
