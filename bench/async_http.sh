#!/usr/bin/env bash
# Builds the asynchronous HTTP client's benchmark (optimised) and runs it: ten runs of 2,000
# GETs with 16 in flight against a fake workspace in a child process, each beside
# `curl --parallel` making the same GETs as that run's floor, the order alternating. Goals:
# no run below 0.9 of its own floor, at most 16 connections, no handshake dropped by the
# fake. Exits with 0 when every goal is met and 3 when one is missed.
# Arguments: --runs N (default 10). BENCH_BUILD_DIR chooses the build folder (default
# build-bench in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target vesparol_async_http_bench >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/vesparol_async_http_bench" "$scratch" "$@"
