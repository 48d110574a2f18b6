/*
 * Runs the built executable as a child process and checks its exit code, its error output and what
 * it leaves on disk. The fixture points the child's folders at temporary homes, and run() starts
 * it there and waits for its output. In the handover test the test process itself claims the
 * instance folder first, so the child finds a primary already there and passes its arguments on.
 * The other tests start the child with no primary and expect 101.
 */
#include <condition_variable>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/instance.hpp"
#include "common/proc.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace instance = vesparol_helper_app::instance;
namespace proc = vesparol_common::proc;
namespace fs = std::filesystem;
using vesparol_testkit::TempHome;

// The built executable started as the tray application, in a session of its own: its
// runtime folder, helper home and person's home are the test's, and it has no display.
class TrayStart : public ::testing::Test {
protected:
    // No DISPLAY or WAYLAND_DISPLAY is listed, and the test of a start without a display depends
    // on that.
    std::vector<std::string> environment() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + person.path().string(), "VESPAROL_HELPER_HOME=" + helper_home.string(),
                "XDG_RUNTIME_DIR=" + runtime.path().string(), "XDG_DATA_HOME=" + (person.path() / "data").string(),
                "XDG_CONFIG_HOME=" + (person.path() / "config").string()};
    }
    proc::Output run(const std::vector<std::string>& args) const {
        proc::Command command;
        command.program = VESPAROL_HELPER_EXECUTABLE;
        command.args = args;
        command.env = environment();
        command.cwd = person.path();
        command.timeout = std::chrono::seconds(30);
        auto output = proc::run(command);
        // The text after << is evaluated only when the expectation fails, so error() is not asked
        // of a good result.
        EXPECT_TRUE(output.has_value()) << output.error().text();
        return output ? *output : proc::Output{};
    }
    TempHome runtime;
    TempHome person;
    // Must stay below person, since members are initialised in declaration order and this reads
    // person.path(). Nothing here creates the folder, so finding it later means the child did.
    fs::path helper_home = person.path() / "fresh-helper-home";
    fs::path dir = runtime.path() / "vesparol-helper";
};

TEST_F(TrayStart, WithoutADisplayTheStartFailsWith101) {
    auto output = run({});
    EXPECT_EQ(output.exit_code, 101);
    EXPECT_THAT(output.err, ::testing::StartsWith("could not start Vesparol Helper: "));
    struct stat st {};
    // The folder is there although the start failed. lstat does not follow a link, and the mask
    // 07777 also keeps the setuid, setgid and sticky bits, so the mode must be exactly 0700.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(TrayStart, ALaterStartHandsOverItsArgumentsAndEndsWith0LeavingNoTrace) {
    ASSERT_TRUE(instance::prepare_folder(dir).has_value());
    auto first = instance::claim(dir, {{}, "/"});
    ASSERT_TRUE(first.has_value() && first->primary);
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<instance::Handover> got;
    first->primary->listen([&](instance::Handover h) {
        std::lock_guard lock(mutex);
        got = std::move(h);
        cv.notify_all();
    });

    auto output = run({"--hidden", "vesparol-helper:pair?workspace=acme"});
    EXPECT_EQ(output.exit_code, 0) << output.err;
    EXPECT_EQ(output.err, "");
    std::unique_lock lock(mutex);
    // The predicate also covers a handover that came before this wait. A timeout shows in the
    // ASSERT_TRUE below.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.has_value(); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, (std::vector<std::string>{"--hidden", "vesparol-helper:pair?workspace=acme"}));
    EXPECT_EQ(got->cwd, person.path().native());
    // Nothing of the tray application was built: no helper home, no desktop entries.
    EXPECT_FALSE(fs::exists(helper_home));
    EXPECT_FALSE(fs::exists(person.path() / "data"));
}

TEST_F(TrayStart, AnInstanceFolderOfAnotherUserStopsTheStartWith101) {
    if (::getuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto output = run({});
    EXPECT_EQ(output.exit_code, 101);
    EXPECT_THAT(output.err, ::testing::StartsWith("could not start Vesparol Helper: "));
    EXPECT_THAT(output.err, ::testing::HasSubstr("belongs to another user"));
}

TEST_F(TrayStart, AnInstanceFolderOthersMayUseStopsTheStart) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // A separate chmod, because the umask would cut the mode given to mkdir: with umask 022, 0777
    // would become 0755.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    auto output = run({});
    EXPECT_EQ(output.exit_code, 101);
    EXPECT_THAT(output.err, ::testing::HasSubstr("not 0700"));
}

}  // namespace
