/*
 * Tests the decisions around an update short of installing it: whether an offer is acceptable,
 * whether its version is newer, which bundle may be updated, and what the window is told. Offers
 * are built from one good sample with a single member changed, and most tests walk a table of
 * cases. The note file update.json lives in a temporary home, while the running check, the failure
 * text, the start version and the target found are kept per process, so tests that touch those use
 * a fixture that resets them. A recorder script takes the place of codesign, and its log shows
 * whether and how often it was asked.
 */
#include "src/update.hpp"

#include <optional>
#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "src/config.hpp"
#include "src/tests/update_support.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = vesparol_helper::update;
using update_support::FakeCodesign;
using update_support::ProgramsGuard;
using vesparol_common::json::Json;
using vesparol_testkit::TempHome;

// Exactly 64 hexadecimal digits. The length cases are cut from it: substr(1) leaves 63, and adding
// "0" makes 65.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Json offer(Json fields) { return Json{{"update", std::move(fields)}}; }

// Accepted as it stands for the kind "app". with() and without() each change one member of a fresh
// copy, so a refusal in the table has a single cause.
Json good_fields() {
    return Json{{"version", "0.2.28"}, {"url", "https://dl.vesparol.com/helper-0.2.28.zip"}, {"sha256", kDigest},
                {"kind", "app"}};
}

Json with(const char* key, Json value) {
    Json fields = good_fields();
    // Replaces the member, or adds it when the sample has none, as with "notes".
    fields[key] = std::move(value);
    return offer(fields);
}

Json without(const char* key) {
    Json fields = good_fields();
    fields.erase(key);
    return offer(fields);
}

// Without the reset, a check begun or a start version recorded in one test would carry over into
// the next.
class UpdateState : public ::testing::Test {
protected:
    void SetUp() override { update::reset_for_tests(); }
    void TearDown() override { update::reset_for_tests(); }
};

TEST(UpdateRelease, ReadsTheOfferForTheKindAskedFor) {
    struct Case {
        const char* name;
        Json answer;
        const char* kind;
        std::optional<update::Release> want;
    };
    // The members are in the order version, kind, url, digest, which differs from the order in the
    // offer.
    const update::Release app{"0.2.28", "app", "https://dl.vesparol.com/helper-0.2.28.zip", kDigest};
    // Gives the expected release for cases that differ from the sample in one member, such as a
    // kind of "binary".
    auto as = [&](auto edit) {
        update::Release r = app;
        edit(r);
        return std::optional<update::Release>(r);
    };
    // The upper-case digest is expected to come back as kDigest, so from() has to lower it and not
    // merely accept it.
    std::string upper = kDigest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const std::vector<Case> cases = {
        {"an application offer", offer(good_fields()), "app", app},
        {"kept exactly as written", with("version", " v0.2.28-beta "), "app",
         as([](auto& r) { r.version = " v0.2.28-beta "; })},
        {"nothing offered: null", offer(nullptr), "app", std::nullopt},
        {"nothing offered: no member", Json::object(), "app", std::nullopt},
        {"answer not an object", Json::array(), "app", std::nullopt},
        {"update not an object", offer("0.2.28"), "app", std::nullopt},
        {"version missing", without("version"), "app", std::nullopt},
        {"version not a text", with("version", 28), "app", std::nullopt},
        // Only TLS downloads: plain http is refused, loopback included, unless a test's
        // trust allows it (below).
        {"http url", with("url", "http://dl.vesparol.com/x.zip"), "app", std::nullopt},
        {"loopback http url", with("url", "http://127.0.0.1:8080/x.zip"), "app", std::nullopt},
        {"url of four bytes", with("url", "http"), "app", std::nullopt},
        {"bare https scheme", with("url", "https://"), "app", std::nullopt},
        {"upper-case scheme", with("url", "HTTPS://dl.vesparol.com/x.zip"), "app", std::nullopt},
        {"ftp url", with("url", "ftp://dl.vesparol.com/x.zip"), "app", std::nullopt},
        {"url missing", without("url"), "app", std::nullopt},
        {"url not a text", with("url", Json::array({"https://x"})), "app", std::nullopt},
        {"upper-case digest", with("sha256", upper), "app", app},
        {"63 digits", with("sha256", kDigest.substr(1)), "app", std::nullopt},
        {"65 digits", with("sha256", kDigest + "0"), "app", std::nullopt},
        {"letter past f", with("sha256", "g" + kDigest.substr(1)), "app", std::nullopt},
        {"digest missing", without("sha256"), "app", std::nullopt},
        {"other kind", offer(good_fields()), "binary", std::nullopt},
        {"no kind, app asked", without("kind"), "app", std::nullopt},
        {"no kind, binary asked", without("kind"), "binary", as([](auto& r) { r.kind = "binary"; })},
        {"kind not a text, binary asked", with("kind", 1), "binary", as([](auto& r) { r.kind = "binary"; })},
        {"kind not a text, app asked", with("kind", 1), "app", std::nullopt},
        {"extra members", with("notes", "faster"), "app", app},
    };
    for (const auto& c : cases) EXPECT_EQ(update::Release::from(c.answer, c.kind), c.want) << c.name;
}

