// Folder listings within what the helper may reach, and the folder dialog seam.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/folders.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace folders = vesparol_helper::folders;
using vesparol_common::json::Json;
using vesparol_launch_core::roots::Root;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

class ListTest : public ::testing::Test {
protected:
    // The base is resolved first, so the expected paths built from it hold no symbolic links. HOME
    // then points inside the tree, which makes the home listing independent of the person running
    // the test.
    void SetUp() override {
        base = fs::canonical(temp.path());
        fs::create_directories(base / "home" / "Documents");
        fs::create_directories(base / "home" / "Music");
        fs::create_directories(base / "projects" / "alpha" / "src");
        fs::create_directories(base / "projects" / "beta");
        // A file among the folders: a listing of alpha must leave it out, and asking for it
        // directly must answer that it is not a folder.
        temp.write("projects/alpha/readme.txt", "hello");
        fs::create_directories(base / "outside");
        env.set("HOME", (base / "home").string());
    }

    std::string at(const std::string& relative) const { return (base / relative).string(); }

    // The names of the listed subfolders.
    static std::vector<std::string> names(const Json& listing) {
        std::vector<std::string> out;
        for (const auto& place : listing.at("folders")) out.push_back(place.at("name").get<std::string>());
        return out;
    }

    TempHome temp;
    fs::path base;
    ScopedEnv env;
    // The first root is missing on this computer; it is never listed nor shown.
    std::vector<Root> roots() const { return {{"gone", at("missing")}, {"projects", at("projects")}}; }
};

TEST_F(ListTest, AnEmptyOrBlankPathListsTheHomeFolderOfAPersonalHelper) {
    // A path of spaces alone must act exactly like an empty one.
    for (const char* asked : {"", "   "}) {
        Json listing = folders::list(asked, roots(), false);
        ASSERT_EQ(listing.at("status"), "ok") << listing.dump();
        EXPECT_EQ(listing.at("path"), at("home"));
        EXPECT_THAT(names(listing), ::testing::ElementsAre("Documents", "Music"));
        EXPECT_EQ(listing.at("home"), at("home"));
        // Two roots are configured but one is reported: "gone" is dropped because its folder does
        // not exist.
        EXPECT_EQ(listing.at("roots"), Json::parse(R"([{"name": "projects", "path": ")" + at("projects") + R"("}])"));
    }
}

// The last argument of list() chooses a shared helper. With a blank path it passes over "gone",
// whose folder is missing, and lands on "projects", although HOME is set and exists.
TEST_F(ListTest, AnEmptyPathListsTheFirstRootThatExistsOnASharedHelper) {
    Json listing = folders::list(" ", roots(), true);
    ASSERT_EQ(listing.at("status"), "ok") << listing.dump();
    EXPECT_EQ(listing.at("path"), at("projects"));
    EXPECT_THAT(names(listing), ::testing::ElementsAre("alpha", "beta"));
    // A shared helper shows no home folder, and the trail stops at the root.
    EXPECT_EQ(listing.at("home"), "");
    // An empty parent means there is no way up from here, even though the root's real parent
    // folder exists on disk.
    EXPECT_EQ(listing.at("parent"), "");
    ASSERT_EQ(listing.at("crumbs").size(), 1u);
    EXPECT_EQ(listing.at("crumbs")[0].at("name"), "projects");
}

TEST_F(ListTest, ASharedListingInsideARootHasItsTrailFromTheRoot) {
    // The form is a root's name, a colon and a path below that root: "projects:alpha" becomes the
    // projects folder plus "alpha". The answer carries the full path, not the short form.
    Json listing = folders::list("projects:alpha", roots(), true);
    ASSERT_EQ(listing.at("status"), "ok") << listing.dump();
    EXPECT_EQ(listing.at("path"), at("projects/alpha"));
    EXPECT_EQ(listing.at("parent"), at("projects"));
    EXPECT_THAT(names(listing), ::testing::ElementsAre("src"));
    std::vector<std::string> trail;
    for (const auto& crumb : listing.at("crumbs")) trail.push_back(crumb.at("name").get<std::string>());
    EXPECT_THAT(trail, ::testing::ElementsAre("projects", "alpha"));

    // A personal helper's trail goes up to the top of the file system.
    Json personal = folders::list(at("projects/alpha"), roots(), false);
    EXPECT_EQ(personal.at("parent"), at("projects"));
    // Only a lower bound is checked, because the number of steps from "/" depends on where the
    // temporary folder lies.
    EXPECT_GT(personal.at("crumbs").size(), 2u);
    EXPECT_EQ(personal.at("crumbs")[0].at("path"), "/");
}

