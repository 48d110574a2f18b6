/*
 * Exercises application detection, pattern expansion, the small text helpers and the person's
 * saved list of apps, against throwaway folders instead of the real computer. The fixture points
 * the system table at a temporary tree, so a test first lays out bundles there and then calls the
 * code that reads that table. Detection tests compare whole ordered rows, because order decides
 * which of two apps gets the plain id and which a numbered one. Tests of the saved list go through
 * config.json: they compare its text before and after a refused change, and load it again after an
 * accepted one.
 */
#include "src/apps.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "src/config.hpp"
#include "common/system.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace apps = vesparol_helper::apps;
namespace config = vesparol_helper::config;
namespace sys = vesparol_common::system;
using vesparol_common::json::Json;
using vesparol_testkit::TempHome;

// The version goes in unescaped, so it must be plain text that is valid inside XML. Without one,
// the dictionary holds only CFBundleName with the value X, which the bundle file test reads back.
std::string info_plist(const std::optional<std::string>& version) {
    std::string entries = "<key>CFBundleName</key><string>X</string>\n";
    if (version) entries += fmt::format("  <key>CFBundleShortVersionString</key>\n  <string>{}</string>\n", *version);
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  {}</dict>
</plist>
)",
                       entries);
}

// The application folders, the person's home folder and the helper's home in one
// temporary tree, with the system table pointed at them for the test's lifetime.
class AppsTest : public testing::Test {
protected:
    // Members are initialised before this body runs, so `saved` already holds the table as it was
    // before the test changes it.
    AppsTest() {
        // Starting from a copy keeps the table's other entries as they were; only these three are
        // redirected.
        auto table = sys::programs();
        table.applications = (tmp.path() / "Applications").string();
        table.user_home = (tmp.path() / "person").string();
        // Nothing creates this path, which is why detected apps are expected to have an empty
        // icon.
        table.icon_drawer = (tmp.path() / "no-drawer").string();
        sys::install(table);
        fs::create_directories(applications());
        fs::create_directories(person());
    }
    // This body runs before the members are destroyed, so the old table is back in place before
    // the temporary tree goes and later tests do not inherit paths into it.
    ~AppsTest() override { sys::install(saved); }

    fs::path applications() const { return tmp.path() / "Applications"; }
    fs::path person() const { return tmp.path() / "person"; }
    fs::path home() const { return tmp.path() / "helper"; }

    // A bundle with an executable inside; an Info.plist with the version when one is given.
    fs::path bundle(const fs::path& at, const std::optional<std::string>& version = std::nullopt) const {
        fs::create_directories(at / "Contents" / "MacOS");
        tmp.write(at / "Contents" / "MacOS" / "run", "#!/bin/sh\n");
        // Without a version there is no Info.plist at all, so detection has to take the version
        // from the path or leave it empty.
        if (version) tmp.write(at / "Contents" / "Info.plist", info_plist(version));
        return at;
    }

    // The placeholder makes an absent file differ from an empty one, so a before and after
    // comparison also notices an operation that creates the file.
    std::string config_text() const { return tmp.read("helper/config.json").value_or("<missing>"); }

    TempHome tmp;
    // Must be read before the constructor body installs the changed table; the default initialiser
    // ensures that.
    sys::Programs saved = sys::programs();
};

// Covers six fields only. The document flag, arguments, environment and icon are checked apart
// from it, by position in the result.
MATCHER_P6(IsRow, id, app, name, version, path, source, "") {
    return arg.id == id && arg.app == app && arg.name == name && arg.version == version && arg.path == path &&
           arg.source == source;
}

