/*
 * Runs the helper's update install end to end against a temporary installation, a local HTTP
 * server and scripts in place of the system programs. A Rig builds a consistent Offer of zip,
 * digest, signature and trust; a test bends one part, installs it, and then checks the result
 * text, the bundle on disk, the logs of the scripts and the requests made. The program table, the
 * record of the placed version and the workspace are shared by the whole process, so each Rig
 * resets the update state at both ends and serves its release under its own path.
 */
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <utime.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "src/tests/update_support.hpp"
#include "src/update.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = vesparol_helper::update;
using update_support::FakeCodesign;
using update_support::TestKey;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::TempHome;

// The installed bundle and the one in the zip share this name, so the staged copy also ends in it.
// Its space checks that paths reach the programs as single arguments.
const char* const kAppName = "Vesparol Helper.app";

// One workspace serves every rig of the suite, each under a path of its own: starting and
// stopping a server per case would cost more than the cases themselves.
FakeWorkspace& shared_workspace() {
    // Built on first use and kept until the process ends, so its scripted answers and recorded
    // requests outlive each rig.
    static FakeWorkspace workspace;
    return workspace;
}

// Five words: program, version, system, architecture and kind. The refusal cases change them one
// at a time.
std::string comment_for(std::string_view version) {
    return fmt::format("vesparol-helper {} macos x86_64 app", version);
}

// A temporary installation: the running bundle (0.2.27) in an Applications folder, the
// system programs codesign and lsregister replaced by recorders, a release zip built from
// a bundle on disk, a workspace that serves it and a key that signs it.
class Rig {
public:
    Rig() : workspace(shared_workspace()) {
        static int rigs = 0;
        // The counter goes up before use: the first rig serves /releases/1/vesparol-helper.zip,
        // the second /releases/2/vesparol-helper.zip, and neither sees the other's requests.
        release_path = fmt::format("/releases/{}/vesparol-helper.zip", ++rigs);
        // Clears a version that an earlier test placed; otherwise placed() would not start out
        // empty, as expect_untouched needs.
        update::reset_for_tests();
        executable = update_support::make_bundle(apps(), kAppName, "0.2.27");
        use_codesign(FakeCodesign{});
        // The script writes its log when it runs, so a missing log later proves that nothing was
        // registered.
        fs::path lsregister = update_support::write_script(
            bin() / "lsregister", update_support::record_arguments(bin() / "lsregister.log"));
        programs.edit([&](auto& table) { table.lsregister = lsregister.string(); });
    }
    ~Rig() { update::reset_for_tests(); }

    fs::path apps() const { return temp.path() / "Applications"; }
    fs::path app() const { return apps() / kAppName; }
    fs::path bin() const { return temp.path() / "bin"; }
    fs::path staging() const { return apps() / update::STAGING_FOLDER; }
    std::string url() const { return workspace.address() + release_path; }
    // What this rig's release paths were asked.
    std::vector<vesparol_testkit::Recorded> requests() const {
        return workspace.requests("GET", release_path.substr(0, release_path.rfind('/')) + "/*");
    }

    // May be called again after the constructor: it writes a new script with other answers and
    // points the table at it.
    void use_codesign(const FakeCodesign& fake) {
        fs::path codesign = update_support::fake_codesign(bin(), fake);
        programs.edit([&](auto& table) { table.codesign = codesign.string(); });
    }

    // An unzip that answers the listing with `listing` (and `status`) and unpacks for real.
    void use_listing(const std::string& listing, int status = 0) {
        // Only a call whose first argument is -Zt gets the made-up answer; exec hands any other
        // call to the real unzip with its arguments intact. The listing lands between single
        // quotes in the shell script, so it must not hold one itself.
        fs::path unzip = update_support::write_script(
            bin() / "unzip", fmt::format("if [ \"$1\" = -Zt ]; then echo '{}'; exit {}; fi\nexec /usr/bin/unzip \"$@\"",
                                         listing, status));
        programs.edit([&](auto& table) { table.unzip = unzip.string(); });
    }

