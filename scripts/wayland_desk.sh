#!/usr/bin/env bash
# A private headless Wayland desktop whose screen-cast portal works without a GPU, for the
# Wayland tests and benchmark: a D-Bus session bus, sway (headless outputs, software rendering),
# PipeWire with WirePlumber, xdg-desktop-portal with the wlroots backend (scripts/build_xdpw.sh),
# and optionally a window that keeps the screen changing.
#
#   scripts/wayland_desk.sh [options] [-- CMD ARGS...]
#     -d DIR    instance folder (created; default: a new one under ${TMPDIR:-/tmp})
#     -s WxH    size of each output (default 1920x1080)
#     -o N      number of outputs, HEADLESS-1..N side by side (default 1)
#     -f FPS    the portal's frame-rate cap (default 30; outputs run at 60 Hz, since a 30 Hz
#               output gives the cast only about 25 frames a second)
#     -m        start the scene: a window whose whole picture changes every frame
#     -M        start the scene still: drawn once, then unchanged
#   With CMD: runs it inside the desktop, tears everything down and exits with its status.
#   Without: writes DIR/ready and stays until INT or TERM, then tears down.
#
# Inside the folder: env (the variables a client needs; `. DIR/env` joins the desk), pids (every
# process started, "PID NAME" lines, sway's named "sway"), logs/, and the chooser: the portal asks
# DIR/chooser, which appends a line to DIR/chooser.log and answers with the output named in
# DIR/chooser-answer (HEADLESS-1 at first; an empty answer is a cancelled dialog).
#
# Everything is stopped by PID on exit; D-Bus-activated helpers are found through the private bus
# and by their private runtime folder.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
xdpw=${NORVANE_XDPW:-/usr/local/libexec/norvane-tests/xdg-desktop-portal-wlr}
size=1920x1080 outputs=1 fps=30 scene="" dir=""
while getopts "d:s:o:f:mMh" opt; do
  case $opt in
    d) dir=$OPTARG ;;
    s) size=$OPTARG ;;
    o) outputs=$OPTARG ;;
    f) fps=$OPTARG ;;
    m) scene=moving ;;
    M) scene=still ;;
    *) sed -n '2,24p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "${1:-}" = "--" ] && shift

say() { echo "[wayland-desk] $*" >&2; }
die() { say "error: $*"; exit 1; }
for b in sway pipewire wireplumber dbus-daemon busctl swaymsg /usr/libexec/xdg-desktop-portal "$xdpw"; do
  command -v "$b" >/dev/null || die "missing $b (scripts/setup.sh installs and builds it)"
done

if [ -n "$dir" ]; then mkdir -p "$dir"; else dir=$(mktemp -d "${TMPDIR:-/tmp}/wayland-desk.XXXXXX"); fi
dir=$(cd "$dir" && pwd)
run=$dir/run logs=$dir/logs
mkdir -p "$run" "$logs" "$dir/home" "$dir/config/xdg-desktop-portal-wlr" "$dir/portals" \
  "$dir/data/dbus-1/services"
chmod 700 "$dir" "$run"
: >"$dir/pids"
: >"$dir/chooser.log"
echo HEADLESS-1 >"$dir/chooser-answer"

unset DISPLAY WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS PULSE_SERVER
export XDG_RUNTIME_DIR=$run HOME=$dir/home XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data \
  XDG_CACHE_HOME=$dir/home/.cache XDG_STATE_HOME=$dir/home/.local/state \
  XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland XDG_DESKTOP_PORTAL_DIR=$dir/portals \
  GDK_BACKEND=wayland NO_AT_BRIDGE=1 GTK_A11Y=none

