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
