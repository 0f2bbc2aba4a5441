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
# Builds are Release (-O2, no debugging information; NORVANE_BUILD_TYPE overrides); each step's
# time is printed in the summary.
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

build_dir() { echo "build${1:+-$1}"; }

# Configures and builds one flavour: "" (normal), "address" or "thread". Sanitizer builds leave
# out the benchmarks.
build_flavour() {
  local san=$1 build
  build=$(build_dir "$san")
  local skip=""
  [ -n "$san" ] && skip=bench
  # Ninja for a new build directory (it starts work sooner and keeps both cores busy to the end);
  # an existing one keeps the generator it was made with.
  local generator=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${NORVANE_BUILD_TYPE:-Release}" \
    -DNORVANE_SANITIZE="$san" -DNORVANE_SKIP="$skip" -DNORVANE_WERROR=ON >/dev/null &&
    cmake --build "$build" -j"$jobs"
}

# Runs COMMAND at idle priority with its output in LOG (pid in $!): the next build, the package
# check and the fuzzer's build use what the running suite leaves of the cores, never its share.
in_background() {
  local log=$1
  shift
  (
    # Set on the subshell before it starts anything, so that everything it runs inherits it.
    renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || true
    "$@"
  ) >"$log" 2>&1 </dev/null &
}
background_pid=""
background_start=0
start_background_build() {
  local san=$1 log
  log=$(build_dir "$san").log
  echo "== ${san:-normal} build in $(build_dir "$san"), in the background ($(date -u +%H:%M:%S)); output in $log"
  background_start=$SECONDS
  in_background "$log" build_flavour "$san"
  background_pid=$!
}
# Waits for the background build; true when it succeeded. Its remaining work gets the whole
# machine once nothing else runs.
finish_background_build() {
  local san=$1 log ok=0
  log=$(build_dir "$san").log
  wait "$background_pid" || ok=1
  background_pid=""
  echo "== ${san:-normal} build ended $((SECONDS - background_start)) s after it began"
  step_done "${san:-normal} build (rest)"
  if [ $ok != 0 ]; then
    echo "== ${san:-normal} build failed; the end of $log:"
    tail -n 60 "$log"
    status=1
    summary+=("${san:-normal} build failed (see $log)")
  fi
  return $ok
}

# Runs the whole suite of one built flavour.
test_flavour() {
  local san=$1
  shift
  local build retry=() reports=""
  build=$(build_dir "$san")
  if [ -n "$san" ]; then
    retry=(--repeat until-pass:3)
    reports=$PWD/$build/sanitizer-reports
    rm -rf "$reports"
    mkdir -p "$reports"
  fi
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

# The flavours in order: the one asked for (normal unless NORVANE_SANITIZE says), then the others;
# a run that asks for one sanitizer build only does not also get the others.
default_also="address thread"
if [ -n "${NORVANE_SANITIZE:-}" ]; then default_also=""; fi
flavours=("${NORVANE_SANITIZE:-}")
for san in ${NORVANE_ALSO_SANITIZE-$default_also}; do flavours+=("$san"); done

echo "== ${flavours[0]:-normal} build in $(build_dir "${flavours[0]}") ($(date -u +%H:%M:%S))"
built=0
package_pid=""
fuzz_build_pid=""
fuzz_seconds=${NORVANE_FUZZ_SECONDS:-30}
build_flavour "${flavours[0]}" && built=1 || {
  status=1
  summary+=("${flavours[0]:-normal} build failed")
}
step_done "${flavours[0]:-normal} build"
for ((i = 0; i < ${#flavours[@]}; i++)); do
  san=${flavours[$i]}
  next_index=$((i + 1))
  if [ $next_index -lt ${#flavours[@]} ]; then
    start_background_build "${flavours[$next_index]}"
  elif [ "$fuzz_seconds" != 0 ]; then
    in_background build-fuzz.log env NORVANE_FUZZ_BUILD_ONLY=1 bash scripts/fuzz.sh
    fuzz_build_pid=$!
  fi
  if [ $built = 1 ]; then
    test_flavour "$san" "$@"
    # The Debian package of the normal build, made and checked (scripts/package.sh) beside what
    # follows; a sanitizer build is no package.
    if [ -z "$san" ]; then
      echo "== the Debian package, in the background; output in build/package.log"
      in_background build/package.log bash scripts/package.sh build
      package_pid=$!
    fi
  fi
  built=0
  if [ -n "$background_pid" ]; then finish_background_build "${flavours[$next_index]}" && built=1; fi
done

if [ -n "$package_pid" ]; then
  if wait "$package_pid"; then
    tail -n 3 build/package.log
  else
    echo "== the Debian package failed its check; the end of build/package.log:"
    tail -n 40 build/package.log
    status=1
    summary+=("the Debian package failed its check")
  fi
  step_done "package (rest)"
fi
if [ -n "$fuzz_build_pid" ]; then wait "$fuzz_build_pid" || true; fi
if [ "$fuzz_seconds" != 0 ]; then
  bash scripts/fuzz.sh "$fuzz_seconds" || { status=1; summary+=("fuzzing found an input that fails"); }
  step_done "fuzzing"
fi
echo "== times of the steps (min:s; a background build's time while tests ran counts to the tests)"
for line in "${times[@]}"; do echo "   $line"; done
total=$((SECONDS - run_start))
echo "   $(printf '%-28s %3d:%02d' "in all" $((total / 60)) $((total % 60)))"
echo "== $(date -u +%H:%M:%S): $([ $status = 0 ] && echo "every build passed" || echo FAILED)"
for line in "${summary[@]}"; do echo "   $line"; done
exit $status