pids=()
start() { # start NAME CMD...: in the background, output to logs/NAME.log
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1 &
  pids+=("$!")
  echo "$! $name" >>"$dir/pids"
}
wait_for() { # wait_for WHAT SECONDS CMD...: polls CMD until it succeeds
  local what=$1 end=$(($(date +%s) + $2))
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -gt "$end" ] && die "$what did not come up (logs in $logs)"
    sleep 0.02
  done
}
alive() { [ -r "/proc/$1/stat" ] && ! grep -q ') Z' "/proc/$1/stat" 2>/dev/null; }
ours() { { tr '\0' '\n' <"/proc/$1/environ"; } 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$run"; }
has_name() {
  busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    NameHasOwner s "$1" 2>/dev/null | grep -q true
}

cleaned=0
cleanup() {
  [ $cleaned = 1 ] && return
  cleaned=1
  trap '' INT TERM HUP
  local all=("${pids[@]}") p i
  # Helpers the bus started are not our children; they carry our runtime folder.
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = $$ ] && continue
    [[ " ${all[*]} " == *" $p "* ]] && continue
    ours "$p" && [ "$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null)" != $$ ] && all+=("$p")
  done
  for ((i = ${#all[@]} - 1; i >= 0; i--)); do kill -TERM "${all[i]}" 2>/dev/null; done
  for _ in $(seq 60); do
    local left=0
    for p in "${all[@]}"; do alive "$p" && left=1; done
    [ $left = 0 ] && break
    sleep 0.05
  done
  for p in "${all[@]}"; do alive "$p" && kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The portal's chooser: logged, answered from a file the caller may change at any time.
cat >"$dir/chooser" <<EOF
#!/bin/sh
date +%s.%N >>"$dir/chooser.log"
cat "$dir/chooser-answer"
EOF
w=${size%x*}
{
  echo "xwayland disable"
  echo "default_border none"
  for n in $(seq "$outputs"); do
    echo "output HEADLESS-$n mode ${size}@60Hz position $(((n - 1) * w)) 0"
  done
} >"$dir/sway.conf"
cat >"$dir/config/xdg-desktop-portal-wlr/config" <<EOF
[screencast]
max_fps=$fps
chooser_type=simple
chooser_cmd=$dir/chooser
EOF
cat >"$dir/portals/wlr.portal" <<EOF
[portal]
DBusName=org.freedesktop.impl.portal.desktop.wlr
Interfaces=org.freedesktop.impl.portal.ScreenCast;org.freedesktop.impl.portal.Screenshot;
UseIn=sway;wlroots
EOF
# Both portal processes come by D-Bus activation (PipeWire asks for the portal as soon as it
# starts, so one started by hand would lose the name); these entries in our XDG_DATA_HOME win
# over the system's. Restore tokens are only handed out when the backend is told it may.
cat >"$dir/xdpw-run" <<EOF
#!/bin/sh
. "$dir/env"
XDPW_PERSIST_MODE=transient exec "$xdpw" -l INFO >>"$logs/xdpw.log" 2>&1
EOF
cat >"$dir/xdp-run" <<EOF
#!/bin/sh
. "$dir/env"
exec /usr/libexec/xdg-desktop-portal >>"$logs/xdp.log" 2>&1
EOF
chmod +x "$dir/chooser" "$dir/xdpw-run" "$dir/xdp-run"
service() { printf '[D-BUS Service]\nName=%s\nExec=%s\n' "$1" "$2" >"$dir/data/dbus-1/services/$1.service"; }
service org.freedesktop.impl.portal.desktop.wlr "$dir/xdpw-run"
service org.freedesktop.portal.Desktop "$dir/xdp-run"
service org.freedesktop.portal.Documents /bin/false
service org.a11y.Bus /bin/false

start dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$run/bus"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus"
wait_for "the session bus" 10 busctl --user status org.freedesktop.DBus

# sway will not run as root; in a user namespace without mappings it cannot become root again,
# which is all it checks. unshare execs sway, so the PID recorded is sway's.
ns=()
[ "$(id -u)" = 0 ] && ns=(unshare --user)
start sway env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  WLR_HEADLESS_OUTPUTS="$outputs" "${ns[@]}" sway -c "$dir/sway.conf"
wait_for "sway" 15 compgen -G "$run/sway-ipc.*.sock"
SWAYSOCK=$(compgen -G "$run/sway-ipc.*.sock" | head -1)
WAYLAND_DISPLAY=$(cd "$run" && ls wayland-* | grep -v lock | head -1)
export SWAYSOCK WAYLAND_DISPLAY
wait_for "sway's outputs" 15 sh -c "[ \$(swaymsg -t get_outputs -r | grep -c '\"name\": \"HEADLESS-') -ge $outputs ]"

for v in XDG_RUNTIME_DIR HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME \
  XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_DESKTOP_PORTAL_DIR GDK_BACKEND NO_AT_BRIDGE GTK_A11Y \
  DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY SWAYSOCK; do
  printf 'export %s=%q\n' "$v" "${!v}"
done >"$dir/env"

start pipewire pipewire
wait_for "PipeWire" 15 test -S "$run/pipewire-0"
start wireplumber wireplumber
wait_for "WirePlumber" 15 sh -c "pw-dump 2>/dev/null | grep -q '\"application.name\": \"WirePlumber\|\"application.name\": \"wireplumber'"

for name in org.freedesktop.impl.portal.desktop.wlr org.freedesktop.portal.Desktop; do
  has_name "$name" || busctl --user call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus StartServiceByName su "$name" 0 >/dev/null ||
    die "cannot start $name (logs in $logs)"
  wait_for "$name" 15 has_name "$name"
done
wait_for "the screen-cast portal" 15 busctl --user --auto-start=no get-property \
  org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop org.freedesktop.portal.ScreenCast version

if [ -n "$scene" ]; then
  args=()
  [ "$scene" = still ] && args=(--still)
  start scene /usr/bin/python3 "$here/wayland_scene.py" "${args[@]}"
  wait_for "the scene window" 15 sh -c "swaymsg -t get_tree | grep -q '\"app_id\": \"norvane-scene\"'"
fi
say "ready: . $dir/env"

if [ $# -gt 0 ]; then
  "$@" &
  cmd=$!
  pids+=("$cmd")
  echo "$cmd cmd" >>"$dir/pids"
  wait $cmd
  exit $?
fi
touch "$dir/ready"
sway_pid=$(awk '$2 == "sway" {print $1}' "$dir/pids")
while kill -0 "$sway_pid" 2>/dev/null; do sleep 0.5 & wait $!; done
say "sway has gone"
while :; do sleep 1 & wait $!; done
