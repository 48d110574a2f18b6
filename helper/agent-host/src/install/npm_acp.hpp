#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/install/install.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/tools/programs.hpp"

// The npm agent adapters of Claude Code and Codex, each installed with npm into a private
// folder per brand and package version below the agent host data folder:
//   acp-adapters/{brand}-{version}/package.json             our fixed 57-byte package file
//   acp-adapters/{brand}-{version}/node_modules/.bin/{command}
//   acp-adapters/{brand}-{version}/.installed               the package argument it came from
// npm runs in a process group of its own and is watched: a folder that stops growing or an
// install that runs too long is stopped.
namespace vesparol_agent_host::agent::npm_acp {

namespace fs = std::filesystem;
using install::Progress;

inline constexpr std::string_view kRootFolder = "acp-adapters";
inline constexpr std::string_view kPackageJson = "{\n  \"name\": \"vesparol-acp-adapters\",\n  \"private\": true\n}\n";
// The walk of an install folder looks at no more entries than this.
inline constexpr std::size_t kTreeEntryLimit = 60'000;
// The tail of npm's standard error that is kept while it runs.
inline constexpr std::size_t kStderrTail = 64 * 1024;

// The version part of a package argument ("name@version"): the text after its last "@", or "latest"
// when there is none. An "@" at the very start is the package's scope, not a version.
std::string version_part(std::string_view spec);

fs::path root_dir(const fs::path& data);
fs::path install_dir(const fs::path& data, std::string_view brand, std::string_view spec);
using install::marker;
// "codex-acp" for "codex", "claude-agent-acp" for every other brand.
std::string_view bin_name(std::string_view brand);
// 123,731,968 bytes for "codex", 255,852,544 otherwise.
std::uint64_t approx_bytes(std::string_view brand);

// The adapter's command when the marker is a file and the command folder holds the command
// (or, failing that, the command followed by ".cmd").
std::optional<fs::path> installed_bin(const fs::path& data, std::string_view brand, std::string_view spec);

// The summed size of the regular files below `folder`; links are not followed, unreadable
// entries are passed over, and the walk stops after kTreeEntryLimit entries.
std::uint64_t tree_bytes(const fs::path& folder);

// npm's arguments for installing `spec` into `folder`.
std::vector<std::string> npm_args(const fs::path& folder, std::string_view spec);

// "npm_failed:" and the last three lines of npm's standard error, last first.
std::string npm_failure(std::string_view stderr_text);

// Asynchronous, for the whole install. Starts from an empty folder, runs `npm` with
// `environment` as its whole environment and watches it: the folder's size is looked at every
// `npm_look_every` and its growth reported through `progress`; an npm whose folder has not
// grown for `npm_stall_limit` ("adapter_download_stalled") or that has run longer than
// `npm_total_limit` ("adapter_download_timeout") is stopped (SIGTERM to its group,
// `npm_kill_grace`, SIGKILL) and its folder removed. On success writes the marker, reports
// once more and removes the brand's other versions. Gives the command's path or a failure
// text. File work runs on the blocking pool.
rt::Task<std::expected<fs::path, std::string>> install_with_npm(rt::Runtime& runtime, fs::path npm, fs::path folder,
                                                                std::string brand, std::string spec,
                                                                std::uint64_t expected_bytes, Progress progress,
                                                                std::vector<std::string> environment,
                                                                install::Timings timings);

// Asynchronous. Gives the installed command at once when there is one. Otherwise finds npm
// with `programs` ("npm_missing" without it), takes the install folder's lock (in and across
// processes; a waiter that finds the adapter installed meanwhile returns it) and runs
// `install_with_npm` with the launch environment of `programs` and the timings of `sources`,
// in a task of its own that holds the lock and runs on when this wait is given up. A failed
// install task gives "the adapter install could not run: {error}".
rt::Task<std::expected<fs::path, std::string>> ensure_installed(
    rt::Runtime& runtime, std::shared_ptr<const install::InstallSources> sources,
    std::shared_ptr<const programs::Lookup> programs, fs::path data, std::string brand, std::string spec,
    Progress progress);

}  // namespace vesparol_agent_host::agent::npm_acp
