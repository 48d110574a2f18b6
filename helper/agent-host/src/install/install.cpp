/*
 * Describes where installer archives come from and which builds fit the running computer, and
 * gives installers the locking, marker and clean-up steps they share. The source description is
 * filled from build-time values, and a lookup by system and architecture then picks the matching
 * build. Locking a target has two layers: a mutex shared through a process-wide map, then a lock
 * file next to the target that other processes respect too. Filesystem failures come back as text
 * or are deliberately passed over, depending on whether the caller could act on them.
 */
#include "agent-host/src/install/install.hpp"

#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include "agent-host/src/lib.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::install {

namespace files = vesparol_common::files;
namespace text = vesparol_common::text;
using vesparol_common::proc_stream::UniqueFd;

namespace {

// The computer this program was built for, named as the platform reports it.
#if defined(__APPLE__)
constexpr std::string_view kRunningOs = "macos";
#else
constexpr std::string_view kRunningOs = "linux";
#endif
#if defined(__x86_64__)
constexpr std::string_view kRunningArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kRunningArch = "aarch64";
#else
constexpr std::string_view kRunningArch = "unknown";
#endif

#ifndef VESPAROL_NODE_DIST_URL
#define VESPAROL_NODE_DIST_URL "https://nodejs.org/dist"
#endif
#ifndef VESPAROL_NODE_SHA256_PINS
#define VESPAROL_NODE_SHA256_PINS ""
#endif
#ifndef VESPAROL_AGY_DOWNLOAD_HOST
#define VESPAROL_AGY_DOWNLOAD_HOST ""
#endif
#ifndef VESPAROL_AGY_SHA256
#define VESPAROL_AGY_SHA256 ""
#endif

// 51 MiB, the size of the runtime archive that progress is measured against.
constexpr std::uint64_t kNodeArchiveBytes = 0x3300000;

// The in-process locks of the targets being installed or waited for, by target path.
std::mutex targets_mutex;
// Weak pointers leave ownership with the callers, so a mutex lives only as long as someone holds
// or waits for it.
std::map<std::string, std::weak_ptr<rt::AsyncMutex>> targets;

std::shared_ptr<rt::AsyncMutex> target_mutex(const std::string& key) {
    std::lock_guard lock(targets_mutex);
    // Entries nobody uses any more are dropped on every call, which keeps the map from growing
    // with each path ever locked.
    std::erase_if(targets, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = targets[key];
    // Looking up and creating happen under one hold of `targets_mutex`; otherwise two callers
    // could each make a mutex for the same key and both go ahead.
    auto mutex = slot.lock();
    if (!mutex) {
        mutex = std::make_shared<rt::AsyncMutex>();
        slot = mutex;
    }
    return mutex;
}

}  // namespace

InstallSources InstallSources::standard() {
    InstallSources s;
    s.os = kRunningOs;
    s.arch = kRunningArch;
    s.node_dist = VESPAROL_NODE_DIST_URL;
    s.agy_host = VESPAROL_AGY_DOWNLOAD_HOST;
    s.node_builds = {{"macos", "x86_64", "darwin-x64", kNodeArchiveBytes},
                     {"linux", "x86_64", "linux-x64", kNodeArchiveBytes}};
    s.agy_builds = {{"macos", "x86_64", "macos", "darwin-x86_64"}};
    s.node_pins = parse_pins(VESPAROL_NODE_SHA256_PINS);
    if (std::string_view digest = VESPAROL_AGY_SHA256; !digest.empty()) s.agy_sha256 = std::string(digest);
    s.log = [](std::string_view line) { vesparol_agent_host::log_line(line); };
    return s;
}

// The pointer leads into `node_builds`, so it must not outlive these sources or a change to that
// list. Null means no build fits: with the standard list, "linux" on "aarch64" finds none.
const NodeBuild* InstallSources::node_build() const {
    for (const auto& b : node_builds)
        if (b.os == os && b.arch == arch) return &b;
    return nullptr;
}

const AgyBuild* InstallSources::agy_build() const {
    for (const auto& b : agy_builds)
        if (b.os == os && b.arch == arch) return &b;
    return nullptr;
}

// Reads comma-separated "build:digest" items: "linux-x64: AB12,junk" gives one entry, "linux-x64"
// to "ab12". Items without a colon or with an empty half are skipped, the build name keeps its
// case, and the last of two equal names wins.
std::map<std::string, std::string> parse_pins(std::string_view pins) {
    std::map<std::string, std::string> out;
    for (auto item : text::split(pins, ',')) {
        auto colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        std::string build = text::trim(item.substr(0, colon));
        std::string digest = text::to_lower_ascii(text::trim(item.substr(colon + 1)));
        if (!build.empty() && !digest.empty()) out[build] = digest;
    }
    return out;
}

// Opens or creates ".{name}.lock" in `folder`, which must already exist, and blocks until the lock
// is free. A symbolic link in the lock file's place makes the open fail.
std::expected<FileLock, std::string> FileLock::acquire(const fs::path& folder, std::string_view name) {
    fs::path path = folder / fmt::format(".{}.lock", name);
    auto fail = [&](int err) {
        return std::unexpected(fmt::format("could not lock {}: {}", files::path_text(path), files::error_text(err)));
    };
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return fail(errno);
    // A signal can interrupt the wait, which is no failure, so only other errors end it.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(errno);
    }
    return FileLock(std::move(fd));
}

// The mutex comes first so that tasks of this process wait without each occupying a blocking
// thread in `flock`, which also conflicts between separate opens within one process. The returned
// lock carries the mutex itself, keeping its map entry alive for later callers.
rt::Task<std::expected<TargetLock, std::string>> lock_target(rt::Runtime& runtime, fs::path folder,
                                                                        std::string name) {
    auto mutex = target_mutex((folder / name).native());
    auto locking = mutex->lock();
    auto guard = co_await std::move(locking);
    auto taking = runtime.blocking([folder, name] { return FileLock::acquire(folder, name); });
    auto file = co_await std::move(taking);
    if (!file) co_return std::unexpected(file.error());
    co_return TargetLock{std::move(mutex), std::move(guard), std::move(*file)};
}

// Follows links, so a link to a regular file counts; a path that cannot be examined gives false.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

fs::path marker(const fs::path& folder) { return folder / ".installed"; }

std::expected<void, std::string> write_marker(const fs::path& folder, std::string_view content) {
    return files::write_atomic(marker(folder), content);
}

// Only real folders directly below `root` are considered, since `symlink_status` does not follow
// links. `keep` is compared by its last name alone. Candidates are gathered first so that nothing
// is deleted while the listing is still being read.
void remove_superseded(const fs::path& root, const fs::path& keep,
                       const std::function<bool(const std::string&)>& superseded) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code status_ec;
        if (it->symlink_status(status_ec).type() != fs::file_type::directory || status_ec) continue;
        if (it->path().filename() == keep.filename()) continue;
        if (superseded(it->path().filename().native())) doomed.push_back(it->path());
    }
    // Removal is best effort: a folder that cannot be deleted does not stop the others.
    for (const auto& folder : doomed) fs::remove_all(folder, ec);
}

// `failure` must not be null, as rethrowing a null pointer is undefined. Rethrowing is how the
// stored exception's type becomes visible to the handlers.
std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace vesparol_agent_host::agent::install
