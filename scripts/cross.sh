#!/usr/bin/env bash
# Builds the product for a router processor: fully static, stripped, in dist/tavo-cli-linux-ARCH.
#
#   scripts/cross.sh ARCH [CMAKE ARGS...]     ARCH: x86_64 aarch64 armv7 mipsel
#
# Uses Debian's cross compiler for ARCH and Debian's -dev packages of that architecture. The
# packages are unpacked into a private sysroot (build-cross/ARCH/sysroot) rather than installed
# through multiarch, so that a foreign-architecture mirror running behind the native one (their
# versions must match to be installed side by side) cannot block the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: cross.sh ARCH (x86_64 aarch64 armv7 mipsel)}
shift

case "$arch" in
  x86_64) deb=amd64 triplet=x86_64-linux-gnu ;;
  aarch64) deb=arm64 triplet=aarch64-linux-gnu ;;
  armv7) deb=armhf triplet=arm-linux-gnueabihf ;;
  mipsel) deb=mipsel triplet=mipsel-linux-gnu ;;
  mips)
    echo "cross: Debian 12 has no big-endian 32-bit mips port (dropped after Debian 10): no libraries to link" >&2
    exit 2
    ;;
  *)
    echo "cross: unknown ARCH $arch (x86_64 aarch64 armv7 mipsel)" >&2
    exit 2
    ;;
esac

host_deb=$(dpkg --print-architecture)
work="$root/build-cross/$arch"
sysroot="$work/sysroot"
mkdir -p "$work" "$root/dist"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# The cross compiler (a native package), or the native one for the build machine's own processor.
if [ "$deb" = "$host_deb" ]; then
  cc=gcc cxx=g++ strip=strip
  compilers=(g++)
else
  cc=$triplet-gcc cxx=$triplet-g++ strip=$triplet-strip
  compilers=("g++-$triplet")
fi
if ! command -v "$cxx" >/dev/null; then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${compilers[@]}" binutils-"$triplet" >/dev/null
fi

# The libraries of ARCH, unpacked into the sysroot.
libs=(libssl-dev libre2-dev libyaml-dev libutf8proc-dev libfmt-dev)
stamp="$sysroot/.packages"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${libs[*]}" ]; then
  if [ "$deb" != "$host_deb" ] && ! dpkg --print-foreign-architectures | grep -qx "$deb"; then
    $sudo dpkg --add-architecture "$deb"
    $sudo apt-get update -qq
  fi
  debs="$work/debs"
  rm -rf "$debs" "$sysroot"
  mkdir -p "$debs" "$sysroot"
  pkgs=()
  for p in "${libs[@]}"; do pkgs+=("$p:$deb"); done
  (cd "$debs" && apt-get download "${pkgs[@]}") 2>&1 | { grep -v '^W: Download is performed unsandboxed' || true; }
  for f in "$debs"/*.deb; do dpkg-deb -x "$f" "$sysroot"; done
  echo "${libs[*]}" >"$stamp"
fi

cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_LIBRARY_ARCHITECTURE $triplet)
set(CMAKE_FIND_ROOT_PATH $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_C_FLAGS_INIT "-isystem $sysroot/usr/include/$triplet -isystem $sysroot/usr/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem $sysroot/usr/include/$triplet -isystem $sysroot/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L$sysroot/usr/lib/$triplet")
EOF

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DTAVO_FULLY_STATIC=ON \
  -DTAVO_TESTS=OFF -DBENCHMARKS=OFF "${launcher[@]}" "$@" >/dev/null
cmake --build "$work/build" -j2 --target tavo-cli

out="$root/dist/tavo-cli-linux-$arch"
"$strip" --strip-all -o "$out" "$work/build/src/tavo-cli"
size=$(stat -c %s "$out")
xz_size=$(xz -9e -T1 -c "$out" | wc -c)
awk -v o="$out" -v s="$size" -v x="$xz_size" \
  'BEGIN { printf "cross: %s  %d bytes stripped (%.2f MiB), %d bytes xz (%.2f MiB)\n", o, s, s / 1048576, x, x / 1048576 }'
# The target is 5 MiB stripped and 2 MiB with xz. Over it, this says so; CROSS_STRICT_SIZE=1
# makes it an error.
if [ "$size" -gt $((5 << 20)) ] || [ "$xz_size" -gt $((2 << 20)) ]; then
  echo "cross: $out is over the size target (5 MiB stripped, 2 MiB xz)" >&2
  if [ "${CROSS_STRICT_SIZE:-0}" = 1 ]; then exit 1; fi
fi
