#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Scratch folders: the working folders of sessions that have none of their own, inside
// "agent-sessions" of the agent host data folder, removed once they are a week old.
namespace vesparol_agent_host::agent {

namespace fs = std::filesystem;

inline constexpr std::string_view kScratchFolder = "agent-sessions";
// Scratch folders older than this are removed after an adapter start.
inline constexpr std::chrono::seconds kScratchMaxAge{604'800};

using WallTime = std::chrono::system_clock::time_point;

// "{label}-{ms}" with the milliseconds since the Unix epoch (0 before it).
std::string scratch_dir_name(std::string_view label, WallTime now);
// How many names a new scratch folder tries: "{label}-{ms}", then "-2", "-3", and so on.
inline constexpr int kScratchNameTries = 1000;

// Creates the scratch folder of a label with its parents; "could not create session dir: {}".
// The folder itself is new: two sessions started in the same millisecond never share one, so
// a name already taken moves on to the next suffix.
std::expected<fs::path, std::string> new_scratch_dir(const fs::path& data_dir, std::string_view label,
                                                     WallTime now = std::chrono::system_clock::now());

// Removes the folders in "agent-sessions" whose own modification time is more than
// `max_age` before `now` (exactly `max_age` is kept; a time in the future is skipped), except
// those that hold one of `in_use`: a folder's time does not change while files deeper inside
// it do, so a long session's folder would look stale. Plain files stay; failures are ignored.
// Blocking.
void cleanup_stale_scratch(const fs::path& data_dir, const std::vector<fs::path>& in_use,
                           WallTime now = std::chrono::system_clock::now(),
                           std::chrono::seconds max_age = kScratchMaxAge);

}  // namespace vesparol_agent_host::agent
