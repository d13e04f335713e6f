#!/usr/bin/env bash
# Packages the native build as two processors with scripts/release.sh and checks what comes
# out: checksums, the .ipk layout and its conffiles, the tarball, and that the update check of
# the built client reads the manifest (served by the service double) for its platform and
# processor.
#
#   release_test.sh SOURCE_DIR CLI SERVICE_DOUBLE
set -euo pipefail
src=${1:?} cli=${2:?} service=${3:?}
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck disable=SC1091  # check.sh is checked on its own
. "$(dirname "$0")/check.sh"

mkdir -p "$work/dist"
strip -o "$work/dist/tavo-cli-linux-x86_64" "$cli"
cp "$work/dist/tavo-cli-linux-x86_64" "$work/dist/tavo-cli-linux-mipsel"
cp "$work/dist/tavo-cli-linux-x86_64" "$work/dist/tavo-cli-linux-mips"
ARCHES="x86_64 mipsel mips" RELEASE_SKIP_BUILD=1 RELEASE_DIST="$work/dist" RELEASE_OUT="$work/out" \
  RELEASE_BASE_URL="https://downloads.example/cli/9.9.9/" bash "$src/scripts/release.sh" 9.9.9 >/dev/null
out="$work/out"

check "checksums verify" sh -c "cd '$out' && sha256sum -c SHA256SUMS"
check "checksums cover three tarballs and four packages" test "$(wc -l <"$out/SHA256SUMS")" -eq 7
check "one package per OpenWrt architecture" \
  test "$(cd "$out" && printf '%s ' *.ipk)" = "tavo-cli_9.9.9_mips_24kc.ipk tavo-cli_9.9.9_mipsel_24kc.ipk tavo-cli_9.9.9_mipsel_74kc.ipk tavo-cli_9.9.9_x86_64.ipk "
# The keys the update check of each processor's build reads (its build architecture's name).
check "manifest: big-endian mips under its build architecture's key" \
  grep -q '"mips": "https://downloads.example/cli/9.9.9/tavo-cli-9.9.9-linux-mips.tar.gz"' "$out/version.json"

ipk="$out/tavo-cli_9.9.9_mipsel_24kc.ipk"
mkdir -p "$work/ipk/control" "$work/ipk/data"
tar -xzf "$ipk" -C "$work/ipk"
check "ipk members" test "$(tar -tzf "$ipk" | sort | tr '\n' ' ')" = "./control.tar.gz ./data.tar.gz ./debian-binary "
check "ipk format version" test "$(cat "$work/ipk/debian-binary")" = "2.0"
tar -xzf "$work/ipk/control.tar.gz" -C "$work/ipk/control"
tar -xzf "$work/ipk/data.tar.gz" -C "$work/ipk/data"
control=$work/ipk/control/control
check "control names the package" grep -qx 'Package: tavo-cli' "$control"
check "control names the version" grep -qx 'Version: 9.9.9' "$control"
check "control names the package architecture" grep -qx 'Architecture: mipsel_24kc' "$control"
check "control depends on the TUN module and the CA bundle" grep -qx 'Depends: kmod-tun, ca-bundle' "$control"
check "the x86_64 package says x86_64" sh -c "tar -xzOf '$out/tavo-cli_9.9.9_x86_64.ipk' ./control.tar.gz | tar -xzO ./control | grep -qx 'Architecture: x86_64'"
check "UCI config is a conffile" test "$(cat "$work/ipk/control/conffiles")" = "/etc/config/tavo"
check "executable" test -x "$work/ipk/data/usr/bin/tavo-cli"
check "init script" test -x "$work/ipk/data/etc/init.d/tavo"
check "UCI config" grep -q "config tavo 'main'" "$work/ipk/data/etc/config/tavo"
check "private data directory" test "$(stat -c %a "$work/ipk/data/etc/tavo")" = 700
check "sysupgrade keeps the data directory" test "$(cat "$work/ipk/data/lib/upgrade/keep.d/tavo")" = "/etc/tavo/"

# The maintainer scripts hand over to OpenWrt's default_postinst / default_prerm, with the
# package's script path, from the functions.sh of IPKG_INSTROOT; without one they do nothing.
instroot=$work/instroot
mkdir -p "$instroot/lib"
cat >"$instroot/lib/functions.sh" <<'EOF'
default_postinst() { echo "postinst $*" >>"$IPKG_INSTROOT/called"; }
default_prerm() { echo "prerm $*" >>"$IPKG_INSTROOT/called"; }
EOF
for script in postinst prerm; do
  check "$script runs default_$script" sh -c "IPKG_INSTROOT='$instroot' sh '$work/ipk/control/$script' upgrade &&
    grep -qx '$script $work/ipk/control/$script upgrade' '$instroot/called'"
  check "$script without functions.sh" sh -c "IPKG_INSTROOT='$work/nowhere' sh '$work/ipk/control/$script'"
done
check "postinst skipped on request" sh -c "rm -f '$instroot/called'; IPKG_NO_SCRIPT=1 IPKG_INSTROOT='$instroot' \
  sh '$work/ipk/control/postinst' && test ! -e '$instroot/called'"
check "tarball" sh -c "tar -tzf '$out/tavo-cli-9.9.9-linux-mipsel.tar.gz' | grep -qx 'tavo-cli-9.9.9-linux-mipsel/install-merlin.sh'"
check "tarball: Merlin service script" sh -c "tar -tzf '$out/tavo-cli-9.9.9-linux-mipsel.tar.gz' | grep -qx 'tavo-cli-9.9.9-linux-mipsel/tavo-service.sh'"
check "tarball README" sh -c "tar -xzOf '$out/tavo-cli-9.9.9-linux-mipsel.tar.gz' tavo-cli-9.9.9-linux-mipsel/README-routers.md | grep -q '^## Routers'"

# The update check of the client reads the manifest as published.
mkdir -p "$work/tls"
"$service" --tls-dir "$work/tls" --manifest "$out/version.json" >"$work/service.out" 2>&1 &
pid=$!
for _ in $(seq 50); do grep -q '^listening on ' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's/^listening on //p' "$work/service.out")
reply=$(SSL_CERT_FILE="$work/tls/ca.pem" TAVO_UPDATE_URL="$base/manifest.json" TAVO_DATA_DIR="$work/data" \
  "$cli" update --json)
check "update sees the release" grep -q '"latest": "9.9.9"' <<<"$reply"
check "the manifest names each OpenWrt package" grep -q '"mipsel_74kc": "https://downloads.example/cli/9.9.9/tavo-cli_9.9.9_mipsel_74kc.ipk"' "$out/version.json"
check "the manifest's mipsle package is the 24Kc one" grep -q '"mipsle": "https://downloads.example/cli/9.9.9/tavo-cli_9.9.9_mipsel_24kc.ipk"' "$out/version.json"
check "update takes the amd64 tarball" grep -q '"url": "https://downloads.example/cli/9.9.9/tavo-cli-9.9.9-linux-x86_64.tar.gz"' <<<"$reply"

check_summary || { echo "update reply: $reply"; exit 1; }
