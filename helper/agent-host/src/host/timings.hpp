#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Every interval, age and size limit of the agent host's own parts (the workspace facade,
// desktop presence, the background tasks, the kickoff pull and the missed-message sweep), in
// one place so that tests can shorten them.
namespace vesparol_agent_host::host {

struct Timings {
    // The presence task publishes this often; its first tick comes at once.
    std::chrono::milliseconds presence{std::chrono::seconds(10)};
    // An unchanged presence entry is written again once this much time has passed (whole
    // seconds), which keeps "seen" fresh for the readers' window.
    std::chrono::milliseconds rewrite{std::chrono::seconds(30)};
    // A presence map read or written at most this many whole seconds ago answers `peers`.
    std::chrono::milliseconds read_cache{std::chrono::seconds(9)};
    // A kickoff pull follows a successful presence write only this long after the last one.
    std::chrono::milliseconds pull_spacing{std::chrono::seconds(60)};
    // A brand's model list is refreshed by starting its adapter at most this often.
    std::chrono::milliseconds refresh_spacing{std::chrono::seconds(600)};
    // A presence entry seen at most this long ago is a live computer.
    std::int64_t fresh_ms = 90'000;
    // A stored entry older than this is dropped by the next write.
    std::int64_t age_ms = 86'400'000;
    // The stored presence map is trimmed of other computers while its compact JSON is longer.
    std::size_t cap_bytes = 7'800;
    // A staged file's whole download, and its largest size.
    std::chrono::milliseconds stage{std::chrono::seconds(120)};
    std::uint64_t stage_bytes = 104'857'600;

    // Periods of the background tasks.
    std::chrono::milliseconds pull{std::chrono::seconds(20)};
    std::chrono::milliseconds sweep{std::chrono::seconds(8)};
    std::chrono::milliseconds heartbeat{std::chrono::seconds(25)};
    std::chrono::milliseconds reaper{std::chrono::seconds(60)};
    std::chrono::milliseconds worktrees{std::chrono::seconds(300)};
    // The reaper parks a session idle this long, keeps at most `live_cap` idle live sessions
    // and closes an adapter idle this long.
    std::chrono::milliseconds idle_session{std::chrono::seconds(600)};
    std::size_t live_cap = 4;
    std::chrono::milliseconds adapter_idle{std::chrono::seconds(1200)};
    // A periodic kickoff pull this soon after the last successful list does not ask again.
    std::chrono::milliseconds pull_rest{std::chrono::seconds(4)};
    // How often `pull_now` looks whether the running pull has ended.
    std::chrono::milliseconds pull_now_step{500};
    // How far a full sweep looks back, how far a sweep reaches behind the start of the last
    // one, and how long a swept message is remembered (longer than the largest window).
    std::int64_t look_back_ms = 300'000;
    std::int64_t overlap_ms = 20'000;
    std::int64_t seen_ms = 320'000;
    // How far back the sweep looks for threads whose computer may have gone silent.
    std::int64_t beating_ms = 600'000;
    // What a stop gives the chat threads, all together, to store what they hold.
    std::chrono::milliseconds store_wait{std::chrono::seconds(5)};
};

// What one presence entry carries at most per brand.
inline constexpr std::size_t kModelsPerBrand = 40;
inline constexpr std::size_t kModesPerBrand = 12;
// Characters (Unicode scalar values) of a mode's description.
inline constexpr std::size_t kDescriptionChars = 200;

}  // namespace vesparol_agent_host::host
