#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs all tests.
#   scripts/test.sh                 normal build in build/
#   NORVANE_SANITIZE=address scripts/test.sh   ASan+UBSan build in build-address/
#   NORVANE_SANITIZE=thread  scripts/test.sh   TSan build in build-thread/
# The end-to-end tests start their own Xvfb, window manager and PulseAudio daemons and stop them;
# this script only makes sure nothing they started outlives the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# The tree stays formatted: an unformatted file fails the run before anything is built.
bash scripts/check_format.sh

san=${NORVANE_SANITIZE:-}
build=build${san:+-$san}
jobs=$(nproc)

cmake -S . -B "$build" -DNORVANE_SANITIZE="$san" -DNORVANE_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"

# Each test gets its own X display and PulseAudio socket, so tests may run two at a time.
status=0
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 "$@" || status=$?
exit $status
