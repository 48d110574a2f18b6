// The page's channel in the real window: commands answered through the message handler,
// events through the page's fixed function, and the window's focus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/report.hpp"
#include "app/src/state.hpp"
#include "common/files.hpp"
#include "src/status.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/shell/desktop_session.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/shell/webdriver_client.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

// Last: Xlib defines macros (None, Status, Success) that would meet the names above.
#include <X11/Xlib.h>

namespace {

namespace host = vesparol_helper_app::host;
namespace rt = vesparol_helper::run_testing;
using vesparol_common::json::Json;
using vesparol_testkit::shell::DesktopSession;
using vesparol_testkit::shell::WebDriverClient;

#if defined(VESPAROL_WEBDRIVER)

class DesktopChannel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.unavailable().empty()) GTEST_SKIP() << "no display for desktop tests: " << session.unavailable();
        // Paused, so the window's application starts no loop that would rewrite the fixture.
        rt::pair_place(home(), "a.example.com", "https://a.example.com", "h-a", "personal");
        rt::pair_place(home(), "b.example.com", "https://b.example.com", "h-b", "shared");
        const std::string record =
            R"({"state":"online","name":"Studio","mode":"personal","workspace":"https://a.example.com","version":"0.2.27",)"
            R"("apps":[],"app_list":[],"actions":[],"roots":[],"jobs":[],"message":"","pid":1,"updated":)" +
            std::to_string(vesparol_helper::status::now_seconds() - 10) + "}";
        vesparol_common::files::write_atomic(home() / "workspaces/a.example.com/status.json", record);
        vesparol_common::files::write_atomic(home() / "app.json", R"({"paused":true})");
    }
    std::filesystem::path home() const { return session.home() / "helper"; }

    // A driver whose application sends `event` at its start; none when the machine has none.
    bool start(const std::vector<std::string>& args, const Json& event = nullptr) {
        auto env = session.environment();
        env.push_back("VESPAROL_HELPER_HOME=" + home().string());
        env.push_back("VESPAROL_HELPER_WEBDRIVER=1");
        if (!event.is_null()) env.push_back("VESPAROL_HELPER_WEBDRIVER_EVENT=" + vesparol_common::json::compact(event));
        auto started = WebDriverClient::start(env);
        if (!started) return false;
        driver.emplace(std::move(*started));
        auto opened = driver->new_session(VESPAROL_HELPER_EXECUTABLE, args);
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return opened.has_value();
    }

    // Runs `body` in the page with `bridge` bound and `done` to call with the result.
    std::expected<Json, std::string> in_page(const std::string& body, const Json& args = Json::array()) {
        return driver->execute_async(
            "const done = arguments[arguments.length - 1]; const bridge = window.__vesparol;"
            "(async () => { " + body + " })().then(done, (e) => done('threw: ' + String(e)));",
            args);
    }

    DesktopSession session;
    std::optional<WebDriverClient> driver;
};

TEST_F(DesktopChannel, TheStateReportThroughTheChannelIsTheHeadlessReport) {
    if (!start({})) GTEST_SKIP() << "no WebDriver for desktop tests";
    auto answer = in_page("return JSON.stringify(await bridge.invoke('app_state'));");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(answer->is_string()) << answer->dump();

    vesparol_testkit::ScopedEnv person("HOME", session.home().string());
    host::Seams seams;
    std::error_code ec;
    auto program = std::filesystem::canonical(VESPAROL_HELPER_EXECUTABLE, ec);
    seams.program = [program] { return std::optional<std::filesystem::path>(program); };
    auto state = host::AppState::create(home(), vesparol_helper::run::standard_wiring(), {}, seams);
    vesparol_testkit::shell::Headless headless;
    EXPECT_EQ(answer->get<std::string>(), vesparol_common::json::compact(host::app_state(headless, *state)));

    auto refused = in_page("try { await bridge.invoke('App_state'); return 'ran'; } catch (e) { return e; }");
    EXPECT_EQ(refused, Json("App_state is not a command this window may call"));
    auto wrong = in_page("try { await bridge.invoke('set_paused', {paused: 'true'}); return 'ran'; } catch (e) { return e; }");
    EXPECT_EQ(wrong, Json("set_paused: the argument paused is missing or is not true or false"));
}

TEST_F(DesktopChannel, EventsReachTheirListenersByteForByteAndOnce) {
    const std::string tricky = "quote \" end </script> line\xE2\x80\xA8sep";
    if (!start({"vesparol-helper:pair?workspace=a.example.com"}, Json{{"event", "agents://link"}, {"payload", tricky}}))
        GTEST_SKIP() << "no WebDriver for desktop tests";
    // Both were sent before the page listened; each reaches its first listener, once.
    auto got = in_page(R"(
        const seen = [];
        await bridge.listen('helper://workspace', (e) => seen.push(['first', e.event, e.payload]));
        await bridge.listen('agents://link', (e) => seen.push(['link', e.event, e.payload]));
        const until = Date.now() + 10000;
        while (seen.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
        await bridge.listen('helper://workspace', (e) => seen.push(['second', e.event, e.payload]));
        await new Promise((r) => setTimeout(r, 300));
        return seen;)");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, (Json{{"first", "helper://workspace", "a.example.com"}, {"link", "agents://link", tricky}}));
}

TEST_F(DesktopChannel, FocusingTheWindowReachesOnFocus) {
    if (!start({})) GTEST_SKIP() << "no WebDriver for desktop tests";
    auto listening = in_page(R"(
        window.focusSeen = [];
        await bridge.on_focus((focused) => window.focusSeen.push(focused));
        return true;)");
    ASSERT_EQ(listening, Json(true));
    Display* x = XOpenDisplay(session.display().c_str());
    ASSERT_NE(x, nullptr);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // The application's top-level window: the one child of the root that is mapped.
    Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned count = 0;
    auto focus_main = [&] {
        if (XQueryTree(x, root, &root, &parent, &children, &count) == 0) return;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(x, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
                attributes.width == 420)
                XSetInputFocus(x, children[i], RevertToParent, CurrentTime);
        }
        if (children != nullptr) XFree(children);
        XFlush(x);
    };
    EXPECT_TRUE(vesparol_testkit::wait_until([&] {
        focus_main();
        auto seen = driver->execute("return window.focusSeen;");
        return seen && seen->is_array() && std::find(seen->begin(), seen->end(), Json(true)) != seen->end();
    }, std::chrono::seconds(20)));
    XCloseDisplay(x);
}

#endif

}  // namespace
