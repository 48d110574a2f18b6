#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/fake_workspace.hpp"
#include "testkit/shell/desktop_session.hpp"
#include "testkit/shell/webdriver_client.hpp"

namespace {

using vesparol_common::json::Json;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::shell::DesktopSession;
using vesparol_testkit::shell::WebDriverClient;
using Answer = vesparol_testkit::Answer;
using namespace std::chrono_literals;

// The window's page against a fresh home and a workspace on this machine, driven as a person
// would: the fields typed, the buttons pressed, the screens read off the page.
class DesktopScreens : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.unavailable().empty()) GTEST_SKIP() << "no display for desktop tests: " << session.unavailable();
        auto env = session.environment();
        env.push_back("VESPAROL_HELPER_HOME=" + (session.home() / "helper").string());
        env.push_back("VESPAROL_HELPER_WEBDRIVER=1");
        // The approve page would open in whatever browser the machine has; nothing needs it here.
        env.push_back("BROWSER=/bin/true");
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
            last = got ? *got : Json(got.error());
            if (last == wanted || std::chrono::steady_clock::now() >= end) return last;
            std::this_thread::sleep_for(50ms);
        }
    }
    Json screen_within(const std::string& wanted, std::chrono::milliseconds limit = 10s) {
        return poll("return document.querySelector('main').dataset.screen;", wanted, limit);
    }
    Json pair_through_window(const std::string& granted);

    DesktopSession session;
    std::optional<WebDriverClient> driver;
};

#if defined(VESPAROL_WEBDRIVER)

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

#endif

}  // namespace
