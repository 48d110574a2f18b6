/*
 * Starts the real application through WebDriver with a home that is already paired, then clicks
 * and reads the status screen's tabs by running scripts in its page. The fixture puts the
 * workspace's answers and the pairing in place before the driver starts, and each test calls
 * open_status() first, because its scripts need the session and the loaded page. Results are read
 * back from the page through poll(), and for the login switch from the disk as well.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/src/desktop_entry.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/shell/desktop_session.hpp"
#include "testkit/shell/webdriver_client.hpp"
#include "testkit/wait.hpp"

namespace {

using vesparol_common::json::Json;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::shell::DesktopSession;
using vesparol_testkit::shell::WebDriverClient;
using namespace std::chrono_literals;

// The status screen's tabs in the real window, for a home already paired with a workspace on
// this machine that knows the helper and has no jobs.
class DesktopStatusTabs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.unavailable().empty()) GTEST_SKIP() << "no display for desktop tests: " << session.unavailable();
        // Both steps come before the application starts, so it finds itself paired on its first
        // look and opens on the status screen.
        vesparol_helper::run_testing::script_workspace(ws);
        vesparol_helper::run_testing::pair_place(session.home() / "helper", "acme", ws.address());
        auto env = session.environment();
        env.push_back("VESPAROL_HELPER_HOME=" + (session.home() / "helper").string());
        env.push_back("VESPAROL_HELPER_WEBDRIVER=1");
        auto started = WebDriverClient::start(env);
        if (!started) GTEST_SKIP() << "no WebDriver for desktop tests: " << started.error();
        driver.emplace(std::move(*started));
    }

    // The page's answer to `script` once it is `wanted`, polled until `limit`; the last answer
    // otherwise.
    Json poll(const std::string& script, const Json& wanted, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        Json last;
        for (;;) {
            auto got = driver->execute(script);
            // A failed call becomes its error text, so it is retried like a wrong answer and shows
            // in the expectation if it lasts.
            last = got ? *got : Json(got.error());
            if (last == wanted || std::chrono::steady_clock::now() >= end) return last;
            std::this_thread::sleep_for(50ms);
        }
    }
    void open_status() {
        ASSERT_TRUE(driver->new_session(VESPAROL_HELPER_EXECUTABLE, {}).has_value());
        ASSERT_EQ(poll("return document.querySelector('main').dataset.screen;", "status", 20s), "status");
    }

    // Members are destroyed in reverse order: the driver goes first, while the display and the
    // workspace still exist.
    FakeWorkspace ws;
    DesktopSession session;
    std::optional<WebDriverClient> driver;
};

#if defined(VESPAROL_WEBDRIVER)

TEST_F(DesktopStatusTabs, StartAtLoginOnTheOverviewTabWritesTheLoginFile) {
    open_status();
    const auto file = session.home() / "config" / "autostart" / std::string(vesparol_helper_app::desktop_entry::kEntryName);
    ASSERT_FALSE(std::filesystem::exists(file));
    const std::string checked = "return document.querySelector('[data-autostart] [role=switch]').ariaChecked;";
    // ariaChecked is a string, hence "false" in quotes. Waiting for it also makes sure the switch
    // is drawn before the click.
    EXPECT_EQ(poll(checked, "false", 5s), "false");

    ASSERT_TRUE(driver->execute("document.querySelector('[data-autostart]').click(); return 1;").has_value());
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return std::filesystem::exists(file); }, 5s))
        << "no login file at " << file;
    EXPECT_EQ(poll(checked, "true", 5s), "true") << "the switch shows the new state after the refresh";
}

TEST_F(DesktopStatusTabs, AnAppAddedHereIsListedOnTheAppsTab) {
    open_status();
    ASSERT_TRUE(driver->execute("document.querySelector('[data-tab=apps]').click(); return 1;").has_value());
    // invoke gives a promise, so the script is asynchronous: WebDriver passes its callback as the
    // last argument, and success and failure both call it.
    auto added = driver->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__vesparol.invoke('app_add', {name: 'Tool', path: '/bin'})"
        "  .then(() => done('added'), (e) => done('failed: ' + e));");
    ASSERT_TRUE(added.has_value()) << added.error();
    ASSERT_EQ(*added, "added");

    // The workspace's loop sees the computer's list change on its next round and publishes it.
    const std::string rows =
        "return [...document.querySelectorAll('[data-app-list] .app-row')].filter((r) => r.checkVisibility())"
        "  .map((r) => r.querySelector('.app-name').textContent + ' | ' +"
        "       r.querySelector('[data-app-path]').textContent + ' | ' + r.dataset.app)"
        "  .filter((r) => r.startsWith('Tool'));";
    // The whole array has to match, so a second visible row starting with "Tool" would fail as
    // surely as none.
    EXPECT_EQ(poll(rows, Json::array({"Tool | /bin | added"}), 30s), Json::array({"Tool | /bin | added"}));
}

#endif

}  // namespace
