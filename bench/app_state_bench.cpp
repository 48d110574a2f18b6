// The window's state report: `host::app_state` over 10 and 100 paired workspaces beside
// reading and parsing the same files in the same run, then, in the real window on a virtual
// display, 200 round trips of `app_state` through the page's channel beside 200 of
// `app_icons` with no hash. Prints each figure beside its goal with "ok" or "MISSED"; exits
// 0 when every goal is met, 3 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/report.hpp"
#include "app/src/state.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "src/config.hpp"
#include "src/status.hpp"
#include "testkit/shell/desktop_session.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/shell/webdriver_client.hpp"
#include "testkit/temp_home.hpp"
#include "state_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = vesparol_helper_app::host;
namespace config = vesparol_helper::config;
namespace status = vesparol_helper::status;
namespace files = vesparol_common::files;
namespace json = vesparol_common::json;
using Clock = std::chrono::steady_clock;
using json::Json;

// Counts missed goals and also figures that could not be taken at all, so a run without a display
// or a program cannot pass. `main` turns any count above zero into exit code 3.
int failures = 0;

// `value` is in milliseconds; `goal` is only text, so the caller must compare and pass the outcome
// as `ok`. The flush gets each figure out at once, even into a pipe, before a later step can end
// the process.
void report_figure(const std::string& name, double value, const std::string& goal, bool ok) {
    if (!ok) ++failures;
    std::printf("%s: %.3f ms (goal: %s) %s\n", name.c_str(), value, goal.c_str(), ok ? "ok" : "MISSED");
    std::fflush(stdout);
}

// Takes its own copy because sorting reorders it. Needs at least one value. An even count gives
// the upper of the two middle values: for 1, 2, 3, 4 the index is 2 and the result 3.
double state_median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What a report cannot do with less: every place's configuration and status file, the
// computer's configuration and the preferences, read and parsed with the strict reader, as
// the helper must read its configuration and status files. `lenient` parses with the
// lenient reader instead, for comparison only.
std::size_t state_floor(const fs::path& home, const std::vector<fs::path>& dirs, bool lenient = false) {
    // Only success is kept; the parsed value is dropped at once, so the timing covers building and
    // freeing it.
    auto parsed = [lenient](const std::string& text) {
        return lenient ? json::parse(text).has_value() : json::parse_strict(text).has_value();
    };
    // A file that is absent or does not parse is left out of the count and is no error. Ten places
    // give at most 2 x 10 + 2 = 22.
    std::size_t seen = 0;
    for (const auto& dir : dirs)
        for (const char* name : {"config.json", "status.json"})
            if (auto text = files::read(dir / name); text && parsed(*text)) ++seen;
    for (const char* name : {"config.json", "app.json"})
        if (auto text = files::read(home / name); text && parsed(*text)) ++seen;
    return seen;
}

template <typename F>
double state_time(int runs, F&& work) {
    // Each run is timed by itself, so one slow run shifts the median little, where it would pull
    // up a mean.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return state_median(times);
}

// Each side's figure is the median of five round medians. With `runs` at 500, a round times 100
// calls of each side.
void state_in_process(int places, int runs) {
    vesparol_testkit::TempHome home;
    auto dirs = vesparol_bench::state_home(home.path(), places);
    auto state = host::AppState::create(home.path());
    vesparol_testkit::shell::Headless app;
    // Collects a result from every timed call, so that the work has a visible use and cannot be
    // optimised away.
    std::size_t sink = 0;
    // Alternating rounds, so neither side has the warmer cache.
    std::vector<double> report, floor, lenient;
    for (int round = 0; round < 5; ++round) {
        report.push_back(state_time(runs / 5, [&] { sink += host::app_state(app, *state).size(); }));
        floor.push_back(state_time(runs / 5, [&] { sink += state_floor(home.path(), dirs); }));
        lenient.push_back(state_time(runs / 5, [&] { sink += state_floor(home.path(), dirs, true); }));
    }
    double r = state_median(report), f = state_median(floor);
    std::printf("(the same files read with the lenient reader instead: %.3f ms)\n", state_median(lenient));
    // The limit moves with the machine: a floor of 0.5 ms allows 1.5 ms. With 10 places the fixed
    // 2 ms also applies, and is the tighter one once the floor exceeds about 0.67 ms.
    report_figure(fmt::format("app_state over {} workspaces", places), r,
                  fmt::format("within 3 x reading the same files, {:.3f} ms{}", f, places == 10 ? ", and under 2 ms" : ""),
                  r <= 3 * f && (places != 10 || r < 2.0));
    if (sink == 0) std::printf("(nothing was read)\n");
}

