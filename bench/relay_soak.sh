#!/usr/bin/env bash
# Builds the chat relay's soak benchmark (optimised) and runs it: three computers answering
# 1,000 messages of 100 threads through faults on every record path, restarts and a computer
# going away, then 1,000 idle chats at production timings beside a bare client's writes.
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vesparol_relay_soak_bench >/dev/null
exec "$build/vesparol_relay_soak_bench" "$@"
