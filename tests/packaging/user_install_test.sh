#!/usr/bin/env bash
# A per-user install as a user without any rights outside their home would do it: a build
# tree of their own (configured afresh, with the built executable put in it), then
# `cmake --install BUILD --prefix ~/.local`, and a check of what landed where: the layout,
# the user unit (its ExecStart, and systemd-analyze --user verify where it is installed), and
# that bash-completion, zsh and fish each find the completion there (fish with and without
# XDG_DATA_DIRS). Run as root, every step as the user runs as nobody in a child.
#
#   user_install_test.sh SOURCE_DIR CLI
set -euo pipefail
src=${1:?} cli=${2:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
home=$work/home
mkdir -p "$home"
passes=0 failures=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAIL $name"
    sed 's/^/  /' "$work/check.out"
  fi
}

# silent COMMAND...: succeeds and prints nothing.
silent() {
  local out
  out=$("$@" 2>&1) || { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}
# prints PATTERN COMMAND...: a line of the command's output is PATTERN (grep -x).
prints() {
  local pattern=$1
  shift
  "$@" | grep -qx -- "$pattern"
}

# as_user COMMAND...: the command as the user, with a login's plain environment.
as_user=(env -i HOME="$home" PATH="$home/.local/bin:/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 TMPDIR="$work/tmp")
mkdir -p "$work/tmp"
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$home" "$work/tmp"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs "${as_user[@]}")
fi
as_user() { "${as_user[@]}" "$@"; }

# The user's own build tree: configured as they would, with the executable already built.
as_user cmake -S "$src" -B "$home/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF -DTAVO_BENCHMARKS=OFF \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
as_user mkdir -p "$home/build/src"
as_user cp "$cli" "$home/build/src/tavo-cli"
as_user touch -r "$cli" "$home/build/src/tavo-cli"
prefix=$home/.local
as_user cmake --install "$home/build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { echo "FAIL the install as the user"; cat "$work/install.log"; exit 1; }

layout=(
  bin/tavo-cli
  share/man/man1/tavo-cli.1
  share/doc/tavo-cli/json.md
  share/bash-completion/completions/tavo-cli
  share/zsh/site-functions/_tavo-cli
  share/fish/vendor_completions.d/tavo-cli.fish
  share/systemd/user/tavo-cli.service
)
for f in "${layout[@]}"; do check "installed $f" test -f "$prefix/$f"; done
check "nothing else under the prefix" test "$(cd "$prefix" && find . -type f | wc -l)" -eq "${#layout[@]}"
check "no system unit" test ! -e "$prefix/lib/systemd"
check "the man page names the user's JSON reference" \
  grep -qx ".IR $prefix/share/doc/tavo-cli/json.md ." "$prefix/share/man/man1/tavo-cli.1"
check "the install manifest lists the unit" grep -qx "$prefix/share/systemd/user/tavo-cli.service" "$home/build/install_manifest.txt"
check "the user unit runs the installed executable" \
  grep -qx "ExecStart=$prefix/bin/tavo-cli --data-dir %E/tavo daemon" "$prefix/share/systemd/user/tavo-cli.service"
check "the installed executable runs" as_user tavo-cli version

if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/xdg"
  chmod 700 "$work/xdg"
  [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$work/xdg"
  check "systemd-analyze --user verify" silent \
    "${as_user[@]}" XDG_RUNTIME_DIR="$work/xdg" systemd-analyze --user verify --man=no "$prefix/share/systemd/user/tavo-cli.service"
else
  echo "user install: systemd-analyze not installed, the user unit not verified"
fi

# fish: from its user data directory, which it reads whatever XDG_DATA_DIRS says.
if command -v fish >/dev/null; then
  check "fish completes without XDG_DATA_DIRS" prints "mode.*" \
    "${as_user[@]}" fish -c 'complete -C "tavo-cli mo"'
  check "fish completes with XDG_DATA_DIRS" prints "mode.*" \
    "${as_user[@]}" XDG_DATA_DIRS=/usr/local/share:/usr/share fish -c 'complete -C "tavo-cli mo"'
else
  echo "user install: fish not installed, its completion not tried"
fi
# bash-completion: loads completions from the user's data directory on first use.
if [ -f /usr/share/bash-completion/bash_completion ]; then
  check "bash-completion loads it" prints "complete .* tavo-cli" "${as_user[@]}" bash -c \
    '. /usr/share/bash-completion/bash_completion && __load_completion tavo-cli && complete -p tavo-cli'
else
  echo "user install: bash-completion not installed, its loading not tried"
fi
# zsh: site-functions of the prefix put on fpath, as the README says.
if command -v zsh >/dev/null; then
  check "zsh finds it on fpath" prints _tavo-cli "${as_user[@]}" zsh -f -c \
    "fpath=($prefix/share/zsh/site-functions \$fpath); autoload -Uz compinit; compinit -u -d $work/tmp/zcompdump; print -r -- \$_comps[tavo-cli]"
else
  echo "user install: zsh not installed, its completion not tried"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