    // Zips a bundle holding `version`; `shape` may change the source tree first. Plain
    // bundles are built once per version for the whole suite.
    std::string build_zip(std::string_view version, const std::function<void(const fs::path&)>& shape = {}) {
        // Shared by all rigs, which is fine because a plain bundle depends on its version alone.
        // The transparent std::less<> lets find take the string_view without making a string.
        static std::map<std::string, std::string, std::less<>> plain;
        if (!shape) {
            if (auto built = plain.find(version); built != plain.end()) return built->second;
            // The empty lambda still counts as a shape, so the inner call passes the check above
            // and builds the zip instead of calling itself again.
            return plain[std::string(version)] = build_zip(version, [](const fs::path&) {});
        }
        // The number goes up here and is used again for the zip, so source-2 always becomes
        // release-2.zip and a second build in the same rig starts from an empty tree.
        fs::path source = temp.path() / fmt::format("source-{}", ++builds_);
        update_support::write_file(source / kAppName / "Contents" / "Info.plist", update_support::info_plist(version));
        update_support::write_file(source / kAppName / "Contents" / "MacOS" / "vesparol-helper", "the new helper\n");
        // Runs after the bundle is written, so a shape can remove or replace what is there as well
        // as add to it.
        if (shape) shape(source);
        std::vector<std::string> entries;
        // Lists only the top level, read after the shape has run, so whatever it left there goes
        // into the zip.
        for (const auto& entry : fs::directory_iterator(source)) entries.push_back(entry.path().filename().string());
        fs::path zip = temp.path() / fmt::format("release-{}.zip", builds_);
        update_support::zip_folder(source, entries, zip);
        return update_support::read_file(zip);
    }

    // What the workspace serves and what the helper is told, set up for a good release;
    // tests change any part before `install`.
    struct Offer {
        std::string zip;
        std::optional<std::string> signature;  // none: the signature address answers 404
        update::Release release;
        update::Trust trust;
    };

    // The digest and the signature are both taken from the same zip bytes. A test that swaps the
    // zip has to renew both, or the install stops at the checksum before it reaches what the test
    // is about.
    Offer good_offer(std::string_view version = "0.2.28") {
        Offer offer;
        offer.zip = build_zip(version);
        offer.signature = key.sign(offer.zip, comment_for(version));
        offer.release = update::Release{std::string(version), "app", url(), update_support::sha256_hex(offer.zip)};
        offer.trust = update::Trust{key.public_text(), true};
        return offer;
    }

    // Serves the offer as it stands now, so changes made to it beforehand take effect. These are
    // default answers: one queued with script beforehand is still given first, which is how the
    // failing download works. The address asked is the one in offer.release, which a test may have
    // changed.
    std::expected<void, std::string> install(const Offer& offer) {
        workspace.script_default("GET", release_path, Answer::text(200, offer.zip, "application/zip"));
        workspace.script_default("GET", release_path + ".minisig",
                                 offer.signature ? Answer::text(200, *offer.signature) : Answer::text(404, "no"));
        return update::Target{app()}.install(offer.release, offer.trust);
    }

    // The running version is still in place and nothing of the install is left.
    void expect_untouched(const std::string& context) const {
        // symlink_status looks at the name itself, so even a link that leads nowhere would count
        // as something left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging()))) << context;
        EXPECT_EQ(update::app_version(app()), "0.2.27") << context;
        EXPECT_EQ(update::placed(), "") << context;
        EXPECT_FALSE(fs::exists(bin() / "lsregister.log")) << context;
    }

    // Members are destroyed in reverse order, so the guard of the program table goes before the
    // folder that holds the scripts.
    TempHome temp;
    update_support::ProgramsGuard programs;
    FakeWorkspace& workspace;
    std::string release_path;
    TestKey key;
    fs::path executable;

private:
    int builds_ = 0;
};

