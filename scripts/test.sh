#!/usr/bin/env bash
# Installs what is missing; builds the helper plain and runs there the tests that only a plain
# build can judge; builds every suite under AddressSanitizer with UndefinedBehaviorSanitizer
# and runs them all through CTest; then builds and runs the agent host's suite alone under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The fake agent of the agent host's suites runs on the public ACP SDK, pinned by its lock file.
# npm ci starts from scratch every time, so it runs only when the lock file changed since.
fake_agent=helper/testkit/fake_agent
if ! cmp -s "$fake_agent/package-lock.json" "$fake_agent/node_modules/.vesparol-installed-lock"; then
  (cd "$fake_agent" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$fake_agent/package-lock.json" "$fake_agent/node_modules/.vesparol-installed-lock"
fi

# The page tests' browser driver, pinned by its lock file the same way.
page_kit=helper/testkit/page
if ! cmp -s "$page_kit/package-lock.json" "$page_kit/node_modules/.vesparol-installed-lock"; then
  (cd "$page_kit" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$page_kit/package-lock.json" "$page_kit/node_modules/.vesparol-installed-lock"
fi

jobs=$(nproc)
# Most tests wait on peers, child processes and timers rather than compute: under AddressSanitizer
# a run of every suite at one test per core kept fewer than two of six cores busy. Twice as many
# tests as cores keep a small machine working; one that then misses a bound gets its rerun alone.
test_jobs=$((jobs * 2))
# Unity builds compile each library and suite in a few large sources: the headers and the
# templates they instantiate are compiled once per batch instead of once per file.
build_flags=(-DCMAKE_UNITY_BUILD=ON)
# Line tables are all that a sanitizer's report or a crashed test's backtrace reads; full
# debug information makes each compile of these trees a sixth slower and their links larger.
build_flags+=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
# lld links the large test executables in a fraction of the default linker's time.
link_flags=""
if command -v ld.lld >/dev/null 2>&1; then link_flags="-fuse-ld=lld"; fi
# The AddressSanitizer tree links position-dependent executables: its tables of instrumented
# globals hold millions of pointers that a position-independent executable relocates at
# every start, most of a short test's time, and CTest starts a process per test. The
# ThreadSanitizer tree keeps the default, the form its runtime is known to map its shadow for.
sanitized_link_flags="$link_flags -no-pie"
# A compiler cache outside the checkout serves every later run on this machine; paths are
# taken relative to the checkout so a clone elsewhere hits the same entries.
if command -v ccache >/dev/null 2>&1; then
  build_flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
# The window's automation hook exists in these trees only, never in a build that ships.
build_flags+=(-DVESPAROL_WEBDRIVER=ON)
configure() { cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${build_flags[@]}" "${@:2}"; }
# Runs CTest in the current build tree; each CTest test is one test suite of GoogleTest, run in
# one process (a suite of the slowest kind takes a minute or two under a sanitizer). Sanitized
# tests run several times slower than plain ones and all cores are busy at once, so a test that
# waits for a peer process or a timer can miss its bound on a crowded machine. A suite that
# failed gets one more run, alone, with the machine otherwise idle; it still fails the pass if
# it fails again, and its name is printed either way, so a suite that only passes alone stays
# visible. Many failures mean a broken build: no rerun.
run_ctest() {
  if ctest --output-on-failure -j "$test_jobs" --timeout 900 "$@"; then return 0; fi
  local failed=Testing/Temporary/LastTestsFailed.log
  [ -s "$failed" ] || return 1
  local count
  count=$(wc -l <"$failed")
  if [ "$count" -gt 10 ]; then
    echo "$count tests failed: not running them again" >&2
    return 1
  fi
  local names
  names=$(cut -d: -f2 "$failed" | tr '\n' ' ')
  echo "== failed on the crowded run, running again one at a time: $names"
  ctest --rerun-failed --output-on-failure -j 1 --timeout 900 "$@" || return 1
  echo "== passed when run again alone (slow or load-sensitive under this pass): $names"
}
# Secret Service for the one test against a real keyring; the rest use an in-memory fake.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null 2>&1 \
   && [ -z "${VESPAROL_IN_DBUS:-}" ]; then
  export VESPAROL_IN_DBUS=1
  exec dbus-run-session -- "$0" "$@"
fi
if [ -n "${VESPAROL_IN_DBUS:-}" ] && command -v gnome-keyring-daemon >/dev/null 2>&1; then
  # A throw-away keyring: its own data folder, unlocked with a password that guards nothing.
  keyring_dir=$(mktemp -d)
  trap 'rm -rf "$keyring_dir"' EXIT
  export XDG_DATA_HOME="$keyring_dir/data" XDG_RUNTIME_DIR="$keyring_dir/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  if printf 'vesparol-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    export VESPAROL_TEST_REAL_KEYRING=1
  fi
fi

# The plain tree builds what scripts/run.sh and the benchmarks build, and runs the tests whose
# checks sanitizers would void (resident memory, address-space limits), the desktop tests,
# which show the real window on a virtual display (only this tree builds the desktop module),
# and the window page's tests on the page files this build made.
# The hosted agents' end-to-end test runs here too, at the executable's own timings.
configure build/test -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DCMAKE_MODULE_LINKER_FLAGS="$link_flags"
cmake --build build/test -j "$jobs" --target vesparol-helper vesparol_helper_unsanitized_tests \
  vesparol_common_unsanitized_tests vesparol_desktop_tests vesparol_helper_e2e_tests
(cd build/test && run_ctest -L 'unsanitized|desktop|e2e|page')
# AddressSanitizer with UBSan: every suite. CTest starts a process per test, and registering
# the sanitized executables' globals (their red zones poisoned page by page over hundreds of
# megabytes of data) took about 0.6 s of each test's 1.5 s of CPU, more than most tests
# themselves: the pass leaves overflows of global arrays unwatched and keeps every heap,
# stack, leak and undefined-behaviour check.
configure build/test-asan -DVESPAROL_SANITIZE=address-undefined -DCMAKE_EXE_LINKER_FLAGS="$sanitized_link_flags"
cmake --build build/test-asan -j "$jobs"
(cd build/test-asan \
  && ASAN_OPTIONS=detect_leaks=1:report_globals=0 UBSAN_OPTIONS=print_stacktrace=1 \
     run_ctest)
# Only the agent host runs coroutines across threads; building its suite alone keeps this
# pass short, and CTest runs only the tests labelled as the agent host's (the suites not built
# here are not listed).
configure build/test-tsan -DVESPAROL_SANITIZE=thread -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
cmake --build build/test-tsan -j "$jobs" --target vesparol_agent_host_tests
(cd build/test-tsan \
  && TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/../../scripts/tsan.supp" \
     run_ctest -L agent_host)
