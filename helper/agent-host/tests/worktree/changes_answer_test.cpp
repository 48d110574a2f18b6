#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/worktree/changes.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace changes = vesparol_agent_host::agent::changes;
namespace fs = std::filesystem;
using changes::Json;
using vesparol_testkit::GitRepo;
using vesparol_testkit::TempHome;

namespace {

class ChangesAnswer : public ::testing::Test {
protected:
    TempHome home;
    GitRepo app = GitRepo::init(home.path() / "app");
};

}  // namespace

TEST_F(ChangesAnswer, NothingToLookIn) {
    EXPECT_EQ(changes::answer({}, {"ABC-1"}, {}), Json::parse(R"({"status":"no_folder"})"));
    // Places outside any repository lead nowhere either.
    EXPECT_EQ(changes::answer({}, {"ABC-1"}, {(home.path() / "nowhere").native(), "relative/path"}),
              Json::parse(R"({"status":"no_folder"})"));
}

TEST_F(ChangesAnswer, ReasonsForNoChanges) {
    // Only a place, in a repository without the task's changes: "none" names the repository.
    EXPECT_EQ(changes::answer({}, {"ABC-1"}, {(app.path() / "src" / "gone.c").native()}),
              (Json{{"status", "none"}, {"message", app.path().native()}}));

    // Folders outside repositories: the first one that exists.
    fs::create_directories(home.path() / "plain");
    EXPECT_EQ(changes::answer({home.path() / "missing", home.path() / "plain"}, {"ABC-1"}, {}),
              (Json{{"status", "not_git"}, {"message", (home.path() / "plain").native()}}));

    // A repository without any commit is a repository: "none", not "not_git".
    GitRepo::run({"init", "-q", (home.path() / "empty").native()});
    EXPECT_EQ(changes::answer({home.path() / "empty"}, {"ABC-1"}, {}),
              (Json{{"status", "none"}, {"message", (home.path() / "empty").native()}}));
}

TEST_F(ChangesAnswer, PlaceOfAVanishedTaskWorktree) {
    auto place = changes::place_repo(home.path() / "app.worktrees" / "abc-12" / "src" / "main.c");
    ASSERT_TRUE(place);
    EXPECT_EQ(place->folder, home.path() / "app");
    EXPECT_EQ(place->name, "abc-12");

    auto checkout = changes::place_repo(app.path());
    ASSERT_TRUE(checkout);
    EXPECT_EQ(checkout->folder, app.path());
    EXPECT_EQ(checkout->name, "main");
    EXPECT_FALSE(changes::place_repo("app/relative"));
}

TEST_F(ChangesAnswer, KeysReadFromFoldersAndNoSecondPassForThem) {
    // Nothing under abc-12-login, but the key read from it, ABC-12, names a branch.
    std::string base = app.head();
    app.branch("feature/abc-12");
    std::string vanished = (home.path() / "app.worktrees" / "abc-12-login" / "x").native();
    auto reply = changes::answer({}, {}, {vanished});
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["changes"]["branch"], "feature/abc-12");
    EXPECT_EQ(reply["changes"]["base_sha"], base);

    // A base commit that names ABC-12 is found only for a key the request itself gave.
    app.git({"branch", "-D", "feature/abc-12"});
    app.commit("ABC-12 login", "login.c", "x\n");
    EXPECT_EQ(changes::answer({}, {}, {vanished})["status"], "none");
    auto asked = changes::answer({}, {"ABC-12"}, {vanished});
    EXPECT_EQ(asked["changes"]["source"], "commits");

    // A folder on the base branch adds no key.
    EXPECT_EQ(changes::answer({app.path()}, {}, {})["status"], "none");
}

TEST_F(ChangesAnswer, OnlyTwelvePlacesAreLookedAt) {
    std::vector<std::string> places(12, (home.path() / "nowhere").native());
    places.push_back(app.path().native());
    EXPECT_EQ(changes::answer({}, {"ABC-1"}, places), Json::parse(R"({"status":"no_folder"})"));
    places[11] = app.path().native();
    EXPECT_EQ(changes::answer({}, {"ABC-1"}, places)["status"], "none");
}

TEST_F(ChangesAnswer, FailuresArriveCutTo400Characters) {
    app.branch("abc-4");
    app.git({"config", "diff.renames", std::string(1000, 'x')});
    auto reply = changes::answer({app.path()}, {"ABC-4"}, {});
    EXPECT_EQ(reply["status"], "failed");
    std::string message = reply["message"];
    EXPECT_EQ(message.size(), 400u);
    EXPECT_TRUE(message.starts_with("git diff --no-color ")) << message;
}

TEST_F(ChangesAnswer, EveryRepositoryIsTriedForAKeyBeforeTheNextKey) {
    GitRepo other = GitRepo::init(home.path() / "other");
    app.branch("abc-2");    // the second key, in the first repository
    other.branch("abc-1");  // the first key, in the second repository
    auto reply = changes::answer({app.path(), other.path()}, {"abc-1", "abc-2"}, {});
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["changes"]["branch"], "abc-1");
    EXPECT_EQ(reply["changes"]["base_sha"], other.head());
}
