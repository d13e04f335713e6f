# Stand-ins of the UCI and procd shell functions for driving the OpenWrt init script outside
# OpenWrt; sourced by the tests, which set "$out" to the file the instance is recorded in.
# shellcheck shell=sh disable=SC2034,SC2154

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
procd_send_signal() { echo "signal $*" >>"$out"; }
# rc.common's start of a procd service.
start() { start_service "$@"; }