// Every early return prints its reason and counts one failure. `session` is declared before
// `driver`, so the driver is destroyed first, while the display session still exists.
void state_in_window(const std::string& program, int trips) {
    vesparol_testkit::shell::DesktopSession session;
    if (!session.unavailable().empty()) {
        std::printf("no display for the window's figures: %s\n", session.unavailable().c_str());
        ++failures;
        return;
    }
    // Filled before the program starts, at the same path that the environment below hands to it.
    vesparol_bench::state_home(session.home() / "helper", 10);
    auto env = session.environment();
    env.push_back("VESPAROL_HELPER_HOME=" + (session.home() / "helper").string());
    env.push_back("VESPAROL_HELPER_WEBDRIVER=1");
    auto driver = vesparol_testkit::shell::WebDriverClient::start(env);
    if (!driver || !driver->new_session(program, {})) {
        std::printf("no window to measure: %s\n", driver ? "the session did not start" : driver.error().c_str());
        ++failures;
        return;
    }
    // Each call is awaited before the next, and the two kinds alternate, so both meet the same
    // load. An exception comes back as a string, which the array check below turns into a failure.
    auto medians = driver->execute_async(
        "const done = arguments[arguments.length - 1]; const trips = arguments[0]; const bridge = window.__vesparol;"
        "const median = (xs) => { xs.sort((a, b) => a - b); return xs[Math.floor(xs.length / 2)]; };"
        "(async () => { const state = [], icons = [];"
        "  for (let i = 0; i < trips; ++i) {"
        "    let t = performance.now(); await bridge.invoke('app_state'); state.push(performance.now() - t);"
        "    t = performance.now(); await bridge.invoke('app_icons', {hashes: []}); icons.push(performance.now() - t);"
        "  }"
        "  return [median(state), median(icons)]; })().then(done, (e) => done(String(e)));",
        Json::array({trips}));
    if (!medians || !medians->is_array() || medians->size() != 2) {
        std::printf("the window's round trips failed: %s\n", medians ? medians->dump().c_str() : medians.error().c_str());
        ++failures;
        return;
    }
    double state = (*medians)[0].get<double>(), floor = (*medians)[1].get<double>();
    // The `app_icons` trip stands for the cost of the channel itself: if it takes 1.2 ms,
    // `app_state` may take up to 4.2 ms.
    report_figure(fmt::format("app_state round trip in the window, median of {}", trips), state,
                  fmt::format("app_icons [] round trip {:.3f} ms + 3 ms", floor), state <= floor + 3.0);
    driver->end_session();
}

}  // namespace

int main(int argc, char** argv) {
    std::string program;
    int runs = 500, trips = 200;
    // Unknown flags are ignored, and a flag in last place has no value and is not read. Text that
    // is no number becomes 0 and is raised to the minimum.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--program") program = argv[i + 1];
        if (a == "--runs") runs = std::max(5, std::atoi(argv[i + 1]));
        if (a == "--trips") trips = std::max(1, std::atoi(argv[i + 1]));
    }
    state_in_process(10, runs);
    // Ten times the places get a fifth of the runs, which limits the total time: 500 becomes 100,
    // or 20 a round.
    state_in_process(100, runs / 5);
    if (program.empty()) {
        std::printf("no --program: the window's figures are not measured\n");
        ++failures;
    } else {
        state_in_window(program, trips);
    }
    return failures == 0 ? 0 : 3;
}
