/*
 * Exercises how workspace and computer-wide settings are stored as JSON, using a temporary home
 * for every test so that real files are written and read. Workspace settings go through a Place,
 * which loads, saves and changes workspaces/<host>/config.json, while load_computer and
 * save_computer work on config.json directly under the home. Failures come back as text inside the
 * result, so the tests check both success and how the message begins. Expected files are compared
 * byte for byte, which makes key order, indentation and the final newline part of the contract.
 */
#include "src/config.hpp"

#include <gtest/gtest.h>

#include "testkit/temp_home.hpp"

namespace config = vesparol_helper::config;
namespace fs = std::filesystem;
using vesparol_testkit::TempHome;

namespace {
config::Place place_in(const TempHome& home) { return config::Place::of(home.path(), "https://a.example.com"); }
}  // namespace

TEST(ConfigFile, MissingFileIsTheEmptyConfiguration) {
    TempHome home;
    auto loaded = place_in(home).load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, config::Config{});
    EXPECT_FALSE(loaded->shared());
    // Loading must leave the disk alone; a load that created the folder would make an unpaired
    // workspace look present.
    EXPECT_FALSE(fs::exists(place_in(home).dir));
}

TEST(ConfigFile, WrittenByteExact) {
    TempHome home;
    auto place = place_in(home);
    config::Config c;
    c.workspace = "https://a.example.com";
    c.secret_store = "keychain";
    ASSERT_TRUE(place.save(c));
    // The four keys shown are written even when empty, while mode, actions and roots are left out
    // until they hold something.
    EXPECT_EQ(*home.read("workspaces/a.example.com/config.json"),
              "{\n  \"workspace\": \"https://a.example.com\",\n  \"helper_id\": \"\",\n  \"name\": \"\",\n"
              "  \"secret_store\": \"keychain\"\n}\n");

    c.helper_id = "h1";
    c.name = "Ana's Mac";
    c.mode = "shared";
    c.secret_store = "";
    c.actions = "/opt/actions";
    // Given out of order on purpose: the file must list Alpha, beta, zeta, so equal settings give
    // equal bytes. The empty path of beta has to survive as well.
    c.roots = {{"zeta", "/z"}, {"Alpha", "/a"}, {"beta", ""}};
    ASSERT_TRUE(place.save(c));
    EXPECT_EQ(*home.read("workspaces/a.example.com/config.json"),
              "{\n  \"workspace\": \"https://a.example.com\",\n  \"helper_id\": \"h1\",\n  \"name\": \"Ana's Mac\",\n"
              "  \"mode\": \"shared\",\n  \"secret_store\": \"\",\n  \"actions\": \"/opt/actions\",\n"
              "  \"roots\": {\n    \"Alpha\": \"/a\",\n    \"beta\": \"\",\n    \"zeta\": \"/z\"\n  }\n}\n");
    auto back = place.load();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
    EXPECT_TRUE(back->shared());
}

TEST(ConfigFile, ComputerWrittenByteExact) {
    TempHome home;
    ASSERT_TRUE(config::save_computer(home.path(), config::Computer{}));
    // An empty computer still writes apps and env; the other keys appear only once set.
    EXPECT_EQ(*home.read("config.json"), "{\n  \"apps\": [],\n  \"env\": {}\n}\n");

    config::Computer c;
    c.apps.push_back(config::ConfiguredApp{"com.x", "X", "/Applications/X.app", "", {}, {}});
    c.hidden_apps = {"com.y"};
    c.env = {{"B", "2"}, {"A", "1"}};
    c.python = {"/usr/bin/python3", "-u"};
    c.interpreters = {{"node", {"/usr/bin/node"}}};
    // False differs from unset here: it must reach the file as "updates": false, whereas an unset
    // value leaves the key out.
    c.updates = false;
    ASSERT_TRUE(config::save_computer(home.path(), c));
    EXPECT_EQ(*home.read("config.json"),
              "{\n  \"apps\": [\n    {\n      \"id\": \"com.x\",\n      \"name\": \"X\",\n"
              "      \"path\": \"/Applications/X.app\",\n      \"version\": \"\",\n      \"args\": [],\n"
              "      \"env\": {}\n    }\n  ],\n  \"hidden_apps\": [\n    \"com.y\"\n  ],\n"
              "  \"env\": {\n    \"A\": \"1\",\n    \"B\": \"2\"\n  },\n  \"python\": [\n    \"/usr/bin/python3\",\n"
              "    \"-u\"\n  ],\n  \"interpreters\": {\n    \"node\": [\n      \"/usr/bin/node\"\n    ]\n  },\n"
              "  \"updates\": false\n}\n");
    auto back = config::load_computer(home.path());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
}

