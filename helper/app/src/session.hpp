#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/instance.hpp"
#include "app/src/shell/app_handle.hpp"
#include "app/src/state.hpp"
#include "app/src/tray.hpp"

// One run of the tray application on a shell: its set-up step, what reaches it while the
// event loop runs (later starts, menu clicks, exit requests) and its end.
namespace vesparol_helper_app::host {

class Session {
public:
    explicit Session(AppState& state) : state_(state) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The shell's set-up step: the tray icon and its thread, the folder picker, the links the
    // start carried, and the loops unless paused. A window asked to start hidden is shown
    // when no tray host could show the icon.
    std::expected<void, std::string> setup(shell::AppHandle& app, bool started_visible,
                                           const std::vector<std::string>& launch_links);
    // A later start's arguments: its links are taken, otherwise the window comes forward.
    void later_start(const instance::Handover& handover);
    // A click on the tray menu, on the event loop.
    void menu(const std::string& id);
    // Ends the event loop with `code` once; later requests change nothing.
    void request_exit(int code);
    // After the event loop ended, while the shell still lives: the tray thread stops, and
    // nothing reaches the shell any more.
    void teardown();
    // The orderly stop of everything the helper started; `code` comes back.
    int leave(int code);

private:
    AppState& state_;
    std::mutex app_lock_;
    shell::AppHandle* app_ = nullptr;  // none before the set-up and after the teardown
    bool exit_asked_ = false;
    bool torn_down_ = false;
    std::optional<int> early_exit_;  // asked for before the set-up had the shell
    std::unique_ptr<tray::Ticker> ticker_;
};

}  // namespace vesparol_helper_app::host
