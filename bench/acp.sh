#!/usr/bin/env bash
# Builds the ACP connection's benchmark and its fast peer (optimised) and runs them.
# Arguments go to the benchmark: --lines N (default 500000), --runtimes K (default 50),
# --workers W (the run time's worker threads; default 4, as the agent host runs).
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target vesparol_acp_bench vesparol_acp_emitter >/dev/null
exec "$build/vesparol_acp_bench" --emitter "$build/vesparol_acp_emitter" "$@"
