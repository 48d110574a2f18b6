#pragma once

#include <compare>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

// The helper's home folder, its places (one folder per paired workspace), their
// configuration files, the computer-wide configuration and the workspace secret.
namespace vesparol_helper::config {

namespace fs = std::filesystem;

struct Config;

// One paired workspace's folder. A plain value: making one creates nothing on disk.
struct Place {
    fs::path home;
    fs::path dir;

    static Place of(const fs::path& home, std::string_view workspace);
    // The folder's name, lossily decoded; empty when `dir` has no last component.
    std::string id() const;

    // The place's "config.json"; a missing file gives the empty configuration.
    std::expected<Config, std::string> load() const;
    std::expected<void, std::string> save(const Config& config) const;
    // Loads the configuration, lets `edit` change it, and saves it when `edit` says so and
    // the file still holds what was loaded, so a change made in between (an unpairing) is
    // never undone. True when it was saved; a missing file is neither made nor saved.
    std::expected<bool, std::string> change(const std::function<bool(Config&)>& edit) const;

    // Component by component, home first, then dir.
    std::strong_ordering operator<=>(const Place& other) const;
    bool operator==(const Place& other) const { return (*this <=> other) == std::strong_ordering::equal; }
};

struct Config {
    std::string workspace;
    std::string helper_id;
    std::string name;
    std::string mode;
    std::string secret_store;
    std::string actions;
    std::map<std::string, std::string> roots;

    bool shared() const { return mode == "shared"; }
    bool operator==(const Config&) const = default;
};

struct ConfiguredApp {
    std::string id;
    std::string name;
    std::string path;
    std::string version;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;

    bool operator==(const ConfiguredApp&) const = default;
};

struct Computer {
    std::vector<ConfiguredApp> apps;
    std::vector<std::string> hidden_apps;
    std::map<std::string, std::string> env;
    std::vector<std::string> python;
    std::map<std::string, std::vector<std::string>> interpreters;
    std::optional<bool> updates;

    bool operator==(const Computer&) const = default;
};

// ---- home folder and places ----

// The person's home folder: HOME when set and not empty, else the user database's entry.
std::optional<fs::path> user_home();
fs::path home();
std::string folder_name(std::string_view workspace);
std::expected<std::string, std::string> normalise_workspace(std::string_view typed);
std::vector<Place> places(const fs::path& home);
std::vector<std::pair<Place, Config>> load_places(const std::vector<Place>& places);
// The places whose configuration cannot be loaded, each with the load's failure text
// ("{path} is not valid: …"), so that no command takes a damaged place for an unpaired one.
std::vector<std::pair<Place, std::string>> unloadable(const std::vector<Place>& places);
// Both at once, each configuration read once: a file written between two reads could
// otherwise count as neither or as both.
struct PlacesRead {
    std::vector<std::pair<Place, Config>> paired;
    std::vector<std::pair<Place, std::string>> damaged;
};
PlacesRead read_places(const std::vector<Place>& places);
std::vector<std::pair<Place, Config>> paired(const fs::path& home);

// What `find` and the command line say when no workspace is paired.
inline constexpr const char* kNotPaired = "This computer is not paired yet. Run: vesparol-helper pair <workspace>";
std::expected<std::pair<Place, Config>, std::string> find(const fs::path& home,
                                                           const std::optional<std::string>& workspace);
fs::path actions_folder(const Place& place, const Config& config);
std::optional<std::string> desktop_workspace();
// Nothing to do gives nullopt; otherwise the place it worked on.
std::expected<std::optional<Place>, std::string> migrate(const fs::path& home);

// ---- configuration files ----

std::expected<Computer, std::string> load_computer(const fs::path& home);
std::expected<void, std::string> save_computer(const fs::path& home, const Computer& computer);

// The JSON forms of the two files, as written (keys in order, optional keys left out).
vesparol_common::json::Json config_json(const Config& config);
vesparol_common::json::Json computer_json(const Computer& computer);
// Strict readers of an already parsed value; the error is the parser-style message.
std::expected<Config, std::string> config_from_json(const vesparol_common::json::Json& value);
std::expected<Computer, std::string> computer_from_json(const vesparol_common::json::Json& value);

// ---- workspace secret ----

struct Stored {
    std::string store;                          // "keychain" or "file"
    std::optional<std::string> keychain_error;  // why the keychain refused, when it did
};

std::expected<std::string, std::string> new_secret();
std::string secret_hash(std::string_view secret);
std::expected<Stored, std::string> store_secret(const Place& place, std::string_view workspace,
                                                std::string_view secret);
std::expected<std::string, std::string> read_secret(const Place& place, const Config& config);
void forget_secret(const Place& place, const Config& config);
std::expected<void, std::string> move_secret_to_file(const Place& place, Config& config, std::string_view secret);
std::expected<void, std::string> write_secret_file(const Place& place, std::string_view secret);

// The keychain account of a place's secret: the workspace, one blank, the home folder.
std::string keychain_account(std::string_view workspace, const fs::path& home);

}  // namespace vesparol_helper::config
