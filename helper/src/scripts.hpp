#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

// Script actions: Python functions that a workspace's people put into a place's actions
// folder. This module installs the helper's own Python package (`vesparol`) once in the
// home folder, asks the interpreter which actions the folder declares, tells when the
// folder changed, and runs one action for a job as a child process, relaying its progress,
// log lines, result or error and stopping it when the job is cancelled.
//
// The protocol with the package: discovery runs `python -m vesparol manifest <folder>` and
// reads one JSON object; a run starts `python -m vesparol run <file> <id>`, hands it one JSON
// object on standard input and reads one JSON object per line of standard output.
namespace vesparol_helper::scripts {

namespace fs = std::filesystem;
using vesparol_common::json::Json;

// Variable name to value; started programs get exactly this.
using Env = std::map<std::string, std::string>;

// The map as a started program's environment: one "NAME=value" entry per variable, in name order.
std::vector<std::string> env_lines(const Env& env);

// The progress callback of a job: an optional fraction and a message; false once the
// action must stop.
using Progress = std::function<bool(std::optional<double>, std::string_view)>;

// Writes one finished log entry (clock, label prefix, text).
using LogSink = std::function<void(std::string_view)>;

// Every interval of this module, with its production value; tests shorten them.
struct Timings {
    // A discovery still running after this long is killed; the message names it in whole
    // seconds (rounded up).
    std::chrono::milliseconds discovery_limit{60'000};
    // A run waits this long for a line before it looks at its pending progress and the
    // cancel flag again.
    std::chrono::milliseconds line_wait{200};
    // Progress reaches the job at most this often; the newest pending one wins.
    std::chrono::milliseconds progress_every{1000};
    // A stopped script is looked at this often until it has ended...
    std::chrono::milliseconds stop_poll{100};
    // ...and its group is killed when it has not ended this long after SIGTERM.
    std::chrono::milliseconds kill_after{3000};
    // The output readers of a stopped run look whether they may give up this often.
    std::chrono::milliseconds reader_poll{100};
    // After the script has ended, its error stream is read this long at most: a program it
    // started may hold the stream for as long as it runs, and is not waited for.
    std::chrono::milliseconds error_drain{1000};
};

// What one discovery found.
struct Found {
    // One JSON object per action as the package declared it, without "file": what goes
    // into the manifest.
    std::vector<Json> actions;
    // The package's error objects ({"file", "error"}), as they came.
    std::vector<Json> errors;
    // Action id to (file name inside the actions folder, interpreter name; "" for the default).
    std::map<std::string, std::pair<std::string, std::string>> files;

    // No actions, no files and the single error {"file": "", "error": message}.
    static Found failed(std::string_view message);

    bool operator==(const Found&) const = default;
};

// One ".py" entry of the actions folder, as the fingerprint sees it.
struct FileStamp {
    std::string name;  // read as UTF-8, invalid bytes replaced
    std::uint64_t size = 0;
    std::int64_t seconds = 0;      // modification time since the epoch; 0 and 0 when unknown
    std::uint32_t nanoseconds = 0;

    bool operator==(const FileStamp&) const = default;
};

// The ".py" entries of the actions folder sorted by name; only compared for equality.
using Fingerprint = std::vector<FileStamp>;

// The script actions of one place. Plain data besides the two test seams at the end.
struct Scripts {
    fs::path actions;   // the place's actions folder
    fs::path package;   // the folder that holds the installed package (home / "python")
    std::vector<std::string> python;  // the default interpreter; empty means default_python()
    std::map<std::string, std::vector<std::string>> interpreters;  // named interpreters
    Timings timings{};
    // Where script log lines go; empty means the helper's log (log_line).
    LogSink log{};

    Fingerprint fingerprint() const;
    // Never fails: a failure becomes a Found with one error of an empty file name.
    Found discover(const Env& env) const;
    // The command line of an interpreter (program first); an empty name is the default.
    std::expected<std::vector<std::string>, std::string> command(std::string_view name) const;
    // Runs the job's action ("action") on the calling thread until it answers, fails or is
    // stopped (the cancel flag set, or the progress callback answering false). The job's
    // "run_token" is masked in every line written to the log. A null cancel flag is never set.
    std::expected<Json, std::string> run(const Found& found, const Json& job, const Env& env,
                                         const Progress& progress,
                                         const std::shared_ptr<const std::atomic<bool>>& cancel) const;
};

// One file of the embedded package.
struct PackageFile {
    std::string_view name;
    std::string_view contents;
};

// The package's four files in their fixed order: "__init__.py", "__main__.py",
// "actions.py", "client.py". Built into the program; nothing is read from elsewhere.
std::span<const PackageFile> package_files();

// Writes the package into home / "python" / "vesparol" where a file differs from what this
// helper carries (folders 0755, files 0644, since the folder is on every script's import
// path); answers home / "python".
std::expected<fs::path, std::string> install_sdk(const fs::path& home);

// Puts the package folder first on "PYTHONPATH"; leaves `env` alone when a path holds ":".
void with_sdk(Env& env, const fs::path& package);

// "~" and "~/..." relative to the person's home folder; anything else unchanged.
fs::path expand_home(std::string_view text);

// {"python3"}
std::vector<std::string> default_python();

// Reads a parsed manifest answer: the first declaration of an id wins, the helper's own
// ids ("open", "launch") and entries without an id or file are dropped silently.
Found found_from(const Json& answer);

// Stops every running script: SIGTERM to each group, `kill_after` later SIGKILL to each.
// Returns at once when none runs.
void stop_all(const Timings& timings = {});

// The registration of one running script's process group in the process-wide registry.
class Running {
public:
    explicit Running(std::int32_t group);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    std::int32_t group_;
};

// A copy of the registry, in registration order.
std::vector<std::int32_t> running();

}  // namespace vesparol_helper::scripts