TEST(UpdateInstall, ASignedReleaseReplacesTheBundle) {
    Rig rig;
    // An unzip that notes the staging folder's mode before doing its work.
    fs::path unzip = update_support::write_script(
        rig.bin() / "unzip",
        fmt::format("stat -c %a \"$(dirname \"$2\")\" >> '{}'\nexec /usr/bin/unzip \"$@\"", (rig.bin() / "modes").string()));
    // Both runs get the zip as their second argument, so its parent is the staging folder and each
    // run adds one line to modes. The -c option is the GNU form of stat.
    rig.programs.edit([&](auto& table) { table.unzip = unzip.string(); });

    auto offer = rig.good_offer();
    auto done = rig.install(offer);
    ASSERT_TRUE(done.has_value()) << done.error();

    EXPECT_EQ(update::app_version(rig.app()), "0.2.28");
    // The path recorded before the install now leads to the new program, so the bundle was
    // replaced under its old name.
    EXPECT_EQ(update_support::read_file(rig.executable), "the new helper\n");
    EXPECT_FALSE(fs::exists(rig.staging()));
    // Mode 700 from the first run on: no other user can reach the zip or the unpacked bundle while
    // they are checked.
    EXPECT_EQ(update_support::read_file(rig.bin() / "modes"), "700\n700\n") << "listing, then unpacking";
    EXPECT_EQ(update::placed(), "0.2.28");
    // Having been placed, 0.2.28 is not wanted a second time, even though the process asking is
    // still the old one.
    EXPECT_FALSE(update::wanted(rig.executable, "0.2.28")) << "placed now";
    EXPECT_TRUE(update::due(rig.executable));

    // The staging folder is gone by now; the path is built only to compare it with the log.
    fs::path candidate = rig.staging() / "unpacked" / kAppName;
    // The order matters: the running app is asked who signed it, and the staged copy is then
    // verified against a requirement with that identifier and team. The verified path lies in
    // staging, so the check comes before the bundle is put in place.
    std::vector<std::vector<std::string>> codesign = {
        {"-dv", "--verbose=2", rig.app().string()},
        {"-dv", "--verbose=2", rig.app().string()},
        {"--verify", "--deep", "--strict", "--check-notarization", "-R",
         "=anchor apple generic and identifier \"com.vesparol.helper\" and certificate leaf[subject.OU] = "
         "\"ABCDE12345\" and notarized",
         candidate.string()},
    };
    EXPECT_EQ(update_support::recorded_runs(rig.bin() / "codesign.log"), codesign);
    // Registered once, under the final path and not the staged one.
    EXPECT_EQ(update_support::recorded_runs(rig.bin() / "lsregister.log"),
              (std::vector<std::vector<std::string>>{{"-f", rig.app().string()}}));

    auto requests = rig.requests();
    // Exactly one request each, the zip before its signature.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, rig.release_path);
    EXPECT_EQ(requests[1].path, rig.release_path + ".minisig");
    // The requests name the version that is running, not the one being fetched.
    for (const auto& request : requests) EXPECT_EQ(request.header("User-Agent"), "vesparol-helper/0.2.27");
}

