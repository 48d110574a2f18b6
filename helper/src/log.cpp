#include "src/log.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "src/lib.hpp"

namespace vesparol_helper::log {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
static_assert(SIZE_LIMIT % kMiB == 0, "the rotation note names the limit in whole MiB");

int open_append(const std::filesystem::path& path) noexcept {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, vesparol_common::files::kFileMode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Points standard output and standard error at `fd`. What stdio still buffers belongs to
// the earlier destination, so it goes out first; line buffering afterwards keeps printed
// lines in step with the log's own.
void take_over_stdio(int fd) noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

// Writes all of `data` with as few write(2) calls as the system allows: one, unless the
// file system takes only part of it.
bool write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Empties the file at `path` without creating it. When no descriptor is left to open it
// with, our own handle serves, provided it still is that file.
bool empty_in_place(const std::filesystem::path& path, int fd) noexcept {
    int emptied;
    do emptied = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    while (emptied < 0 && errno == EINTR);
    if (emptied >= 0) {
        ::close(emptied);
        return true;
    }
    if (errno != EMFILE && errno != ENFILE) return false;
    struct stat at_path {}, ours {};
    return ::stat(path.c_str(), &at_path) == 0 && ::fstat(fd, &ours) == 0 && at_path.st_dev == ours.st_dev &&
           at_path.st_ino == ours.st_ino && ::ftruncate(fd, 0) == 0;
}

struct Slot {
    std::mutex mutex;
    Log log;
};

// Filled at most once and never emptied: the open log lives as long as the process.
std::atomic<Slot*> LOG{nullptr};

}  // namespace

std::optional<Log> Log::open(const std::filesystem::path& home, bool take_over, std::uint64_t limit) noexcept {
    std::filesystem::path path = home / FILE_NAME;
    int fd = open_append(path);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    if (take_over) {
        take_over_stdio(fd);
        OWNS_STDOUT.store(true);
    }
    Log log(std::move(path), fd, size, take_over, limit);
    if (log.size_ >= log.limit_) log.rotate();
    return log;
}

Log::Log(Log&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      owns_stdio_(other.owns_stdio_),
      limit_(other.limit_) {}

Log& Log::operator=(Log&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        owns_stdio_ = other.owns_stdio_;
        limit_ = other.limit_;
    }
    return *this;
}

Log::~Log() {
    if (fd_ >= 0) ::close(fd_);
}

bool Log::append(std::string_view line) noexcept {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    if (!write_all(fd_, buffer)) return false;
    size_ += buffer.size();
    return true;
}

void Log::write(std::string_view line) noexcept {
    append(line);
    if (size_ >= limit_) rotate();
}

void Log::rotate() noexcept {
    std::filesystem::path rotated = path_.parent_path() / ROTATED_FILE_NAME;
    // Where the lines written so far ended up, which is what the note must say.
    enum class Outcome { Kept, Emptied, Untouched } outcome = Outcome::Untouched;

    bool moved = ::rename(path_.c_str(), rotated.c_str()) == 0;
    int fresh = moved ? open_append(path_) : -1;
    if (fresh >= 0) {
        ::close(fd_);
        fd_ = fresh;
        if (owns_stdio_) take_over_stdio(fd_);
        outcome = Outcome::Kept;
    } else {
        // Our handle still writes to the old file. If it was moved but no new file could
        // be started, it goes back so that new lines keep landing in helper.log.
        bool stranded = moved && ::rename(rotated.c_str(), path_.c_str()) != 0;
        if (stranded) {
            outcome = Outcome::Kept;  // the lines before are in helper.log.1, where we still write
        } else {
            if (empty_in_place(path_, fd_)) outcome = Outcome::Emptied;
        }
    }
    size_ = 0;

    // A note that could only be false is not written: when the file was neither moved nor
    // emptied, the earlier lines are simply still above.
    if (outcome == Outcome::Untouched) return;
    std::string note = fmt::format("{} The log reached {} MiB: the lines before this {}.", clock(),
                                   SIZE_LIMIT / kMiB,
                                   outcome == Outcome::Kept ? "are in helper.log.1" : "could not be kept");
    append(note);
}

void open(const std::filesystem::path& home, bool take_over) noexcept {
    if (LOG.load(std::memory_order_acquire) != nullptr) return;
    std::optional<Log> log = Log::open(home, take_over);
    if (!log) return;
    auto* slot = new (std::nothrow) Slot{{}, std::move(*log)};
    if (slot == nullptr) return;
    Slot* expected = nullptr;
    if (!LOG.compare_exchange_strong(expected, slot, std::memory_order_acq_rel)) delete slot;
}

void write(std::string_view line) noexcept {
    Slot* slot = LOG.load(std::memory_order_acquire);
    if (slot == nullptr) return;
    std::lock_guard lock(slot->mutex);
    slot->log.write(line);
}

}  // namespace vesparol_helper::log
