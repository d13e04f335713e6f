# fish completion for tavo-cli. Installed as share/fish/vendor_completions.d/tavo-cli.fish;
# `tavo-cli completion fish` prints the same script.

# Node names ("nodes" of `node list --json`) or group names ("name" members of
# `group list --json`) of the cached profile, one a line, JSON escapes undone. The global
# flags that pick the data directory are passed on.
function __tavo_cli_names
    set -l tokens (commandline -opc)
    command -q $tokens[1]; or return
    set -l pass
    set -l i 2
    while test $i -le (count $tokens)
        switch $tokens[$i]
            case --data-dir -data-dir --core -core
                set pass $pass $tokens[$i]
                set i (math $i + 1)
                test $i -le (count $tokens); and set pass $pass $tokens[$i]
            case '--data-dir=*' '-data-dir=*' '--core=*' '-core=*'
                set pass $pass $tokens[$i]
        end
        set i (math $i + 1)
    end
    set -l what node
    test "$argv[1]" = groups; and set what group
    $tokens[1] $pass $what list --json 2>/dev/null | awk -v want=$argv[1] '
        function unq(s,   out, i, c, h) {
            out = ""
            while ((i = index(s, "\\\\")) > 0) {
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
end

# True when the command word is one of the arguments and no sub-word follows it yet.
function __tavo_cli_needs_sub
    set -l tokens (commandline -opc)
    set -l seen 0
    for t in $tokens[2..-1]
        if test $seen = 1
            string match -q -- '-*' $t; or return 1
        else if contains -- $t $argv
            set seen 1
        end
    end
    test $seen = 1
end

set -l commands login logout up down daemon status mode node refresh tags rule landing group conns update version help completion

complete -c tavo-cli -f
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a login -d 'sign in (asks for a verification code when needed)'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a logout -d 'stop the core and remove the saved credentials'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a up -d 'download the subscription and start mihomo'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a down -d 'stop the daemon or core, restore the system proxy'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a daemon -d 'like up, but stays in the foreground'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a status -d 'running state, mode, node, traffic, DNS'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a mode -d 'show or switch the proxy mode'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a node -d 'list or select nodes; node test'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a refresh -d 'download the subscription again'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a tags -d 'show operator tags in node names'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a rule -d 'custom routing rules'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a landing -d 'your own landing nodes'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a group -d 'proxy groups and their selection'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a conns -d 'live connections'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a update -d 'check for a newer version'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a version -d 'print the version and User-Agent'
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a help -d "print the usage or a command's help"
complete -c tavo-cli -n "not __fish_seen_subcommand_from $commands" -a completion -d 'print a shell completion script'

# Global flags, accepted before or after the command word.
complete -c tavo-cli -l data-dir -x -a '(__fish_complete_directories)' -d 'data directory'
complete -c tavo-cli -l core -r -F -d 'mihomo binary path'
complete -c tavo-cli -l json -d 'JSON output'
complete -c tavo-cli -l tags -d 'request operator tags in node names (persisted)'
complete -c tavo-cli -l no-tags -d 'clear the persisted --tags setting'
complete -c tavo-cli -s h -l help -d 'help'

# Sub-words.
complete -c tavo-cli -n '__tavo_cli_needs_sub mode' -a 'rule global direct'
complete -c tavo-cli -n '__tavo_cli_needs_sub node' -a 'list test auto'
complete -c tavo-cli -n '__tavo_cli_needs_sub node' -a '(__tavo_cli_names nodes)'
complete -c tavo-cli -n '__tavo_cli_needs_sub tags' -a 'on off'
complete -c tavo-cli -n '__tavo_cli_needs_sub rule' -a 'list add remove clear'
complete -c tavo-cli -n '__tavo_cli_needs_sub landing' -a 'list add set remove'
complete -c tavo-cli -n '__tavo_cli_needs_sub group' -a 'list set'
complete -c tavo-cli -n '__tavo_cli_needs_sub completion' -a 'bash zsh fish'
complete -c tavo-cli -n '__tavo_cli_needs_sub help' -a "$commands"

# Command flags.
complete -c tavo-cli -n '__fish_seen_subcommand_from login' -l email -x -d 'account email'
complete -c tavo-cli -n '__fish_seen_subcommand_from login' -l password-stdin -d 'read the password from stdin'
complete -c tavo-cli -n '__fish_seen_subcommand_from login' -l code -x -d 'verification code of a pending login'
complete -c tavo-cli -n '__fish_seen_subcommand_from login' -l code-stdin -d 'read the code from stdin'
complete -c tavo-cli -n '__fish_seen_subcommand_from login' -l resend -d 'send the e-mail code again'
complete -c tavo-cli -n '__fish_seen_subcommand_from login' -l cancel -d 'discard a pending login'

set -l run 'up daemon'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l mode -x -a 'rule global direct' -d 'proxy mode'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l tun -d 'TUN mode (needs root)'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l transparent -d 'router transparent proxy (needs root)'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l tproxy-port -x -d 'TPROXY port'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l real-ip-dns -d 'real-IP DNS'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l redir-listen -x -d 'redirect listener address'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l redir-port -x -d 'redirect port'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l node -x -a '(__tavo_cli_names nodes)' -d 'node after start'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l no-proxy -d 'do not touch the system proxy'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l stack -x -a 'gvisor system' -d 'TUN stack'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l allow-lan -d 'allow LAN clients'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l lan-allow -x -d 'also admit this address or prefix'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l no-ipv6 -d 'leave IPv6 outside TUN'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l dns-mode -x -a 'auto custom dnsmasq' -d 'DNS upstream mode'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l dns-server -x -d 'custom DNS server (repeatable)'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l dns-hijack -d 'hijack LAN DNS in TUN mode'
complete -c tavo-cli -n "__fish_seen_subcommand_from $run" -l no-dns-hijack -d 'do not hijack DNS in TUN mode'

complete -c tavo-cli -n '__fish_seen_subcommand_from node' -l group -x -a '(__tavo_cli_names groups)' -d 'group to test'

complete -c tavo-cli -n '__fish_seen_subcommand_from rule' -l type -x -a 'DOMAIN DOMAIN-SUFFIX DOMAIN-KEYWORD DOMAIN-REGEX IP-CIDR IP-CIDR6 GEOIP GEOSITE SRC-IP-CIDR DST-PORT SRC-PORT PROCESS-NAME' -d 'rule type'
complete -c tavo-cli -n '__fish_seen_subcommand_from rule' -l payload -x -d 'rule payload'
complete -c tavo-cli -n '__fish_seen_subcommand_from rule' -l target -x -a 'DIRECT REJECT (__tavo_cli_names groups)' -d 'outbound'
complete -c tavo-cli -n '__fish_seen_subcommand_from rule' -l back -d 'behind the subscription rules'

complete -c tavo-cli -n '__fish_seen_subcommand_from landing' -l name -x -d 'landing node name'
complete -c tavo-cli -n '__fish_seen_subcommand_from landing' -l relay -x -a '(__tavo_cli_names nodes)' -d 'relay node'
complete -c tavo-cli -n '__fish_seen_subcommand_from landing' -l position -x -a 'end top after' -d 'position in node lists'
complete -c tavo-cli -n '__fish_seen_subcommand_from landing' -l after -x -a '(__tavo_cli_names nodes)' -d 'node to follow'
complete -c tavo-cli -n '__fish_seen_subcommand_from landing' -l yaml-file -r -F -d 'file with one mihomo proxy'
complete -c tavo-cli -n '__fish_seen_subcommand_from landing' -l yaml-stdin -d 'read the proxy YAML from stdin'

complete -c tavo-cli -n '__fish_seen_subcommand_from group' -l group -x -a '(__tavo_cli_names groups)' -d 'proxy group'
complete -c tavo-cli -n '__fish_seen_subcommand_from group' -l node -x -a '(__tavo_cli_names nodes)' -d 'entry to select'

complete -c tavo-cli -n '__fish_seen_subcommand_from conns' -l limit -x -d 'max connections listed'
complete -c tavo-cli -n '__fish_seen_subcommand_from conns' -l close -x -a all -d 'close a connection by id, or all'
