// The page's channel in the real window: commands answered through the message handler,
// events through the page's fixed function, and the window's focus.

#include <mutex>
#include <thread>

#include <gio/gio.h>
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

// A file manager on the session bus that notes the items it is asked to show.
class FakeFileManager {
public:
    // The thread starts in the body, after every member is initialized, because serve() uses
    // members declared below thread_.
    FakeFileManager() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this] { serve(); });
    }
    // The quit is queued on context_ instead of called here. A direct quit before serve() reaches
    // g_main_loop_run would be lost, whereas the queued one waits until the loop runs.
    ~FakeFileManager() {
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        // serve() uses the loop and the context until it returns, so both are released only after
        // the join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    // Turns true in the serving thread once the bus grants the name, and stays false when there is
    // no session bus.
    bool owned() const { return owned_.load(); }
    // Returns a copy made under the lock, since on_call may append from the serving thread
    // meanwhile.
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    void serve() {
        // GDBus delivers method calls and name callbacks to the context that is the thread's
        // default at registration. Without this push they would go to the global context, which
        // this thread does not run.
        g_main_context_push_thread_default(context_);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus != nullptr) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable{&FakeFileManager::on_call, nullptr, nullptr, {}};
            guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                             &vtable, this, nullptr, nullptr);
            // The name is asked for after the object is registered, so whoever sees owned() true
            // can already call ShowItems. The callback itself needs the loop below to run.
            guint name = g_bus_own_name_on_connection(
                bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->owned_ = true; },
                nullptr, this, nullptr);
            g_main_loop_run(loop_);
            g_bus_unown_name(name);
            g_dbus_connection_unregister_object(bus, object);
            g_dbus_node_info_unref(node);
            g_object_unref(bus);
        } else {
            // Without a bus the thread just waits for the destructor's quit.
            g_main_loop_run(loop_);
        }
        g_main_context_pop_thread_default(context_);
    }
    // Runs on the serving thread. GDBus checks the arguments against the declared signature first,
    // so the format string below matches what arrives.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        // The "as" part allocates an iterator, which is freed below. "&s" only borrows from
        // parameters, so each URI is copied into shown_.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        {
            std::lock_guard lock(self->mutex_);
            while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.emplace_back(uri);
        }
        g_variant_iter_free(uris);
        // Answered after the URIs are noted, so a caller that waits for the reply can rely on
        // shown() holding them.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::atomic<bool> owned_{false};
    std::mutex mutex_;
    // URIs in order of arrival over all calls, never cleared, so a repeated request would show as
    // a second entry.
    std::vector<std::string> shown_;
};

// SetUp only prepares the home. Each test calls start() itself, because the arguments and the
// event differ between tests.
class DesktopChannel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.unavailable().empty()) GTEST_SKIP() << "no display for desktop tests: " << session.unavailable();
        // Paused, so the window's application starts no loop that would rewrite the fixture.
        rt::pair_place(home(), "a.example.com", "https://a.example.com", "h-a", "personal");
        rt::pair_place(home(), "b.example.com", "https://b.example.com", "h-b", "shared");
        // The update time is computed at setup, so the record is ten seconds old on every run: at
        // second 1000 it says 990.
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
        // A session that does not open is recorded as a failure before false is returned, so the
        // caller's skip cannot hide it. Only a driver that does not start leads to a plain skip.
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return opened.has_value();
    }

    // Runs `body` in the page with `bridge` bound and `done` to call with the result.
    std::expected<Json, std::string> in_page(const std::string& body, const Json& args = Json::array()) {
        // WebDriver appends its callback after `args`, hence the last argument. The body is an
        // arrow function, so `arguments[0]` in it still means the first of `args`. An exception
        // comes back as a "threw: " string instead of leaving the script to time out.
        return driver->execute_async(
            "const done = arguments[arguments.length - 1]; const bridge = window.__vesparol;"
            "(async () => { " + body + " })().then(done, (e) => done('threw: ' + String(e)));",
            args);
    }

    // Declared before the driver, so it is destroyed after it and the display outlives the browser
    // session.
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
    // The report below is built inside the test binary, so this seam names the helper's executable
    // in its place.
    seams.program = [program] { return std::optional<std::filesystem::path>(program); };
    auto state = host::AppState::create(home(), vesparol_helper::run::standard_wiring(), {}, seams);
    vesparol_testkit::shell::Headless headless;
    // Compared as text, so key order and number format must agree as well as the values.
    EXPECT_EQ(answer->get<std::string>(), vesparol_common::json::compact(host::app_state(headless, *state)));

    // Differs from the real command only in its capital letter, so names are matched by case. The
    // refusal is a plain string, not an Error object.
    auto refused = in_page("try { await bridge.invoke('App_state'); return 'ran'; } catch (e) { return e; }");
    EXPECT_EQ(refused, Json("App_state is not a command this window may call"));
    // The string 'true' is not converted to a boolean.
    auto wrong = in_page("try { await bridge.invoke('set_paused', {paused: 'true'}); return 'ran'; } catch (e) { return e; }");
    EXPECT_EQ(wrong, Json("set_paused: the argument paused is missing or is not true or false"));
}

