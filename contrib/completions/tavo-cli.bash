# bash completion for tavo-cli                                  -*- shell-script -*-
# Installed as share/bash-completion/completions/tavo-cli; `tavo-cli completion bash`
# prints the same script. Needs nothing beyond bash itself.

# The names a --json listing holds: node names ("nodes" of `node list --json`) or group
# names ("name" members of `group list --json`), one a line, JSON escapes undone.
_tavo_cli_json_names() {
    awk -v want="$1" '
        function unq(s,   out, i, c, h) {
            out = ""
            while ((i = index(s, "\\")) > 0) {
                out = out substr(s, 1, i - 1)
                c = substr(s, i + 1, 1)
                if (c == "u") {
                    h = substr(s, i + 2, 4)
                    if (h == "0026") out = out "&"
                    else if (h == "003c") out = out "<"
                    else if (h == "003e") out = out ">"
                    s = substr(s, i + 6)
                } else {
                    if (c == "n") c = "\n"; else if (c == "t") c = "\t"
                    out = out c
                    s = substr(s, i + 2)
                }
            }
            return out s
        }
        want == "nodes" && /^  "nodes": \[$/ { inside = 1; next }
        inside && /^  \]/ { inside = 0 }
        inside { s = $0; sub(/^ *"/, "", s); sub(/",?$/, "", s); print unq(s) }
        want == "groups" && /^      "name": "/ { s = $0; sub(/^      "name": "/, "", s); sub(/",?$/, "", s); print unq(s) }
    '
}

_tavo_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="login logout up down daemon status mode node refresh tags rule landing group conns update version help completion"
    local globals="--data-dir --core --json --tags --no-tags --help"
    local run_flags="--mode --tun --transparent --tproxy-port --real-ip-dns --redir-listen --redir-port --node --no-proxy --stack --allow-lan --lan-allow --no-ipv6 --dns-mode --dns-server --dns-hijack --no-dns-hijack"

    # The command word, its sub-word, and the global flags that pick the data directory.
    local cmd= sub= i w
    local -a pass=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            --data-dir | -data-dir | --core | -core)
                pass+=("$w" "${COMP_WORDS[i + 1]}")
                ((i++))
                continue
                ;;
            --data-dir=* | -data-dir=* | --core=* | -core=*) pass+=("$w"); continue ;;
            -*)
                case $w in
                    --email | --code | --group | --node | --type | --payload | --target | --name | --relay | \
                        --position | --after | --yaml-file | --close | --limit | --mode | --stack | --dns-mode | \
                        --dns-server | --tproxy-port | --redir-listen | --redir-port) ((i++)) ;;
                esac
                continue
                ;;
        esac
        if [[ -z $cmd ]]; then cmd=$w; elif [[ -z $sub ]]; then sub=$w; fi
    done

    # Names from the cached profile (or the running core), matched by prefix without any
    # shell expansion of the names themselves.
    _tavo_cli_names() {
        local kind=$1 line
        local -a names=()
        if [[ $kind == nodes ]]; then
            mapfile -t names < <("${COMP_WORDS[0]}" "${pass[@]}" node list --json 2>/dev/null | _tavo_cli_json_names nodes)
        else
            mapfile -t names < <("${COMP_WORDS[0]}" "${pass[@]}" group list --json 2>/dev/null | _tavo_cli_json_names groups)
        fi
        for line in "${names[@]}"; do
            [[ $line == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$line")")
        done
    }
    _tavo_cli_words() { mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur"); }

    COMPREPLY=()
    case $prev in
        --data-dir | -data-dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
        --core | -core | --yaml-file | -yaml-file) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
        --mode | -mode) _tavo_cli_words "rule global direct"; return ;;
        --stack | -stack) _tavo_cli_words "gvisor system"; return ;;
        --dns-mode | -dns-mode) _tavo_cli_words "auto custom dnsmasq"; return ;;
        --position | -position) _tavo_cli_words "end top after"; return ;;
        --type | -type)
            _tavo_cli_words "DOMAIN DOMAIN-SUFFIX DOMAIN-KEYWORD DOMAIN-REGEX IP-CIDR IP-CIDR6 GEOIP GEOSITE SRC-IP-CIDR DST-PORT SRC-PORT PROCESS-NAME"
            return
            ;;
        --close | -close) _tavo_cli_words "all"; return ;;
        --node | -node | --relay | -relay | --after | -after) _tavo_cli_names nodes; return ;;
        --group | -group) _tavo_cli_names groups; return ;;
        --target | -target)
            _tavo_cli_words "DIRECT REJECT"
            _tavo_cli_names groups
            return
            ;;
        --email | -email | --code | -code | --payload | -payload | --name | -name | --limit | -limit | \
            --dns-server | -dns-server | --tproxy-port | -tproxy-port | --redir-listen | -redir-listen | \
            --redir-port | -redir-port)
            return
            ;;
    esac

    if [[ -z $cmd ]]; then
        if [[ $cur == -* ]]; then _tavo_cli_words "$globals"; else _tavo_cli_words "$commands"; fi
        return
    fi

    local flags=$globals subs=
    case $cmd in
        login) flags+=" --email --password-stdin --code --code-stdin --resend --cancel" ;;
        up | daemon) flags+=" $run_flags" ;;
        mode) subs="rule global direct" ;;
        node) flags+=" --group"; subs="list test auto" ;;
        tags) subs="on off" ;;
        rule) flags+=" --type --payload --target --back"; subs="list add remove clear" ;;
        landing) flags+=" --name --relay --position --after --yaml-file --yaml-stdin"; subs="list add set remove" ;;
        group) flags+=" --group --node"; subs="list set" ;;
        conns) flags+=" --limit --close" ;;
        completion) subs="bash zsh fish" ;;
        help) subs=$commands ;;
    esac
    if [[ $cur == -* ]]; then
        _tavo_cli_words "$flags"
    elif [[ -z $sub && -n $subs ]]; then
        _tavo_cli_words "$subs"
        [[ $cmd == node ]] && _tavo_cli_names nodes
    fi
    return 0
}

complete -F _tavo_cli tavo-cli
