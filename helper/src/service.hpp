#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The helper as a launchd job: a LaunchAgent for the person who installs it, or a
// LaunchDaemon for the whole computer that runs as a named ordinary account (never root).
// Its definition is a property list written from a fixed template; `launchctl` (from the
// system programs table) loads and unloads it. Every operation blocks and answers a text
// for the person, failures included.
namespace vesparol_helper::service {

namespace fs = std::filesystem;

inline constexpr const char* kLabel = "com.vesparol.helper";
inline constexpr const char* kDaemonsFolder = "/Library/LaunchDaemons";
inline constexpr const char* kAgentsFolder = "Library/LaunchAgents";

// What the service reads of the system it runs on. `current()` describes this process;
// tests describe another (a person or root, their folders, the user database).
struct Host {
    unsigned effective_uid = 0;
    unsigned real_uid = 0;
    // The person's home directory; none when it cannot be found.
    std::optional<fs::path> person_home;
    // The folder of definitions for the whole computer.
    fs::path daemons = kDaemonsFolder;
    // The user database: an account's home directory; none when there is no such account.
    std::function<std::optional<fs::path>(const std::string& account)> account_home;
    // This process's helper home folder.
    std::function<fs::path()> helper_home;

    static Host current();
    bool root() const { return effective_uid == 0; }
};

// What installing sets up: the account a service for the whole computer runs as (none for
// a personal service) and the helper home folder the job uses.
struct Plan {
    std::optional<std::string> account;
    fs::path home;

    bool operator==(const Plan&) const = default;
};

// The definition of a service for the whole computer exists.
bool system_installed(const Host& host = Host::current());
// This process runs as a service for the whole computer: VESPAROL_HELPER_SERVICE is
// "system"; "user", absent or not text says no; any other value asks system_installed.
bool system_scope(const Host& host = Host::current());
// The account's default helper home; none for a name with a NUL or an unknown account.
std::optional<fs::path> home_of(std::string_view account, const Host& host = Host::current());
// Chooses the scope, the account and the home. `home_explicit`: the home was given with
// --home or VESPAROL_HELPER_HOME.
std::expected<Plan, std::string> plan(const std::optional<std::string>& user, bool home_explicit,
                                      const Host& host = Host::current());
// The checks before installing (something paired; for the whole computer a shared place
// whose secret is in its file), then platform::install. The value is the success text.
std::expected<std::string, std::string> install(const fs::path& program, const fs::path& home,
                                                const std::optional<std::string>& account,
                                                const Host& host = Host::current());

namespace platform {
// Writes the definition and loads it; a service for the whole computer when `account` is
// given. Nothing is run or written when launchctl cannot be run.
std::expected<std::string, std::string> install(const fs::path& program, const fs::path& home,
                                                const std::optional<std::string>& account,
                                                const Host& host = Host::current());
// Unloads and deletes the definition of this process's scope.
std::expected<std::string, std::string> uninstall(const Host& host = Host::current());
// "not installed", or the state word and the definition's path: "loaded (...)" or
// "installed, not loaded (...)".
std::string status(const Host& host = Host::current());
fs::path plist_path(bool system, const Host& host = Host::current());
}  // namespace platform

// The definition, byte for byte. The account makes it a system definition.
std::string launchd_plist(std::string_view label, const fs::path& program, const fs::path& home,
                          const std::optional<std::string>& account);
// & < > and the double quote as XML entities; apostrophes stay.
std::string xml_escape(std::string_view text);
// Creates the parent folders, replaces the file and sets it to 0644.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes);
// Runs the program with its output captured; a failure names the program, the arguments
// and what it wrote on standard error.
std::expected<void, std::string> run_quiet(const std::string& program, const std::vector<std::string>& args);

}  // namespace vesparol_helper::service
