#!/usr/bin/env bash
# Builds the product for a router processor: fully static, stripped, in dist/tavo-cli-linux-ARCH.
#
#   scripts/cross.sh ARCH [CMAKE ARGS...]     ARCH: x86_64 aarch64 armv7 mipsel mips
#
# Uses Debian's cross compiler for ARCH. The product's own libraries (libyaml, RE2, utf8proc,
# fmt's headers) and OpenSSL are built from Debian's source packages of the versions the
# native build uses, for size. What the unit tests link besides comes from Debian's -dev
# packages of ARCH, unpacked into a private sysroot (build-cross/ARCH/sysroot) rather than
# installed through multiarch, so that a foreign-architecture mirror running behind the native
# one (their versions must match to be installed side by side) cannot block the build.
# Big-endian mips has a cross compiler in Debian 12 but no port, so no packages of it: there
# the tests' GoogleTest and cpp-httplib are built from source too, and the C library is the
# cross compiler's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: cross.sh ARCH (x86_64 aarch64 armv7 mipsel mips)}
shift

# shellcheck source=scripts/arch.sh
. "$root/scripts/arch.sh"
arch_names "$arch" || { echo "cross: unknown ARCH $arch ($arch_all)" >&2; exit 2; }
deb=$arch_deb triplet=$arch_triplet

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

