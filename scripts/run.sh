#!/usr/bin/env bash
# Runs Tallowick on this machine: installs what is missing, builds the optimised program (the release
# configuration in build-release/, shared with scripts/package.sh), starts the development server on loopback
# when none answers at the configured coordination address, and opens the window.
#
#   scripts/run.sh [program arguments, e.g. tallowick://join/ABC123]
#
# The coordination address is TALLOWICK_SIGNALING_URL, else the build's built-in one (ws://127.0.0.1:8787).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=release-build.sh
source "$ROOT/scripts/release-build.sh"
BUILD="$RELEASE_BUILD"

"$ROOT/scripts/install-deps.sh"
release_build tallowick tallowick-devserver

url="${TALLOWICK_SIGNALING_URL:-}"
if [ -z "$url" ]; then
  url="$(sed -n 's/^TALLOWICK_SIGNALING_URL:STRING=//p' "$BUILD/CMakeCache.txt")"
fi
hostport="${url#*://}"
hostport="${hostport%%/*}"
host="${hostport%:*}"
port="${hostport##*:}"
if [ "$port" = "$hostport" ]; then
  case "$url" in wss://*) port=443 ;; *) port=80 ;; esac
fi
host="${host#[}"
host="${host%]}"

answers() { timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

if answers "$host" "$port"; then
  echo "Using the coordination server at $url."
else
  case "$host" in
    127.0.0.1|localhost|::1)
      echo "No server answers at $url: starting the development server on $host:$port (loopback)."
      "$BUILD/tools/devserver/tallowick-devserver" --host "$host" --port "$port" --stun-port 3478 &
      server_pid=$!
      for _ in $(seq 1 100); do
        if answers "$host" "$port"; then break; fi
        if ! kill -0 "$server_pid" 2>/dev/null; then echo "The development server did not start." >&2; exit 1; fi
        sleep 0.1
      done
      ;;
    *)
      echo "No server answers at $url; it is not on this machine, so none is started. Hosting and joining will fail." >&2
      ;;
  esac
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found (DISPLAY or WAYLAND_DISPLAY): the window needs a desktop session." >&2
  exit 1
fi
program="$BUILD/Merrowgate.GUI/tallowick"
echo "Starting $program ($(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD/CMakeCache.txt") build, $("$program" --version))."
"$program" "$@"