TEST(UpdateInstall, EachRefusalSaysWhyAndLeavesTheRunningVersion) {
    // arrange bends a good offer or its rig before the install. text is a function because some
    // messages hold the rig's address or the digest of a zip that arrange may have replaced.
    struct Case {
        const char* name;
        std::function<void(Rig&, Rig::Offer&)> arrange;
        std::function<std::string(const Rig&, const Rig::Offer&)> text;
    };
    auto fixed = [](std::string text) { return [text](const Rig&, const Rig::Offer&) { return text; }; };
    // The signature itself stays valid and comes from the right key, so only the words of its
    // comment can cause the refusal.
    auto signed_as = [](std::string comment) {
        return [comment](Rig& rig, Rig::Offer& offer) { offer.signature = rig.key.sign(offer.zip, comment); };
    };
    // The first half is constant because these cases leave the offered version and kind alone;
    // only the signed words differ.
    auto refused_comment = [](std::string comment) {
        return [comment](const Rig&, const Rig::Offer&) {
            return fmt::format("the update was offered as 0.2.28 app and signed as \"{}\"", comment);
        };
    };

    const std::vector<Case> cases = {
        {"the workspace fails the download",
         [](Rig& rig, Rig::Offer&) { rig.workspace.script("GET", rig.release_path, Answer::text(500, "down")); },
         [](const Rig& rig, const Rig::Offer&) {
             // The queued 500 is given before the good answer that install sets as the default.
             return fmt::format("could not download {}: 500 Internal Server Error", rig.url());
         }},
        {"digest mismatch",
         [](Rig&, Rig::Offer& offer) { offer.release.sha256 = update_support::sha256_hex("another file"); },
         [](const Rig&, const Rig::Offer& offer) {
             // The message names the digest of what arrived, not the one that was offered.
             return fmt::format("the download does not match its checksum ({})", update_support::sha256_hex(offer.zip));
         }},
        {"no signature", [](Rig&, Rig::Offer& offer) { offer.signature.reset(); },
         [](const Rig& rig, const Rig::Offer&) {
             // The zip arrives and passes its checksum; the refusal comes from the second request,
             // and its reason is carried in the brackets.
             return fmt::format("the update has no signature to check (could not download {}.minisig: 404 Not Found)",
                                rig.url());
         }},
        {"the helper's key does not read",
         [](Rig&, Rig::Offer& offer) { offer.trust.public_key = "untrusted comment: x\nnot a key\n"; },
         fixed("this helper's release key cannot be read: the key is not base64")},
        {"a signature that does not read", [](Rig&, Rig::Offer& offer) { offer.signature = "just text\n"; },
         fixed("the update's signature cannot be read")},
        {"signed by another key",
         [](Rig&, Rig::Offer& offer) { offer.signature = TestKey().sign(offer.zip, comment_for("0.2.28")); },
         fixed("the update is not signed with Vesparol's release key")},
        {"a legacy signature",
         [](Rig& rig, Rig::Offer& offer) { offer.signature = rig.key.sign(offer.zip, comment_for("0.2.28"), true); },
         fixed("the update is not signed with Vesparol's release key")},
        {"signed as another version", signed_as("vesparol-helper 0.2.29 macos x86_64 app"),
         refused_comment("vesparol-helper 0.2.29 macos x86_64 app")},
        {"signed as another kind", signed_as("vesparol-helper 0.2.28 macos x86_64 binary"),
         refused_comment("vesparol-helper 0.2.28 macos x86_64 binary")},
        {"signed for another system", signed_as("vesparol-helper 0.2.28 linux x86_64 app"),
         refused_comment("vesparol-helper 0.2.28 linux x86_64 app")},
        {"signed for another architecture", signed_as("vesparol-helper 0.2.28 macos arm64 app"),
         refused_comment("vesparol-helper 0.2.28 macos arm64 app")},
        {"a sixth word", signed_as("vesparol-helper 0.2.28 macos x86_64 app extra"),
         refused_comment("vesparol-helper 0.2.28 macos x86_64 app extra")},
        {"another program", signed_as("vesparol-agent 0.2.28 macos x86_64 app"),
         refused_comment("vesparol-agent 0.2.28 macos x86_64 app")},
        {"a listing over 1 GiB",
         [](Rig& rig, Rig::Offer&) {
             // One byte over the limit: 1024 * 1024 * 1024 is 1073741824. The real zip is tiny, so
             // the refusal rests on the listing alone.
             rig.use_listing("1 file, 1073741825 bytes uncompressed, 1043 bytes compressed:  99.9%");
         },
         fixed("the update is not an app's zip: 1 file, 1073741825 bytes uncompressed, 1043 bytes compressed:  99.9%")},
        {"a listing that fails",
         [](Rig& rig, Rig::Offer&) { rig.use_listing("1 file, 12 bytes uncompressed, 10 bytes compressed:  1%", 9); },
         fixed("the update is not an app's zip: 1 file, 12 bytes uncompressed, 10 bytes compressed:  1%")},
        {"a listing without a size",
         [](Rig& rig, Rig::Offer&) { rig.use_listing("  1 file, many bytes uncompressed  "); },
         fixed("the update is not an app's zip: 1 file, many bytes uncompressed")},
        {"unzip cannot run",
         [](Rig& rig, Rig::Offer&) {
             // No file has this name, so the program cannot even start, and the text is the
             // system's own for a missing file.
             rig.programs.edit([&](auto& table) { table.unzip = (rig.bin() / "no-unzip").string(); });
         },
         fixed("could not read the update: No such file or directory")},
        {"a zip holding a plain file named like an app",
         [](Rig& rig, Rig::Offer& offer) {
             // The right name is not enough: the entry must be a folder. Digest and signature are
             // renewed below so that the install gets as far as unpacking.
             offer.zip = rig.build_zip("0.2.28", [](const fs::path& source) {
                 fs::remove_all(source / kAppName);
                 update_support::write_file(source / kAppName, "not a folder");
             });
             offer.release.sha256 = update_support::sha256_hex(offer.zip);
             offer.signature = rig.key.sign(offer.zip, comment_for("0.2.28"));
         },
         fixed("the update holds no app")},
        {"a link out of the update",
         [](Rig& rig, Rig::Offer& offer) {
             offer.zip = rig.build_zip("0.2.28", [](const fs::path& source) {
                 // The link sits two folders deep, in the bundle's Contents. Two steps up reach
                 // the folder it was unpacked into, and the other three lead out of it.
                 fs::create_directory_symlink("../../../../..", source / kAppName / "Contents" / "Up");
             });
             offer.release.sha256 = update_support::sha256_hex(offer.zip);
             offer.signature = rig.key.sign(offer.zip, comment_for("0.2.28"));
         },
         fixed("could not unpack the update: Vesparol Helper.app/Contents/Up links outside the update")},
        {"the running app is not signed by a team", [](Rig& rig, Rig::Offer&) { rig.use_codesign({.team = ""}); },
         fixed("this app is not signed")},
        {"the running app has no identifier", [](Rig& rig, Rig::Offer&) { rig.use_codesign({.identifier = ""}); },
         fixed("this app is not signed")},
        {"the new bundle fails the requirement", [](Rig& rig, Rig::Offer&) { rig.use_codesign({.verify_status = 3}); },
         fixed("the update is not this app, notarized and signed by its team (ABCDE12345)")},
        {"the bundle holds another version than offered",
         [](Rig& rig, Rig::Offer& offer) {
             // The signed comment agrees with the offer, so the mismatch shows only once the
             // version is read from the unpacked bundle.
             offer.zip = rig.build_zip("0.2.29");
             offer.release.sha256 = update_support::sha256_hex(offer.zip);
             offer.signature = rig.key.sign(offer.zip, comment_for("0.2.28"));
         },
         fixed("the update was offered as 0.2.28 and holds 0.2.29")},
        {"offered and held, but not newer than this program",
         [](Rig& rig, Rig::Offer& offer) { offer = rig.good_offer("0.2.27"); },
         fixed("the update was offered as 0.2.27 and holds 0.2.27")},
    };
    // Each case gets a rig of its own, so no script, queued answer or staging folder carries over
    // to the next.
    for (const auto& c : cases) {
        Rig rig;
        auto offer = rig.good_offer();
        c.arrange(rig, offer);
        auto result = rig.install(offer);
        // Comparing with std::unexpected checks the failure and its exact text at once; a
        // successful install is never equal to it.
        EXPECT_EQ(result, std::unexpected(c.text(rig, offer))) << c.name;
        rig.expect_untouched(c.name);
    }
}

