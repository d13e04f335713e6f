#!/usr/bin/env bash
# Checks that every C and C++ source git tracks follows .clang-format, as clang-format itself
# would write it. Prints the files that differ and fails; `scripts/format_check.sh --fix` rewrites
# them in place instead.
#
#   scripts/format_check.sh [--fix] [SOURCE_DIR]
#
# Exits 77 (a skipped test) where the source is not a git checkout or clang-format is missing.
set -euo pipefail
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
command -v clang-format >/dev/null || { echo "format: clang-format not installed" >&2; exit 77; }
git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || { echo "format: $root is not a git checkout" >&2; exit 77; }
sources=()
while IFS= read -r -d '' f; do
  [ -f "$root/$f" ] && sources+=("$f")
done < <(git -C "$root" ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
cd "$root"
echo "format: ${#sources[@]} sources, $(clang-format --version)"
if [ "$fix" = 1 ]; then
  clang-format -i "${sources[@]}"
  exit 0
fi
clang-format --dry-run --Werror "${sources[@]}"
