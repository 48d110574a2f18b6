#!/usr/bin/env bash
# Builds the job runner's benchmark (optimised) and runs it against a fake workspace.
# Arguments go to the benchmark: --jobs N (default 50), --idle-seconds S (default 60).
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vesparol_runner_bench >/dev/null
exec "$build/vesparol_runner_bench" "$@"
