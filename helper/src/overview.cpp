/*
 * Joins each paired place of a home folder with its status file, read afresh on every call. All
 * rows of one call are judged at the same `now`.
 */
#include "src/overview.hpp"

namespace vesparol_helper::overview {

Workspace describe(const config::Place& place, const config::Config& config, std::uint64_t now) {
    Workspace row{.place = place, .config = config, .status = status::read(place.dir), .live = false,
                  .actions_folder = config::actions_folder(place, config)};
    // Without a readable status the row stays not live.
    row.live = row.status && row.status->live(now);
    return row;
}

std::vector<Workspace> workspaces(const fs::path& home, std::uint64_t now) {
    std::vector<Workspace> rows;
    for (const auto& [place, config] : config::paired(home)) rows.push_back(describe(place, config, now));
    return rows;
}

}  // namespace vesparol_helper::overview
