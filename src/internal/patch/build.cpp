// Assembly of the runtime configuration: Build in its fixed order of steps, the checks of the
// user's settings, the client's own listeners and controller, and what a profile may not reach
// (other listeners, the machine's firewall and clock, files outside the providers' folder).
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/brand/brand.h"
#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::patch {

using yaml::Node;

namespace {

// Module constants, fixed on first use for the life of the process.
int mixedPort() {
  static const int port = brand::MixedPort();
  return port;
}

const std::string& controllerAddress() {
  static const std::string address = fmt::format("127.0.0.1:{}", brand::ControllerPort());
  return address;
}

}  // namespace

// ---- Assembly -------------------------------------------------------------------------------

int MixedPort() {
  return mixedPort();
}
std::string ControllerAddress() {
  return controllerAddress();
}

bool ValidMode(std::string_view mode) {
  return mode == "rule" || mode == "global" || mode == "direct";
}
bool ValidStack(std::string_view stack) {
  return stack == "gvisor" || stack == "system";
}
std::string DefaultStack(bool openWrt) {
  return openWrt ? "system" : "gvisor";
}
bool ValidDNSMode(std::string_view mode) {
  return mode == "auto" || mode == "custom" || mode == "dnsmasq";
}

Status ValidDNSServer(std::string_view server) {
  const std::string_view s = text::trimSpace(server);
  if (s.empty() || text::containsAny(s, " \t\r\n,")) {
    return fail("dns server must be a single address without spaces or commas");
  }
  for (std::string_view scheme : {"tls://", "https://", "quic://"}) {
    if (s.starts_with(scheme) && s.size() > scheme.size()) return {};
  }
  if (url::parseIP(s)) return {};
  if (s.size() > 2 && s.front() == '[' && s.back() == ']' && url::parseIP(s.substr(1, s.size() - 2)))
    return {};
  if (auto hostPort = url::splitHostPort(s);
      hostPort && url::parseIP(hostPort->host) && url::portNumber(hostPort->port)) {
    return {};
  }
  return fail("invalid dns server " + text::quote(s) + " (use IP, IP:port, tls://\u2026 or https://\u2026)");
}

Status ValidRedirListen(std::string_view address) {
  if (const auto ip = url::parseIP(address); ip && ip->isV4()) {
    const auto b = ip->v4();
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return {};
  }
  return fail("invalid redir listen address " + text::quote(address) +
              " (must be a private LAN IPv4 address)");
}

Status ValidRedirPort(std::int64_t port) {
  if (port < 1024 || port > 65535) return fail(fmt::format("invalid redir port {} (1024-65535)", port));
  if (port == brand::MixedPort() || port == brand::ControllerPort()) {
    return fail(fmt::format("redir port {} conflicts with the mixed / controller port", port));
  }
  return {};
}

Status ValidLANPrefix(std::string_view prefix) {
  const auto slash = prefix.find('/');
  const std::optional<url::IP> ip = url::parseIP(prefix.substr(0, slash));
  bool ok = ip.has_value();
  if (ok && slash != std::string_view::npos) {
    const std::string_view bits = prefix.substr(slash + 1);
    ok = !bits.empty() && bits.size() <= 3 &&
         std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         text::atoi(bits).value_or(0) <= (ip->isV4() ? 32 : 128) && !(bits.size() > 1 && bits[0] == '0');
  }
  if (ok) return {};
  return fail("invalid LAN prefix " + text::quote(prefix) +
              " (use an address or address/bits, IPv4 or IPv6)");
}