TEST(UpdateRelease, PlainHttpOnlyToLoopbackAndOnlyWhenTheTrustAllowsIt) {
    // The second member is what differs: true lets plain http through to loopback hosts, false
    // refuses it everywhere.
    const update::Trust tests{"", true};
    const update::Trust strict{"", false};
    struct Case {
        const char* url;
        bool accepted;
    };
    // The host is compared as a whole. 127.0.0.1.example.com merely begins like a loopback address
    // and is an ordinary remote name, so a prefix test would let it in. A port and the brackets of
    // an IPv6 address do not get in the way.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080/x.zip", true},
        {"http://localhost/x.zip", true},
        {"http://[::1]:9/x.zip", true},
        {"https://dl.vesparol.com/x.zip", true},
        {"http://127.0.0.1.example.com/x.zip", false},
        {"http://localhost.example.com/x.zip", false},
        {"http://10.0.0.1/x.zip", false},
        {"http://dl.vesparol.com/x.zip", false},
        {"http://", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::Release::from(with("url", c.url), "app", tests).has_value(), c.accepted) << c.url;
        // Under the strict trust the scheme alone separates these rows, so the three loopback urls
        // accepted above are refused here.
        bool secure = std::string_view(c.url).starts_with("https://");
        EXPECT_EQ(update::Release::from(with("url", c.url), "app", strict).has_value(), secure) << c.url;
    }
}

