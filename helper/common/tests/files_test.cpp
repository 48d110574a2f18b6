/*
 * Tests the file helpers on real temporary folders. Writers put the content in a temporary named
 * by staged_name beside the target and then rename it over the target, so a failure leaves the old
 * file in place. The tests look at the target and also at the folder listing, to catch a temporary
 * left behind. The name holds the writer's process id, which later lets another writer tell an
 * abandoned temporary from one in use. at_or_inside works on paths alone and needs no files.
 */
#include "common/files.hpp"

#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"

namespace files = vesparol_common::files;
namespace fs = std::filesystem;

namespace {
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps the permission bits and drops the file type that st_mode also carries.
    return st.st_mode & 0777;
}
}  // namespace

TEST(FilesStagedName, PidAndCounterMakeEveryNameUnique) {
    fs::path a = files::staged_name("/x/config.json");
    fs::path b = files::staged_name("/x/config.json");
    std::regex form(R"(\.config\.json\.(\d+)\.(\d+)\.tmp)");
    std::smatch ma, mb;
    // The match objects keep iterators into these strings, so they need names that outlive the
    // matching; temporaries would leave them dangling.
    std::string na = a.filename().string(), nb = b.filename().string();
    ASSERT_TRUE(std::regex_match(na, ma, form)) << na;
    ASSERT_TRUE(std::regex_match(nb, mb, form)) << nb;
    EXPECT_EQ(ma[1].str(), std::to_string(::getpid()));
    EXPECT_EQ(std::stoull(mb[2].str()), std::stoull(ma[2].str()) + 1);
    // The temporary stays in the target's folder, because a rename cannot cross file systems.
    EXPECT_EQ(a.parent_path(), fs::path("/x"));

    std::set<std::string> names;
    std::vector<std::thread> threads;
    std::mutex m;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto n = files::staged_name("/x/f").string();
                // The lock guards only the set. The name is made before it, so the threads really
                // do compete for the counter.
                std::lock_guard lock(m);
                names.insert(n);
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads with 200 names each: one repeated name would make the set smaller than 800.
    EXPECT_EQ(names.size(), 800u);
}

TEST(FilesWrite, AtomicReplacesAndLeavesNoTemporary) {
    vesparol_testkit::TempHome home;
    fs::path file = home.write("config.json", "old");
    ASSERT_TRUE(files::write_atomic(file, "new"));
    EXPECT_EQ(*home.read("config.json"), "new");
    EXPECT_EQ(home.list(), std::vector<std::string>{"config.json"});
}

TEST(FilesWrite, FailedRenameKeepsOldFileAndRemovesTemporary) {
    vesparol_testkit::TempHome home;
    // A non-empty folder where the file should go: the temporary is written, the rename fails.
    home.write("config.json/inside", "x");
    auto result = files::write_atomic(home.path() / "config.json", "new");
    ASSERT_FALSE(result);
    // rfind from position 0 tests for a prefix. The system's reason after it is left open, since
    // rename can fail here in more than one way.
    EXPECT_EQ(result.error().rfind("could not write " + (home.path() / "config.json").string() + ": ", 0), 0u)
        << result.error();
    EXPECT_EQ(home.list(), std::vector<std::string>{"config.json"});
    EXPECT_EQ(*home.read("config.json/inside"), "x");
}

TEST(FilesWrite, PrivateIsOwnerOnlyWhateverStoodThere) {
    vesparol_testkit::TempHome home;
    // An existing file open to everyone is the hard case: writing into it in place would keep mode
    // 0666.
    fs::path wide = home.write("secret", "old");
    ::chmod(wide.c_str(), 0666);
    ASSERT_TRUE(files::write_private(wide, "new"));
    EXPECT_EQ(mode_of(wide), 0600u);
    EXPECT_EQ(*home.read("secret"), "new");

    fs::path fresh = home.path() / "fresh";
    ASSERT_TRUE(files::write_private(fresh, "s"));
    EXPECT_EQ(mode_of(fresh), 0600u);

    // A symbolic link at the target is replaced, not followed.
    fs::path elsewhere = home.write("elsewhere", "keep");
    fs::path link = home.path() / "link";
    fs::create_symlink(elsewhere, link);
    ASSERT_TRUE(files::write_private(link, "s"));
    // Renaming replaces the link itself, so the secret does not land in the file it pointed to,
    // whose mode and place someone else chose.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(*home.read("elsewhere"), "keep");
}

