#!/usr/bin/env bash
# Builds the agent host's consumer benchmark (optimised) and runs it: session updates through
# the agent-event consumer to 100 chats' turns beside a bare drain of the channel, and message
# creates from the fake's write through the record dispatch beside the realtime delivery alone.
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout), BENCH_JOBS
# the build's parallel jobs (default 2).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vesparol_host_events_bench >/dev/null
exec "$build/vesparol_host_events_bench" "$@"
