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

# ---- Stand-ins: UCI values come from variables UCI_<section>_<option>; a list's items are
# separated by newlines. procd_* record the instance's command, one word a line.
config_load() { [ "$1" = tavo ] || { echo "config_load $1" >&2; exit 1; }; }
config_get() {
	eval "_v=\${UCI_$2_$3-}"
	# shellcheck disable=SC2154
	[ -n "$_v" ] || _v=${4-}
	eval "$1=\$_v"
}
config_get_bool() {
	config_get _b "$2" "$3" "${4-0}"
	# shellcheck disable=SC2154
	case "$_b" in 1 | on | true | yes | enabled) _b=1 ;; *) _b=0 ;; esac
	eval "$1=\$_b"
}
config_list_foreach() {
	eval "_l=\${UCI_$1_$2-}"
	[ -n "$_l" ] || return 0
	# shellcheck disable=SC2154
	printf '%s\n' "$_l" | while IFS= read -r _item; do "$3" "$_item"; done
}
procd_open_instance() { echo "instance" >>"$out"; }
procd_close_instance() { echo "end" >>"$out"; }
procd_set_param() {
	_p=$1
	shift
	if [ "$_p" = command ]; then printf '%s\n' "$@" >>"$out"; else echo "param $_p $*" >>"$out"; fi
}
procd_append_param() {
	[ "$1" = command ] || return 0
	shift
	printf '%s\n' "$@" >>"$out"
}
procd_add_reload_trigger() { :; }

# shellcheck disable=SC1090
. "$init"

# check NAME EXPECTED: runs start_service with the UCI_* variables set now.
check() {
	: >"$out"
	start_service
	got=$(grep -v '^param ' "$out" | tr '\n' ' ')
	if [ "$got" = "$2" ]; then
		passes=$((passes + 1))
	else
		failures=$((failures + 1))
		printf 'FAIL %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$got"
	fi
}

reset() {
	for v in enabled data_dir core mode node stack dns_mode dns_server tun transparent allow_lan dns_hijack; do
		unset "UCI_main_$v"
	done
}

reset
check "disabled: nothing starts" ""

reset
UCI_main_enabled=1
check "defaults" "instance /usr/bin/tavo-cli --data-dir /etc/tavo daemon end "

reset
UCI_main_enabled=1 UCI_main_data_dir=/jffs/tavo UCI_main_core=/usr/bin/mihomo UCI_main_mode=global
UCI_main_node="Tokyo 01" UCI_main_stack=system UCI_main_dns_mode=custom
UCI_main_dns_server="223.5.5.5
tls://dns.example" UCI_main_tun=1 UCI_main_transparent=yes UCI_main_allow_lan=on UCI_main_dns_hijack=0
check "every option" "instance /usr/bin/tavo-cli --data-dir /jffs/tavo --core /usr/bin/mihomo daemon --mode global --node Tokyo 01 --stack system --dns-mode custom --dns-server 223.5.5.5 --dns-server tls://dns.example --tun --transparent --allow-lan --no-dns-hijack end "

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
