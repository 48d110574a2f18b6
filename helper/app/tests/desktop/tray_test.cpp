// The tray icon as a tray host sees it over D-Bus, and the end of the application from its
// menu and by a signal.

#include <csignal>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/proc_stream.hpp"
#include "testkit/shell/desktop_session.hpp"
#include "testkit/shell/tray_watcher.hpp"
#include "testkit/wait.hpp"

namespace {

namespace proc_stream = vesparol_common::proc_stream;
using vesparol_testkit::shell::DesktopSession;
using vesparol_testkit::shell::TrayWatcher;
using Entry = TrayWatcher::Entry;
using namespace std::chrono_literals;

class DesktopTray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.unavailable().empty()) GTEST_SKIP() << "no display for desktop tests: " << session.unavailable();
        if (!watcher.unavailable().empty()) GTEST_SKIP() << "no bus for the tray host: " << watcher.unavailable();
        proc_stream::Options options;
        options.program = VESPAROL_HELPER_EXECUTABLE;
        options.env = session.environment();
        for (auto& entry : *options.env)
            if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) entry = "DBUS_SESSION_BUS_ADDRESS=" + watcher.address();
        options.env->push_back("VESPAROL_HELPER_HOME=" + (session.home() / "helper").string());
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        auto started = proc_stream::Child::start(options);
        ASSERT_TRUE(started.has_value()) << started.error();
        app.emplace(std::move(*started));
    }
    void TearDown() override {
        if (app) app->signal_group(SIGKILL);
    }
    // How the application ended: "exit status: N" or "signal: N (NAME)", so a death by a
    // signal names the signal; empty while it still runs at the limit.
    std::string ending_within(std::chrono::milliseconds limit) {
        std::string ending;
        vesparol_testkit::wait_until(
            [&] {
                auto status = app->try_wait();
                if (!status) ending = "unknown: " + status.error();
                else if (*status) ending = (*status)->text();
                return !ending.empty();
            },
            limit);
        return ending;
    }

    DesktopSession session;
    TrayWatcher watcher;
    std::optional<proc_stream::Child> app;
};

TEST_F(DesktopTray, TheMenuOfAComputerNotPairedAndQuitEndsWith0) {
    auto item = watcher.wait_for_item(60s);
    ASSERT_TRUE(item.has_value()) << "no tray item registered; the application: " << ending_within(0ms);
    EXPECT_EQ(item->id, "vesparol-helper-tray");
    EXPECT_EQ(item->title, "Vesparol Helper: Not paired");
    std::vector<std::tuple<std::string, std::string, bool, std::string>> menu;
    for (const auto& e : item->menu) menu.emplace_back(e.type, e.type == "separator" ? "" : e.label, e.enabled, e.toggle);
    std::vector<std::tuple<std::string, std::string, bool, std::string>> want{
        {"standard", "Not paired", false, ""},
        {"separator", "", true, ""},
        {"standard", "Open Vesparol Helper", true, ""},
        {"separator", "", true, ""},
        {"standard", "Start at login", true, "checkmark"},
        {"separator", "", true, ""},
        {"standard", "Quit Vesparol Helper", true, ""},
    };
    EXPECT_EQ(menu, want);

    ASSERT_TRUE(watcher.click("Quit Vesparol Helper"));
    EXPECT_EQ(ending_within(30s), "exit status: 0");
}

TEST_F(DesktopTray, SigtermEndsWith130) {
    ASSERT_TRUE(watcher.wait_for_item(60s).has_value()) << "no tray item registered; the application: "
                                                        << ending_within(0ms);
    app->signal_group(SIGTERM);
    EXPECT_EQ(ending_within(30s), "exit status: 130");
}

}  // namespace
