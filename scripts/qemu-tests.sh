#!/usr/bin/env bash
# Runs the unit tests of a router build under qemu-user:
#
#   CROSS_TESTS=1 scripts/cross.sh ARCH && scripts/qemu-tests.sh ARCH [CTEST ARGS...]
#
# ctest starts each test program through qemu-user with the cross sysroot as its root (the
# toolchain file of scripts/cross.sh names the emulator), so no binfmt registration is needed.
# Left out here: unit.core, whose supervisor tests start a helper program built for ARCH as a
# child; without binfmt the kernel cannot run that child (the smoke run covers starting a core
# from the emulated client with a native stand-in); for the same reason unit.app's
# StartCoreTest.ATunStartIsRefusedBeforeTheRunningCoreIsStopped, whose running core is that
# helper. And on 32-bit processors the expiry date
# past the end of the calendar (PrintPlan.TrafficAndLocalExpiryDate): the tests link Debian's
# shared libraries of ARCH and so take its 32-bit time_t, where the router executable has a
# 64-bit one.
# Uses the brand's fixed ports: run it in a network namespace of its own in CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: qemu-tests.sh ARCH [CTEST ARGS...]}
shift
build="$root/build-cross/$arch/build-tests"
[ -f "$build/CTestTestfile.cmake" ] || {
  echo "qemu-tests: no unit tests built for $arch (CROSS_TESTS=1 scripts/cross.sh $arch)" >&2
  exit 2
}
excluded='^unit\.core$'
# shellcheck source=scripts/arch.sh
. "$root/scripts/arch.sh"
arch_names "$arch" || { echo "qemu-tests: unknown ARCH $arch" >&2; exit 2; }
left_out="StartCoreTest.ATunStartIsRefusedBeforeTheRunningCoreIsStopped"
if [ "$arch_bits" = 32 ]; then left_out+=":PrintPlan.TrafficAndLocalExpiryDate"; fi
export GTEST_FILTER="-$left_out"
cd "$build"
ctest --output-on-failure -j2 -R '^unit\.' -E "$excluded" "$@"
