#!/bin/sh
# tavo-cli on Asus Merlin, installed as /jffs/tavo/tavo-service.sh next to the executable and
# its data directory. /jffs/scripts/services-start runs `tavo-service.sh start` at boot.
#
#   tavo-service.sh start      start the daemon (unless it runs) and the watchdog
#   tavo-service.sh stop       stop the watchdog and the daemon (`tavo-cli down`)
#   tavo-service.sh watchdog   run by cron every minute (through cru): cap the log, start
#                              the daemon again when it ended with an error
#   tavo-service.sh run        the daemon in the foreground, as start and watchdog run it
#
# The daemon's output goes to daemon.log in the same directory, cut back to its last half
# when it grows past 256 KiB (TAVO_LOG_CAP bytes). Flags for `tavo-cli daemon` may be set in
# service.conf there, for example: FLAGS="--redir-port 7892 --refresh-interval 6h".
# A daemon that ended with status 0 (stopped by `tavo-cli down` or a signal), 2 (not signed
# in) or 3 (a sign-in waits for its code) is left stopped until the next start.
set -u
dir=$(cd "$(dirname "$0")" && pwd)
cli=$dir/tavo-cli
log=$dir/daemon.log
cap=${TAVO_LOG_CAP:-262144}
marker=$dir/daemon.stopped
FLAGS=""
# shellcheck disable=SC1091  # the user's own settings, when there are any
[ -f "$dir/service.conf" ] && . "$dir/service.conf"

# The runner of this directory is alive: service.pid names a live `tavo-service.sh run`.
running() {
	pid=$(head -n1 "$dir/service.pid" 2>/dev/null) || return 1
	[ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
	tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'tavo-service.sh run'
}

cap_log() {
	[ -f "$log" ] || return 0
	size=$(wc -c <"$log")
	[ "$size" -gt "$cap" ] || return 0
	# The daemon appends (O_APPEND): rewriting the file in place keeps its descriptor valid.
	tail -c "$((cap / 2))" "$log" >"$log.cut" && cat "$log.cut" >"$log"
	rm -f "$log.cut"
}

start_runner() {
	running && return 0
	sh "$dir/tavo-service.sh" run </dev/null >/dev/null 2>&1 &
}

case "${1:-}" in
start)
	rm -f "$marker"
	cru a tavo-watchdog "* * * * * $dir/tavo-service.sh watchdog"
	start_runner
	;;
stop)
	cru d tavo-watchdog
	: >"$marker"
	"$cli" --data-dir "$dir" down
	;;
watchdog)
	cap_log
	[ -e "$marker" ] || start_runner
	;;
run)
	echo $$ >"$dir/service.pid"
	cap_log
	# shellcheck disable=SC2086  # FLAGS holds several words
	"$cli" --data-dir "$dir" daemon $FLAGS >>"$log" 2>&1
	status=$?
	echo "$(date) tavo-cli daemon ended with status $status" >>"$log"
	case $status in 0 | 2 | 3) : >"$marker" ;; esac
	rm -f "$dir/service.pid"
	;;
*)
	echo "usage: $0 start|stop|watchdog|run" >&2
	exit 2
	;;
esac
