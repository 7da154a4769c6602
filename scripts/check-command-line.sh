#!/usr/bin/env bash
# Checks that a built program answers --help and --version and refuses a wrong option without a window and
# without touching its data folder: run with no display at all (no DISPLAY, no WAYLAND_DISPLAY; once with
# QT_QPA_PLATFORM unset, once offscreen), in an empty home folder that must stay empty.
#
#   scripts/check-command-line.sh PATH/TO/tallowick
set -euo pipefail
PROGRAM="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# $1: expected status; $2: the text standard output or error must contain; $3: out|err; the rest: arguments.
expect() {
  local status="$1" text="$2" stream="$3" platform
  shift 3
  for platform in "" offscreen; do
    local home="$work/home" rc=0
    rm -rf "$home" && mkdir -p "$home"
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u TALLOWICK_DATA_DIR -u XDG_DATA_HOME \
      HOME="$home" XDG_RUNTIME_DIR="$work" ${platform:+QT_QPA_PLATFORM=$platform} \
      timeout 20 "$PROGRAM" "$@" >"$work/out" 2>"$work/err" || rc=$?
    local what="tallowick $* (QT_QPA_PLATFORM=${platform:-unset})"
    [ "$rc" -eq "$status" ] || fail "$what: exit status $rc, expected $status; stderr: $(head -c 400 "$work/err")"
    grep -qF -- "$text" "$work/$stream" || fail "$what: standard $stream lacks '$text'"
    [ -z "$(ls -A "$home")" ] || fail "$what: wrote into the home folder: $(cd "$home" && find . -mindepth 1 | head -5 | tr '\n' ' ')"
  done
}

expect 0 "Usage: tallowick" out --help
expect 0 "Usage: tallowick" out tallowick://join/123456 --help
expect 0 "Tallowick " out --version
expect 2 "Usage: tallowick" err --no-such-option
expect 2 "unknown option '--no-such-option'" err --no-such-option

if [ $failures -ne 0 ]; then
  echo "$failures command-line check(s) failed for $PROGRAM" >&2
  exit 1
fi
echo "Command line of $PROGRAM: --help, --version and a wrong option behave (no window, no data folder)."
