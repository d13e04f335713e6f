#!/usr/bin/env bash
# A local run of the whole product that needs no account: it installs what is missing, builds,
# starts a stand-in of the service (HTTPS with a throw-away CA) whose demo subscription lists
# two nodes that are local HTTP proxies, and then signs in, brings the proxy up with the
# stand-in core, fetches a page through the mixed port, checks for updates, takes the proxy
# down and signs out — printing what a user would see. Everything runs on 127.0.0.1 in a
# temporary data directory, the desktop proxy of this machine is never touched, and
# everything is cleaned up on exit (also on Ctrl-C).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/deps.sh"
echo "building (first run takes a few minutes) ..."
# The demo runs the test doubles: they are built whatever an earlier configure chose.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target tavo-cli tavo-service-double standin_core >/dev/null

cli="$build/src/tavo-cli"
work=$(mktemp -d)
pids=()
cleanup() {
  "$cli" down >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
web=$(free_port); node1=$(free_port); node2=$(free_port)
python3 "$root/scripts/demo_upstream.py" web "$web" page & pids+=($!)
python3 "$root/scripts/demo_upstream.py" proxy "$node1" tokyo-01 & pids+=($!)
python3 "$root/scripts/demo_upstream.py" proxy "$node2" singapore-02 & pids+=($!)

cat >"$work/profile.yaml" <<YAML
mixed-port: 7890
proxies:
  - {name: "🇯🇵 Tokyo 01", type: http, server: 127.0.0.1, port: $node1}
  - {name: "🇸🇬 Singapore 02", type: http, server: 127.0.0.1, port: $node2}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["🇯🇵 Tokyo 01", "🇸🇬 Singapore 02", DIRECT]}
rules:
  - MATCH,Proxy
YAML
cat >"$work/manifest.json" <<'JSON'
{"linux": {"version": "1.0.19", "url": "https://downloads.tavo.example/tavo-cli-1.0.19-linux.tar.gz",
           "notes": "Faster start-up\nSmaller binary"}}
JSON

mkdir -p "$work/tls"
"$build/tests/doubles/service/tavo-service-double" --tls-dir "$work/tls" --email demo@example.com \
  --password demo-password --profile "$work/profile.yaml" --tagged-profile "$work/profile.yaml" --manifest "$work/manifest.json" \
  >"$work/service.out" 2>&1 & pids+=($!)
for _ in $(seq 50); do grep -q '^listening on ' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's/^listening on //p' "$work/service.out")
[ -n "$base" ] || { echo "the service stand-in did not start" >&2; cat "$work/service.out" >&2; exit 1; }

export TAVO_API_BASE="$base" TAVO_UPDATE_URL="$base/manifest.json" SSL_CERT_FILE="$work/tls/ca.pem"
export TAVO_DATA_DIR="$work/data" TAVO_CORE="$build/tests/doubles/core/mihomo"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

step() { printf '\n\033[1m$ tavo-cli %s\033[0m\n' "$*"; "$cli" "$@" || printf '(exit code %d)\n' "$?"; }

echo "service stand-in at $base; nodes are local proxies on ports $node1 and $node2"
printf '\n\033[1m$ echo demo-password | tavo-cli login --email demo@example.com --password-stdin\033[0m\n'
echo demo-password | "$cli" login --email demo@example.com --password-stdin
step up --no-proxy --node "tokyo 01"
printf '\n\033[1m# a page fetched through the mixed port (http://127.0.0.1:7688)\033[0m\n'
if python3 - "$web" <<'PY'
import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": "http://127.0.0.1:7688"}))
print(opener.open(f"http://127.0.0.1:{sys.argv[1]}/", timeout=10).read().decode(), end="")
PY
then :; else echo "(the page could not be fetched; the core's log follows)"; tail -n 20 "$TAVO_DATA_DIR/mihomo.log"; fi
step status
step node
step version
step update
step down
step down
step logout
