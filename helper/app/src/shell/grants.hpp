#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the page may call: the permission catalogues of the application's commands and of
// the login item, and the policy resolved from them that every call of the page passes.
// Deny by default: a key that no grant names is refused.
namespace vesparol_helper_app::shell {

// The window's 26 commands, in the catalogue's order.
inline constexpr std::array<std::string_view, 26> kCommandNames{
    "agent_sessions", "agents_off",     "agents_on",     "agents_tools",  "app_add",       "app_hide",
    "app_icons",      "app_pick",       "app_remove",    "app_restore",   "app_state",     "helper_rename",
    "hide_window",    "install_service", "open_page",    "pair_cancel",   "pair_start",    "remove_service",
    "reveal",         "set_autostart",  "set_paused",    "tool_link",     "tool_unlink",   "unpair",
    "update_check",   "update_restart",
};

// The shell's two event operations, the only ones of its own that the page is granted.
inline constexpr std::string_view kListen = "event:listen";
inline constexpr std::string_view kUnlisten = "event:unlisten";

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    // No permission here carries a scope, a platform list or a version.
    friend bool operator==(const Permission&, const Permission&) = default;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
    friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

struct Catalogue {
    std::optional<PermissionSet> default_set;
    std::vector<Permission> permissions;  // in identifier order
    std::map<std::string, PermissionSet> sets;
};

// "allow-"/"deny-" and the command with its underscores as hyphens.
std::string permission_id(std::string_view verb, std::string_view command);

// The application's commands: the 26 allowing permissions, then the 26 denying ones.
const Catalogue& app_catalogue();
// The login item's: switch on, switch off, ask; its default set allows the three.
const Catalogue& login_item_catalogue();
// The login item's operations as the shell keys them.
inline constexpr std::array<std::string_view, 3> kLoginItemKeys{"autostart:enable", "autostart:disable",
                                                                "autostart:is_enabled"};

enum class Origin { Local, Remote };

struct CommandGrant {
    std::vector<std::string> windows;    // glob patterns of window labels
    std::vector<std::string> web_views;  // glob patterns of web-view labels
    Origin origin = Origin::Local;
    std::string remote_pattern;  // for a remote grant only
    friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

// Who calls: the window's and web view's labels, and where the calling content came from.
struct Caller {
    std::string window;
    std::string web_view;
    Origin origin = Origin::Local;
    std::string address;  // the content's address
};

class CommandPolicy {
public:
    CommandPolicy(std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed,
                  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied)
        : allowed_(std::move(allowed)), denied_(std::move(denied)) {}

    // The grants that let `caller` call `key`; empty when the call is refused.
    std::vector<CommandGrant> check(std::string_view key, const Caller& caller) const;
    const std::map<std::string, std::vector<CommandGrant>, std::less<>>& allowed() const { return allowed_; }
    const std::map<std::string, std::vector<CommandGrant>, std::less<>>& denied() const { return denied_; }

private:
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_;
};

// The policy of this program: the window `main`, showing the application's own content,
// may call the 26 commands and listen to events; nothing else, from nowhere else.
const CommandPolicy& command_policy();

// The caller for a message from window `window` whose page is at `address`: local only for
// the application's own origin.
Caller caller_at(std::string window, std::string address);

}  // namespace vesparol_helper_app::shell
