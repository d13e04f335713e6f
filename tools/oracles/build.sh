#!/usr/bin/env bash
# Builds the Go reference programs used by the conformance tests and the benchmarks, offline,
# with Debian's Go toolchain and yaml.v3 (packages golang-go and golang-gopkg-yaml.v3-dev):
#   yamlcanon FILE          what yaml.v3 (the core's YAML reader) reads from FILE, as a typed dump
#   yamlroundtrip FILE [N]  best times of yaml.v3 reading FILE into a generic tree and writing it
#   jsonref ...             Go's encoding/json output for golden files
# Usage: build.sh OUTDIR [TOOL...]   (default: every tool)
# A TOOL with a slash is the directory of another Go program (its .go files), named after it.
set -euo pipefail
out=${1:?usage: build.sh OUTDIR [TOOL...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
tools=("$@")
if ((${#tools[@]} == 0)); then tools=(yamlcanon yamlroundtrip jsonref); fi
if ! command -v go >/dev/null 2>&1; then
  echo "build.sh: go not found (install golang-go and golang-gopkg-yaml.v3-dev, see scripts/deps.sh)" >&2
  exit 1
fi
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# GOPATH mode against the packages Debian installs under /usr/share/gocode: nothing is fetched.
export GO111MODULE=off GOPROXY=off GOFLAGS='' GOPATH="$work:/usr/share/gocode" GOCACHE="$work/cache"
export HOME=${HOME:-$work}
for tool in "${tools[@]}"; do
  src="$here/$tool"
  if [[ $tool == */* ]]; then
    src=$tool
    tool=$(basename "$tool")
  fi
  mkdir -p "$work/src/$tool"
  cp "$src"/*.go "$work/src/$tool/"
  (cd "$work/src/$tool" && go build -o "$work/$tool" .)
  mv -f "$work/$tool" "$out/$tool"
done
