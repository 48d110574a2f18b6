/*
 * Writes the state through the helper's own config, status and file code, so the files have the
 * form which that code gives them. For each workspace the config and the secret come first, then a
 * status that repeats the config's mode and address; app.json follows once all are written. A
 * failed write ends the process with 1, so a caller does not measure a half-made home.
 */
#pragma once
// A home of paired workspaces for the window's benchmarks.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "src/config.hpp"
#include "src/status.hpp"

namespace vesparol_bench {

// A home of `count` paired workspaces, each with its status file, and paused, so nothing
// runs that would rewrite them.
inline std::vector<std::filesystem::path> state_home(const std::filesystem::path& home, int count) {
    std::vector<std::filesystem::path> dirs;
    namespace config = vesparol_helper::config;
    namespace status = vesparol_helper::status;
    namespace files = vesparol_common::files;
    namespace json = vesparol_common::json;
    // Read once, so all the status files carry the same time.
    auto now = status::now_seconds();
    for (int i = 0; i < count; ++i) {
        std::string host_name = fmt::format("w{}.example", i);
        config::Place place{home, home / "workspaces" / host_name};
        config::Config c;
        c.workspace = "https://" + host_name;
        c.helper_id = fmt::format("h-{}", i);
        c.name = "Bench Mac";
        // Even indexes are personal and odd ones shared: w0 personal, w1 shared, w2 personal.
        c.mode = i % 2 == 0 ? "personal" : "shared";
        c.secret_store = "file";
        if (!place.save(c) || !config::write_secret_file(place, "s3cret")) std::exit(1);
        status::Status st;
        st.state = "online";
        st.name = "Bench Mac";
        st.mode = c.mode;
        st.workspace = c.workspace;
        st.version = "0.2.27";
        st.apps = {"Blender", "Nuke", "Houdini"};
        st.actions = {"render", "publish"};
        st.pid = 4242;
        st.updated = now;
        if (!files::write_atomic(place.dir / "status.json", json::compact(status::to_json(st)))) std::exit(1);
        dirs.push_back(place.dir);
    }
    if (!files::write_atomic(home / "app.json", R"({"paused":true})")) std::exit(1);
    return dirs;
}

}  // namespace vesparol_bench
