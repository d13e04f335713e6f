// Assembly of the runtime configuration (Build and its validators), decoding and the node
// inventory, and the shaping of the DNS section.
#include "internal/patch/patch.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/brand/brand.h"
#include "internal/patch/detail.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::patch {

using yaml::Node;

// ---- Helpers shared with the other units ---------------------------------------------------

namespace detail {

// Empty parts are kept, so "a,,b" gives three entries, "a," ends with an empty one, and an empty
// input gives a single empty string rather than an empty list. Callers that don't want blanks
// filter them, as listSetting does.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find(',', start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// The same split as splitComma, but the parts are views into s, so s must outlive out. The vector
// is cleared rather than replaced, which lets the loops over rule lines reuse one buffer for
// thousands of lines.
void splitViews(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find(',', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

namespace {
// Applies f to one code point at a time. ASCII bytes skip the decoder, since they are the bulk of
// rule lines and names; the rest is decoded, mapped and encoded again, so the result can differ in
// length from the input.
template <class Map>
std::string mapRunes(std::string_view s, Map f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(f(c)));
      s.remove_prefix(1);
      continue;
    }
    const auto d = text::decodeRune(s);
    // The width tells an undecodable byte from a real U+FFFD in the text: the real one is encoded
    // in three bytes and goes through f like other characters.
    if (d.rune == text::kRuneError && d.width <= 1) {
      out.push_back(s[0]);  // an invalid byte stays as it is
    } else {
      text::appendRune(out, static_cast<char32_t>(f(static_cast<utf8proc_int32_t>(d.rune))));
    }
    s.remove_prefix(d.width);
  }
  return out;
}
}  // namespace

std::string upper(std::string_view s) {
  return mapRunes(s, [](utf8proc_int32_t r) { return utf8proc_toupper(r); });
}

std::string lower(std::string_view s) {
  return mapRunes(s, [](utf8proc_int32_t r) { return utf8proc_tolower(r); });
}

// Removes one leading dot at most: ".example.org" becomes "example.org", while "..org" keeps its
// second dot.
std::string_view dropDot(std::string_view s) {
  if (!s.empty() && s[0] == '.') s.remove_prefix(1);
  return s;
}

bool containsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// Accepts dotted IPv4 and also an IPv6 text whose first twelve bytes are the IPv4-mapped prefix,
// from which the last four bytes are returned. The copy into a string is needed because inet_pton
// reads up to a terminating zero, which a view does not have.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  const std::string text(s);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  unsigned char v6[16];
  if (text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6, kMapped, 12) == 0) return std::array<std::uint8_t, 4>{v6[12], v6[13], v6[14], v6[15]};
  }
  return std::nullopt;
}

// IPv4 is tried first, so an IPv4-mapped IPv6 text counts as V4 and not as V6.
IPKind parseIP(std::string_view s) {
  if (parseIPv4(s)) return IPKind::V4;
  const std::string text(s);
  unsigned char v6[16];
  if (text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), v6) == 1) return IPKind::V6;
  return IPKind::None;
}

}  // namespace detail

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

constexpr std::string_view kDNSListen = "127.0.0.1:1053";
constexpr std::string_view kDnsmasqUpstream = "127.0.0.1:53";
// Serves as the default-nameserver list in custom DNS mode and as the last choice of resolvers for
// direct domains in realIPDNS.
const std::vector<std::string> kDomesticResolvers = {"223.5.5.5", "119.29.29.29"};