// Bundles are created in a different order from the one expected, so the rows show the sorting: by
// catalogue entry first, then by base folder and path. That puts Maya 2023 before Maya 2024, and
// the shared Blender before the person's own.
TEST_F(AppsTest, DetectsTheCatalogueInTheApplicationFolders) {
    auto a = applications();
    auto p = person() / "Applications";
    bundle(a / "Blender.app", "4.1.1");
    // The plist says 9.9 but the row expects 2024: for this entry the number in the folder name
    // maya2024 wins over the bundle's own version.
    bundle(a / "Autodesk" / "maya2024" / "Maya.app", "9.9");
    bundle(a / "Autodesk" / "maya2023" / "Maya.app");
    // The bundle's name fits but its parent folder does not, so it must give no row.
    bundle(a / "Autodesk" / "notmaya" / "Maya.app");
    // The folder is in capitals and the bundle is not; matching ignores case, and the version
    // 15.0v4 comes from the name because there is no plist.
    bundle(a / "NUKE15.0v4" / "Nuke15.0v4.app");
    bundle(a / "Houdini" / "Houdini 20.0.547" / "Houdini FX 20.0.547.app");
    bundle(a / "Adobe Photoshop 2024" / "Adobe Photoshop 2024.app");
    bundle(p / "Microsoft Excel.app");
    // A second copy of an app already found keeps its own row and version 3.6, and takes the id
    // blender-2 because blender is gone by then.
    bundle(p / "Blender.app", "3.6");

    // An empty list of added apps and a null definitions value leave the catalogue as the only
    // source.
    auto found = apps::detect(home(), {}, Json());
    auto s = [](const fs::path& path) { return path.string(); };
    EXPECT_THAT(found,
                testing::ElementsAre(
                    IsRow("maya-2023", "maya", "Maya 2023", "2023", s(a / "Autodesk/maya2023/Maya.app"), "found"),
                    IsRow("maya-2024", "maya", "Maya 2024", "2024", s(a / "Autodesk/maya2024/Maya.app"), "found"),
                    IsRow("nuke-15.0v4", "nuke", "Nuke 15.0v4", "15.0v4", s(a / "NUKE15.0v4/Nuke15.0v4.app"), "found"),
                    IsRow("houdini-20.0.547", "houdini", "Houdini 20.0.547", "20.0.547",
                          s(a / "Houdini/Houdini 20.0.547/Houdini FX 20.0.547.app"), "found"),
                    IsRow("blender", "blender", "Blender", "4.1.1", s(a / "Blender.app"), "found"),
                    IsRow("blender-2", "blender", "Blender", "3.6", s(p / "Blender.app"), "found"),
                    IsRow("photoshop-2024", "photoshop", "Photoshop 2024", "2024",
                          s(a / "Adobe Photoshop 2024/Adobe Photoshop 2024.app"), "found"),
                    IsRow("excel", "excel", "Excel", "", s(p / "Microsoft Excel.app"), "found")));
    // The flags line up with the rows above, so only the last two, Photoshop and Excel, count as
    // document apps.
    std::vector<bool> documents;
    for (const auto& app : found) documents.push_back(app.document);
    EXPECT_THAT(documents, testing::ElementsAre(false, false, false, false, false, false, true, true));
    for (const auto& app : found) {
        EXPECT_TRUE(app.args.empty());
        EXPECT_TRUE(app.env.empty());
        EXPECT_EQ(app.icon, "");  // the drawing program is missing here
    }
}

