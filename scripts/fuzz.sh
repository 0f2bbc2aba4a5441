#!/usr/bin/env bash
# Fuzzes norvane-capture's command input (line splitting, command parsing, start options and the
# start's pure decisions) with libFuzzer under ASan and UBSan.
#   scripts/fuzz.sh [SECONDS] [RUNS]   defaults: 60 seconds, no limit on runs
# Needs clang and its libFuzzer runtime (scripts/setup.sh installs them). New inputs go to a
# scratch corpus in build-fuzz/; the seeds in tests/fuzz/corpus/ are only read. A finding stops
# the run with a non-zero status and leaves its input in build-fuzz/ (crash-*, leak-*, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${2:--1}

CC=clang-14 CXX=clang++-14 cmake -S tests/fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
# The test script builds it ahead, while other work runs.
if [ "${NORVANE_FUZZ_BUILD_ONLY:-}" = 1 ]; then exit 0; fi

scratch=build-fuzz/corpus/command_input
mkdir -p "$scratch"
cd build-fuzz
# libFuzzer's progress lines go to fuzz.log; a finding prints the log's end, a clean run its stats.
if ./command_input_fuzzer -max_total_time="$seconds" -runs="$runs" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "../$scratch" ../tests/fuzz/corpus/command_input \
  >fuzz.log 2>&1; then
  grep -E '^(Done|stat::)' fuzz.log
else
  status=$?
  tail -n 80 fuzz.log
  exit $status
fi
