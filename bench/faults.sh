#!/usr/bin/env bash
# Builds the hostile-input benchmark (optimised) and runs it: a tar of nested folders
# unpacked, and a JSON line of one repeated key read, each in a process of its own.
# Arguments go to the benchmark: --depth N (default 2000), --json-mib N (default 64).
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vesparol_faults_bench >/dev/null
exec "$build/vesparol_faults_bench" "$@"
