/*
 * Runs config::migrate against a temporary home folder and checks what it returns and what it
 * leaves on disk. The tests write a flat top-level config.json, some with a secret and an actions
 * folder beside it, and expect an error, nullopt when there was nothing to move, or the Place that
 * received the workspace settings. The workspace part belongs in workspaces/<id>/config.json
 * afterwards, while apps, env and updates stay in the top file. The result is an optional inside a
 * result, so the ASSERT checks have to come before anything dereferences it.
 */
#include "src/config.hpp"

#include <gtest/gtest.h>

#include "testkit/temp_home.hpp"

namespace config = vesparol_helper::config;
namespace fs = std::filesystem;
using vesparol_testkit::TempHome;

// Having nothing to migrate is a success with no place, not an error. An empty home must also stay
// empty, so migrate may not create a default config.json or a workspaces folder on the way.
TEST(ConfigMigrate, NothingToDo) {
    TempHome home;
    auto none = config::migrate(home.path());
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_TRUE(home.list().empty());

    // None of these holds a usable workspace or helper_id: the keys are absent, the document is
    // null rather than an object, or the workspace is blank after trimming and the helper_id is a
    // number.
    for (const char* content : {R"({"apps": [], "env": {}})", "null", R"({"workspace": "  ", "helper_id": 3})"}) {
        home.write("config.json", content);
        auto result = config::migrate(home.path());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, std::nullopt) << content;
        EXPECT_EQ(*home.read("config.json"), content);  // untouched
    }
}

TEST(ConfigMigrate, MovesTheOldLayoutIntoAPlaceOnce) {
    TempHome home;
    // The spaces around the address are deliberate input: the folder id and the stored workspace
    // below must both come out trimmed.
    home.write("config.json", R"({
      "workspace": " https://a.example.com ", "helper_id": "h1", "name": "Ana's Mac", "mode": "personal",
      "secret_store": "file", "roots": {"Media": "/Volumes/Media"},
      "apps": [{"id": "com.x", "name": "X", "path": "/Applications/X.app"}], "env": {"A": "1"}, "updates": true
    })");
    home.write("secret", "vhh_old");
    home.write("actions/build.py", "print()");
    home.write("status.json", "{}");

    auto moved = config::migrate(home.path());
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(moved->has_value());
    // The first star opens the result and the second the optional, which leaves the Place itself.
    auto place = **moved;
    EXPECT_EQ(place.id(), "a.example.com");

    auto c = place.load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->workspace, "https://a.example.com");
    EXPECT_EQ(c->helper_id, "h1");
    EXPECT_EQ(c->name, "Ana's Mac");
    EXPECT_EQ(c->mode, "personal");
    EXPECT_EQ(c->secret_store, "file");
    // The setting stays empty because the old folder was moved to the place's own actions folder,
    // which is where an empty setting points.
    EXPECT_EQ(c->actions, "");
    EXPECT_EQ(c->roots, (std::map<std::string, std::string>{{"Media", "/Volumes/Media"}}));
    EXPECT_EQ(*home.read("workspaces/a.example.com/secret"), "vhh_old");
    EXPECT_EQ(*home.read("workspaces/a.example.com/actions/build.py"), "print()");
    // With only these two names left at the top level, the old secret, actions and status.json are
    // known to be gone from there.
    EXPECT_EQ(home.list(), (std::vector<std::string>{"config.json", "workspaces"}));
    // The exact text fixes the key order, the two-space indent, the final newline and the defaults
    // filled in for the app: version, args and env were not in the input.
    EXPECT_EQ(*home.read("config.json"),
              "{\n  \"apps\": [\n    {\n      \"id\": \"com.x\",\n      \"name\": \"X\",\n"
              "      \"path\": \"/Applications/X.app\",\n      \"version\": \"\",\n      \"args\": [],\n"
              "      \"env\": {}\n    }\n  ],\n  \"env\": {\n    \"A\": \"1\"\n  },\n  \"updates\": true\n}\n");

    // After the first run the top file has no workspace or helper_id left, so a second run finds
    // no work. Comparing the text shows that the place's file was not changed either.
    std::string place_file = *home.read("workspaces/a.example.com/config.json");
    auto again = config::migrate(home.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, std::nullopt);
    EXPECT_EQ(*home.read("workspaces/a.example.com/config.json"), place_file);
}

