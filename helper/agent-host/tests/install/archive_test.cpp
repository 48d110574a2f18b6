/*
 * Unpacks small tar and zip archives, built in memory, into a scratch folder and checks what lands
 * on disk: contents, modes, times and links. Each test writes its bytes through Scratch, calls
 * untar_gz or unzip on that file, then compares the error text and the folder listings. Unwanted
 * names are skipped without an error, while archives beyond the depth or size limits fail and
 * leave the destination as it was. Expected modes depend on the process's creation mask, which
 * Scratch sets.
 */
#include "agent-host/src/install/archive.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent-host/tests/install/install_archives.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace archive = vesparol_agent_host::agent::archive;
using namespace vesparol_install_tests;
using Kind = TarEntry::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The failure text, or "" for success, so a failed unpack shows why.
std::string error_of(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

// Uses lstat, so a symbolic link is measured itself and not its target. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so one that slipped through would show in a
// comparison.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A destination inside a scratch folder that also holds "outside": whatever an archive
// does, "outside" must stay empty and the scratch folder must hold nothing else. The
// creation mask is the usual 022 unless a test names another.
struct Scratch {
    // Creates only "outside". The destination is left for the unpacking to make, which lets tests
    // check that a refused archive leaves none behind.
    explicit Scratch(mode_t mask = 022) : umask(mask) { fs::create_directories(outside); }

    // Members are built in this order and destroyed in reverse: the mask comes before the folders,
    // and both paths below need home to exist already.
    ScopedUmask umask;
    vesparol_testkit::TempHome home;
    fs::path destination = home.path() / "dest";
    fs::path outside = home.path() / "outside";

    // The file name is fixed, and the listings in these tests count on it.
    fs::path archive(const std::string& bytes) { return home.write("in.archive", bytes); }

    // Call it after archive() and once the destination exists, since the listing must hold exactly
    // these three names.
    void expect_nothing_escaped() {
        EXPECT_THAT(home.list("outside"), IsEmpty());
        EXPECT_THAT(home.list(), ElementsAre("dest", "in.archive", "outside"));
    }
};

TEST(Untar, HostileEntriesStayInsideTheDestination) {
    Scratch s;
    // Links already standing in the destination, as a crafted earlier entry might leave them.
    fs::create_directories(s.destination);
    // pre_dir leads to an existing folder, while pre_file points at a file that does not exist.
    // Writing through either one would create something in "outside".
    fs::create_directory_symlink(s.outside, s.destination / "pre_dir");
    fs::create_symlink(s.outside / "victim", s.destination / "pre_file");
    // The ".." in "ok/up" stays within the destination, so that link is kept, while "ok/out"
    // climbs past it and is dropped. "climb" looks harmless as text, but "self" is a link to ".",
    // so following "self/.." ends in the parent of the destination.
    auto bytes = tar_gz({
        {.name = "../evil", .data = "x"},
        {.name = "a/../../evil2", .data = "x"},
        {.name = "/abs/file", .data = "abs"},
        {.name = "ok/file", .data = "content", .mode = 04755},
        {.name = "ok/in", .kind = Kind::link, .data = "file"},
        {.name = "ok/up", .kind = Kind::link, .data = "../ok/file"},
        {.name = "ok/out", .kind = Kind::link, .data = "../../outside"},
        {.name = "absolute_link", .kind = Kind::link, .data = "/etc/passwd"},
        {.name = "self", .kind = Kind::link, .data = "."},
        {.name = "climb", .kind = Kind::link, .data = "self/.."},
        {.name = "via", .kind = Kind::link, .data = "ok"},
        {.name = "via/through", .data = "x"},
        {.name = "pre_dir/through", .data = "x"},
        {.name = "pre_file", .data = "replaced"},
        {.name = "hard", .kind = Kind::hard_link, .data = "ok/file"},
        {.name = "pipe", .kind = Kind::fifo},
    });
    // Skipped entries are not failures: the call succeeds and the remaining entries still unpack.
    ASSERT_EQ(error_of(archive::untar_gz(s.archive(bytes), s.destination)), "");

    s.expect_nothing_escaped();
    // "/abs/file" lost its leading slash and landed under the destination. The hard link, the pipe
    // and the links that lead out are absent.
    EXPECT_THAT(s.home.list("dest"), ElementsAre("abs", "ok", "pre_dir", "pre_file", "self", "via"));
    EXPECT_EQ(s.home.read("dest/abs/file"), "abs");
    // No "through" here: "via" points to "ok", and an entry whose path passes through a link is
    // not written, even when the link stays inside.
    EXPECT_THAT(s.home.list("dest/ok"), ElementsAre("file", "in", "up"));
    // The archive says 04755. The creation mask 022 takes nothing from 0755, so the setuid bit was
    // removed by the unpacking itself.
    EXPECT_EQ(mode_of(s.destination / "ok/file"), 0755u);
    EXPECT_EQ(fs::read_symlink(s.destination / "ok/in"), "file");
    EXPECT_EQ(s.home.read("dest/ok/up"), "content");
    // The old link was replaced by a regular file, not followed.
    EXPECT_FALSE(fs::is_symlink(s.destination / "pre_file"));
    EXPECT_EQ(s.home.read("dest/pre_file"), "replaced");
}

TEST(Untar, ModesAndTimesComeFromTheArchive) {
    Scratch s;
    // "ro" comes before its own content and has no write permission. Its mode must be applied
    // after "ro/tool" is written, and its time too, because adding a file to a folder changes the
    // folder's modification time.
    auto bytes = tar_gz({
        {.name = "ro", .kind = Kind::folder, .mode = 0555, .mtime = 1'000'000'000},
        {.name = "ro/tool", .data = "#!/bin/sh\n", .mode = 0754, .mtime = 1'200'000'000},
        {.name = "private", .kind = Kind::folder, .mode = 0700},
    });
    ASSERT_TRUE(archive::untar_gz(s.archive(bytes), s.destination));
    EXPECT_EQ(mode_of(s.destination / "ro"), 0555u);
    EXPECT_EQ(mode_of(s.destination / "ro/tool"), 0754u);
    EXPECT_EQ(mode_of(s.destination / "private"), 0700u);
    struct stat st {};
    ASSERT_EQ(::stat((s.destination / "ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'000'000'000);
    ASSERT_EQ(::stat((s.destination / "ro/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'200'000'000);
    // Gives the owner write permission again, without which an ordinary user could not delete
    // "ro/tool" when the scratch folder is cleaned up.
    fs::permissions(s.destination / "ro", fs::perms::owner_all);
}

// The expected mode is the archive's permission bits without those in the mask, and without setuid
// or sticky. For example, 0666 under 027 gives 0640, and 04777 under 022 gives 0755.
TEST(Unpack, ModesFromTheArchiveGoThroughTheCreationMask) {
    struct Case {
        const char* name;
        unsigned mode;  // in the archive
        Kind kind;
        unsigned under_022, under_027, under_077;
    };
    const Case cases[] = {
        {"open_file", 0666, Kind::file, 0644, 0640, 0600},
        {"open_tool", 0777, Kind::file, 0755, 0750, 0700},
        {"setuid_tool", 04777, Kind::file, 0755, 0750, 0700},
        {"private_file", 0600, Kind::file, 0600, 0600, 0600},
        {"open_folder", 0777, Kind::folder, 0755, 0750, 0700},
        {"sticky_folder", 01777, Kind::folder, 0755, 0750, 0700},
    };
    std::vector<TarEntry> tar_entries;
    std::vector<ZipEntry> zip_entries;
    for (const auto& c : cases) {
        tar_entries.push_back({.name = c.name, .kind = c.kind, .data = c.name, .mode = c.mode});
        // A zip record keeps the Unix mode in the upper 16 bits of its external attributes, and
        // 0100000 marks a regular file. Folders are tested through tar only.
        if (c.kind == Kind::file)
            zip_entries.push_back({.name = c.name, .data = c.name, .external_attributes = (0100000u | c.mode) << 16});
    }
    for (unsigned mask : {022u, 027u, 077u}) {
        SCOPED_TRACE(mask);
        // The mask must be in force while the archive is unpacked, so each round makes new scratch
        // folders under it.
        Scratch tar(mask);
        ASSERT_EQ(error_of(archive::untar_gz(tar.archive(tar_gz(tar_entries)), tar.destination)), "");
        Scratch zip(mask);
        ASSERT_EQ(error_of(archive::unzip(zip.archive(zip_stored(zip_entries)), zip.destination)), "");
        for (const auto& c : cases) {
            unsigned want = mask == 022u ? c.under_022 : mask == 027u ? c.under_027 : c.under_077;
            EXPECT_EQ(mode_of(tar.destination / c.name), want) << "tar " << c.name;
            if (c.kind == Kind::file) {
                EXPECT_EQ(mode_of(zip.destination / c.name), want) << "zip " << c.name;
            }
        }
    }
}

// A name of `depth` folders "d/d/.../d".
std::string nested(std::size_t depth) {
    // nested(3) gives "d/d/d". The name starts with one folder, so a depth of 0 gives "d" as well.
    std::string name = "d";
    for (std::size_t i = 1; i < depth; ++i) name += "/d";
    return name;
}

// The deepest folder's name has 1199 characters: 600 letters and 599 slashes. Parents come before
// children, and each folder gets its own time, so a mode or time put on the wrong level shows.
TEST(Untar, DeepFoldersUnpackWithTheirModesAndTimes) {
    constexpr std::size_t kDepth = 600;
    std::vector<TarEntry> entries;
    for (std::size_t depth = 1; depth <= kDepth; ++depth)
        entries.push_back({.name = nested(depth), .kind = Kind::folder, .mode = depth == 1 ? 0555u : 0750u,
                           .mtime = 1'000'000'000 + static_cast<long>(depth)});
    entries.push_back({.name = nested(kDepth) + "/bottom", .data = "deep", .mode = 0600});
    // Returns to the top folder after the whole chain. "d" was listed first with mode 0555, so it
    // must stay writable until the last entry is done.
    entries.push_back({.name = "d/side", .data = "shallow"});
    Scratch s;
    ASSERT_EQ(error_of(archive::untar_gz(s.archive(tar_gz(entries)), s.destination)), "");
    fs::path bottom = s.destination / nested(kDepth);
    EXPECT_EQ(s.home.read(fs::path("dest") / nested(kDepth) / "bottom"), "deep");
    EXPECT_EQ(s.home.read("dest/d/side"), "shallow");
    EXPECT_EQ(mode_of(s.destination / "d"), 0555u);
    EXPECT_EQ(mode_of(s.destination / "d/d"), 0750u);
    EXPECT_EQ(mode_of(bottom), 0750u);
    struct stat st {};
    ASSERT_EQ(::stat(bottom.c_str(), &st), 0);
    // The time must survive the writing of "bottom" into this folder: 1'000'000'000 + 600.
    EXPECT_EQ(st.st_mtime, 1'000'000'000 + static_cast<long>(kDepth));
    ASSERT_EQ(::stat((s.destination / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'000'000'001);
    fs::permissions(s.destination / "d", fs::perms::owner_all);
}

TEST(Unpack, FoldersDeeperThanTheLimitAreRefused) {
    // Three nested folders pass and a fourth is refused, whether it is an entry of its own or only
    // part of a file's path. In the first case nested(3) is accepted and nested(4) brings the
    // error.
    const archive::UnpackLimits limits{.max_depth = 3};
    struct Case {
        const char* what;
        bool zip;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"tar folders", false,
         tar_gz({{.name = "first", .data = "x"}, {.name = nested(3), .kind = Kind::folder},
                 {.name = nested(4), .kind = Kind::folder}}),
         "not a gzipped tar archive: the archive nests folders more than 3 levels deep"},
        {"tar file", false, tar_gz({{.name = "first", .data = "x"}, {.name = nested(4) + "/f", .data = "x"}}),
         "not a gzipped tar archive: the archive nests folders more than 3 levels deep"},
        {"zip folder", true, zip_stored({{.name = "first", .data = "x"}, {.name = nested(4) + "/"}}),
         "not a zip archive: the archive nests folders more than 3 levels deep"},
        {"zip file", true, zip_stored({{.name = "first", .data = "x"}, {.name = nested(4) + "/f", .data = "x"}}),
         "not a zip archive: the archive nests folders more than 3 levels deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        auto result = c.zip ? archive::unzip(s.archive(c.bytes), s.destination, limits)
                            : archive::untar_gz(s.archive(c.bytes), s.destination, limits);
        EXPECT_EQ(error_of(result), c.error);
        // "first" precedes the entry that is too deep, yet no "dest" remains: the refusal also
        // removes what was written and the destination it had created.
        EXPECT_THAT(s.home.list(), ElementsAre("in.archive", "outside"));
    }
    // Three levels are within the limit.
    Scratch s;
    ASSERT_EQ(error_of(archive::untar_gz(s.archive(tar_gz({{.name = nested(2) + "/f", .data = "x"}})), s.destination, limits)), "");
    EXPECT_EQ(s.home.read(fs::path("dest") / nested(2) / "f"), "x");
}
// Archives that would write far more than they hold: each is refused, and whatever the
// unpacking wrote before it noticed is taken back.
TEST(Unpack, ArchivesPastTheOutputBoundAreRefusedAndLeaveNothing) {
    const std::string zeros(1 << 20, '\0');
    const std::string one_mib(1 << 20, 'z');
    std::vector<ZipEntry> shared;  // ten records for the one stored entry
    struct Case {
        const char* what;
        bool zip;
        std::string bytes;
        archive::UnpackLimits limits;
        std::string error;
    };
    // Like the other archives here, the bomb starts with a small valid entry, so there can be
    // something on disk to take back when the later one is refused.
    std::vector<ZipEntry> bomb{{.name = "first/ok", .data = "fine"}};
    const std::string packed_zeros = bzip2(zeros);
    // Method 12 is bzip2 in the zip format. The packed bytes are computed once and used for all
    // eight entries, each of which unpacks to 1 MiB.
    for (int i = 0; i < 8; ++i)
        bomb.push_back({.name = fmt::format("bomb/{}", i), .data = zeros, .method = 12, .packed = packed_zeros});
    const std::string bomb_bytes = zip_stored(bomb);
    // Guards the test's own input. The nine entries count as 9 MiB here, so the archive may have
    // at most 4718 bytes; a larger one might not pass the limit of 1100 that the case relies on.
    ASSERT_GE(bomb.size() * zeros.size() / bomb_bytes.size(), 2000u) << "the bomb should unpack at 2,000:1 or more";
    // The sparse entry holds two bytes, one at each end of 64 MiB. In the shared case the index
    // list names entry 0 once and entry 1 ten times. The last entry of the fourth case declares
    // 1000 bytes but unpacks to 1,048,576. Empty braces take the default limits, and the ratio of
    // 50 lets a plain run of zeros go over.
    const Case cases[] = {
        {"a sparse tar entry", false,
         tar_gz({{.name = "first/ok", .data = "fine"},
                 {.name = "holes", .data = "ab", .sparse_size = 64 << 20, .stretches = {{0, 1}, {(64 << 20) - 1, 1}}}}),
         {}, "not a gzipped tar archive: the archive holds a sparse file"},
        {"zip records sharing one entry", true,
         zip_stored({{.name = "first/ok", .data = "fine"}, {.name = "big", .data = one_mib}}, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
         {}, "not a zip archive: two entries of the central directory share their bytes"},
        {"a zip bomb at 2,000:1", true, bomb_bytes, {}, "not a zip archive: the archive unpacks to more than 1100 times its own size"},
        {"a zip entry larger than declared", true,
         zip_stored({{.name = "first/ok", .data = "fine"},
                     {.name = "liar", .data = zeros, .method = 12, .packed = packed_zeros, .declared_size = 1000}}),
         {}, "not a zip archive: an entry holds more than its record declares"},
        {"a tar past a lower ratio", false, tar_gz({{.name = "first/ok", .data = "fine"}, {.name = "zeros", .data = zeros}}),
         {.ratio = 50}, "not a gzipped tar archive: the archive unpacks to more than 50 times its own size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs each archive twice, because cleaning up differs: a destination made by the call
        // must vanish, while one that was there must keep its earlier content.
        for (bool destination_there : {false, true}) {
            Scratch s;
            // Puts a file into the same "first" folder the archive writes to, so the cleanup must
            // remove "ok" alone and cannot simply delete the folder.
            if (destination_there) s.home.write("dest/first/kept", "mine");
            auto result = c.zip ? archive::unzip(s.archive(c.bytes), s.destination, c.limits)
                                : archive::untar_gz(s.archive(c.bytes), s.destination, c.limits);
            EXPECT_EQ(error_of(result), c.error);
            if (destination_there) {
                EXPECT_THAT(s.home.list("dest"), ElementsAre("first"));
                EXPECT_THAT(s.home.list("dest/first"), ElementsAre("kept"));
            } else {
                EXPECT_THAT(s.home.list(), ElementsAre("in.archive", "outside"));
            }
        }
    }
}

TEST(Unpack, ArchivesWithinTheBoundUnpack) {
    const std::string zeros(1 << 20, '\0');
    Scratch tar;
    // Deflate shrinks data by a factor of about 1032 at best, so even a megabyte of zeros stays
    // under the default ratio of 1100 and must be accepted.
    ASSERT_EQ(error_of(archive::untar_gz(tar.archive(tar_gz({{.name = "zeros", .data = zeros}})), tar.destination)), "");
    EXPECT_EQ(tar.home.read("dest/zeros"), zeros);
    // A compressed entry that ends where its record says, in an archive below the ratio.
    std::string text;
    // Numbered lines compress far less than zeros do, which keeps this bzip2 entry below the
    // ratio.
    for (int i = 0; i < 50'000; ++i) text += fmt::format("line {}\n", i);
    Scratch zip;
    ASSERT_EQ(error_of(archive::unzip(zip.archive(zip_stored({{.name = "text", .data = text, .method = 12, .packed = bzip2(text)}})),
                                      zip.destination)),
              "");
    EXPECT_EQ(zip.home.read("dest/text"), text);
}

TEST(Untar, AFileAlreadyThereIsOverwritten) {
    Scratch s;
    // The old content is longer on purpose: without truncation the file would read "new and
    // longer".
    s.home.write("dest/bin/node", "old and longer");
    ASSERT_TRUE(archive::untar_gz(s.archive(tar_gz({{.name = "bin/node", .data = "new"}})), s.destination));
    EXPECT_EQ(s.home.read("dest/bin/node"), "new");
}

TEST(Untar, InputsThatAreNotGzippedTarFail) {
    Scratch s;
    // The second input is a well-formed tar without gzip around it, which is refused just like
    // plain text.
    for (const std::string& bytes : {std::string("plain text, no archive"), plain_tar({{.name = "a", .data = "b"}})}) {
        auto result = archive::untar_gz(s.archive(bytes), s.destination);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), StartsWith("not a gzipped tar archive: "));
    }
    auto missing = archive::untar_gz(s.home.path() / "absent.tar.gz", s.destination);
    ASSERT_FALSE(missing);
    // A file that cannot be opened gives the bare system message, without the prefix that marks a
    // bad format.
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// The upper byte of version_made_by names the host system, which decides how the attributes are
// read: 3 is Unix, 0 is DOS and 0x0a is NTFS.
TEST(Unzip, ModesFollowTheCentralDirectory) {
    struct Case {
        const char* name;
        std::uint16_t made_by;
        std::uint32_t attributes;
        unsigned mode;
    };
    // For DOS, the read-only bit takes away write permission (0664 becomes 0444) and the directory
    // bit adds execute permission (0664 becomes 0775). Unix records without a mode in the upper
    // half, and the NTFS record, get 0644.
    const Case cases[] = {
        {"unix_exec", 0x0314, 0100755u << 16, 0755},
        {"unix_plain", 0x0314, 0100600u << 16, 0600},
        {"zero_attributes", 0x0314, 0, 0644},
        {"dos_archive_bit", 0x0014, 0x20, 0664},
        {"dos_read_only", 0x0014, 0x01, 0444},
        {"dos_directory_bit", 0x0014, 0x10, 0775},
        {"dos_read_only_directory", 0x0014, 0x11, 0555},
        {"ntfs_host", 0x0a14, 0x20, 0644},
        {"unix_without_mode", 0x0314, 0x20, 0644},
    };
    std::vector<ZipEntry> entries;
    for (const auto& c : cases) entries.push_back({.name = c.name, .data = c.name, .version_made_by = c.made_by,
                                                   .external_attributes = c.attributes});
    Scratch s(0);  // no mask, so every bit the directory gives shows
    ASSERT_TRUE(archive::unzip(s.archive(zip_stored(entries)), s.destination));
    for (const auto& c : cases) {
        EXPECT_EQ(mode_of(s.destination / c.name), c.mode) << c.name;
        // Also shows that the DOS directory bit changes only the mode: without a trailing slash in
        // its name, the entry is still a file with content.
        EXPECT_EQ(s.home.read(fs::path("dest") / c.name), c.name);
    }
}

TEST(Unzip, HostileNamesStayInsideTheDestination) {
    Scratch s;
    fs::create_directories(s.destination);
    fs::create_symlink(s.outside / "victim", s.destination / "pre_file");
    fs::create_directory_symlink(s.outside, s.destination / "pre_dir");
    // The explicit length 8 keeps the zero byte inside the name, where a plain literal would end
    // at "nul". "sub/../fine" resolves to "fine" inside the destination and is kept. A trailing
    // slash or backslash makes a folder.
    auto bytes = zip_stored({
        {.name = "../evil", .data = "x"},
        {.name = "a/../../evil", .data = "x"},
        {.name = "/abs", .data = "x"},
        {.name = std::string("nul\0name", 8), .data = "x"},
        {.name = "sub/../fine", .data = "fine"},
        {.name = "folder/"},
        {.name = "windows\\"},
        {.name = "link", .data = "../outside/victim", .external_attributes = 0120777u << 16},
        {.name = "pre_file", .data = "replaced"},
        {.name = "pre_dir/through", .data = "x"},
    });
    ASSERT_EQ(error_of(archive::unzip(s.archive(bytes), s.destination)), "");

    s.expect_nothing_escaped();
    // "/abs" is missing: unzip skips an absolute name, whereas untar_gz strips the slash and
    // unpacks it. No "sub" was created on the way to "fine".
    EXPECT_THAT(s.home.list("dest"), ElementsAre("fine", "folder", "link", "pre_dir", "pre_file", "windows"));
    EXPECT_EQ(s.home.read("dest/fine"), "fine");
    EXPECT_TRUE(fs::is_directory(s.destination / "folder"));
    EXPECT_TRUE(fs::is_directory(s.destination / "windows"));
    // The record's mode 0120777 says symbolic link, but unzip writes a regular file that holds the
    // target's path as text. symlink_status is used because is_regular_file on the path alone
    // would follow a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.destination / "link")));
    EXPECT_EQ(s.home.read("dest/link"), "../outside/victim");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.destination / "pre_file")));
    EXPECT_EQ(s.home.read("dest/pre_file"), "replaced");
}

TEST(Unzip, DeflatedEntriesWithDataDescriptorsUnpack) {
    Scratch s;
    std::string big;
    // Gives over 100,000 bytes of varied text, so the deflated entry is more than a few bytes long
    // and a wrong end would show.
    for (int i = 0; i < 20'000; ++i) big += std::to_string(i) + "\n";
    auto bytes = zip_deflated({
        {.name = "bin/", .kind = Kind::folder, .mode = 0755},
        {.name = "bin/server", .data = big, .mode = 0755},
        {.name = "notes.txt", .data = "hello", .mode = 0600},
        {.name = "short", .kind = Kind::link, .data = "notes.txt"},
    });
    ASSERT_EQ(error_of(archive::unzip(s.archive(bytes), s.destination)), "");
    EXPECT_EQ(s.home.read("dest/bin/server"), big);
    EXPECT_EQ(mode_of(s.destination / "bin/server"), 0755u);
    EXPECT_EQ(s.home.read("dest/notes.txt"), "hello");
    EXPECT_EQ(mode_of(s.destination / "notes.txt"), 0600u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.destination / "short")));
    EXPECT_EQ(s.home.read("dest/short"), "notes.txt");
}

// Both entries are written to one path, so the later record in the directory wins, whatever the
// order of the stored data.
TEST(Unzip, EntriesFollowTheCentralDirectorysOrder) {
    Scratch s;
    // The data of "same" is stored first as "first", then as "second"; the directory lists
    // the second copy first, so the first copy is the one that stays.
    auto bytes = zip_stored({{.name = "same", .data = "first"}, {.name = "same", .data = "second"}}, {1, 0});
    ASSERT_TRUE(archive::unzip(s.archive(bytes), s.destination));
    EXPECT_EQ(s.home.read("dest/same"), "first");
}

// An entry that cannot be decoded is handled differently from a broken limit: the call fails, but
// files already unpacked stay.
TEST(Unzip, AFailingEntryStopsTheUnpackingAndKeepsWhatCameBefore) {
    Scratch s;
    auto bytes = zip_stored({{.name = "before", .data = "kept"}, {.name = "odd", .data = "x", .method = 99},
                             {.name = "after", .data = "x"}});
    auto result = archive::unzip(s.archive(bytes), s.destination);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::HasSubstr("compression"));
    EXPECT_EQ(s.home.read("dest/before"), "kept");
    // Nothing after the failing entry is attempted, although "after" is valid by itself.
    EXPECT_FALSE(fs::exists(s.destination / "after"));
}

TEST(Unzip, InputsThatAreNotZipFail) {
    Scratch s;
    // The third input begins like a real zip, but only its first 40 bytes are kept, so the
    // directory at its end is lost. The empty string covers a file of zero bytes.
    for (const std::string& bytes : {std::string("no zip at all"), std::string(),
                                     zip_stored({{.name = "a", .data = "b"}}).substr(0, 40) + std::string(30, 'x')}) {
        auto result = archive::unzip(s.archive(bytes), s.destination);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), StartsWith("not a zip archive: "));
    }
    auto missing = archive::unzip(s.home.path() / "absent.zip", s.destination);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
