# The release configuration, shared by scripts/run.sh and scripts/package.sh (sourced, not run): the
# optimised program with debug information (RelWithDebInfo; the package strips it) and the development
# server, without the tests, in a build folder of its own next to the Debug build the tests use.
#
#   RELEASE_BUILD              the folder (TALLOWICK_RELEASE_DIR, default build-release/)
#   release_build [TARGET...]  configures when needed and builds the targets (default: everything), saying
#                              when this is the first build and how long the build took
#
# TALLOWICK_BUILD_JOBS and TALLOWICK_BUILD_LOAD, when set, limit the build's jobs and load (ninja -j, -l).

RELEASE_BUILD="${TALLOWICK_RELEASE_DIR:-$ROOT/build-release}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

release_build() {
  local first=0 start=$SECONDS jobs=()
  # The stamp is written after the first build that succeeded.
  if [ ! -f "$RELEASE_BUILD/.release-built" ]; then
    first=1
    echo "Building the release program for the first time in $RELEASE_BUILD (some minutes; later builds only redo what changed)."
  fi
  # A unity build: from scratch (CI, a first run) it costs 40 % less CPU time than one unit per file.
  cmake -S "$ROOT" -B "$RELEASE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWICK_BUILD_TESTS=OFF \
    -DTALLOWICK_UNITY_BUILD=ON >/dev/null
  if [ -n "${TALLOWICK_BUILD_JOBS:-}" ]; then jobs=(-j "$TALLOWICK_BUILD_JOBS"); fi
  local targets=() native=()
  for t in "$@"; do targets+=(--target "$t"); done
  if [ -n "${TALLOWICK_BUILD_LOAD:-}" ]; then native=(-- -l "$TALLOWICK_BUILD_LOAD"); fi
  cmake --build "$RELEASE_BUILD" "${jobs[@]}" "${targets[@]}" "${native[@]}"
  touch "$RELEASE_BUILD/.release-built"
  local took=$((SECONDS - start))
  if [ $first -eq 1 ]; then
    echo "First release build done in $((took / 60)) min $((took % 60)) s."
  else
    echo "Release build done in ${took} s."
  fi
}
