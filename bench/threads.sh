#!/usr/bin/env bash
# Builds the chat threads' benchmark (optimised) and runs it: persister passes, the time from
# a persist to the write, loads and the memory of loaded threads, each beside its floor.
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vesparol_threads_bench >/dev/null
exec "$build/vesparol_threads_bench" "$@"
