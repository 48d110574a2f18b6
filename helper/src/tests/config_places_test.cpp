/*
 * Checks how a workspace address typed by a person becomes a stored address, a folder name and
 * finally a chosen pairing. normalise_workspace and folder_name are tested as pure tables; places,
 * paired, unloadable and find are then run over folders written to a temporary home. A place
 * counts as paired when its configuration loads and has a helper_id, and find picks among those.
 * The remaining tests cover where the home folder, the actions folder and the desktop app's
 * address are looked up.
 */
#include "src/config.hpp"

#include <gtest/gtest.h>

#include "testkit/temp_home.hpp"

namespace config = vesparol_helper::config;
namespace fs = std::filesystem;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

namespace {

// Writes a place's configuration through Place::save, so the folder name is derived from the
// address as in real use. An empty helper_id produces a pending place. The ASSERT leaves only this
// function when it fails; the calling test carries on.
void pair_place(const TempHome& home, const std::string& workspace, const std::string& helper_id) {
    config::Config c;
    c.workspace = workspace;
    c.helper_id = helper_id;
    c.secret_store = "file";
    ASSERT_TRUE(config::Place::of(home.path(), workspace).save(c));
}

}  // namespace

// A variable that is set but empty is still taken as the answer and gives an empty path. Only an
// unset one leads on to HOME, and from there to the user database.
TEST(ConfigHome, EnvironmentTakenVerbatimElseApplicationSupport) {
    {
        ScopedEnv env("VESPAROL_HELPER_HOME", "/tmp/somewhere");
        EXPECT_EQ(config::home(), fs::path("/tmp/somewhere"));
    }
    {
        ScopedEnv env("VESPAROL_HELPER_HOME", "");
        EXPECT_EQ(config::home(), fs::path(""));
    }
    ScopedEnv env("VESPAROL_HELPER_HOME", std::nullopt);
    env.set("HOME", "/Users/ana");
    EXPECT_EQ(config::home(), fs::path("/Users/ana/Library/Application Support/vesparol-helper"));
    // An empty HOME falls back to the user database, never to "/Library/...".
    env.set("HOME", "");
    EXPECT_NE(config::home(), fs::path("/Library/Application Support/vesparol-helper"));
    // Only the last component is compared, since the folder found through the user database
    // differs between machines.
    EXPECT_EQ(config::home().filename(), "vesparol-helper");
}

// The name keeps the host in lower case, drops a default port and joins another port with a
// hyphen. Characters that do not fit become one hyphen each, counted by character and not by byte:
// in "café bar" the two-byte é and the space give "caf--bar". Dots and hyphens at the ends are
// cut, and if nothing is left the name is "workspace".
TEST(ConfigFolderName, Table) {
    // The literals containing \xbc are split in two because a hex escape takes as many hex digits
    // as follow; joined up, the c of "cher" would become part of the escape.
    struct Case {
        const char* address;
        const char* name;
    } cases[] = {
        {"https://Team.Example.COM/some/path", "team.example.com"},
        {"Team.Example.com", "team.example.com"},
        {"localhost:8090", "workspace"},
        {"http://localhost:8090", "localhost-8090"},
        {"https://team.example.com:443", "team.example.com"},
        {"https://team.example.com:8443", "team.example.com-8443"},
        {"http://[::1]:8090", "1-8090"},
        {"my_team", "my-team"},
        {"...", "workspace"},
        {"", "workspace"},
        {"http://team.example.com", "team.example.com"},
        {"https://b\xc3\xbc""cher.example", "xn--bcher-kva.example"},
        {"caf\xc3\xa9 bar", "caf--bar"},
        {"-.-a.b-.-", "a.b"},
    };
    for (const auto& c : cases) EXPECT_EQ(config::folder_name(c.address), c.name) << c.address;
}

