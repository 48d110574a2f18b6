#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/shell/app_handle.hpp"

// The desktop without a display: every call is written down in order, the dialogs answer
// from a script, and posted tasks run at once on the caller's thread.
namespace vesparol_testkit::shell {

using namespace vesparol_helper_app::shell;

class Headless : public AppHandle {
public:
    // One recorded call: its name and its arguments as text ("show_window", {}),
    // ("pick_folder", {title, start}), ("open_address", {address}), ("deliver", {event, payload}).
    struct Call {
        std::string name;
        std::vector<std::string> args;
        friend bool operator==(const Call&, const Call&) = default;
    };

    void show_window() override;
    void hide_window() override;
    void focus_window() override;
    void unminimize_window() override;
    bool window_visible() override;
    void emit(const std::string& event, const Json& payload) override;
    void deliver(const std::string& event, const std::string& payload) override;
    std::expected<void, std::string> open_folder(const fs::path& folder) override;
    std::expected<void, std::string> reveal_file(const fs::path& file) override;
    std::optional<DialogAnswer> pick_folder(const DialogRequest& request) override;
    std::optional<DialogAnswer> pick_file(const DialogRequest& request) override;
    std::expected<void, std::string> set_login_item(bool on) override;
    std::expected<bool, std::string> login_item() override;
    void set_tray(const TrayModel& model) override;
    bool tray_host_present() override;
    void post(std::function<void()> task) override;
    void exit(int code) override;

    // The next dialog's answer (none: cancelled); unscripted dialogs are cancelled.
    void script_dialog(std::optional<DialogAnswer> answer);
    void set_tray_host(bool present);

    std::vector<Call> calls() const;
    std::optional<TrayModel> tray() const;
    std::optional<int> exit_code() const;

protected:
    std::expected<void, std::string> open_address(const std::string& address) override;

private:
    void record(std::string name, std::vector<std::string> args = {});
    std::optional<DialogAnswer> next_answer();

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::deque<std::optional<DialogAnswer>> answers_;
    std::optional<TrayModel> tray_;
    std::optional<int> exit_code_;
    bool visible_ = false;
    bool login_ = false;
    bool tray_host_ = true;
};

}  // namespace vesparol_testkit::shell