TEST(UpdateInstall, ListingSizesUpToOneGibibyteAreFine) {
    // The limit itself is allowed: 1073741824 passes where 1073741825 is refused above. A leading
    // plus sign and a size of zero are read as numbers too.
    for (const char* size : {"1073741824", "+1073741824", "0"}) {
        Rig rig;
        rig.use_listing(fmt::format("1 file, {} bytes uncompressed, 9 bytes compressed:  0.0%", size));
        auto done = rig.install(rig.good_offer());
        // The streamed parts are evaluated only when the check fails, so error() is not called on
        // a successful result.
        EXPECT_TRUE(done.has_value()) << size << ": " << done.error();
        EXPECT_EQ(update::app_version(rig.app()), "0.2.28") << size;
    }
}

// Sets the modification time back by the given span; a negative span puts it in the future. A
// failed ASSERT here leaves only this function, and the calling test goes on.
void age(const fs::path& path, std::chrono::seconds by) {
    auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
    struct utimbuf times {when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(UpdateInstall, AStagingFolderIsALockUntilItIsHalfAnHourOld) {
    using std::chrono::minutes;
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool proceeds;
    };
    // The limit is 30 minutes: 10 is below it and 31 above. A time in the future gives a negative
    // age, which also counts as a lock held by someone else.
    const std::vector<Case> cases = {
        {"ten minutes old", minutes(10), false},
        {"in the future", -minutes(5), false},
        {"31 minutes old", minutes(31), true},
    };
    for (const auto& c : cases) {
        Rig rig;
        update_support::write_file(rig.staging() / "update.zip", "partial");
        // Comes after the file is written, because adding an entry to a folder sets its
        // modification time to now.
        age(rig.staging(), c.age);
        auto result = rig.install(rig.good_offer());
        if (c.proceeds) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
            // The stale folder is taken over, and the install then cleans up as it would after its
            // own.
            EXPECT_FALSE(fs::exists(rig.staging())) << c.name;
            EXPECT_EQ(update::app_version(rig.app()), "0.2.28") << c.name;
        } else {
            EXPECT_EQ(result, std::unexpected(std::string("another update is under way"))) << c.name;
            EXPECT_EQ(update_support::read_file(rig.staging() / "update.zip"), "partial") << c.name << ": left alone";
            // The lock is checked before the first download, so a second updater costs the server
            // nothing.
            EXPECT_TRUE(rig.requests().empty()) << c.name;
            EXPECT_EQ(update::app_version(rig.app()), "0.2.27") << c.name;
        }
    }
}

