#!/usr/bin/env bash
# Runs shellcheck over every shell script the repository tracks: the files named *.sh or *.bash and
# those whose first line starts a shell (#!/bin/sh, #!/usr/bin/env bash, ...), as git lists
# them, so that a new script is checked without being added to a list.
#
#   scripts/shellcheck.sh [SOURCE_DIR]
#
# Exits 77 (a skipped test) where the source is not a git checkout or shellcheck is missing.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
command -v shellcheck >/dev/null || { echo "shellcheck: not installed" >&2; exit 77; }
git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || { echo "shellcheck: $root is not a git checkout" >&2; exit 77; }
scripts=()
while IFS= read -r -d '' f; do
  [ -f "$root/$f" ] || continue
  case "$f" in
    *.sh | *.bash) scripts+=("$f") ;;
    *) if head -n 1 "$root/$f" | grep -Eq '^#!.*[/ ](ba|da|k|a)?sh( |$)'; then scripts+=("$f"); fi ;;
  esac
done < <(git -C "$root" ls-files -z)
cd "$root"
echo "shellcheck: ${#scripts[@]} scripts"
shellcheck -x "${scripts[@]}"
