#!/usr/bin/env bash
# Builds the Debian package of the three programs (cpack -G DEB) and checks it without changing
# the machine's installed packages:
#   1. its files and their modes (programs 0755, norvane-capture's modules, the segmentation model
#      and its licence, the manual pages, the copyright file and the changelog 0644, owned by
#      root), and its Depends and Recommends fields (pocketsphinx-en-us beside the shared-library
#      dependencies; a sound server, the desktop portal); then lintian, whose errors fail the
#      check (its warnings are printed);
#   2. apt resolves it on a machine with nothing installed (a simulated install against an empty
#      dpkg status, from this machine's Debian package lists), and every shared library the
#      programs and modules load belongs to a package that this install would bring;
#   3. dpkg installs it into a temporary root (dpkg --root), where each program prints --version
#      and kestrava-segment finds its model under that root.
# With NORVANE_PACKAGE_INSTALL=1 it is also installed for real with apt-get, the installed
# programs print --version, and it is removed again (for throw-away machines such as CI's).
#   bash scripts/package.sh [BUILD_DIR]     (default build; configured and built when needed)
# Prints the path of the .deb on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
programs=(norvane-capture kestrava-segment norvane-speech)
# What norvane-capture loads when it needs it (platform/backend_module.h).
modules=(video-writers.so audio-writers.so pulse-audio.so wayland-screen.so)
models=(selfie_segmentation.tflite selfie_segmentation_landscape.tflite LICENSE package.json)
docs=(copyright changelog.gz protocol.md commands.schema.json events.schema.json
  capabilities.schema.json)

fail() {
  echo "package check: $*" >&2
  exit 1
}

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" >/dev/null
nice cmake --build "$build" -j"$(nproc)" --target "${programs[@]}" >/dev/null
out="$build/package"
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >/dev/null
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $out, found: ${debs[*]}"
deb=$(realpath "${debs[0]}")
name=$(dpkg-deb -f "$deb" Package)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Built $deb"
echo "Depends: $depends"

# 1. Files, modes, owners, dependencies.
listing=$(dpkg-deb -c "$deb")
expect_file() {  # mode path
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./usr/$2\$" <<<"$listing" ||
    fail "the package has no ./usr/$2 with mode $1 owned by root:"$'\n'"$listing"
}
for p in "${programs[@]}"; do expect_file -rwxr-xr-x "bin/$p"; done
for p in "${programs[@]}"; do expect_file -rw-r--r-- "share/man/man1/$p.1.gz"; done
for m in "${modules[@]}"; do expect_file -rw-r--r-- "lib/norvane-media-tools/$m"; done
for m in "${models[@]}"; do expect_file -rw-r--r-- "share/kestrava-segment/$m"; done
for d in "${docs[@]}"; do expect_file -rw-r--r-- "share/doc/$name/$d"; done
grep -Eq '(^|, )pocketsphinx-en-us(,|$| )' <<<"$depends" || fail "Depends lacks pocketsphinx-en-us"
grep -q 'libavcodec' <<<"$depends" || fail "Depends lacks the shared-library dependencies"
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$recommends" = "pulseaudio | pipewire-pulse, xdg-desktop-portal" ] ||
  fail "Recommends is \"$recommends\""

# Debian's policy as lintian checks it: an error fails the package, warnings are shown.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
lintian_rc=0
report=$(lintian --fail-on error "$deb" 2>&1) || lintian_rc=$?
# lintian's own remark when it runs as root, as CI does, is not about the package.
report=$(grep -v 'running with root privileges' <<<"$report" || true)
[ -z "$report" ] || echo "$report"
[ "$lintian_rc" = 0 ] || fail "lintian finds errors in the package (above)"
echo "lintian: no errors, $(grep -c '^W: ' <<<"$report" || true) warnings."

# 2. Dependencies as a fresh machine resolves them.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/empty-status"
# The simulation reads the Debian package lists, which an image may ship without.
if ! compgen -G "/var/lib/apt/lists/*_Packages" >/dev/null; then
  if [ "$(id -u)" = 0 ]; then apt-get update -q >/dev/null; else sudo apt-get update -q >/dev/null; fi
fi
apt-get -s -q -o Dir::State::status="$work/empty-status" install --no-install-recommends "$deb" \
  >"$work/apt.txt" 2>&1 || {
  cat "$work/apt.txt" >&2
  fail "apt cannot install the package on an empty system"
}
awk '/^Inst /{print $2}' "$work/apt.txt" | sed 's/:.*//' | sort -u >"$work/brought.txt"
grep -qx "$name" "$work/brought.txt" || fail "apt's simulated install does not install $name"
echo "A fresh install brings $(($(wc -l <"$work/brought.txt") - 1)) packages besides $name."

# 3. Installed into a temporary root by dpkg; the programs run from there on this machine's
# libraries.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.txt" 2>&1 || {
  cat "$work/dpkg.txt" >&2
  fail "dpkg --root could not install the package"
}
owners_of() {  # the packages that hold a library file, by its path or the file it links to
  local f=$1
  { dpkg -S "$f" "/usr${f#/usr}" "${f#/usr}" "$(readlink -f "$f")" 2>/dev/null || true; } |
    sed 's/: .*//; s/, /\n/g' | sed 's/:.*//' | sort -u
}
owners_by_name() {  # the packages that hold a file of the library's name in any folder: for a
  # library behind the alternatives system (libblas.so.3), whose own path no package holds
  { dpkg -S "*/$(basename "$1")" 2>/dev/null || true; } | sed 's/: .*//; s/, /\n/g' | sed 's/:.*//' | sort -u
}
brought() { [ -n "$1" ] && grep -qxFf <(echo "$1") "$work/brought.txt"; }
for p in "${programs[@]}"; do
  version=$(cd / && "$root/usr/bin/$p" --version) || fail "$p --version failed"
  echo "$version"
  [[ "$version" == "$p "* ]] || fail "$p --version printed: $version"
done
for m in "${modules[@]}"; do
  ! ldd "$root/usr/lib/norvane-media-tools/$m" | grep -q "not found" ||
    fail "$m needs a library this machine lacks: $(ldd "$root/usr/lib/norvane-media-tools/$m")"
done
libs=$( (for p in "${programs[@]}"; do ldd "$root/usr/bin/$p"; done
  for m in "${modules[@]}"; do ldd "$root/usr/lib/norvane-media-tools/$m"; done) |
  awk '$3 ~ /^\// {print $3}' | sort -u)
for lib in $libs; do
  owners=$(owners_of "$lib")
  brought "$owners" && continue
  owners=$(owners_by_name "$lib")
  brought "$owners" ||
    fail "the programs load $lib from ${owners:-no package}, which a fresh install would not bring"
done
echo "Each of the $(wc -w <<<"$libs") shared libraries the programs and modules load comes with the package."
help=$("$root/usr/bin/kestrava-segment" --help)
grep -qxF "Model folder: $root/usr/share/kestrava-segment" <<<"$help" ||
  fail "kestrava-segment does not use its package's model:"$'\n'"$help"
echo "Checked: files and modes, lintian, dependencies on an empty system, the libraries of each program, --version from a dpkg --root install."

if [ "${NORVANE_PACKAGE_INSTALL:-0}" = 1 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "$deb" >/dev/null
  for p in "${programs[@]}"; do (cd / && "/usr/bin/$p" --version) || fail "installed $p --version failed"; done
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -q "$name" >/dev/null
  echo "Installed with apt-get, ran, removed."
fi
echo "$deb"
