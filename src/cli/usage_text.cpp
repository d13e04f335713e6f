// The usage text, stored with the default brand words; usage() substitutes the build's own.
#include "usage.h"

namespace tavo {

const char* const kUsageTemplate = R"USAGE(tavo-cli - Tavo command-line client (Linux desktop / OpenWrt)

Usage: tavo-cli [global flags] <command> [command flags]

Commands:
  login    [--email E] [--password-stdin]      Sign in, fetch subscription URL, open the gate
                                               (asks for the 2FA / new-device email code in a terminal)
           --code C | --code-stdin | --resend | --cancel
                                               Finish / resend / discard a login that stopped at the
                                               verification code (non-interactive, exit code 3)
  logout                                       Stop the core and remove saved credentials
  up       [--mode rule|global|direct] [--tun] [--transparent] [--node NAME|auto]
           [--no-proxy] [--stack gvisor|system] [--allow-lan [--lan-allow CIDR]...] [--no-ipv6]
           [--dns-mode auto|custom|dnsmasq] [--dns-server S]... [--dns-hijack|--no-dns-hijack]
                                               Download subscription, start mihomo in background
  down                                         Stop the daemon / core gracefully, restore system proxy
  daemon   [same flags as up]                  Like up, but stays in foreground (procd / systemd)
  status   [--json]                            running / mode / node / traffic / dns / data dir
  mode     [rule|global|direct]                Show or switch proxy mode (live if running)
  node     [list | NAME | auto]                List or select node (auto = Fallback group)
  node     test [--group G] [--json]           Latency test (running: via core; stopped: TCP handshake, no proxy needed)
  refresh                                      Re-download subscription (hot-reload if running)
  tags     [on|off]                            Show operator tags in node names (local rename, hot-reload if running)
  rule     list [--json]                       Custom rules (front = before subscription rules)
           add --type T --payload P --target G [--back]
           remove INDEX | clear                 (stored in custom_rules.json; hot-reload if running)
  landing  list [--json]                       Own landing nodes (proxy chain: relay -> landing)
           add --name N [--relay R] [--position P [--after NODE]] --yaml-file F | --yaml-stdin
           set --name N [--relay R] [--position P [--after NODE]] | remove --name N
                                               (YAML = one mihomo proxy; stored encrypted in landing.enc)
                                               position in node lists: end (default) | top (main list only) |
                                               after = right after subscription node NODE (in every group that has it)
  group    list [--json]                       All proxy groups with current selection
           set --group G --node N              Select an entry in a select group (live only)
  conns    [--json] [--limit N] [--close ID|all]
                                               Live connections (running only): count, traffic, host / rule / chain
  update   [--json]                            Check for a newer tavo-cli (prints download URL; never auto-installs)
  version                                      Print version and User-Agent

Global flags:
  --data-dir DIR   data directory (default: /etc/tavo as root, else ~/.config/tavo; env TAVO_DATA_DIR)
  --core PATH      mihomo binary (env TAVO_CORE; also searched: data dir, next to tavo-cli, /usr/bin, PATH)
  --json           JSON output (status, login, node / rule / landing / group list)
  --tags           show operator tags in node names (persisted; --no-tags clears; same as "tags on|off")

DNS flags (up / daemon; persisted like --mode): --dns-mode auto (keep subscription DNS) | custom
  (--dns-server IP|IP:port|tls://…|https://…, repeatable) | dnsmasq (the core asks dnsmasq on
  127.0.0.1:53, which must not forward to 127.0.0.1#1053); --no-dns-hijack: TUN only. Core DNS: 127.0.0.1:1053.

Environment: TAVO_API_BASE, TAVO_SEG_PASSPORT, TAVO_SEG_USER, TAVO_UPDATE_URL (version manifest)
Exit codes:  0 ok, 1 error, 2 not logged in, 3 login needs a verification code (login --code)
)USAGE";

}  // namespace tavo

