#!/usr/bin/env bash
# A local run of tavo-cli that needs no account: installs what is missing, builds, and walks
# through what the client can do on this machine so far, in a throw-away data directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target tavo-cli >/dev/null

cli="$build/src/tavo-cli"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT INT TERM
export TAVO_DATA_DIR="$data"

step() { printf '\n$ tavo-cli %s\n' "$*"; "$cli" "$@" || printf '(exit code %d)\n' "$?"; }

step version
step help
step status --json
