/*
 * Checks how a workspace's folder list becomes named storage roots for one platform, and how a
 * path written as "name:inner" or as a full path is resolved against them. The text-only steps,
 * reading the list, splitting and joining, run on tables of strings. Resolving and finding the
 * real path depend on what exists and where links lead, so those tests build real folders and
 * links in a temporary home. Refusals are compared with their kind and exact message, so changing
 * the wording of an error in the roots code means changing it here too.
 */
#include "launch-core/roots.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/temp_home.hpp"

namespace roots = vesparol_launch_core::roots;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using roots::NoPath;
using roots::Root;
using vesparol_testkit::TempHome;

namespace {

std::vector<Root> local(const Json& workspace, const std::map<std::string, std::string>& overrides = {}) {
    return roots::local_roots(workspace, "macos", overrides);
}

}  // namespace

TEST(LocalRoots, WhatThisComputerKeeps) {
    // A workspace value that is not a list, here a single object and a bare string, gives no roots
    // and no error.
    EXPECT_TRUE(local(Json::parse(R"({"name": "docs", "macos": "/docs"})")).empty());
    EXPECT_TRUE(local(Json::parse(R"("docs")")).empty());

    // Apart from the two good entries, each one is there to be dropped for macOS for one reason:
    // no name, a name that is not text, a blank, absent or non-text folder, a folder for Windows
    // only, an entry that is not an object, or a name already taken.
    const Json workspace = Json::parse(R"([
        {"name": "docs", "macos": "  /Volumes/Docs \n", "windows": "D:\\"},
        {"macos": "/no-name"},
        {"name": 7, "macos": "/number-name"},
        {"name": "blank", "macos": "   "},
        {"name": "missing"},
        {"name": "number", "macos": 3},
        {"name": "winonly", "windows": "W:\\"},
        "not an object",
        {"name": " spaced ", "macos": "/spaced"},
        {"name": "docs", "macos": "/second-docs"}
    ])");
    // Folders are trimmed but names are not: "  /Volumes/Docs \n" loses its blanks while " spaced
    // " keeps them. The second "docs" adds nothing.
    EXPECT_EQ(local(workspace), (std::vector<Root>{{"docs", "/Volumes/Docs"}, {" spaced ", "/spaced"}}));
    EXPECT_EQ(roots::local_roots(workspace, "windows", {}),
              (std::vector<Root>{{"docs", "D:\\"}, {"winonly", "W:\\"}}));

    // Overrides give a folder by name, with or without a "macos" member, trimmed like any other.
    const std::map<std::string, std::string> overrides{
        {"docs", "/Users/ana/Docs"}, {"missing", "\t/Users/ana/Missing "}, {"blank", " "}, {"unknown", "/x"}};
    // The order stays that of the workspace list, not of the overrides. "missing" gains a folder
    // and so appears, the blank override leaves "blank" out, and "unknown" adds nothing because
    // the workspace does not name it.
    EXPECT_EQ(local(workspace, overrides),
              (std::vector<Root>{{"docs", "/Users/ana/Docs"}, {"missing", "/Users/ana/Missing"}, {" spaced ", "/spaced"}}));
}

TEST(LocalRoots, SeenAndPrefixesLetTheFirstOfANameWin) {
    TempHome home;
    fs::create_directories(home.path() / "a");
    fs::create_directories(home.path() / "b");
    home.write("file", "x");
    // The first "gone" points at nothing while the second points at a real folder, which shows
    // whether the name is settled before or after looking at the disk.
    const std::vector<Root> list{{"gone", (home.path() / "missing").string()},
                                 {"alpha", (home.path() / "a").string()},
                                 {"file", (home.path() / "file").string()},
                                 {"gone", (home.path() / "b").string()},
                                 {"alpha", (home.path() / "b").string()},
                                 {"beta", (home.path() / "b").string()}};
    // The name is settled first: "gone" stays unseen although its second entry exists. "file" is
    // left out because it exists but is not a folder.
    EXPECT_EQ(roots::seen(list), (std::vector<std::string>{"alpha", "beta"}));

    // Unlike seen(), prefixes() does not look at the disk, so "gone" and "file" stay in. Copying
    // into a vector makes the order part of the check: it is list order, not alphabetical.
    auto map = roots::prefixes(list);
    std::vector<std::pair<std::string, std::string>> entries(map.begin(), map.end());
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"gone", (home.path() / "missing").string()},
                                                                         {"alpha", (home.path() / "a").string()},
                                                                         {"file", (home.path() / "file").string()},
                                                                         {"beta", (home.path() / "b").string()}}));
}

