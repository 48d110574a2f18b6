#!/usr/bin/env bash
# Installs what is missing and builds the helper. The executable itself (command line and
# tray application) is not part of the tree yet: this builds the libraries and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESPAROL_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"
if [ -x build/release/helper/app/vesparol-helper ]; then
  exec build/release/helper/app/vesparol-helper "$@"
fi
echo "vesparol-helper: the libraries are built; the executable (command line and tray) is not available yet." >&2
exit 2
