#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs all tests: what CI runs.
#   scripts/test.sh      the normal build in build/ with the whole suite and the Debian package,
#                        then the whole suite again in the ASan+UBSan build (build-address/) and
#                        in the TSan build (build-thread/), then a short fuzzing run
#   NORVANE_ALSO_SANITIZE="" scripts/test.sh        the normal build only (a quick local run)
#   NORVANE_ALSO_SANITIZE=thread scripts/test.sh    the normal build, then TSan only
#   NORVANE_SANITIZE=address scripts/test.sh        only the ASan+UBSan build
# Sanitizer builds leave out the benchmarks (they are not tests). Their reports, from the test
# binaries and from every program the tests start, go to files in the build's sanitizer-reports/,
# and any report fails the run (printed at the end), so a race seen once is never retried away;
# a test that fails without a report is run up to twice more, because the instrumented programs are
# several times slower and a timing check may miss (ctest prints every retry).
# Every run ends with a short fuzzing of the command input (scripts/fuzz.sh; NORVANE_FUZZ_SECONDS,
# default 30, 0 to skip).
# The builds are Release builds (-O2 without debugging information; NORVANE_BUILD_TYPE chooses
# another) made with Ninja where a build directory is new; each step's time is printed at its end
# and again in the summary.
# The end-to-end tests start their own Xvfb, window manager and PulseAudio daemons and stop them;
# this script only makes sure nothing they started outlives the run.
set -euo pipefail
cd "$(dirname "$0")/.."
run_start=$SECONDS
step_start=$SECONDS
# Each step's time, printed at the very end.
times=()
step_done() {
  local took=$((SECONDS - step_start))
  times+=("$(printf '%-28s %3d:%02d' "$1" $((took / 60)) $((took % 60)))")
  echo "== $1 took $((took / 60)) min $((took % 60)) s"
  step_start=$SECONDS
}

bash scripts/setup.sh
step_done "setup"

# The tree stays formatted: an unformatted file fails the run before anything is built.
bash scripts/check_format.sh
step_done "format check"

jobs=$(nproc)
status=0
# What failed, repeated at the very end: CI keeps only the tail of a long run's output.
summary=()

# Builds and runs the whole suite in one flavour: "" (normal), "address" or "thread".
run_suite() {
  local san=$1
  shift
  local build=build${san:+-$san}
  local skip="" retry=() reports=""
  if [ -n "$san" ]; then
    skip=bench
    retry=(--repeat until-pass:3)
    reports=$PWD/$build/sanitizer-reports
    rm -rf "$reports"
    mkdir -p "$reports"
  fi
  echo "== ${san:-normal} build in $build ($(date -u +%H:%M:%S))"
  # Ninja for a new build directory (it starts work sooner and keeps both cores busy to the end);
  # an existing one keeps the generator it was made with.
  local generator=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${NORVANE_BUILD_TYPE:-Release}" \
    -DNORVANE_SANITIZE="$san" -DNORVANE_SKIP="$skip" -DNORVANE_WERROR=ON >/dev/null
  cmake --build "$build" -j"$jobs"
  step_done "${san:-normal} build"
  echo "== ${san:-normal} tests ($(date -u +%H:%M:%S))"
  rm -f "$build/Testing/Temporary/LastTestsFailed.log"
  # Each test gets its own X display and PulseAudio socket, so tests may run two at a time.
  ASAN_OPTIONS=${reports:+log_path=$reports/asan} UBSAN_OPTIONS=${reports:+log_path=$reports/ubsan} \
    TSAN_OPTIONS=${reports:+log_path=$reports/tsan suppressions=$PWD/tests/tsan.supp} \
    ctest --test-dir "$build" --output-on-failure -j2 --timeout 900 "${retry[@]}" "$@" || {
    status=1
    local failed=$build/Testing/Temporary/LastTestsFailed.log
    summary+=("${san:-normal} build: failed tests: $(cut -d: -f2 "$failed" 2>/dev/null | tr '\n' ' ' || true)")
  }
  step_done "${san:-normal} tests"
  if [ -n "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
    echo "== $san reports:"
    for report in "$reports"/*; do
      echo "-- $report"
      head -c 20000 "$report"
      # The report's first lines name what it found and where.
      summary+=("$san report $(basename "$report"): $(grep -m1 -E 'SUMMARY|ERROR|WARNING' "$report" || true)")
    done
    status=1
  fi
}

run_suite "${NORVANE_SANITIZE:-}" "$@"
# The Debian package of the normal build, made and checked (scripts/package.sh); a sanitizer build
# is no package.
if [ -z "${NORVANE_SANITIZE:-}" ]; then
  bash scripts/package.sh build || { status=1; summary+=("the Debian package failed its check"); }
  step_done "package"
fi
# A run that asks for one sanitizer build only does not also get the others.
default_also="address thread"
if [ -n "${NORVANE_SANITIZE:-}" ]; then default_also=""; fi
for san in ${NORVANE_ALSO_SANITIZE-$default_also}; do
  run_suite "$san" "$@"
done

fuzz_seconds=${NORVANE_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" != 0 ]; then
  bash scripts/fuzz.sh "$fuzz_seconds" || { status=1; summary+=("fuzzing found an input that fails"); }
  step_done "fuzzing"
fi
echo "== times of the steps (min:s)"
for line in "${times[@]}"; do echo "   $line"; done
total=$((SECONDS - run_start))
echo "   $(printf '%-28s %3d:%02d' "in all" $((total / 60)) $((total % 60)))"
echo "== $(date -u +%H:%M:%S): $([ $status = 0 ] && echo "every build passed" || echo FAILED)"
for line in "${summary[@]}"; do echo "   $line"; done
exit $status
