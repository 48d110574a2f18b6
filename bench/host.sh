#!/usr/bin/env bash
# Builds the started agent host's benchmark (optimised) and runs it against the fake
# workspace, which runs in a child process: an idle host of 50 loaded chats beside the
# realtime subscription alone, the resident memory of a started host, and the tray's
# live-session view over 200 chats. Exits 3 when a goal is missed.
# --idle-seconds N sets each idle stretch (default 60).
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target vesparol_host_bench >/dev/null
exec "$build/vesparol_host_bench" "$@"
