#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/shell/app_handle.hpp"
#include "app/src/shell/policy.hpp"

// The boundary between the executable and the desktop module: the executable keeps every
// decision and file of its own, the module only drives GTK, WebKit and the tray. Calls
// cross as virtual functions, so the module links nothing of the helper's libraries.
namespace vesparol_helper_app::shell {

// The window's focus as an event of the page: true when it gains the focus, false when it
// loses it.
inline constexpr const char* kFocusEvent = "window://focus";

// One message the page posted: the window it came from, the address its view shows, and
// the message as JSON text.
struct PageMessage {
    std::string window;
    std::string address;
    std::string body;
};
// Answers a message once, with the envelope as JSON text; any thread.
using PageReply = std::function<void(std::string)>;

// What the module asks of the executable.
class Services {
public:
    virtual ~Services() = default;
    // The answer to a request of the page's scheme.
    virtual Response serve(std::string_view path) = 0;
    // Whether the window may load `address` (navigation_allowed).
    virtual bool may_load(std::string_view address) = 0;
    // Opens an address or path with the system's opener.
    virtual std::expected<void, std::string> open_with_system(const std::string& target) = 0;
    virtual std::expected<void, std::string> set_login_item(bool on) = 0;
    virtual std::expected<bool, std::string> login_item() = 0;
    // A tray menu item was chosen.
    virtual void menu_chosen(const std::string& id) = 0;
    // A message of the page, on the event loop; `reply` answers it exactly once.
    virtual void message(PageMessage message, PageReply reply) = 0;
    // An event for the page, from any thread; the executable decides whether the page gets it.
    virtual void emitted(const std::string& event, const Json& payload) = 0;
    // The page began anew: whatever it listened to is forgotten.
    virtual void page_loaded() = 0;
};

struct StartRequest {
    bool visible = true;
    Services* services = nullptr;
    // Run once on the event loop when the window exists; an error ends the start.
    std::function<std::expected<void, std::string>(AppHandle&)> setup;
    // Run once on the main thread when the event loop has ended, while the AppHandle still
    // lives: whatever holds the handle lets go of it here.
    std::function<void()> teardown;
    fs::path web_data;          // the web view's own storage (made 0700)
    fs::path tray_image;        // the tray icon's PNG, written by the executable
    std::string_view window_icon;  // 32×32 RGBA
    // Whether an automation session may drive the window (test builds only).
    bool automation = false;
    // Called, on any thread and for the rest of the process, where a desktop library is about
    // to end the process over an error it cannot recover from; it may end the process itself.
    // A signal that stops the application reaches the web view's helper processes too, so one
    // of them can die while the library still waits for it to start.
    std::function<void()> before_fatal;
};

// Runs the desktop until `exit`; the process's code, or an error when the desktop cannot
// start (no display, for one).
using RunFunction = std::expected<int, std::string> (*)(const StartRequest&);
inline constexpr const char* kRunSymbol = "vesparol_shell_run";

}  // namespace vesparol_helper_app::shell
