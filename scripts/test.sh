#!/usr/bin/env bash
# The test command: installs what is missing, configures (tests on), builds with -j2 and runs
# every test; finding none fails.
# BUILD_DIR picks the build tree (default: build); extra CMake arguments may follow.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/deps.sh"
# The tests are switched on whatever an earlier configure of the same tree chose.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" -DTAVO_TESTS=ON >/dev/null
cmake --build "$build" -j2
cd "$build"
# A run that finds no tests is a failure, not a pass.
run=(ctest --output-on-failure -j2 --timeout 600 --no-tests=error)
# TAVO_TEST_READONLY_SYSTEM=1 (CI's sanitizer run): the suite runs as root with /etc and /usr
# read-only in a private mount namespace, which proves that no test writes to the system's
# folders. (The home folder stays writable: npm keeps its download cache there.) A folder holding the build tree stays writable; a machine that gives no
# mount namespace runs the suite as usual, and says so.
if [ "${TAVO_TEST_READONLY_SYSTEM:-}" = 1 ]; then
  readonly_dirs=()
  for d in /etc /usr; do
    case "$build/" in "$d"/*) ;; *) readonly_dirs+=("$d") ;; esac
  done
  if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
    echo "tests: ${readonly_dirs[*]} read-only (private mount namespace)"
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec unshare -m --propagation private sh -c '
      n=$1; shift
      while [ "$n" -gt 0 ]; do
        mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || exit 1
        shift; n=$((n - 1))
      done
      exec "$@"' sh "${#readonly_dirs[@]}" "${readonly_dirs[@]}" "${run[@]}"
  fi
  echo "tests: no private mount namespace here; system folders stay writable"
fi
"${run[@]}"
