# bash completion for tavo-cli                                  -*- shell-script -*-
# Installed as share/bash-completion/completions/tavo-cli; `tavo-cli completion bash`
# prints the same script. Needs nothing beyond bash itself: the candidates come from
# `tavo-cli __complete WORD...` (the words unquoted, the last one under completion), one a
# line; its exit code 3 asks for file names, 4 for directory names.

# Splits the line up to the cursor into words as the shell will read them: _tavo_cli_args
# gets the unquoted words, _tavo_cli_quote the quote still open in the last one (' or " or
# nothing), _tavo_cli_head the unquoted text of the last word before that quote, and
# _tavo_cli_lead the text of the last word as typed up to its last unquoted character that
# ends a word for completion ("=", ":" ...): what bash leaves in place.
_tavo_cli_split() {
    local line=$1 word='' c q='' started=0 i start=0
    local breaks=${COMP_WORDBREAKS//[[:space:]\"\']/}
    _tavo_cli_args=()
    _tavo_cli_head=''
    _tavo_cli_lead=''
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if ((!started)) && [[ -n $q || ($c != ' ' && $c != $'\t') ]]; then start=$i; fi
        if [[ $q == "'" ]]; then
            if [[ $c == "'" ]]; then q=; else word+=$c; fi
        elif [[ $q == '"' ]]; then
            if [[ $c == '"' ]]; then
                q=
            elif [[ $c == "\\" && $((i + 1)) -lt ${#line} && ${line:i+1:1} == [\"\\\$\`] ]]; then
                word+=${line:i+1:1}
                ((i++))
            else
                word+=$c
            fi
        else
            case $c in
                ' ' | $'\t')
                    if ((started)); then _tavo_cli_args+=("$word"); fi
                    word='' started=0 _tavo_cli_lead=''
                    continue
                    ;;
                "'" | '"') _tavo_cli_head=$word q=$c ;;
                "\\")
                    if ((i + 1 < ${#line})); then word+=${line:i+1:1}; fi
                    ((i++))
                    ;;
                *)
                    word+=$c
                    if [[ -n $breaks && $breaks == *"$c"* ]]; then _tavo_cli_lead=${line:start:i - start + 1}; fi
                    ;;
            esac
        fi
        started=1
    done
    _tavo_cli_args+=("$word")
    _tavo_cli_quote=$q
}

_tavo_cli() {
    local -a _tavo_cli_args
    local _tavo_cli_quote _tavo_cli_head _tavo_cli_lead
    _tavo_cli_split "${COMP_LINE:0:COMP_POINT}"
    local -a cands
    local code=0
    mapfile -t cands < <("${_tavo_cli_args[0]}" __complete "${_tavo_cli_args[@]:1}" 2>/dev/null; echo "$?")
    code=${cands[-1]}
    unset 'cands[-1]'
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]}
    case $code in
        3) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
        4) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
    esac
    local c r
    for c in "${cands[@]}"; do
        case $_tavo_cli_quote in
            "'")
                r=${c#"$_tavo_cli_head"}
                r=${r//\'/\'\\\'\'}
                ;;
            '"')
                r=${c#"$_tavo_cli_head"}
                r=${r//\\/\\\\}
                r=${r//\"/\\\"}
                r=${r//\$/\\\$}
                r=${r//\`/\\\`}
                ;;
            *)
                printf -v r '%q' "$c"
                [[ -n $_tavo_cli_lead ]] && r=${r#"$_tavo_cli_lead"}
                ;;
        esac
        COMPREPLY+=("$r")
    done
    # A flag that ends in "=" takes its value next, without a space.
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then compopt -o nospace 2>/dev/null; fi
    return 0
}

complete -F _tavo_cli tavo-cli
