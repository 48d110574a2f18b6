#include "app/src/tray_start.hpp"

#include <cstdlib>
#include <iostream>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "app/src/context.hpp"
#include "app/src/desktop_entry.hpp"
#include "app/src/host.hpp"
#include "app/src/instance.hpp"
#include "app/src/module_loader.hpp"
#include "app/src/session.hpp"
#include "src/lib.hpp"
#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/system.hpp"
#include "common/text.hpp"
#include "src/config.hpp"
#include "src/folders.hpp"

namespace vesparol_helper_app::tray_start {

namespace {

namespace files = vesparol_common::files;

int tray_refuse(std::string_view reason) {
    std::cerr << "could not start Vesparol Helper: " << reason << '\n';
    return kStartFailed;
}

std::string tray_cwd() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.native();
}

fs::path tray_person_home() {
    auto home = vesparol_helper::config::user_home();
    return home ? *home : fs::path("/");
}

// SIGINT, SIGTERM and SIGHUP end the tray as quitting does, with 130, however late they
// come. The handler marks the process as signalled and wakes a thread of its own through a
// pipe, which then asks the session to end. The pipe lives as long as the process: closed
// while a handler on another thread still held its number, a write could land in whatever
// file took that number next. Once the application has left, nothing is left to end in
// order, so a signal then ends the process at once with 130 instead of racing the
// libraries' threads through the destruction of statics.
std::atomic<bool> tray_signalled{false};
std::atomic<bool> tray_left{false};
std::atomic<int> tray_signal_pipe{-1};

extern "C" void tray_on_signal(int) {
    if (tray_left.load()) ::_exit(kStoppedBySignal);
    int saved = errno;
    tray_signalled.store(true);
    int fd = tray_signal_pipe.load();
    if (fd >= 0) {
        char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

// The read end; -1 when no pipe could be made.
int tray_signal_reader() {
    static const int reader = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        // Only the writing side must never block, inside the handler; the thread sleeps in read.
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
        tray_signal_pipe.store(fds[1]);
        return fds[0];
    }();
    return reader;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
    int reader = tray_signal_reader();
    if (reader >= 0) thread_ = vesparol_helper::spawn([this, reader] { wait(reader); });
    struct sigaction action {};
    action.sa_handler = tray_on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

StopSignals::~StopSignals() { stop(); }

bool StopSignals::caught() const { return tray_signalled.load(); }

void StopSignals::stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    char byte = 0;
    (void)!::write(tray_signal_pipe.load(), &byte, 1);
    thread_.join();
}

void StopSignals::end_if_caught() {
    if (tray_signalled.load()) ::_exit(kStoppedBySignal);
}

int StopSignals::leave(int code) {
    stop();
    tray_left.store(true);
    return caught() ? kStoppedBySignal : code;
}

void StopSignals::wait(int reader) {
    char byte = 0;
    while (true) {
        ssize_t got = ::read(reader, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        if (byte == 0) {
            // A stop byte left by an earlier watcher of this process does not end this one.
            if (stopping_.load()) return;
            continue;
        }
        on_signal_();
    }
}

SystemServices::SystemServices(fs::path program, fs::path person_home, assets::Provider provider)
    : program_(std::move(program)), person_home_(std::move(person_home)), provider_(provider) {}

shell::Response SystemServices::serve(std::string_view path) { return shell::respond(provider_, path); }

bool SystemServices::may_load(std::string_view address) { return shell::navigation_allowed(address); }

std::expected<void, std::string> SystemServices::open_with_system(const std::string& target) {
    vesparol_common::proc::Command command;
    command.program = vesparol_common::system::opener(vesparol_common::system::programs());
    command.args = {target};
    command.timeout = std::chrono::seconds(30);
    command.kill_at_timeout = true;
    auto ran = vesparol_common::proc::run(command);
    if (!ran) return std::unexpected(ran.error().text());
    if (ran->exit_code != 0)
        return std::unexpected("Could not open " + target + ": " + vesparol_common::text::trim(ran->err));
    return {};
}

std::expected<void, std::string> SystemServices::set_login_item(bool on) {
    fs::path config = desktop_entry::config_home(person_home_);
    return on ? desktop_entry::enable_login(config, program_.native()) : desktop_entry::disable_login(config);
}

std::expected<bool, std::string> SystemServices::login_item() {
    return desktop_entry::login_enabled(desktop_entry::config_home(person_home_), program_.native());
}

void SystemServices::menu_chosen(const std::string& id) {
    if (on_menu_) on_menu_(id);
}

void SystemServices::message(shell::PageMessage message, shell::PageReply reply) {
    if (channel_ == nullptr) return reply(R"({"ok":false,"error":"the window is not ready yet"})");
    channel_->message(message, reply);
}

void SystemServices::emitted(const std::string& event, const vesparol_common::json::Json& payload) {
    if (channel_ != nullptr) channel_->emit(event, payload);
}

void SystemServices::page_loaded() {
    if (channel_ != nullptr) channel_->page_loaded();
}

int run(const std::vector<std::string>& args) {
    // One instance per user, decided before anything else is built: a later start leaves
    // no trace but its hand-over.
    fs::path dir = instance::folder(vesparol_helper::config::home());
    if (auto ready = instance::prepare_folder(dir); !ready) return tray_refuse(ready.error());
    instance::Handover handover{std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
                                tray_cwd()};
    auto claimed = instance::claim(dir, handover);
    if (!claimed) return tray_refuse(claimed.error());
    if (!claimed->primary) return 0;

    auto context = context::build_on_own_thread();
    if (!context) {
        std::cerr << context.error() << '\n';
        return kStartFailed;
    }
    auto shell_run = module_loader::load();
    if (!shell_run) return tray_refuse(shell_run.error());

    std::error_code ec;
    fs::path program = fs::canonical("/proc/self/exe", ec);
    fs::path home = vesparol_helper::config::home();
    auto state = host::AppState::create(home);
    // Decided after the state, so that a layout the migration just moved counts as paired.
    bool visible = host::start_visible(args, home);
    host::Session session(*state);
    host::Channel channel(*state);
    SystemServices services(program, tray_person_home(), context->assets);
    services.on_menu([&session](const std::string& id) { session.menu(id); });
    services.on_page(&channel);
    auto launch_links = host::links_in(handover.args);
    auto primary = std::move(claimed->primary);
    StopSignals signals([&session] { session.request_exit(kStoppedBySignal); });

    shell::StartRequest request;
    request.visible = visible;
    request.services = &services;
    request.web_data = home / "webview";
    request.tray_image = dir / "vesparol-helper-tray.png";
    request.window_icon = context->window_icon;
    // The application is stopping by a signal already: ending now gives the code it would
    // have ended with, not a crash.
    request.before_fatal = [] { StopSignals::end_if_caught(); };
#if defined(VESPAROL_WEBDRIVER)
    const char* automation = std::getenv("VESPAROL_HELPER_WEBDRIVER");
    request.automation = automation != nullptr && std::string_view(automation) == "1";
#endif
    if (auto written = files::write_atomic(request.tray_image, assets::tray_png()); !written)
        return tray_refuse(written.error());
    request.setup = [&](shell::AppHandle& app) -> std::expected<void, std::string> {
        if (auto registered = desktop_entry::register_handler(desktop_entry::data_home(tray_person_home()),
                                                              program.native(),
                                                              vesparol_common::system::programs().xdg_mime);
            !registered)
            std::cerr << registered.error() << '\n';
        // Before the session's links: an event they send waits for the page's listener.
        channel.attach(app);
        auto ready = session.setup(app, visible, launch_links);
#if defined(VESPAROL_WEBDRIVER)
        // Test trees only: an event the desktop tests have the application send at its start,
        // {"event": name, "payload": value}, so they can follow it to the page.
        if (const char* sent = std::getenv("VESPAROL_HELPER_WEBDRIVER_EVENT")) {
            auto event = vesparol_common::json::parse(sent);
            if (event && event->is_object() && event->contains("event") && (*event)["event"].is_string())
                app.emit((*event)["event"].get<std::string>(), event->value("payload", vesparol_common::json::Json()));
        }
#endif
        primary->listen([&session](instance::Handover later) { session.later_start(later); });
        return ready;
    };
    request.teardown = [&] {
        signals.stop();
        channel.stop();
        session.teardown();
    };
    auto ended = (*shell_run)(request);
    signals.stop();
    if (!ended) {
        session.leave(0);
        signals.leave(0);
        return tray_refuse(ended.error());
    }
    return signals.leave(session.leave(*ended));
}

}  // namespace vesparol_helper_app::tray_start