// The three sources come out in a fixed order: catalogue, workspace definitions, added apps. A
// later source that points at a path already listed adds no row, so neither the "blend" definition
// nor the added "My Blender" appears.
TEST_F(AppsTest, WorkspaceDefinitionsAndAddedAppsFollowTheCatalogue) {
    auto a = applications();
    auto p = person();
    bundle(a / "Blender.app", "4.1");
    bundle(a / "Tools" / "Tool2.app");
    bundle(a / "Tools" / "Tool3.app");
    bundle(a / "Studio" / "Studio2023.app", "23.1");
    bundle(p / "Applications" / "Studio2024.app", "24.0");
    bundle(a / "One" / "Edit2.app");
    bundle(a / "Two" / "Edit2.app");
    bundle(p / "Tools" / "Mine.app", "1.0");

    // The first seven entries are well formed. The rest each break one rule: a name that is not
    // text, an empty or numeric id, a blank pattern, an unknown root, an unclosed brace, and an
    // element that is no object. Each is skipped by itself and does not stop its neighbours.
    auto defined = Json::parse(R"([
        {"id": "tool", "name": "Tool", "macos": "{apps}/Tools/Tool*.app", "kind": "document"},
        {"id": "blend", "name": "Blender Again", "macos": "{apps}/Blender.app"},
        {"id": "s1", "name": "Studio", "macos": "  {apps}/Studio/Studio2023.app  "},
        {"id": "s2", "name": "Studio", "macos": "~/Applications/Studio2024.app"},
        {"id": "e1", "name": "Editor", "macos": "{apps}/One/Edit2.app"},
        {"id": "e2", "name": "Editor", "macos": "{apps}/Two/Edit2.app"},
        {"id": "mine", "name": "Mine", "macos": "{home}/Tools/Mine.app", "kind": "app"},
        {"id": "bad-name", "name": 5, "macos": "{apps}/Tools/Tool2.app"},
        {"id": "", "name": "No id", "macos": "{apps}/Tools/Tool2.app"},
        {"id": 7, "name": "Number id", "macos": "{apps}/Tools/Tool2.app"},
        {"id": "blank", "name": "Blank", "macos": "   "},
        {"id": "root", "name": "Unknown root", "macos": "{nowhere}/Blender.app"},
        {"id": "brace", "name": "No closing brace", "macos": "{apps/Blender.app"},
        42
    ])");
    // The paths under /elsewhere are never created by the test, yet both are listed: added apps
    // are offered as configured. The id "tool" stays free for the last one because workspace ids
    // carry the ws- prefix.
    std::vector<config::ConfiguredApp> added = {
        {"my-preview", "Preview", "/elsewhere/Preview.app", "", {"--fast"}, {{"MODE", "1"}}},
        {"blender", "My Blender", (a / "Blender.app").string(), "", {}, {}},
        {"tool", "Tool Script", "/elsewhere/tool.sh", "2", {}, {}},
    };

    auto found = apps::detect(home(), added, defined);
    auto s = [](const fs::path& path) { return path.string(); };
    // Rows that would share a name get the number from the bundle's file name: Studio2023.app
    // becomes "Studio 2023" although its version is 23.1. Both Editor bundles are called
    // Edit2.app, so that number could not tell them apart and the name stays bare. Their version
    // is empty too, while Tool2.app, found through a wildcard, yields version 2.
    EXPECT_THAT(found,
                testing::ElementsAre(
                    IsRow("blender", "blender", "Blender", "4.1", s(a / "Blender.app"), "found"),
                    IsRow("ws-tool-2", "ws-tool", "Tool 2", "2", s(a / "Tools/Tool2.app"), "workspace"),
                    IsRow("ws-tool-3", "ws-tool", "Tool 3", "3", s(a / "Tools/Tool3.app"), "workspace"),
                    IsRow("ws-s1", "ws-s1", "Studio 2023", "23.1", s(a / "Studio/Studio2023.app"), "workspace"),
                    IsRow("ws-s2", "ws-s2", "Studio 2024", "24.0", s(p / "Applications/Studio2024.app"),
                          "workspace"),
                    IsRow("ws-e1", "ws-e1", "Editor", "", s(a / "One/Edit2.app"), "workspace"),
                    IsRow("ws-e2", "ws-e2", "Editor", "", s(a / "Two/Edit2.app"), "workspace"),
                    IsRow("ws-mine", "ws-mine", "Mine", "1.0", s(p / "Tools/Mine.app"), "workspace"),
                    IsRow("my-preview", "my-preview", "Preview", "", "/elsewhere/Preview.app", "added"),
                    IsRow("tool", "tool", "Tool Script", "2", "/elsewhere/tool.sh", "added")));
    // Position 1 is ws-tool-2, defined with kind "document"; position 7 is ws-mine with kind
    // "app"; position 8 is the added my-preview, whose arguments and environment must arrive
    // unchanged.
    EXPECT_TRUE(found[1].document);
    EXPECT_FALSE(found[7].document);
    EXPECT_EQ(found[8].args, std::vector<std::string>{"--fast"});
    EXPECT_EQ(found[8].env, (std::map<std::string, std::string>{{"MODE", "1"}}));
    EXPECT_FALSE(found[8].document);
}

// A taken id gets the first free number after it, in row order. The two detected copies use
// blender and blender-2, so the added "blender" becomes blender-3. The added "blender-2" is
// numbered from its own full id and becomes blender-2-2.
TEST_F(AppsTest, IdsAreMadeUniqueInOrderAndAddedNamesAreNeverRelabelled) {
    auto a = applications();
    bundle(a / "Blender.app");
    bundle(person() / "Applications" / "Blender.app");
    std::vector<config::ConfiguredApp> added = {
        {"blender", "Blender", "/opt/blender3/Blender3.app", "", {}, {}},
        {"blender-2", "Other", "/opt/other.app", "", {}, {}},
    };
    auto found = apps::detect(home(), added, Json());
    std::vector<std::string> ids, names;
    for (const auto& app : found) ids.push_back(app.id), names.push_back(app.name);
    EXPECT_THAT(ids, testing::ElementsAre("blender", "blender-2", "blender-3", "blender-2-2"));
    // Three share the name Blender, all with the label "Blender" except the added one, which
    // keeps its name whatever its label.
    EXPECT_THAT(names, testing::ElementsAre("Blender", "Blender", "Blender", "Other"));
}

// Seven definitions are tried and only the last may be offered. The others fail through a path
// outside the folders, a climb with "..", a link leading out, or a target that is not an app
// bundle.
TEST_F(AppsTest, WorkspaceDefinitionsOfferOnlyBundlesInTheApplicationOrHomeFolders) {
    auto outside = tmp.path() / "elsewhere";
    bundle(outside / "Out.app", "1");
    tmp.write("Applications/Plain.app", "#!/bin/sh\n");  // a file, not a bundle
    fs::create_directories(person() / "Applications");
    // The link's own path lies inside the person's Applications folder while its target lies
    // outside, so checking the path's text alone would let it through.
    fs::create_symlink(outside / "Out.app", person() / "Applications" / "Link.app");
    bundle(applications() / "Good.app");

    auto defined = Json::array();
    // The id doubles as the name, so whichever definition gets through can be recognised by its
    // row.
    auto define = [&](const std::string& id, const std::string& pattern) {
        defined.push_back(Json{{"id", id}, {"name", id}, {"macos", pattern}});
    };
    define("program", "/bin/sh");
    define("absolute", (outside / "Out.app").string());
    define("climb", "{apps}/../elsewhere/Out.app");
    define("file", "{apps}/Plain.app");
    define("link", "~/Applications/Link.app");
    // This file lies inside a permitted folder, so it is refused for what it is and not for where
    // it is.
    define("not-app", "{apps}/Good.app/Contents/MacOS/run");
    define("good", "{apps}/Good.app");

    auto found = apps::detect(home(), {}, defined);
    // An assertion that ends the test, because the next lines index the first element.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "ws-good");
    EXPECT_EQ(found[0].path, (applications() / "Good.app").string());
}

