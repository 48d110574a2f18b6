#!/usr/bin/env bash
# Builds the window's live session rows benchmark (optimised) and runs it: agents::sessions
# over two hosted workspaces of 50 chats beside the managers' statuses alone, and again with
# one manager's lock held. Exits 3 when a goal is missed.
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target vesparol_agent_sessions_bench >/dev/null
exec "$build/vesparol_agent_sessions_bench" "$@"
