/*
 * Builds the permission catalogues and decides from them which calls of the page go through.
 * `command_policy` turns allowing permissions into grants keyed by command, once, on first use.
 * For a message, `caller_at` derives the caller's origin from its address, and
 * `CommandPolicy::check` compares that caller with the grants under the key.
 */
#include "app/src/shell/grants.hpp"

#include <fnmatch.h>

#include "app/src/shell/policy.hpp"

namespace vesparol_helper_app::shell {

namespace {

// A catalogue of one allowing and one denying permission per operation, allowing ones
// first, each group in the order given.
Catalogue grants_pairs(const std::vector<std::string_view>& operations) {
    Catalogue catalogue;
    for (std::string_view verb : {"allow", "deny"})
        for (std::string_view operation : operations) {
            Permission p;
            // For "allow" and "is_enabled" the identifier is "allow-is-enabled", while the list
            // below keeps "is_enabled" with its underscore, the form that commands are keyed by.
            p.identifier = permission_id(verb, operation);
            (verb == "allow" ? p.allow : p.deny).emplace_back(operation);
            catalogue.permissions.push_back(std::move(p));
        }
    return catalogue;
}

// The shell's own catalogue of event operations, keyed without their group.
const Catalogue& grants_event_catalogue() {
    static const Catalogue catalogue = grants_pairs({"listen", "unlisten"});
    return catalogue;
}

// The pointer leads into `catalogue` and is good only as long as that lives; null when no
// permission has the identifier.
const Permission* grants_find(const Catalogue& catalogue, std::string_view identifier) {
    for (const auto& p : catalogue.permissions)
        if (p.identifier == identifier) return &p;
    return nullptr;
}

// An empty pattern list matches nothing. With no flags set, `*` also matches slashes and leading
// dots.
bool grants_glob(const std::vector<std::string>& patterns, const std::string& label) {
    for (const auto& pattern : patterns)
        if (::fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
    return false;
}

// The origins must be equal first, so a local grant never serves a remote caller. A local grant
// ignores the pattern; a remote one must match the caller's whole address.
bool grants_origin_matches(Origin grant, const std::string& remote_pattern, const Caller& caller) {
    if (grant != caller.origin) return false;
    return grant == Origin::Local || ::fnmatch(remote_pattern.c_str(), caller.address.c_str(), 0) == 0;
}

}  // namespace

// Only the command's underscores change: "allow" and "set_paused" give "allow-set-paused".
std::string permission_id(std::string_view verb, std::string_view command) {
    std::string id(verb);
    id += '-';
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

const Catalogue& app_catalogue() {
    static const Catalogue catalogue = grants_pairs({kCommandNames.begin(), kCommandNames.end()});
    return catalogue;
}

const Catalogue& login_item_catalogue() {
    static const Catalogue catalogue = [] {
        Catalogue c = grants_pairs({"enable", "disable", "is_enabled"});
        // These must be spelled as `permission_id` forms them, hence "allow-is-enabled" with
        // hyphens.
        c.default_set = PermissionSet{"default", "", {"allow-enable", "allow-disable", "allow-is-enabled"}};
        return c;
    }();
    return catalogue;
}

// Denials come first and look only at the origin: a matching one refuses the key for every window,
// whatever labels it lists.
std::vector<CommandGrant> CommandPolicy::check(std::string_view key, const Caller& caller) const {
    if (auto denied = denied_.find(key); denied != denied_.end())
        for (const auto& grant : denied->second)
            if (grants_origin_matches(grant.origin, grant.remote_pattern, caller)) return {};
    auto found = allowed_.find(key);
    if (found == allowed_.end()) return {};
    std::vector<CommandGrant> kept;
    for (const auto& grant : found->second) {
        if (!grants_origin_matches(grant.origin, grant.remote_pattern, caller)) continue;
        // One matching label is enough, the window's or the web view's.
        if (grants_glob(grant.windows, caller.window) || grants_glob(grant.web_views, caller.web_view))
            kept.push_back(grant);
    }
    return kept;
}

const CommandPolicy& command_policy() {
    static const CommandPolicy policy = [] {
        // The capability of the window `main`: each application command by its allowing
        // permission, and of the shell's operations only the two the page's events need.
        const CommandGrant grant{{"main"}, {}, Origin::Local, ""};
        std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
        // An identifier missing from the catalogue adds no grant, which leaves its command
        // refused. A group is put before the command with a colon, so "event" and "listen" become
        // "event:listen"; application commands have no group and keep their bare name.
        auto resolve = [&](const Catalogue& catalogue, std::string_view group, std::string_view identifier) {
            const Permission* p = grants_find(catalogue, identifier);
            if (p == nullptr) return;
            for (const auto& command : p->allow)
                allowed[group.empty() ? command : std::string(group) + ":" + command].push_back(grant);
        };
        for (std::string_view command : kCommandNames)
            resolve(app_catalogue(), "", permission_id("allow", command));
        resolve(grants_event_catalogue(), "event", "allow-listen");
        resolve(grants_event_catalogue(), "event", "allow-unlisten");
        // The denied map is empty, so refusals here come from a missing or unmatched grant.
        return CommandPolicy(std::move(allowed), {});
    }();
    return policy;
}

Caller caller_at(std::string window, std::string address) {
    Caller caller;
    caller.window = std::move(window);
    // Has to read `address` before the next line moves it away. The web-view label stays empty.
    caller.origin = navigation_allowed(address) ? Origin::Local : Origin::Remote;
    caller.address = std::move(address);
    return caller;
}

}  // namespace vesparol_helper_app::shell
