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

constexpr int kStoppedBySignal = 130;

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

// SIGINT, SIGTERM and SIGHUP end the tray as quitting does, with 130. The handler only
// writes to a pipe; a thread of its own reads it and asks the session to end.
std::atomic<int> tray_signal_pipe{-1};

extern "C" void tray_on_signal(int) {
    int saved = errno;
    int fd = tray_signal_pipe.load();
    if (fd >= 0) {
        char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

class TraySignals {
public:
    explicit TraySignals(host::Session& session) : session_(session) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        tray_signal_pipe.store(fds_[1]);
        thread_ = vesparol_helper::spawn([this] { wait(); });
        struct sigaction action {};
        action.sa_handler = tray_on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    }
    ~TraySignals() { stop(); }
    TraySignals(const TraySignals&) = delete;
    TraySignals& operator=(const TraySignals&) = delete;

    bool caught() const { return caught_.load(); }
    void stop() {
        if (!thread_.joinable()) return;
        char byte = 0;
        (void)!::write(fds_[1], &byte, 1);
        thread_.join();
        tray_signal_pipe.store(-1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

private:
    void wait() {
        char byte = 0;
        while (true) {
            ssize_t got = ::read(fds_[0], &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || byte == 0) return;
            caught_.store(true);
            session_.request_exit(kStoppedBySignal);
        }
    }

    host::Session& session_;
    int fds_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> caught_{false};
};

}  // namespace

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
    TraySignals signals(session);

    shell::StartRequest request;
    request.visible = visible;
    request.services = &services;
    request.web_data = home / "webview";
    request.tray_image = dir / "vesparol-helper-tray.png";
    request.window_icon = context->window_icon;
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
        return tray_refuse(ended.error());
    }
    int code = signals.caught() ? kStoppedBySignal : *ended;
    return session.leave(code);
}

}  // namespace vesparol_helper_app::tray_start