// The result follows the base folders in order and is sorted within each one: "Suite a1" precedes
// "Suite b2" though it was created later, and the person's "Suite c3" comes last.
TEST_F(AppsTest, ExpandWalksBaseFoldersInOrderAndCapturesTheFirstWildcard) {
    auto a = applications();
    auto p = person() / "Applications";
    bundle(a / "Suite b2" / "Pro 7.app");
    bundle(a / "Suite a1" / "Pro 8.app");
    bundle(a / "Suite a1" / "Pro 9.app");
    bundle(p / "Suite c3" / "Pro 1.app");
    // A folder that fits the first wildcard but holds nothing for the second must add no result.
    tmp.write("Applications/Suite z/readme", "");

    auto where = apps::roots();
    // Backslashes work as separators too. With two wildcards, the captured text is the whole first
    // matching segment, such as "Suite a1", and not the "Pro 8.app" matched by the second.
    auto found = apps::expand("{apps}\\Suite *\\Pro*.app", where);
    EXPECT_THAT(found, testing::ElementsAre(apps::Found{a / "Suite a1" / "Pro 8.app", "Suite a1"},
                                            apps::Found{a / "Suite a1" / "Pro 9.app", "Suite a1"},
                                            apps::Found{a / "Suite b2" / "Pro 7.app", "Suite b2"},
                                            apps::Found{p / "Suite c3" / "Pro 1.app", "Suite c3"}));

    // A path without a root starts at the file system's root; fixed segments need no listing.
    EXPECT_THAT(apps::expand((a / "Suite b2" / "Pro 7.app").string(), where),
                testing::ElementsAre(apps::Found{a / "Suite b2" / "Pro 7.app", std::nullopt}));
    // A missing fixed segment, an unknown root name and a path with a drive letter all give an
    // empty result, not an error.
    EXPECT_THAT(apps::expand("{apps}/Suite b2/Missing.app", where), testing::IsEmpty());
    EXPECT_THAT(apps::expand("{nowhere}/Suite b2", where), testing::IsEmpty());
    EXPECT_THAT(apps::expand("Q:/Suite b2", where), testing::IsEmpty());
}

TEST_F(AppsTest, RootsComeFromTheSystemTable) {
    auto where = apps::roots();
    // The shared folder comes before the person's own, and detection relies on this order when it
    // numbers ids.
    EXPECT_THAT(where["apps"], testing::ElementsAre(applications(), person() / "Applications"));
    EXPECT_THAT(where["home"], testing::ElementsAre(person()));

    auto table = sys::programs();
    table.user_home = "";  // no home folder known
    // Installing a second time is harmless to later tests, since the destructor restores `saved`
    // and not the table found here.
    sys::install(table);
    where = apps::roots();
    EXPECT_THAT(where["apps"], testing::ElementsAre(applications()));
    EXPECT_THAT(where["home"], testing::IsEmpty());
    // The bundle really exists, so the empty result below comes from "~" having no folder to stand
    // for, not from a missing file.
    bundle(person() / "Tools" / "Mine.app");
    EXPECT_THAT(apps::expand("~/Tools/Mine.app", where), testing::IsEmpty());
}

// The pieces between the stars must appear in order, the first at the start of the name and the
// last at its end. A star may stand for nothing, so an empty name matches "*".
TEST(AppsWildcard, MatchesPiecesInOrderIgnoringCase) {
    struct Case {
        std::string name, segment;
        bool matches;
    };
    // The space before a star counts as part of the piece, so "Adobe Photoshop" fails "Adobe
    // Photoshop *". A segment without a star must equal the whole name, so maya2024 is not maya.
    // Case is ignored beyond ASCII as well, as the Ä row shows.
    const std::vector<Case> cases = {
        {"Adobe Photoshop 2024", "Adobe Photoshop *", true},
        {"Adobe Photoshop", "Adobe Photoshop *", false},
        {"NUKE15.0v4", "Nuke*", true},
        {"Houdini 20.0", "Houdini *.*", true},
        {"Houdini 20", "Houdini *.*", false},
        {"maya", "maya", true},
        {"maya2024", "maya", false},
        {"ab", "ab*b", false},  // first and last piece may not overlap
        {"abb", "ab*b", true},
        {"x-a-b-y", "x*a*b*y", true},
        {"x-b-a-y", "x*a*b*y", false},
        {"anything", "*", true},
        {"", "*", true},
        {"ÄPFEL 2", "äpfel*", true},
    };
    for (const auto& c : cases) EXPECT_EQ(apps::wildcard(c.name, c.segment), c.matches) << c.name << " ~ " << c.segment;
}

