// The one table of the program's commands: dispatch, the usage text's list, `help COMMAND`,
// the flag listings' --json line, the opening of each handler (store, run lock) and the
// shell completion all read it. The man page's list of commands is checked against it.
#include "commands.h"

namespace tavo {
namespace {

// ---- How many positional words a command reads --------------------------------------------

std::size_t none(const flags::FlagSet&) {
  return 0;
}
std::size_t one(const flags::FlagSet&) {
  return 1;
}
// A sub-word and, for `rule remove`, its index.
std::size_t ruleWords(const flags::FlagSet& fs) {
  const auto& w = fs.args();
  if (w.empty()) return 0;
  return canonicalSub(w.front()) == "remove" ? 2 : 1;
}
// `node NAME` reads every word (a name may be typed unquoted); list and test read one.
std::size_t nodeWords(const flags::FlagSet& fs) {
  const auto& w = fs.args();
  if (w.empty() || w.front() == "list" || w.front() == "ls" || w.front() == "test") return 1;
  return w.size();
}
// `landing remove My Node` names the node by its words when --name is not given.
std::size_t landingWords(const flags::FlagSet& fs) {
  const auto& w = fs.args();
  if (w.empty()) return 0;
  return canonicalSub(w.front()) == "remove" && !fs.isSet("name") ? w.size() : 1;
}

// ---- Which words of a command change stored settings (and so take the run lock) -----------

bool firstIn(const std::vector<std::string>& w, std::initializer_list<std::string_view> subs) {
  if (w.empty()) return false;
  for (const std::string_view s : subs) {
    if (w.front() == s) return true;
  }
  return false;
}
// `mode rule`, `tags on`: any word is a switch.
bool anyWord(const std::vector<std::string>& w) {
  return !w.empty();
}
// `node NAME` and `node auto` select; listing and testing only read.
bool nodeSelects(const std::vector<std::string>& w) {
  return !w.empty() && !firstIn(w, {"list", "ls", "test"});
}
bool ruleChanges(const std::vector<std::string>& w) {
  return firstIn(w, {"add", "remove", "rm", "del", "clear"});
}
bool landingChanges(const std::vector<std::string>& w) {
  return firstIn(w, {"add", "set", "remove", "rm", "del"});
}
bool groupChanges(const std::vector<std::string>& w) {
  return firstIn(w, {"set"});
}

// ---- Flags ----------------------------------------------------------------------------------

constexpr FlagInfo kGlobalFlags[] = {
    {"data-dir", Values::Dirs, ""}, {"core", Values::Files, ""},   {"json", Values::None, ""},
    {"tags", Values::None, ""},     {"no-tags", Values::None, ""},
};

// The start flags of up and daemon.
#define TAVO_RUN_FLAGS                                                                                      \
  {"allow-lan", Values::None, ""}, {"dns-hijack", Values::None, ""}, {"dns-mode", Values::DNSModes, ""},    \
      {"dns-server", Values::Free, ""}, {"lan-allow", Values::Free, ""}, {"mode", Values::Modes, ""},       \
      {"no-dns-hijack", Values::None, ""}, {"no-ipv6", Values::None, ""}, {"no-proxy", Values::None, ""},   \
      {"node", Values::Options, ""}, {"real-ip-dns", Values::None, ""}, {"redir-listen", Values::Free, ""}, \
      {"redir-port", Values::Free, ""}, {"stack", Values::Stacks, ""}, {"tproxy-port", Values::Free, ""},   \
      {"transparent", Values::None, ""}, {                                                                  \
    "tun", Values::None, ""                                                                                 \
  }
constexpr FlagInfo kUpFlags[] = {TAVO_RUN_FLAGS};
constexpr FlagInfo kDaemonFlags[] = {TAVO_RUN_FLAGS, {"refresh-interval", Values::Free, ""}};
#undef TAVO_RUN_FLAGS
constexpr FlagInfo kLoginFlags[] = {
    {"email", Values::Free, ""},      {"password-stdin", Values::None, ""}, {"code", Values::Free, ""},
    {"code-stdin", Values::None, ""}, {"resend", Values::None, ""},         {"cancel", Values::None, ""},
};
constexpr FlagInfo kNodeFlags[] = {{"group", Values::Groups, "test"}};
constexpr FlagInfo kRuleFlags[] = {
    {"type", Values::RuleTypes, "add"},
    {"payload", Values::Free, "add"},
    {"target", Values::Targets, "add"},
    {"back", Values::None, "add"},
};
constexpr FlagInfo kLandingFlags[] = {
    {"name", Values::Free, "add"},       {"name", Values::Landing, "set remove"},
    {"relay", Values::Nodes, "add set"}, {"position", Values::Positions, "add set"},
    {"after", Values::Nodes, "add set"}, {"yaml-file", Values::Files, "add"},
    {"yaml-stdin", Values::None, "add"},
};
constexpr FlagInfo kGroupFlags[] = {{"group", Values::Groups, "set"}, {"node", Values::Entries, "set"}};
constexpr FlagInfo kConnsFlags[] = {{"limit", Values::Free, ""}, {"close", Values::Close, ""}};

// ---- The commands ---------------------------------------------------------------------------

// Laid out by hand: a row of the usage text stays one line here.
// clang-format off
constexpr Command kCommands[] = {
    {
        .name = "login",
        .handler = &app::cmdLogin,
        .summary = "sign in, fetch the subscription URL and open the gate",
        .synopsis = "login [--email E] [--password-stdin] [--json]\n"
                    "login --code C | --code-stdin | --resend | --cancel [--json]\n",
        .help = "Without a terminal give --email and pipe the password with --password-stdin. When the\n"
                "service asks for a two-step or new-device e-mail code, a terminal prompts for it; otherwise\n"
                "login ends with exit code 3 and a later `tavo-cli login --code C` finishes it.\n",
        .usage = "login [--email E] [--password-stdin]\tSign in, fetch subscription URL, open the gate\n"
                 "\t(asks for the 2FA / new-device email code in a terminal)\n"
                 "--code C | --code-stdin | --resend | --cancel\tFinish / resend / discard a login that stopped at the\n"
                 "\tverification code (non-interactive, exit code 3)\n",
        // The lock is taken from saving on, once the service has answered.
        .needs = Needs::Store,
        .json = true,
        .takes = none,
        .flags = kLoginFlags,
    },
    {
        .name = "logout",
        .handler = &app::cmdLogout,
        .summary = "stop the core and remove the saved credentials",
        .synopsis = "logout\n",
        .usage = "logout\tStop the core and remove saved credentials\n",
        .needs = Needs::StoreAndLock,
        .takes = none,
    },
    {
        .name = "up",
        .handler = &app::cmdUp,
        .summary = "download the subscription and start mihomo in the background",
        .synopsis = "up [--mode rule|global|direct] [--tun] [--transparent] [--node NAME|auto]\n"
                    " [--no-proxy] [--stack gvisor|system] [--allow-lan [--lan-allow CIDR]...] [--no-ipv6]\n"
                    " [--dns-mode auto|custom|dnsmasq] [--dns-server S]... [--dns-hijack|--no-dns-hijack]\n",
        .help = "Mode, node, DNS and the other start settings are remembered for the next start.\n"
                "--allow-lan admits loopback, 10/8, 172.16/12, 192.168/16, fc00::/7, fe80::/10 and the\n"
                "prefixes of the machine's LAN interfaces; --lan-allow adds more. --tun and --transparent\n"
                "capture IPv6 too unless --no-ipv6. A TUN core that died leaves firewall and routing state\n"
                "behind; down, the next up, the daemon's exit and logout remove it.\n",
        .usage = "up [--mode rule|global|direct] [--tun] [--transparent] [--node NAME|auto]\n"
                 "[--no-proxy] [--stack gvisor|system] [--allow-lan [--lan-allow CIDR]...] [--no-ipv6]\n"
                 "[--dns-mode auto|custom|dnsmasq] [--dns-server S]... [--dns-hijack|--no-dns-hijack]\n"
                 "\tDownload subscription, start mihomo in background\n",
        .needs = Needs::StoreAndLock,
        .takes = none,
        .flags = kUpFlags,
    },
    {
        .name = "down",
        .handler = &app::cmdDown,
        .summary = "stop the daemon or the core, restore the system proxy",
        .synopsis = "down\n",
        .usage = "down\tStop the daemon / core gracefully, restore system proxy\n",
        .needs = Needs::StoreAndLock,
        .takes = none,
    },
    {
        .name = "daemon",
        .handler = &app::cmdDaemon,
        .summary = "like up, but stays in the foreground (procd, systemd)",
        .synopsis = "daemon [same flags as up] [--refresh-interval DURATION]\n",
        .help = "Stops the core and restores the system proxy on SIGINT or SIGTERM. SIGHUP downloads the\n"
                "subscription again and hot-reloads the core; so does the schedule of --refresh-interval\n"
                "(default 12h, 0 turns it off). A refresh that fails keeps the running core.\n",
        .usage = "daemon [same flags as up]\tLike up, but stays in foreground (procd / systemd)\n",
        // It checks its flags before it opens the store, and locks once its signals are queued.
        .needs = Needs::Flags,
        .takes = none,
        .flags = kDaemonFlags,
    },
    {
        .name = "status",
        .handler = &app::cmdStatus,
        .summary = "running state, mode, node, traffic, DNS, data directory",
        .synopsis = "status [--json]\n",
        .usage = "status [--json]\trunning / mode / node / traffic / dns / data dir\n",
        .needs = Needs::Store,
        .json = true,
        .takes = none,
    },
    {
        .name = "mode",
        .handler = &app::cmdMode,
        .summary = "show or switch the proxy mode (live if running)",
        .synopsis = "mode [rule|global|direct]\n",
        .help = "Sub-words:\n"
                "  (none)   print the current mode\n"
                "  rule     route by the subscription's and your own rules\n"
                "  global   send everything through the selected node\n"
                "  direct   send everything directly\n",
        .usage = "mode [rule|global|direct]\tShow or switch proxy mode (live if running)\n",
        .needs = Needs::StoreAndLock,
        .locks = anyWord,
        .takes = one,
        .subs = "rule global direct",
    },
    {
        .name = "node",
        .handler = &app::cmdNode,
        .summary = "list or select nodes; node test measures latency",
        .synopsis = "node [list | NAME | auto] [--json]\n"
                    "node test [--group G] [--json]\n",
        .help = "Sub-words:\n"
                "  list     the main group's nodes with the current one (the default)\n"
                "  NAME     select a node by name or by its number in the list\n"
                "  auto     let the Fallback group choose\n"
                "  test     latency of a group's nodes (via the core, or a TCP handshake when stopped)\n",
        .usage = "node [list | NAME | auto]\tList or select node (auto = Fallback group)\n"
                 "node test [--group G] [--json]\tLatency test (running: via core; stopped: TCP handshake, no proxy needed)\n",
        .needs = Needs::StoreAndLock,
        .locks = nodeSelects,
        .json = true,
        .jsonSubs = "list test",
        .takes = nodeWords,
        .subs = "list test auto",
        .flags = kNodeFlags,
        .first = Values::Options,
    },
    {
        .name = "refresh",
        .handler = &app::cmdRefresh,
        .summary = "download the subscription again (hot reload when running)",
        .synopsis = "refresh\n",
        .usage = "refresh\tRe-download subscription (hot-reload if running)\n",
        .needs = Needs::StoreAndLock,
        .takes = none,
    },
    {
        .name = "tags",
        .handler = &app::cmdTags,
        .summary = "show operator tags in node names",
        .synopsis = "tags [on|off]\n",
        .help = "Sub-words:\n"
                "  (none)   print the setting\n"
                "  on       keep the operator tags in node names\n"
                "  off      strip them (hot reload when running)\n",
        .usage = "tags [on|off]\tShow operator tags in node names (local rename, hot-reload if running)\n",
        .needs = Needs::StoreAndLock,
        .locks = anyWord,
        .takes = one,
        .subs = "on off",
    },
    {
        .name = "rule",
        .handler = &app::cmdRule,
        .summary = "custom routing rules, kept in front of or behind the subscription's",
        .synopsis = "rule list [--json]\n"
                    "rule add --type T --payload P --target G [--back]\n"
                    "rule remove INDEX\n"
                    "rule clear\n",
        .help = "Sub-words:\n"
                "  list     the custom rules with their numbers (the default)\n"
                "  add      add a rule (in front of the subscription rules; --back: behind them)\n"
                "  remove   remove the rule with that number\n"
                "  clear    remove every custom rule\n",
        // The last row's description stands one column further in, as a remark in brackets.
        .usage = "rule list [--json]\tCustom rules (front = before subscription rules)\n"
                 "add --type T --payload P --target G [--back]\n"
                 "remove INDEX | clear\t (stored in custom_rules.json; hot-reload if running)\n",
        .needs = Needs::StoreAndLock,
        .locks = ruleChanges,
        .json = true,
        .jsonSubs = "list",
        .takes = ruleWords,
        .subs = "list add remove clear",
        .flags = kRuleFlags,
        .argSub = "remove rm del",
        .arg = Values::RuleIndex,
    },
    {
        .name = "landing",
        .handler = &app::cmdLanding,
        .summary = "your own landing nodes behind a subscription relay",
        .synopsis = "landing list [--json]\n"
                    "landing add --name N [--relay R] [--position P [--after NODE]] --yaml-file F | --yaml-stdin\n"
                    "landing set --name N [--relay R] [--position P [--after NODE]]\n"
                    "landing remove --name N\n",
        .help = "Sub-words:\n"
                "  list     the landing nodes (the default)\n"
                "  add      add one mihomo proxy as a landing node (stored encrypted)\n"
                "  set      change a landing node's relay or position\n"
                "  remove   remove a landing node\n",
        .usage = "landing list [--json]\tOwn landing nodes (proxy chain: relay -> landing)\n"
                 "add --name N [--relay R] [--position P [--after NODE]] --yaml-file F | --yaml-stdin\n"
                 "set --name N [--relay R] [--position P [--after NODE]] | remove --name N\n"
                 "\t(YAML = one mihomo proxy; stored encrypted in landing.enc)\n"
                 "\tposition in node lists: end (default) | top (main list only) |\n"
                 "\tafter = right after subscription node NODE (in every group that has it)\n",
        .needs = Needs::StoreAndLock,
        .locks = landingChanges,
        .json = true,
        .jsonSubs = "list",
        .takes = landingWords,
        .subs = "list add set remove",
        .flags = kLandingFlags,
    },
    {
        .name = "group",
        .handler = &app::cmdGroup,
        .summary = "proxy groups and their selection",
        .synopsis = "group list [--json]\n"
                    "group set --group G --node N\n",
        .help = "Sub-words:\n"
                "  list     every proxy group with its current selection (the default)\n"
                "  set      select an entry in a select group (live only, except the main group)\n",
        .usage = "group list [--json]\tAll proxy groups with current selection\n"
                 "set --group G --node N\tSelect an entry in a select group (live only)\n",
        .needs = Needs::StoreAndLock,
        .locks = groupChanges,
        .json = true,
        .jsonSubs = "list",
        .takes = one,
        .subs = "list set",
        .flags = kGroupFlags,
    },
    {
        .name = "conns",
        .handler = &app::cmdConns,
        .summary = "live connections (running only)",
        .synopsis = "conns [--json] [--limit N] [--close ID|all]\n",
        .usage = "conns [--json] [--limit N] [--close ID|all]\tLive connections (running only): count, traffic, host / rule / chain\n",
        .needs = Needs::Store,
        .json = true,
        .takes = none,
        .flags = kConnsFlags,
    },
    {
        .name = "update",
        .handler = &app::cmdUpdate,
        .summary = "check for a newer tavo-cli (never installs by itself)",
        .synopsis = "update [--json]\n",
        .usage = "update [--json]\tCheck for a newer tavo-cli (prints download URL; never auto-installs)\n",
        // The check needs no data directory; its outcome is noted in one when there is one.
        .needs = Needs::Flags,
        .json = true,
        .takes = none,
    },
    {
        .name = "version",
        .summary = "print the version and User-Agent",
        .synopsis = "version\n",
        .usage = "version\tPrint version and User-Agent\n",
    },
    {
        .name = "help",
        .summary = "print the usage, or one command's help",
        .synopsis = "help [COMMAND]\n",
        .first = Values::Commands,
    },
    {
        .name = "completion",
        .handler = &app::cmdCompletion,
        .summary = "print the shell completion script",
        .synopsis = "completion bash|zsh|fish\n",
        .help = "Sub-words:\n"
                "  bash     source it, or install it as share/bash-completion/completions/tavo-cli\n"
                "  zsh      install it as _tavo-cli in a directory of $fpath\n"
                "  fish     install it as ~/.config/fish/completions/tavo-cli.fish\n",
        .takes = one,
        .subs = "bash zsh fish",
    },
};
// clang-format on

}  // namespace

std::span<const Command> commands() {
  return kCommands;
}

std::span<const FlagInfo> globalFlags() {
  return kGlobalFlags;
}

}  // namespace tavo
