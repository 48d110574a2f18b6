#!/usr/bin/env bash
# Builds the conversation stream's benchmark (optimised) and runs it. Arguments go to the
# benchmark: --updates N (default 200000), --runs R (default 5).
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vesparol_stream_bench >/dev/null
exec "$build/vesparol_stream_bench" "$@"