// The run takes digits, dots and a "v" between digits, so 15.0v4 stays whole while 1.2.3b stops at
// the b. A dot with no digit after it is dropped: Tool2.app gives 2, not "2.". Digits after the
// run are ignored, so v1.2-beta3 gives 1.2.
TEST(AppsVersionIn, TakesTheRunFromTheFirstDigit) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"maya2024", "2024"},     {"Nuke15.0v4", "15.0v4"},  {"Houdini 20.0.547", "20.0.547"},
        {"1.2.3b", "1.2.3"},      {"Blender", ""},           {"", ""},
        {"Tool2.app", "2"},       {"v1.2-beta3", "1.2"},     {"App 10 Pro", "10"},
        {"x9ü1", "9"},
    };
    for (const auto& [text, version] : cases) EXPECT_EQ(apps::version_in(text), version) << text;
}

// Letters become lower case, and a run of other characters shrinks to one hyphen, which is dropped
// at either end. Letters outside ASCII are not kept: in "Café au lait" the é and the space
// together leave one hyphen. Text made only of such letters gives an empty slug.
TEST(AppsSlug, KeepsLettersDigitsDotsAndUnderscores) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"maya-2024", "maya-2024"},   {"blender-", "blender"},          {"My Tool (Beta)", "my-tool-beta"},
        {"--a  b--", "a-b"},          {"Nuke-15.0v4", "nuke-15.0v4"},   {"snake_case.v1", "snake_case.v1"},
        {"Café au lait", "caf-au-lait"}, {"ÉCLAIR", "clair"},           {"über", "ber"},
        {"日本", ""},
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(apps::slug(text), slug) << text;
}

