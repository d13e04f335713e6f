#!/usr/bin/env bash
# Builds the Debian package of one version for one desktop processor:
#
#   scripts/deb.sh ARCH VERSION [OUT_DIR]      ARCH: amd64 arm64 (default OUT_DIR: dist/)
#
# gives OUT_DIR/tavo-cli_VERSION_ARCH.deb: the executable linked against the distribution's
# shared libraries (TAVO_LINK=shared, Debian's build flags), with Depends worked out by
# dpkg-shlibdeps from those libraries' own packages, the man page, the completions, both
# systemd units, Suggests: mihomo, the copyright file and a changelog; then lintian runs on
# it (packaging/debian/lintian-overrides explains every tag it lets pass) unless LINTIAN=0.
#
# The build machine's own processor builds natively. Another one builds with Debian's cross
# compiler against that processor's packages of the same libraries, unpacked into a private
# sysroot (build-deb/ARCH/sysroot) and handed to dpkg-shlibdeps from there, so that the
# machine's own package set stays as it is (as scripts/cross.sh does for routers).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: deb.sh ARCH VERSION [OUT_DIR]}
version=${2:?usage: deb.sh ARCH VERSION [OUT_DIR]}
out=${3:-$root/dist}
case "$version" in
  *[!0-9A-Za-z.+~-]* | "" | [!0-9]*) echo "deb: invalid version $version" >&2; exit 2 ;;
esac
# shellcheck source=scripts/arch.sh
. "$root/scripts/arch.sh"
case "$arch" in
  amd64 | arm64) arch_names_deb "$arch" ;;
  *) echo "deb: unknown ARCH $arch (amd64 arm64)" >&2; exit 2 ;;
esac
triplet=$arch_triplet
maintainer=${DEB_MAINTAINER:-Tavo <support@tavo.example>}
host_deb=$(dpkg --print-architecture)
work="$root/build-deb/$arch"
mkdir -p "$work" "$out"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

