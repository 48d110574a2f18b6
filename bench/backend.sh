#!/usr/bin/env bash
# Builds the backend client's benchmark (optimised) and runs it against the fake workspace,
# which runs in a child process.
# Arguments go to the benchmark: --requests N (default 2000), --in-flight K (default 16).
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target vesparol_backend_bench >/dev/null
exec "$build/vesparol_backend_bench" "$@"
