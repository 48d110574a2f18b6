#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "common/proc_stream.hpp"

// What the installers of the agent host (the private Node.js runtime, the npm adapters and
// the Antigravity server) share: where they download from and which digests they trust, their
// intervals, the cross-process lock beside each install target, and the small file steps of
// every install (markers, clearing superseded folders).
namespace vesparol_agent_host::agent::install {

namespace fs = std::filesystem;

// The progress callbacks of the installers: a count so far and the expected total.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

struct Timings {
    // Download progress is reported at most this often.
    std::chrono::milliseconds progress_every{2'000};
    // How often a running npm install is looked at.
    std::chrono::milliseconds npm_look_every{2'000};
    // An npm install whose folder has not grown for longer than this is stopped...
    std::chrono::milliseconds npm_stall_limit{90'000};
    // ...and so is one that has run longer than this in all.
    std::chrono::milliseconds npm_total_limit{1'200'000};
    // Between SIGTERM and SIGKILL when npm is stopped.
    std::chrono::milliseconds npm_kill_grace{2'000};
    // Downloads: connecting, and the least speed held over a window before a transfer counts
    // as broken off.
    std::chrono::milliseconds connect_timeout{30'000};
    std::uint64_t low_speed_bytes_per_second = 1024;
    std::chrono::milliseconds low_speed_window{60'000};
    // The whole fetch of the Node.js release's checksum list.
    std::chrono::milliseconds checksum_list_timeout{60'000};
};

// A Node.js release build for one computer.
struct NodeBuild {
    std::string os;
    std::string arch;
    std::string name;  // "darwin-x64"
    std::uint64_t archive_bytes = 0;
};

// An Antigravity server build for one computer.
struct AgyBuild {
    std::string os;
    std::string arch;
    std::string os_part;  // the address's folder: "macos"
    std::string name;     // "darwin-x86_64"
};

// Where the installers download from, what they trust, and how long they wait. Whoever builds
// the agent host makes one (`standard()`) and hands it to the installers; tests make theirs
// with loopback addresses, their fixtures' digests and short intervals.
struct InstallSources {
    // The running computer as the platform names it: "macos" or "linux", "x86_64".
    std::string os;
    std::string arch;
    // The Node.js project's release folder: "https://nodejs.org/dist".
    std::string node_dist;
    // The Antigravity vendor's download host, before "/agy-extensions/releases".
    std::string agy_host;
    std::vector<NodeBuild> node_builds;
    std::vector<AgyBuild> agy_builds;
    // Digests (64 hexadecimal digits) the Node.js archive of a build name must also match,
    // beyond the release's published checksum list.
    std::map<std::string, std::string> node_pins;
    // The digest of the pinned Antigravity server archive; none refuses the install.
    std::optional<std::string> agy_sha256;
    Timings timings{};
    // Where the installers' log lines go: the agent host's log (`log_line`).
    std::function<void(std::string_view)> log;

    // This build's values: the running computer, the release sites and the digests set when
    // the program was built, macOS x86-64 for both and Linux x86-64 for Node.js.
    static InstallSources standard();

    const NodeBuild* node_build() const;
    const AgyBuild* agy_build() const;
};

// Parses "build:digest,build:digest" as the build setting writes the pins.
std::map<std::string, std::string> parse_pins(std::string_view text);

// An exclusive lock on a file beside an install target, held until the object goes away,
// so that two processes never install the same thing at once. Taking it blocks while
// another process holds it: callers take it on the blocking pool.
class FileLock {
public:
    // The lock file is `folder`/".{name}.lock"; `folder` must exist. The error is
    // "could not lock {path}: {reason}".
    static std::expected<FileLock, std::string> acquire(const fs::path& folder, std::string_view name);

private:
    explicit FileLock(vesparol_common::proc_stream::UniqueFd fd) : fd_(std::move(fd)) {}
    vesparol_common::proc_stream::UniqueFd fd_;
};

// One install target held: the in-process lock of its key, then the lock file beside it.
// Members are released in reverse order, the file first.
struct TargetLock {
    std::shared_ptr<rt::AsyncMutex> mutex;
    rt::AsyncMutex::Guard guard;
    FileLock file;
};

// Waits until this process holds the target `folder`/`name`: first in the process (in
// arrival order, without holding a thread), then across processes (on the blocking pool).
// `folder` must exist. The error is the lock file's.
rt::Task<std::expected<TargetLock, std::string>> lock_target(rt::Runtime& runtime, fs::path folder,
                                                                        std::string name);

// A regular file, links followed.
bool is_file(const fs::path& path);

// The marker ".installed" in `folder`, written atomically with `content`.
fs::path marker(const fs::path& folder);
std::expected<void, std::string> write_marker(const fs::path& folder, std::string_view content);

// Removes, with everything in them, the folders directly in `root` other than `keep` that
// `superseded` accepts by name; files stay and failures are ignored.
void remove_superseded(const fs::path& root, const fs::path& keep,
                       const std::function<bool(const std::string&)>& superseded);

// The message of an exception that ended a blocking task.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace vesparol_agent_host::agent::install