# Debian's source package NAME of VERSION, unpacked under build-cross/src; prints its folder.
# Fetched through a private apt configuration (deb-src of the machine's own Debian sources), so
# that the machine's apt setup stays as it is. A mirror without that version (a security
# archive's newest source can be missing while its binaries are there) gives the newest source
# it does have.
srcroot="$root/build-cross/src"
debian_source() {
  local name=$1 want=$2 apt_dir="$srcroot/apt"
  local stamp="$srcroot/.unpacked-$name-$want"
  if [ ! -f "$stamp" ]; then
    mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    for f in /etc/apt/sources.list.d/*.sources; do
      if [ -e "$f" ]; then sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"; fi
    done
    { grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
      sed 's/^deb /deb-src /' >"$apt_dir/sources.list"
    local apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/parts"
      -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
    if [ ! -f "$apt_dir/.updated" ]; then
      apt-get -qq "${apt_opts[@]}" update >&2
      touch "$apt_dir/.updated"
    fi
    local got="" v
    for v in "$want" $(apt-cache "${apt_opts[@]}" showsrc "$name" | sed -n 's/^Version: //p' | sort -rVu); do
      if (cd "$srcroot" && apt-get -qq "${apt_opts[@]}" source --download-only "$name=$v") >/dev/null 2>&1; then
        got=$v
        break
      fi
    done
    if [ -z "$got" ]; then
      echo "cross: no source package of $name could be fetched" >&2
      exit 1
    fi
    if [ "$got" != "$want" ]; then
      echo "cross: this mirror has no source of $name $want; building $name $got" >&2
    fi
    rm -rf "${srcroot:?}/$name-$got"
    (cd "$srcroot" && dpkg-source -x "${name}_${got#*:}.dsc" "$name-$got" >/dev/null 2>&1)
    echo "$got" >"$stamp"
  fi
  echo "$srcroot/$name-$(cat "$stamp")"
}
mkdir -p "$srcroot"

# The source version of a native package (what the native build links; a binary-only rebuild's
# "+bN" is not part of it).
native_version() { dpkg-query -W -f '${source:Version}' "$1"; }

if [ -n "$deb" ]; then
  # The libraries of ARCH, unpacked into the sysroot: what the unit tests link (CROSS_TESTS=1)
  # and the shared objects they run with under qemu-user.
  libs=(libssl-dev libre2-dev libyaml-dev libutf8proc-dev libfmt-dev
    libgtest-dev libgmock-dev libcpp-httplib-dev libcpp-httplib0.11 libbrotli-dev libbrotli1 zlib1g-dev
    zlib1g libssl3 libc6 libstdc++6 libgcc-s1 libatomic1)
  bash "$root/scripts/sysroot.sh" "$deb" "$sysroot" "${libs[@]}"
  ossl_version=$(dpkg-deb -f "$(ls "$work"/debs/libssl-dev_*.deb)" Version)
  libc_root=$sysroot
else
  # No port: the C library is the cross compiler's own, and what the tests link is built below.
  ossl_version=$(native_version libssl-dev)
  libc_root=/usr/$triplet
  mkdir -p "$sysroot/usr/lib/$triplet" "$sysroot/usr/include"
fi

# The product's own libraries (libyaml, RE2, utf8proc; fmt's headers) are built from Debian's
# source packages of the native build's versions, static and for size (-Os, a section per
# function, which the executable's link then drops where unused), into build-cross/ARCH/libs,
# which the build searches before the sysroot: Debian's archives are built for speed (RE2 with
# -O3), 0.15 MiB more on mipsel. One stamp per library, version and flags.
own="$work/libs"
cross_cmake=(-G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch"
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_LIBDIR="lib/$triplet"
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
  "-DCMAKE_C_FLAGS=-Os -ffunction-sections -fdata-sections" "-DCMAKE_CXX_FLAGS=-Os -ffunction-sections -fdata-sections")
# from_source PREFIX NAME PACKAGE [CMAKE ARGS...]: Debian's source NAME of the native PACKAGE's
# version, built with CMake and installed into PREFIX/usr.
from_source() {
  local prefix=$1 name=$2 pkg=$3
  shift 3
  local version
  version=$(native_version "$pkg")
  local stamp="$prefix/.built-$name" id="$version ${cross_cmake[*]} $*"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$id" ]; then return; fi
  local src
  src=$(debian_source "$name" "$version")
  if declare -F "prepare_$name" >/dev/null; then (cd "$src" && "prepare_$name"); fi
  rm -rf "$work/build-$name"
  cmake -S "$src" -B "$work/build-$name" "${cross_cmake[@]}" -DCMAKE_INSTALL_PREFIX="$prefix/usr" "$@" >/dev/null
  cmake --build "$work/build-$name" -j2 >/dev/null
  cmake --install "$work/build-$name" >/dev/null
  echo "$id" >"$stamp"
}
# Debian's RE2 source leaves out the generated Unicode and Perl class tables; its build makes
# them again from the unicode-data package, and so does this one.
prepare_re2() {
  if [ ! -d /usr/share/unicode ]; then
    $sudo apt-get install -y -qq --no-install-recommends unicode-data >/dev/null 2>&1 ||
      { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends unicode-data >/dev/null; }
  fi
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
}
mkdir -p "$own/usr/include"
from_source "$own" libyaml libyaml-dev -DBUILD_TESTING=OFF -DINSTALL_CMAKE_DIR="lib/$triplet/cmake/yaml"
from_source "$own" re2 libre2-dev -DRE2_BUILD_TESTING=OFF
from_source "$own" utf8proc libutf8proc-dev -DUTF8PROC_ENABLE_TESTING=OFF
# fmt is used header-only.
fmt_version=$(native_version libfmt-dev)
if [ "$(cat "$own/.built-fmtlib" 2>/dev/null)" != "$fmt_version" ]; then
  fmt_src=$(debian_source fmtlib "$fmt_version")
  rm -rf "$own/usr/include/fmt"
  cp -R "$fmt_src/include/fmt" "$own/usr/include/fmt"
  echo "$fmt_version" >"$own/.built-fmtlib"
fi

# OpenSSL, trimmed to what the product uses. The executable links OpenSSL statically, and a
# static libcrypto brings every algorithm its default provider lists (2.9 MiB on mipsel, over
# half of the executable), so router builds use OpenSSL built from Debian's source package of
# the same version, with Debian's target, patches and flags, minus the algorithms, protocols
# and subsystems nothing here calls. What stays: TLS 1.2 and 1.3 clients with ECDHE (X25519,
# the NIST curves) and RSA/ECDSA/Ed25519 certificates, AES (GCM, CBC) and ChaCha20-Poly1305,
# SHA-1/SHA-2/SHA-3, HMAC, HKDF and the TLS PRF, PEM and DER, the system's random source, and
# the error strings. Unlike Debian's build it reads no openssl.cnf: on a router that file
# belongs to another OpenSSL, and the CA set comes from the transport itself.
openssl_options=(
  no-shared no-module no-dso no-engine no-deprecated no-autoload-config no-filenames no-tests
  no-legacy no-async no-ui-console no-comp no-ct no-cms no-ts no-ocsp no-srp no-psk no-srtp
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-sctp no-nextprotoneg no-multiblock
  no-aria no-bf no-blake2 no-camellia no-cast no-cmac no-des no-dh no-dsa no-ec2m no-gost
  no-idea no-md4 no-mdc2 no-ocb no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash
  no-siv no-sm2 no-sm3 no-sm4 no-whirlpool no-rfc3779 no-secure-memory no-cmp
  no-pic
)
ossl_prefix="$work/openssl"
ossl_stamp="$ossl_prefix/.build"
ossl_id="$ossl_version ${openssl_options[*]}"
if [ ! -f "$ossl_stamp" ] || [ "$(cat "$ossl_stamp")" != "$ossl_id" ]; then
  src=$(debian_source openssl "$ossl_version")
  ossl_target=$arch_openssl
  ossl_cc=$cc
  if command -v ccache >/dev/null; then ossl_cc="ccache $cc"; fi
  ossl_build="$work/openssl-build"
  rm -rf "$ossl_build" "$ossl_prefix"
  mkdir -p "$ossl_build"
  (cd "$ossl_build" && CC=$ossl_cc AR=${strip%strip}ar RANLIB=${strip%strip}ranlib \
    "$src/Configure" "$ossl_target" --prefix="$ossl_prefix" --libdir=lib --openssldir=/etc/ssl \
    "${openssl_options[@]}" -Os -ffunction-sections -fdata-sections >/dev/null &&
    make -s -j2 build_libs >/dev/null && make -s install_dev >/dev/null)
  echo "$ossl_id" >"$ossl_stamp"
fi

bash "$root/scripts/cross-toolchain.sh" "$arch" "$cc" "$cxx" "$triplet" "$own;$sysroot" >"$work/toolchain.cmake.new"
cat >>"$work/toolchain.cmake.new" <<EOF
set(CMAKE_C_FLAGS_INIT "-isystem $ossl_prefix/include -isystem $own/usr/include -isystem $sysroot/usr/include/$triplet -isystem $sysroot/usr/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem $ossl_prefix/include -isystem $own/usr/include -isystem $sysroot/usr/include/$triplet -isystem $sysroot/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-no-pie -L$sysroot/usr/lib/$triplet -Wl,-rpath-link,$sysroot/usr/lib/$triplet:$sysroot/lib/$triplet")
EOF

# pkg-config answers from the sysroot (the unit tests' cpp-httplib).
export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sysroot"
qemu=$arch_qemu
if [ -n "$qemu" ] && [ "$deb" != "$host_deb" ]; then
  # ctest runs the cross-built tests through qemu-user with the C library's root as theirs.
  echo "set(CMAKE_CROSSCOMPILING_EMULATOR $qemu -L $libc_root)" >>"$work/toolchain.cmake.new"
fi

# The toolchain's flags are read when a build directory is first configured: a changed
# toolchain file starts its build directories afresh.
if ! cmp -s "$work/toolchain.cmake.new" "$work/toolchain.cmake"; then
  mv "$work/toolchain.cmake.new" "$work/toolchain.cmake"
  rm -f "$work/build/CMakeCache.txt" "$work/build-tests/CMakeCache.txt"
else
  rm -f "$work/toolchain.cmake.new"
fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DTAVO_FULLY_STATIC=ON \
  -DTAVO_TESTS=OFF -DTAVO_BENCHMARKS=OFF "${launcher[@]}" \
  -DTAVO_OPENSSL_ROOT="$ossl_prefix" "$@" >/dev/null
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

# CROSS_TESTS=1: the unit tests as well, in build-cross/ARCH/build-tests (scripts/qemu-tests.sh
# runs them). They link the same static libraries as the executable (OpenSSL trimmed as above)
# but are not fully static: the servers of some tests use cpp-httplib, which Debian ships only
# as a shared object, so they run with the sysroot's shared objects (on mips, with the cross
# compiler's C library and everything else static).
if [ "${CROSS_TESTS:-0}" = 1 ]; then
  if [ -z "$deb" ]; then
    # Without a port, what the tests link is built here as well, all of it static: GoogleTest,
    # cpp-httplib header-only with TLS (the trimmed OpenSSL, copied into the sysroot so that
    # CMake finds it where it finds the rest), each from the native build's source version.
    libdir="$sysroot/usr/lib/$triplet"
    from_source "$sysroot" googletest libgtest-dev -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
    cp -R "$ossl_prefix/include/openssl" "$sysroot/usr/include/"
    cp "$ossl_prefix/lib/libssl.a" "$ossl_prefix/lib/libcrypto.a" "$libdir/"
    httplib_version=$(native_version libcpp-httplib-dev)
    if [ "$(cat "$sysroot/.built-cpp-httplib" 2>/dev/null)" != "$httplib_version" ]; then
      httplib_src=$(debian_source cpp-httplib "$httplib_version")
      install -m 0644 "$httplib_src/httplib.h" "$sysroot/usr/include/httplib.h"
      mkdir -p "$libdir/pkgconfig"
      cat >"$libdir/pkgconfig/cpp-httplib.pc" <<EOF
prefix=/usr
includedir=\${prefix}/include
libdir=\${prefix}/lib/$triplet

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header-only)
Version: ${httplib_version%%+*}
Libs: -L\${libdir} -lssl -lcrypto -latomic -pthread
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT
EOF
      echo "$httplib_version" >"$sysroot/.built-cpp-httplib"
    fi
  fi
  cmake -S "$root" -B "$work/build-tests" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DTAVO_BENCHMARKS=OFF "${launcher[@]}" \
    -DTAVO_OPENSSL_ROOT="$ossl_prefix" "$@" >/dev/null
  mapfile -t unit_targets < <(ninja -C "$work/build-tests" -t targets all | sed -n 's/^\(unit_[a-z0-9_]*\): phony$/\1/p')
  cmake --build "$work/build-tests" -j2 --target "${unit_targets[@]}"
fi
