#!/usr/bin/env bash
# shellcheck disable=SC2034  # the manifest's URL tables are read through name references
# Builds the release files of one version for every router processor into dist/release-VERSION:
#
#   scripts/release.sh VERSION
#
# Per processor: a tarball (executable, README Routers section, Merlin install and service scripts, OpenWrt
# service files, and the man page, completions and service files of contrib/ when present), an
# OpenWrt package (.ipk), and then SHA256SUMS and the release manifest "version.json" in the
# format the update check reads: one entry per platform ("linux", "openwrt", "merlin") with
# "version", a default "url" and per-processor "urls" under the keys the client uses.
#
# Before packaging, the builds of the processors that qemu-user runs here and that the project
# checks that way (RELEASE_CHECK_ARCHES, default "mipsel mips") go through the smoke run and
# their unit tests under emulation (scripts/qemu-smoke.sh, scripts/qemu-tests.sh) against a
# native build in build-release/; each in a network namespace of its own where one can be made
# (they use the brand's fixed ports).
#
# Then a Debian package per desktop processor (scripts/deb.sh; DEB_ARCHES, default
# "amd64 arm64", picks them).
#
# ARCHES (default "x86_64 aarch64 armv7 mipsel mips") picks the processors; RELEASE_BASE_URL the
# download directory named in the manifest; RELEASE_SKIP_BUILD=1 packages the executables
# already in RELEASE_DIST (default dist/) as they are; RELEASE_OUT overrides the output
# directory (both for tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=${1:?usage: release.sh VERSION}
case "$version" in
  *[!0-9A-Za-z.+-]* | "") echo "release: invalid version $version" >&2; exit 2 ;;
esac
arches=${ARCHES:-x86_64 aarch64 armv7 mipsel mips}
check_arches=${RELEASE_CHECK_ARCHES:-mipsel mips}
base_url=${RELEASE_BASE_URL:-https://downloads.tavo.example/cli/$version}
base_url=${base_url%/}
dist=${RELEASE_DIST:-$root/dist}
out=${RELEASE_OUT:-$root/dist/release-$version}
rm -rf "$out"
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The names of each processor (the manifest's key, the OpenWrt package architectures).
# shellcheck source=scripts/arch.sh
. "$root/scripts/arch.sh"
manifest_key() { if arch_names "$1"; then echo "$arch_manifest"; fi; }
openwrt_arches() { if arch_names "$1"; then echo "$arch_openwrt"; fi; }

# The README's Routers section, as the tarball's README.
sed -n '/^## Routers$/,/^## /p' "$root/README.md" | sed '$d' >"$stage/README-routers.md"


# OpenWrt package for one package architecture: an .ipk is a gzipped tar of debian-binary,
# control.tar.gz and data.tar.gz. Its maintainer scripts are the ones OpenWrt's build system
# writes for every package (default_postinst and default_prerm of /lib/functions.sh: the init
# script enabled and started on install, stopped and disabled on removal; into an image being
# built under IPKG_INSTROOT it is only enabled), and /lib/upgrade/keep.d keeps the sign-in in
# /etc/tavo across a sysupgrade.
make_ipk() {
  local build=$1 pkgarch=$2 bin=$3 pkg="$stage/ipk-$2"
  rm -rf "$pkg"
  mkdir -p "$pkg/data/usr/bin" "$pkg/data/etc/init.d" "$pkg/data/etc/config" "$pkg/data/etc/tavo" \
    "$pkg/data/lib/upgrade/keep.d" "$pkg/control"
  install -m 0755 "$bin" "$pkg/data/usr/bin/tavo-cli"
  install -m 0755 "$root/packaging/openwrt/tavo.init" "$pkg/data/etc/init.d/tavo"
  install -m 0600 "$root/packaging/openwrt/tavo.config" "$pkg/data/etc/config/tavo"
  install -m 0644 "$root/packaging/openwrt/tavo.keep" "$pkg/data/lib/upgrade/keep.d/tavo"
  chmod 0700 "$pkg/data/etc/tavo"
  local size
  size=$(du -sk "$pkg/data" | cut -f1)
  cat >"$pkg/control/control" <<EOF
Package: tavo-cli
Version: $version
Depends: kmod-tun, ca-bundle
Source: tavo-cli
Section: net
Architecture: $pkgarch
Installed-Size: $((size * 1024))
Description: Tavo proxy subscription client (static build for $build)
EOF
  printf '/etc/config/tavo\n' >"$pkg/control/conffiles"
  install -m 0755 "$root/packaging/openwrt/postinst" "$pkg/control/postinst"
  install -m 0755 "$root/packaging/openwrt/prerm" "$pkg/control/prerm"
  echo "2.0" >"$pkg/debian-binary"
  local tarflags=(--numeric-owner --owner=0 --group=0 --sort=name --mtime=@0)
  tar "${tarflags[@]}" -czf "$pkg/control.tar.gz" -C "$pkg/control" .
  tar "${tarflags[@]}" -czf "$pkg/data.tar.gz" -C "$pkg/data" .
  tar "${tarflags[@]}" -czf "$out/tavo-cli_${version}_$pkgarch.ipk" -C "$pkg" ./debian-binary ./control.tar.gz ./data.tar.gz
}

# The smoke run and the unit tests of ARCH's build under qemu-user.
native_build=""
check_under_qemu() {
  local arch=$1
  if [ -z "$native_build" ]; then
    native_build="$root/build-release"
    cmake -S "$root" -B "$native_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_BENCHMARKS=OFF >/dev/null
  fi
  CROSS_TESTS=1 "$root/scripts/cross.sh" "$arch" -DTAVO_VERSION="$version"
  local isolate=()
  if unshare -n true 2>/dev/null; then isolate=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh); fi
  "${isolate[@]}" bash "$root/scripts/qemu-smoke.sh" "$arch" "$native_build"
  "${isolate[@]}" bash "$root/scripts/qemu-tests.sh" "$arch"
}

declare -A urls_linux urls_openwrt
for arch in $arches; do
  key=$(manifest_key "$arch")
  [ -n "$key" ] || { echo "release: unknown processor $arch" >&2; exit 2; }
  bin="$dist/tavo-cli-linux-$arch"
  if [ "${RELEASE_SKIP_BUILD:-0}" != 1 ]; then
    "$root/scripts/cross.sh" "$arch" -DTAVO_VERSION="$version"
    case " $check_arches " in
      *" $arch "*) check_under_qemu "$arch" ;;
    esac
  fi
  [ -x "$bin" ] || { echo "release: $bin missing" >&2; exit 1; }

  name="tavo-cli-$version-linux-$arch"
  dir="$stage/$name"
  mkdir -p "$dir/openwrt"
  install -m 0755 "$bin" "$dir/tavo-cli"
  install -m 0644 "$stage/README-routers.md" "$dir/README-routers.md"
  install -m 0755 "$root/packaging/merlin/install-merlin.sh" "$dir/install-merlin.sh"
  install -m 0755 "$root/packaging/merlin/tavo-service.sh" "$dir/tavo-service.sh"
  install -m 0755 "$root/packaging/openwrt/tavo.init" "$dir/openwrt/tavo.init"
  install -m 0644 "$root/packaging/openwrt/tavo.config" "$dir/openwrt/tavo.config"
  if [ -d "$root/contrib" ]; then cp -R "$root/contrib" "$dir/contrib"; fi
  tar --numeric-owner --owner=0 --group=0 --sort=name -czf "$out/$name.tar.gz" -C "$stage" "$name"
  urls_linux[$key]="$base_url/$name.tar.gz"
  # The manifest's "openwrt" entry names each package under its package architecture (what an
  # installed copy reads from opkg), and the first one under the build's key.
  for pkgarch in $(openwrt_arches "$arch"); do
    make_ipk "$arch" "$pkgarch" "$bin"
    urls_openwrt[$pkgarch]="$base_url/tavo-cli_${version}_$pkgarch.ipk"
    [ -n "${urls_openwrt[$key]:-}" ] || urls_openwrt[$key]=${urls_openwrt[$pkgarch]}
  done
