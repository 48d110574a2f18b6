#pragma once

#include <filesystem>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/assets.hpp"
#include "app/src/channel.hpp"
#include "app/src/shell/module.hpp"

// The tray application's face of the executable.
namespace vesparol_helper_app::tray_start {

namespace fs = std::filesystem;

inline constexpr int kStartFailed = 101;
inline constexpr int kStoppedBySignal = 130;

// SIGINT, SIGTERM and SIGHUP from construction on: `on_signal` runs on a thread of its own for
// each, until `stop`. One per process at a time.
class StopSignals {
public:
    explicit StopSignals(std::function<void()> on_signal);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Whether one of the three came since the process started, also after `stop`.
    bool caught() const;
    void stop();
    // The process's exit code once the application has ended in order with `code`: 130 when
    // a signal came. From here on a signal ends the process at once with 130.
    int leave(int code);
    // Ends the process at once with 130 when one of the three came; returns otherwise. For a
    // library about to end the process over a failure the signal caused.
    static void end_if_caught();

private:
    void wait(int reader);

    std::function<void()> on_signal_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The desktop services the module calls back: the page's files, the system's opener
// (`xdg-open` of the programs table), the login item of `program`.
class SystemServices : public shell::Services {
public:
    SystemServices(fs::path program, fs::path person_home, assets::Provider provider);
    shell::Response serve(std::string_view path) override;
    bool may_load(std::string_view address) override;
    std::expected<void, std::string> open_with_system(const std::string& target) override;
    std::expected<void, std::string> set_login_item(bool on) override;
    std::expected<bool, std::string> login_item() override;
    void menu_chosen(const std::string& id) override;
    void message(shell::PageMessage message, shell::PageReply reply) override;
    void emitted(const std::string& event, const vesparol_common::json::Json& payload) override;
    void page_loaded() override;
    // Where menu clicks go once the tray exists.
    void on_menu(std::function<void(const std::string&)> handler) { on_menu_ = std::move(handler); }
    // Where the page's messages and events go.
    void on_page(host::Channel* channel) { channel_ = channel; }

private:
    std::function<void(const std::string&)> on_menu_;
    host::Channel* channel_ = nullptr;
    fs::path program_;
    fs::path person_home_;
    assets::Provider provider_;
};

// Runs the tray application with the process's arguments (program name first); returns
// the process's exit code. Failures to start print "could not start Vesparol Helper:
// {reason}" and give 101.
int run(const std::vector<std::string>& args);

}  // namespace vesparol_helper_app::tray_start