const std::vector<std::string>& detail::LocalRanges() {
  static const std::vector<std::string> kRanges = {
      "127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "fe80::/10"};
  return kRanges;
}

namespace {

// A redirect or TPROXY listener of the client's own, bound to one address whatever allow-lan
// says (the core checks no LAN address list on these), so that the WAN cannot reach them.
Node listenerEntry(const std::string& name, const char* type, int port, const std::string& listen) {
  Node l = Node::map();
  l.set("name", Node::string(name));
  l.set("type", Node::string(type));
  l.set("port", Node::integer(port));
  l.set("listen", Node::string(listen));
  if (std::string_view(type) == "tproxy") l.set("udp", Node::boolean(true));
  return l;
}

// A port as the core reads one: a whole number in 1..65535, else none (the core opens nothing).
int portOf(std::string_view text) {
  return url::portNumber(text).value_or(0);
}

// The sockets the core opens for the finished tree: the mixed port (on every address with
// allow-lan), each entry of "listeners" (a TPROXY one for UDP too, as the core's default is),
// and the DNS server's UDP and TCP sockets when DNS is on.
std::vector<Listener> listenersOf(const Node& cfg) {
  std::vector<Listener> out;
  const bool allowLan = yaml::textForm(cfg.find("allow-lan")) == "true";
  if (const int mixed = portOf(yaml::textForm(cfg.find("mixed-port"))); mixed > 0) {
    out.push_back({"mixed", "tcp", allowLan ? "0.0.0.0" : "127.0.0.1", mixed});
  }
  if (const Node* ls = cfg.find("listeners"); ls != nullptr && ls->isSeq()) {
    for (const Node& l : ls->items) {
      const std::string type = yaml::textForm(l.find("type"));
      const int port = portOf(yaml::textForm(l.find("port")));
      if ((type != "redir" && type != "tproxy") || port == 0) continue;
      std::string listen = yaml::textForm(l.find("listen"));
      if (listen.empty()) listen = "0.0.0.0";
      out.push_back({type, "tcp", listen, port});
      if (type == "tproxy" && yaml::textForm(l.find("udp")) != "false")
        out.push_back({type, "udp", listen, port});
    }
  }
  const Node* dns = cfg.find("dns");
  if (dns != nullptr && yaml::textForm(dns->find("enable")) == "true") {
    const auto hostPort = url::splitHostPort(yaml::textForm(dns->find("listen")));
    const int port = hostPort ? portOf(hostPort->port) : 0;
    if (port > 0) {
      const std::string address = hostPort->host.empty() ? "0.0.0.0" : hostPort->host;
      out.push_back({"DNS", "udp", address, port});
      out.push_back({"DNS", "tcp", address, port});
    }
  }
  return out;
}

}  // namespace

tavo::Result<Result> Build(const Options& opts) {
  return Build(opts, opts.Profile);
}

tavo::Result<Result> Build(const Options& opts, std::string_view profile) {
  // 1. The profile. The tree lives only inside this call, so its texts may be views into the
  // profile rather than copies.
  auto decoded = detail::decodeBorrowed(profile);
  if (!decoded) return fail(decoded.error());
  Node cfg = std::move(*decoded);

  // 2. Operator tags; everything after this sees the stripped names.
  detail::Renames renames;
  if (opts.StripOperatorTags) renames = detail::stripTagsWith(cfg);

  // 3-6. The settings, checked in this order.
  const std::string mode = opts.Mode.empty() ? "rule" : opts.Mode;
  if (!ValidMode(mode)) return fail("invalid mode " + text::quote(mode) + " (rule|global|direct)");
  const std::string stack = opts.Stack.empty() ? DefaultStack(opts.OpenWrt) : opts.Stack;
  if (!ValidStack(stack)) return fail("invalid tun stack " + text::quote(stack) + " (gvisor|system)");
  if (opts.Secret.empty()) return fail("controller secret is required");
  const std::string dnsMode = opts.DNSMode.empty() ? "auto" : opts.DNSMode;
  if (!ValidDNSMode(dnsMode))
    return fail("invalid dns mode " + text::quote(dnsMode) + " (auto|custom|dnsmasq)");
  if (dnsMode == "custom") {
    if (opts.DNSServers.empty()) return fail("dns mode custom needs at least one --dns-server");
    for (const std::string& server : opts.DNSServers) {
      if (auto st = ValidDNSServer(server); !st) return fail(st.error());
    }
  }

  // 7. The client's own ports are the only listeners: the profile cannot open others or a panel.
  // The core also opens inbound servers for "ss-config", "vmess-config", "tuic-server",
  // "tcptun-config" and "udptun-config"; they are listeners too and go the same way.
  for (const char* key : {"port",
                          "socks-port",
                          "redir-port",
                          "tproxy-port",
                          "listeners",
                          "tunnels",
                          "bind-address",
                          "lan-allowed-ips",
                          "external-controller-unix",
                          "external-controller-pipe",
                          "external-controller-tls",
                          "external-ui",
                          "external-ui-url",
                          "external-ui-name",
                          "external-doh-server",
                          "ss-config",
                          "vmess-config",
                          "tuic-server",
                          "tcptun-config",
                          "udptun-config"}) {
    cfg.erase(key);
  }
  // Nor can it touch the machine or the client's files: no password on the user's own mixed
  // port, no firewall rules, no clock setting, and provider files only in a folder of their own.
  detail::confineProfile(cfg);

  // 8-11. Listeners and the controller.
  cfg.set("mixed-port", Node::integer(mixedPort()));
  // The redirect and TPROXY ports on loopback (or the given LAN address) and on ::1 for the
  // router's ip6 rules.
  Node listeners = Node::seq();
  if (opts.RedirPort > 0) {
    listeners.push(listenerEntry(brand::Slug + "-redir", "redir", opts.RedirPort,
                                 opts.RedirListen.empty() ? "127.0.0.1" : opts.RedirListen));
    listeners.push(listenerEntry(brand::Slug + "-redir6", "redir", opts.RedirPort, "::1"));
  }
  if (opts.TProxyPort > 0) {
    listeners.push(listenerEntry(brand::Slug + "-tproxy", "tproxy", opts.TProxyPort, "127.0.0.1"));
    listeners.push(listenerEntry(brand::Slug + "-tproxy6", "tproxy", opts.TProxyPort, "::1"));
  }
  if (opts.RedirPort > 0 || opts.TProxyPort > 0) cfg.set("listeners", std::move(listeners));
  cfg.set("external-controller", Node::string(controllerAddress()));
  cfg.set("secret", Node::string(opts.Secret));
  cfg.set("allow-lan", Node::boolean(opts.AllowLAN));
  if (opts.AllowLAN) {
    // Local networks only: the mixed port carries no password.
    std::vector<std::string> allowed = detail::LocalRanges();
    for (std::string p : opts.LANAllowedIPs) {
      // The core reads prefixes only: a single address is its own prefix.
      if (p.find('/') == std::string::npos) {
        const std::optional<url::IP> ip = url::parseIP(p);
        p += ip && ip->isV4() ? "/32" : "/128";
      }
      if (std::find(allowed.begin(), allowed.end(), p) == allowed.end()) allowed.push_back(p);
    }
    cfg.set("lan-allowed-ips", Node::strings(allowed));
  }
  cfg.set("mode", Node::string(mode));
  cfg.set("log-level", Node::string("warning"));

  // 12. Selections survive reloads.
  detail::mapAt(cfg, "profile").set("store-selected", Node::boolean(true));

  // 13-16. Nodes and landing nodes, custom rules, DNS. Custom rules are resolved against the
  // node list with the landing nodes; the DNS steps read the final rules and put theirs first.
  Result result = detail::injectWith(cfg, opts.LandingNodes, opts.Rules, std::move(renames));
  detail::patchDNS(cfg, dnsMode, opts.DNSServers);
  if (opts.RealIPDNS) {
    detail::realIPDNS(cfg);
  } else {
    detail::realIPForDirect(cfg, opts.Rules);
  }

  // 17. TUN.
  if (opts.Tun || opts.Transparent) {
    Node tun = Node::map();
    tun.set("enable", Node::boolean(true));
    tun.set("stack", Node::string(stack));
    tun.set("auto-route", Node::boolean(true));
    tun.set("auto-detect-interface", Node::boolean(true));
    tun.set("strict-route", Node::boolean(false));
    // A missing "dns-hijack" is the core's default, which hijacks all DNS. Transparent mode
    // redirects LAN DNS in the core's own firewall table whatever this says, so there it
    // always names where DNS goes.
    if (opts.DNSNoHijack && !opts.Transparent) {
      tun.set("dns-hijack", Node::seq());
    } else {
      tun.set("dns-hijack", Node::strings({dnsMode == "dnsmasq" ? "198.18.0.2:53" : "any:53"}));
    }
    if (opts.Transparent) {
      tun.set("auto-redirect", Node::boolean(true));
      if (!opts.LocalIPv6.empty()) tun.set("route-exclude-address", Node::strings(opts.LocalIPv6));
    }
    cfg.set("tun", std::move(tun));
    // Without IPv6 the core installs no IPv6 routes, and IPv6 goes around it.
    cfg.set("ipv6", Node::boolean(!opts.NoIPv6));
  } else {
    cfg.erase("tun");
  }

  result.Geo = detail::UsedGeoData(cfg);

  // 18. The text; the writer frees the tree as it goes. It has no failure of its own, so
  // "encode runtime config: %w" cannot arise here.
  // The text is about as long as the profile (less its comments and indentation, plus what
  // was added here); room past what is written is never touched, so it costs no memory.
  result.Listeners = listenersOf(cfg);
  result.YAML = yaml::emit(std::move(cfg), profile.size() + profile.size() / 4 + 64 * 1024);
  if (const std::size_t limit = detail::maxRuntimeSize(profile.size()); result.YAML.size() > limit) {
    // Aliases can make a small profile expand far beyond its size.
    return fail(fmt::format("runtime configuration too large ({} KiB from a {} KiB profile)",
                            result.YAML.size() >> 10, profile.size() >> 10));
  }
  return result;
}

std::size_t detail::maxRuntimeSize(std::size_t profileBytes) {
  return 8 * profileBytes + (256u << 10);
}

std::string detail::providerPath(std::string_view kind, std::string_view name, std::string_view path) {
  // FNV-1a of the kind, name and the path as given: the same provider keeps its file from one
  // build to the next, and two providers never share one.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view part) {
    for (const char c : part) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    h ^= 0xFF;
    h *= 1099511628211ull;
  };
  mix(kind);
  mix(name);
  mix(path);
  // The file name as given, reduced to characters safe everywhere, keeps its extension.
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string safe;
  for (const char c : base.substr(0, 64)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    safe.push_back(ok ? c : '_');
  }
  return fmt::format("{}/{}-{:016x}{}{}", kProviderDir, kind, h, safe.empty() ? "" : "-", safe);
}

void detail::confineProfile(Node& cfg) {
  cfg.erase("authentication");
  cfg.erase("iptables");
  if (Node* ntp = cfg.find("ntp"); ntp != nullptr && ntp->isMap()) ntp->erase("write-to-system");
  for (const char* section : {"proxy-providers", "rule-providers"}) {
    Node* providers = cfg.find(section);
    if (providers == nullptr || !providers->isMap()) continue;
    const std::string_view kind = std::string_view(section).substr(0, std::string_view(section).find('-'));
    for (yaml::Entry& e : providers->entries) {
      if (!e.value.isMap()) continue;
      const Node* path = e.value.find("path");
      if (path == nullptr) continue;  // the core's default lies under its own folder
      e.value.set("path", Node::string(providerPath(kind, e.key, yaml::textForm(path))));
    }
  }
}

}  // namespace tavo::patch
