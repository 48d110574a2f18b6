#!/usr/bin/env bash
# Builds the session opener's benchmark (optimised) with the compiled peer adapter and runs it.
# Arguments go to the benchmark: --rounds N (default 200), --cycles N (default 1000).
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vesparol_opener_bench vesparol_agents_peer >/dev/null
exec "$build/vesparol_opener_bench" --peer "$build/vesparol_agents_peer" "$@"
