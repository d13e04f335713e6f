#!/bin/sh
# Installs tavo-cli on Asus Merlin: the executable, its service script and its data under
# /jffs/tavo (the persistent partition), started at boot by /jffs/scripts/services-start and
# kept running by a watchdog (tavo-service.sh). Run it from the unpacked release directory.
# Sign in afterwards: /jffs/tavo/tavo-cli --data-dir /jffs/tavo login ..., then
# /jffs/tavo/tavo-service.sh start
set -eu
here=$(cd "$(dirname "$0")" && pwd)
jffs=${JFFS_ROOT:-/jffs}
dir=$jffs/tavo
mkdir -p "$dir"
chmod 700 "$dir"
for f in tavo-cli tavo-service.sh; do
	cp "$here/$f" "$dir/$f.new"
	chmod 755 "$dir/$f.new"
	mv "$dir/$f.new" "$dir/$f"
done
hook=$jffs/scripts/services-start
mkdir -p "$jffs/scripts"
[ -f "$hook" ] || printf '#!/bin/sh\n' >"$hook"
# An older install started the daemon from the hook directly, its output thrown away.
if grep -qF "$dir/tavo-cli --data-dir $dir daemon" "$hook"; then
	grep -vF "$dir/tavo-cli --data-dir $dir daemon" "$hook" >"$hook.new" || true
	cat "$hook.new" >"$hook"
	rm -f "$hook.new"
fi
grep -qxF "$dir/tavo-service.sh start" "$hook" || printf '%s\n' "$dir/tavo-service.sh start" >>"$hook"
chmod 755 "$hook"
echo "installed $dir/tavo-cli; started at boot from $hook, output in $dir/daemon.log"
