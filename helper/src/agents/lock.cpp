// The per-workspace hosting lock that keeps two processes of this user from hosting one
// workspace, and the registries through which the threads of this process learn of each
// other's hosting.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "src/agents.hpp"
#include "src/agents/internal.hpp"
#include "src/config.hpp"

namespace vesparol_helper::agents {

namespace fs = std::filesystem;
namespace files = vesparol_common::files;

namespace {

// Signal 0 that fails only for want of permission still finds a process: another user's
// process holding our id is live as far as the lock can tell.
bool lock_holder_exists(std::int32_t pid) {
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;
}

std::uint32_t this_pid() { return static_cast<std::uint32_t>(::getpid()); }

// A missing file, an unreadable one and one that is not a holder record give the same answer as no
// lock, so a damaged file does not keep the workspace from being hosted.
std::optional<Holder> read_lock_file(const fs::path& file) {
    auto content = files::read(file);
    if (!content) return std::nullopt;
    auto read = holder_from_text(*content);
    if (!read) return std::nullopt;
    return *read;
}

// Strips a prefix the error may already carry, since the caller names the file itself: "could not
// write F: disk full" becomes "disk full" when F is this file.
std::string lock_write_reason(const fs::path& file, const std::string& error) {
    std::string prefix = fmt::format("could not write {}: ", files::path_text(file));
    return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

// Each registry is one map behind its own mutex, held for one map operation only.
struct RecheckRegistry {
    std::mutex mutex;
    std::set<std::string, std::less<>> pending;
};
struct HostsRegistry {
    std::mutex mutex;
    std::map<std::string, Hosted, std::less<>> entries;
};
struct RunningRegistry {
    std::mutex mutex;
    std::map<std::string, std::uint32_t, std::less<>> counts;
};

RecheckRegistry& recheck_registry() {
    static RecheckRegistry registry;
    return registry;
}
HostsRegistry& hosts_registry() {
    static HostsRegistry registry;
    return registry;
}
RunningRegistry& running_registry() {
    static RunningRegistry registry;
    return registry;
}

// Callers add up in 64 bits, so the sum does not wrap before it is cut: counts of 4294967295 and
// 10 give 4294967295, not 9.
std::uint32_t clamp_count(std::uint64_t sum) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::optional<std::uint64_t> epoch_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives no time. `holder` then skips the age check, and `take_lock`
    // writes 0 as the time.
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

fs::path shared_dir() {
    if (const char* set = std::getenv("VESPAROL_AGENT_HOST_HOME"); set != nullptr) return fs::path(set);
    fs::path home = config::user_home().value_or(fs::path("."));
    return home / ".vesparol" / "agent-host";
}

// `release_locks` finds the files by this "lock-" prefix, so the two must change together.
fs::path lock_path(const fs::path& folder, std::string_view workspace) {
    return folder / ("lock-" + config::folder_name(workspace));
}

std::optional<Holder> holder(const fs::path& folder, std::string_view workspace, const EpochClock& clock,
                             const Timings& timings) {
    auto read = read_lock_file(lock_path(folder, workspace));
    if (!read) return std::nullopt;
    // An id above 2147483647 turns negative here. Zero and negative ids are refused because `kill`
    // takes them as process groups or as every process, not as one holder.
    auto pid = static_cast<std::int32_t>(read->pid);
    if (pid <= 0) return std::nullopt;
    if (auto now = clock()) {
        // A time in the future counts as age 0 instead of wrapping to a huge number: at 1000, a
        // lock written at 940 is 60 seconds old and one written at 1010 is 0. An age equal to
        // `lock_stale` is already stale.
        std::uint64_t age = *now > read->at ? *now - read->at : 0;
        if (age >= static_cast<std::uint64_t>(timings.lock_stale.count())) return std::nullopt;
    }
    if (!lock_holder_exists(pid)) return std::nullopt;
    return read;
}

// An empty optional means the lock is ours, a Holder names the other process that has it, and an
// error means it could not be written. A live lock of our own is written again, which renews its
// time.
std::expected<std::optional<Holder>, std::string> take_lock(const fs::path& folder, std::string_view workspace,
                                                            std::string_view app, const EpochClock& clock,
                                                            const Timings& timings) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    // Held until the return, so that the check, the write and the read back are one step for other
    // processes that lock the folder the same way.
    FolderLock others(folder);
    if (auto live = holder(folder, workspace, clock, timings); live && live->pid != this_pid()) return live;

    fs::path file = lock_path(folder, workspace);
    Holder ours{std::string(app), this_pid(), clock().value_or(0)};
    if (auto written = files::write_atomic(file, holder_text(ours)); !written)
        return std::unexpected(fmt::format("could not write the hosting lock {}: {}", files::path_text(file),
                                           lock_write_reason(file, written.error())));
    // If the folder could not be locked, another process may have written in between. The read
    // back shows whose record the file has now, and a foreign one is returned as the holder.
    auto back = read_lock_file(file);
    if (!back) return std::unexpected(fmt::format("could not write the hosting lock {}: it does not read back",
                                                  files::path_text(file)));
    if (back->pid != this_pid()) return back;
    return std::nullopt;
}

void release_lock(const fs::path& folder, std::string_view workspace, const EpochClock& clock,
                  const Timings& timings) {
    auto live = holder(folder, workspace, clock, timings);
    if (!live || live->pid != this_pid()) return;
    std::error_code ignored;
    fs::remove(lock_path(folder, workspace), ignored);
}

void release_locks() { release_locks(shared_dir()); }

// Removes this process's locks for whatever workspaces they name. It compares the process id
// alone, without the age check of `holder`, so a lock of ours that has gone stale goes too. A
// folder that cannot be listed ends it quietly.
void release_locks(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = files::path_text(it->path().filename());
        if (!name.starts_with("lock-")) continue;
        auto read = read_lock_file(it->path());
        if (!read || read->pid != this_pid()) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

// ---- registries ----

void recheck(std::string_view workspace) noexcept {
    // The set merges repeated requests: several before the next pass cause one reading of the
    // switch.
    auto& r = recheck_registry();
    std::lock_guard lock(r.mutex);
    r.pending.emplace(workspace);
}

bool rechecking(std::string_view workspace) noexcept {
    auto& r = recheck_registry();
    std::lock_guard lock(r.mutex);
    return r.pending.find(workspace) != r.pending.end();
}

bool take_recheck(std::string_view workspace) noexcept {
    auto& r = recheck_registry();
    std::lock_guard lock(r.mutex);
    auto it = r.pending.find(workspace);
    if (it == r.pending.end()) return false;
    r.pending.erase(it);
    return true;
}

void hosting(std::string_view workspace, Hosted hosted) noexcept {
    Hosted earlier;
    {
        auto& r = hosts_registry();
        std::lock_guard lock(r.mutex);
        auto& slot = r.entries[std::string(workspace)];
        earlier = std::exchange(slot, std::move(hosted));
    }
    // The earlier handles go outside the lock: their end may take a while.
}

void not_hosting(std::string_view workspace) noexcept {
    Hosted earlier;
    {
        auto& r = hosts_registry();
        std::lock_guard lock(r.mutex);
        auto it = r.entries.find(workspace);
        if (it == r.entries.end()) return;
        earlier = std::move(it->second);
        r.entries.erase(it);
    }
}

// Returns a copy, so the caller goes through it without holding the mutex, and a later
// `not_hosting` does not remove entries from it.
std::map<std::string, Hosted> hosted() noexcept {
    auto& r = hosts_registry();
    std::lock_guard lock(r.mutex);
    return {r.entries.begin(), r.entries.end()};
}

void set_running(std::string_view workspace, std::uint32_t count) noexcept {
    auto& r = running_registry();
    std::lock_guard lock(r.mutex);
    r.counts[std::string(workspace)] = count;
}

std::uint32_t tasks_running() noexcept {
    auto& r = running_registry();
    std::lock_guard lock(r.mutex);
    std::uint64_t sum = 0;
    for (const auto& [workspace, count] : r.counts) sum += count;
    return clamp_count(sum);
}

std::uint32_t running_elsewhere(std::string_view workspace) noexcept {
    auto& r = running_registry();
    std::lock_guard lock(r.mutex);
    std::uint64_t sum = 0;
    for (const auto& [address, count] : r.counts)
        if (address != workspace) sum += count;
    return clamp_count(sum);
}

}  // namespace vesparol_helper::agents
