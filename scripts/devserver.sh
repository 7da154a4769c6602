#!/usr/bin/env bash
# Runs the development server in the foreground (coordination rooms and a STUN responder on 127.0.0.1),
# building it first when needed.
#
#   scripts/devserver.sh [--port N] [--host ADDRESS] [--stun-port N] [--room-expiry SECONDS]
#
# Defaults: 127.0.0.1, port 8787 and STUN on 3478, the addresses a fresh build uses out of the box.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TALLOWICK_BUILD_DIR:-$ROOT/build}"

ARGS=("$@")
have_stun=0
for a in "${ARGS[@]}"; do
  if [ "$a" = "--stun-port" ]; then have_stun=1; fi
done
if [ $have_stun -eq 0 ]; then ARGS+=(--stun-port 3478); fi

if [ ! -f "$BUILD/build.ninja" ]; then
  "$ROOT/scripts/install-deps.sh"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$BUILD" --target tallowick-devserver >/dev/null
exec "$BUILD/tools/devserver/tallowick-devserver" "${ARGS[@]}"
