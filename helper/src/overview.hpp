#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "src/config.hpp"
#include "src/status.hpp"

// The paired workspaces as every front-end shows them: the command line's `status`, the
// tray's menu and the window's state report read the same rows.
namespace vesparol_helper::overview {

namespace fs = std::filesystem;

struct Workspace {
    config::Place place;
    config::Config config;
    std::optional<status::Status> status;  // none: no status file, or one that cannot be read
    bool live = false;                     // the status file's writer still runs the place at `now`
    fs::path actions_folder;
};

// One paired place as a row, its status file read and judged at `now` (seconds since the epoch).
Workspace describe(const config::Place& place, const config::Config& config, std::uint64_t now);

// Every paired workspace of `home`, in the order `config::paired` gives.
std::vector<Workspace> workspaces(const fs::path& home, std::uint64_t now);

}  // namespace vesparol_helper::overview
