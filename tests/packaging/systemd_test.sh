#!/usr/bin/env bash
# The built systemd units: their sandbox as `systemd-analyze security --offline=yes` rates it
# (the figures are printed; the system unit must stay at 4.0 or below), and the settings that
# --tun and --transparent, reloads and restarts depend on. Skipped (77) without systemd-analyze.
#
#   systemd_test.sh BUILT_CONTRIB_DIR
set -euo pipefail
contrib=${1:?usage: systemd_test.sh BUILT_CONTRIB_DIR}
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: units not rated"
  exit 77
fi
# shellcheck disable=SC1091  # check.sh is checked on its own
. "$(dirname "$0")/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The exposure figure of a unit (for example 2.8).
exposure() {
  local mode=()
  [ "$1" = user ] && mode=(--user)
  XDG_RUNTIME_DIR=$work systemd-analyze "${mode[@]}" security --offline=yes --no-pager "$2" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}

# The built units name the executable's directory only when they are installed.
for kind in system user; do
  mkdir -p "$work/$kind"
  sed 's|@TAVO_BINDIR@|/usr/bin|' "$contrib/systemd/$kind/tavo-cli.service" >"$work/$kind/tavo-cli.service"
done

for kind in system user; do
  unit=$work/$kind/tavo-cli.service
  figure=$(exposure "$kind" "$unit")
  echo "systemd-analyze security --offline=yes, $kind unit: ${figure:-unrated}"
  check "$kind unit rated" test -n "$figure"
  # shellcheck disable=SC2016  # $MAINPID is systemd's, not the shell's
  check "$kind unit reloads with SIGHUP" grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit"
  check "$kind unit names its data directory" grep -q '^ExecStart=.* --data-dir [^ ]* daemon$' "$unit"
  check "$kind unit: no restart when signed out" grep -qx 'RestartPreventExitStatus=2 3' "$unit"
  check "$kind unit: start limit" grep -qx 'StartLimitBurst=5' "$unit"
  check "$kind unit: start limit interval" grep -qx 'StartLimitIntervalSec=10min' "$unit"
  # Every setting says what it is for: the line before it is a comment or another setting of
  # the same group (a section header or a blank line before a setting means no comment).
  check "$kind unit: every setting explained" awk '
    /^\[/ || /^$/ { bare = 1; next }
    /^#/ { bare = 0; next }
    bare && !/^(Description|Documentation|Wants|After|WantedBy|Type)=/ { exit 1 }
    { bare = 0 }' "$unit"
done

system=$work/system/tavo-cli.service
figure=$(exposure system "$system")
check "system unit exposure at most 4.0 (is $figure)" awk -v f="$figure" 'BEGIN { exit !(f != "" && f + 0 <= 4.0) }'
# What TUN and the transparent proxy need, and nothing else.
check "capabilities: network administration, low ports, raw sockets" \
  grep -qx 'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_NET_RAW' "$system"
check "the TUN device may be opened" grep -qx 'DeviceAllow=/dev/net/tun rw' "$system"
check "netlink for the TUN routes" grep -q '^RestrictAddressFamilies=.*AF_NETLINK' "$system"
check "the data directory is made and writable" grep -qx 'ConfigurationDirectory=tavo' "$system"
check "the data directory is private" grep -qx 'ConfigurationDirectoryMode=0700' "$system"
check "no private /dev: /dev/shm is shared with the commands" sh -c "! grep -q '^PrivateDevices=yes' '$system'"
check "system unit verifies" sh -c "systemd-analyze verify --man=no '$system' 2>&1 | grep -v 'is not executable' | grep -q . && exit 1 || exit 0"

check_summary
