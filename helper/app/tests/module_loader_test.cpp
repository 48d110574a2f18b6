/*
 * Checks which module files the loader accepts by looking at link, owner and write permissions,
 * and what it reports when a file cannot be loaded. The fixture starts from a file and folder that
 * pass, and each refusal test then spoils one property of them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/module_loader.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace loader = vesparol_helper_app::module_loader;
namespace fs = std::filesystem;
using vesparol_testkit::TempHome;

class ModuleTrust : public ::testing::Test {
protected:
    // Modes are set by chmod so that the umask of the test run does not decide the results.
    void SetUp() override {
        ::chmod(folder.path().c_str(), 0755);
        module = folder.write("vesparol-helper-shell.so", "not really a module");
        ::chmod(module.c_str(), 0644);
    }
    TempHome folder;
    fs::path module;
};

TEST_F(ModuleTrust, AFileOnlyItsOwnerMayChangeIsTrusted) { EXPECT_TRUE(loader::trusted(module).has_value()); }

TEST_F(ModuleTrust, WritableByOthersInFileOrFolderIsRefused) {
    // 0664 adds write for the group and 0646 write for others, so each bit is tested alone. The
    // mode goes back to 0644 afterwards, which leaves the folder as the only cause in the checks
    // below.
    for (auto [path, mode] : {std::pair{module, 0664}, std::pair{module, 0646}}) {
        ::chmod(path.c_str(), mode);
        auto refused = loader::trusted(module);
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error(), ::testing::HasSubstr("may be changed by other users"));
        ::chmod(path.c_str(), 0644);
    }
    ::chmod(folder.path().c_str(), 0777);
    EXPECT_FALSE(loader::trusted(module).has_value());
    ::chmod(folder.path().c_str(), 01777);
    // The sticky bit stops other users from deleting the file, yet a folder they can write to is
    // still refused.
    EXPECT_FALSE(loader::trusted(module).has_value());
    ::chmod(folder.path().c_str(), 0755);
}

TEST_F(ModuleTrust, ALinkOrAMissingFileIsRefused) {
    fs::path link = folder.path() / "link.so";
    // The target is itself accepted, so the refusal is about the link.
    fs::create_symlink(module, link);
    EXPECT_FALSE(loader::trusted(link).has_value());
    auto missing = loader::trusted(folder.path() / "absent.so");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), ::testing::HasSubstr("cannot be read"));
}

TEST_F(ModuleTrust, AFileOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(::chown(module.c_str(), 65534, 65534), 0);
    auto refused = loader::trusted(module);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("belongs to another user"));
}

// The file holds plain text, not a shared object. Only the start of the message is compared, so
// the detail after the colon may vary.
TEST_F(ModuleTrust, AFileThatIsNoModuleFailsToLoad) {
    auto loaded = loader::load(module);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_THAT(loaded.error(), ::testing::StartsWith("the desktop module could not be loaded: "));
}

}  // namespace
