#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the demo need on a fresh Debian 12
# machine. Idempotent and non-interactive; the only place in the project where packages are named.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain and test frameworks
  build-essential cmake pkg-config git ca-certificates
  clang-format  # scripts/check_format.sh keeps the tree formatted
  clang-14 libclang-rt-14-dev  # libFuzzer for scripts/fuzz.sh
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  time  # GNU time: wall time and peak memory in the benchmarks
  # media writing and reading
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libyuv-dev
  libx264-dev  # the video encoder calls libx264 directly, to change its effort while recording
  # X11 capture
  libx11-dev libx11-xcb-dev libxext-dev libxfixes-dev libxdamage-dev libxcomposite-dev libxrandr-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-damage0-dev
  libxcb-composite0-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-image0-dev libxcb-xtest0-dev
  libxcb-xinput-dev
  # audio and camera
  libpulse-dev libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev
  libsoxr-dev  # resamples captured audio from its sound card's clock onto the host clock
  # person segmentation
  libxnnpack-dev libpthreadpool-dev flatbuffers-compiler libflatbuffers-dev
  python-matplotlib-data  # its sample_data/grace_hopper.jpg: a portrait for the segmentation tests
  # speech recognition
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata
  pocketsphinx  # pocketsphinx_continuous: the peer in the speech benchmark
  espeak-ng  # a second voice for the speech benchmark's two-speaker recording
  # recorded prompts of one speaker, 16 kHz, with transcripts: real speech for the speech benchmark
  asterisk-core-sounds-en-g722 asterisk-core-sounds-en
  # a desktop and sound server for tests and the demo
  xvfb x11-utils x11-xserver-utils xdotool openbox wmctrl xterm
  pulseaudio pulseaudio-utils sox procps psmisc
  # the players the recordings are checked with: GStreamer's discoverer (what WebKitGTK views
  # show) and headless Chromium (tests/browser, with puppeteer-core from npm below)
  gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good gstreamer1.0-libav chromium
  # Wayland screen capture (the screen-cast portal over D-Bus, PipeWire, the compositor's outputs)
  libpipewire-0.3-dev libsystemd-dev libwayland-dev libwayland-bin wayland-protocols
  # a headless Wayland desktop for its tests (scripts/wayland_desk.sh) and the portal backend
  # scripts/build_xdpw.sh builds from Debian's source; wf-recorder is the benchmark's peer
  sway pipewire pipewire-bin wireplumber dbus systemd xdg-desktop-portal wf-recorder
  python3-gi gir1.2-gtk-3.0 python3-gi-cairo
  dpkg-dev meson ninja-build patch libdrm-dev libinih-dev libgbm-dev
  lintian  # scripts/package.sh holds the Debian package to Debian's policy
)

# The machine image brings its own Node.js and npm; Debian's npm conflicts with it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The screen-cast portal backend for the Wayland tests, built once from Debian's source.
bash scripts/build_xdpw.sh

# The selfie segmentation model ships in an npm package; keep the .tflite files under third_party/
# with the package's own description (package.json: name, version, licence). The package carries no
# licence text; its licence is Apache-2.0, whose text Debian keeps in common-licenses.
model_dir=third_party/selfie_segmentation
model_files=(selfie_segmentation.tflite selfie_segmentation_landscape.tflite package.json)
for f in "${model_files[@]}"; do
  if [ ! -f "$model_dir/$f" ]; then
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent @mediapipe/selfie_segmentation@0.1.1675465747 >/dev/null)
    tar -xzf "$tmp"/mediapipe-selfie_segmentation-*.tgz -C "$tmp"
    install -d -m 0755 "$model_dir"
    for g in "${model_files[@]}"; do install -m 0644 "$tmp/package/$g" "$model_dir/$g"; done
    rm -rf "$tmp"
    break
  fi
done
cmp -s /usr/share/common-licenses/Apache-2.0 "$model_dir/LICENSE" ||
  install -m 0644 /usr/share/common-licenses/Apache-2.0 "$model_dir/LICENSE"
# Readable by every user, whoever ran this script and whatever the package's modes (640, and some
# files executable): a root set-up must not leave the model unreadable to the user who runs the
# programs. Also mends a checkout set up before this rule; what is already right is left alone, so
# another user may run this script after root did.
find third_party "$model_dir" -maxdepth 0 ! -perm 0755 -exec chmod 0755 {} +
find "$model_dir" -maxdepth 1 -type f ! -perm 0644 -exec chmod 0644 {} +

# puppeteer-core drives Debian's chromium for the browser check (it downloads no browser).
if [ ! -d tests/browser/node_modules/puppeteer-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --silent)
fi
