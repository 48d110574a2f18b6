// The tray icon as a tray host sees it over D-Bus, and the end of the application from its
// menu and by a signal.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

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
        auto started = proc_stream::Child::start(options);
        ASSERT_TRUE(started.has_value()) << started.error();
        app.emplace(std::move(*started));
        // Kept whole, so that a failure shows what the application and its libraries said
        // before they ended; drained all along, so that a full pipe never stops the application.
        errors = std::thread([this, fd = app->take_stderr()] {
            char chunk[4096];
            for (;;) {
                // A web process the application left behind may hold the pipe open past the test.
                pollfd ready{fd.get(), POLLIN, 0};
                if (::poll(&ready, 1, 100) == 0) {
                    if (done.load()) return;
                    continue;
                }
                ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return;
                std::lock_guard lock(errors_lock);
                said.append(chunk, static_cast<std::size_t>(got));
            }
        });
    }
    void TearDown() override {
        if (app) app->signal_group(SIGKILL);
        done.store(true);
        if (errors.joinable()) errors.join();
    }
    // The end of what the application wrote to its standard error.
    std::string last_words() {
        std::lock_guard lock(errors_lock);
        return said.size() > 4000 ? said.substr(said.size() - 4000) : said;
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
    std::thread errors;
    std::atomic<bool> done{false};
    std::mutex errors_lock;
    std::string said;
};

TEST_F(DesktopTray, TheMenuOfAComputerNotPairedAndQuitEndsWith0) {
    auto item = watcher.wait_for_item(60s);
    ASSERT_TRUE(item.has_value()) << "no tray item registered; the application: " << ending_within(0ms)
                                  << "; it said:\n" << last_words();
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
    EXPECT_EQ(ending_within(30s), "exit status: 0") << last_words();
}

TEST_F(DesktopTray, SigtermEndsWith130) {
    ASSERT_TRUE(watcher.wait_for_item(60s).has_value())
        << "no tray item registered; the application: " << ending_within(0ms) << "; it said:\n" << last_words();
    app->signal_group(SIGTERM);
    EXPECT_EQ(ending_within(30s), "exit status: 130") << last_words();
}

}  // namespace
