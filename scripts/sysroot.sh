#!/usr/bin/env bash
# Unpacks Debian packages of another processor into a private sysroot, for a cross build that
# links them, without installing them through multiarch (a foreign-architecture mirror running
# behind the native one, whose versions must match to be installed side by side, cannot block
# the build):
#
#   scripts/sysroot.sh [--control] DEB_ARCH SYSROOT PACKAGE...
#
# The packages of DEB_ARCH are downloaded into SYSROOT/../debs and unpacked into SYSROOT; with
# --control each also goes into SYSROOT/pkgs/PACKAGE with its control files (shlibs, symbols),
# where dpkg-shlibdeps reads a library's dependency when its package is not installed. Nothing
# is done when SYSROOT already holds that list of packages.
set -euo pipefail
control=0
if [ "${1:-}" = --control ]; then control=1; shift; fi
arch=${1:?usage: sysroot.sh [--control] DEB_ARCH SYSROOT PACKAGE...}
sysroot=${2:?usage: sysroot.sh [--control] DEB_ARCH SYSROOT PACKAGE...}
shift 2
stamp="$sysroot/.packages"
want="$control $*"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  $sudo dpkg --add-architecture "$arch"
  $sudo apt-get update -qq
fi
debs="$(dirname "$sysroot")/debs"
rm -rf "$debs" "$sysroot"
mkdir -p "$debs" "$sysroot/pkgs"
pkgs=()
for p in "$@"; do pkgs+=("$p:$arch"); done
(cd "$debs" && apt-get download "${pkgs[@]}") 2>&1 | { grep -v '^W: Download is performed unsandboxed' || true; }
for f in "$debs"/*.deb; do
  dpkg-deb -x "$f" "$sysroot"
  if [ "$control" = 1 ]; then dpkg-deb -R "$f" "$sysroot/pkgs/$(dpkg-deb -f "$f" Package)"; fi
done
rmdir --ignore-fail-on-non-empty "$sysroot/pkgs"
echo "$want" >"$stamp"
