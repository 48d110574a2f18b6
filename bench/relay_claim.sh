#!/usr/bin/env bash
# Builds the chat relay's claim benchmark (optimised) and runs it: rank-0 times from a
# message's event to the claim and to the prompt beside a floor of bare delivery and record
# calls, the heap per loaded chat beside the same records parsed, three computers answering
# 300 messages through faults, and one computer alone at the production settle.
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vesparol_relay_claim_bench >/dev/null
exec "$build/vesparol_relay_claim_bench" "$@"
