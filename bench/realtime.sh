#!/usr/bin/env bash
# Builds the realtime subscription's benchmark (optimised) and runs it against the fake
# workspace. Arguments go to the benchmark: --records N (default 1000), --idle-seconds S
# (default 60). BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target vesparol_realtime_bench >/dev/null
exec "$build/vesparol_realtime_bench" "$@"