need=(dpkg-dev fakeroot file)
[ "${LINTIAN:-1}" = 0 ] || need+=(lintian)
if [ "$arch" != "$host_deb" ]; then need+=("g++-$triplet" "binutils-$triplet"); fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The libraries the executable links and the packages whose shared objects it then loads.
dev_pkgs=(libssl-dev libyaml-dev libre2-dev libutf8proc-dev libfmt-dev)
cmake_args=()
shlibdeps_args=()
target_flags="" target_ldflags=""
if [ "$arch" != "$host_deb" ]; then
  sysroot="$work/sysroot"
  libs=("${dev_pkgs[@]}" libssl3 libyaml-0-2 libre2-9 libutf8proc2 libfmt9 libc6 libstdc++6 libgcc-s1)
  bash "$root/scripts/sysroot.sh" --control "$arch" "$sysroot" "${libs[@]}"
  bash "$root/scripts/cross-toolchain.sh" "${triplet%%-*}" "$triplet-gcc" "$triplet-g++" "$triplet" "$sysroot" \
    >"$work/toolchain.cmake"
  # The sysroot's headers before the build machine's own (the cross compiler reads
  # /usr/include too); its libraries for the link.
  target_flags="-isystem $sysroot/usr/include/$triplet -isystem $sysroot/usr/include"
  target_ldflags="-L$sysroot/usr/lib/$triplet -Wl,-rpath-link,$sysroot/usr/lib/$triplet:$sysroot/lib/$triplet"
  export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sysroot"
  cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake")
  for d in "$sysroot"/pkgs/*; do shlibdeps_args+=("-S$d"); done
fi

# Debian's build flags (hardening: stack protector, fortify, relro, bindnow), the package's
# own prefix, and the distribution's shared libraries.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CFLAGS) cxxflags=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CXXFLAGS)
cppflags=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS) ldflags=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get LDFLAGS)
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_LINK=shared \
  -DTAVO_TESTS=OFF -DTAVO_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DTAVO_VERSION="$version" \
  -DCMAKE_C_FLAGS="$target_flags $cflags $cppflags" -DCMAKE_CXX_FLAGS="$target_flags $cxxflags $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$target_ldflags $ldflags" \
  "${launcher[@]}" "${cmake_args[@]}" >/dev/null
cmake --build "$work/build" -j2 --target tavo-cli >"$work/build.log" || { tail -50 "$work/build.log" >&2; exit 1; }

# The package tree: what `cmake --install` lays out for the prefix /usr, moved to where
# Debian 12 keeps it.
pkg="$work/pkg"
rm -rf "$pkg"
DESTDIR="$pkg" cmake --install "$work/build" >/dev/null
if [ "$arch" != "$host_deb" ]; then
  # cmake --install strips with the build machine's strip: again with the target's.
  "$triplet-strip" --remove-section=.comment --remove-section=.note "$pkg/usr/bin/tavo-cli"
else
  strip --remove-section=.comment --remove-section=.note "$pkg/usr/bin/tavo-cli"
fi
# zsh on Debian reads vendor-completions, not site-functions (that one is /usr/local's).
mkdir -p "$pkg/usr/share/zsh/vendor-completions"
mv "$pkg/usr/share/zsh/site-functions/_tavo-cli" "$pkg/usr/share/zsh/vendor-completions/"
rmdir "$pkg/usr/share/zsh/site-functions"
# Debian 12 keeps system units in /lib/systemd/system (user units were always under /usr).
mkdir -p "$pkg/lib/systemd"
mv "$pkg/usr/lib/systemd/system" "$pkg/lib/systemd/system"
gzip -9n "$pkg/usr/share/man/man1/tavo-cli.1"
doc="$pkg/usr/share/doc/tavo-cli"
mkdir -p "$doc" "$pkg/usr/share/lintian/overrides"
# A native package's changelog: this release, dated by the last commit when there is one.
date=$(git -C "$root" log -1 --format=%cD 2>/dev/null || date -R)
sed "s/@YEAR@/$(date -d "$date" +%Y)/" "$root/packaging/debian/copyright" >"$doc/copyright"
if [ -f "$root/packaging/debian/lintian-overrides" ]; then
  install -m 0644 "$root/packaging/debian/lintian-overrides" "$pkg/usr/share/lintian/overrides/tavo-cli"
else
  rmdir "$pkg/usr/share/lintian/overrides" "$pkg/usr/share/lintian"
fi
printf 'tavo-cli (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$date" | gzip -9n >"$doc/changelog.gz"
find "$pkg" -type d -exec chmod 0755 {} +
find "$pkg" -type f -exec chmod 0644 {} +
chmod 0755 "$pkg/usr/bin/tavo-cli"

mkdir -p "$pkg/DEBIAN"
for s in postinst prerm postrm; do install -m 0755 "$root/packaging/debian/$s" "$pkg/DEBIAN/$s"; done
# Depends from the libraries the executable loads, as their packages declare them.
shlib="$work/shlibdeps"
rm -rf "$shlib"
mkdir -p "$shlib/debian"
printf 'Source: tavo-cli\n\nPackage: tavo-cli\nArchitecture: any\n' >"$shlib/debian/control"
depends=$(cd "$shlib" && DEB_HOST_ARCH=$arch DEB_HOST_GNU_TYPE=$triplet dpkg-shlibdeps -O \
  "${shlibdeps_args[@]}" "$pkg/usr/bin/tavo-cli" 2>"$shlib/warnings" | sed -n 's/^shlibs:Depends=//p')
if [ -s "$shlib/warnings" ]; then cat "$shlib/warnings" >&2; fi
[ -n "$depends" ] || { echo "deb: dpkg-shlibdeps gave no dependencies" >&2; exit 1; }
(cd "$pkg" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$pkg/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<EOF
Package: tavo-cli
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Suggests: mihomo
Section: net
Priority: optional
Homepage: https://downloads.tavo.example/cli/
Description: command-line client of the Tavo proxy subscription service
 tavo-cli signs in to the Tavo service, downloads the account's subscription
 profile, rewrites it into a configuration for the mihomo proxy core and runs
 the core, either in the background or as a systemd service (a system unit and
 a user unit for a desktop session). While the core runs it switches the proxy
 mode, nodes and groups through the core's controller, tests node latency and
 sets the GNOME or KDE Plasma system proxy.
 .
 The mihomo core itself is not part of this package.
EOF
# A cross build runs once under qemu-user where it is installed, against the sysroot's
# libraries (the ones the package depends on).
qemu=qemu-${triplet%%-*}-static
if [ "$arch" != "$host_deb" ] && command -v "$qemu" >/dev/null; then
  got=$("$qemu" -L "$sysroot" "$pkg/usr/bin/tavo-cli" version) || { echo "deb: the $arch executable does not run" >&2; exit 1; }
  echo "deb: under $qemu: $got"
fi
deb="$out/tavo-cli_${version}_$arch.deb"
fakeroot dpkg-deb --build -Zxz --root-owner-group "$pkg" "$deb" >/dev/null
echo "deb: $deb ($(stat -c %s "$deb") bytes), Depends: $depends"
if [ "${LINTIAN:-1}" != 0 ]; then
  # lintian asks not to be run as root: as nobody then, on a copy it can read.
  lint=(lintian --fail-on "error,warning" --display-info)
  if [ "$(id -u)" -eq 0 ]; then
    lintdir=$(mktemp -d)
    cp "$deb" "$lintdir/"
    chmod 755 "$lintdir"
    chmod 644 "$lintdir/${deb##*/}"
    status=0
    (cd "$lintdir" && setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin HOME="$lintdir" \
      "${lint[@]}" "$lintdir/${deb##*/}") || status=$?
    rm -rf "$lintdir"
    [ "$status" -eq 0 ] || exit "$status"
  else
    "${lint[@]}" "$deb"
  fi
  echo "deb: lintian clean"
fi
