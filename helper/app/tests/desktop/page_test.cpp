#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include <gmock/gmock.h>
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
using Answer = vesparol_testkit::Answer;
using namespace std::chrono_literals;

// The real window's page, driven through WebKit's own WebDriver server.
class DesktopPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.unavailable().empty()) GTEST_SKIP() << "no display for desktop tests: " << session.unavailable();
        auto env = session.environment();
        env.push_back("VESPAROL_HELPER_HOME=" + (session.home() / "helper").string());
        env.push_back("VESPAROL_HELPER_WEBDRIVER=1");
        // A page the application opens would go to whatever browser the machine has; none is needed.
        env.push_back("BROWSER=/bin/true");
        auto started = WebDriverClient::start(env);
        if (!started) GTEST_SKIP() << "no WebDriver for desktop tests: " << started.error();
        driver.emplace(std::move(*started));
    }
    DesktopSession session;
    std::optional<WebDriverClient> driver;
};

// The window's page against a fresh home and a workspace on this machine, driven as a person
// would: the fields typed, the buttons pressed, the screens read off the page.
class DesktopScreens : public DesktopPage {
protected:
    // The page's answer to `script` once it is `wanted`, polled until `limit`; the last answer
    // otherwise.
    Json poll(const std::string& script, const Json& wanted, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        Json last;
        for (;;) {
            auto got = driver->execute(script);
            last = got ? *got : Json(got.error());
            if (last == wanted || std::chrono::steady_clock::now() >= end) return last;
            std::this_thread::sleep_for(50ms);
        }
    }
    Json screen_within(const std::string& wanted, std::chrono::milliseconds limit = 10s) {
        return poll("return document.querySelector('main').dataset.screen;", wanted, limit);
    }
    Json pair_through_window(const std::string& granted);

};

#if defined(VESPAROL_WEBDRIVER)

TEST_F(DesktopPage, ThePageRunsUnderItsPolicyAndStaysInItsOrigin) {
    ASSERT_TRUE(driver->new_session(VESPAROL_HELPER_EXECUTABLE, {}).has_value());
    EXPECT_EQ(driver->current_url(), "vesparol-app://main/");
    // The page's own script ran: the frame is mounted.
    EXPECT_EQ(driver->execute("return document.querySelector('#app > main') !== null;"), true);

    struct Case {
        const char* what;
        const char* script;
    };
    for (const Case& c : {Case{"eval", "eval('1'); return 'ran';"},
                          Case{"Function", "new Function('return 1')(); return 'ran';"},
                          Case{"innerHTML", "document.body.innerHTML = '<b>x</b>'; return 'ran';"}}) {
        auto ran = driver->execute(std::string("try { ") + c.script + " } catch (e) { return 'threw ' + e.name; }");
        ASSERT_TRUE(ran.has_value()) << ran.error();
        EXPECT_THAT(ran->get<std::string>(), ::testing::StartsWith("threw ")) << c.what;
    }

    // A server on this machine that the page must never reach.
    httplib::Server server;
    std::atomic<int> requests{0};
    server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("<title>outside</title>", "text/html");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string outside = "http://127.0.0.1:" + std::to_string(port) + "/";

    EXPECT_EQ(driver->execute("return window.open(arguments[0]);", {outside}), nullptr);
    ASSERT_TRUE(driver->execute("location.href = arguments[0]; return 1;", {outside}).has_value());
    // A navigation within the origin after it: once that one is done, the one before was decided.
    ASSERT_TRUE(driver->execute("setTimeout(() => { location.href = 'vesparol-app://main/after'; }, 0); return 1;")
                    .has_value());
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return driver->current_url() == "vesparol-app://main/after"; }));
    EXPECT_EQ(requests.load(), 0);
    auto shot = driver->screenshot();
    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_FALSE(shot->empty());

    server.stop();
    serving.join();
}

constexpr const char* kPairPath = "/v1/helpers/pair";
constexpr const char* kLookPath = "/v1/helpers/pair/p1";

