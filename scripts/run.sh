#!/usr/bin/env bash
# Installs what is missing, builds the helper when its sources changed, and runs it with the
# arguments given: `scripts/run.sh pair <workspace>`, `scripts/run.sh status`, `scripts/run.sh run`.
# What the build prints goes to standard error, so standard output is the helper's alone.
# VESPAROL_BUILD_DIR chooses the build folder (default build/release in the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VESPAROL_BUILD_DIR:-$root/build/release}
{
  "$root/scripts/install-deps.sh"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESPAROL_BUILD_TESTS=OFF
  fi
  cmake --build "$build" --target vesparol-helper -j "$(nproc)"
} >&2
# Not a `cd` anywhere above: relative paths among the arguments stay the caller's.
exec "$build/helper/app/vesparol-helper" "$@"