TEST(AppsPlist, ReadsTextValuesOfTheTopLevelDictionary) {
    const std::string key = "CFBundleShortVersionString";
    // Wraps the body in a complete document, so each case below varies only what stands in the
    // top-level dictionary.
    auto doc = [](const std::string& body) {
        return fmt::format("<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n{}\n</dict>\n</plist>\n", body);
    };
    struct Case {
        std::string xml;
        std::optional<std::string> value;
    };
    // The last of several equal keys decides, even when its value is not text: a string 1 followed
    // by a real 1.5 gives nothing. A reader therefore cannot stop at the first match, and it must
    // also reach the end to reject a document that is cut off after a good value. Values are
    // trimmed, and one that is blank counts as absent.
    const std::vector<Case> cases = {
        {doc("<key>CFBundleShortVersionString</key><string> 4.1.1 </string>"), "4.1.1"},
        {doc("<key>Other</key><string>no</string>"), std::nullopt},
        // values before the key are passed over, whatever their kind
        {doc("<key>A</key><array><string>1</string><dict><key>B</key><true/></dict></array>"
             "<key>N</key><integer>3</integer><key>E</key><string/>"
             "<key>CFBundleShortVersionString</key><string>2.0</string>"),
         "2.0"},
        {doc("<!-- a note --><key>CFBundleShortVersionString</key>\n  <!-- x --><string>1 &lt;&amp;&gt; "
             "&#65;&#x42;</string>"),
         "1 <&> AB"},
        {doc("<key>CFBundleShortVersionString</key><string><![CDATA[3<4]]></string>"), "3<4"},
        // a key further down, or inside a nested dictionary, is not a top-level key
        {doc("<key>Inner</key><dict><key>CFBundleShortVersionString</key><string>9</string></dict>"), std::nullopt},
        {doc("<key>CFBundleShortVersionString</key><string>   </string>"), std::nullopt},
        {doc("<key>CFBundleShortVersionString</key><string/>"), std::nullopt},
        {doc("<key>CFBundleShortVersionString</key><real>1.5</real>"), std::nullopt},
        {doc("<key>CFBundleShortVersionString</key><string>1</string>"
             "<key>CFBundleShortVersionString</key><real>1.5</real>"),
         std::nullopt},
        {doc("<key>CFBundleShortVersionString</key><string>1</string>"
             "<key>CFBundleShortVersionString</key><string>2</string>"),
         "2"},
        {"\xEF\xBB\xBF" + doc("<key>CFBundleShortVersionString</key><string>5</string>"), "5"},
        // malformed or unsupported documents give nothing
        {doc("<key>CFBundleShortVersionString</key><string>1</strin>"), std::nullopt},
        {doc("<key>CFBundleShortVersionString</key><string>1 &bogus;</string>"), std::nullopt},
        {doc("<key>A</key><array><string>1</array></string>"
             "<key>CFBundleShortVersionString</key><string>1</string>"),
         std::nullopt},
        {"<!DOCTYPE plist [<!ENTITY v \"6\">]><plist><dict><key>CFBundleShortVersionString</key>"
         "<string>&v;</string></dict></plist>",
         std::nullopt},
        {"<plist><dict><key>CFBundleShortVersionString</key><string>7</string>", std::nullopt},
        {"bplist00\x01\x02", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(apps::plist_string(c.xml, key), c.value) << c.xml;
}

// Reads through the bundle's folder rather than from text: the caller passes the .app path and the
// function finds Contents/Info.plist in it. A bundle that does not exist gives no value.
TEST_F(AppsTest, PlistValueReadsTheBundleFile) {
    auto at = bundle(applications() / "V.app", "1.2");
    EXPECT_EQ(apps::plist_value(at, "CFBundleShortVersionString"), "1.2");
    EXPECT_EQ(apps::plist_value(at, "CFBundleName"), "X");
    EXPECT_EQ(apps::plist_value(applications() / "None.app", "CFBundleName"), std::nullopt);
    tmp.write("Applications/Big.app/Contents/Info.plist", std::string(apps::kMaxInfoPlistBytes + 1, ' '));
    EXPECT_EQ(apps::plist_value(applications() / "Big.app", "CFBundleName"), std::nullopt);
}

TEST(AppsJson, ManifestFormLeavesOutAnEmptyIcon) {
    // The arguments and the source are filled in on purpose: neither may show up in the JSON.
    // Comparing the dumped text also pins down the order of the keys.
    apps::App app{"maya-2024", "maya", "Maya 2024", "2024", "/Applications/Maya.app", "", {"-x"}, "found", {}, false};
    EXPECT_EQ(apps::to_json(app).dump(),
              R"({"id":"maya-2024","app":"maya","name":"Maya 2024","version":"2024","path":"/Applications/Maya.app"})");
    app.icon = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(apps::to_json(app).dump(),
              R"({"id":"maya-2024","app":"maya","name":"Maya 2024","version":"2024","path":"/Applications/Maya.app",)"
              R"("icon":"0123456789abcdef0123456789abcdef"})");
}

// ---- the person's list ----

TEST_F(AppsTest, AddChecksNameAndPathAndWritesNothingOnFailure) {
    auto at = bundle(applications() / "Preview.app");
    // Takes the configuration's text before the call and compares it afterwards, so each refusal
    // is checked for its message and for leaving the file alone. The assertion inside returns from
    // this lambda only, so the test itself goes on.
    auto expect_failure = [&](std::string_view name, std::string_view path, const std::string& text) {
        std::string before = config_text();
        auto added = apps::add(home(), name, path);
        ASSERT_FALSE(added) << name;
        EXPECT_EQ(added.error(), text);
        EXPECT_EQ(config_text(), before);
    };
    expect_failure("  ", at.string(), "Give the app a name.");
    // The path is trimmed before use, so a blank one becomes empty and the message has nothing
    // between "at" and the full stop.
    expect_failure("Preview", "   ", "Nothing is at .");
    expect_failure("Preview", " /nowhere/Preview.app ", "Nothing is at /nowhere/Preview.app.");
    // Cut at the NUL, the path would name the bundle that does exist.
    const std::string cut = at.string() + std::string("\0/x", 3);
    expect_failure("Preview", cut, "The path " + vesparol_common::text::quoted(cut) + " holds a NUL character");

    // Name and path are stored without their outer spaces, and the id is "my-" followed by the
    // slug of the name.
    auto first = apps::add(home(), " Preview ", fmt::format("  {}  ", at.string()));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (config::ConfiguredApp{"my-preview", "Preview", at.string(), "", {}, {}}));
    // What counts as already added is the path, not the name; the message uses the name given in
    // this call.
    expect_failure("Viewer", at.string(), "Viewer is already added.");

    // The same name with another path is accepted and only the id is numbered. With no plist in
    // the bundle, the version 2.1 comes from its file name.
    auto second = apps::add(home(), "Preview", bundle(applications() / "Preview 2.1.app").string());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->id, "my-preview-2");
    EXPECT_EQ(second->version, "2.1");
    // "Preview!" has the same slug as "Preview", so it is numbered as well. An ordinary file is
    // enough here: unlike a workspace definition, an added app need not be a bundle.
    auto third = apps::add(home(), "Preview!", tmp.write("tools/preview3", "").string());
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->id, "my-preview-3");
    EXPECT_EQ(third->version, "3");

    // Loading again shows that the entries were saved in the order they were added, not merely
    // returned.
    auto computer = config::load_computer(home());
    ASSERT_TRUE(computer);
    ASSERT_EQ(computer->apps.size(), 3u);
    EXPECT_EQ(computer->apps[0], *first);
    EXPECT_EQ(computer->apps[2], *third);
}

