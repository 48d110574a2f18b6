#include "app/src/session.hpp"

#include "app/src/host.hpp"
#include "app/src/updates.hpp"
#include "app/src/window_pairing.hpp"
#include "src/folders.hpp"

namespace vesparol_helper_app::host {

Session::~Session() { teardown(); }

std::expected<void, std::string> Session::setup(shell::AppHandle& app, bool started_visible,
                                                const std::vector<std::string>& launch_links) {
    std::optional<int> early;
    {
        std::lock_guard lock(app_lock_);
        app_ = &app;
        early = early_exit_;
    }
    // Without a tray host the icon cannot show, and a hidden window could be reached only by
    // starting the application again.
    if (!started_visible && !app.tray_host_present()) show_window(app);
    ticker_ = tray::setup(app, state_);
    // The process keeps its picker for good; it reaches the shell only while this session has one.
    vesparol_helper::folders::set_picker([this](const std::string& start) -> std::optional<std::string> {
        shell::AppHandle* now = nullptr;
        {
            std::lock_guard lock(app_lock_);
            now = app_;
        }
        if (now == nullptr) return std::nullopt;
        return install_folder_picker(*now)(start);
    });
    for (const auto& link : launch_links) take_link(app, state_, link);
    state_.start_if_due();
    if (early) request_exit(*early);
    return {};
}

void Session::later_start(const instance::Handover& handover) {
    std::lock_guard lock(app_lock_);
    if (app_ == nullptr) return;
    shell::AppHandle& app = *app_;
    second_start(app, handover, [this, &app](std::vector<std::string> links) {
        for (const auto& link : links) take_link(app, state_, link);
    });
}

void Session::menu(const std::string& id) {
    shell::AppHandle* app = nullptr;
    {
        std::lock_guard lock(app_lock_);
        app = app_;
    }
    if (app == nullptr) return;
    if (id == "quit") {
        request_exit(0);
        return;
    }
    tray::clicked(*app, state_, id);
}

void Session::request_exit(int code) {
    std::lock_guard lock(app_lock_);
    if (app_ == nullptr) {
        if (!torn_down_ && !early_exit_) early_exit_ = code;
        return;
    }
    if (exit_asked_) return;
    exit_asked_ = true;
    app_->exit(code);
}

void Session::teardown() {
    if (ticker_) ticker_->stop();
    ticker_.reset();
    std::lock_guard lock(app_lock_);
    app_ = nullptr;
    torn_down_ = true;
}

int Session::leave(int code) {
    teardown();
    // A pairing still waiting goes with the application, and none is left talking to the
    // shell or ticking the runner while it stops.
    pair_cancel(state_);
    state_.join_pairings();
    vesparol_helper::run::stop_orderly(state_.runner(), state_.home(), state_.wiring());
    return code;
}

}  // namespace vesparol_helper_app::host