TEST(RootPath, Parse) {
    using Parsed = std::optional<std::pair<std::string, std::string>>;
    // The views are copied into strings so that the table can compare them by content.
    auto parse = [](std::string_view text) -> Parsed {
        auto parsed = roots::parse(text);
        if (!parsed) return std::nullopt;
        return std::pair{std::string(parsed->first), std::string(parsed->second)};
    };
    const std::string forty(40, 'n');
    // The accepted names start with a lower-case letter, go on with lower-case letters, digits,
    // "_" or "-", and reach 40 characters; 41 is refused. A single letter is refused because
    // "c:/Users" is a Windows drive. Only the first colon splits, so "docs:/a:b" has the inner
    // path "/a:b", and an inner path starting with "//" is refused as an address.
    const std::vector<std::pair<std::string, Parsed>> cases{
        {"docs:reports/2024", std::pair{"docs", "reports/2024"}},
        {"docs:", std::pair{"docs", ""}},
        {"docs:/a:b", std::pair{"docs", "/a:b"}},
        {"d9_-x:y", std::pair{"d9_-x", "y"}},
        {forty + ":x", std::pair{forty, "x"}},
        {forty + "n:x", std::nullopt},
        {"c:/Users", std::nullopt},
        {"C:\\Users", std::nullopt},
        {"Docs:x", std::nullopt},
        {"do.cs:x", std::nullopt},
        {"do cs:x", std::nullopt},
        {"9docs:x", std::nullopt},
        {"_docs:x", std::nullopt},
        {"no colon", std::nullopt},
        {":x", std::nullopt},
        {"https://example.com/x", std::nullopt},
        {"docs://x", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse(text), expected) << text;

    // The parts are views into the given text.
    const std::string text = "docs:a/b";
    auto parsed = roots::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first.data(), text.data());
    // The second part starts at 5, after the four letters of "docs" and the colon. Whoever calls
    // parse() must keep the text alive as long as the parts are used.
    EXPECT_EQ(parsed->second.data(), text.data() + 5);
}

