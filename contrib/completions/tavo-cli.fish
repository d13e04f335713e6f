# fish completion for tavo-cli. Installed as share/fish/vendor_completions.d/tavo-cli.fish;
# `tavo-cli completion fish` prints the same script. The candidates come from
# `tavo-cli __complete WORD...` (the words unquoted, the last one under completion), one a
# line; its exit code 3 asks for file names, 4 for directory names.
function __tavo_cli_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct | string unescape)
    set -l cands ($tokens[1] __complete $tokens[2..-1] "$cur" 2>/dev/null)
    switch $status
        case 3
            __fish_complete_path "$cur"
        case 4
            __fish_complete_directories "$cur"
        case '*'
            printf '%s\n' $cands
    end
end

complete -c tavo-cli -f -a '(__tavo_cli_complete)'