TEST(UpdateInstall, AStagingNameThatIsNotOurFolderIsNeverFollowed) {
    const std::vector<std::string> kinds = {"link to a folder", "file"};
    for (const auto& kind : kinds) {
        Rig rig;
        fs::path elsewhere = rig.temp.path() / "elsewhere";
        fs::create_directories(elsewhere);
        if (kind == "file") update_support::write_file(rig.staging(), "x");
        else fs::create_directory_symlink(elsewhere, rig.staging());
        // Two hours is well past the half hour. Judged through the link, the folder would look
        // abandoned and be cleared, so the install has to look at the link itself.
        age(elsewhere, std::chrono::hours(2));

        auto result = rig.install(rig.good_offer());
        // The first check ties the result to writable(), the second pins down that function's
        // wording.
        EXPECT_EQ(result, std::unexpected(update::writable(rig.apps(), "File exists"))) << kind;
        EXPECT_EQ(update::writable(rig.apps(), "File exists"),
                  fmt::format("cannot write to {} (File exists): install the update the way the helper was installed",
                              rig.apps().string()));
        EXPECT_TRUE(fs::exists(fs::symlink_status(rig.staging()))) << kind << ": left as it was";
        // Nothing was written or unpacked through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << kind;
        EXPECT_EQ(update::app_version(rig.app()), "0.2.27") << kind;
    }
}

TEST(UpdateInstall, ABundleWithoutAFolderCannotBeReplaced) {
    // The path is a bare name with no parent, so there is nowhere to put a staging folder. The
    // refusal comes before any request is made.
    EXPECT_EQ(update::Target{kAppName}.install(update::Release{"0.2.28", "app", "https://x.test/a.zip", ""}),
              std::unexpected(std::string("this app has no folder")));
}

// A server that streams zero bytes of the length in its path, never holding them.
class ZeroServer {
public:
    ZeroServer() {
        auto provide = [](std::uint64_t size) {
            // The size is copied into the inner lambda, which the server goes on calling after the
            // handler has returned.
            return [size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                static const std::string zeros(1 << 20, '\0');
                // Sends the least of what is asked for, one block of 1 MiB and what remains. A
                // body of 209715201 bytes takes at least 201 calls, the last of them for a single
                // byte when each earlier one fills a block.
                std::size_t n = std::min<std::size_t>({length, zeros.size(), size - offset});
                return sink.write(zeros.data(), n);
            };
        };
        server_.Get(R"(/sized/(\d+))", [provide](const httplib::Request& request, httplib::Response& response) {
            std::uint64_t size = std::stoull(request.matches[1]);
            // Giving the size up front announces it as the content length, so a client can refuse
            // before reading the body.
            response.set_content_provider(size, "application/zip", provide(size));
        });
        // Binding happens here and not in the thread, so the port is known before url() can be
        // called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The constructor then waits until the server runs, so neither the first request nor
        // stop() can come too early.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ZeroServer() {
        // Must come before the join: the thread returns from listening only once the server is
        // stopped.
        server_.stop();
        thread_.join();
    }