TEST(RootPath, Join) {
    struct Case {
        std::string folder, inner, platform, expected;
    };
    // Both kinds of slash separate parts, and empty and "." parts vanish, but ".." is kept because
    // join() only builds text. A bare "C:" becomes "C:\" since Windows reads "C:" alone as the
    // current folder of that drive. An empty macOS folder becomes "/".
    const std::vector<Case> cases{
        {"/r", "a/b", "macos", "/r/a/b"},
        {"/r/", "a", "macos", "/r/a"},
        {"/r//\\", "", "macos", "/r"},
        {"/r", "./a//b\\c/.", "macos", "/r/a/b/c"},
        {"/r", "a/../b", "macos", "/r/a/../b"},
        {"/", "a/b", "macos", "/a/b"},
        {"/", "", "macos", "/"},
        {"", "./", "macos", "/"},
        {"C:/Users/ana/", "a/b", "windows", "C:\\Users\\ana\\a\\b"},
        {"C:", "", "windows", "C:\\"},
        {"C:\\", ".", "windows", "C:\\"},
        {"D:\\x", "", "windows", "D:\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(roots::join(c.folder, c.inner, c.platform), c.expected) << c.folder << " + " << c.inner;
}

class ResolveTest : public ::testing::Test {
protected:
    // The links come after the folders they point to. "link-out" leaves the root and "link-in"
    // stays within it, so the tests can tell a link that escapes from one that does not.
    ResolveTest() {
        fs::create_directories(docs() / "sub" / "inner");
        fs::create_directories(home.path() / "outside" / "deep");
        fs::create_directories(home.path() / "other-docs" / "only-here");
        fs::create_directory_symlink(home.path() / "outside", docs() / "link-out");
        fs::create_directory_symlink(docs() / "sub", docs() / "link-in");
        fs::create_directory_symlink(docs(), home.path() / "docs-link");
        home.write("docs/sub/file.txt", "x");
        // The trailing slash on the first "docs" checks that the match does not depend on how the
        // folder is written. The second "docs" has a folder of its own, "only-here", which must
        // stay out of reach.
        list = {{"docs", docs().string() + "/"},
                {"gone", (home.path() / "missing").string()},
                {"via-link", (home.path() / "docs-link").string()},
                {"docs", (home.path() / "other-docs").string()}};
    }
    fs::path docs() const { return home.path() / "docs"; }
    // Expected paths are made canonical because the temporary home may itself lie behind a link,
    // as on macOS. canonical() throws for a path that is not there, so cases with new folders
    // append the missing part to a real parent.
    fs::path real(const fs::path& p) const { return fs::canonical(p); }

    std::expected<fs::path, NoPath> resolve(std::string_view given, bool shared = false, bool must_exist = true) const {
        return roots::resolve(given, list, shared, must_exist);
    }

    TempHome home;
    std::vector<Root> list;
};

TEST_F(ResolveTest, RootPaths) {
    struct Case {
        std::string given;
        bool must_exist;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {"docs:", true, real(docs())},
        {"  docs:sub \n", true, real(docs() / "sub")},
        {"docs:sub/./inner", true, real(docs() / "sub" / "inner")},
        {"docs:/sub//inner/", true, real(docs() / "sub" / "inner")},
        {"docs:sub\\inner", true, real(docs() / "sub" / "inner")},
        {"docs:sub/file.txt", true, real(docs() / "sub" / "file.txt")},
        {"docs:link-in/inner", true, real(docs() / "sub" / "inner")},
        {"via-link:sub", true, real(docs() / "sub")},
        // A folder that does not exist yet resolves through its nearest existing ancestor.
        {"docs:sub/new/newer", false, real(docs() / "sub") / "new" / "newer"},
        {"docs:sub", false, real(docs() / "sub")},
    };
    for (const auto& c : cases) {
        auto resolved = resolve(c.given, false, c.must_exist);
        // This must be an ASSERT because the next check reads the value. The streamed error() is
        // only evaluated when the check fails, so it is not called on a good result.
        ASSERT_TRUE(resolved) << c.given << ": " << resolved.error().message;
        EXPECT_EQ(*resolved, c.expected) << c.given;
    }
}

TEST_F(ResolveTest, Refusals) {
    using K = NoPath::Kind;
    const std::string gone = (home.path() / "missing").string();
    struct Case {
        std::string given;
        bool shared;
        bool must_exist;
        NoPath expected;
    };
    // ".." is refused even where it would land inside again, as in "docs:sub/../sub". A link out
    // of the root is refused for personal helpers too, and also when only the part behind it is
    // missing. Messages quote the path trimmed but otherwise as given.
    const std::vector<Case> cases{
        {"", false, true, {K::Refused, "No path was given"}},
        {" \t\n ", false, true, {K::Refused, "No path was given"}},
        {"nope:x", false, true, {K::NotFound, "This computer does not see the storage root nope"}},
        {"docs:sub/../sub", false, true, {K::Refused, "docs:sub/../sub climbs out of its storage root"}},
        {"docs:..", false, true, {K::Refused, "docs:.. climbs out of its storage root"}},
        {" docs:a\\..\\b ", false, false, {K::Refused, "docs:a\\..\\b climbs out of its storage root"}},
        {"gone:x", false, true, {K::NotFound, "This computer does not see the storage root gone: " + gone + " is not there"}},
        {"docs:link-out", false, true, {K::Refused, "docs:link-out leads out of its storage root through a link"}},
        {"docs:link-out/deep", true, true, {K::Refused, "docs:link-out/deep leads out of its storage root through a link"}},
        {"docs:link-out/not-yet", false, false,
         {K::Refused, "docs:link-out/not-yet leads out of its storage root through a link"}},
        {"docs:missing", false, true, {K::NotFound, "docs:missing does not exist on this computer"}},
        {"docs:only-here", false, true, {K::NotFound, "docs:only-here does not exist on this computer"}},
        // An inner path beginning with two slashes makes an address, not a root path.
        {"docs://sub", false, true, {K::Refused, "docs://sub is not a full path"}},
        {"https://example.com/x", false, true, {K::Refused, "https://example.com/x is not a full path"}},
        {"relative/path", false, true, {K::Refused, "relative/path is not a full path"}},
        {"C:\\Users", false, true, {K::Refused, "C:\\Users is not a full path"}},
    };
    for (const auto& c : cases) {
        auto resolved = resolve(c.given, c.shared, c.must_exist);
        ASSERT_FALSE(resolved) << c.given << " gave " << *resolved;
        EXPECT_EQ(resolved.error(), c.expected) << c.given;
    }
}

TEST_F(ResolveTest, FullPathsForPersonalAndSharedHelpers) {
    const fs::path inside = docs() / "sub";
    const fs::path outside = home.path() / "outside" / "deep";
    // A personal helper takes any existing full path, while a shared one needs it to lie on a root
    // after links are followed.
    EXPECT_EQ(resolve(inside.string(), false), real(inside));
    EXPECT_EQ(resolve(outside.string(), false), real(outside));
    EXPECT_EQ(resolve("  " + inside.string() + "/inner/ ", true), real(inside / "inner"));
    // Reached through a root whose folder is a link.
    EXPECT_EQ(resolve((home.path() / "docs-link" / "sub").string(), true), real(inside));

    const std::string shown = outside.string();
    EXPECT_EQ(resolve(shown, true).error(),
              (NoPath{NoPath::Kind::Refused,
                      shown + " is not on a storage root this computer sees, and a shared helper reaches nothing else"}));
    // The second "docs" is ignored: the first of a name wins.
    const std::string second = (home.path() / "other-docs" / "only-here").string();
    EXPECT_TRUE(resolve(second, true).error().refused());

    const std::string missing = (docs() / "nothing").string();
    EXPECT_EQ(resolve(missing, true).error(), (NoPath{NoPath::Kind::NotFound, missing + " does not exist on this computer"}));
    // A missing folder is judged by its nearest existing ancestor, here "docs", which lies on a
    // root, so even a shared helper accepts it when it need not exist.
    EXPECT_EQ(resolve(missing + "/deeper", true, false), real(docs()) / "nothing" / "deeper");
    EXPECT_EQ(resolve(missing + "/../x", false, false).error(),
              (NoPath{NoPath::Kind::Refused, missing + "/../x climbs out with .."}));
}

TEST(RealPath, NearestExistingAncestor) {
    TempHome home;
    fs::create_directories(home.path() / "a");
    const fs::path real_a = fs::canonical(home.path() / "a");
    struct Case {
        std::string path;
        bool must_exist;
        std::expected<fs::path, NoPath> expected;
    };
    const std::string p = home.path().string();
    // ".." is allowed while the path still exists, because the file system can follow it, as in
    // "/a/../a/b". After a missing part it is refused, since nothing on disk tells where it leads.
    // A relative path with no existing start is NotFound even when it need not exist.
    const std::vector<Case> cases{
        {p + "/a", true, real_a},
        {p + "/a/b/c", false, real_a / "b" / "c"},
        {p + "/a/./b//c/", false, real_a / "b" / "c"},
        {p + "/a/../a/b", false, real_a / "b"},
        {p + "/a/b/c", true, std::unexpected(NoPath{NoPath::Kind::NotFound, "shown does not exist on this computer"})},
        {p + "/x/../a/b", false, std::unexpected(NoPath{NoPath::Kind::Refused, "shown climbs out with .."})},
        {p + "/a/b/..", false, std::unexpected(NoPath{NoPath::Kind::Refused, "shown climbs out with .."})},
        {"/", false, fs::path("/")},
        {"no-such-relative-folder/b", false,
         std::unexpected(NoPath{NoPath::Kind::NotFound, "shown does not exist on this computer"})},
    };
    for (const auto& c : cases) EXPECT_EQ(roots::real_path(c.path, c.must_exist, "shown"), c.expected) << c.path;
}

TEST(RootPath, RootAtTheTopOfTheFileSystem) {
    TempHome home;
    fs::create_directories(home.path() / "x");
    const std::vector<Root> top{{"top", "/"}};
    // Dropping the leading slash makes an inner path relative to "/": "/tmp/h" becomes "tmp/h/x".
    // The root's folder already ends in a slash, so the check for lying inside it must not expect
    // a second one.
    const std::string inner = home.path().string().substr(1) + "/x";
    EXPECT_EQ(roots::resolve("top:" + inner, top, true, true), fs::canonical(home.path() / "x"));
    EXPECT_EQ(roots::resolve("top:", top, true, true), fs::path("/"));
}
