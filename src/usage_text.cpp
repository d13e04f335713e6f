// The usage text, stored with the default brand words; usage() substitutes the build's own.
#include "usage.h"

namespace tavo {

// The raw literal keeps quotes, backslashes and line breaks exactly as typed, and only the
// sequence )USAGE" ends it, so a parenthesis or a quoted "tags on|off" needs no escape. The text
// starts right after the opening parenthesis, so a break there would print a blank first line; the
// closing delimiter sits on its own line to give the final newline usage.h promises. That header
// must stay included: its extern declaration gives this const pointer external linkage, and
// without it the name would be local to this unit and other users would fail to link. Adding or
// removing a line changes the count of 51 stated there.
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
           [--no-proxy] [--stack gvisor|system] [--allow-lan]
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
  (--dns-server IP|IP:port|tls://…|https://…, repeatable) | dnsmasq (upstream = 127.0.0.1:53);
  --no-dns-hijack keeps TUN from hijacking LAN DNS. The core DNS listener is always 127.0.0.1:1053.

Environment: TAVO_API_BASE, TAVO_SEG_PASSPORT, TAVO_SEG_USER, TAVO_UPDATE_URL (version manifest)
Exit codes:  0 ok, 1 error, 2 not logged in, 3 login needs a verification code (login --code)
)USAGE";

}  // namespace tavo
