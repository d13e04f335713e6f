// The usage text, stored with the default brand words; usageText() substitutes the build's own.
// The list of commands comes from the command table.
#include "commands.h"
#include "usage.h"

namespace tavo {

namespace {

constexpr std::string_view kUsageHead = R"USAGE(tavo-cli - Tavo command-line client (Linux desktop / OpenWrt)

Usage: tavo-cli [global flags] <command> [command flags]

Commands:
)USAGE";

constexpr std::string_view kUsageTail = R"USAGE(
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

}  // namespace

std::string usageTemplate() {
  return std::string(kUsageHead) + usageCommandList() + std::string(kUsageTail);
}

}  // namespace tavo
