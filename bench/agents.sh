#!/usr/bin/env bash
# Builds the connection manager's benchmark (optimised) with its compiled peer adapter and
# runs it. Arguments go to the benchmark: --rounds N (default 10), --status-runs N (default 2000).
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target vesparol_agents_bench vesparol_agents_peer >/dev/null
exec "$build/vesparol_agents_bench" --peer "$build/vesparol_agents_peer" "$@"