TEST_F(ListTest, ProblemsAreAnsweredInsideTheListing) {
    struct Case {
        std::string path;
        bool shared;
        std::string status;
        std::string message;
    };
    // "gone:x" names a configured root whose folder is missing, while "elsewhere:x" names no
    // configured root; both are not_found, but the messages differ. The "outside" folder does
    // exist, so its refusal comes from the shared helper's reach and not from a failed lookup.
    const std::vector<Case> cases = {
        {at("projects/nothing"), false, "not_found", at("projects/nothing") + " does not exist on this computer"},
        {"gone:x", false, "not_found", "This computer does not see the storage root gone: " + at("missing") + " is not there"},
        {"elsewhere:x", true, "not_found", "This computer does not see the storage root elsewhere"},
        {at("outside"), true, "refused",
         at("outside") + " is not on a storage root this computer sees, and a shared helper reaches nothing else"},
        {"relative/path", false, "refused", "relative/path is not a full path"},
        {at("projects/alpha/readme.txt"), false, "not_a_folder", at("projects/alpha/readme.txt") + " is a file, not a folder"},
    };
    for (const Case& c : cases) {
        Json listing = folders::list(c.path, roots(), c.shared);
        EXPECT_EQ(listing.at("status"), c.status) << c.path;
        EXPECT_EQ(listing.at("message"), c.message) << c.path;
        // A listing that failed has an empty path; the path that was asked for appears only in the
        // message.
        EXPECT_EQ(listing.at("path"), "") << c.path;
        // Home and roots are filled whatever the answer.
        EXPECT_EQ(listing.at("home"), c.shared ? "" : at("home")) << c.path;
        EXPECT_EQ(listing.at("roots").size(), 1u) << c.path;
    }
}

TEST_F(ListTest, WithNoRootToFallBackOnTheListingSaysNowhere) {
    // The single configured root is missing, so a shared helper has nowhere left to start.
    Json shared = folders::list("", {{"gone", at("missing")}}, true);
    EXPECT_EQ(shared.at("status"), "nowhere");
    EXPECT_EQ(shared.at("message"), "This computer sees none of the workspace's storage roots");
    EXPECT_EQ(shared.at("roots"), Json::array());

    // A personal helper whose home folder is not there falls back on the roots too.
    env.set("HOME", at("no-home"));
    // Neither a home folder nor a root remains here, so even a personal helper answers "nowhere".
    // The next call differs only in having roots, and lands on the first one that exists.
    Json personal = folders::list("", {}, false);
    EXPECT_EQ(personal.at("status"), "nowhere");
    Json onto_root = folders::list("", roots(), false);
    EXPECT_EQ(onto_root.at("path"), at("projects"));
}

// The keys are collected in the order the object yields them and ElementsAre compares position by
// position, so adding, dropping or moving a key in the listing fails this test.
TEST_F(ListTest, EveryListingHasItsKeysInOrder) {
    Json listing = folders::list("", roots(), false);
    std::vector<std::string> keys;
    for (const auto& [key, value] : listing.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("status", "message", "path", "name", "parent", "crumbs", "folders",
                                             "truncated", "home", "roots", "repo"));
}

TEST(PickTest, WithoutAPickerThereIsNoDialog) {
    // The cell is left unset, which pick() reports as an error. That is distinct from a cancelled
    // dialog, which is a successful answer with an empty path.
    folders::PickerCell none;
    auto picked = folders::pick("/somewhere", none);
    ASSERT_FALSE(picked.has_value());
    EXPECT_EQ(picked.error(), "This computer runs no window, so it cannot open a folder dialog");
}

TEST(PickTest, ThePickerGetsTheTrimmedStartAndItsChoiceIsAnswered) {
    folders::PickerCell cell;
    std::vector<std::string> starts;
    std::optional<std::string> choice = "/Users/me/Work";
    // Captures by reference: resetting `choice` later changes what this same picker returns, and
    // `starts` gathers the arguments of both calls. Both variables must therefore outlive every
    // pick() made through the cell.
    ASSERT_TRUE(cell.set([&](const std::string& start) {
        starts.push_back(start);
        return choice;
    }));

    auto picked = folders::pick("  /Users/me  ", cell);
    ASSERT_TRUE(picked.has_value()) << picked.error();
    EXPECT_EQ(*picked, Json::parse(R"({"path": "/Users/me/Work"})"));

    choice.reset();  // the person cancelled
    // A picker that returns no value still gives a result, so the caller must look for an empty
    // path to notice a cancellation.
    picked = folders::pick("", cell);
    ASSERT_TRUE(picked.has_value()) << picked.error();
    EXPECT_EQ(*picked, Json::parse(R"({"path": ""})"));
    EXPECT_THAT(starts, ::testing::ElementsAre("/Users/me", ""));
}

TEST(PickTest, TheFirstPickerInstalledStays) {
    folders::PickerCell cell;
    EXPECT_TRUE(cell.set([](const std::string&) { return std::optional<std::string>("first"); }));
    // A second set() reports false and leaves the first picker in place, as the pick below
    // confirms by answering "first".
    EXPECT_FALSE(cell.set([](const std::string&) { return std::optional<std::string>("second"); }));
    auto picked = folders::pick("", cell);
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(picked->at("path"), "first");
}

}  // namespace
