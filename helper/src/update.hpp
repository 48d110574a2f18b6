#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// Self-update: which offered release is wanted, what the person is shown about updates,
// the verified download and the swap of the application bundle, and the restart into the
// new version. Every operation blocks its caller; the process-wide state below is shared
// by the job runner's threads, the tray's threads and the command line.
namespace vesparol_helper::update {

namespace fs = std::filesystem;
using vesparol_common::json::Json;

// What this build trusts: the release key (a build setting, never read from a file or the
// environment) and, for tests alone, plain http to a loopback host.
struct Trust {
    // A minisign public key in its text form; its last non-empty line is the key.
    std::string public_key;
    bool loopback_http = false;

    // The key this program was built with; https only.
    static const Trust& built_in();
};

// One release a workspace offers.
struct Release {
    std::string version;  // exactly as the workspace wrote it
    std::string kind;     // the kind asked for: "app" or "binary"
    std::string url;      // the release file; its signature is at url + ".minisig"
    std::string sha256;   // 64 lower-case hexadecimal digits

    // Reads the answer's "update" member for the kind asked for. Nothing on offer, or an
    // offer that breaks any rule (no text version, a url that is not https, a digest that
    // is not 64 hexadecimal digits, another kind), gives nullopt.
    static std::optional<Release> from(const Json& answer, std::string_view kind,
                                       const Trust& trust = Trust::built_in());

    bool operator==(const Release&) const = default;
};

// Whether `candidate` is a newer version than `current`. Versions compare by their first
// four numbers ("v1.2" equals "1.2", "0.2" is older than "0.2.0", build metadata after "+"
// is ignored); with equal numbers a pre-release ("1.2.3-beta.4") is older than its release,
// and pre-releases compare by their dot-separated identifiers.
bool newer(std::string_view current, std::string_view candidate);

// Whether the running program should install `version`: newer than this program, than
// what this process already put in place, and than the bundle now on disk.
bool wanted(const fs::path& executable, std::string_view version);

// The application bundle (".app" folder) that holds `path` as Contents/MacOS/<file>.
std::optional<fs::path> app_of(const fs::path& path);
// The bundle's CFBundleShortVersionString from its Contents/Info.plist.
std::optional<std::string> app_version(const fs::path& bundle);
// What the code signature of `path` shows behind `prefix` ("TeamIdentifier="), as codesign
// reports it; none when codesign cannot run, the line is missing, empty or "not set".
std::optional<std::string> signature_line(const fs::path& path, std::string_view prefix);

// What an update replaces: the application bundle that holds the running executable.
struct Target {
    fs::path app;

    // The kind word asked for: "app".
    std::string kind() const { return "app"; }

    // None for a program outside a bundle, a bundle on another volume or translocated, and
    // a bundle that no team signed (always the case where there is no codesign).
    static std::optional<Target> of(const fs::path& executable);
    // The folder this account may not write (the bundle's folder), when it may not write
    // the folder or the bundle.
    std::optional<fs::path> blocked_in() const;
    // Downloads and verifies the release and swaps it in for the bundle. On success the
    // bundle's path holds the new version and `placed()` gives its version; on failure
    // the text says why and the running version stays. Either way no staging folder of
    // this install is left.
    std::expected<void, std::string> install(const Release& release, const Trust& trust = Trust::built_in()) const;

    bool operator==(const Target&) const = default;
};

// ---- process-wide state ----

// Records the version the running bundle had when the process started, once.
void remember_start(const fs::path& executable);
// The version this process put in place; empty until it installed one.
std::string placed();

// ---- the note file "update.json" in the home folder ----

inline constexpr const char* NOTE_FILE = "update.json";

// The note as JSON; missing, unreadable or unparsable reads as an empty object.
Json read_note(const fs::path& home);
void say_blocked(const fs::path& home, std::string_view version, const fs::path& folder);
void say_checked(const fs::path& home);
void clear_blocked(const fs::path& home);

// ---- the person's check ----

// True when this call started a check; false while one is under way.
bool begin_check();
void end_check(std::string_view shown);
void say_failed(std::string_view text);
void say_restart_asked();

// The update object of the tray window and menu. `work_running` is whether a job or an
// agent task runs now (the job runner's busy test), which holds a restart the person asked.
Json for_window(const fs::path& home, const fs::path& executable, bool work_running);

// ---- download, verification and install ----

inline constexpr const char* STAGING_FOLDER = ".vesparol-helper-update";
inline constexpr std::uint64_t RELEASE_LIMIT = 209715200;   // 200 MiB, that many is fine
inline constexpr std::uint64_t SIGNATURE_LIMIT = 4096;
inline constexpr std::uint64_t UNPACKED_LIMIT = 1073741824;  // 1 GiB as the zip lists it
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{600};
// A staging folder at least this old outlived its install and is reused.
inline constexpr std::chrono::seconds STAGING_STALE_AFTER{1800};

// GETs the address with the updater's user agent and time-out; more than `limit` bytes is
// refused with "{} is larger than it can be".
std::expected<std::string, std::string> download(const std::string& url, std::uint64_t limit);
// The release file, its digest, signature (by the trusted key) and trusted comment checked.
std::expected<std::string, std::string> fetch(const Release& release, const Trust& trust = Trust::built_in());
// "cannot write to {} ({}): install the update the way the helper was installed".
std::string writable(const fs::path& folder, std::string_view error);
// Removes "<executable>.old" beside the executable, if there is one. Never fails.
void tidy(const fs::path& executable);

// ---- restart and relaunch ----

// Whether a restart would start a newer version: this process placed one, or the bundle
// on disk is newer than the one the process started as.
bool due(const fs::path& executable);
// The version of the bundle on disk, when newer than the one this process started as.
std::optional<std::string> replaced(const fs::path& executable);
// Under a service (VESPAROL_HELPER_SERVICE present, whatever its value) returns 75 for
// the service manager to start the new version. Otherwise replaces the process with the
// executable, same arguments and environment; returns 1 only when that failed.
int restart(const fs::path& executable);
// Starts a detached shell that waits for this process to end and then opens the bundle
// again (with `argument` for the new instance, in the background, when given). The caller
// then ends the process.
std::expected<void, std::string> relaunch(const fs::path& bundle, const std::optional<std::string>& argument);
// The opener's arguments. With `pass_env` (macOS) every VESPAROL_ variable of `environment`
// ("NAME=value" entries) goes as "--env" pairs; on Linux the shell's environment is
// inherited instead and none are passed.
std::vector<std::string> open_arguments(const fs::path& bundle, const std::optional<std::string>& argument,
                                        bool pass_env, const std::vector<std::string>& environment);

// Tests only: forgets the process-wide state (start version, placed version, the
// person's check and whether updates can run here), as a fresh process has it.
void reset_for_tests();

}  // namespace vesparol_helper::update
