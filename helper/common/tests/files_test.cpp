#include "common/files.hpp"

#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/temp_home.hpp"

namespace files = vesparol_common::files;
namespace fs = std::filesystem;

namespace {
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}
}  // namespace

TEST(FilesStagedName, PidAndCounterMakeEveryNameUnique) {
    fs::path a = files::staged_name("/x/config.json");
    fs::path b = files::staged_name("/x/config.json");
    std::regex form(R"(\.config\.json\.(\d+)\.(\d+)\.tmp)");
    std::smatch ma, mb;
    std::string na = a.filename().string(), nb = b.filename().string();
    ASSERT_TRUE(std::regex_match(na, ma, form)) << na;
    ASSERT_TRUE(std::regex_match(nb, mb, form)) << nb;
    EXPECT_EQ(ma[1].str(), std::to_string(::getpid()));
    EXPECT_EQ(std::stoull(mb[2].str()), std::stoull(ma[2].str()) + 1);
    EXPECT_EQ(a.parent_path(), fs::path("/x"));

    std::set<std::string> names;
    std::vector<std::thread> threads;
    std::mutex m;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto n = files::staged_name("/x/f").string();
                std::lock_guard lock(m);
                names.insert(n);
            }
        });
    for (auto& t : threads) t.join();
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
    EXPECT_EQ(result.error().rfind("could not write " + (home.path() / "config.json").string() + ": ", 0), 0u)
        << result.error();
    EXPECT_EQ(home.list(), std::vector<std::string>{"config.json"});
    EXPECT_EQ(*home.read("config.json/inside"), "x");
}

TEST(FilesWrite, PrivateIsOwnerOnlyWhateverStoodThere) {
    vesparol_testkit::TempHome home;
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
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(*home.read("elsewhere"), "keep");
}

TEST(FilesRead, KeepsTheErrorCode) {
    vesparol_testkit::TempHome home;
    auto missing = files::read(home.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(files::error_text(ENOENT), "No such file or directory");
}

TEST(FilesWrite, UnwritableTemporaryKeepsTheOldFile) {
    vesparol_testkit::TempHome home;
    // The temporary's name is longer than the file's: at the edge of the name limit only
    // the file itself fits, so writing the temporary fails.
    std::string name(250, 'n');
    fs::path file = home.write(name, "old");
    auto result = files::write_atomic(file, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "could not write " + file.string() + ": File name too long");
    EXPECT_EQ(*home.read(name), "old");
    EXPECT_EQ(home.list(), std::vector<std::string>{name});
}
