// The tray thread's tick: a snapshot over 20 paired workspaces with their status files,
// beside a floor that reads and parses the same files in the same run, and the applies that
// 100 unchanged ticks cause. Prints each figure beside its goal with "ok" or "MISSED";
// exits 0 when every goal is met, 3 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/state.hpp"
#include "app/src/tray.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "src/config.hpp"
#include "src/status.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = vesparol_helper_app::host;
namespace tray = vesparol_helper_app::tray;
namespace config = vesparol_helper::config;
namespace status = vesparol_helper::status;
namespace files = vesparol_common::files;
namespace json = vesparol_common::json;
using Clock = std::chrono::steady_clock;

// The same count sets how many places are paired and is printed in the results, so the figures
// describe what was set up.
constexpr int kPlaces = 20;

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. With
// an even count it picks the upper of the two middle values: 500 samples give index 250, the 251st
// smallest. The list must not be empty.
double tick_median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What a snapshot cannot do with less: every place's configuration and status file, and
// the preferences, read and parsed.
std::size_t read_the_same_files(const fs::path& home, const std::vector<fs::path>& places) {
    // Counts files that were both read and parsed, so a full pass over 20 places gives 2 * 20 + 1
    // = 41. A file that is missing or does not parse is passed over without ending the pass.
    std::size_t seen = 0;
    for (const auto& dir : places) {
        for (const char* name : {"config.json", "status.json"}) {
            auto text = files::read(dir / name);
            if (text && json::parse(*text)) ++seen;
        }
    }
    if (auto prefs = files::read(home / "app.json"); prefs && json::parse(*prefs)) ++seen;
    return seen;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 500;
    // Stops one short of the end so that argv[i + 1] exists; a trailing "--runs" without a value
    // is ignored. atoi gives 0 for text that is no number, and the lower bound of 1 then leaves
    // the medians one sample to work on.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));

    vesparol_testkit::TempHome home;
    std::vector<fs::path> dirs;
    // Read once, so all the status files carry the same update time.
    auto now = status::now_seconds();
    for (int i = 0; i < kPlaces; ++i) {
        std::string host_name = fmt::format("w{}.example", i);
        config::Place place{home.path(), home.path() / "workspaces" / host_name};
        config::Config c;
        c.workspace = "https://" + host_name;
        c.helper_id = fmt::format("h-{}", i);
        c.name = "Bench Mac";
        c.mode = "shared";  // served by the computer-wide service: no loop starts here
        c.secret_store = "file";
        if (!place.save(c) || !config::write_secret_file(place, "s3cret")) {
            std::fprintf(stderr, "could not pair %s\n", host_name.c_str());
            return 1;
        }
        status::Status st;
        // Places 0, 3, up to 18 are offline, 7 of the 20, and the other 13 are online, so the
        // snapshot meets both states.
        st.state = i % 3 == 0 ? "offline" : "online";
        st.name = "Bench Mac";
        st.mode = "shared";
        st.workspace = c.workspace;
        st.version = "0.2.27";
        st.actions = {"render", "export"};
        st.updated = now;
        status::save(place.dir, st);
        dirs.push_back(place.dir);
    }
    (void)files::write_atomic(home.path() / "app.json", R"({"paused":false})");

    auto wiring = std::make_shared<vesparol_helper::run::Wiring>();
    // Answers yes whatever is installed on the machine running the benchmark.
    wiring->neighbours.system_service_installed = [] { return true; };
    host::AppTimings timings;
    // A short tick lets 100 of them pass quickly. It has to be set before the state is created
    // from these timings.
    timings.tray_tick = std::chrono::milliseconds(1);
    auto state = host::AppState::create(home.path(), wiring, timings);
    vesparol_testkit::shell::Headless app;

    std::vector<double> shown_ms;
    std::vector<double> floor_ms;
    // Adds up what both sides return, so their work is used; a total of zero after the runs ends
    // the program with 1.
    std::size_t lines = 0;
    for (int r = 0; r < runs; ++r) {
        // Alternated, so neither side has the warmer cache throughout.
        auto a = Clock::now();
        lines += tray::shown(app, *state).status_lines.size();
        // One reading ends the snapshot's time and starts the floor's, so no work falls between
        // the two.
        auto b = Clock::now();
        lines += read_the_same_files(home.path(), dirs);
        auto c = Clock::now();
        shown_ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
        floor_ms.push_back(std::chrono::duration<double, std::milli>(c - b).count());
    }
    if (lines == 0) return 1;

    std::size_t applies_before = 0;
    std::size_t applies_after = 0;
    {
        tray::Ticker ticker(app, *state, tray::shown(app, *state));
        // The baseline is taken after the ticker is built, so set_tray calls already recorded by
        // then are not charged to the ticks. Each comparison adds 0 or 1.
        for (const auto& call : app.calls()) applies_before += call.name == "set_tray";
        if (!ticker.wait_ticks(100, std::chrono::seconds(120))) {
            std::fprintf(stderr, "the tray thread did not tick 100 times\n");
            return 1;
        }
    }
    // The ticker's scope has closed by now, so a set_tray call made while it was being destroyed
    // would count too.
    for (const auto& call : app.calls()) applies_after += call.name == "set_tray";

    double shown_p50 = tick_median(shown_ms);
    double floor_p50 = tick_median(floor_ms);
    // The two time goals are independent: with a floor of 1.2 ms the ratio allows 3.6 ms, yet a
    // snapshot of 3.2 ms still misses the absolute goal.
    bool ok_ratio = shown_p50 <= 3.0 * floor_p50;
    bool ok_abs = shown_p50 < 3.0;
    std::size_t applies = applies_after - applies_before;
    bool ok_applies = applies == 0;
    std::printf("snapshot over %d places, median      %8.3f ms   floor %8.3f ms   ratio %5.2f (goal <= 3.00)   %s\n",
                kPlaces, shown_p50, floor_p50, shown_p50 / floor_p50, ok_ratio ? "ok" : "MISSED");
    std::printf("snapshot over %d places, median      %8.3f ms   (goal < 3 ms)   %s\n", kPlaces, shown_p50,
                ok_abs ? "ok" : "MISSED");
    std::printf("applies over 100 unchanged ticks     %8zu      (goal 0)   %s\n", applies, ok_applies ? "ok" : "MISSED");
    return ok_ratio && ok_abs && ok_applies ? 0 : 3;
}
