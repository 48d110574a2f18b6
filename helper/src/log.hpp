#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// The helper's log file `helper.log` in the home folder, with one earlier generation kept
// as `helper.log.1`. The log never reports its own failures: an open that fails leaves the
// process without a log, a write that fails loses its line.
//
// One process-wide mutex guards the open log. Everything done under it is noexcept, so a
// failure inside the locked section ends the process rather than leaving the log half
// updated: there is no "broken lock" state to observe afterwards.
namespace vesparol_helper::log {

// A log whose size reaches this many bytes is rotated.
inline constexpr std::uint64_t SIZE_LIMIT = 8ull * 1024 * 1024;

inline constexpr const char* FILE_NAME = "helper.log";
inline constexpr const char* ROTATED_FILE_NAME = "helper.log.1";

// Standard output and standard error have been pointed at the log file. Only ever set.
inline std::atomic<bool> OWNS_STDOUT{false};

class Log {
public:
    // Opens `helper.log` in `home` for appending, creating it (0644 before the umask);
    // absent when it cannot be opened. With `take_over`, descriptors 1 and 2 are pointed at
    // the file and OWNS_STDOUT is set. A file already at the limit is rotated at once.
    // The process-wide log uses SIZE_LIMIT; other limits are for tests.
    static std::optional<Log> open(const std::filesystem::path& home, bool take_over,
                                   std::uint64_t limit = SIZE_LIMIT) noexcept;

    Log(Log&& other) noexcept;
    Log& operator=(Log&& other) noexcept;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log();

    // Appends the line and a line feed in a single write(2), so lines of several processes
    // appending to one file never mix; rotates once the size reaches the limit.
    void write(std::string_view line) noexcept;
    // Moves the file aside to helper.log.1 and starts a new one, or, when it cannot be
    // moved, empties it in place; then writes a note saying which happened.
    void rotate() noexcept;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    // Bytes the file is taken to hold: its length when opened plus every line written
    // since, reset by rotation.
    std::uint64_t size() const { return size_; }
    bool owns_stdio() const { return owns_stdio_; }
    std::uint64_t limit() const { return limit_; }

private:
    Log(std::filesystem::path path, int fd, std::uint64_t size, bool owns_stdio, std::uint64_t limit)
        : path_(std::move(path)), fd_(fd), size_(size), owns_stdio_(owns_stdio), limit_(limit) {}

    bool append(std::string_view line) noexcept;

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool owns_stdio_ = false;
    std::uint64_t limit_ = SIZE_LIMIT;
};

// Opens the process's log once (LOG); later calls change nothing, whatever their flag.
void open(const std::filesystem::path& home, bool take_over) noexcept;

// Appends the line to the process's log; does nothing while no log is open.
void write(std::string_view line) noexcept;

}  // namespace vesparol_helper::log
