// The outbound proxy, chosen as Go's net/http ProxyFromEnvironment chooses it
// (golang.org/x/net/http/httpproxy): the only proxy decision the transport makes. ALL_PROXY
// is not read, and loopback is never proxied.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::http {

namespace {

using Addr = std::array<std::uint8_t, 16>;  // IPv4 held as an IPv4-mapped IPv6 address (url::IP)

bool isLoopback(const url::IP& ip) {
  if (ip.isV4()) return ip.bytes[12] == 127;
  static constexpr Addr one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == one;
}

struct Cidr {
  Addr base;
  int bits;  // prefix length counted over the 16-byte form
  bool contains(const Addr& ip) const {
    for (int i = 0; i < bits; ++i) {
      const int byte = i / 8;
      // Bits count from the most significant: i = 10 is byte 1, mask 0x20.
      const int mask = 0x80 >> (i % 8);
      if ((base[byte] & mask) != (ip[byte] & mask)) return false;
    }
    return true;
  }
};

// Go's net.ParseCIDR: "ip/bits" with bits within the family's width.
std::optional<Cidr> parseCidr(const std::string& s) {
  const auto slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto ip = url::parseIP(s.substr(0, slash));
  const std::string bitsText = s.substr(slash + 1);
  // At most three digits, so atoi below can't overflow.
  if (!ip || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int bits = std::atoi(bitsText.c_str());
  const bool v4 = s.substr(0, slash).find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{ip->bytes, v4 ? bits + 96 : bits};
}

struct Matchers {
  bool all = false;
  struct IpMatch {
    Addr ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;  // with a leading "."
    std::string port;
    bool matchHost;  // the bare domain itself matches too
  };
  std::vector<Cidr> cidrs;
  std::vector<IpMatch> ips;
  std::vector<DomainMatch> domains;
};

Matchers parseNoProxy(const std::string& noProxy) {
  Matchers m;
  std::size_t start = 0;
  // After the last piece `start` becomes size + 1, which ends the loop. An empty list or a
  // trailing comma yields one empty piece, skipped below.
  while (start <= noProxy.size()) {
    auto end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string p = text::asciiLower(text::trimSpace(std::string_view(noProxy).substr(start, end - start)));
    start = end + 1;
    if (p.empty()) continue;
    if (p == "*") {
      m.all = true;
      return m;
    }
    // Tried before the port split, because an IPv6 block such as "fd00::/8" has colons of its own.
    if (const auto c = parseCidr(p)) {
      m.cidrs.push_back(*c);
      continue;
    }
    std::string phost;
    std::string pport;
    if (auto hostPort = url::splitHostPort(p)) {
      if (hostPort->host.empty()) continue;
      phost = std::move(hostPort->host);
      pport = std::move(hostPort->port);
    } else {
      // No port given: `pport` stays empty, which useProxy takes as any port.
      phost = p;
    }
    if (phost.size() >= 2 && phost.front() == '[' && phost.back() == ']')
      phost = phost.substr(1, phost.size() - 2);
    if (const auto ip = url::parseIP(phost)) {
      m.ips.push_back({ip->bytes, pport});
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.com" becomes ".example.com" and, like an entry written that way, covers
    // subdomains only. A plain "example.com" gets its dot below and sets matchHost, so it covers
    // the bare domain too.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool matchHost = false;
    if (phost.front() != '.') {
      matchHost = true;
      phost.insert(phost.begin(), '.');
    }
    m.domains.push_back({phost, pport, matchHost});
  }
  return m;
}

// Go's httpproxy useProxy, on the request's host and (default-filled) port.
bool useProxy(const std::string& rawHost, const std::string& port, const Matchers& m) {
  if (rawHost == "localhost") return false;
  const auto ip = url::parseIP(rawHost);
  // Loopback is settled before any NO_PROXY entry is looked at.
  if (ip && isLoopback(*ip)) return false;
  if (m.all) return false;
  const std::string host = text::asciiLower(text::trimSpace(rawHost));
  if (ip) {
    for (const auto& c : m.cidrs) {
      if (c.contains(ip->bytes)) return false;
    }
    for (const auto& im : m.ips) {
      if (im.ip == ip->bytes && (im.port.empty() || im.port == port)) return false;
    }
  }
  for (const auto& d : m.domains) {
    // The stored leading dot keeps the match on a label boundary: ".example.com" fits
    // "a.example.com" but not "badexample.com".
    const bool suffix =
        host.size() >= d.host.size() && host.compare(host.size() - d.host.size(), d.host.size(), d.host) == 0;
    if (suffix || (d.matchHost && host == std::string_view(d.host).substr(1))) {
      // A port that differs only rules out this entry; later ones may still match.
      if (d.port.empty() || d.port == port) return false;
    }
  }
  return true;
}

// Go's parseProxy: a value without a usable scheme is read as "http://" + value.
Result<url::URL> parseProxy(const std::string& value) {
  auto u = url::parse(value);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    if (auto withScheme = url::parse("http://" + value)) return *withScheme;
  }
  // Reached when the retry fails too. The error reported is that of the value as given; if that
  // did parse, its URL is returned with its scheme unchanged.
  if (!u)
    return fail(
        Error::wrapping("invalid proxy address " + text::quote(value) + ": " + u.error().text(), u.error()));
  return *u;
}

// A variable set to the empty string counts as unset, so the lower-case name is tried next.
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return {};
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  ProxyEnv e;
  e.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  e.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  e.noProxy = envAny("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  e.cgi = cgi != nullptr && *cgi != '\0';
  return e;
}

// The proxy value is parsed, and the CGI case refused, before NO_PROXY is consulted, so a
// malformed value is an error even for an exempt host.
Result<std::string> proxyFor(const url::URL& target, const ProxyEnv& env) {
  std::string raw;
  if (target.scheme == "https") {
    raw = env.httpsProxy;
  } else if (target.scheme == "http") {
    raw = env.httpProxy;
  }
  if (raw.empty()) return std::string();
  auto proxy = parseProxy(raw);
  if (!proxy) return fail(proxy.error());
  // Applies to http targets only. A value from lower-case http_proxy is refused as well, since
  // both names fill the same field.
  if (target.scheme == "http" && env.cgi) {
    return fail("refusing to use HTTP_PROXY value in CGI environment");
  }
  std::string port = target.port();
  if (port.empty()) port = defaultPort(target.scheme);
  if (!useProxy(target.hostname(), port, parseNoProxy(env.noProxy))) return std::string();
  // Go's SOCKS5 dialer hands the host name to the proxy ("socks5h": resolved by the proxy).
  if (proxy->scheme == "socks5") proxy->scheme = "socks5h";
  return proxy->string();
}

}  // namespace tavo::http
