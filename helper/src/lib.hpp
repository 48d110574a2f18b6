#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

// The helper's small process-wide facilities: the managed mark, the per-thread label in
// front of log lines, the UTC clock of log lines, the thread starter that hands the label
// on, the computer's name, and the hexadecimal, SHA-256 and base64 texts of bytes.
namespace vesparol_helper {

// This executable belongs to the tray application's bundle. Only ever set.
inline std::atomic<bool> MANAGED{false};

void set_managed();

// The calling thread's label (empty until set). Every thread has its own.
void set_label(std::string_view label);
std::string label();
// "[label] " when the label is not empty, else "".
std::string label_prefix();

// "HH:MM:SSZ" of the current UTC time. No date.
std::string clock();
// The same for a time given as whole seconds since the Unix epoch; before it reads 00:00:00Z.
std::string clock_at(std::int64_t seconds_since_epoch);

// A log entry as every caller writes it: clock, one blank, label prefix and message.
std::string log_entry(std::string_view message);
std::string log_entry_at(std::int64_t seconds_since_epoch, std::string_view message);

// Writes the line to the log (log::write) and, unless the log has taken over standard
// output, prints it with a line feed on standard output as well.
void log_line(std::string_view line);

namespace detail {
[[noreturn]] void spawn_failed(const std::system_error& error) noexcept;
}

// Starts a thread that takes on the caller's label (as it is at this call) and then runs
// `operation`. Not being able to start a thread is fatal: "failed to spawn thread" and the
// system's error go to standard error and the process aborts.
template <class F>
std::thread spawn(F&& operation) {
    std::string inherited = label();
    try {
        return std::thread([inherited = std::move(inherited), op = std::forward<F>(operation)]() mutable {
            set_label(inherited);
            std::invoke(op);
        });
    } catch (const std::system_error& error) {
        detail::spawn_failed(error);
    }
}

// The computer's name: the output of the `hostname` program, else COMPUTERNAME, else
// HOSTNAME, else "this computer". Always yields a text.
std::string hostname();

// Each byte as two lower-case hexadecimal digits, in order.
std::string hex_of(std::span<const unsigned char> bytes);
std::string hex_of(std::string_view bytes);

// Starts libsodium once for the whole process; false when it cannot start.
bool sodium_ready();
// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Standard base64 with padding ("+/8=").
std::string base64_of(std::string_view bytes);

}  // namespace vesparol_helper