done

# ---- Debian packages (scripts/deb.sh): desktop builds linked against the distribution's
# libraries, one per processor of DEB_ARCHES (default "amd64 arm64"; none with
# RELEASE_SKIP_BUILD=1, which builds nothing).
if [ "${RELEASE_SKIP_BUILD:-0}" = 1 ]; then deb_arches=${DEB_ARCHES-}; else deb_arches=${DEB_ARCHES-amd64 arm64}; fi
for arch in $deb_arches; do
  "$root/scripts/deb.sh" "$arch" "$version" "$out"
done
# ---- end of the Debian packages

(cd "$out" && shopt -s nullglob && sha256sum -- *.tar.gz *.ipk *.deb >SHA256SUMS)

# version.json: the same tarballs serve "linux" and "merlin"; "openwrt" points at the .ipk.
entry() {
  local -n urls=$1
  local first="" sep="" body=""
  for k in $(printf '%s\n' "${!urls[@]}" | sort); do
    [ -n "$first" ] || first=${urls[$k]}
    body+="$sep\"$k\": \"${urls[$k]}\""
    sep=", "
  done
  if [ -n "${urls[amd64]:-}" ]; then first=${urls[amd64]}; fi
  printf '{"version": "%s", "url": "%s", "urls": {%s}}' "$version" "$first" "$body"
}
{
  printf '{\n'
  printf '  "linux": %s,\n' "$(entry urls_linux)"
  printf '  "openwrt": %s,\n' "$(entry urls_openwrt)"
  printf '  "merlin": %s\n' "$(entry urls_linux)"
  printf '}\n'
} >"$out/version.json"

echo "release: $out"
ls -l "$out"
