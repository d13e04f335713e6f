#!/usr/bin/env bash
# The schema check: installs the pinned checker (ajv and meta-json-schema, versions and hashes
# from package-lock.json) into a folder of the build tree when it is missing or outdated, then
# validates the given files or folders. Package scripts are never run.
#   check.sh BUILD_DIR YAMLCANON [--baseline DIR] [--allow-empty] TARGET...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: check.sh BUILD_DIR YAMLCANON [--baseline DIR] [--allow-empty] TARGET...}
yamlcanon=${2:?usage: check.sh BUILD_DIR YAMLCANON [--baseline DIR] [--allow-empty] TARGET...}
shift 2
for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check.sh: $tool not found (install nodejs and npm, see scripts/deps.sh)" >&2
    exit 2
  fi
done
dir="$build/schema-check"
mkdir -p "$dir"
# Several checks may start at once (ctest -j): one installs while the others wait, and the
# install counts only once it has finished (the marker is written last).
exec 9>"$dir/.install.lock"
flock 9
if ! cmp -s "$here/package-lock.json" "$dir/.installed"; then
  rm -f "$dir/.installed"
  cp "$here/package.json" "$here/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) >&2
  cp "$here/package-lock.json" "$dir/.installed"
fi
flock -u 9
cp "$here/check.mjs" "$dir/check.mjs"
exec node "$dir/check.mjs" --yamlcanon "$yamlcanon" "$@"