    std::string url(std::uint64_t size) const {
        return fmt::format("http://127.0.0.1:{}/sized/{}", port_, size);
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(UpdateInstall, AReleaseOfTwoHundredMebibytesIsTheMost) {
    ZeroServer server;
    const std::uint64_t limit = update::RELEASE_LIMIT;
    // 200 * 1024 * 1024 bytes.
    ASSERT_EQ(limit, 209715200u);

    // Held in memory once, as the install holds it.
    auto exact = update::download(server.url(limit), limit);
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->size(), limit);
    EXPECT_EQ(exact->find_first_not_of('\0'), std::string::npos);
    // clear alone keeps the capacity; shrink_to_fit asks for the 200 MiB to be given back before
    // the second half of the test.
    exact->clear();
    exact->shrink_to_fit();

    // One byte more stops the install before it holds anything. (Counting the bytes of an
    // answer that announces no length is the download module's, tested there.)
    Rig rig;
    auto offer = rig.good_offer();
    // The digest still belongs to the small zip, but the size is refused first, so it is never
    // compared.
    offer.release.url = server.url(limit + 1);
    EXPECT_EQ(update::Target{rig.app()}.install(offer.release, offer.trust),
              std::unexpected(offer.release.url + " is larger than it can be"));
    rig.expect_untouched("one byte over");
}

TEST(UpdateInstall, TheSignatureFileHasItsOwnLimit) {
    Rig rig;
    auto offer = rig.good_offer();
    // The padding alone fills the limit, so the signature in front of it takes the file over. It
    // is refused for its size before it is decoded, with the same opening words as a signature
    // that is missing.
    offer.signature = *offer.signature + std::string(update::SIGNATURE_LIMIT, '\n');
    EXPECT_EQ(rig.install(offer),
              std::unexpected(fmt::format("the update has no signature to check ({}.minisig is larger than it can be)",
                                          rig.url())));
    rig.expect_untouched("signature over 4096 bytes");
}

TEST(UpdateInstall, FetchAcceptsBothArchitectureWordsAndAnyWhiteSpace) {
    // The first comment has universal where x86_64 usually stands. The second has a tab, a double
    // space and a trailing space, and still splits into the same five words.
    for (const char* comment : {"vesparol-helper 0.2.28 macos universal app",
                                "vesparol-helper\t0.2.28  macos x86_64 app "}) {
        Rig rig;
        auto offer = rig.good_offer();
        offer.signature = rig.key.sign(offer.zip, comment);
        // fetch is called directly here, without the rig's install, so the test has to set up both
        // answers itself.
        rig.workspace.script_default("GET", rig.release_path, Answer::text(200, offer.zip));
        rig.workspace.script_default("GET", rig.release_path + ".minisig", Answer::text(200, *offer.signature));
        // fetch ends with the checked bytes in memory; it is not told where the app is.
        auto bytes = update::fetch(offer.release, offer.trust);
        ASSERT_TRUE(bytes.has_value()) << comment << ": " << bytes.error();
        EXPECT_EQ(*bytes, offer.zip);
    }
}

TEST(UpdateInstall, TidyRemovesWhatAnOlderUpdateLeft) {
    TempHome temp;
    fs::path exe = temp.write("bin/vesparol-helper", "current");
    temp.write("bin/vesparol-helper.old", "old");
    // Given the program's path, tidy looks for the same name with .old added and leaves the
    // program itself alone.
    update::tidy(exe);
    EXPECT_EQ(temp.list("bin"), std::vector<std::string>{"vesparol-helper"});
    update::tidy(exe);  // nothing left to remove: fine
    EXPECT_EQ(temp.list("bin"), std::vector<std::string>{"vesparol-helper"});
}

}  // namespace
