#!/usr/bin/env bash
# The Merlin install and service scripts, against a stand-in /jffs, a stand-in of Merlin's cron
# helper cru and a stand-in tavo-cli whose daemon ends as each case asks: the hook that starts
# it at boot, the watchdog that starts it again after a failure (and only then), the capped log.
#
#   merlin_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: merlin_test.sh SOURCE_DIR}
work=$(mktemp -d)
# The stand-in daemon that runs until killed, and its runner, by their recorded pids.
stop_daemon() {
  local f
  for f in "$work/daemon.pid" "$work/jffs/tavo/service.pid"; do
    if [ -f "$f" ]; then kill "$(cat "$f")" 2>/dev/null || true; fi
  done
  rm -f "$work/daemon.pid"
}
cleanup() {
  stop_daemon
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck disable=SC1091  # check.sh is checked on its own
. "$(dirname "$0")/check.sh"

# The release directory: the scripts and a tavo-cli that records its arguments, prints a line
# and, as a daemon, ends with the status in $work/status (or runs until killed for "run").
release=$work/release
mkdir -p "$release" "$work/bin" "$work/jffs/scripts"
cp "$src/packaging/merlin/install-merlin.sh" "$src/packaging/merlin/tavo-service.sh" "$release/"
cat >"$release/tavo-cli" <<EOF
#!/bin/sh
echo "\$*" >>"$work/calls"
echo "tavo-cli \$*"
case "\$*" in *" daemon"*) ;; *) exit 0 ;; esac
status=\$(cat "$work/status")
if [ "\$status" = run ]; then echo \$\$ >"$work/daemon.pid"; exec sleep 30; fi
exit "\$status"
EOF
chmod 755 "$release/tavo-cli"
cat >"$work/bin/cru" <<EOF
#!/bin/sh
echo "\$*" >>"$work/cru"
EOF
chmod 755 "$work/bin/cru"
export PATH="$work/bin:$PATH"
dir=$work/jffs/tavo
service=$dir/tavo-service.sh

# A hook written by an older install, which started the daemon directly.
printf '#!/bin/sh\n%s\n' "$dir/tavo-cli --data-dir $dir daemon >/dev/null 2>&1 &" >"$work/jffs/scripts/services-start"
JFFS_ROOT=$work/jffs sh "$release/install-merlin.sh" >/dev/null
hook=$work/jffs/scripts/services-start
check "installed" test -x "$dir/tavo-cli" -a -x "$service"
check "private directory" test "$(stat -c %a "$dir")" = 700
check "the hook starts the service" grep -qx "$service start" "$hook"
check "the old hook line is gone" sh -c "! grep -q 'daemon >/dev/null' '$hook'"
JFFS_ROOT=$work/jffs sh "$release/install-merlin.sh" >/dev/null
check "installing again adds nothing" test "$(grep -c 'tavo-service.sh start' "$hook")" -eq 1

# The number of daemon runs so far.
runs() { grep -c ' daemon$' "$work/calls" 2>/dev/null || echo 0; }
# Waits (up to 5 s) until N daemons have run and the last one has ended.
settle() {
  for _ in $(seq 50); do
    if [ "$(runs)" -ge "$1" ] && [ ! -f "$dir/service.pid" ]; then break; fi
    sleep 0.1
  done
}

echo 1 >"$work/status"
sh "$service" start
settle 1
check "start adds the watchdog" grep -qxF "a tavo-watchdog * * * * * $service watchdog" "$work/cru"
check "the daemon runs with the data directory" grep -qx -- "--data-dir $dir daemon" "$work/calls"
check "its output is in the log" grep -qx "tavo-cli --data-dir $dir daemon" "$dir/daemon.log"
check "its end is in the log" grep -q "tavo-cli daemon ended with status 1$" "$dir/daemon.log"
check "after a failure nothing is marked stopped" test ! -e "$dir/daemon.stopped"

sh "$service" watchdog
settle 2
check "the watchdog starts a failed daemon again" test "$(runs)" -eq 2

echo 0 >"$work/status"
sh "$service" watchdog
settle 3
check "a daemon that ended well is marked stopped" test -e "$dir/daemon.stopped"
sh "$service" watchdog
sleep 0.3
check "the watchdog leaves a stopped daemon alone" test "$(runs)" -eq 3
echo 2 >"$work/status"
sh "$service" start
settle 4
check "start clears the mark" test "$(runs)" -eq 4
check "signed out (2) is not restarted" test -e "$dir/daemon.stopped"

# A daemon that runs is never started twice.
echo run >"$work/status"
sh "$service" start
for _ in $(seq 50); do [ "$(runs)" -eq 5 ] && break; sleep 0.1; done
sh "$service" watchdog
sleep 0.3
check "a running daemon is not started again" test "$(runs)" -eq 5

# The log is cut back to its last half past the cap.
head -c 5000 /dev/zero | tr '\0' x >>"$dir/daemon.log"
printf '\nlast line\n' >>"$dir/daemon.log"
TAVO_LOG_CAP=2000 sh "$service" watchdog
check "the log is capped" test "$(wc -c <"$dir/daemon.log")" -le 2000
check "the log keeps its end" test "$(tail -n1 "$dir/daemon.log")" = "last line"

sh "$service" stop >/dev/null
check "stop removes the watchdog" grep -qx "d tavo-watchdog" "$work/cru"
check "stop runs down" grep -qx -- "--data-dir $dir down" "$work/calls"
stop_daemon

check_summary
