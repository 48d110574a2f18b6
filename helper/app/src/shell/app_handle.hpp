#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

// What the tray application asks of the desktop: its window, the page's events, the
// system's opener, the native dialogs, the login item and the tray icon. The real desktop
// (GTK) lives in a module that only the tray application loads; tests use Headless.
namespace vesparol_helper_app::shell {

namespace fs = std::filesystem;
using vesparol_common::json::Json;

struct MenuItem {
    enum class Kind { Item, Check, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct TrayModel {
    std::vector<MenuItem> items;
    std::string tooltip;
    friend bool operator==(const TrayModel&, const TrayModel&) = default;
};

struct DialogRequest {
    std::string title;
    std::string start;  // empty: the dialog's own starting place
    bool attach_to_main = true;
    friend bool operator==(const DialogRequest&, const DialogRequest&) = default;
};

// What a native dialog gave back: a local path, or an address when the dialog chose a
// location it could only name by URL.
struct DialogAnswer {
    enum class Kind { Path, Url };
    Kind kind = Kind::Path;
    std::string value;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The window `main`. Any thread may call these; they take effect on the event loop.
    virtual void show_window() = 0;
    virtual void hide_window() = 0;
    virtual void focus_window() = 0;
    virtual void unminimize_window() = 0;
    virtual bool window_visible() = 0;

    // Sends the page an event; any thread. It reaches the page only while the page listens
    // to it, or once it starts to.
    virtual void emit(const std::string& event, const Json& payload) = 0;
    // Hands the page's fixed function one event that the page listens to: its name and its
    // payload as JSON text, both as arguments, never as script. Any thread.
    virtual void deliver(const std::string& event, const std::string& payload) = 0;

    // Opens a web address with the system's opener; only http and https addresses go.
    std::expected<void, std::string> open_url(const std::string& address);
    virtual std::expected<void, std::string> open_folder(const fs::path& folder) = 0;
    virtual std::expected<void, std::string> reveal_file(const fs::path& file) = 0;

    // Block the calling thread, never the event loop, until the person answers; none when
    // they cancel. Not to be called on the event loop's own thread.
    virtual std::optional<DialogAnswer> pick_folder(const DialogRequest& request) = 0;
    virtual std::optional<DialogAnswer> pick_file(const DialogRequest& request) = 0;

    virtual std::expected<void, std::string> set_login_item(bool on) = 0;
    virtual std::expected<bool, std::string> login_item() = 0;

    virtual void set_tray(const TrayModel& model) = 0;
    // Whether a tray host shows tray icons in this session.
    virtual bool tray_host_present() = 0;

    // Runs `task` on the event loop.
    virtual void post(std::function<void()> task) = 0;
    // Ends the event loop; the process then ends with `code`.
    virtual void exit(int code) = 0;

protected:
    // Hands an address already judged safe to the system's opener.
    virtual std::expected<void, std::string> open_address(const std::string& address) = 0;
};

// Whether `address` is an http or https URL by the WHATWG rules: anything else (file,
// javascript, another application's scheme) never reaches the opener.
bool web_address(const std::string& address);

}  // namespace vesparol_helper_app::shell