TEST_F(AppsTest, AddingAHiddenPathUnhidesIt) {
    auto at = bundle(applications() / "Numbers.app").string();
    config::Computer computer;
    // The path is hidden twice, and adding it must clear both entries while the unrelated one
    // stays.
    computer.hidden_apps = {at, "/other.app", at};
    ASSERT_TRUE(config::save_computer(home(), computer));
    ASSERT_TRUE(apps::add(home(), "Numbers", at));
    auto loaded = config::load_computer(home());
    ASSERT_TRUE(loaded);
    EXPECT_THAT(loaded->hidden_apps, testing::ElementsAre("/other.app"));
}

TEST_F(AppsTest, HideDropsAnAddedAppAndRemembersThePathOnce) {
    auto at = bundle(applications() / "Tool.app").string();
    ASSERT_TRUE(apps::add(home(), "Tool", at));
    ASSERT_TRUE(apps::add(home(), "Other", bundle(applications() / "Other.app").string()));

    // Taken after both additions, so the refused call is compared with a file that has content to
    // lose.
    std::string before = config_text();
    auto empty = apps::hide(home(), "  ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Say which app to remove.");
    EXPECT_EQ(config_text(), before);

    // The outer spaces must be trimmed for the path to match the added entry. The second call
    // finds the path hidden already and still succeeds, without recording it again.
    ASSERT_TRUE(apps::hide(home(), fmt::format(" {} ", at)));
    ASSERT_TRUE(apps::hide(home(), at));
    // A path that was never added can be hidden too, which is how an app found by detection is
    // taken off the list.
    ASSERT_TRUE(apps::hide(home(), "/Applications/Blender.app"));
    auto loaded = config::load_computer(home());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->apps.size(), 1u);
    EXPECT_EQ(loaded->apps[0].name, "Other");
    EXPECT_THAT(loaded->hidden_apps, testing::ElementsAre(at, "/Applications/Blender.app"));
}

// Remove goes by the id of an added app and restore by a hidden path. Each refuses a value it does
// not find, with its own message, and leaves the file as it was.
TEST_F(AppsTest, RemoveAndRestoreRefuseWhatIsNotThere) {
    auto at = bundle(applications() / "Tool.app").string();
    auto added = apps::add(home(), "Tool", at);
    ASSERT_TRUE(added);
    ASSERT_TRUE(apps::hide(home(), "/Applications/Blender.app"));

    std::string before = config_text();
    auto not_added = apps::remove(home(), "my-other");
    ASSERT_FALSE(not_added);
    EXPECT_EQ(not_added.error(), "That app was not added on this computer.");
    auto not_hidden = apps::restore(home(), "/Applications/Maya.app");
    ASSERT_FALSE(not_hidden);
    EXPECT_EQ(not_hidden.error(), "That app is not removed on this computer.");
    EXPECT_EQ(config_text(), before);

    ASSERT_TRUE(apps::remove(home(), added->id));
    // Outer spaces are trimmed here as well, so the padded path still matches the hidden entry.
    ASSERT_TRUE(apps::restore(home(), "  /Applications/Blender.app "));
    auto loaded = config::load_computer(home());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->apps.empty());
    EXPECT_TRUE(loaded->hidden_apps.empty());
}

TEST_F(AppsTest, ListOperationsPassOnTheConfigurationsLoadFailure) {
    auto at = bundle(applications() / "Tool.app").string();
    tmp.write("helper/config.json", "{ not json");
    // The expected message is taken from the loader itself, so the test holds whatever its wording
    // is.
    auto load_error = config::load_computer(home());
    ASSERT_FALSE(load_error);

    auto added = apps::add(home(), "Tool", at);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), load_error.error());
    // All three calls run before the first check, since the list is built in full before the loop
    // starts.
    for (const auto& result : {apps::hide(home(), at), apps::remove(home(), "my-tool"), apps::restore(home(), at)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), load_error.error());
    }
    // Treating a file that cannot be read as an empty configuration would overwrite what the
    // person had there, so it must stay exactly as it was.
    EXPECT_EQ(config_text(), "{ not json");
}

}  // namespace

namespace {

// Builds "/a" repeated count times; the 20,000 used below make a path of 40,000 characters.
std::string fixed_segments(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "/a";
    return out;
}

}  // namespace

