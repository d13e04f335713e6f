#!/usr/bin/env bash
# Installs every Debian package that building and testing tavo-cli needs (with --fuzz, also
# the fuzzing toolchain).
# Fast when everything is present: it asks dpkg first and calls apt-get only for what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make dpkg-dev perl
  libssl-dev libyaml-dev libre2-dev libutf8proc-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  golang-go golang-gopkg-yaml.v3-dev
  openssl ca-certificates python3 procps iproute2 groff-base binutils shellcheck clang-format xz-utils qemu-user-static systemd
  nftables
  e2fsprogs mount
  bash-completion zsh fish mandoc
)
# scripts/fuzz.sh asks for the fuzzing toolchain (clang 16 with libFuzzer and the sanitizer
# runtimes); the ordinary build does without it.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi
# Node.js and npm run the schema check (tools/schema); they may come from elsewhere (NodeSource
# bundles npm), so only a missing command adds its package.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
