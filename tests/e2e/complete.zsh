#!/usr/bin/env zsh
# Drives zsh's completion the way a person does: complete.zsh FPATH_DIR LINE OUT types LINE
# and a Tab into an interactive zsh (on a pseudo-terminal) and writes the command line as
# completion left it to OUT.
zmodload zsh/zpty || exit 2
dir=$1 line=$2 out=$3
rm -f -- $out
zpty -b z zsh -f -i || exit 2
zpty -w z "PS1=''; RPS1=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)out}.dump"
zpty -w z "dump() { print -rn -- \"\$BUFFER\" > ${(q)out}; }; zle -N dump; bindkey '^T' dump"
# The Tab and then the key that writes the line: zle reads the second once completion is done.
zpty -w -n z "$line"$'\t\x14'
for i in {1..100}; do
  zpty -rt z junk 2>/dev/null
  [[ -e $out ]] && break
  sleep 0.1
done
zpty -d z
rm -f -- $out.dump
[[ -e $out ]]
