#!/usr/bin/env bash
# Builds the Debian package from the release configuration (the same build folder and configure line as
# scripts/run.sh: the program and the development server, no tests), then checks it:
#   - control fields: Section net; Depends names the package of every QML module the views import (and of the
#     ones Qt loads for them: the controls' style, the file dialogs' folder model), the platform plug-ins, the
#     platform themes with the file choosers, the fonts, and every library the program loads on first use;
#   - the program is stripped;
#   - unpacked with dpkg-deb -x into a temporary folder, the packaged program answers --version and --help
#     without a display or window and without writing a data folder (scripts/check-command-line.sh).
#
#   scripts/package.sh          -> build-release/tallowick_<version>_<arch>.deb
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=release-build.sh
source "$ROOT/scripts/release-build.sh"

"$ROOT/scripts/install-deps.sh"
release_build
rm -f "$RELEASE_BUILD"/tallowick_*.deb
(cd "$RELEASE_BUILD" && cpack -G DEB >/dev/null)
deb="$(ls "$RELEASE_BUILD"/tallowick_*.deb)"
echo "Package: $deb ($(du -k "$deb" | cut -f1) KiB)"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- Control fields.
section="$(dpkg-deb -f "$deb" Section)"
[ "$section" = "net" ] || fail "Section is '$section', not net"
depends="$(dpkg-deb -f "$deb" Depends)"
declared() { # the package is named in Depends (alone or as an alternative)
  tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/^ *//; s/ *$//' | grep -qx -- "$1"
}

# Every module the views import, and the ones Qt loads on their behalf (the Universal style set in code).
# Each maps to the package that holds its qmldir.
QML_DIR="$(qtpaths6 --query QT_INSTALL_QML 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/qml)"
mapfile -t modules < <(
  { grep -hE '^\s*import\s+[A-Za-z]' "$ROOT"/Merrowgate.GUI/Views/*.qml "$ROOT"/Merrowgate.GUI/Styles/*.qml |
      awk '{print $2}'
    printf '%s\n' QtQuick.Controls.Universal
  } | grep -vx Tallowick | sort -u)
for module in "${modules[@]}"; do
  qmldir="$QML_DIR/${module//.//}/qmldir"
  if [ ! -f "$qmldir" ]; then
    fail "QML module $module is not installed here ($qmldir): add its package to scripts/install-deps.sh and to the package's Depends"
    continue
  fi
  owner="$(dpkg -S "$qmldir" 2>/dev/null | cut -d: -f1 | head -1)"
  if [ -z "$owner" ]; then fail "no Debian package holds $qmldir (QML module $module)"; continue; fi
  declared "$owner" || fail "QML module $module comes from $owner, which Depends does not name (Merrowgate.GUI/CMakeLists.txt)"
done
# Loaded by name, found by no scan: platform plug-ins, platform themes (the file choosers), fonts.
for package in qt6-qpa-plugins qt6-wayland qt6-gtk-platformtheme qt6-xdgdesktopportal-platformtheme \
  fonts-noto-cjk fonts-noto-color-emoji; do
  declared "$package" || fail "Depends does not name $package"
done
# Loaded on first use, found by no scan either: the package of every such library.
multiarch="$(gcc -print-multiarch)"
while read -r soname; do
  [ -n "$soname" ] || continue
  owner="$(dpkg -S "/usr/lib/$multiarch/$soname" 2>/dev/null | cut -d: -f1 | head -1)"
  if [ -z "$owner" ]; then fail "no Debian package holds $soname (loaded on first use)"; continue; fi
  declared "$owner" || fail "$soname (loaded on first use) comes from $owner, which Depends does not name (Merrowgate.GUI/CMakeLists.txt)"
done <"$RELEASE_BUILD/Merrowgate.GUI/tallowick_lazy/libraries.txt"
# The shared-library scan ran: the Qt libraries are there.
declared libqt6quick6 || fail "Depends lacks the shared-library scan's Qt libraries (libqt6quick6)"

# --- Contents, and the packaged program's command line.
unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
program="$unpacked/usr/bin/tallowick"
[ -x "$program" ] || fail "the package has no usr/bin/tallowick"
for file in usr/share/applications/tallowick.desktop usr/share/icons/hicolor/256x256/apps/tallowick.png; do
  [ -f "$unpacked/$file" ] || fail "the package lacks $file"
done
if [ -x "$program" ]; then
  if readelf -S "$program" | grep -qE '\.(symtab|debug_info)'; then fail "usr/bin/tallowick is not stripped"; fi
  "$ROOT/scripts/check-command-line.sh" "$program" || fail "the packaged program's command line"
fi

if [ $failures -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "Package checks passed: Section $section; $(tr ',' '\n' <<<"$depends" | wc -l) dependencies; stripped program; --version, --help."