TEST(UpdateVersions, NewerComparesNumbersThenPreReleases) {
    struct Case {
        const char* current;
        const char* candidate;
        bool newer;
    };
    // Pieces compare as numbers, so 0.2.10 is above 0.2.9, and a longer list wins when the rest is
    // equal: 0.2.0 is newer than 0.2. A leading "v" and anything after "+" do not count. The
    // dropped oversized piece turns 1.99999999999999999999.3 into 1.3, equal to the candidate. In
    // pre-releases a number ranks below a word, so 1.2.3-1 is older than 1.2.3-beta, and a further
    // piece makes beta.1 newer than beta.
    const std::vector<Case> cases = {
        {"0.2.27", "0.2.28", true},
        {"0.2.28", "0.2.27", false},
        {"0.2.27", "0.2.27", false},
        {"0.2.9", "0.2.10", true},
        {"0.2", "0.2.0", true},
        {"0.2.0", "0.2", false},
        {"v1.2", "1.2", false},
        {"1.2", "v1.2", false},
        {"1.2.3+7", "1.2.3", false},
        {"1.2.3", "1.2.3+7", false},
        {"1.2.3.4.5", "1.2.3.4.9", false},  // only four numbers count
        {"1.2.3.4", "1.2.3.5", true},
        {"", "0", true},
        {"0", "", false},
        {"", "beta", false},
        {"0.2.27", "0.2.28 (d169d76)", true},  // the first word alone
        {"0.2.28 (zzz)", "\t0.2.28\n", false},
        {"1.99999999999999999999.3", "1.3", false},  // a piece too large is left out
        // A pre-release is older than its release, so a helper that took a beta still
        // takes the final release.
        {"1.2.3-beta.4", "1.2.3", true},
        {"1.2.3", "1.2.3-beta.4", false},
        {"1.2.2", "1.2.3-beta.1", true},
        {"1.2.3-beta.4", "1.2.3-beta.5", true},
        {"1.2.3-beta.9", "1.2.3-beta.10", true},
        {"1.2.3-beta.10", "1.2.3-beta.9", false},
        {"1.2.3-alpha", "1.2.3-beta", true},
        {"1.2.3-beta", "1.2.3-beta.1", true},
        {"1.2.3-1", "1.2.3-beta", true},
        {"1.2.3-beta", "1.2.3-beta", false},
        {"1.2-rc1", "v1.2", true},
        {"1.2.3-beta+5", "1.2.3+6", true},
        {"release-1.2.3", "1.2.3", false},  // a dash before any digit is no pre-release
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::newer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
}

TEST(UpdateBundle, AppOfNeedsContentsMacOsInsideAnAppFolder) {
    struct Case {
        const char* path;
        std::optional<fs::path> app;
    };
    // The folder names must match exactly, including case: X.App and X.apps are refused. A name
    // has to stand before ".app", so a folder called just ".app" is no application either. The
    // decision rests on the path, as these bundles need not exist.
    const std::vector<Case> cases = {
        {"/Applications/Vesparol Helper.app/Contents/MacOS/vesparol-helper", "/Applications/Vesparol Helper.app"},
        {"/X.app/Contents/MacOS/x", "/X.app"},
        {"/Applications/X.app/Contents/Resources/x", std::nullopt},
        {"/Applications/X.app/Stuff/MacOS/x", std::nullopt},
        {"/Applications/X.App/Contents/MacOS/x", std::nullopt},
        {"/Applications/X.apps/Contents/MacOS/x", std::nullopt},
        {"/Applications/.app/Contents/MacOS/x", std::nullopt},
        {"/usr/local/bin/vesparol-helper", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(update::app_of(c.path), c.app) << c.path;
}

TEST(UpdateBundle, AppVersionScansInfoPlist) {
    struct Case {
        const char* name;
        std::optional<std::string> plist;
        std::optional<std::string> version;
    };
    const std::string key = "<key>CFBundleShortVersionString</key>";
    // The value is the first string after the key, even past another key, so the X entry yields
    // "9". The same key seen again before any string gives nothing. A missing closing tag lets the
    // value run to the end of the file, and a single invalid byte makes the whole file count as
    // unreadable.
    const std::vector<Case> cases = {
        {"the usual file", update_support::info_plist("0.2.28"), "0.2.28"},
        {"white space trimmed", key + "<string>\n  0.2.28 \t</string>", "0.2.28"},
        {"no such key", "<key>CFBundleVersion</key><string>28</string>", std::nullopt},
        {"the next string counts", key + "<integer>3</integer><key>X</key><string>9</string>", "9"},
        {"key repeated before a string", key + key + "<string>1</string>", std::nullopt},
        {"empty string", key + "<string>  </string>", std::nullopt},
        {"no closing tag", key + "<string>0.2.29", "0.2.29"},
        {"no string at all", key + "<integer>3</integer>", std::nullopt},
        {"not UTF-8", key + "<string>0.2.28\xff</string>", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new home for each case, so that the "no file" case cannot find the Info.plist of the
        // one before.
        TempHome temp;
        fs::path app = temp.path() / "X.app";
        fs::create_directories(app / "Contents");
        if (c.plist) temp.write("X.app/Contents/Info.plist", *c.plist);
        EXPECT_EQ(update::app_version(app), c.version) << c.name;
    }
}

// ---- the note file ----

TEST(UpdateNote, ReadsAnythingButAlwaysGivesJson) {
    TempHome home;
    EXPECT_EQ(update::read_note(home.path()), Json::object()) << "missing";
    home.write("update.json", "{not json");
    EXPECT_EQ(update::read_note(home.path()), Json::object()) << "unparsable";
    home.write("update.json", "[1,2]");
    // The result is not promised to be an object, so callers have to check that before they look
    // up a member.
    EXPECT_EQ(update::read_note(home.path()), Json::array({1, 2})) << "an array as it is";
    home.write("update.json", R"({"checked": 5, "other": true})");
    EXPECT_EQ(update::read_note(home.path()), (Json{{"checked", 5}, {"other", true}}));
}

TEST(UpdateNote, WritersKeepTheFileCompactAndAnEmptyNoteDeletesIt) {
    TempHome home;
    update::say_blocked(home.path(), "0.2.28", "/Applications");
    // The text is compared, not the parsed value, so this also fixes the order of the members and
    // the absence of spaces.
    EXPECT_EQ(home.read("update.json"), R"({"version":"0.2.28","folder":"/Applications"})");

    // The same clock as the writer: time() reads a coarser clock that can lag a second behind.
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The time is taken before and after the write, and the noted one must lie between the two; an
    // exact comparison would fail whenever a second ends in the middle.
    auto before = now();
    update::say_checked(home.path());
    auto note = update::read_note(home.path());
    ASSERT_TRUE(note["checked"].is_number_integer());
    EXPECT_GE(note["checked"].get<std::int64_t>(), before);
    EXPECT_LE(note["checked"].get<std::int64_t>(), now());
    // say_checked() adds its member to the note and leaves the blocked version and folder in
    // place.
    EXPECT_EQ(*home.read("update.json"),
              fmt::format(R"({{"version":"0.2.28","folder":"/Applications","checked":{}}})", note["checked"].dump()));

    // The reverse holds as well: clearing removes version and folder but keeps the time of the
    // last check.
    update::clear_blocked(home.path());
    EXPECT_EQ(*home.read("update.json"), fmt::format(R"({{"checked":{}}})", note["checked"].dump()));

    // Only "version" and "folder": clearing leaves nothing, and nothing is no file.
    home.write("update.json", R"({"version":"0.2.28","folder":"/Applications"})");
    update::clear_blocked(home.path());
    EXPECT_FALSE(fs::exists(home.path() / "update.json"));
}

TEST(UpdateNote, ANoteThatIsNoObjectIsLeftAlone) {
    // All three are valid JSON without members to set. The writers must give up instead of
    // replacing the content with an object of their own.
    for (const char* content : {"[\"x\"]", "\"text\"", "7"}) {
        TempHome home;
        home.write("update.json", content);
        update::say_blocked(home.path(), "0.2.28", "/Applications");
        update::say_checked(home.path());
        update::clear_blocked(home.path());
        EXPECT_EQ(home.read("update.json"), content);
    }
}

// ---- the person's check and the window's object ----

TEST_F(UpdateState, APersonsCheckRunsOnceAtATime) {
    TempHome home;
    // Builds the window's object anew on each call, so each expectation sees the state of that
    // moment.
    auto shown = [&](const char* key) { return update::for_window(home.path(), "/usr/bin/x", true)[key]; };

    EXPECT_TRUE(update::begin_check());
    EXPECT_EQ(shown("checking"), true);
    update::say_failed("Could not start the new version: x");
    // A refused begin_check() must change nothing. Emptying the failure text here would wipe a
    // message that belongs to the check still running.
    EXPECT_FALSE(update::begin_check()) << "a second check while one runs";
    EXPECT_EQ(shown("failed"), "Could not start the new version: x") << "left as it was";

    // Ends the check and stores its outcome in one call; the new text takes the place of the
    // earlier failure.
    update::end_check("Could not reach your workspaces.");
    EXPECT_EQ(shown("checking"), false);
    EXPECT_EQ(shown("failed"), "Could not reach your workspaces.");
    EXPECT_EQ(shown("held"), false) << "no restart asked";

    EXPECT_TRUE(update::begin_check());
    EXPECT_EQ(shown("failed"), "") << "a new check empties it";
    update::say_restart_asked();
    EXPECT_EQ(shown("held"), true);
    // The request is still remembered, but "held" needs the last argument to be true as well.
    EXPECT_EQ(update::for_window(home.path(), "/usr/bin/x", false)["held"], false) << "nothing runs";
}

TEST_F(UpdateState, ForWindowBuildsTheObjectInItsKeyOrder) {
    TempHome home;
    ProgramsGuard programs;
    fs::path exe = update_support::make_bundle(home.path() / "Applications", "Vesparol Helper.app", "0.2.27");
    // Without this script no signature would be found for the bundle, and "can_check" would be
    // false in the expected texts below.
    fs::path codesign = update_support::fake_codesign(home.path());
    programs.edit([&](auto& table) { table.codesign = codesign.string(); });

    // Nothing noted, nothing asked.
    Json quiet = update::for_window(home.path(), exe, false);
    // Comparing the dumped text pins the order of the keys, which comparing parsed members would
    // not.
    EXPECT_EQ(quiet.dump(),
              R"({"ready":null,"blocked":null,"can_check":true,"checking":false,"failed":"","held":false,"checked":null})");

    home.write("update.json", R"({"checked":1700000000,"folder":"/Applications","version":"0.2.28"})");
    // Has to come before the new Info.plist is written. In the other order 0.2.29 would be the
    // start version and "ready" would stay null.
    update::remember_start(exe);
    update_support::write_file(exe.parent_path().parent_path() / "Info.plist", update_support::info_plist("0.2.29"));
    ASSERT_TRUE(update::begin_check());
    update::say_restart_asked();
    Json busy = update::for_window(home.path(), exe, true);
    EXPECT_EQ(busy.dump(),
              R"({"ready":"0.2.29","blocked":null,"can_check":true,"checking":true,"failed":"","held":true,"checked":1700000000})")
        << "0.2.28 is no longer wanted once the bundle on disk holds 0.2.29";

    // 0.3.0 is above the 0.2.29 on disk, so the note counts as blocked again. A missing folder is
    // shown as null and does not hide the version.
    home.write("update.json", R"({"version":"0.3.0","checked":"soon"})");
    Json blocked = update::for_window(home.path(), exe, false);
    EXPECT_EQ(blocked["blocked"], (Json{{"version", "0.3.0"}, {"folder", nullptr}}));
    EXPECT_EQ(blocked["held"], false);
    EXPECT_EQ(blocked["checked"], nullptr) << "a checked time that is no number";

    // A note that is an array has no members to read; the window's object is still complete, with
    // null in both places.
    home.write("update.json", "[1]");
    Json odd = update::for_window(home.path(), exe, false);
    EXPECT_EQ(odd["blocked"], nullptr);
    EXPECT_EQ(odd["checked"], nullptr);
}

TEST_F(UpdateState, CanCheckNeedsTheSettingAndATarget) {
    TempHome home;
    ProgramsGuard programs;
    fs::path exe = update_support::make_bundle(home.path(), "X.app", "0.2.27");
    fs::path codesign = update_support::fake_codesign(home.path());
    programs.edit([&](auto& table) { table.codesign = codesign.string(); });

    // Saved to the temporary home, since for_window() takes the setting from the config file
    // there.
    vesparol_helper::config::Computer off;
    off.updates = false;
    ASSERT_TRUE(vesparol_helper::config::save_computer(home.path(), off));
    EXPECT_EQ(update::for_window(home.path(), exe, false)["can_check"], false);
    // A log that does not exist reads as empty and gives no runs, so this holds without the file.
    EXPECT_TRUE(update_support::recorded_runs(home.path() / "codesign.log").empty())
        << "with updates off the target is not even looked for";

    // Losing the setting must not switch updates off. The target is now looked for, which leaves
    // the first codesign call in the log.
    home.write("config.json", "{broken");
    EXPECT_EQ(update::for_window(home.path(), exe, false)["can_check"], true) << "unreadable counts as on";
    EXPECT_EQ(update_support::recorded_runs(home.path() / "codesign.log").size(), 1u);
    // The target found is remembered, so repeated calls for the window do not start codesign
    // again. The fixture's reset drops it between tests.
    update::for_window(home.path(), exe, false);
    EXPECT_EQ(update_support::recorded_runs(home.path() / "codesign.log").size(), 1u) << "worked out once";
}

TEST_F(UpdateState, NoCodeSignatureMeansNoUpdatesFromHere) {
    // The default table: there is no codesign on this system, so no signature is seen.
    TempHome home;
    ProgramsGuard programs;
    // Points to a path that does not exist, so the result does not depend on whether the machine
    // running the test has a codesign.
    programs.edit([&](auto& table) { table.codesign = (home.path() / "no-codesign").string(); });
    fs::path exe = update_support::make_bundle(home.path(), "X.app", "0.2.27");
    EXPECT_EQ(update::Target::of(exe), std::nullopt);
    EXPECT_EQ(update::for_window(home.path(), exe, false)["can_check"], false);
}

TEST_F(UpdateState, WantedOnlyWhatIsNewerThanProgramAndBundle) {
    TempHome home;
    fs::path exe = update_support::make_bundle(home.path(), "X.app", "0.2.27");
    // An equal version is not wanted, nor is an older one.
    EXPECT_FALSE(update::wanted(exe, "0.2.27"));
    EXPECT_FALSE(update::wanted(exe, "0.2.26"));
    EXPECT_TRUE(update::wanted(exe, "0.2.28"));
    EXPECT_TRUE(update::wanted("/usr/local/bin/vesparol-helper", "0.2.28")) << "no bundle counts as no version";

    // The running program has not changed, just the file on disk. That is enough to stop 0.2.28
    // from being fetched a second time while a restart is pending.
    update_support::write_file(home.path() / "X.app/Contents/Info.plist", update_support::info_plist("0.2.28"));
    EXPECT_FALSE(update::wanted(exe, "0.2.28")) << "the bundle on disk already holds it";
    EXPECT_TRUE(update::wanted(exe, "0.2.29"));
}

// ---- targets and signatures ----

TEST_F(UpdateState, TargetIsASignedBundleOnThisVolume) {
    TempHome home;
    ProgramsGuard programs;
    fs::path exe = update_support::make_bundle(home.path(), "Vesparol Helper.app", "0.2.27");
    fs::path app = home.path() / "Vesparol Helper.app";
    fs::path log = home.path() / "codesign.log";

    programs.edit([&](auto& table) { table.codesign = update_support::fake_codesign(home.path()).string(); });
    EXPECT_EQ(update::Target::of(exe), update::Target{app});
    // One call with exactly these arguments. The script depends on them too: it answers when the
    // first is -dv and prints the third as the path.
    EXPECT_EQ(update_support::recorded_runs(log),
              (std::vector<std::vector<std::string>>{{"-dv", "--verbose=2", app.string()}}));
    EXPECT_EQ(update::Target{app}.kind(), "app");

    // Removed so that the check below can tell from the missing file that codesign was not called.
    fs::remove(log);
    // A mounted disk image and a translocated copy are both refused by their path alone; the third
    // path lies in no bundle.
    EXPECT_EQ(update::Target::of("/Volumes/Vesparol/Vesparol Helper.app/Contents/MacOS/vesparol-helper"), std::nullopt);
    EXPECT_EQ(update::Target::of("/private/var/folders/x/AppTranslocation/ABC/d/X.app/Contents/MacOS/x"), std::nullopt);
    EXPECT_EQ(update::Target::of(home.path() / "vesparol-helper"), std::nullopt);
    EXPECT_FALSE(fs::exists(log)) << "none of these asks codesign";
    // This bundle does not exist. It passes because the script gives the same identifier and team
    // for whatever path it is asked about.
    EXPECT_EQ(update::Target::of("/VolumesX/X.app/Contents/MacOS/x"), update::Target{"/VolumesX/X.app"})
        << "/VolumesX is not /Volumes";

    programs.edit([&](auto& table) {
        // The script shows an empty team as "not set", which has to count as no team.
        table.codesign = update_support::fake_codesign(home.path(), FakeCodesign{.team = ""}).string();
    });
    EXPECT_EQ(update::Target::of(exe), std::nullopt) << "ad-hoc signed: no team";
}

TEST(UpdateSignature, TheFirstLineWithThePrefixDecides) {
    TempHome home;
    ProgramsGuard programs;
    struct Case {
        const char* name;
        const char* shown;  // codesign's standard error
        const char* prefix;
        std::optional<std::string> value;
    };
    // The prefix must stand at the start of a line: "TeamIdentifier=" contains "Identifier=" and
    // would otherwise answer for it. White space, including a carriage return, is trimmed. Once a
    // line matches the search is over, so "not set" gives nullopt even though a usable team
    // follows.
    const std::vector<Case> cases = {
        {"team", "Identifier=com.x\nTeamIdentifier=ABC123\n", "TeamIdentifier=", "ABC123"},
        {"identifier, not the team line", "TeamIdentifier=ABC123\nIdentifier=com.x\r\n", "Identifier=", "com.x"},
        {"trimmed", "TeamIdentifier=  ABC123 \n", "TeamIdentifier=", "ABC123"},
        {"first line wins", "TeamIdentifier=not set\nTeamIdentifier=ABC123\n", "TeamIdentifier=", std::nullopt},
        {"empty", "TeamIdentifier=\n", "TeamIdentifier=", std::nullopt},
        {"absent", "code object is not signed at all\n", "TeamIdentifier=", std::nullopt},
    };
    for (const auto& c : cases) {
        // The script exits with 1 in every case, so the value has to come from the text and not
        // depend on the status. The text becomes a printf format inside single quotes, so a new
        // case must hold neither a single quote nor a percent sign.
        fs::path script = update_support::write_script(home.path() / "codesign",
                                                       fmt::format("printf '{}' >&2; exit 1", c.shown));
        programs.edit([&](auto& table) { table.codesign = script.string(); });
        EXPECT_EQ(update::signature_line(home.path(), c.prefix), c.value) << c.name;
    }
    programs.edit([&](auto& table) { table.codesign = (home.path() / "missing").string(); });
    EXPECT_EQ(update::signature_line(home.path(), "TeamIdentifier="), std::nullopt) << "codesign cannot start";
}

TEST(UpdateTarget, BlockedInTheFolderThisAccountCannotWrite) {
    TempHome home;
    fs::path exe = update_support::make_bundle(home.path() / "Applications", "X.app", "0.2.27");
    update::Target target{home.path() / "Applications" / "X.app"};
    // nullopt means that the folder holding the bundle can be written; otherwise the result names
    // that folder.
    EXPECT_EQ(target.blocked_in(), std::nullopt);
    EXPECT_EQ(update::Target{"X.app"}.blocked_in(), std::nullopt) << "no folder";
    // A folder that does not exist is reported in the same way as one without write permission.
    EXPECT_EQ(update::Target{home.path() / "gone" / "X.app"}.blocked_in(), home.path() / "gone");
    if (::geteuid() != 0) {  // root may write anywhere
        // It is the parent folder that loses write permission, not the bundle, because replacing
        // an entry needs write access to the folder that lists it.
        fs::permissions(home.path() / "Applications", fs::perms::owner_write, fs::perm_options::remove);
        EXPECT_EQ(target.blocked_in(), home.path() / "Applications");
        // Given back because the entries of a folder without write permission cannot be deleted
        // when the temporary home is cleared away.
        fs::permissions(home.path() / "Applications", fs::perms::owner_write, fs::perm_options::add);
    }
}

}  // namespace
