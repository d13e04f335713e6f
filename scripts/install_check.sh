#!/usr/bin/env bash
# CI: the README's install path on a fresh build tree. Configures and builds the product only
# with the README's Release command (warnings as errors, as CI builds everything), installs
# into a staging directory and checks what landed there: the layout, a stripped executable,
# a man page that renders without a warning and passes mandoc's lint, the JSON reference, completion scripts identical to what
# `tavo-cli completion SHELL` prints, the bash completion driven in bash, and the systemd
# units (where systemd-analyze is installed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-install}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

rm -rf "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF -DTAVO_BENCHMARKS=OFF \
  -DTAVO_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j2
DESTDIR="$stage" cmake --install "$build" >/dev/null

prefix=$stage/usr/local
fail() { echo "install check: $*" >&2; exit 1; }
exe=$prefix/bin/tavo-cli
layout=(
  bin/tavo-cli
  share/man/man1/tavo-cli.1
  share/doc/tavo-cli/json.md
  share/bash-completion/completions/tavo-cli
  share/zsh/site-functions/_tavo-cli
  lib/systemd/system/tavo-cli.service
  lib/systemd/user/tavo-cli.service
)
for f in "${layout[@]}"; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ "$(cd "$prefix" && find . -type f | wc -l)" -eq "${#layout[@]}" ] || fail "unexpected files: $(cd "$prefix" && find . -type f)"
# fish reads /usr/local/share only when XDG_DATA_DIRS names it: a /usr/local install puts its
# completion where fish looks in any case.
fish_file=$stage/etc/fish/completions/tavo-cli.fish
[ -f "$fish_file" ] || fail "missing /etc/fish/completions/tavo-cli.fish"
[ "$(cd "$stage" && find . -type f | wc -l)" -eq $((${#layout[@]} + 1)) ] || fail "unexpected files: $(cd "$stage" && find . -type f)"
if command -v fish >/dev/null; then
  for xdg in unset /usr/local/share:/usr/share; do
    if [ "$xdg" = unset ]; then env_=(env -u XDG_DATA_DIRS); else env_=(env XDG_DATA_DIRS="$xdg"); fi
    # shellcheck disable=SC2016  # for fish to expand
    "${env_[@]}" HOME="$stage/home" fish -c 'contains /etc/fish/completions $fish_complete_path' ||
      fail "fish does not read /etc/fish/completions (XDG_DATA_DIRS $xdg)"
  done
fi
[ -x "$exe" ] || fail "bin/tavo-cli is not executable"
if readelf -S "$exe" | grep -q '\.symtab'; then fail "bin/tavo-cli is not stripped"; fi
"$exe" version >/dev/null || fail "bin/tavo-cli does not run"

warnings=$(groff -man -ww -z "$prefix/share/man/man1/tavo-cli.1" 2>&1)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
# mandoc's lint, down to its style remarks (lines over 80 columns, a missing date).
warnings=$(mandoc -Tlint "$prefix/share/man/man1/tavo-cli.1" 2>&1) || true
[ -z "$warnings" ] || fail "mandoc -Tlint: $warnings"
# The title line carries the version and a date; the JSON reference is named where it is.
grep -Eq '^\.TH TAVO-CLI 1 [0-9]{4}-[0-9]{2}-[0-9]{2} "tavo-cli [^"]+" ' "$prefix/share/man/man1/tavo-cli.1" ||
  fail "man page title line: $(head -1 "$prefix/share/man/man1/tavo-cli.1")"
grep -q '^\.IR /usr/local/share/doc/tavo-cli/json.md \.$' "$prefix/share/man/man1/tavo-cli.1" ||
  fail "man page does not name /usr/local/share/doc/tavo-cli/json.md"
cmp -s "$root/docs/json.md" "$prefix/share/doc/tavo-cli/json.md" || fail "json.md differs"

cmp -s <("$exe" completion bash) "$prefix/share/bash-completion/completions/tavo-cli" || fail "bash script differs"
cmp -s <("$exe" completion zsh) "$prefix/share/zsh/site-functions/_tavo-cli" || fail "zsh script differs"
cmp -s <("$exe" completion fish) "$fish_file" || fail "fish script differs"

complete=$root/tests/e2e/complete.bash
bash_script=$prefix/share/bash-completion/completions/tavo-cli
got=$(bash "$complete" "$bash_script" "$exe" mo)
[ "$got" = "mode" ] || fail "tavo-cli mo<Tab> gave: $got"
got=$(bash "$complete" "$bash_script" "$exe" rule "" | tr '\n' ' ')
[ "$got" = "list add remove clear " ] || fail "tavo-cli rule <Tab> gave: $got"

grep -qx "ExecStart=/usr/local/bin/tavo-cli --data-dir /etc/tavo daemon" "$prefix/lib/systemd/system/tavo-cli.service" ||
  fail "the system unit does not run the installed executable"
if command -v systemd-analyze >/dev/null; then
  # Verified as copies that run the staged executable (the units name its installed place);
  # the man page of Documentation= is not installed on this machine.
  units=$stage/units
  mkdir -p "$units" "$stage/xdg"
  for kind in system user; do
    sed "s|^ExecStart=/usr/local/bin/|ExecStart=$prefix/bin/|" "$prefix/lib/systemd/$kind/tavo-cli.service" \
      >"$units/tavo-cli.service"
    mode=()
    [ "$kind" = user ] && mode=(--user)
    out=$(XDG_RUNTIME_DIR=$stage/xdg systemd-analyze "${mode[@]}" verify --man=no "$units/tavo-cli.service" 2>&1) ||
      fail "systemd-analyze verify ($kind unit): $out"
    [ -z "$out" ] || fail "systemd-analyze verify ($kind unit): $out"
  done
else
  echo "install check: systemd-analyze not installed, units not verified"
fi
echo "install check: ok ($(stat -c %s "$exe") bytes stripped)"
