#include "launch-core/folders.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/temp_home.hpp"

namespace folders = vesparol_launch_core::folders;
namespace fs = std::filesystem;
using folders::Listing;
using folders::Place;
using vesparol_testkit::TempHome;

namespace {

const std::vector<std::string> kKeys{"status", "message", "path", "name",  "parent", "crumbs",
                                     "folders", "truncated", "home", "roots", "repo"};

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

std::vector<std::string> names_of(const std::vector<Place>& places) {
    std::vector<std::string> names;
    for (const auto& place : places) names.push_back(place.name);
    return names;
}

}  // namespace

TEST(FolderListing, EveryStatusCarriesAllKeysInOrder) {
    TempHome home;
    fs::create_directories(home.path() / "dir" / "child");
    home.write("file.txt", "x");
    const std::vector<Listing> listings{
        folders::at(home.path() / "dir"),
        folders::at(home.path() / "file.txt"),
        folders::at(home.path() / "missing"),
        Listing::nowhere("This computer sees none of the workspace's storage roots"),
        Listing::refused("no"),
        Listing::not_found("gone"),
    };
    const std::vector<std::string> statuses{"ok", "not_a_folder", "not_found", "nowhere", "refused", "not_found"};
    for (std::size_t i = 0; i < listings.size(); ++i) {
        auto json = listings[i].json();
        EXPECT_EQ(keys_of(json), kKeys) << i;
        EXPECT_EQ(json["status"], statuses[i]) << i;
    }

    // The message constructors leave everything else empty.
    EXPECT_EQ(Listing::refused("no").json(), nlohmann::ordered_json::parse(R"({
        "status": "refused", "message": "no", "path": "", "name": "", "parent": "", "crumbs": [],
        "folders": [], "truncated": false, "home": "", "roots": [], "repo": ""})"));
    // Places are objects of name and path, in that order; caller-filled fields show up.
    Listing ok = folders::at(home.path() / "dir");
    ok.home = "/Users/ana";
    ok.roots = {{"docs", "/Volumes/Docs"}};
    auto json = ok.json();
    EXPECT_EQ(json["home"], "/Users/ana");
    EXPECT_EQ(json["roots"].dump(), R"([{"name":"docs","path":"/Volumes/Docs"}])");
    EXPECT_EQ(keys_of(json["folders"][0]), (std::vector<std::string>{"name", "path"}));
}

TEST(FolderListing, MissesAndFiles) {
    TempHome home;
    home.write("docs/report.pdf", "x");
    fs::create_directory_symlink(home.path() / "docs", home.path() / "docs-link");
    const fs::path real_docs = fs::canonical(home.path() / "docs");

    const fs::path missing = home.path() / "nothing" / "here";
    Listing gone = folders::at(missing);
    EXPECT_EQ(gone.status, "not_found");
    EXPECT_EQ(gone.message, missing.string() + " is not there on this computer");
    EXPECT_EQ(gone.path, "");
    EXPECT_TRUE(gone.crumbs.empty());

    // A file reached through a link is named by its real path.
    Listing file = folders::at(home.path() / "docs-link" / "report.pdf");
    EXPECT_EQ(file.status, "not_a_folder");
    EXPECT_EQ(file.message, (real_docs / "report.pdf").string() + " is a file, not a folder");
    EXPECT_EQ(file.path, "");
    EXPECT_EQ(file.name, "");
}

TEST(FolderListing, ListsVisibleFoldersInDisplayOrder) {
    TempHome home;
    const fs::path dir = home.path() / "dir";
    for (const char* name : {"beta", "alpha", "Alpha", "Zeta", "\u00c9clair", "\u00e9a", ".hidden", "b\xff"})
        fs::create_directories(dir / name);
    home.write("dir/file.txt", "x");
    home.write("dir/.profile", "x");
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", dir / "link-to-dir");
    fs::create_symlink(dir / "file.txt", dir / "link-to-file");
    fs::create_symlink(dir / "missing", dir / "broken");

    auto inside = folders::subfolders(dir);
    EXPECT_FALSE(inside.truncated);
    // Case is ignored, with upper case first among names equal but for case; lower-casing
    // is Unicode's ("É" sorts as "é"), and invalid bytes show as U+FFFD.
    EXPECT_EQ(names_of(inside.folders), (std::vector<std::string>{"Alpha", "alpha", "beta", "b\ufffd", "link-to-dir",
                                                                  "Zeta", "\u00e9a", "\u00c9clair"}));
    // A link is listed under its own name and path, not its target's.
    EXPECT_EQ(inside.folders[4], (Place{"link-to-dir", (dir / "link-to-dir").string()}));
    EXPECT_EQ(inside.folders[0].path, (dir / "Alpha").string());

    EXPECT_TRUE(folders::subfolders(home.path() / "missing").folders.empty());
    EXPECT_TRUE(folders::subfolders(home.path() / "dir" / "file.txt").folders.empty());
}