// Pairs a fresh home through the window with a workspace that grants `granted`, holding the
// approval until the pairing screen shows the code; the screen shown after it is returned.
Json DesktopScreens::pair_through_window(const std::string& granted) {
    FakeWorkspace ws;
    ws.script("POST", kPairPath, Answer::json({{"pairing", {{"code", "K7-Q2"}, {"id", "p1"}}}}));
    auto approval =
        Answer::json({{"status", "approved"}, {"helper", {{"id", "h1"}, {"name", "Studio"}, {"mode", granted}}}});
    approval.hold = true;
    ws.script("GET", kLookPath, approval);

    EXPECT_TRUE(driver->new_session(VESPAROL_HELPER_EXECUTABLE, {}).has_value());
    EXPECT_EQ(screen_within("setup"), "setup");
    auto typed = driver->execute(
        "const field = document.getElementById('workspace');"
        "field.value = arguments[0];"
        "field.dispatchEvent(new Event('input', {bubbles: true}));"
        "const pair = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Pair');"
        "pair.click(); return pair.disabled;",
        Json::array({ws.address()}));
    EXPECT_TRUE(typed.has_value()) << typed.error();
    EXPECT_EQ(typed.value_or(Json()), true);  // busy while the pairing starts

    EXPECT_EQ(poll("const code = document.querySelector('[data-code]'); return code && code.textContent;", "K7-Q2", 10s),
              "K7-Q2");
    EXPECT_EQ(screen_within("pairing"), "pairing");
    if (!ws.wait_for_held(1, 10s)) return "the workspace was never asked for the approval";
    EXPECT_EQ(ws.requests("POST", kPairPath).at(0).json()["mode"], "personal");

    ws.release();
    return screen_within(granted == "shared" ? "service" : "status", 3s);
}

TEST_F(DesktopScreens, APersonalApprovalLeadsFromSetupThroughTheCodeToTheStatus) {
    EXPECT_EQ(pair_through_window("personal"), "status");
}

TEST_F(DesktopScreens, ASharedApprovalOffersTheBackgroundService) {
    ASSERT_EQ(pair_through_window("shared"), "service");
    EXPECT_EQ(driver->execute("return document.querySelector('.screen-title').textContent;").value_or(""),
              "One last step");
}

// The status screen's tabs for a home already paired with a workspace on this machine that
// knows the helper and has no jobs.
class DesktopStatusTabs : public DesktopScreens {
protected:
    void SetUp() override {
        DesktopScreens::SetUp();
        if (IsSkipped()) return;
        vesparol_helper::run_testing::script_workspace(ws);
        vesparol_helper::run_testing::pair_place(session.home() / "helper", "acme", ws.address());
    }
    void open_status() {
        ASSERT_TRUE(driver->new_session(VESPAROL_HELPER_EXECUTABLE, {}).has_value());
        ASSERT_EQ(screen_within("status", 20s), "status");
    }
    FakeWorkspace ws;
};

TEST_F(DesktopStatusTabs, StartAtLoginOnTheOverviewTabWritesTheLoginFile) {
    open_status();
    const auto file =
        session.home() / "config" / "autostart" / std::string(vesparol_helper_app::desktop_entry::kEntryName);
    ASSERT_FALSE(std::filesystem::exists(file));
    const std::string checked = "return document.querySelector('[data-autostart] [role=switch]').ariaChecked;";
    EXPECT_EQ(poll(checked, "false", 5s), "false");

    ASSERT_TRUE(driver->execute("document.querySelector('[data-autostart]').click(); return 1;").has_value());
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return std::filesystem::exists(file); }, 5s))
        << "no login file at " << file;
    EXPECT_EQ(poll(checked, "true", 5s), "true") << "the switch shows the new state after the refresh";
}

TEST_F(DesktopStatusTabs, AnAppAddedHereIsListedOnTheAppsTab) {
    open_status();
    ASSERT_TRUE(driver->execute("document.querySelector('[data-tab=apps]').click(); return 1;").has_value());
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
    EXPECT_EQ(poll(rows, Json::array({"Tool | /bin | added"}), 30s), Json::array({"Tool | /bin | added"}));
}

#else

TEST_F(DesktopPage, ABuildWithoutTheAutomationHookRefusesASession) {
    EXPECT_FALSE(driver->new_session(VESPAROL_HELPER_EXECUTABLE, {}).has_value());
}

#endif

}  // namespace