// Moving the old actions folder would collide with the one the place already has, so it stays and
// the place's configuration records its full path instead. The secret file stays too, because
// secret_store says keychain and the file is then not the store in use.
TEST(ConfigMigrate, ExistingActionsFolderKeepsTheOldOneWhereItIs) {
    TempHome home;
    home.write("config.json", R"({"workspace": "https://a.example.com", "helper_id": "h1", "secret_store": "keychain"})");
    home.write("secret", "stays: the keychain holds this workspace's secret");
    home.write("actions/old.py", "");
    home.write("workspaces/a.example.com/actions/new.py", "");
    auto moved = config::migrate(home.path());
    ASSERT_TRUE(moved) << moved.error();
    auto c = (*moved)->load();
    EXPECT_EQ(c->actions, (home.path() / "actions").string());
    EXPECT_TRUE(fs::exists(home.path() / "actions/old.py"));
    EXPECT_TRUE(fs::exists(home.path() / "secret"));
    EXPECT_FALSE(fs::exists(home.path() / "workspaces/a.example.com/secret"));
}

// A helper_id alone is enough to start a migration, but without an address there is nothing to
// pair with. The returned place has the fallback id "workspace", no configuration is written for
// it, and the top file is rewritten without the helper_id.
TEST(ConfigMigrate, HelperIdWithoutWorkspaceIsDropped) {
    TempHome home;
    home.write("config.json", R"({"helper_id": "h1", "env": {}})");
    auto moved = config::migrate(home.path());
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(moved->has_value());
    EXPECT_EQ((*moved)->id(), "workspace");
    EXPECT_FALSE(fs::exists(home.path() / "workspaces/workspace/config.json"));
    EXPECT_EQ(*home.read("config.json"), "{\n  \"apps\": [],\n  \"env\": {}\n}\n");
}

// When both files describe the same workspace, the place's own pairing wins: "new" survives and
// "old" is discarded with the rest of the old workspace settings.
TEST(ConfigMigrate, AlreadyPairedPlaceIsKept) {
    TempHome home;
    home.write("workspaces/a.example.com/config.json",
               R"({"workspace": "https://a.example.com", "helper_id": "new", "secret_store": "file"})");
    home.write("config.json", R"({"workspace": "https://a.example.com", "helper_id": "old", "apps": "broken"})");
    auto moved = config::migrate(home.path());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ((*moved)->load()->helper_id, "new");
    // The computer-wide part did not read: the default is written.
    EXPECT_EQ(*home.read("config.json"), "{\n  \"apps\": [],\n  \"env\": {}\n}\n");
}

TEST(ConfigMigrate, Failures) {
    TempHome home;
    home.write("config.json", "{not json");
    auto bad = config::migrate(home.path());
    ASSERT_FALSE(bad);
    // Searching with rfind from position 0 tests for a prefix, so the parser's own wording after
    // the colon is left open.
    EXPECT_EQ(bad.error().rfind((home.path() / "config.json").string() + " is not valid: ", 0), 0u);

    // The top file is readable this time, so migration gets as far as the place's existing
    // configuration. The error must name that second file, and the damaged file must not be taken
    // for an absent one.
    home.write("config.json", R"({"workspace": "https://a.example.com"})");
    home.write("workspaces/a.example.com/config.json", "[");
    auto broken_place = config::migrate(home.path());
    ASSERT_FALSE(broken_place);
    EXPECT_EQ(broken_place.error().rfind((home.path() / "workspaces/a.example.com/config.json").string() +
                                             " is not valid: ",
                                         0),
              0u)
        << broken_place.error();
}
