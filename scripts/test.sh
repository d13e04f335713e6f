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
ctest --output-on-failure -j2 --timeout 600 --no-tests=error
