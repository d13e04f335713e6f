#!/usr/bin/env bash
# Drives a bash completion script the way bash does at a Tab press and prints the candidates,
# one a line: complete.bash SCRIPT WORD... (the last word is the one being completed; pass ""
# for a Tab after a space). The command word may be a path; its base name picks the function.
set -u
script=$1
shift
# shellcheck source=/dev/null
source "$script" || exit 2
spec=$(complete -p "${1##*/}" 2>/dev/null) || { echo "no completion for ${1##*/}" >&2; exit 2; }
func=${spec#*-F }
func=${func%% *}
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$func" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}"
exit 0
