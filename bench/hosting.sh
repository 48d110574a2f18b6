#!/usr/bin/env bash
# Builds the helper and the hosted agents' benchmark (optimised) with the peer that streams
# its answers, and runs it: the built `vesparol-helper run` against the test kit's fake
# workspace, switched on to its realtime registration, a message to its first streamed row,
# and a minute idle hosting beside a minute with the switch off. Arguments go to the
# benchmark: --rounds N (default 10), --idle-seconds S (default 60). BENCH_BUILD_DIR chooses
# the build folder (default build-bench in the checkout), BENCH_JOBS the build's parallel
# jobs (default 2). Exits with 0 when every goal is met and 3 on a miss.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vesparol_hosting_bench vesparol_hosting_peer vesparol-helper >/dev/null
exec "$build/vesparol_hosting_bench" --helper "$build/vesparol/helper/app/vesparol-helper" \
  --peer "$build/vesparol_hosting_peer" "$@"