TEST(FilesRead, KeepsTheErrorCode) {
    vesparol_testkit::TempHome home;
    auto missing = files::read(home.path() / "nope");
    ASSERT_FALSE(missing);
    // The error compares with std::errc, so callers can tell a missing file from other failures
    // without reading text.
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(files::error_text(ENOENT), "No such file or directory");
}

TEST(FilesWrite, UnwritableTemporaryKeepsTheOldFile) {
    vesparol_testkit::TempHome home;
    // The temporary's name is longer than the file's: at the edge of the name limit only
    // the file itself fits, so writing the temporary fails.
    std::string name(250, 'n');
    // The temporary adds at least 9 characters (two dots, a process id, a dot, a counter and
    // ".tmp"), which makes 259 or more from 250 and passes the usual limit of 255.
    fs::path file = home.write(name, "old");
    auto result = files::write_atomic(file, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "could not write " + file.string() + ": File name too long");
    EXPECT_EQ(*home.read(name), "old");
    EXPECT_EQ(home.list(), std::vector<std::string>{name});
}

// The private writer's failure keeps the system's reason apart from its path, so callers
// with their own wording need not cut its text.
TEST(FilesWrite, PrivateWriteFailureKeepsItsReasonApart) {
    vesparol_testkit::TempHome home;
    using Kind = files::WriteError::Kind;
    fs::path folder = home.path() / "locked";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0500);
    // Mode 0500 on the locked folder allows entering and listing but not creating files, so the
    // third case fails at the temporary.
    struct Case {
        fs::path path;
        Kind kind;
        std::string reason;
    } cases[] = {
        {home.path() / "missing" / "secret", Kind::NotFound, "No such file or directory"},
        {home.path() / std::string(250, 'n'), Kind::Other, "File name too long"},
        {folder / "secret", Kind::Denied, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        if (c.kind == Kind::Denied && ::geteuid() == 0) continue;  // root writes anywhere
        auto result = files::write_private(c.path, "s");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().reason, c.reason);
        // text() puts path and reason together in the same form that write_atomic uses for its
        // error.
        EXPECT_EQ(result.error().text(), "could not write " + c.path.string() + ": " + c.reason);
    }
    ::chmod(folder.c_str(), 0700);
}

