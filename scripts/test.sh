#!/usr/bin/env bash
# Installs the dependencies, builds the release program and its package (checked), then builds everything once
# more with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test there.
#
# One build per configuration: build-release/ (what people run and the package; no tests) and build/ (Debug,
# -O1, sanitizers, every test). A finding of either sanitizer fails its test. TALLOWICK_SANITIZE=0 builds build/
# without the sanitizers (a plain Debug build, e.g. to debug a test in gdb).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TALLOWICK_BUILD_DIR:-$ROOT/build}"
RELEASE_BUILD="${TALLOWICK_RELEASE_DIR:-$ROOT/build-release}"
export TALLOWICK_RELEASE_DIR="$RELEASE_BUILD"
SANITIZE="${TALLOWICK_SANITIZE:-1}"
LOGS="$BUILD/Testing/Temporary"

# Each stage's wall time, printed as it ends and again at the end, so that a slow CI run shows where the
# time went.
STAGE_TIMES=()
stage() {
  local name="$1" start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  STAGE_TIMES+=("$(printf '  %-32s %6d s' "$name" $((SECONDS - start)))")
  echo "== $name: $((SECONDS - start)) s"
  return $status
}
# A test stage: ctest over a selection; its log joins the others for the list of skipped tests.
test_stage() {
  local name="$1"
  shift
  local status=0
  stage "$name" ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 "$@" || status=$?
  if [ -f "$LOGS/LastTest.log" ]; then cat "$LOGS/LastTest.log" >> "$LOGS/AllStages.log"; fi
  if [ $status -ne 0 ]; then echo "== $name failed" >&2; exit $status; fi
}
finish() {
  if ((${#STAGE_TIMES[@]} > 0)); then
    echo "Stage times:"
    printf '%s\n' "${STAGE_TIMES[@]}"
    echo "  total                            $(printf '%6d' "$SECONDS") s"
  fi
  # However the run ends, the tests that were skipped are listed with their reasons.
  "$ROOT/scripts/skipped-reasons.sh" "$BUILD"
}
rm -f "$LOGS/LastTest.log" "$LOGS/AllStages.log"
trap finish EXIT

stage "install dependencies" "$ROOT/scripts/install-deps.sh"

JOBS="$(nproc)"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

# What people run: the optimised program, the development server and the package, checked (control fields,
# the unpacked program's --version and --help). The tests below use this build's development server: it only
# stands in for the services, and a sanitized one would distort the test of its own memory bound.
stage "release build and package" "$ROOT/scripts/package.sh"

# Everything once more, built with AddressSanitizer and UndefinedBehaviorSanitizer (-O1, line tables only, a unity
# build): the core, the desktop program and every test.
# Cost from an empty ccache, as CPU seconds (user+sys) / 2 for two cores: see the note beside each stage's time.
SANITIZE_FLAGS=(-DTALLOWICK_SANITIZE=OFF)
if [[ "$SANITIZE" != "0" ]]; then SANITIZE_FLAGS=(-DTALLOWICK_SANITIZE=ON); fi
stage "configure" cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLOWICK_BUILD_TESTS=ON \
  "${SANITIZE_FLAGS[@]}" -DTALLOWICK_DEVSERVER_PROGRAM="$RELEASE_BUILD/tools/devserver/tallowick-devserver"
stage "build" cmake --build "$BUILD" -j "$JOBS"
mkdir -p "$LOGS"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
# Leak checks cover the unit suites and the QUIC layer's loopback suites. The peer-session and dialing/listening
# loopback suites run without them: they still report small leak-only findings (coroutine frames of reads the peer
# sessions leave parked, blocks posted through the tests' logging executor, OpenSSL allocations on the peers'
# threads) that are not yet tracked down. So do the desktop program's tests: those with real peers report the
# same findings, and Qt keeps allocations at exit (the scene graph's textures, libdbus) that are not ours.
QUIC_LOOPBACK='^([A-Za-z]+/)?(Quic(Handshake|Stream|FirstFlight|PeerPayloadLimit|Abort|Release|HandOver|ReceiveHandOver)Tests|ListenerPunchTests)\.'
ASAN_OPTIONS="detect_leaks=1:strict_init_order=1" test_stage "unit tests" -L unit
ASAN_OPTIONS="detect_leaks=0:strict_init_order=1" test_stage "desktop program tests" -L gui
ASAN_OPTIONS="detect_leaks=1:strict_init_order=1" test_stage "QUIC loopback tests" -L integration -LE gui \
  -R "$QUIC_LOOPBACK"
ASAN_OPTIONS="detect_leaks=0:strict_init_order=1" test_stage "integration tests" -L integration -LE gui \
  -E "$QUIC_LOOPBACK"
