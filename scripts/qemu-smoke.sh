#!/usr/bin/env bash
# A smoke run of a router build under qemu-user against the test doubles of the native build:
#
#   scripts/qemu-smoke.sh ARCH [NATIVE_BUILD_DIR]
#
# version; a sealed credentials file written by the native build opened by the ARCH build
# (the other byte order on mips) and one written by the ARCH build opened by the native one;
# refresh; up and down with the stand-in core (a native
# program that the ARCH build starts); login over HTTPS to a name found in a hosts file of
# this run only (a private mount namespace), which the static build resolves without NSS.
# Uses the brand's fixed ports: run it in a network namespace of its own in CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: qemu-smoke.sh ARCH [NATIVE_BUILD_DIR]}
build=$(cd "${2:-$root/build}" && pwd)
# shellcheck source=scripts/arch.sh
. "$root/scripts/arch.sh"
arch_names "$arch" || { echo "qemu-smoke: unknown ARCH $arch" >&2; exit 2; }
qemu=()
if [ -n "$arch_qemu" ]; then qemu=("$arch_qemu"); fi
target="$root/dist/tavo-cli-linux-$arch"
[ -x "$target" ] || { echo "qemu-smoke: $target missing (scripts/cross.sh $arch)" >&2; exit 2; }
cmake --build "$build" -j2 --target tavo-cli tavo-service-double standin_core >/dev/null
host_cli="$build/src/tavo-cli"

work=$(mktemp -d)
pids=()
cleanup() {
  "${qemu[@]}" "$target" down >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/profile.yaml" <<'YAML'
mixed-port: 7890
proxies:
  - {name: "Tokyo 01", type: http, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["Tokyo 01", DIRECT]}
rules:
  - MATCH,Proxy
YAML
echo '{}' >"$work/manifest.json"
mkdir -p "$work/tls"
"$build/tests/doubles/service/tavo-service-double" --tls-dir "$work/tls" --email smoke@example.com \
  --password smoke-password --profile "$work/profile.yaml" --tagged-profile "$work/profile.yaml" \
  --manifest "$work/manifest.json" >"$work/service.out" 2>&1 & pids+=($!)
for _ in $(seq 50); do grep -q '^listening on ' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's/^listening on //p' "$work/service.out")
[ -n "$base" ] || { echo "qemu-smoke: the service double did not start" >&2; cat "$work/service.out" >&2; exit 1; }
port=${base##*:}

export TAVO_API_BASE="$base" SSL_CERT_FILE="$work/tls/ca.pem" SSL_CERT_DIR="$work/tls"
export TAVO_DATA_DIR="$work/data" TAVO_CORE="$build/tests/doubles/core/mihomo"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

run() {
  echo "+ tavo-cli $*"
  "${qemu[@]}" "$target" "$@"
}

run version
echo smoke-password | "$host_cli" login --email smoke@example.com --password-stdin >/dev/null
echo "(signed in by the native build: the sealed credentials were written on the host)"
run refresh
run up --no-proxy
run status
run down
run logout
# The other way round: sealed files written by the ARCH build, opened by the native one.
echo "+ tavo-cli login --email smoke@example.com --password-stdin"
echo smoke-password | "${qemu[@]}" "$target" login --email smoke@example.com --password-stdin
echo "(signed in by the $arch build: the native build reads its sealed credentials)"
"$host_cli" refresh
"$host_cli" logout
# A name from a hosts file: a private mount namespace with its own /etc/hosts.
printf '127.0.0.1 service.test\n' >"$work/hosts"
echo "+ tavo-cli login (to https://service.test:$port, found in /etc/hosts)"
# shellcheck disable=SC2016  # the inner shell expands its own arguments
echo smoke-password | TAVO_API_BASE="https://service.test:$port" unshare -m sh -c \
  'mount --bind "$1" /etc/hosts && shift && exec "$@"' sh "$work/hosts" \
  "${qemu[@]}" "$target" login --email smoke@example.com --password-stdin
run refresh
echo "qemu-smoke: $arch passed"
