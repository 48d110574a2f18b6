/*
 * Judges from times alone whether a starting adapter gets more time, and normalises what it
 * reports. The stamp from stamp_of is subtracted from `elapsed` in watchdog_check, so both must
 * count from the same launch.
 */
#include "agent-host/src/agent/watchdog.hpp"

#include "agent-host/src/acp/texts.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent {

WatchVerdict watchdog_check(std::chrono::milliseconds elapsed, std::uint64_t stamp_ms,
                            std::chrono::milliseconds quiet_limit, std::chrono::milliseconds total_limit) {
    auto elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    // A stamp later than `elapsed` gives zero, as the unsigned subtraction would wrap; 125000
    // elapsed with stamp 5000 gives 120000.
    std::chrono::milliseconds quiet(elapsed_ms > stamp_ms ? elapsed_ms - stamp_ms : 0);
    // Tested first, so a start beyond both limits counts as past_total.
    if (elapsed > total_limit) return WatchVerdict::past_total;
    if (quiet >= quiet_limit) return WatchVerdict::quiet_too_long;
    return WatchVerdict::keep_waiting;
}

std::string_view watchdog_failure(WatchVerdict verdict) {
    return verdict == WatchVerdict::past_total ? kNeverAnswered : kNotInTime;
}

std::uint64_t stamp_of(std::chrono::steady_clock::duration since_launch) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_launch).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t protocol_version_of(const nlohmann::ordered_json& init) {
    if (!init.is_object()) return 0;
    auto found = init.find("protocolVersion");
    if (found == init.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // A non-negative number can also be stored as signed, for instance when built from an int.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return 0;
}

std::string stderr_line_text(std::string_view raw) {
    return redact_secrets(vesparol_common::text::take_bytes(raw, kStderrLineBytes));
}

}  // namespace vesparol_agent_host::agent
