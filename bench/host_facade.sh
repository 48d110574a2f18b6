#!/usr/bin/env bash
# Builds the workspace facade's benchmark (optimised) and runs it against the fake workspace,
# which runs in a child process: staging 100 MiB beside a plain streamed copy, and a presence
# publication beside one parse and dump of its map. Exits 3 when a goal is missed.
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target vesparol_host_facade_bench >/dev/null
exec "$build/vesparol_host_facade_bench" "$@"
