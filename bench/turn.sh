#!/usr/bin/env bash
# Builds the turn engine's benchmark (optimised) and runs it: updates through the turn, a
# settling update to the persister's wake, one-round turns and the memory of idle turns,
# each beside its floor or goal.
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vesparol_turn_bench >/dev/null
exec "$build/vesparol_turn_bench" "$@"