namespace tavo {

// The text of `help COMMAND` before the flag listing, stored with the default brand words
// like the usage text: a one-line description, the command lines, and the sub-words with
// one line each.
constexpr CommandHelp kCommandHelp[] = {
    {"login", true, R"(tavo-cli login - sign in, fetch the subscription URL and open the gate

Usage:
  tavo-cli login [--email E] [--password-stdin]
  tavo-cli login --code C | --code-stdin | --resend | --cancel

Without a terminal give --email and pipe the password with --password-stdin. When the
service asks for a two-step or new-device e-mail code, a terminal prompts for it; otherwise
login ends with exit code 3 and a later `tavo-cli login --code C` finishes it.
)"},
    {"logout", true, R"(tavo-cli logout - stop the core and remove the saved credentials

Usage:
  tavo-cli logout
)"},
    {"up", true, R"(tavo-cli up - download the subscription and start mihomo in the background

Usage:
  tavo-cli up [--mode rule|global|direct] [--tun] [--transparent] [--node NAME|auto]
              [--no-proxy] [--stack gvisor|system] [--allow-lan [--lan-allow CIDR]...] [--no-ipv6]
              [--dns-mode auto|custom|dnsmasq] [--dns-server S]... [--dns-hijack|--no-dns-hijack]

Mode, node, DNS and the other start settings are remembered for the next start.
--allow-lan admits loopback, 10/8, 172.16/12, 192.168/16, fc00::/7, fe80::/10 and the
prefixes of the machine's LAN interfaces; --lan-allow adds more. --tun and --transparent
capture IPv6 too unless --no-ipv6. A TUN core that died leaves firewall and routing state
behind; down, the next up, the daemon's exit and logout remove it.
)"},
    {"down", true, R"(tavo-cli down - stop the daemon or the core, restore the system proxy

Usage:
  tavo-cli down
)"},
    {"daemon", true, R"(tavo-cli daemon - like up, but stays in the foreground (procd, systemd)

Usage:
  tavo-cli daemon [same flags as up] [--refresh-interval DURATION]

Stops the core and restores the system proxy on SIGINT or SIGTERM. SIGHUP downloads the
subscription again and hot-reloads the core; so does the schedule of --refresh-interval
(default 12h, 0 turns it off). A refresh that fails keeps the running core.
)"},
    {"status", true, R"(tavo-cli status - running state, mode, node, traffic, DNS, data directory

Usage:
  tavo-cli status [--json]
)"},
    {"mode", true, R"(tavo-cli mode - show or switch the proxy mode (live if running)

Usage:
  tavo-cli mode [rule|global|direct]

Sub-words:
  (none)   print the current mode
  rule     route by the subscription's and your own rules
  global   send everything through the selected node
  direct   send everything directly
)"},
    {"node", true, R"(tavo-cli node - list or select nodes; node test measures latency

Usage:
  tavo-cli node [list | NAME | auto]
  tavo-cli node test [--group G] [--json]

Sub-words:
  list     the main group's nodes with the current one (the default)
  NAME     select a node by name or by its number in the list
  auto     let the Fallback group choose
  test     latency of a group's nodes (via the core, or a TCP handshake when stopped)
)"},
    {"refresh", true, R"(tavo-cli refresh - download the subscription again (hot reload when running)

Usage:
  tavo-cli refresh
)"},
    {"tags", true, R"(tavo-cli tags - show operator tags in node names

Usage:
  tavo-cli tags [on|off]

Sub-words:
  (none)   print the setting
  on       keep the operator tags in node names
  off      strip them (hot reload when running)
)"},
    {"rule", true, R"(tavo-cli rule - custom routing rules, kept in front of or behind the subscription's

Usage:
  tavo-cli rule list [--json]
  tavo-cli rule add --type T --payload P --target G [--back]
  tavo-cli rule remove INDEX
  tavo-cli rule clear

Sub-words:
  list     the custom rules with their numbers (the default)
  add      add a rule (in front of the subscription rules; --back: behind them)
  remove   remove the rule with that number
  clear    remove every custom rule
)"},
    {"landing", true, R"(tavo-cli landing - your own landing nodes behind a subscription relay

Usage:
  tavo-cli landing list [--json]
  tavo-cli landing add --name N [--relay R] [--position P [--after NODE]] --yaml-file F | --yaml-stdin
  tavo-cli landing set --name N [--relay R] [--position P [--after NODE]]
  tavo-cli landing remove --name N

Sub-words:
  list     the landing nodes (the default)
  add      add one mihomo proxy as a landing node (stored encrypted)
  set      change a landing node's relay or position
  remove   remove a landing node
)"},
    {"group", true, R"(tavo-cli group - proxy groups and their selection

Usage:
  tavo-cli group list [--json]
  tavo-cli group set --group G --node N

Sub-words:
  list     every proxy group with its current selection (the default)
  set      select an entry in a select group (live only, except the main group)
)"},
    {"conns", true, R"(tavo-cli conns - live connections (running only)

Usage:
  tavo-cli conns [--json] [--limit N] [--close ID|all]
)"},
    {"update", true, R"(tavo-cli update - check for a newer tavo-cli (never installs by itself)

Usage:
  tavo-cli update [--json]
)"},
    {"version", false, R"(tavo-cli version - print the version and User-Agent

Usage:
  tavo-cli version
)"},
    {"completion", true, R"(tavo-cli completion - print the shell completion script

Usage:
  tavo-cli completion bash|zsh|fish

Sub-words:
  bash     source it, or install it as share/bash-completion/completions/tavo-cli
  zsh      install it as _tavo-cli in a directory of $fpath
  fish     install it as ~/.config/fish/completions/tavo-cli.fish
)"},
    {"help", false, R"(tavo-cli help - print the usage, or one command's help

Usage:
  tavo-cli help [COMMAND]
)"},
};

const CommandHelp* findCommandHelp(std::string_view name) {
  for (const auto& h : kCommandHelp) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

}  // namespace tavo
