/*
 * Starts the application on the test's own display and looks at its window from outside, through a
 * separate Xlib connection. The fixture launches and ends the process, while DisplayClient finds
 * the window by its title, reads its size and hints and sends the close request. The test waits
 * for the window to be viewable before it measures or closes it, then checks that the process
 * outlives the close.
 */
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/proc_stream.hpp"
#include "testkit/shell/desktop_session.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

// Last: Xlib defines macros (None, Status, Success) that would meet the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace proc_stream = vesparol_common::proc_stream;
using vesparol_testkit::shell::DesktopSession;

// A client of the test's display that finds and prods the application's window.
class DisplayClient {
public:
    // XOpenDisplay gives null when the display cannot be reached, so open() has to be checked
    // before the calls that use x_. The error handler set here holds for the whole process.
    explicit DisplayClient(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        // Windows come and go while the tree is read; a call on one already gone fails
        // quietly instead of ending the test process.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~DisplayClient() {
        if (x_ != nullptr) XCloseDisplay(x_);
    }
    bool open() const { return x_ != nullptr; }

    // The top-level window titled `title`, or 0.
    Window find(const std::string& title) {
        // Only direct children of the root are searched, which is where top-level windows sit
        // while no window manager puts them into frames.
        Window root = DefaultRootWindow(x_), parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(x_, root, &root, &parent, &children, &count) == 0) return 0;
        for (unsigned i = 0; i < count && found == 0; ++i)
            if (this->title(children[i]) == title) found = children[i];
        if (children != nullptr) XFree(children);
        return found;
    }
    std::string title(Window w) {
        Atom utf8 = XInternAtom(x_, "UTF8_STRING", False);
        Atom name = XInternAtom(x_, "_NET_WM_NAME", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        // The length of 1024 counts 32-bit units, so up to 4096 bytes of title are read. A window
        // without this property gives an empty title.
        if (XGetWindowProperty(x_, w, name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
            data != nullptr) {
            out.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
        }
        return out;
    }
    bool viewable(Window w) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(x_, w, &attributes) != 0 && attributes.map_state == IsViewable;
    }
    XWindowAttributes attributes(Window w) {
        // Zeroed first, so a window already gone reads as 0 by 0 instead of stray values.
        XWindowAttributes attributes{};
        XGetWindowAttributes(x_, w, &attributes);
        return attributes;
    }
    XSizeHints hints(Window w) {
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(x_, w, &hints, &supplied);
        return hints;
    }
    // What a window manager sends when the person clicks the close button.
    void request_close(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        // This asks the application to close its window and leaves the outcome to it; destroying
        // the window from here would bypass the behaviour under test.
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, w, False, NoEventMask, &event);
        // No reply is awaited, so without the flush the event could stay in Xlib's buffer.
        XFlush(x_);
    }

private:
    Display* x_;
};

class DesktopWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.unavailable().empty()) GTEST_SKIP() << "no display for desktop tests: " << session.unavailable();
        proc_stream::Options options;
        options.program = VESPAROL_HELPER_EXECUTABLE;
        options.env = session.environment();
        options.env->push_back("VESPAROL_HELPER_HOME=" + (session.home() / "helper").string());
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        auto started = proc_stream::Child::start(options);
        ASSERT_TRUE(started.has_value()) << started.error();
        app.emplace(std::move(*started));
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failed start, when app is empty.
        if (app) app->signal_group(SIGTERM);
    }
    bool running() {
        auto status = app->try_wait();
        // An error from try_wait counts as not running; only a good answer without an end status
        // means the process lives.
        return status.has_value() && !status->has_value();
    }

    DesktopSession session;
    std::optional<proc_stream::Child> app;
};

TEST_F(DesktopWindow, TheWindowHasItsTitleAndAFixedSizeAndClosingOnlyHidesIt) {
    DisplayClient x(session.display());
    ASSERT_TRUE(x.open());
    Window w = 0;
    ASSERT_TRUE(vesparol_testkit::wait_until([&] {
        w = x.find("Vesparol Helper");
        return w != 0 && x.viewable(w);
    }, std::chrono::seconds(60)))
        << "the window never showed";
    auto attributes = x.attributes(w);
    EXPECT_EQ(attributes.width, 420);
    EXPECT_EQ(attributes.height, 660);
    // Equal minimum and maximum hints are what tell a window manager not to offer resizing.
    auto hints = x.hints(w);
    EXPECT_EQ(hints.min_width, 420);
    EXPECT_EQ(hints.min_height, 660);
    EXPECT_EQ(hints.max_width, 420);
    EXPECT_EQ(hints.max_height, 660);

    x.request_close(w);
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return !x.viewable(w); })) << "the window stayed after a close";
    EXPECT_TRUE(running()) << "closing the window ended the application";
}

}  // namespace