// Turns a comma-separated setting into its trimmed, non-empty parts: "a, ,b" gives "a" and "b".
std::vector<std::string> listSetting(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& part : detail::splitComma(value)) {
    std::string_view t = text::trimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

const std::vector<std::string>& overseasResolvers() {
  static const std::vector<std::string> v = listSetting(brand::config::kOverseasDNS);
  return v;
}

const std::vector<std::string>& foreignDomains() {
  static const std::vector<std::string> v = listSetting(brand::config::kForeignDomains);
  return v;
}

// These protocols run over UDP, so Endpoints gives no host and port for nodes that use them. The
// type is lowered before the lookup, so entries added here must be in lower case.
const std::unordered_set<std::string>& udpOnlyTypes() {
  static const std::unordered_set<std::string> s = {"hysteria", "hysteria2", "tuic", "wireguard"};
  return s;
}

// A null node matches neither value, so a missing key is not the same as false. A quoted "true" is
// a string node and does not match either; the callers act on real booleans alone.
bool isBoolean(const Node* n, bool value) {
  return n != nullptr && n->kind == yaml::Kind::Bool && yaml::textForm(n) == (value ? "true" : "false");
}

// The mapping stored under key, made a new empty mapping when it is missing or not a mapping.
Node& mapAt(Node& parent, std::string_view key) {
  Node* n = parent.find(key);
  if (n != nullptr && n->isMap()) return *n;
  return parent.set(key, Node::map());
}

// Go's strconv.Atoi of a port's text form; 0 when unreadable.
long long atoiOrZero(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // With at most 18 digits the value stays below 10^18, which fits in a long long, so the loop
  // below needs no overflow test. Longer input, even with leading zeros, reads as 0.
  if (i == s.size() || s.size() - i > 18) return 0;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
  }
  // A real 0 and an unreadable text give the same result. The callers ask for a port of at least
  // 1, so they refuse both alike.
  return neg ? -v : v;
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
std::string DefaultStack() {
  return IsOpenWrt() ? "system" : "gvisor";
}
bool ValidDNSMode(std::string_view mode) {
  return mode == "auto" || mode == "custom" || mode == "dnsmasq";
}

// The root is put in front of absolute paths, so an empty root looks at the running system and
// "/tmp/r" looks at "/tmp/r/etc/openwrt_release". Either file is enough, and its content is not
// read.
bool IsOpenWrtAt(const std::string& root) {
  struct stat st {};
  for (const char* path : {"/etc/openwrt_release", "/etc/openwrt_version"}) {
    if (::stat((root + path).c_str(), &st) == 0) return true;
  }
  return false;
}

bool IsOpenWrt() {
  return IsOpenWrtAt("");
}

Status ValidDNSServer(std::string_view server) {
  const std::string_view s = text::trimSpace(server);
  if (s.empty() || detail::containsAny(s, " \t\r\n,")) {
    return fail("dns server must be a single address without spaces or commas");
  }
  for (std::string_view scheme : {"tls://", "https://", "quic://"}) {
    if (s.starts_with(scheme) && s.size() > scheme.size()) return {};
  }
  if (detail::parseIP(s) != detail::IPKind::None) return {};
  if (s.size() > 2 && s.front() == '[' && s.back() == ']' &&
      detail::parseIP(s.substr(1, s.size() - 2)) != detail::IPKind::None) {
    return {};
  }
  if (auto hostPort = url::splitHostPort(s); hostPort &&
                                             detail::parseIP(hostPort->host) != detail::IPKind::None &&
                                             url::portNumber(hostPort->port)) {
    return {};
  }
  return fail("invalid dns server " + text::quote(s) + " (use IP, IP:port, tls://\u2026 or https://\u2026)");
}

Status ValidRedirListen(std::string_view address) {
  if (const auto v4 = detail::parseIPv4(address)) {
    const auto& b = *v4;
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return {};
  }
  return fail("invalid redir listen address " + text::quote(address) +
              " (must be a private LAN IPv4 address)");
}

// Zero is refused here, although Build reads a RedirPort of zero as no redirect listener. The two
// ports compared below are the ones the client itself listens on.
Status ValidRedirPort(std::int64_t port) {
  if (port < 1024 || port > 65535) return fail(fmt::format("invalid redir port {} (1024-65535)", port));
  if (port == brand::MixedPort() || port == brand::ControllerPort()) {
    return fail(fmt::format("redir port {} conflicts with the mixed / controller port", port));
  }
  return {};
}

Status ValidLANPrefix(std::string_view prefix) {
  const auto slash = prefix.find('/');
  const detail::IPKind kind = detail::parseIP(prefix.substr(0, slash));
  bool ok = kind != detail::IPKind::None;
  if (ok && slash != std::string_view::npos) {
    const std::string_view bits = prefix.substr(slash + 1);
    ok = !bits.empty() && bits.size() <= 3 &&
         std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         atoiOrZero(bits) <= (kind == detail::IPKind::V4 ? 32 : 128) && !(bits.size() > 1 && bits[0] == '0');
  }
  if (ok) return {};
  return fail("invalid LAN prefix " + text::quote(prefix) +
              " (use an address or address/bits, IPv4 or IPv6)");
}

const std::vector<std::string>& LocalRanges() {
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
  const std::string stack = opts.Stack.empty() ? DefaultStack() : opts.Stack;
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
  confineProfile(cfg);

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
    std::vector<std::string> allowed = LocalRanges();
    for (std::string p : opts.LANAllowedIPs) {
      // The core reads prefixes only: a single address is its own prefix.
      if (p.find('/') == std::string::npos) p += detail::parseIP(p) == detail::IPKind::V4 ? "/32" : "/128";
      if (std::find(allowed.begin(), allowed.end(), p) == allowed.end()) allowed.push_back(p);
    }
    cfg.set("lan-allowed-ips", Node::strings(allowed));
  }
  cfg.set("mode", Node::string(mode));
  cfg.set("log-level", Node::string("warning"));

  // 12. Selections survive reloads.
  mapAt(cfg, "profile").set("store-selected", Node::boolean(true));

  // 13-16. Nodes and landing nodes, custom rules, DNS. Custom rules are resolved against the
  // node list with the landing nodes; the DNS steps read the final rules and put theirs first.
  Result result = detail::injectWith(cfg, opts.LandingNodes, opts.Rules, std::move(renames));
  patchDNS(cfg, dnsMode, opts.DNSServers);
  if (opts.RealIPDNS) {
    realIPDNS(cfg);
  } else {
    realIPForDirect(cfg, opts.Rules);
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

  result.Geo = UsedGeoData(cfg);

  // 18. The text; the writer frees the tree as it goes. It has no failure of its own, so
  // "encode runtime config: %w" cannot arise here.
  // The text is about as long as the profile (less its comments and indentation, plus what
  // was added here); room past what is written is never touched, so it costs no memory.
  result.Listeners = listenersOf(cfg);
  result.YAML = yaml::emit(std::move(cfg), profile.size() + profile.size() / 4 + 64 * 1024);
  if (const std::size_t limit = maxRuntimeSize(profile.size()); result.YAML.size() > limit) {
    // Aliases can make a small profile expand far beyond its size.
    return fail(fmt::format("runtime configuration too large ({} KiB from a {} KiB profile)",
                            result.YAML.size() >> 10, profile.size() >> 10));
  }
  return result;
}

std::size_t maxRuntimeSize(std::size_t profileBytes) {
  return 8 * profileBytes + (256u << 10);
}

std::string providerPath(std::string_view kind, std::string_view name, std::string_view path) {
  // FNV-1a of the kind, name and the path as given: the same provider keeps its file from one
  // build to the next, and two providers never share one.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view part) {
    for (const char c : part) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    // Ends each part with a byte that valid UTF-8 does not contain, so that moving a character
    // across a border changes the input of the hash: "ab" with "c" is not hashed like "a" with
    // "bc".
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
  // At most 64 bytes of the base name are used. The loop goes by bytes, so a character of three
  // UTF-8 bytes turns into three underscores.
  for (const char c : base.substr(0, 64)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    safe.push_back(ok ? c : '_');
  }
  // The kind and the hash come first, so even a base of ".." gives an ordinary file name and not a
  // step up to the parent folder. The hash is padded to 16 hex digits.
  return fmt::format("{}/{}-{:016x}{}{}", kProviderDir, kind, h, safe.empty() ? "" : "-", safe);
}

// Changes the profile's own entries and must therefore run before the client adds its own:
// realIPDNS later adds a rule provider whose path is meant to stay as written. Sections and
// providers that are not mappings are left alone.
void confineProfile(Node& cfg) {
  cfg.erase("authentication");
  cfg.erase("iptables");
  // The rest of the ntp section stays; just the permission to set the system clock is taken away.
  if (Node* ntp = cfg.find("ntp"); ntp != nullptr && ntp->isMap()) ntp->erase("write-to-system");
  for (const char* section : {"proxy-providers", "rule-providers"}) {
    Node* providers = cfg.find(section);
    if (providers == nullptr || !providers->isMap()) continue;
    // The part before the hyphen, "proxy" or "rule", goes into the hash and the file name, so the
    // same provider name in both sections gives two files.
    const std::string_view kind = std::string_view(section).substr(0, std::string_view(section).find('-'));
    for (yaml::Entry& e : providers->entries) {
      if (!e.value.isMap()) continue;
      const Node* path = e.value.find("path");
      if (path == nullptr) continue;  // the core's default lies under its own folder
      // The path is rewritten whatever it was, through its text form, so one that YAML read as a
      // number is covered too. The change is inside the entry's value and does not disturb the
      // loop over the entries.
      e.value.set("path", Node::string(providerPath(kind, e.key, yaml::textForm(path))));
    }
  }
}

// ---- Decoding and inventory -----------------------------------------------------------------

tavo::Result<Node> decode(std::string_view profile) {
  return detail::decodeWith(profile, {});
}

// Texts in the returned tree may point into profile, so the tree must not outlive it. Callers copy
// out what they return.
tavo::Result<Node> detail::decodeBorrowed(std::string_view profile) {
  yaml::Limits limits;
  limits.borrow = true;
  return decodeWith(profile, limits);
}

// Guarantees its callers a mapping with a "proxies" sequence. An empty sequence passes, but a
// profile that has nothing except proxy-providers is refused.
tavo::Result<Node> detail::decodeWith(std::string_view profile, const yaml::Limits& limits) {
  auto doc = yaml::parse(profile, limits);
  if (!doc) return fail(wrap("parse subscription", doc.error()));
  if (!doc->isMap()) return fail("subscription content is not a valid clash config");
  const Node* proxies = doc->find("proxies");
  if (proxies == nullptr || !proxies->isSeq()) return fail("subscription content has no proxies list");
  return std::move(*doc);
}

std::vector<std::string> proxyNames(const Node& cfg) {
  const detail::NameViews views = detail::proxyNameViews(cfg);
  return {views.names.begin(), views.names.end()};
}

// Names come in list order, with duplicates kept and empty ones left out. A name stored as text is
// viewed inside cfg; one that YAML read as another type, such as a number, is converted and stored
// in owned, with the view pointing there. The result is therefore valid only while cfg is
// unchanged, and owned must keep its elements in place as it grows.
detail::NameViews detail::proxyNameViews(const Node& cfg) {
  NameViews out;
  const Node* proxies = cfg.find("proxies");
  if (proxies == nullptr || !proxies->isSeq()) return out;
  out.names.reserve(proxies->items.size());
  for (const Node& p : proxies->items) {
    if (!p.isMap()) continue;
    const Node* name = p.find("name");
    if (name != nullptr && name->isText()) {
      if (!name->text.empty()) out.names.emplace_back(name->text);
      continue;
    }
    std::string text = yaml::textForm(name);
    if (!text.empty()) out.names.emplace_back(out.owned.emplace_back(std::move(text)));
  }
  return out;
}

std::vector<std::string> toStrings(const Node* value) {
  return yaml::texts(value);
}

namespace {

// items becomes the items at `order`, in that order. A permutation (the usual case: a landing
// node moved within a list of thousands) is applied in place, cycle by cycle, so that no second
// list is allocated; an order that drops items (a landing node listed twice) builds a new list.
// Up to this many names are looked for in a member list by scanning it.
constexpr std::size_t kScanNames = 8;

// For n indexes that all lie below n and do not repeat, each position is used exactly once, so no
// separate test for missing ones is needed.
bool isPermutation(const std::vector<std::size_t>& order) {
  std::vector<bool> seen(order.size(), false);
  for (std::size_t i : order) {
    if (i >= order.size() || seen[i]) return false;
    seen[i] = true;
  }
  return true;
}

// order[k] is the old position of the item that ends at k. With A B C and the order 2, 0, 1, A is
// held, C moves to 0, B moves to 2, and A is put at 1, which gives C A B.
void reorder(yaml::List<Node>& items, const std::vector<std::size_t>& order) {
  if (order.size() == items.size() && isPermutation(order)) {
    std::vector<bool> done(items.size(), false);
    for (std::size_t start = 0; start < items.size(); ++start) {
      // Items that stay where they are, and those already placed by an earlier cycle, are passed
      // over; running a cycle twice would move its items again.
      if (done[start] || order[start] == start) continue;
      Node held = std::move(items[start]);
      std::size_t at = start;
      for (;;) {
        done[at] = true;
        const std::size_t from = order[at];
        if (from == start) {
          items[at] = std::move(held);
          break;
        }
        items[at] = std::move(items[from]);
        at = from;
      }
    }
    return;
  }
  yaml::List<Node> out;
  out.reserve(order.size());
  // Items are moved out, so an index may be left out but must not occur twice: the second use
  // would find an emptied node. Indexes must also lie within the list.
  for (std::size_t i : order) out.push_back(std::move(items[i]));
  items = std::move(out);
}

}  // namespace

// Leaves a sequence in which each item is a non-empty text, converted in place: "a", 7, "" becomes
// "a", "7". injectWith depends on this when it compares item.text directly. A missing or
// non-sequence value is replaced by an empty sequence.
Node& detail::textList(Node& parent, std::string_view key) {
  Node* list = parent.find(key);
  if (list == nullptr || !list->isSeq()) return parent.set(key, Node::seq());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    Node& item = list->items[i];
    if (item.isText()) {
      item.timestamp = false;
    } else {
      item = Node::string(yaml::textForm(item));
    }
    if (item.text.empty()) continue;
    // Surviving items close the gaps left by empty ones. The test avoids moving an item onto
    // itself while nothing has been dropped yet.
    if (kept != i) list->items[kept] = std::move(item);
    ++kept;
  }
  list->items.resize(kept);
  return *list;
}