// A process killed during a write leaves its temporary behind (for the secret, a copy of
// it); the next writer of that file removes it, and only what no running process may
// still be writing.
TEST(FilesWrite, WritersRemoveTheLeftoverTemporariesOfTheirTargetOnly) {
    // The writer decides by process id: this one belongs to a process that has ended, while the
    // other two belong to processes still running.
    const std::string dead = std::to_string(vesparol_testkit::ended_process());
    const std::string mine = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    struct Case {
        std::string name;
        bool removed;
    };
    // Only names of the exact form .secret.<pid>.<counter>.tmp with a dead process id go. The
    // number with 23 digits fits no integer type a process id could have, so it counts as unknown
    // and the file stays.
    const std::vector<Case> cases{
        {".secret." + dead + ".0.tmp", true},
        {".secret." + dead + ".17.tmp", true},
        {".secret." + mine + ".99999.tmp", false},      // this process's, maybe being written
        {".secret." + parent + ".3.tmp", false},        // a running process's
        {".config.json." + dead + ".0.tmp", false},     // another file's
        {".secret.x." + dead + ".0.tmp", false},        // another file's
        {".secret." + dead + ".tmp", false},            // not the form
        {".secret." + dead + ".1.tmp.keep", false},
        {"secret." + dead + ".0.tmp", false},
        {".secret.99999999999999999999999.0.tmp", false},
    };
    for (bool private_file : {true, false}) {
        SCOPED_TRACE(private_file ? "write_private" : "write_atomic");
        // Both writers start from a full set of leftovers; in a shared folder the first would have
        // cleared them for the second.
        vesparol_testkit::TempHome home;
        for (const auto& c : cases) home.write(c.name, "vhh_leftover");
        fs::path target = home.path() / "secret";
        // The two results have different error types, so both are reduced to has_value() to fit
        // one expression.
        ASSERT_TRUE(private_file ? files::write_private(target, "s").has_value() : files::write_atomic(target, "s").has_value());
        // EXPECT_NE on two booleans: a file must exist exactly when it is not marked as removed.
        for (const auto& c : cases) EXPECT_NE(fs::exists(home.path() / c.name), c.removed) << c.name;
        EXPECT_EQ(*home.read("secret"), "s");
    }
}

// A read, change and save never undoes what another writer did in between.
TEST(FilesWrite, ConditionalWriteOnlyOverWhatWasRead) {
    struct Case {
        std::string name;
        std::optional<std::string> on_disk;  // none: the file is gone
        bool written;
    };
    const std::vector<Case> cases{
        {"unchanged", "read", true},
        {"changed in between", "changed", false},
        {"removed in between", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesparol_testkit::TempHome home;
        fs::path file = home.path() / "config.json";
        if (c.on_disk) home.write("config.json", *c.on_disk);
        // The result has two levels: an error means that the write failed, while a value of false
        // means that the file no longer holds "read" and was left alone.
        auto written = files::write_atomic_if_unchanged(file, "read", "new");
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(*written, c.written);
        // A removed file is not created again, since that would undo the removal.
        EXPECT_EQ(home.read("config.json"), c.written ? std::optional<std::string>("new") : c.on_disk);
        EXPECT_EQ(home.list().size(), c.on_disk ? 1u : 0u) << "no temporary stays";
    }
    vesparol_testkit::TempHome home;
    // A missing folder counts as a changed file, not as an error, and the folder is not made along
    // the way.
    auto gone = files::write_atomic_if_unchanged(home.path() / "place" / "config.json", "read", "new");
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(*gone);
    EXPECT_FALSE(fs::exists(home.path() / "place"));
}

TEST(FilesAtOrInside, ComparesWholeComponentsOfTheNormalForms) {
    struct Case {
        const char* inner;
        const char* outer;
        bool expected;
    };
    // Comparison is by component, so /ab is not in /a although the text begins the same. Dots are
    // resolved first: /a/../b is /b and lies outside, while /a/c/../ is /a. A relative path and an
    // absolute one never match, and an empty path on either side gives false.
    const Case cases[] = {
        {"/a", "/a", true},
        {"/a/b", "/a", true},
        {"/a/b/c", "/a", true},
        {"/ab", "/a", false},
        {"/a", "/ab", false},
        {"/a", "/a/b", false},
        {"/a/b", "/a/", true},
        {"/a", "/a/", true},
        {"/a/", "/a", true},
        {"/ab", "/a/", false},
        {"/a/./b", "/a", true},
        {"/a/../b", "/a", false},
        {"/a/b/..", "/a", true},
        {"/a/b", "/a/c/../", true},
        {"/a//b", "/a", true},
        {"/b", "/", true},
        {"/", "/a", false},
        {"a/b", "a", true},
        {"ab", "a", false},
        {"a", "/a", false},
        {"/a", "a", false},
        {"", "/a", false},
        {"/a", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(files::at_or_inside(c.inner, c.outer), c.expected) << c.inner << " in " << c.outer;
}
