#include <atomic>
#include <thread>

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/shell/desktop_session.hpp"
#include "testkit/shell/webdriver_client.hpp"
#include "testkit/wait.hpp"

namespace {

using vesparol_testkit::shell::DesktopSession;
using vesparol_testkit::shell::WebDriverClient;

// The real window's page, driven through WebKit's own WebDriver server.
class DesktopPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.unavailable().empty()) GTEST_SKIP() << "no display for desktop tests: " << session.unavailable();
        auto env = session.environment();
        env.push_back("VESPAROL_HELPER_HOME=" + (session.home() / "helper").string());
        env.push_back("VESPAROL_HELPER_WEBDRIVER=1");
        auto started = WebDriverClient::start(env);
        if (!started) GTEST_SKIP() << "no WebDriver for desktop tests: " << started.error();
        driver.emplace(std::move(*started));
    }
    DesktopSession session;
    std::optional<WebDriverClient> driver;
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

#else

TEST_F(DesktopPage, ABuildWithoutTheAutomationHookRefusesASession) {
    EXPECT_FALSE(driver->new_session(VESPAROL_HELPER_EXECUTABLE, {}).has_value());
}

#endif

}  // namespace