TEST(ConfigNormalise, Table) {
    struct Case {
        const char* typed;
        const char* address;  // nullptr: fails with "{typed} is not a web address"
    } cases[] = {
        {"  localhost:8090  ", "http://localhost:8090"},
        {"localhost", "http://localhost"},
        {"127.0.0.1", "http://127.0.0.1"},
        {"127.0.0.1:8090/x", "http://127.0.0.1:8090"},
        // a look-alike of the loopback name is an ordinary host: https
        {"localhost.example.net", "https://localhost.example.net"},
        {"localhostx:8090", "https://localhostx:8090"},
        {"127.0.0.1.nip.io", "https://127.0.0.1.nip.io"},
        {"Team.Example.com/board?x=1", "https://team.example.com"},
        {"HTTPS://TEAM.EXAMPLE.COM:443/", "https://team.example.com"},
        {"http://team.example.com:8080/path#f", "http://team.example.com:8080"},
        {"https://user:pw@team.example.com/", "https://team.example.com"},
        {"b\xc3\xbc""cher.example", "https://xn--bcher-kva.example"},
        {"ftp://team.example.com", nullptr},
        {"https://", nullptr},
        {"team example.com", nullptr},
    };
    for (const auto& c : cases) {
        auto result = config::normalise_workspace(c.typed);
        if (c.address) {
            ASSERT_TRUE(result) << c.typed << ": " << result.error();
            EXPECT_EQ(*result, c.address) << c.typed;
        } else {
            ASSERT_FALSE(result) << c.typed << " -> " << *result;
            // The message quotes the text as typed, before any trimming or lower-casing.
            EXPECT_EQ(result.error(), std::string(c.typed) + " is not a web address");
        }
    }
    // Blank input gets its own message, which asks for a workspace, because quoting nothing as
    // "not a web address" would not help.
    auto empty = config::normalise_workspace(" \t ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().rfind("Name the workspace, for example https://", 0), 0u) << empty.error();
}

// A folder counts as a place only if it contains config.json; stray files and other folders are
// passed over. The order is by byte value, so "Beta" comes before "alpha" because capitals sort
// first. A missing home gives an empty list, not an error.
TEST(ConfigPlaces, OnlyFoldersWithConfigurationSortedByName) {
    TempHome home;
    home.write("workspaces/zeta/config.json", "{}");
    home.write("workspaces/alpha/config.json", "{}");
    home.write("workspaces/Beta/config.json", "{}");
    home.write("workspaces/empty-folder/other", "");
    home.write("workspaces/plain-file", "");
    auto list = config::places(home.path());
    std::vector<std::string> ids;
    for (const auto& p : list) {
        ids.push_back(p.id());
        EXPECT_EQ(p.home, home.path());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"Beta", "alpha", "zeta"}));
    EXPECT_TRUE(config::places(home.path() / "missing").empty());
}

// Of the three places one has an empty helper_id and one does not parse, so a single pair of place
// and loaded configuration remains. Here the broken one is skipped silently; unloadable is what
// reports it.
TEST(ConfigPaired, SkipsPendingAndBrokenPlaces) {
    TempHome home;
    pair_place(home, "https://a.example.com", "h1");
    pair_place(home, "https://pending.example.com", "");
    home.write("workspaces/broken/config.json", "{");
    auto list = config::paired(home.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first.id(), "a.example.com");
    EXPECT_EQ(list[0].second.helper_id, "h1");
}

