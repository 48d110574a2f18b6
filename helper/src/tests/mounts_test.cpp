/*
 * Checks how network mounts are found and put in form. Text from a mount program goes through
 * mount_table and the kernel's list through kernel_table; both give Mount values with server,
 * share and path. The tidy step sorts, drops repeats and limits the number, and detect is checked
 * from a system table entry to the finished list. Most cases are plain strings, while the program
 * tests run real commands through /bin/sh or /bin/cat.
 */
#include "src/mounts.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/system.hpp"
#include "src/tests/programs_guard.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace mounts = vesparol_helper::mounts;
namespace sys = vesparol_common::system;
using mounts::Mount;
using vesparol_testkit::TempHome;

using vesparol_helper::system_testing::ProgramsGuard;

// An expected value of nullopt means the line must give no mount at all.
struct LineCase {
    std::string line;
    std::optional<Mount> expected;
};

TEST(MountsTable, ReadsOneLineOfTheMountListing) {
    // Server and share come out in lower case and the mount point keeps its own. Backslashes count
    // as slashes, so \\srv\Share\Sub becomes server "srv" and share "share/sub". The source
    // C:/data has the same host:/path look as an NFS source, yet must give nothing.
    const std::vector<LineCase> cases = {
        // user before the server, capitals, a trailing dot and a trailing slash
        {"//Me@FILES.Example.COM./Media/ on /Volumes/media (smbfs, nodev, nosuid, mounted by me)",
         Mount{"files.example.com", "media", "/Volumes/media"}},
        {"nas:/export/media on /Volumes/nas (nfs, asynchronous)", Mount{"nas", "export/media", "/Volumes/nas"}},
        {"/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)", std::nullopt},
        {"map auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)", std::nullopt},
        // the mount point holds " (" itself: the options start at the last one
        {"//srv/Share on /Volumes/My (Old) Stuff (smbfs, nodev)", Mount{"srv", "share", "/Volumes/My (Old) Stuff"}},
        {"smb://server/share on /Volumes/s (smbfs)", Mount{"server", "share", "/Volumes/s"}},
        {"afp_2x@Mac.local:/Shared on /Volumes/Shared (afpfs)", Mount{"mac.local", "shared", "/Volumes/Shared"}},
        {"//srv/share on /Volumes/s ( SMBFS , nodev)", Mount{"srv", "share", "/Volumes/s"}},
        {"//srv/share on /Volumes/s (smbfs)\r", Mount{"srv", "share", "/Volumes/s"}},
        {"//srv/share on /Volumes/s (smbfs)   ", Mount{"srv", "share", "/Volumes/s"}},
        {"\\\\srv\\Share\\Sub on /Volumes/sub (smbfs)", Mount{"srv", "share/sub", "/Volumes/sub"}},
        {"//srv/share on /Volumes/s (webdav)", Mount{"srv", "share", "/Volumes/s"}},
        // shapes that are not a mount line
        {"//srv/share at /Volumes/s (smbfs)", std::nullopt},
        {"//srv/share on /Volumes/s (smbfs", std::nullopt},
        {"//srv/share on /Volumes/s smbfs)", std::nullopt},
        {"//srv/share on  (smbfs)", std::nullopt},
        // sources that name no server and share
        {"C:/data on /Volumes/c (nfs)", std::nullopt},
        {"//srv on /Volumes/s (smbfs)", std::nullopt},
        {"//srv/ on /Volumes/s (smbfs)", std::nullopt},
        {"//me@/share on /Volumes/s (smbfs)", std::nullopt},
        {"nas: on /Volumes/n (nfs)", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each line is parsed alone, so a failure names the line that caused it.
        auto found = mounts::mount_table(c.line);
        if (c.expected) {
            EXPECT_THAT(found, testing::ElementsAre(*c.expected)) << c.line;
        } else {
            EXPECT_THAT(found, testing::IsEmpty()) << c.line;
        }
    }
}

TEST(MountsTable, KeepsListingOrderAcrossLines) {
    // Mixes both line endings and leaves the last line open. Lines that give no mount are passed
    // over without ending the read, and zeta stays before alpha because sorting is left to tidy.
    std::string listing =
        "/dev/disk1 on / (apfs, local)\r\n"
        "zeta:/b on /Volumes/b (nfs)\n"
        "not a mount line\n"
        "\n"
        "//alpha/a on /Volumes/a (smbfs)";
    EXPECT_THAT(mounts::mount_table(listing),
                testing::ElementsAre(Mount{"zeta", "b", "/Volumes/b"}, Mount{"alpha", "a", "/Volumes/a"}));
}

TEST(MountsTable, InvalidUtf8IsReplacedNotRejected) {
    // If the command fails, the empty listing gives no mounts and the check below reports it,
    // instead of reading an empty optional.
    auto found = mounts::mount_table(mounts::table("/bin/sh", {"-c", "printf '//srv/sh\\377re on /Volumes/x (smbfs)'"})
                                         .value_or(""));
    EXPECT_THAT(found, testing::ElementsAre(Mount{"srv", "sh\xEF\xBF\xBDre", "/Volumes/x"}));
}

TEST(MountsOf, AcceptsEveryNetworkTypeAndNothingElse) {
    // Case and surrounding blanks in the type do not matter, as " NFS4 " and "Fuse.SSHFS" show.
    for (std::string type : {"nfs", "afp", "afs", "smb3", "smb2", "cifs", "nfs3", "nfs4", "smbfs", "afpfs", "davfs",
                             "sshfs", "webdav", "davfs2", "fuse.sshfs", "fuse.smbnetfs", " NFS4 ", "Fuse.SSHFS"})
        EXPECT_TRUE(mounts::mount_of(type, "host:/x", "/mnt/x")) << type;
    // The whole type has to match: "nfsd" begins like "nfs" and "fuse" like "fuse.sshfs", yet both
    // are refused.
    for (std::string type : {"apfs", "autofs", "ext4", "fuse", "tmpfs", "nfsd", "smb", ""})
        EXPECT_FALSE(mounts::mount_of(type, "host:/x", "/mnt/x")) << type;
    // A blank mount point gives no mount, while blanks around a real one are cut off.
    EXPECT_FALSE(mounts::mount_of("nfs", "host:/x", "   "));
    EXPECT_EQ(mounts::mount_of("nfs", "host:/x", "  /mnt/x  "), (Mount{"host", "x", "/mnt/x"}));
}

TEST(MountsTable, ReadsTheKernelList) {
    // Fields here are split at blanks, so a space inside a path is written as \040 and must be
    // turned back: /mnt/media\040files is "/mnt/media files". The web address loses its scheme and
    // outer slashes and gives server "dav.example.com" and share "team".
    std::string listing =
        "sysfs /sys sysfs rw,nosuid 0 0\n"
        "/dev/sda1 / ext4 rw,relatime 0 0\n"
        "//NAS/Media /mnt/media\\040files cifs rw,relatime,vers=3.0 0 0\n"
        "nas:/export/home /mnt/home nfs4 rw 0 0\n"
        "me@Box.:/home/me /mnt/box fuse.sshfs rw,nosuid 0 0\n"
        "systemd-1 /mnt/auto autofs rw 0 0\n"
        "short line\n"
        "https://dav.example.com/Team/ /mnt/dav davfs rw 0 0\n";
    EXPECT_THAT(mounts::kernel_table(listing),
                testing::ElementsAre(Mount{"nas", "media", "/mnt/media files"},
                                     Mount{"nas", "export/home", "/mnt/home"}, Mount{"box", "home/me", "/mnt/box"},
                                     Mount{"dav.example.com", "team", "/mnt/dav"}));
}

TEST(MountsTidy, SortsDropsRepeatsAndKeepsFifty) {
    std::vector<Mount> listed = {
        {"b", "share", "/m/2"}, {"a", "share", "/m/1"}, {"b", "share", "/m/1"}, {"a", "share", "/m/1"},
    };
    // The same share at two mount points stays twice; the same line twice stays once.
    EXPECT_THAT(mounts::tidy(listed), testing::ElementsAre(Mount{"a", "share", "/m/1"}, Mount{"b", "share", "/m/1"},
                                                           Mount{"b", "share", "/m/2"}));

    std::vector<Mount> many;
    // Added from s59 down to s00, so the result shows that sorting comes before the cut. Cutting
    // first would keep s59 to s10. The two-digit form makes text order agree with number order.
    for (int i = 59; i >= 0; --i) many.push_back(Mount{fmt::format("s{:02}", i), "x", "/m"});
    auto kept = mounts::tidy(many);
    ASSERT_EQ(kept.size(), mounts::kMaxMounts);
    EXPECT_EQ(kept.front().server, "s00");
    EXPECT_EQ(kept.back().server, "s49");
}

TEST(MountsDetect, ReadsTheKernelListFromTheSystemTable) {
    TempHome tmp;
    ProgramsGuard guard;
    // This is a copy, so a change to it has no effect on detect until it is installed, which is
    // why install is called again below.
    auto table = sys::programs();
    table.mount_list = tmp.write("mounts",
                                 "zeta:/b /mnt/b nfs rw 0 0\n"
                                 "/dev/sda1 / ext4 rw 0 0\n"
                                 "//alpha/a /mnt/a cifs rw 0 0\n"
                                 "zeta:/b /mnt/b nfs rw 0 0\n")
                           .string();
    sys::install(table);
    // The repeated zeta line appears once and alpha comes first, so detect returns a tidied list
    // and not the file's order.
    EXPECT_THAT(mounts::detect(),
                testing::ElementsAre(Mount{"alpha", "a", "/mnt/a"}, Mount{"zeta", "b", "/mnt/b"}));

    table.mount_list = (tmp.path() / "missing").string();
    sys::install(table);
    // A list that cannot be read counts as no mounts, not as an error.
    EXPECT_THAT(mounts::detect(), testing::IsEmpty());
}

TEST(MountsProgram, GivesTheOutputOfASuccessfulRunOnly) {
    // Only standard output is returned, with the invalid byte replaced by U+FFFD. The expected
    // text is split because "b" is a hex digit and would otherwise be read as part of the escape
    // before it.
    EXPECT_EQ(mounts::table("/bin/sh", {"-c", "printf 'a\\377b'; echo noise >&2"}), "a\xEF\xBF\xBD" "b");
    // A failed run gives nullopt even though it printed something, which keeps it apart from a
    // good run with empty output.
    EXPECT_EQ(mounts::table("/bin/sh", {"-c", "echo partial; exit 1"}), std::nullopt);
    EXPECT_EQ(mounts::table("/nonexistent/mount", {}), std::nullopt);
    // Standard input is connected to nothing, so a program reading it ends at once.
    EXPECT_EQ(mounts::table("/bin/cat", {}), "");
}

TEST(MountsJson, ManifestFormKeepsKeyOrder) {
    // Compared as text, so key order counts; an object that sorted its keys would put "path"
    // first.
    EXPECT_EQ(mounts::to_json(Mount{"nas", "media", "/Volumes/media"}).dump(),
              R"({"server":"nas","share":"media","path":"/Volumes/media"})");
}

}  // namespace
