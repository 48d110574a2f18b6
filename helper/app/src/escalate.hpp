#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

// Where a background service could not run this program from.
namespace vesparol_helper_app::escalate {

namespace fs = std::filesystem;

inline constexpr const char* kMoveFirst =
    "Move Vesparol Helper to your Applications folder and open it from there: a background service cannot run it "
    "from where it is.";

// The running executable, absolute with every link resolved; the error is
// "could not find this program: {}".
std::expected<fs::path, std::string> program();

// The refusal for a program at `path`: under the volume folder ("/Volumes" as the whole
// first component) or in a translocated copy; none otherwise, also for no path at all.
std::optional<std::string> needs_moving(const std::optional<fs::path>& path);
// The same for the running program.
std::optional<std::string> needs_moving();

}  // namespace vesparol_helper_app::escalate