TEST(FolderListing, AtMostAThousandFoldersAfterSorting) {
    TempHome home;
    const fs::path dir = home.path() / "many";
    for (int i = 0; i < 1000; ++i) fs::create_directories(dir / fmt::format("f{:04}", i));
    auto exactly = folders::subfolders(dir);
    EXPECT_EQ(exactly.folders.size(), 1000u);
    EXPECT_FALSE(exactly.truncated);

    // Everything is sorted before the cut: the folder made last is kept because it sorts
    // second, and the last in display order goes.
    fs::create_directories(dir / "F0000a");
    Listing listing = folders::at(dir);
    ASSERT_EQ(listing.status, "ok");
    EXPECT_TRUE(listing.truncated);
    ASSERT_EQ(listing.folders.size(), 1000u);
    EXPECT_EQ(listing.folders[0].name, "f0000");
    EXPECT_EQ(listing.folders[1].name, "F0000a");
    EXPECT_EQ(listing.folders[999].name, "f0998");
    EXPECT_EQ(listing.json()["folders"].size(), 1000u);
    EXPECT_EQ(listing.json()["truncated"], true);
}

TEST(FolderListing, TrailAndParentWithinATopPlace) {
    TempHome home;
    fs::create_directories(home.path() / "docs" / "a" / "b");
    const fs::path real_docs = fs::canonical(home.path() / "docs");
    const Place top{"docs", real_docs.string()};

    Listing at_top = folders::at(home.path() / "docs", top);
    EXPECT_EQ(at_top.parent, "");
    EXPECT_EQ(at_top.crumbs, (std::vector<Place>{top}));
    EXPECT_EQ(at_top.name, "docs");
    EXPECT_EQ(names_of(at_top.folders), std::vector<std::string>{"a"});

    Listing two_down = folders::at(home.path() / "docs" / "a" / "b" / "", top);
    EXPECT_EQ(two_down.path, (real_docs / "a" / "b").string());
    EXPECT_EQ(two_down.name, "b");
    EXPECT_EQ(two_down.parent, (real_docs / "a").string());
    EXPECT_EQ(two_down.crumbs, (std::vector<Place>{top, {"a", (real_docs / "a").string()},
                                                   {"b", (real_docs / "a" / "b").string()}}));
    // The same folder without a trailing slash gives the same listing.
    EXPECT_EQ(folders::at(real_docs / "a" / "b", top).json(), two_down.json());
}

TEST(FolderListing, TrailAndParentArePathArithmetic) {
    const Place top{"docs", "/r/docs"};
    struct Case {
        std::string path;
        std::optional<Place> top;
        std::vector<Place> crumbs;
        std::string parent;
    };
    const std::vector<Case> cases{
        {"/", std::nullopt, {{"/", "/"}}, ""},
        {"/a/b", std::nullopt, {{"/", "/"}, {"a", "/a"}, {"b", "/a/b"}}, "/a"},
        {"/r/docs", top, {top}, ""},
        {"/r/docs/", top, {top}, ""},
        {"/r/docs/a", top, {top, {"a", "/r/docs/a"}}, "/r/docs"},
        {"/r/docs/a/b", top, {top, {"a", "/r/docs/a"}, {"b", "/r/docs/a/b"}}, "/r/docs/a"},
        // Outside the top place there is no trail and no parent; a sibling that merely
        // shares the prefix is outside.
        {"/r/other", top, {}, ""},
        {"/r/docs2/a", top, {}, ""},
        {"/r", top, {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folders::crumbs(c.path, c.top), c.crumbs) << c.path;
        EXPECT_EQ(folders::parent_of(c.path, c.top), c.parent) << c.path;
    }
}

TEST(FolderListing, Label) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/", "/"}, {"/a/b", "b"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"/a/..", "/a/.."}, {"/a/caf\xff", "caf\ufffd"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(folders::label(path), expected) << path;
}

TEST(FolderListing, UnreadableFolderListsNothingAndStaysOk) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    TempHome home;
    fs::create_directories(home.path() / "locked" / "inside");
    fs::permissions(home.path() / "locked", fs::perms::none);
    Listing listing = folders::at(home.path() / "locked");
    fs::permissions(home.path() / "locked", fs::perms::owner_all);
    EXPECT_EQ(listing.status, "ok");
    EXPECT_TRUE(listing.folders.empty());
    EXPECT_FALSE(listing.truncated);
}
