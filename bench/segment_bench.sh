#!/usr/bin/env bash
# kestrava-segment throughput against a peer, measured in the same run.
#
#   bench/segment_bench.sh [path/to/kestrava-segment] [seconds of input, default 20] [runs, default 3]
#                          [input size, default 1920x1080] [path/to/baseline kestrava-segment]
#
# Makes a 30 frames per second H.264 camera-like input (1920x1080 unless told) (a portrait moving over a busy
# test pattern), then alternates, per run: the peer - ffmpeg decoding the same input, scaling it to
# 1024 wide and encoding it with the same x264 settings (ultrafast, 6 Mbit/s, key frame every 15,
# no B-frames) - and kestrava-segment. Prints frames per second, CPU seconds and peak RSS of each,
# min/median/max over the runs, and the ratio ours/peer. Waits for a quiet machine before each run.
# Given a baseline (another build of kestrava-segment, say the one before a change), each run also
# measures it, between the peer and ours, and the summary adds its line and ours/baseline; both
# write the same matte, so their outputs are compared too (a difference is reported).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/bin/kestrava-segment}
seconds=${2:-20}
runs=${3:-3}
size=${4:-1920x1080}
baseline=${5:-}
portrait=/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg

[ -x "$tool" ] || { echo "no kestrava-segment at $tool (build it first)" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "no baseline kestrava-segment at $baseline" >&2; exit 1; }
[ -f "$portrait" ] || { echo "missing $portrait: run scripts/setup.sh" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

input=$work/camera.mp4
frames=$((seconds * 30))
height=${size#*x}
echo "making a ${seconds} s ${size} 30 fps input ($frames frames)..."
# The portrait takes about two thirds of the picture's height and swings left and right.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=${size}:rate=30" -loop 1 -i "$portrait" \
  -filter_complex "[1:v]scale=-2:$((height * 2 / 3))[p];[0:v][p]overlay=x='(W-w)/2+W/6*sin(t)':y=H-h:shortest=1" \
  -t "$seconds" -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p "$input"

# Waits until the machine uses under 0.15 cores for a second (at most a minute).
wait_quiet() {
  local waited=0
  while [ $waited -lt 60 ]; do
    local a b
    a=($(head -1 /proc/stat))
    sleep 1
    b=($(head -1 /proc/stat))
    local busy=$(( (b[1]+b[2]+b[3]+b[6]+b[7]) - (a[1]+a[2]+a[3]+a[6]+a[7]) ))
    local hz
    hz=$(getconf CLK_TCK)
    # busy ticks per second over ticks per core-second: cores in use
    if [ $(( busy * 100 / hz )) -lt 15 ]; then return 0; fi
    waited=$((waited + 1))
  done
  echo "  (machine still busy after 60 s; measuring anyway)"
}

# Runs a command under GNU time; prints "wall_seconds cpu_seconds peak_rss_kb".
measure() {
  local log=$work/time.txt
  /usr/bin/time -f "%e %U %S %M" -o "$log" "$@" >/dev/null 2>"$work/stderr.txt" || {
    echo "failed: $*" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$log"
}

peer=()
ours=()
base=()
measure_ours() {
  wait_quiet
  rm -f "$work/ours.mp4"
  o=$(measure "$tool" "$input" "$work/ours.mp4")
}
measure_base() {
  wait_quiet
  rm -f "$work/base.mp4"
  b=$(measure "$baseline" "$input" "$work/base.mp4")
}

for run in $(seq 1 "$runs"); do
  wait_quiet
  rm -f "$work/peer.mp4"
  p=$(measure ffmpeg -v error -y -i "$input" -vf scale=1024:-2 -c:v libx264 -preset ultrafast \
    -b:v 6M -g 15 -bf 0 -pix_fmt yuv420p "$work/peer.mp4")
  if [ -z "$baseline" ]; then
    measure_ours
  elif [ $((run % 2)) -eq 1 ]; then
    # The baseline and ours take turns at going first.
    measure_base
    measure_ours
  else
    measure_ours
    measure_base
  fi
  peer+=("$p")
  ours+=("$o")
  read -r pw pc pr <<<"$p"
  read -r ow oc orss <<<"$o"
  awk -v f=$frames -v pw="$pw" -v ow="$ow" -v pc="$pc" -v oc="$oc" -v pr="$pr" -v orss="$orss" -v r="$run" \
    'BEGIN { printf "run %d: peer %.1f fps (%.2f CPU s, %.0f MB)  ours %.1f fps (%.2f CPU s, %.0f MB)  ours/peer %.2f\n",
             r, f / pw, pc, pr / 1024, f / ow, oc, orss / 1024, pw / ow }'
  if [ -n "$baseline" ]; then
    base+=("$b")
    read -r bw bc brss <<<"$b"
    awk -v f=$frames -v bw="$bw" -v ow="$ow" -v bc="$bc" -v brss="$brss" -v r="$run" \
      'BEGIN { printf "run %d: baseline %.1f fps (%.2f CPU s, %.0f MB)  ours/baseline %.2f\n",
               r, f / bw, bc, brss / 1024, bw / ow }'
    cmp -s "$work/base.mp4" "$work/ours.mp4" || echo "run $run: the baseline's matte differs from ours"
  fi
done

summary() {
  local name=$1
  shift
  printf '%s\n' "$@" | awk -v f=$frames -v name="$name" '
    { fps[NR] = f / $1; cpu[NR] = $2; rss[NR] = $3 / 1024 }
    function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t } }
    END {
      n = NR; sort(fps, n); sort(cpu, n); sort(rss, n); m = int((n + 1) / 2)
      printf "%-5s fps min/median/max %.1f / %.1f / %.1f   CPU s %.2f / %.2f / %.2f   peak RSS MB %.0f / %.0f / %.0f\n",
             name, fps[1], fps[m], fps[n], cpu[1], cpu[m], cpu[n], rss[1], rss[m], rss[n]
    }'
}
echo "over $runs runs, $frames frames of $size each:"
summary peer "${peer[@]}"
[ -z "$baseline" ] || summary base "${base[@]}"
summary ours "${ours[@]}"