// A workspace's pattern is searched only inside the folders its apps may be offered from,
// fixed segments must exist before the walk goes on, no link leads it out, and a pattern
// that reaches too far stops at its limits with what it found.
TEST_F(AppsTest, WorkspacePatternsStayInsideTheOfferFoldersAndWithinTheirLimits) {
    auto outside = tmp.path() / "elsewhere";
    bundle(outside / "Out.app");
    bundle(applications() / "Suite" / "Pro.app");
    fs::create_directories(person() / "Applications");
    // The link sits inside an offer folder but leads to the folder outside, so neither a fixed
    // segment nor a wildcard may pass through it.
    fs::create_directory_symlink(outside, person() / "Applications" / "Link");
    // Twenty folders of one entry each: the search lists 21 entries before it steps into
    // the first folder, whose one entry is the bundle.
    bundle(person() / "Many" / "f00" / "First.app");
    for (int i = 1; i < 20; ++i) tmp.write(person() / "Many" / fmt::format("f{:02}", i) / "x", "");

    auto where = apps::roots();
    // The person's home folder also contains their Applications folder, so the last two overlap;
    // the results must still name each bundle once.
    const std::vector<fs::path> fence{applications(), person() / "Applications", person()};
    const fs::path pro = applications() / "Suite" / "Pro.app";
    struct Case {
        std::string pattern;
        apps::Limits limits;
        std::vector<fs::path> found;
        // Says which limit ended the search, and stays empty when the search ran to its end, even
        // if it found nothing.
        std::optional<std::string> cut;
    };
    const std::vector<Case> cases{
        {"{apps}/*/*.app", {}, {pro}, std::nullopt},
        {pro.string(), {}, {pro}, std::nullopt},
        {"/*" + applications().string().substr(applications().string().find('/', 1)) + "/Suite/*.app", {}, {pro},
         std::nullopt},
        {"/*/*/*/*/*/*/*/*.app", {}, {}, std::nullopt},
        {fixed_segments(20'000), {}, {}, std::nullopt},
        {"{apps}/../elsewhere/Out.app", {}, {}, std::nullopt},
        {"~/Applications/Link/Out.app", {}, {}, std::nullopt},
        {"~/Applications/*/*.app", {}, {}, std::nullopt},
        {outside.string() + "/*.app", {}, {}, std::nullopt},
        {"~/Many/*/*.app", {}, {person() / "Many" / "f00" / "First.app"}, std::nullopt},
        {"~/Many/*/*.app", {.entries = 23}, {person() / "Many" / "f00" / "First.app"}, "23 folder entries"},
        {"~/Many/*/*.app", {.entries = 21}, {}, "21 folder entries"},
        {"~/Many/*/*.app", {.entries = 10'000, .time = std::chrono::milliseconds(0)}, {}, "0 s"},
    };
    for (const auto& c : cases) {
        // Shortens the label shown on a failure, as one of the patterns is 40,000 characters long.
        SCOPED_TRACE(c.pattern.substr(0, 80));
        auto expanded = apps::expand_within(c.pattern, where, fence, c.limits);
        std::vector<fs::path> paths;
        for (const auto& f : expanded.found) paths.push_back(f.path);
        EXPECT_EQ(paths, c.found);
        EXPECT_EQ(expanded.cut, c.cut);
    }
}

TEST_F(AppsTest, ADefinitionStoppedEarlyIsLoggedOnceAndOffersWhatWasFound) {
    for (int i = 0; i < 30; ++i) bundle(applications() / fmt::format("Tool {:02}.app", i));
    Json defined = Json::array({{{"id", "tools"}, {"name", "Tools"}, {"macos", "{apps}/*.app"}},
                                {{"id", "near"}, {"name", "Near"}, {"macos", "{apps}/Tool 00.app"}}});
    std::vector<std::string> said;
    apps::Detection detection;
    // The folder holds 30 bundles, so ten entries cannot cover it and the first definition is
    // bound to be cut short.
    detection.limits.entries = 10;
    // Copies each line into the list, which has to outlive the detect call because it is captured
    // by reference.
    detection.say = [&](std::string_view line) { said.emplace_back(line); };

    auto found = apps::detect(home(), {}, defined, detection);
    // Exactly one line is expected, and it names the definition by its name "Tools", not its id.
    // The second definition looks for one fixed path and stays within its limit, so it says
    // nothing.
    EXPECT_THAT(said, testing::ElementsAre("Stopped looking for \"Tools\" after 10 folder entries: its pattern reaches "
                                           "too far, so only what was found by then is offered."));
    // The entries listed before the limit, sorted, then the second definition's own search.
    ASSERT_FALSE(found.empty());
    // Folders are listed in no guaranteed order, so which tools are reached before the limit can
    // vary. Only the bounds and the source are checked, not the names.
    EXPECT_LT(found.size(), 11u);
    for (const auto& app : found) EXPECT_EQ(app.source, "workspace");
}
