/*
 * Checks how application icons are drawn, stored by content hash and served again. Most tests
 * build small bundles in a temporary folder and call icons::fill, which hands the bundles without
 * a usable record to a shell script standing in for the drawing program. They then compare three
 * traces: the script's own logs, the icon fields of the list, and the files left in the icon
 * folder. The script is put in place through the installed program table, which the fixture
 * changes and must restore for later tests. The last tests call the hash, reading and file
 * replacing functions directly, without the drawer.
 */
#include "src/icons.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/apps.hpp"
#include "common/system.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace apps = vesparol_helper::apps;
namespace icons = vesparol_helper::icons;
namespace sys = vesparol_common::system;
using vesparol_testkit::TempHome;

// Stands in for the drawing program: checks the leading arguments, records every call
// and every (bundle, output) pair, and "draws" a bundle by copying the picture.png the
// fixture put into it. A "status" file beside it sets the exit status; a "hang" file
// makes it hang.
constexpr const char* kFakeDrawer = R"sh(#!/bin/sh
here=$(dirname "$0")
echo run >> "$here/runs"
[ "$1" = "-l" ] && [ "$2" = "JavaScript" ] && [ "$3" = "-e" ] || exit 90
printf '%s' "$4" > "$here/script"
shift 4
while [ $# -ge 2 ]; do
  printf '%s %s\n' "$1" "$(basename "$2")" >> "$here/drawn"
  if [ -f "$1/Contents/Resources/picture.png" ]; then cp "$1/Contents/Resources/picture.png" "$2"; fi
  shift 2
done
if [ -f "$here/hang" ]; then sleep 30; fi
exit "$(cat "$here/status" 2>/dev/null || echo 0)"
)sh";

class IconsTest : public testing::Test {
protected:
    // Starts from a copy of the current table and changes three entries, so the other programs
    // stay as they were. The script needs its execute permission before fill can start it, and the
    // applications folder points into the temporary tree so that detection finds only the bundles
    // made here.
    IconsTest() {
        fs::path drawer = tmp.write("drawer/draw", kFakeDrawer);
        fs::permissions(drawer, fs::perms::owner_all);
        auto table = sys::programs();
        table.icon_drawer = drawer.string();
        table.applications = (tmp.path() / "Applications").string();
        table.user_home = (tmp.path() / "person").string();
        sys::install(table);
    }
    ~IconsTest() override { sys::install(saved); }

    fs::path home() const { return tmp.path() / "helper"; }
    fs::path icon_dir() const { return home() / "icons"; }

    // A bundle whose icon the fake drawer "draws" as `picture` (no picture when absent).
    std::string bundle(const std::string& name, const std::optional<std::string>& picture) const {
        fs::path at = tmp.path() / "Applications" / name;
        tmp.write(at / "Contents" / "Info.plist", "<plist/>");
        if (picture) tmp.write(at / "Contents" / "Resources" / "picture.png", *picture);
        return at.string();
    }

    // The icon starts out as "stale", so a test that expects an empty icon also proves that fill
    // cleared the old value and did not merely leave the field alone.
    static apps::App app_at(const std::string& path) {
        apps::App app;
        app.path = path;
        app.icon = "stale";
        return app;
    }

