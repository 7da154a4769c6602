#!/usr/bin/env bash
# Installs the dependencies, builds everything once and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TALLOWICK_BUILD_DIR:-$ROOT/build}"
# However the run ends, the tests that were skipped are listed with their reasons.
rm -f "$BUILD/Testing/Temporary/LastTest.log"
trap '"$ROOT/scripts/skipped-reasons.sh" "$BUILD"' EXIT

"$ROOT/scripts/install-deps.sh"

JOBS="$(nproc)"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLOWICK_BUILD_TESTS=ON
cmake --build "$BUILD" -j "$JOBS"
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" --timeout 600

# The core once more, built with AddressSanitizer and UndefinedBehaviorSanitizer (-O1, no desktop program) in
# its own build folder: any finding fails its test. The network-namespace suite stays in the normal run only
# (minutes of large transfers through veth pairs, over the code the loopback suites already drive), and so does
# the development server's memory bound for a never-reading client (AddressSanitizer's quarantine keeps freed
# memory resident, so the process grows past the bound without holding more).
# Leak checks cover the unit suites. The loopback QUIC suites run without them: a connection that is released
# leaves the coroutines parked on it (reads, stream opening, time-outs) suspended for good, and those frames
# show up as leaks when a test ends its io_context.
# Opt-in (TALLOWICK_SANITIZERS=1): built from scratch on a 2-core machine it adds about 25 minutes to CI.
if [[ "${TALLOWICK_SANITIZERS:-0}" == "1" ]]; then
  SANITIZE_BUILD="${TALLOWICK_SANITIZE_BUILD_DIR:-$ROOT/build-asan}"
  cmake -S "$ROOT" -B "$SANITIZE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLOWICK_BUILD_TESTS=ON \
    -DTALLOWICK_BUILD_GUI=OFF -DTALLOWICK_SANITIZE=ON
  cmake --build "$SANITIZE_BUILD" -j "$JOBS"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  ASAN_OPTIONS="detect_leaks=1:strict_init_order=1" \
    ctest --test-dir "$SANITIZE_BUILD" --output-on-failure -j "$JOBS" --timeout 600 -L unit
  ASAN_OPTIONS="detect_leaks=0:strict_init_order=1" \
    ctest --test-dir "$SANITIZE_BUILD" --output-on-failure -j "$JOBS" --timeout 600 -L integration \
    -E '^(NetworkNamespace|DevServerHardeningTests\.ANeverReadingClientIsClosedAndMemoryStaysBounded$)'
fi
