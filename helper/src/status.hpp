#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

// A place's "status.json": what the helper process running that place is doing, and how
// helper processes (tray, service, a terminal `run`) tell whose place it is.
namespace vesparol_helper::status {

namespace fs = std::filesystem;
using vesparol_common::json::Json;

struct Job {
    std::string id;
    std::string title;
    std::string status;  // "running", "done" or "failed"
    std::string asked_by;
    std::uint64_t at = 0;  // seconds since the epoch: start, then end
    std::string error;     // left out of the file when empty

    bool operator==(const Job&) const = default;
};

struct StatusApp {
    std::string id;
    std::string name;
    std::string path;
    std::string source;  // "found", "workspace" or "added"
    std::string icon;    // left out of the file when empty

    bool operator==(const StatusApp&) const = default;
};

// What the computer offers the place, as the file records it: the shown applications'
// names, every detected application, the script actions' names and the storage roots seen.
// The job runner converts its offer to this.
struct Offered {
    std::vector<std::string> apps;
    std::vector<StatusApp> app_list;
    std::vector<std::string> actions;
    std::vector<std::string> roots;

    bool operator==(const Offered&) const = default;
};

struct AgentsStatus {
    std::string state;  // "running", "waiting" or "off"
    std::string reason;
    std::string message;
    std::uint32_t tasks = 0;
    std::string device;

    bool operator==(const AgentsStatus&) const = default;
};

struct Status {
    std::string state;
    std::string name;
    std::string mode;
    std::string workspace;
    std::string version;
    std::vector<std::string> apps;
    std::vector<StatusApp> app_list;
    std::vector<std::string> actions;
    std::vector<std::string> roots;
    std::vector<Job> jobs;  // newest first
    std::string message;
    std::optional<AgentsStatus> agents;
    std::uint32_t pid = 0;
    std::uint64_t updated = 0;

    // Whether the writer still runs the place: a live state ("online", "offline",
    // "starting") written less than 46 seconds before `now` (seconds since the epoch).
    // A record from the future counts as just written.
    bool live(std::uint64_t now) const;
    bool live() const;

    bool operator==(const Status&) const = default;
};

// The wall clock in whole seconds since the epoch; 0 when it reads before the epoch.
std::uint64_t now_seconds();

// The serialised form shared by the file and the window: keys in file order, `agents`,
// a job's `error` and an application's `icon` left out when absent or empty.
Json to_json(const Status& status);
// Strict: every required key present with its exact type and width, unknown keys
// skipped; anything else gives nullopt.
std::optional<Status> from_json(const Json& value);

// The folder's "status.json"; nullopt when missing or unreadable in any way.
std::optional<Status> read(const fs::path& folder);
// The folder's record when another live helper process keeps the place: written by
// another process that still runs, and live at `now`; nullopt otherwise. A helper that
// crashed leaves a live-looking record behind, which does not count.
std::optional<Status> held_elsewhere(const fs::path& folder, std::uint64_t now = now_seconds());

// The lock file in a place's folder. The process that runs a place holds an advisory lock
// (flock) on it for as long as its loop runs; the system drops the lock with the process
// however it ends, so a crashed helper never keeps a place.
inline constexpr const char* kLockFileName = "run.lock";

struct LockRefusal {
    bool held = false;        // another process holds the lock; else taking it failed
    std::uint32_t holder = 0;  // the holder's process id, when it could be read
    std::string text;          // why taking it failed
};

class PlaceLock {
public:
    // Takes the place's lock without waiting, creating the lock file (never the folder),
    // and writes this process's id into it.
    static std::expected<PlaceLock, LockRefusal> take(const fs::path& folder);
    PlaceLock(PlaceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PlaceLock& operator=(PlaceLock&&) = delete;
    PlaceLock(const PlaceLock&) = delete;
    ~PlaceLock();

private:
    explicit PlaceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Whether another open of the place's lock file holds its lock right now.
bool locked_elsewhere(const fs::path& folder);
// Writes the record pretty-printed through a temporary name of its own and renames it
// into place; true when the new file is in place. With `make_folder` false, a folder that
// is gone (the place was unpaired) stays gone and nothing is written.
bool save(const fs::path& folder, const Status& status, bool make_folder = true);
// Turns the folder's file "stopped" (updated now) when this process wrote it.
void mark_stopped(const fs::path& folder);
// mark_stopped for every place of the home folder.
void mark_all_stopped(const fs::path& home);

// An edit of the record, applied under the reporter's record lock.
using Change = std::function<void(Status&)>;

// The changes the job runner and agent hosting hand to Reporter::update.
namespace change {
// "online", empty message, then the offer's lists.
Change online_with_offer(Offered offer);
// The offer's lists only; state and message stay.
Change offer(Offered offer);
// `name` and `mode` from the workspace's record of this helper; each the empty text
// unless the record holds a text there.
Change name_and_mode(const Json& helper);
Change name(std::string name);
// Hosting does not run: "off" or "held".
Change agents_waiting(std::string reason, std::string device);
Change agents_without_tools(std::string device);
Change agents_running(std::uint32_t tasks, std::string device);
Change agents_error(std::string failure, std::string device);
}  // namespace change

struct Timings {
    // An idle place's file is rewritten at most this often.
    std::chrono::steady_clock::duration touch_every = std::chrono::seconds(15);
};

// The reporter's clocks; tests replace them to step time by hand.
struct Clocks {
    std::function<std::uint64_t()> wall = now_seconds;
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// Keeps one place's "status.json" true while this process runs the place. Shared by the
// place loop, its watcher, its job threads and agent hosting (hold it in a shared_ptr).
//
// Never takes over a file that another live process keeps, and once the stop flag is up
// writes nothing but "stopped" records. Writes are serialised by one write lock held
// from the copy of the record to the rename, so the file always ends with the newest
// copy and no two writes of this process meet on one temporary file.
class Reporter {
public:
    // Sets `pid` to this process and `version` to this helper's, then writes once,
    // whatever that write does.
    Reporter(fs::path folder, Status initial, std::shared_ptr<const std::atomic<bool>> stop = nullptr,
             Timings timings = {}, Clocks clocks = {});
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    const fs::path& folder() const { return folder_; }

    // Writes when the last successful write is `touch_every` old or older.
    void touch() noexcept;
    void write() noexcept;
    void update(const Change& change) noexcept;
    Status snapshot() const noexcept;
    // A "running" row first; at most 20 rows stay.
    void job_started(std::string_view id, std::string_view title, std::string_view asked_by) noexcept;
    // Marks the newest row with the id "done" (no error) or "failed"; writes either way.
    void job_ended(std::string_view id, std::optional<std::string_view> error) noexcept;
    void set_state(std::string_view state, std::string_view message) noexcept;

private:
    fs::path folder_;
    std::shared_ptr<const std::atomic<bool>> stop_;
    Timings timings_;
    Clocks clocks_;
    std::uint32_t pid_;

    mutable std::mutex record_lock_;
    Status status_;

    std::mutex last_write_lock_;
    std::chrono::steady_clock::time_point last_write_;

    std::mutex write_lock_;
};

}  // namespace vesparol_helper::status
