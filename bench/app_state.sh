#!/usr/bin/env bash
# Measures the window's state report: `host::app_state` over 10 and 100 paired workspaces
# beside reading the same files (goal: within 3 times, and under 2 ms for 10), then 200
# round trips of `app_state` through the real window's channel beside 200 of `app_icons`
# with no hash (goal: that floor + 3 ms at the median), on a virtual display of its own.
# Arguments go to the benchmark: --runs N (default 500), --trips N (default 200).
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout; this one
# builds optimised in "window", with the window's automation hook, which only such trees
# have); BENCH_JOBS the build's parallel jobs (default 2).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}/window
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESPAROL_WEBDRIVER=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vesparol_app_state_bench vesparol-helper vesparol-helper-shell \
  >/dev/null
exec "$build/vesparol_app_state_bench" --program "$build/vesparol/helper/app/vesparol-helper" "$@"