// Goes through find with no pairing, then one, then two, because what an omitted name means
// depends on how many there are.
TEST(ConfigFind, ChoosesByIdHostOrStoredAddress) {
    TempHome home;
    auto none = config::find(home.path(), std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "This computer is not paired yet. Run: vesparol-helper pair <workspace>");
    // With nothing paired, the given name makes no difference: the advice to pair is more useful
    // than saying that this one is not paired.
    auto none_named = config::find(home.path(), "a.example.com");
    ASSERT_FALSE(none_named);
    EXPECT_EQ(none_named.error(), none.error());

    pair_place(home, "https://a.example.com", "h1");
    // A blank name counts as no name, and a single pairing is then chosen without asking.
    auto one = config::find(home.path(), std::optional<std::string>("  "));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->second.helper_id, "h1");

    pair_place(home, "http://localhost:8090", "h2");
    // With two pairings an omitted name is ambiguous, so find refuses and lists the stored
    // addresses in folder order, a.example.com before localhost-8090.
    auto two = config::find(home.path(), std::nullopt);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(),
              "This computer is paired with https://a.example.com, http://localhost:8090: name one with --workspace.");

    struct Case {
        const char* text;
        const char* helper_id;
    } cases[] = {
        {"a.example.com", "h1"},            // the id, and the bare host
        {"http://A.example.com/x", "h1"},   // another scheme and case normalise to the same folder
        {" https://a.example.com ", "h1"},  // stored address, trimmed
        {"localhost-8090", "h2"},           // the id of a place with a port
        {"localhost:8090", "h2"},
    };
    for (const auto& c : cases) {
        auto found = config::find(home.path(), std::string(c.text));
        ASSERT_TRUE(found) << c.text << ": " << found.error();
        EXPECT_EQ(found->second.helper_id, c.helper_id) << c.text;
    }
    auto other = config::find(home.path(), std::string("b.example.com"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              "This computer is not paired with b.example.com; it is paired with https://a.example.com, "
              "http://localhost:8090.");
}

// A blank setting means the place's own actions folder, and any other value is trimmed and used as
// the path. Only path values are compared, so nothing has to exist under /h.
TEST(ConfigActionsFolder, TrimmedSettingOrThePlacesOwn) {
    config::Place place = config::Place::of("/h", "https://a.example.com");
    config::Config c;
    EXPECT_EQ(config::actions_folder(place, c), fs::path("/h/workspaces/a.example.com/actions"));
    c.actions = "   ";
    EXPECT_EQ(config::actions_folder(place, c), fs::path("/h/workspaces/a.example.com/actions"));
    c.actions = "  /opt/actions ";
    EXPECT_EQ(config::actions_folder(place, c), fs::path("/opt/actions"));
}

// HOME points at the temporary folder, so the desktop app's file is looked up there and not in the
// real account. This address is only a suggestion: a missing file, a value of the wrong type and
// invalid JSON all give nullopt instead of an error.
TEST(ConfigDesktopWorkspace, ReadsAndNormalisesTheSiblingAppsAddress) {
    TempHome user;
    ScopedEnv env("HOME", user.path().string());
    EXPECT_EQ(config::desktop_workspace(), std::nullopt);
    fs::path file = "Library/Application Support/com.vesparol.desktop/config.json";
    user.write(file, R"({"workspace_url": "Team.Example.com/app"})");
    EXPECT_EQ(config::desktop_workspace(), std::optional<std::string>("https://team.example.com"));
    user.write(file, R"({"workspace_url": 3})");
    EXPECT_EQ(config::desktop_workspace(), std::nullopt);
    user.write(file, "not json");
    EXPECT_EQ(config::desktop_workspace(), std::nullopt);
}

// If find ignored unreadable configurations, a computer with one damaged file would be told to
// pair again. The error about the file is expected instead, with the same text that unloadable
// returns beside the place.
TEST(ConfigFind, ADamagedConfigurationIsNamedNotTakenForNoPairing) {
    TempHome home;
    home.write("workspaces/broken.example.com/config.json", "{");
    const std::string path = (home.path() / "workspaces" / "broken.example.com" / "config.json").string();
    auto places = config::places(home.path());
    auto damaged = config::unloadable(places);
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].second.rfind(path + " is not valid: ", 0), 0u) << damaged[0].second;

    // The damaged place is reached with no name, by folder id and by full address; each way must
    // lead to the same message.
    for (const std::optional<std::string>& named :
         {std::optional<std::string>(), std::optional<std::string>("broken.example.com"),
          std::optional<std::string>("https://broken.example.com")}) {
        auto found = config::find(home.path(), named);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), damaged[0].second) << named.value_or("(none)");
    }

    // A paired place beside it is still found.
    pair_place(home, "https://a.example.com", "h1");
    // An unnamed lookup counts only pairings that load, so the damaged folder does not make the
    // choice ambiguous.
    auto one = config::find(home.path(), std::nullopt);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->second.helper_id, "h1");
}
