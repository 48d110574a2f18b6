#pragma once

// A tray application's state over a temporary home and the headless shell, with the job
// runner on the test doubles and no update check.

#include <memory>

#include "app/src/state.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_app_testing {

struct AppRig {
    explicit AppRig(vesparol_helper_app::host::AppTimings timings = {}) {
        vesparol_helper_app::host::Seams seams;
        seams.program = [] { return std::optional<std::filesystem::path>(); };
        seams.check = [](const std::filesystem::path&, const std::filesystem::path&) {};
        state = vesparol_helper_app::host::AppState::create(home.path() / "helper", wiring, timings, seams);
    }

    vesparol_testkit::TempHome home;
    vesparol_testkit::ScopedEnv person{"HOME", (home.path() / "person").string()};
    std::shared_ptr<vesparol_helper::run_testing::Lines> lines = std::make_shared<vesparol_helper::run_testing::Lines>();
    std::shared_ptr<vesparol_helper::run_testing::Seen> seen = std::make_shared<vesparol_helper::run_testing::Seen>();
    std::shared_ptr<vesparol_helper::run::Wiring> wiring = vesparol_helper::run_testing::wiring_for(lines, seen);
    std::unique_ptr<vesparol_helper_app::host::AppState> state;
    vesparol_testkit::shell::Headless app;
};

}  // namespace vesparol_app_testing
