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
if ! cmp -s "$here/package-lock.json" "$dir/package-lock.json" || [ ! -d "$dir/node_modules/ajv" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) >&2
fi
cp "$here/check.mjs" "$dir/check.mjs"
exec node "$dir/check.mjs" --yamlcanon "$yamlcanon" "$@"