namespace {

// The groups' member lists read as texts (yaml::texts), where groups that list the same names
// share one list. Lists are told apart by a hash of their texts and compared in full only when
// the hashes agree, so a profile of many different groups costs one pass over each.
class MemberLists {
 public:
  NameList of(const Node* list) {
    std::size_t hash = 0;
    detail::forEachText(
        list, [&](std::string_view t) { hash = hash * 1099511628211ull + std::hash<std::string_view>{}(t); });
    const auto [first, last] = seen_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (same(list, it->second)) return it->second;
    }
    NameList made(yaml::texts(list));
    seen_.emplace(hash, made);
    return made;
  }

 private:
  static bool same(const Node* list, const std::vector<std::string>& names) {
    std::size_t k = 0;
    bool equal = true;
    detail::forEachText(list, [&](std::string_view t) {
      equal = equal && k < names.size() && names[k] == t;
      ++k;
    });
    // The count catches a list that is just the beginning of names: "a", "b" against "a", "b", "c"
    // has no unequal pair, but k ends at 2 and not 3.
    return equal && k == names.size();
  }

  std::unordered_multimap<std::size_t, NameList> seen_;
};

}  // namespace

Result inject(Node& cfg, const std::vector<Landing>& landing) {
  return detail::injectWith(cfg, landing);
}

