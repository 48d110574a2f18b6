#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "src/config.hpp"

// Which applications this computer offers its workspaces: a catalogue of well-known
// applications looked for in their usual install folders, the applications the workspace
// defines by name and path pattern, and the ones the person added by hand. Also the
// person's own list in the computer-wide configuration (add, hide, remove, restore).
namespace vesparol_helper::apps {

namespace fs = std::filesystem;
using vesparol_common::json::Json;

struct App {
    std::string id;       // unique among the applications of one detection
    std::string app;      // catalogue id, "ws-{definition id}" or the added application's id
    std::string name;     // display name
    std::string version;  // empty when unknown
    std::string path;     // the bundle or program
    std::string icon;     // picture hash; empty when none
    std::vector<std::string> args;          // added applications only
    std::string source;                     // "found", "workspace" or "added"
    std::map<std::string, std::string> env;  // added applications only
    bool document = false;  // opens documents: a running instance is reused

    bool operator==(const App&) const = default;
};

// The manifest's form: "id", "app", "name", "version", "path", "icon" in this order,
// "icon" left out when empty.
Json to_json(const App& app);

// One row of the built-in catalogue. Patterns for the other systems are kept with the row
// so the catalogue reads as one table; only `on_macos` is searched.
struct Known {
    std::string_view id;
    std::string_view name;
    std::vector<std::string_view> on_macos;
    std::vector<std::string_view> on_windows;
    std::vector<std::string_view> on_linux;
    bool document = false;
};
const std::vector<Known>& catalogue();

// The folders a pattern may start from: "{apps}", "{home}" (and "~/"), "{pf}", "{pf86}".
using Roots = std::map<std::string, std::vector<fs::path>, std::less<>>;
Roots roots();

// A path a pattern found, and the name of the first folder a wildcard matched on the way.
struct Found {
    fs::path path;
    std::optional<std::string> capture;

    bool operator==(const Found&) const = default;
};

// How far one pattern may search. Every folder entry it looks at (an entry of a listed
// folder, or a fixed segment stepped into) counts; past either limit the search stops with
// what it found so far.
struct Limits {
    std::size_t entries = 10'000;
    std::chrono::milliseconds time{2'000};
};

struct Expansion {
    std::vector<Found> found;
    // What stopped the search early ("10000 folder entries", "2 s"); none when it finished.
    std::optional<std::string> cut;
};

// Every existing path the pattern names, in walk order (base folders in order, wildcard
// matches in byte order of their names). A fixed segment is only stepped into when it
// exists. With a `fence`, the walk goes only towards and inside those folders, never
// through a link that leads out of them, and a "." or ".." segment finds nothing.
Expansion expand_within(std::string_view pattern, const Roots& roots, const std::vector<fs::path>& fence,
                        const Limits& limits = {});
// The same without a fence, for the built-in catalogue.
std::vector<Found> expand(std::string_view pattern, const Roots& roots);
// Case-insensitive match of a name against a segment where "*" stands for any run.
bool wildcard(std::string_view name, std::string_view segment);

// One found path as an application of the given kind.
App app_at(std::string_view kind, std::string_view name, bool document, std::string_view source, const Found& found);
// The version inside a text: from the first digit over digits, dots and letters, ending
// in a digit ("Nuke15.0v4" gives "15.0v4"); empty without a digit.
std::string version_in(std::string_view text);
// Info.plist files larger than this are not read.
inline constexpr std::uintmax_t kMaxInfoPlistBytes = 1024 * 1024;
// A text value of the bundle's "Contents/Info.plist" (XML form); none when the file, the
// key or a non-empty text value is missing.
std::optional<std::string> plist_value(const fs::path& bundle, std::string_view key);
// The same over the text of an Info.plist.
std::optional<std::string> plist_string(std::string_view xml, std::string_view key);
// A bundle's own program, "Contents/MacOS/" and the CFBundleExecutable its Info.plist
// names; the error says why there is none.
std::expected<fs::path, std::string> bundle_executable(const fs::path& bundle);
// Lower case, letters, digits, dots and underscores kept, other runs as one hyphen, no
// hyphen at either end.
std::string slug(std::string_view text);

// Whether the path names an application bundle: its last component (trailing slashes aside)
// ends ".app". Only the name is looked at.
bool is_bundle(std::string_view path);

// Whether a path a workspace definition found may be offered: only an application bundle
// (a folder whose name ends ".app") inside the application folders or the home folder, so
// that a workspace cannot make an arbitrary program launchable.
bool workspace_may_offer(const fs::path& path, const Roots& roots);

// What a detection may spend on each workspace definition, and where it says that it
// stopped one early (empty: the helper's log).
struct Detection {
    Limits limits{};
    std::function<void(std::string_view)> say{};
};

// The offered applications, icons filled in. Never fails: what cannot be read is left out.
// A workspace definition is searched only in the folders its apps may be offered from.
std::vector<App> detect(const fs::path& home, const std::vector<config::ConfiguredApp>& added, const Json& defined,
                        const Detection& detection = {});

// The person's list in the computer-wide configuration. Every failure leaves the file as it was.
std::expected<config::ConfiguredApp, std::string> add(const fs::path& home, std::string_view name,
                                                      std::string_view path);
std::expected<void, std::string> hide(const fs::path& home, std::string_view path);
std::expected<void, std::string> remove(const fs::path& home, std::string_view id);
std::expected<void, std::string> restore(const fs::path& home, std::string_view path);

}  // namespace vesparol_helper::apps
