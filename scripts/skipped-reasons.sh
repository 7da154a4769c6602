#!/usr/bin/env bash
# Lists the tests of the last ctest run that were skipped, each with the reason it gave.
#   scripts/skipped-reasons.sh [BUILD_DIR]
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-${TALLOWICK_BUILD_DIR:-$ROOT/build}}"
# scripts/test.sh runs ctest in stages and gathers their logs in AllStages.log; a single ctest run leaves LastTest.log.
LOG="$BUILD/Testing/Temporary/AllStages.log"
[ -f "$LOG" ] || LOG="$BUILD/Testing/Temporary/LastTest.log"
[ -f "$LOG" ] || exit 0
awk '
  /: Skipped$/ { want = 1; reason = ""; next }
  want == 1 { reason = $0; want = 0; next }
  /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
    if (!(($4) in seen)) { seen[$4] = 1; lines[++n] = "  " $4 ": " (reason == "" ? "(no reason given)" : reason) }
    reason = ""
  }
  END {
    if (n == 0) exit
    print "Skipped tests and why:"
    for (i = 1; i <= n; ++i) print lines[i]
  }
' "$LOG"
