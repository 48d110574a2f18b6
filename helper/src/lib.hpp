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

#include "common/encoding.hpp"
#include "common/sha256.hpp"
#include "common/thread.hpp"

// The helper's small process-wide facilities: the managed mark, the per-thread label in
// front of log lines, the UTC clock of log lines, the thread starter that hands the label
// on, the computer's name, and the hexadecimal, SHA-256 and base64 texts of bytes.
namespace vesparol_helper {

// This executable belongs to the tray application's bundle. Only ever set.
inline std::atomic<bool> MANAGED{false};

void set_managed();

// The per-thread label and the thread starter that hands it on live in common.
using vesparol_common::thread::label;
using vesparol_common::thread::label_prefix;
using vesparol_common::thread::set_label;
using vesparol_common::thread::spawn;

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

// The computer's name: the output of the `hostname` program, else COMPUTERNAME, else
// HOSTNAME, else "this computer". Always yields a text.
std::string hostname();

// The hexadecimal, SHA-256 and base64 texts of bytes live in common.
using vesparol_common::encoding::sodium_ready;
inline std::string hex_of(std::span<const unsigned char> bytes) { return vesparol_common::encoding::hex(bytes); }
inline std::string hex_of(std::string_view bytes) { return vesparol_common::encoding::hex(bytes); }
inline std::string sha256_hex(std::string_view bytes) { return vesparol_common::sha256::hex(bytes); }
inline std::string base64_of(std::string_view bytes) { return vesparol_common::encoding::base64(bytes); }

}  // namespace vesparol_helper
