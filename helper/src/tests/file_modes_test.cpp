// What the helper creates is never writable by others, whatever creation mask it runs
// under: another user must not repoint a workspace address or rewrite a status or log.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/config.hpp"
#include "src/log.hpp"
#include "src/run/offering.hpp"
#include "src/status.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = vesparol_helper::config;
namespace status = vesparol_helper::status;
namespace run = vesparol_helper::run;
namespace log = vesparol_helper::log;
using vesparol_testkit::TempHome;

// Uses lstat, so a symbolic link would be judged by itself and not by its target. The 07777 mask
// drops the file type and keeps the permission, set-id and sticky bits. When lstat fails, the
// zeroed struct yields mode 0, so the caller's comparison fails as well.
unsigned own_mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The process's creation mask for the test's length.
class Umask {
public:
    // umask() returns the mask it replaces, so one call both sets the new mask and saves the old
    // one. The mask belongs to the whole process; the destructor puts it back even when an ASSERT
    // leaves the test early.
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }

private:
    mode_t saved_;
};

TEST(FileModes, AtMostOwnerWritableWhateverTheUmask) {
    TempHome home;
    const config::Place place{home.path(), home.path() / "workspaces" / "acme"};
    config::Config paired;
    paired.workspace = "https://acme.example";
    paired.helper_id = "h1";
    paired.secret_store = "file";

    // A mask of 0 takes no bits away, so the modes checked below come from the helper's own code.
    // It must be in force before the first save.
    Umask open_to_all(0);
    ASSERT_TRUE(place.save(paired));
    ASSERT_TRUE(config::save_computer(home.path(), config::Computer{}));
    ASSERT_TRUE(config::write_secret_file(place, "vhh_secret"));
    ASSERT_TRUE(status::save(place.dir, status::Status{}));
    ASSERT_TRUE(log::Log::open(home.path(), false).has_value());
    auto scripts = run::setup_scripts(place, paired, config::Computer{});
    ASSERT_TRUE(scripts.has_value()) << scripts.error();

    struct Case {
        fs::path path;
        unsigned mode;
    };
    // Modes are compared exactly, so one that is too strict fails too.
    const std::vector<Case> cases{
        {home.path() / "workspaces", 0755},
        {place.dir, 0755},
        {place.dir / "config.json", 0644},
        {place.dir / "status.json", 0644},
        {place.dir / "secret", 0600},
        {place.dir / "actions", 0755},
        {home.path() / "config.json", 0644},
        {home.path() / "helper.log", 0644},
    };
    for (const auto& c : cases) EXPECT_EQ(own_mode_of(c.path), c.mode) << c.path;
}

}  // namespace
