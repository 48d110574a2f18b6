#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/src/assets.hpp"
#include "app/src/channel.hpp"
#include "app/src/shell/module.hpp"

// The tray application's face of the executable.
namespace vesparol_helper_app::tray_start {

namespace fs = std::filesystem;

inline constexpr int kStartFailed = 101;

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