TEST_F(DesktopChannel, TheLogIsShownSelectedByAFileManagerOnTheSessionBus) {
    FakeFileManager files;
    // The name must be owned before the window starts, so that the request finds this file
    // manager.
    if (!vesparol_testkit::wait_until([&] { return files.owned(); }, std::chrono::seconds(5)))
        GTEST_SKIP() << "no session bus to offer a file manager on";
    if (!start({})) GTEST_SKIP() << "no WebDriver for desktop tests";
    EXPECT_EQ(in_page("return await bridge.invoke('reveal', {what: 'log'});"), Json(nullptr));
    gchar* uri = g_filename_to_uri((home() / "helper.log").c_str(), nullptr, nullptr);
    ASSERT_NE(uri, nullptr);
    // The exact match also proves that one item was asked for, once.
    EXPECT_EQ(files.shown(), std::vector<std::string>{uri});
    g_free(uri);
}

TEST_F(DesktopChannel, EventsReachTheirListenersByteForByteAndOnce) {
    // Holds what could break a payload pasted into a script: a quote, a closing script tag and
    // U+2028, a line separator that older JavaScript forbids in string literals.
    const std::string tricky = "quote \" end </script> line\xE2\x80\xA8sep";
    if (!start({"vesparol-helper:pair?workspace=a.example.com"}, Json{{"event", "test://tricky"}, {"payload", tricky}}))
        GTEST_SKIP() << "no WebDriver for desktop tests";
    // Both were sent before anything listened; each reaches its first listener, once. The
    // page's frame listens to "helper://workspace" from its start and stores the id it gets;
    // the tricky payload goes under a name no part of the page listens to (the agents section
    // takes "agents://link" as soon as a personal workspace's status shows).
    auto got = in_page(R"(
        const seen = [];
        await bridge.listen('test://tricky', (e) => seen.push(['link', e.event, e.payload]));
        const until = Date.now() + 10000;
        const stored = () => window.localStorage.getItem('helper.workspace');
        while ((seen.length < 1 || stored() === null) && Date.now() < until)
          await new Promise((r) => setTimeout(r, 20));
        await bridge.listen('helper://workspace', (e) => seen.push(['second', e.event, e.payload]));
        await new Promise((r) => setTimeout(r, 300));
        return [stored(), seen];)");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, (Json{"a.example.com", Json{{"link", "test://tricky", tricky}}}));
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
    // Xlib's default handler ends the process on an error. A window can vanish between the query
    // and the focus request, so errors are ignored and the next round tries again. The handler
    // applies to the whole process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // The application's top-level window: the one child of the root that is mapped.
    Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned count = 0;
    // One attempt: lists the root's children afresh, since the window may not have been mapped
    // last time, and frees the list afterwards.
    auto focus_main = [&] {
        if (XQueryTree(x, root, &root, &parent, &children, &count) == 0) return;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            // Focusing a window that is not viewable is an X error, hence the map state check. The
            // width passes over other mapped children, such as a 1 by 1 window.
            if (XGetWindowAttributes(x, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
                attributes.width == 420)
                XSetInputFocus(x, children[i], RevertToParent, CurrentTime);
        }
        if (children != nullptr) XFree(children);
        // The focus request has no reply and would otherwise stay in Xlib's buffer.
        XFlush(x);
    };
    EXPECT_TRUE(vesparol_testkit::wait_until([&] {
        focus_main();
        auto seen = driver->execute("return window.focusSeen;");
        // Looks for true anywhere in the list, as focus may also have been lost in between. A
        // driver error counts as not yet.
        return seen && seen->is_array() && std::find(seen->begin(), seen->end(), Json(true)) != seen->end();
    }, std::chrono::seconds(20)));
    XCloseDisplay(x);
}

#endif

}  // namespace
