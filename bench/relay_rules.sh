#!/usr/bin/env bash
# Builds the claim rules' benchmark (optimised) and runs it: the rules' median time per call
# over a 2,000-row thread beside one bare pass over the rows, and the admission gate's
# admit/release pairs beside bare asynchronous lock/unlock pairs.
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vesparol_relay_rules_bench >/dev/null
exec "$build/vesparol_relay_rules_bench" "$@"