    // The script logs a line on each start, before it checks its arguments, so a run that fails is
    // counted too. A missing log means it was never started.
    int runs() const {
        auto log = tmp.read("drawer/runs");
        return log ? static_cast<int>(std::ranges::count(*log, '\n')) : 0;
    }
    // Gives one "bundle output" line per requested drawing, in the order asked, across all runs so
    // far. The loop relies on each log entry ending in a newline to move forward.
    std::vector<std::string> drawn() const {
        std::vector<std::string> lines;
        std::string log = tmp.read("drawer/drawn").value_or("");
        for (std::size_t at = 0; at < log.size();) {
            auto end = log.find('\n', at);
            lines.push_back(log.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
    std::vector<std::string> stored(std::string_view extension) const {
        std::vector<std::string> names;
        for (const auto& name : tmp.list("helper/icons"))
            if (name.ends_with(extension)) names.push_back(name);
        return names;
    }
    std::vector<std::string> icons_of(const std::vector<apps::App>& list) const {
        std::vector<std::string> out;
        for (const auto& app : list) out.push_back(app.icon);
        return out;
    }
    // Takes effect at the script's next run. The script copies the pictures before it exits, so a
    // status other than 0 produces a failed batch that has nevertheless written outputs.
    void set_status(int status) const { tmp.write("drawer/status", std::to_string(status)); }

    TempHome tmp;
    // Member initialisers run before the constructor's body, so this holds the table as it was
    // before the fixture installed its own.
    sys::Programs saved = sys::programs();
};

TEST_F(IconsTest, StoresEachPictureOnceUnderItsHashAndMarksEveryBundleSeen) {
    const std::string red = "\x89PNG red", blue = "\x89PNG blue";
    auto a = bundle("A.app", red);
    auto b = bundle("B.app", blue);
    auto c = bundle("C.app", red);  // the same picture as A
    auto d = bundle("D.app", std::nullopt);
    // Six entries cover the distinct cases: A appears twice, C shares A's picture, D has none, and
    // the last path does not exist. Five of them name real bundles, but only four drawings are
    // expected.
    std::vector<apps::App> list = {app_at(a), app_at(b), app_at(a), app_at(c), app_at(d),
                                   app_at((tmp.path() / "gone.app").string())};

    icons::fill(home(), list);

    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(runs(), 1);
    // A listed twice is drawn once; outputs are numbered in queue order.
    EXPECT_THAT(drawn(), testing::ElementsAre(a + " drawing-" + pid + "-0", b + " drawing-" + pid + "-1",
                                              c + " drawing-" + pid + "-2", d + " drawing-" + pid + "-3"));
    EXPECT_EQ(tmp.read("drawer/script"), icons::drawing_script());

    const std::string red_hash = icons::hex_of(red), blue_hash = icons::hex_of(blue);
    // The fifth icon is empty because D yielded no picture, the sixth because its path does not
    // exist. Both give the same visible result, but only D leaves a record.
    EXPECT_THAT(icons_of(list), testing::ElementsAre(red_hash, blue_hash, red_hash, red_hash, "", ""));
    EXPECT_THAT(stored(".png"), testing::UnorderedElementsAre(red_hash + ".png", blue_hash + ".png"));
    EXPECT_EQ(icons::read(home(), red_hash), red);
    EXPECT_EQ(icons::read(home(), blue_hash), blue);
    // One record per bundle: the icon's hash, or empty for the bundle without a picture.
    auto seen = stored(".seen");
    ASSERT_EQ(seen.size(), 4u);
    std::vector<std::string> contents;
    for (const auto& name : seen) contents.push_back(tmp.read(fs::path("helper/icons") / name).value_or("?"));
    EXPECT_THAT(contents, testing::UnorderedElementsAre(red_hash, blue_hash, red_hash, ""));
    // No drawing outputs or temporaries stay behind.
    EXPECT_EQ(tmp.list("helper/icons").size(), 6u);
}

TEST_F(IconsTest, ABundleIsDrawnAgainOnlyWhenItsInfoPlistChanged) {
    auto a = bundle("A.app", "one");
    auto b = bundle("B.app", "two");
    std::vector<apps::App> list = {app_at(a), app_at(b)};
    icons::fill(home(), list);
    ASSERT_EQ(runs(), 1);

    // The records answer this second call: the drawer is not started, yet the icons are filled in.
    icons::fill(home(), list);
    EXPECT_EQ(runs(), 1);
    EXPECT_THAT(icons_of(list), testing::ElementsAre(icons::hex_of("one"), icons::hex_of("two")));

    // An update of B: a new Info.plist time gives a new record and one more drawing, of B alone.
    tmp.write("Applications/B.app/Contents/Resources/picture.png", "three");
    fs::path plist = fs::path(b) / "Contents" / "Info.plist";
    // Rewriting the picture alone does not touch the time that fill looks at, so the Info.plist
    // time is moved. The ten-second step makes the change visible even where file times are
    // coarse.
    fs::last_write_time(plist, fs::last_write_time(plist) + std::chrono::seconds(10));
    icons::fill(home(), list);
    EXPECT_EQ(runs(), 2);
    // Output numbers restart at 0 for each batch, so B, which was number 1 in the first run, is
    // now number 0.
    EXPECT_EQ(drawn().back(), b + fmt::format(" drawing-{}-0", ::getpid()));
    EXPECT_THAT(icons_of(list), testing::ElementsAre(icons::hex_of("one"), icons::hex_of("three")));
}

TEST_F(IconsTest, AProgramWithoutInfoPlistIsKnownByItsOwnTime) {
    fs::path program = tmp.write("bin/tool", "#!/bin/sh\n");
    std::vector<apps::App> list = {app_at(program.string())};
    icons::fill(home(), list);
    icons::fill(home(), list);
    // The drawer produced no picture, and that empty result is recorded as an answer. Without
    // this, every program lacking an icon would be drawn again on each call.
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(stored(".seen").size(), 1u);
    EXPECT_THAT(icons_of(list), testing::ElementsAre(""));

    fs::last_write_time(program, fs::last_write_time(program) + std::chrono::seconds(10));
    icons::fill(home(), list);
    EXPECT_EQ(runs(), 2);
}

TEST_F(IconsTest, PicturesOverTheLimitAreNotStored) {
    // The limit is inclusive: a picture of exactly kMaxIconBytes is stored, and one byte more is
    // refused.
    auto fits = bundle("Fits.app", std::string(icons::kMaxIconBytes, 'x'));
    auto large = bundle("Large.app", std::string(icons::kMaxIconBytes + 1, 'y'));
    std::vector<apps::App> list = {app_at(fits), app_at(large)};
    icons::fill(home(), list);
    EXPECT_THAT(icons_of(list), testing::ElementsAre(icons::hex_of(std::string(icons::kMaxIconBytes, 'x')), ""));
    EXPECT_EQ(stored(".png").size(), 1u);
    std::vector<std::string> contents;
    for (const auto& name : stored(".seen")) contents.push_back(tmp.read(fs::path("helper/icons") / name).value_or("?"));
    // The oversized picture leaves an empty record, just like a bundle without any picture, so it
    // counts as handled and not as a failed drawing.
    EXPECT_THAT(contents, testing::UnorderedElementsAre(list[0].icon, ""));
}

TEST_F(IconsTest, AFailedBatchWritesNoRecordsAndIsTriedAgain) {
    auto a = bundle("A.app", "one");
    std::vector<apps::App> list = {app_at(a)};

    set_status(3);
    icons::fill(home(), list);
    EXPECT_THAT(icons_of(list), testing::ElementsAre(""));
    EXPECT_THAT(tmp.list("helper/icons"), testing::IsEmpty());  // outputs removed, nothing recorded

    auto table = sys::programs();
    std::string drawer = table.icon_drawer;
    // A second kind of failure: the drawer cannot be started at all. It must end like the first
    // one, with an empty icon and nothing recorded.
    table.icon_drawer = (tmp.path() / "drawer" / "missing").string();
    sys::install(table);
    icons::fill(home(), list);
    EXPECT_THAT(icons_of(list), testing::ElementsAre(""));
    EXPECT_THAT(tmp.list("helper/icons"), testing::IsEmpty());

    table.icon_drawer = drawer;
    sys::install(table);
    set_status(0);
    icons::fill(home(), list);
    // The two runs are the one that exited with 3 and this successful one; the missing drawer
    // added none to the log. Had either failure left a record, this call would not have drawn
    // anything.
    EXPECT_EQ(runs(), 2);
    EXPECT_THAT(icons_of(list), testing::ElementsAre(icons::hex_of("one")));
}

TEST_F(IconsTest, ABatchThatOverrunsItsLimitIsKilledAndCountsAsFailed) {
    auto a = bundle("A.app", "one");
    std::vector<apps::App> list = {app_at(a)};
    tmp.write("drawer/hang", "");
    auto started = std::chrono::steady_clock::now();
    icons::fill(home(), list, icons::Settings{.draw_limit = std::chrono::milliseconds(200)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_THAT(icons_of(list), testing::ElementsAre(""));
    EXPECT_THAT(tmp.list("helper/icons"), testing::IsEmpty());
}

TEST_F(IconsTest, OnlyAWholeValidHashInTheRecordCounts) {
    auto a = bundle("A.app", "one");
    std::vector<apps::App> list = {app_at(a)};
    icons::fill(home(), list);
    auto seen = stored(".seen");
    ASSERT_EQ(seen.size(), 1u);
    const std::string hash = icons::hex_of("one");

    std::string capitals = hash;
    // In ASCII a capital letter lies 32 below its small one, so 'a' (97) becomes 'A' (65); digits
    // stay as they are.
    std::ranges::transform(capitals, capitals.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
    // A hash made only of digits would have no capitals to try, and that case would then test
    // nothing.
    ASSERT_NE(capitals, hash);
    // The three contents are 33 characters with a trailing newline, 32 with capital letters, and
    // 31. Records are therefore matched strictly, without trimming or case folding, and one that
    // does not match gives an empty icon.
    for (const std::string& content : {hash + "\n", capitals, hash.substr(1)}) {
        tmp.write(fs::path("helper/icons") / seen[0], content);
        icons::fill(home(), list);
        EXPECT_THAT(icons_of(list), testing::ElementsAre("")) << content;
    }
    EXPECT_EQ(runs(), 1);  // the record exists, so nothing is drawn again
}

TEST_F(IconsTest, DetectionFillsTheIcons) {
    bundle("Blender.app", "blender picture");
    // No icon was filled by the test itself, so the hash found below shows that detect() runs the
    // filling step on its own results.
    auto found = apps::detect(home(), {}, vesparol_common::json::Json());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].icon, icons::hex_of("blender picture"));
}

TEST(IconsHash, IsTheFirstHalfOfSha256InLowerCaseHex) {
    // SHA-256 gives 32 bytes, or 64 hex digits; the first 16 bytes are kept, which makes 32
    // digits.
    EXPECT_EQ(icons::hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(icons::hex_of(""), "e3b0c44298fc1c149afbf4c8996fb924");

    EXPECT_TRUE(icons::is_hash("0123456789abcdef0123456789abcdef"));
    // Each text breaks one rule: capitals, 31 digits, 33 digits, and a letter past 'f'. The path
    // is exactly 32 characters long, so a length check alone would let it through; the check of
    // each character refuses it.
    for (std::string text : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                             "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg",
                             "../../../../../../../../etc/pass", ""})
        EXPECT_FALSE(icons::is_hash(text)) << text;
}

TEST(IconsRead, ServesStoredIconsByValidHashOnly) {
    TempHome tmp;
    // These two bytes are chosen for their encoding: 0xFB 0xFF splits into the six-bit values 62,
    // 63 and 60, which are '+', '/' and '8', followed by one '='. This pins the standard base64
    // alphabet with padding, not the URL variant.
    const std::string png("\xfb\xff", 2);
    const std::string hash = icons::hex_of(png);
    tmp.write(fs::path("icons") / (hash + ".png"), png);
    tmp.write("icons/OUTSIDE.png", "x");

    EXPECT_EQ(icons::read(tmp.path(), hash), png);
    EXPECT_EQ(icons::data_url(tmp.path(), hash), "data:image/png;base64,+/8=");
    // The file is there in the icon folder, but its name is not a hash, so it is not served.
    EXPECT_EQ(icons::read(tmp.path(), "OUTSIDE"), std::nullopt);
    // A well-formed hash without a stored file gives no value, neither an error nor an empty
    // picture.
    EXPECT_EQ(icons::read(tmp.path(), std::string(32, 'a')), std::nullopt);
    EXPECT_EQ(icons::data_url(tmp.path(), std::string(32, 'a')), std::nullopt);
    // A text that is not a hash never names a file, even one that is there.
    tmp.write("secret.png", "private");
    EXPECT_EQ(icons::read(tmp.path(), "../secret"), std::nullopt);
}

TEST(IconsWriteWhole, ReplacesTheTargetOrLeavesNoTemporary) {
    TempHome tmp;
    fs::path target = tmp.path() / "0123.png";
    EXPECT_TRUE(icons::write_whole(target, "first"));
    EXPECT_TRUE(icons::write_whole(target, "second"));
    EXPECT_EQ(tmp.read("0123.png"), "second");
    // The exact listing also shows that neither write left a temporary file beside the target.
    EXPECT_THAT(tmp.list(), testing::ElementsAre("0123.png"));

    // A folder in the target's place cannot be replaced by a file.
    fs::create_directories(tmp.path() / "busy.seen" / "inside");
    EXPECT_FALSE(icons::write_whole(tmp.path() / "busy.seen", "x"));
    EXPECT_THAT(tmp.list(), testing::ElementsAre("0123.png", "busy.seen"));
    // The parent folders do not exist. The call fails without creating them, as the unchanged
    // listing below confirms.
    EXPECT_FALSE(icons::write_whole(tmp.path() / "no" / "such" / "x.png", "x"));
    EXPECT_THAT(tmp.list(), testing::ElementsAre("0123.png", "busy.seen"));
}

}  // namespace