namespace {

// The entries a user chooses from in a group: what the core lists, each name once, without the
// local outbounds of "proxies" (direct, dns, reject ...) and without COMPATIBLE, which the core
// puts in a group that is left empty.
std::string_view nameOf(const std::string& s) {
  return s;
}
std::string_view nameOf(const Node& n) {
  return n.text;
}

template <class Names>
std::vector<std::string> choices(const Names& listed, const detail::TextSet& nonServers) {
  detail::ViewMap<bool> seen(listed.size());
  std::vector<std::string> out;
  out.reserve(listed.size());
  for (const auto& item : listed) {
    const std::string_view n = nameOf(item);
    if (n.empty() || n == "COMPATIBLE" || (!nonServers.empty() && nonServers.contains(n))) continue;
    bool& was = seen[n];
    if (was) continue;
    was = true;
    out.emplace_back(n);
  }
  return out;
}

}  // namespace

Result detail::injectWith(Node& cfg, const std::vector<Landing>& landing, const std::vector<Rule>& rules,
                          Renames renames) {
  Result r;
  r.Renamed = std::move(renames);
  // Every proxy can be named (a rule may send traffic to a direct outbound of the profile), but
  // only proxy servers are nodes.
  std::vector<std::string> others;  // the proxies that are no servers
  if (const Node* proxies = cfg.find("proxies"); proxies != nullptr && proxies->isSeq()) {
    r.Nodes.reserve(proxies->items.size());
    for (const Node& p : proxies->items) {
      if (!p.isMap()) continue;
      const Node* name = p.find("name");
      std::string n = name != nullptr && name->isText() ? std::string(name->text) : yaml::textForm(name);
      if (n.empty()) continue;
      const Node* type = p.find("type");
      const bool server = type != nullptr && type->isText() ? detail::isServerType(type->text)
                                                            : detail::isServerType(yaml::textForm(type));
      (server ? r.Nodes : others).push_back(std::move(n));
    }
  }
  const detail::TextSet nonServers(others.begin(), others.end());
  // Views of r.Nodes and of the others (and later of r.LandingNames), which do not change
  // while the index lives.
  std::vector<std::string_view> allNames(r.Nodes.begin(), r.Nodes.end());
  allNames.insert(allNames.end(), others.begin(), others.end());
  detail::NameIndex subscription(std::move(allNames));
  subscription.setOriginals(r.Renamed);
  r.LandingNames = injectLandingWith(cfg, subscription, landing);
  const std::vector<std::string>& landingNames = r.LandingNames;

  // The landing records that were added, each name once, in the order given.
  std::vector<const Landing*> placed;
  {
    detail::TextSet wanted(landingNames.begin(), landingNames.end());
    for (const Landing& l : landing) {
      if (wanted.erase(l.Name) != 0) placed.push_back(&l);
    }
  }
  std::vector<std::string_view> all(r.Nodes.begin(), r.Nodes.end());
  all.insert(all.end(), landingNames.begin(), landingNames.end());
  const std::vector<std::string_view> landingViews(landingNames.begin(), landingNames.end());

  r.MainGroup = "GLOBAL";

  // What the core knows by name, made when a group picks its members by pattern.
  std::unique_ptr<detail::CoreNames> core;
  auto coreNames = [&]() -> detail::CoreNames& {
    if (core == nullptr) core = std::make_unique<detail::CoreNames>(cfg);
    return *core;
  };

  bool sawSelect = false;
  Node* groups = cfg.find("proxy-groups");
  if (groups != nullptr && groups->isSeq()) {
    for (Node& g : groups->items) {
      if (!g.isMap() || yaml::textForm(g.find("type")) != "select") continue;
      const bool main = !sawSelect;
      sawSelect = true;
      Node& list = detail::textList(g, "proxies");
      const detail::GroupShape shape(g);
      // The main group lists every node of the subscription and every landing node; later
      // select groups gain the landing nodes only. A name the core lists already is not added
      // again, nor one the group's exclusions would drop, nor, in a group that takes the
      // profile's proxies by pattern, a subscription node the pattern leaves out.
      std::vector<std::string_view> missing;
      const std::vector<std::string_view>& names = main ? all : landingViews;
      if (shape.plain()) {
        // The names the list already starts with, in the same order (a main group that lists
        // every node), are there; only the others are looked for.
        std::size_t leading = 0;
        while (leading < names.size() && leading < list.items.size() &&
               list.items[leading].text == names[leading]) {
          ++leading;
        }
        const std::span<const std::string_view> wanted(names.begin() + static_cast<std::ptrdiff_t>(leading),
                                                       names.end());
        if (wanted.size() <= kScanNames) {
          // A few landing nodes against thousands of members: scanning beats hashing them all.
          for (const std::string_view name : wanted) {
            const auto listed = [&](const Node& item) { return item.text == name; };
            if (std::none_of(list.items.begin(), list.items.end(), listed) &&
                std::find(missing.begin(), missing.end(), name) == missing.end()) {
              missing.push_back(name);
            }
          }
        } else {
          std::unordered_set<std::string_view> present;
          present.reserve(list.items.size());
          for (const Node& item : list.items) present.insert(item.text);
          for (const std::string_view name : wanted) {
            if (present.insert(name).second) missing.push_back(name);
          }
        }
      } else if (!names.empty()) {
        detail::CoreNames& known = coreNames();
        const detail::CoreNames::Members listed = known.members(g, shape);
        detail::TextSet present(listed.names.begin(), listed.names.end());
        const detail::TextSet landed(landingNames.begin(), landingNames.end());
        for (const std::string_view name : names) {
          if (present.contains(name)) continue;
          if (shape.includeProxies && !landed.contains(name)) continue;
          const detail::CoreNames::Entry* e = known.find(name);
          if (shape
                  .dropped(name, e != nullptr ? std::string_view(e->word) : std::string_view(),
                           known.budget())
                  .value_or(false)) {
            continue;
          }
          present.emplace(name);
          missing.push_back(name);
        }
      }
      list.items.reserve(list.items.size() + missing.size());
      for (std::string_view name : missing) list.items.push_back(Node::string(std::string(name)));

      if (!placed.empty()) {
        std::vector<std::string_view> members;
        members.reserve(list.items.size());
        for (const Node& item : list.items) members.push_back(item.text);
        const auto order = detail::placeOrder(members, placed, main, subscription);
        if (!order.empty()) reorder(list.items, order);
      }
      if (main) {
        if (std::string name = yaml::textForm(g.find("name")); !name.empty()) r.MainGroup = std::move(name);
        if (shape.plain()) {
          r.Options = choices(list.items, nonServers);  // textList made every entry a non-empty text
        } else {
          r.Options = choices(coreNames().members(g, shape).names, nonServers);
        }
      }
    }
    MemberLists lists;
    for (const Node& g : groups->items) {
      if (!g.isMap()) continue;
      std::string name = yaml::textForm(g.find("name"));
      if (name.empty()) continue;
      std::string type = yaml::textForm(g.find("type"));
      r.Groups.push_back(
          Group{std::move(name), type.empty() ? "select" : std::move(type), lists.of(g.find("proxies"))});
    }
  }
  if (!sawSelect) r.Options.assign(all.begin(), all.end());
  // The rules' targets are resolved against every proxy the profile now holds: the landing
  // nodes were added after the subscription's.
  if (!rules.empty()) {
    for (const std::string& name : r.LandingNames) subscription.add(name);
    injectRulesWith(cfg, rules, subscription);
  }
  r.Local = std::move(others);  // the index that viewed them is done
  return r;
}

