#!/usr/bin/env bash
# Renders every state of the main window at 1000x580 and at the minimum 820x520 under a virtual X server
# (Mesa), and writes the pictures as PNG files to a folder (default: build/screenshots). Not part of CI.
#
#   scripts/screenshots.sh [output folder]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TALLOWICK_BUILD_DIR:-$ROOT/build}"
OUT="${1:-$BUILD/screenshots}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

"$ROOT/scripts/install-deps.sh"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug
fi
cmake --build "$BUILD" --target gui_screenshots
mkdir -p "$OUT"
export QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 QT_QUICK_CONTROLS_UNIVERSAL_THEME=Dark
xvfb-run -a -s "-screen 0 1280x800x24" "$BUILD/tests/gui/gui_screenshots" "$OUT"
echo "Screenshots in $OUT"
