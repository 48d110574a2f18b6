/*
 * Runs an Xvfb server for one test and builds the environment that points a program at it. The
 * constructor blocks until the server has written its display number to its stdout, for at most 30
 * seconds. When no display can be had it stores the reason and leaves the display name empty, so a
 * caller checks unavailable() before it uses display() or environment().
 */
#include "testkit/shell/desktop_session.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/system.hpp"

namespace vesparol_testkit::shell {

DesktopSession::DesktopSession() {
    // Made before the check for Xvfb, so home() and runtime() exist even without a display.
    for (const char* folder : {"run", "data", "config", "cache"}) {
        std::filesystem::create_directories(home_.path() / folder);
    }
    ::chmod(runtime().c_str(), 0700);
    if (!vesparol_common::system::runnable("Xvfb")) {
        unavailable_ = "Xvfb is not installed";
        return;
    }
    vesparol_common::proc_stream::Options options;
    options.program = "Xvfb";
    options.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-nolock"};
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    options.pipe_stderr = false;
    auto server = vesparol_common::proc_stream::Child::start(options);
    if (!server) {
        unavailable_ = "Xvfb did not start: " + server.error();
        return;
    }
    server_.emplace(std::move(*server));
    auto out = server_->take_stdout();
    auto number = read_first_line(out.get(), std::chrono::seconds(30));
    if (!number) {
        unavailable_ = "Xvfb named no display";
        // An empty server_ leaves the destructor nothing to signal or wait for.
        server_.reset();
        return;
    }
    display_ = ":" + *number;
}

DesktopSession::~DesktopSession() {
    if (server_) {
        // The signal must come first: the wait lasts until the server has ended.
        server_->signal_group(SIGTERM);
        (void)server_->wait();
    }
}

std::vector<std::string> DesktopSession::environment() const {
    std::vector<std::string> env{
        "PATH=/usr/bin:/bin",
        "HOME=" + home_.path().string(),
        "DISPLAY=" + display_,
        "XDG_RUNTIME_DIR=" + runtime().string(),
        "XDG_DATA_HOME=" + (home_.path() / "data").string(),
        "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
        "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
        // No accessibility bus is started for a test's window.
        "NO_AT_BRIDGE=1",
    };
    // Without the test script's bus a program would start one of its own that outlives it.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus != nullptr ? bus : "unix:path=/nonexistent"));
    return env;
}

std::optional<std::string> read_first_line(int fd, std::chrono::milliseconds limit) {
    // One fixed deadline for the whole line, so that interrupted polls and partial reads don't
    // extend the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A stream that ends before a line break gives none, even when some text had arrived.
        if (n <= 0) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes read past the break are dropped: "99\nabc" gives "99", and a later call on the same
    // descriptor won't see "abc".
    text.resize(text.find('\n'));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace vesparol_testkit::shell
