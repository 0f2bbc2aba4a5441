#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs all tests.
#   scripts/test.sh                 normal build in build/
#   NORVANE_SANITIZE=address scripts/test.sh   ASan+UBSan build in build-address/
#   NORVANE_SANITIZE=thread  scripts/test.sh   TSan build in build-thread/
#   NORVANE_ALSO_SANITIZE="address thread" scripts/test.sh
#       the normal build, then the whole suite again in each sanitizer build (what CI runs)
# The normal build's Debian package is made and checked (scripts/package.sh). Every run ends with a
# short fuzzing of the command input (scripts/fuzz.sh; NORVANE_FUZZ_SECONDS, default 30, 0 to skip).
# The end-to-end tests start their own Xvfb, window manager and PulseAudio daemons and stop them;
# this script only makes sure nothing they started outlives the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# The tree stays formatted: an unformatted file fails the run before anything is built.
bash scripts/check_format.sh

jobs=$(nproc)
status=0

# Builds and runs the whole suite in one flavour: "" (normal), "address" or "thread".
run_suite() {
  local san=$1
  shift
  local build=build${san:+-$san}
  echo "== ${san:-normal} build in $build"
  cmake -S . -B "$build" -DNORVANE_SANITIZE="$san" -DNORVANE_WERROR=ON >/dev/null
  cmake --build "$build" -j"$jobs"
  # Each test gets its own X display and PulseAudio socket, so tests may run two at a time.
  ctest --test-dir "$build" --output-on-failure -j2 --timeout 900 "$@" || status=1
}

run_suite "${NORVANE_SANITIZE:-}" "$@"
# The Debian package of the normal build, made and checked (scripts/package.sh); a sanitizer build
# is no package.
if [ -z "${NORVANE_SANITIZE:-}" ]; then bash scripts/package.sh build || status=1; fi
for san in ${NORVANE_ALSO_SANITIZE:-}; do
  run_suite "$san" "$@"
done

fuzz_seconds=${NORVANE_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" != 0 ]; then
  bash scripts/fuzz.sh "$fuzz_seconds" || status=1
fi
exit $status