tavo::Result<Result> InspectWith(std::string_view profile, const std::vector<Landing>& landing, bool strip) {
  auto cfg = detail::decodeBorrowed(profile);
  if (!cfg) return fail(cfg.error());
  detail::Renames renames;
  if (strip) renames = detail::stripTagsWith(*cfg);
  return detail::injectWith(*cfg, landing, {}, std::move(renames));
}

tavo::Result<Result> Inspect(std::string_view profile) {
  return InspectWith(profile, {}, false);
}

// The outer loop runs over the preferred names, so "Fallback" wins even if "Auto" stands earlier
// in the list. Without either the first name is returned, and an empty list gives an empty string.
std::string AutoName(const std::vector<std::string>& names) {
  for (const char* preferred : {"Fallback", "Auto"}) {
    for (const std::string& n : names) {
      if (n == preferred) return n;
    }
  }
  return names.empty() ? std::string() : names.front();
}

tavo::Result<std::map<std::string, Endpoint>> Endpoints(std::string_view profile,
                                                        const std::vector<Landing>& landing, bool strip) {
  auto cfg = detail::decodeBorrowed(profile);
  if (!cfg) return fail(cfg.error());
  if (strip) stripTags(*cfg);
  std::map<std::string, Endpoint> out;
  auto consider = [&](const std::string& name, const Node& proxy) {
    std::string host = yaml::textForm(proxy.find("server"));
    const long long port = atoiOrZero(yaml::textForm(proxy.find("port")));
    if (name.empty() || host.empty() || port < 1 || port > 65535) return;
    if (udpOnlyTypes().contains(text::asciiLower(yaml::textForm(proxy.find("type"))))) return;
    out[name] = Endpoint{std::move(host), static_cast<int>(port)};
  };
  for (const Node& p : cfg->find("proxies")->items) {
    if (p.isMap()) consider(yaml::textForm(p.find("name")), p);
  }
  for (const Landing& l : landing) {
    if (auto parsed = ParseLanding(l.RawYAML)) consider(l.Name, *parsed);
  }
  return out;
}

