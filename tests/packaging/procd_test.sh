#!/bin/sh
# Drives the OpenWrt init script with a stand-in of the UCI and procd shell functions and
# checks the command procd would run for each configuration.
#
#   procd_test.sh INIT_SCRIPT
# shellcheck disable=SC2034  # the UCI_* variables are read through eval
set -eu
init=${1:?usage: procd_test.sh INIT_SCRIPT}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failures=0
passes=0

# shellcheck disable=SC1091  # procd_standins.sh is checked on its own
. "$(dirname "$0")/procd_standins.sh"

# shellcheck disable=SC1090
. "$init"

# check NAME EXPECTED: runs start_service with the UCI_* variables set now.
check() {
	: >"$out"
	start_service 2>/dev/null
	got=$(grep -v '^param ' "$out" | tr '\n' ' ')
	if [ "$got" = "$2" ]; then
		passes=$((passes + 1))
	else
		failures=$((failures + 1))
		printf 'FAIL %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$got"
	fi
}

reset() {
	for v in enabled data_dir core mode node stack dns_mode dns_server tun transparent allow_lan dns_hijack \
		refresh_interval; do
		unset "UCI_main_$v"
	done
}

reset
check "disabled: nothing starts" ""
# ... and says why.
: >"$out"
said=$(start_service 2>&1 >/dev/null)
if [ "$said" = "disabled in /etc/config/tavo (option enabled '0')" ]; then
	passes=$((passes + 1))
else
	failures=$((failures + 1))
	printf 'FAIL disabled message: %s\n' "$said"
fi

reset
UCI_main_enabled=1
check "defaults" "instance /usr/bin/tavo-cli --data-dir /etc/tavo daemon end "

reset
UCI_main_enabled=1 UCI_main_data_dir=/jffs/tavo UCI_main_core=/usr/bin/mihomo UCI_main_mode=global
UCI_main_node="Tokyo 01" UCI_main_stack=system UCI_main_dns_mode=custom
UCI_main_dns_server="223.5.5.5
tls://dns.example" UCI_main_tun=1 UCI_main_transparent=yes UCI_main_allow_lan=on UCI_main_dns_hijack=0
UCI_main_refresh_interval=6h
check "every option" "instance /usr/bin/tavo-cli --data-dir /jffs/tavo --core /usr/bin/mihomo daemon --mode global --node Tokyo 01 --stack system --dns-mode custom --dns-server 223.5.5.5 --dns-server tls://dns.example --tun --transparent --allow-lan --no-dns-hijack --refresh-interval 6h end "

# reload: the instance is declared again (procd restarts it when its flags changed), then the
# running daemon is sent SIGHUP to download the subscription again.
reset
UCI_main_enabled=1
: >"$out"
reload_service
got=$(grep -v '^param ' "$out" | tr '\n' ' ')
want="instance /usr/bin/tavo-cli --data-dir /etc/tavo daemon end signal tavo * HUP "
if [ "$got" = "$want" ]; then
	passes=$((passes + 1))
else
	failures=$((failures + 1))
	printf 'FAIL reload\n  want: %s\n  got:  %s\n' "$want" "$got"
fi

# The node name stays one argument, spaces and all.
reset
UCI_main_enabled=1 UCI_main_node="Tokyo 01"
: >"$out"
start_service
if grep -qx 'Tokyo 01' "$out"; then passes=$((passes + 1)); else failures=$((failures + 1)); echo "FAIL node name split"; fi

reset
UCI_main_enabled=1
: >"$out"
start_service
if grep -qx 'param respawn 3600 5 5' "$out"; then passes=$((passes + 1)); else failures=$((failures + 1)); echo "FAIL respawn not set"; fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
