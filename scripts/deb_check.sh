#!/usr/bin/env bash
# CI: the Debian package as a user meets it. Builds tavo-cli_VERSION_ARCH.deb for the build
# machine's processor (scripts/deb.sh, lintian included), makes a fresh minimal Debian root of
# the machine's own release with mmdebstrap from the package mirror the machine's apt is set
# up with (/etc/apt/sources.list*), and in that root: installs the package with apt (which
# fetches its Depends), runs `tavo-cli version` and `tavo-cli help`, checks the files it
# brought, enables the system unit as an administrator would, purges the package, and checks
# that nothing it brought or made is left (the root's file list is the one it had before).
#
#   scripts/deb_check.sh [VERSION]        (default: the build's version)
#
# Needs root (the root is entered with chroot).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=${1:-$(sed -n 's/^set(TAVO_VERSION "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt")}
arch=$(dpkg --print-architecture)
fail() { echo "deb check: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (chroot into the fresh Debian root)"
start=$SECONDS

work=$(mktemp -d)
target=$work/root
cleanup() {
  if mountpoint -q "$target/proc" 2>/dev/null; then umount "$target/proc"; fi
  rm -rf "$work"
}
trap cleanup EXIT

bash "$root/scripts/deb.sh" "$arch" "$version" "$work/dist"
deb=$work/dist/tavo-cli_${version}_$arch.deb
[ -f "$deb" ] || fail "$deb was not built"
echo "deb check: built and linted in $((SECONDS - start)) s"

if ! command -v mmdebstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null 2>&1 ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null; }
fi

# The machine's Debian sources: the deb822 stanzas and one-line entries signed by Debian's
# archive key (or by the default keyring), so that a third-party repository whose key the
# fresh root lacks is left out.
sources=$work/debian.sources
: >"$sources"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[^\n]*deb/ && (!/(^|\n)Signed-By:/ || /debian-archive-keyring/) && !/(^|\n)Enabled: *no/' "$f" >>"$sources"
done
lines=$work/debian.list
{ grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
  { grep -v 'signed-by=' || true; } >"$lines"
{ grep -h '^deb .*signed-by=[^]]*debian-archive-keyring' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } >>"$lines"
mirrors=()
[ -s "$sources" ] && mirrors+=("$sources")
[ -s "$lines" ] && mirrors+=("$lines")
((${#mirrors[@]})) || fail "no Debian package source in /etc/apt/sources.list*"
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
[ -n "$suite" ] || fail "no VERSION_CODENAME in /etc/os-release"

mmdebstrap --quiet --mode=root --variant=apt --architectures="$arch" --skip=cleanup/apt/lists "$suite" "$target" "${mirrors[@]}"
echo "deb check: fresh $suite root in $((SECONDS - start)) s"
mount -t proc proc "$target/proc"
in_root() { chroot "$target" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
apt=(apt-get -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends)

# Everything but what changes by itself (the package database, apt's and the logs' state).
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
    -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log \) -prune -o -print |
    LC_ALL=C sort
}
# The Depends first, so that the root before the package is the root to come back to.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | grep -v '^$' | tr '\n' ' ')
# shellcheck disable=SC2086  # the package names, one word each
in_root "${apt[@]}" install $deps >/dev/null
snapshot >"$work/before"

cp "$deb" "$target/tmp/"
in_root "${apt[@]}" install "/tmp/${deb##*/}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install of the package failed"; }
out=$(in_root tavo-cli version) || fail "tavo-cli version failed"
[ "$out" = "tavo-cli $version (TavoClientForLinux/v$version)" ] || fail "tavo-cli version printed: $out"
help=$(in_root tavo-cli help) || fail "tavo-cli help failed"
grep -q '^Usage:' <<<"$help" || grep -qi 'usage' <<<"$help" || fail "tavo-cli help printed no usage: $help"
for f in /usr/bin/tavo-cli /usr/share/man/man1/tavo-cli.1.gz /usr/share/bash-completion/completions/tavo-cli \
  /usr/share/zsh/vendor-completions/_tavo-cli /usr/share/fish/vendor_completions.d/tavo-cli.fish \
  /lib/systemd/system/tavo-cli.service /usr/lib/systemd/user/tavo-cli.service /usr/share/doc/tavo-cli/copyright \
  /usr/share/doc/tavo-cli/changelog.gz; do
  [ -f "$target$f" ] || fail "the package brought no $f"
done
# Loads only the distribution's shared objects, every one of them found.
if in_root ldd /usr/bin/tavo-cli | grep -q 'not found'; then fail "unresolved shared objects: $(in_root ldd /usr/bin/tavo-cli)"; fi
# An administrator enables the system unit and the user unit for every user, as
# `systemctl enable tavo-cli` and `systemctl --global enable tavo-cli` would (the root has no
# systemd: the same links by hand).
mkdir -p "$target/etc/systemd/system/multi-user.target.wants" "$target/etc/systemd/user/default.target.wants"
ln -s /lib/systemd/system/tavo-cli.service "$target/etc/systemd/system/multi-user.target.wants/tavo-cli.service"
ln -s /usr/lib/systemd/user/tavo-cli.service "$target/etc/systemd/user/default.target.wants/tavo-cli.service"

in_root "${apt[@]}" purge tavo-cli >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge failed"; }
if in_root dpkg -s tavo-cli >/dev/null 2>&1; then fail "tavo-cli is still installed"; fi
snapshot >"$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff" >&2
  fail "the purge left something behind (above: - gone, + left)"
fi
echo "deb check: ok ($((SECONDS - start)) s; $(stat -c %s "$deb") bytes; installed, ran, purged without a trace)"