// ---- DNS shaping ----------------------------------------------------------------------------

void patchDNS(Node& cfg, std::string_view mode, const std::vector<std::string>& servers) {
  Node* dns = cfg.find("dns");
  // A missing or malformed section is replaced by an enabled one. An existing mapping keeps its
  // own "enable", even when that is false.
  if (dns == nullptr || !dns->isMap()) {
    Node fresh = Node::map();
    fresh.set("enable", Node::boolean(true));
    dns = &cfg.set("dns", std::move(fresh));
  }
  dns->set("listen", Node::string(std::string(kDNSListen)));
  // In auto mode neither branch applies, and the profile's nameservers stay as they are.
  if (mode == "custom") {
    dns->set("nameserver", Node::strings(servers));
    // Custom servers may be given by host name behind a scheme, and the core needs plain resolvers
    // to look such names up. A list from the profile is kept.
    if (yaml::texts(dns->find("default-nameserver")).empty()) {
      dns->set("default-nameserver", Node::strings(kDomesticResolvers));
    }
  } else if (mode == "dnsmasq") {
    dns->set("nameserver", Node::strings({std::string(kDnsmasqUpstream)}));
  }
}

std::vector<std::string> directDomains(const Node& cfg) {
  std::vector<std::string> keys;
  detail::TextSet seen;
  std::vector<std::string_view> f;
  detail::forEachText(cfg.find("rules"), [&](std::string_view line) {
    detail::splitViews(line, f);
    if (f.size() < 3 || !text::equalFold(text::trimSpace(f[2]), "DIRECT")) return;
    const std::string payload = detail::lower(text::trimSpace(f[1]));
    if (payload.empty() || detail::containsAny(payload, " *:/")) return;
    const std::string type = detail::upper(text::trimSpace(f[0]));
    std::string key;
    if (type == "DOMAIN") {
      key = payload;
    } else if (type == "DOMAIN-SUFFIX") {
      key = "+." + std::string(detail::dropDot(payload));
    } else {
      return;
    }
    if (seen.insert(key).second) keys.push_back(std::move(key));
  });
  if (!seen.contains("+.cn")) keys.push_back("+.cn");
  return keys;
}

