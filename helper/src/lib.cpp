/*
 * Builds the clock-and-label prefix of log lines, hands finished lines to the log and standard
 * output, and finds a name for the computer. The current-time functions differ from their `_at`
 * counterparts only in reading the system clock themselves.
 */
#include "src/lib.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/proc.hpp"
#include "common/text.hpp"
#include "src/log.hpp"

namespace vesparol_helper {

void set_managed() { MANAGED.store(true); }

std::string clock_at(std::int64_t seconds_since_epoch) {
    // Clamping comes first because `%` on a negative count would give negative parts. For 90061
    // the parts are 25 % 24 = 1, 1501 % 60 = 1 and 1, so the result is 01:01:01Z.
    std::int64_t s = seconds_since_epoch < 0 ? 0 : seconds_since_epoch;
    return fmt::format("{:02}:{:02}:{:02}Z", (s / 3600) % 24, (s / 60) % 60, s % 60);
}

std::string clock() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return clock_at(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string log_entry_at(std::int64_t seconds_since_epoch, std::string_view message) {
    return fmt::format("{} {}{}", clock_at(seconds_since_epoch), label_prefix(), message);
}

std::string log_entry(std::string_view message) { return fmt::format("{} {}{}", clock(), label_prefix(), message); }

void log_line(std::string_view line) {
    log::write(line);
    // Once standard output points at the log file, printing as well would put the line there
    // twice.
    if (!log::OWNS_STDOUT.load()) {
        std::string text = fmt::format("{}\n", line);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}


namespace {

// An environment value that is set and valid UTF-8, taken as it is.
std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !vesparol_common::text::valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string hostname() {
    vesparol_common::proc::Command command{.program = "hostname"};
    command.capture_stderr = false;
    if (auto ran = vesparol_common::proc::run(command)) {
        // Output that is empty after trimming counts as no answer, and the environment is asked
        // next.
        std::string name = vesparol_common::text::trim(vesparol_common::text::lossy_utf8(ran->out));
        if (!name.empty()) return name;
    }
    if (auto name = unicode_env("COMPUTERNAME")) return *name;
    if (auto name = unicode_env("HOSTNAME")) return *name;
    return "this computer";
}

}  // namespace vesparol_helper
