#!/usr/bin/env bash
# Measures the window page in the real window over 10 paired workspaces, on a virtual display
# of its own: from the navigation's start to the first `app_state` call (goal: under 300 ms,
# median of 10 loads); the web process's CPU time over 60 s of polling beside
# bench/shell_floor.c showing a page whose 1 s timer does nothing (goal: the floor's plus
# 0.6 s); the element count after 600 refreshes, equal to that after 10. It takes about
# ten minutes. Arguments go to the benchmark: --refreshes N (default 600), --cpu-seconds N
# (default 60). Prints each figure beside its goal with "ok" or "MISSED" and exits 0 when
# every goal is met, 3 when one is missed. BENCH_BUILD_DIR chooses the build folder (default
# build-bench in the checkout; this one builds optimised in "window", with the window's
# automation hook, which only such trees have); BENCH_JOBS the build's parallel jobs
# (default 2).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}/window
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESPAROL_WEBDRIVER=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vesparol_page_bench vesparol-helper vesparol-helper-shell \
  >/dev/null
cc -O2 -o "$build/shell_floor" "$root/bench/shell_floor.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
exec "$build/vesparol_page_bench" --program "$build/vesparol/helper/app/vesparol-helper" --floor "$build/shell_floor" "$@"