// Follows the core's order, where the first matching rule decides, but looks at DOMAIN and
// DOMAIN-SUFFIX rules alone. The target comes back in upper case, ready to compare with "DIRECT",
// and is empty when nothing matches.
std::string ruleTarget(const Node& cfg, std::string_view domain) {
  const std::string d = detail::lower(domain);
  std::string target;
  bool done = false;
  std::vector<std::string_view> f;
  detail::forEachText(cfg.find("rules"), [&](std::string_view line) {
    if (done) return;
    detail::splitViews(line, f);
    if (f.size() < 3) return;
    const std::string type = detail::upper(text::trimSpace(f[0]));
    if (type != "DOMAIN" && type != "DOMAIN-SUFFIX") return;
    const std::string payload = detail::lower(detail::dropDot(text::trimSpace(f[1])));
    // The dot in front of the payload keeps the match on a label border: "a.b.org" ends with
    // ".b.org", but "xb.org" does not.
    const bool match = payload == d || (type == "DOMAIN-SUFFIX" && d.ends_with("." + payload));
    if (!match) return;
    target = detail::upper(text::trimSpace(f[2]));
    done = true;
  });
  return target;
}

void pinDirectDNS(Node& cfg, const std::vector<std::string>& resolvers) {
  std::vector<std::string> existing = yaml::texts(cfg.find("rules"));
  std::unordered_set<std::string> known(existing.begin(), existing.end());
  std::vector<std::string> pinned;
  for (const std::string& resolver : resolvers) {
    std::string_view rest = resolver;
    if (const auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    if (const auto p = rest.find_first_of("/?#"); p != std::string_view::npos) rest = rest.substr(0, p);
    std::string host(rest);
    if (auto hostPort = url::splitHostPort(rest)) host = std::move(hostPort->host);
    const auto first = host.find_first_not_of("[]");
    host = first == std::string::npos ? std::string()
                                      : host.substr(first, host.find_last_not_of("[]") - first + 1);
    if (host.empty()) continue;
    std::string rule;
    switch (detail::parseIP(host)) {
      case detail::IPKind::V4:
        rule = "IP-CIDR," + host + "/32,DIRECT,no-resolve";
        break;
      case detail::IPKind::V6:
        rule = "IP-CIDR6," + host + "/128,DIRECT,no-resolve";
        break;
      case detail::IPKind::None:
        rule = "DOMAIN," + detail::lower(host) + ",DIRECT";
        break;
    }
    if (known.insert(rule).second) pinned.push_back(std::move(rule));
  }
  if (pinned.empty()) return;
  pinned.insert(pinned.end(), std::make_move_iterator(existing.begin()),
                std::make_move_iterator(existing.end()));
  cfg.set("rules", Node::strings(pinned));
}

// Switches DNS to real addresses: overseas resolvers by default, and direct resolvers for domains
// that the rules send DIRECT. The section is moved out of cfg and worked on locally until it is
// set back near the end. The helpers called meanwhile read the rules, not the section.
void realIPDNS(Node& cfg) {
  Node dns;
  if (Node* current = cfg.find("dns"); current != nullptr && current->isMap()) {
    dns = std::move(*current);
  } else {
    dns = Node::map();
    dns.set("enable", Node::boolean(true));
    dns.set("listen", Node::string(std::string(kDNSListen)));
  }
  dns.set("enhanced-mode", Node::string("redir-host"));
  dns.erase("fake-ip-range");
  dns.erase("fake-ip-filter");

  // Must be read before nameserver is overwritten below. The order of choice is direct-nameserver,
  // then nameserver, then the domestic list, which also steps in when the choice equals the
  // overseas list, since direct domains would then be resolved abroad.
  std::vector<std::string> direct = yaml::texts(dns.find("direct-nameserver"));
  if (direct.empty()) direct = yaml::texts(dns.find("nameserver"));
  if (direct.empty() || direct == overseasResolvers()) direct = kDomesticResolvers;

  dns.set("nameserver", Node::strings(overseasResolvers()));
  dns.set("respect-rules", Node::boolean(true));
  // With respect-rules the core's own queries follow the rules and may need a proxy. Looking up
  // the proxy servers must not depend on that, so they get the direct resolvers unless the profile
  // names its own.
  for (const char* key : {"proxy-server-nameserver", "direct-nameserver"}) {
    if (yaml::texts(dns.find(key)).empty()) dns.set(key, Node::strings(direct));
  }
  dns.erase("fallback");
  dns.erase("fallback-filter");

  // This reference points into the local dns, so adding rule-providers to cfg further down doesn't
  // affect it. Nothing may be added to dns itself while it is in use.
  Node& policy = mapAt(dns, "nameserver-policy");
  for (const std::string& key : directDomains(cfg)) {
    if (policy.find(key) == nullptr) policy.set(key, Node::strings(direct));
  }
  for (const std::string& domain : foreignDomains()) {
    const std::string key = "+." + domain;
    // A domain the rules send DIRECT keeps its direct resolver. An entry already in the policy,
    // from the profile or from the loop above, is not replaced.
    if (ruleTarget(cfg, domain) != "DIRECT" && policy.find(key) == nullptr) {
      policy.set(key, Node::strings(overseasResolvers()));
    }
  }

  Node& providers = mapAt(cfg, "rule-providers");
  // A provider of this name from the profile is kept, and the policy entry below then refers to
  // that one.
  if (providers.find("cn-domain") == nullptr) {
    Node provider = Node::map();
    provider.set("type", Node::string("http"));
    provider.set("behavior", Node::string("domain"));
    provider.set("format", Node::string("mrs"));
    provider.set("url", Node::string(brand::config::kCNRuleSetURL));
    provider.set("path", Node::string("./ruleset/cn-domain.mrs"));
    provider.set("interval", Node::integer(86400));
    providers.set("cn-domain", std::move(provider));
  }

  if (policy.find("rule-set:cn-domain") == nullptr) policy.set("rule-set:cn-domain", Node::strings(direct));
  // From here on policy must not be used, because the tree it points into has moved. The pinning
  // comes after directDomains has read the rules; otherwise the resolvers' hosts would become
  // policy keys themselves.
  cfg.set("dns", std::move(dns));
  pinDirectDNS(cfg, direct);

  // Connections now arrive with real addresses, so the host name is read from the traffic to let
  // domain rules apply. A sniffer section from the profile is replaced as a whole.
  Node sniffer = Node::map();
  sniffer.set("enable", Node::boolean(true));
  sniffer.set("force-dns-mapping", Node::boolean(true));
  sniffer.set("parse-pure-ip", Node::boolean(true));
  Node sniff = Node::map();
  auto ports = [](std::initializer_list<Node> values) {
    Node list = Node::seq();
    // The elements of an initializer list are const, so they are copied and not moved.
    for (const Node& v : values) list.push(v);
    return list;
  };
  Node http = Node::map();
  http.set("ports", ports({Node::integer(80), Node::string("8080-8880")}));
  http.set("override-destination", Node::boolean(true));
  sniff.set("HTTP", std::move(http));
  Node tls = Node::map();
  tls.set("ports", ports({Node::integer(443), Node::integer(8443)}));
  sniff.set("TLS", std::move(tls));
  Node quic = Node::map();
  quic.set("ports", ports({Node::integer(443), Node::integer(8443)}));
  sniff.set("QUIC", std::move(quic));
  sniffer.set("sniff", std::move(sniff));
  cfg.set("sniffer", std::move(sniffer));
}

void realIPForDirect(Node& cfg, const std::vector<Rule>& rules) {
  Node* dnsAt = cfg.find("dns");
  if (dnsAt == nullptr || !dnsAt->isMap() || isBoolean(dnsAt->find("enable"), false)) return;
  if (yaml::textForm(dnsAt->find("enhanced-mode")) != "fake-ip") return;
  const std::string filterMode = detail::lower(yaml::textForm(dnsAt->find("fake-ip-filter-mode")));
  if (!filterMode.empty() && filterMode != "blacklist") return;

  std::vector<std::string> filter = yaml::texts(dnsAt->find("fake-ip-filter"));
  std::unordered_set<std::string> present(filter.begin(), filter.end());
  std::vector<std::string> collected;
  for (const Rule& r : rules) {
    if (!text::equalFold(text::trimSpace(r.Target), "DIRECT")) continue;
    const std::string domain = detail::lower(detail::dropDot(text::trimSpace(r.Payload)));
    if (domain.empty() || detail::containsAny(domain, " *+:/,")) continue;
    // The merged list decides: a back rule shadowed by a subscription rule is left out.
    if (ruleTarget(cfg, domain) != "DIRECT") continue;
    const std::string type = detail::upper(text::trimSpace(r.Type));
    std::string entry;
    if (type == "DOMAIN") {
      entry = domain;
    } else if (type == "DOMAIN-SUFFIX") {
      entry = "+." + domain;
    } else {
      continue;
    }
    if (present.insert(entry).second) collected.push_back(std::move(entry));
  }
  if (collected.empty()) return;

  Node& dns = *dnsAt;
  filter.insert(filter.end(), collected.begin(), collected.end());
  dns.set("fake-ip-filter", Node::strings(filter));
  const std::vector<std::string> directNS = yaml::texts(dns.find("direct-nameserver"));
  if (directNS.empty()) return;
  Node& policy = mapAt(dns, "nameserver-policy");
  for (const std::string& entry : collected) {
    if (policy.find(entry) == nullptr) policy.set(entry, Node::strings(directNS));
  }
  if (isBoolean(dns.find("respect-rules"), true)) pinDirectDNS(cfg, directNS);
}

}  // namespace tavo::patch
