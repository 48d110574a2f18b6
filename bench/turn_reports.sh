#!/usr/bin/env bash
# Builds the benchmark of what a turn tells the workspace (optimised) and runs it against a
# fake workspace in a child process: queueing reports while the workspace holds them, the
# report task beside back-to-back Pb::report_usage calls, the status of many sub-agents and
# the cost of pending permission escalations, each beside its floor or goal.
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target vesparol_turn_reports_bench >/dev/null
exec "$build/vesparol_turn_reports_bench" "$@"
