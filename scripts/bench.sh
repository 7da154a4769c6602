#!/usr/bin/env bash
# Builds the benchmark programs in Release (own build folder) and runs the named ones, or all.
# Each benchmark ends with one line of "name key=value" pairs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TALLOWICK_BENCH_DIR:-$ROOT/build-bench}"

"$ROOT/scripts/install-deps.sh"
# The view-model benchmarks link the test support libraries (development server, view-model harness): the
# tests are configured, and only the benchmarks and what they need are built.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWICK_BUILD_TESTS=ON -DTALLOWICK_BUILD_BENCH=ON
cmake --build "$BUILD" -j "${TALLOWICK_BENCH_JOBS:-$(nproc)}" --target bench_all

mapfile -t ALL < <(find "$BUILD/bench" -maxdepth 1 -type f -executable -name 'bench_*' -printf '%f\n' | sed 's/^bench_//' | sort)
NAMES=("$@")
if [ ${#NAMES[@]} -eq 0 ]; then NAMES=("${ALL[@]}"); fi
status=0
for name in "${NAMES[@]}"; do
  exe="$BUILD/bench/bench_$name"
  if [ ! -x "$exe" ]; then echo "unknown benchmark: $name (have: ${ALL[*]})" >&2; status=1; continue; fi
  echo "== $name"
  "$exe" || status=1
done
exit $status
