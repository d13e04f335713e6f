#!/bin/sh
# Prints, one word a line, the command procd would run for the UCI configuration given as
# UCI_main_<option> variables in the environment: the daemon's command line exactly as the
# OpenWrt init script builds it.
#
#   procd_command.sh INIT_SCRIPT
set -eu
init=${1:?usage: procd_command.sh INIT_SCRIPT}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# shellcheck disable=SC1091  # procd_standins.sh is checked on its own
. "$(dirname "$0")/procd_standins.sh"
# shellcheck disable=SC1090
. "$init"
start_service
grep -v -e '^param ' -e '^instance$' -e '^end$' "$out"
