#!/usr/bin/env bash
# Sets up a fresh machine, builds, and makes a real recording of a few seconds with norvane-capture.
# Without DISPLAY it starts a virtual display (Xvfb) with a window manager and moving demo content;
# without a reachable sound server it starts a private PulseAudio playing a tone, so the system
# audio file is made too. Prints the `finished` event and the files written.
#   DEMO_SECONDS=5 DEMO_OUT=/tmp/norvane-demo bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target norvane-capture norvane-demo-scene >/dev/null

seconds=${DEMO_SECONDS:-5}
out=${DEMO_OUT:-$(mktemp -d /tmp/norvane-demo.XXXXXX)}
mkdir -p "$out"
video="$out/take-$(date +%Y%m%d-%H%M%S).mp4"
work=$(mktemp -d)
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  n=99
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  export DISPLAY=":$n"
  Xvfb "$DISPLAY" -screen 0 1280x720x24 -nolisten tcp -noreset >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
  "$root/build/tests/norvane-demo-scene" --size 900x500 >/dev/null 2>&1 & pids+=($!)
  sleep 1
  echo "Started a virtual display $DISPLAY with demo content."
fi

audio='false'
if ! pactl info >/dev/null 2>&1; then
  export XDG_RUNTIME_DIR="$work" PULSE_SERVER="unix:$work/pulse.sock"
  cat > "$work/demo.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/pulse.sock
load-module module-null-sink sink_name=demo_sink rate=48000 channels=2
set-default-sink demo_sink
PA
  HOME="$work" pulseaudio --daemonize=no --use-pid-file=no --exit-idle-time=-1 -n -F "$work/demo.pa" \
    --log-target=file:"$work/pa.log" >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  sox -n -r 48000 -c 2 "$work/tone.wav" synth 60 sine 440 vol 0.3 >/dev/null 2>&1
  paplay -d demo_sink "$work/tone.wav" & pids+=($!)
  echo "Started a private sound server playing a 440 Hz tone."
fi
pactl info >/dev/null 2>&1 && audio='true'

display_id=$("$root/build/bin/norvane-capture" --list | python3 -c 'import json,sys; e=json.load(sys.stdin); d=[s for s in e["sources"] if s["id"].startswith("screen:")]; print(d[0]["displayId"] if d else "")')
if [ -z "$display_id" ]; then echo "No display to record." >&2; exit 1; fi

echo "Recording display $display_id for $seconds s ..."
{
  echo "{\"command\":\"start\",\"source\":\"screen:$display_id\",\"video\":\"$video\",\"systemAudio\":$audio}"
  sleep "$seconds"
  echo '{"command":"stop"}'
} | "$root/build/bin/norvane-capture" | tee "$work/events.jsonl"

echo
echo "Files:"
for f in "$video" "$video.system.m4a" "$video.json"; do
  [ -e "$f" ] || continue
  echo "  $f"
  ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels:format=duration \
    -of compact=p=0:nk=0 "$f" 2>/dev/null | sed 's/^/    /' || true
done
