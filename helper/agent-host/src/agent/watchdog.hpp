#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The decisions of an adapter's start that need no process: the handshake watchdog's verdict,
// the protocol version of an "initialize" answer and the form of a standard-error line.
namespace vesparol_agent_host::agent {

// The intervals of opening and ending adapters; tests shorten them.
struct ManagerTimings {
    // No standard-error line for this long at a check: the adapter did not answer in time.
    std::chrono::milliseconds quiet_limit{120'000};
    // Past this since launch at a check: the adapter never answered.
    std::chrono::milliseconds total_limit{900'000};
    // SIGTERM to SIGKILL when an adapter is ended.
    std::chrono::milliseconds kill_grace{5'000};
    std::chrono::seconds scratch_age{604'800};
    // Answer limits of the session requests.
    std::chrono::milliseconds authenticate{45'000};
    std::chrono::milliseconds session_new{120'000};
    std::chrono::milliseconds session_close{10'000};
    // How long an opening waits for Grok Build to connect the session's tool servers.
    std::chrono::milliseconds grok_tools{30'000};
    std::chrono::milliseconds session_load{120'000};
    std::chrono::milliseconds session_set_mode{120'000};
    std::chrono::milliseconds steering{120'000};
    // The whole run of the npm query for the newest Claude adapter.
    std::chrono::milliseconds npm_query{30'000};
};

// Standard-error lines are cut to this many bytes before redaction, logging and the tail.
inline constexpr std::size_t kStderrLineBytes = 16 * 1024;
inline constexpr std::string_view kNotInTime = "the agent adapter did not answer in time";
inline constexpr std::string_view kNeverAnswered = "the agent adapter never answered";

enum class WatchVerdict { keep_waiting, quiet_too_long, past_total };

// At a timer's firing: `elapsed` since launch, `stamp_ms` the launch-relative time of the
// last standard-error line (0 before any).
WatchVerdict watchdog_check(std::chrono::milliseconds elapsed, std::uint64_t stamp_ms,
                            std::chrono::milliseconds quiet_limit, std::chrono::milliseconds total_limit);
std::string_view watchdog_failure(WatchVerdict verdict);

// Milliseconds of a duration for the activity stamp.
std::uint64_t stamp_of(std::chrono::steady_clock::duration since_launch);

// "protocolVersion" as a JSON non-negative integer; anything else is 0.
std::uint64_t protocol_version_of(const nlohmann::ordered_json& init);

// One standard-error line as it is logged and kept: cut to `kStderrLineBytes` without
// splitting a character, then redacted.
std::string stderr_line_text(std::string_view raw);

}  // namespace vesparol_agent_host::agent