// A broken file has to be an error and not fall back to defaults, because only a missing file
// counts as empty. Each case pairs the content with a fragment the message must contain, mostly
// the offending key, so a user can find the mistake.
TEST(ConfigFile, StrictReadingRefusesBrokenFiles) {
    struct Case {
        const char* content;
        const char* message_part;
    } place_cases[] = {
        {"", "parse error"},
        {R"({"name": "a", "name": "b"})", "\"name\""},
        {R"({"workspace": null})", "workspace"},
        {R"({"workspace": 1})", "workspace"},
        {R"({"roots": {"a": 1}})", "roots"},
        {R"({"workspace": "x"} trailing)", "parse error"},
        {R"(["x"])", "expected"},
    };
    TempHome home;
    auto place = place_in(home);
    fs::path file = place.dir / "config.json";
    for (const auto& c : place_cases) {
        home.write("workspaces/a.example.com/config.json", c.content);
        auto loaded = place.load();
        ASSERT_FALSE(loaded) << c.content;
        // Searching backwards from position 0 can only match at the start, so this checks that the
        // message begins with the full file path.
        EXPECT_EQ(loaded.error().rfind(file.string() + " is not valid: ", 0), 0u) << loaded.error();
        EXPECT_NE(loaded.error().find(c.message_part), std::string::npos) << loaded.error();
    }

    // Here the required app fields and the value kinds matter: env given as [] is refused although
    // it is empty, since an object is expected.
    Case computer_cases[] = {
        {R"({"apps": [{"id": "a", "name": "A"}]})", "path"},
        {R"({"apps": [{"name": "A", "path": "/p"}]})", "id"},
        {R"({"updates": "yes"})", "updates"},
        {R"({"env": [], "apps": []})", "env"},
    };
    for (const auto& c : computer_cases) {
        home.write("config.json", c.content);
        auto loaded = config::load_computer(home.path());
        ASSERT_FALSE(loaded) << c.content;
        EXPECT_EQ(loaded.error().rfind((home.path() / "config.json").string() + " is not valid: ", 0), 0u);
        EXPECT_NE(loaded.error().find(c.message_part), std::string::npos) << loaded.error();
    }

    // The byte 0xff never occurs in UTF-8. This is reported as "could not read", unlike the syntax
    // and type errors above, which say "is not valid".
    home.write("config.json", std::string("{\"apps\": [], \"env\": {\"A\": \"\xff\"}}"));
    auto bad_utf8 = config::load_computer(home.path());
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().rfind("could not read " + (home.path() / "config.json").string() + ": ", 0), 0u);

    // A folder in the file's place exists but cannot be read, so it must not be mistaken for a
    // missing file.
    fs::create_directories(home.path() / "dir-home" / "config.json");
    auto folder = config::load_computer(home.path() / "dir-home");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().rfind("could not read ", 0), 0u) << folder.error();
}

TEST(ConfigFile, UnknownKeysLoadAndAreDroppedByTheNextSave) {
    TempHome home;
    // A null for updates loads as unset, unlike the null workspace refused above. The unknown key
    // future is tolerated on load but not kept, so saving after a load loses it.
    home.write("config.json", R"({"future": {"x": 1}, "updates": null, "env": {"A": "1"}})");
    auto loaded = config::load_computer(home.path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->updates, std::nullopt);
    ASSERT_TRUE(config::save_computer(home.path(), *loaded));
    EXPECT_EQ(*home.read("config.json"), "{\n  \"apps\": [],\n  \"env\": {\n    \"A\": \"1\"\n  }\n}\n");
}

TEST(ConfigFile, FailedRenameKeepsWhatStoodThereAndNoTemporary) {
    TempHome home;
    auto place = place_in(home);
    // A non-empty folder named config.json: the temporary is written, the rename refuses.
    home.write("workspaces/a.example.com/config.json/keep", "x");
    config::Config c;
    c.workspace = "https://a.example.com";
    auto saved = place.save(c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("could not write " + (place.dir / "config.json").string() + ": ", 0), 0u)
        << saved.error();
    // The listing shows that the temporary was removed after the failed rename, and the next check
    // that the old content survived.
    EXPECT_EQ(home.list("workspaces/a.example.com"), std::vector<std::string>{"config.json"});
    EXPECT_EQ(*home.read("workspaces/a.example.com/config.json/keep"), "x");
}

TEST(ConfigFile, CannotCreateTheFolder) {
    TempHome home;
    home.write("blocker", "a file where a folder should be");
    // Built directly instead of through place_in so that its folder lies below a regular file,
    // where no directory can be created.
    config::Place place{home.path(), home.path() / "blocker" / "sub"};
    auto saved = place.save(config::Config{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("could not create " + place.dir.string() + ": ", 0), 0u) << saved.error();
}

// The watcher's rename of the computer: loaded, checked and saved while an unpairing may
// empty the file. What the unpairing wrote stays; a removed file is not made again.
TEST(ConfigFile, AChangeIsSavedOnlyOverWhatItRead) {
    TempHome home;
    auto place = place_in(home);
    config::Config paired;
    paired.workspace = "https://a.example.com";
    paired.helper_id = "h1";
    paired.name = "Old";
    paired.secret_store = "file";
    ASSERT_TRUE(place.save(paired));

    // The callback edits the loaded settings in place, and its return value decides whether they
    // are saved. The result then has three outcomes: true for saved, false for nothing written, or
    // an error.
    auto renamed = place.change([](config::Config& c) {
        c.name = "New";
        return true;
    });
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_TRUE(*renamed);
    EXPECT_EQ(place.load()->name, "New");

    auto declined = place.change([](config::Config&) { return false; });
    ASSERT_TRUE(declined.has_value());
    EXPECT_FALSE(*declined);

    config::Config unpaired;
    unpaired.workspace = paired.workspace;
    // Saving from inside the callback reproduces the race on one thread, with no timing involved.
    // It also means change must not hold a lock that save waits for, or this test would hang.
    auto raced = place.change([&](config::Config& c) {
        EXPECT_TRUE(place.save(unpaired));  // the unpairing, between the read and the save
        c.name = "Newer";
        return true;
    });
    ASSERT_TRUE(raced.has_value()) << raced.error();
    // Losing the race is an ordinary false, not an error, and the edit to "Newer" is dropped whole
    // rather than merged.
    EXPECT_FALSE(*raced);
    EXPECT_EQ(place.load().value(), unpaired);

    fs::remove_all(place.dir);
    auto gone = place.change([](config::Config& c) {
        // Setting a field makes the result differ from the empty configuration, so a change that
        // saved regardless would recreate the folder and fail the last check.
        c.helper_id = "h1";
        return true;
    });
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(*gone);
    EXPECT_FALSE(fs::exists(place.dir));
}
