#!/usr/bin/env bash
# Builds the screen-cast portal backend the Wayland tests and benchmark run with: Debian 12's
# xdg-desktop-portal-wlr 0.7.0 from its Debian source package, with one change. Stock 0.7.0 starts
# a cast only when the compositor offers a DMA-BUF screencopy format as well as a shared-memory
# one; a compositor without a GPU (wlroots' pixman renderer, the only one a headless build machine
# has) offers shared memory alone, and every Start then fails ("unable to receive a valid format
# from wlr_screencopy"). 0.8 dropped that requirement; the change below does the same.
#
#   scripts/build_xdpw.sh [DEST]   (default /usr/local/libexec/norvane-tests)
# Installs DEST/xdg-desktop-portal-wlr. Does nothing when it is there already. Uses only Debian's
# archive (the machine's own mirror, through a private apt configuration: /etc/apt is untouched).
set -euo pipefail
dest=${1:-/usr/local/libexec/norvane-tests}
[ -x "$dest/xdg-desktop-portal-wlr" ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/parts"
# The main archive's mirror (not the security one, which has no bookworm suite).
uri=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' |
  grep -v security | head -1 || true)
[ -n "$uri" ] || uri=$(awk '$1=="deb" && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$uri" ] || uri=http://deb.debian.org/debian
cat >"$work/parts/src.sources" <<SOURCES
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists")
apt-get "${apt[@]}" update -q >/dev/null
(cd "$work" && apt-get "${apt[@]}" source -q xdg-desktop-portal-wlr=0.7.0-1 2>&1 |
  grep -v 'Download is performed unsandboxed' || true)
src="$work/xdg-desktop-portal-wlr-0.7.0"
patch -d "$src" -p1 <<'PATCH'
--- a/src/screencast/screencast.c
+++ b/src/screencast/screencast.c
@@ -196,9 +196,8 @@ static int start_screencast(struct xdpw_screencast_instance *cast) {
 	wl_display_dispatch(cast->ctx->state->wl_display);
 	wl_display_roundtrip(cast->ctx->state->wl_display);
 
-	if (cast->screencopy_frame_info[WL_SHM].format == DRM_FORMAT_INVALID ||
-			(cast->ctx->state->screencast_version >= 3 &&
-			 cast->screencopy_frame_info[DMABUF].format == DRM_FORMAT_INVALID)) {
+	/* A compositor without a GPU offers shared memory only: enough, as in 0.8. */
+	if (cast->screencopy_frame_info[WL_SHM].format == DRM_FORMAT_INVALID) {
 		logprint(INFO, "wlroots: unable to receive a valid format from wlr_screencopy");
 		return -1;
 	}
PATCH
meson setup "$work/build" "$src" -Dsystemd=disabled -Dman-pages=disabled --buildtype=release >/dev/null
ninja -C "$work/build" >/dev/null
$SUDO install -D -m 0755 "$work/build/xdg-desktop-portal-wlr" "$dest/xdg-desktop-portal-wlr"
echo "built $dest/xdg-desktop-portal-wlr"
