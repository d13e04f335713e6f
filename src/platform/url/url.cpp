// A port of the parts of Go's net/url the program relies on. The structure follows Go's
// url.go function by function so that behaviour (and error text) can be checked side by side.
#include "platform/url/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "platform/text/text.h"

namespace tavo::url {
namespace {

constexpr std::string_view kUpperHex = "0123456789ABCDEF";

enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool oneOf(std::string_view set, char c) {
  return set.find(c) != std::string_view::npos;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

Error escapeError(std::string_view s) {
  return Error("invalid URL escape " + text::quote(s));
}

Error invalidHostError(std::string_view s) {
  return Error("invalid character " + text::quote(s) + " in host name");
}

// Go's shouldEscape: whether byte c must be %-encoded in the given part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;

  const char ch = static_cast<char>(c);
  // Sub-delims, ":" and "[ ]" for host:port and IPv6 literals, and "< > \"" which Parse
  // would reject anyway (hosts cannot %-encode ASCII).
  if ((mode == Mode::Host || mode == Mode::Zone) && oneOf("!$&'()*+,;=:[]<>\"", ch)) return false;

  if (oneOf("-_.~", ch)) return false;  // unreserved marks

  if (oneOf("$&+,/:;=?@", ch)) {  // reserved: each part allows a few unescaped
    switch (mode) {
      case Mode::Path:  // the path is handled as a whole, so only "?" would end it
        return c == '?';
      case Mode::PathSegment:
        return oneOf("/;,?", ch);
      case Mode::UserPassword:  // ":" separates user from password
        return oneOf("@/?:", ch);
      case Mode::QueryComponent:
        return true;
      case Mode::Fragment:
        return false;
      case Mode::Host:
      case Mode::Zone:
        break;
    }
  }

  // In a fragment the remaining sub-delims may stay, except "'" which was always escaped.
  if (mode == Mode::Fragment && oneOf("!()*", ch)) return false;
  return true;
}

bool shouldEscape(char c, Mode mode) {
  return shouldEscape(static_cast<unsigned char>(c), mode);
}

// Go's unescape: validates every "%XY" first, then decodes ("+" is a space only in queries).
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::size_t n = 0;
  bool hasPlus = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail(escapeError(s.substr(i, 3)));
      }
      // In a host, %-encoding may only produce non-ASCII bytes, except "%25" which
      // introduces an IPv6 zone.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(escapeError(s.substr(i, 3)));
      }
      if (mode == Mode::Zone) {
        // A zone may escape anything it could have written directly (and a space).
        const auto v = static_cast<unsigned char>((unhex(s[i + 1]) << 4) | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) {
          return fail(escapeError(s.substr(i, 3)));
        }
      }
      i += 3;
    } else if (c == '+') {
      hasPlus = mode == Mode::QueryComponent;
      ++i;
    } else {
      if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(c, mode)) {
        return fail(invalidHostError(s.substr(i, 1)));
      }
      ++i;
    }
  }

  if (n == 0 && !hasPlus) return std::string(s);

  std::string out;
  out.reserve(s.size() - 2 * n);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>((unhex(s[i + 1]) << 4) | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(mode == Mode::QueryComponent ? ' ' : '+');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kUpperHex[b >> 4]);
      out.push_back(kUpperHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Empty, or ":" followed by decimal digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// userinfo = *( unreserved / pct-encoded / sub-delims / ":" ), plus "@" which Go tolerates.
// Non-ASCII is never valid here.
bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (oneOf("-._:~!$&'()*+,;=%@", c));
  });
}

bool containsControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7F;
  });
}

bool contains(std::string_view s, char c) {
  return s.find(c) != std::string_view::npos;
}

// Splits off a leading "scheme:" when the text starts with [a-zA-Z][a-zA-Z0-9+.-]*":".
// Otherwise the scheme is empty and the whole text is the rest.
Result<std::pair<std::string_view, std::string_view>> getScheme(std::string_view raw) {
  using Pair = std::pair<std::string_view, std::string_view>;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Pair{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return Pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return Pair{{}, raw};
  }
  return Pair{{}, raw};
}

// host[:port] without user information; IPv6 literals in brackets, with an optional
// "%25"-introduced zone.
Result<std::string> parseHost(std::string_view host) {
  if (text::startsWith(host, "[")) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return fail("invalid port " + text::quote(colonPort) + " after host");

    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return fail(h1.error());
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2) return fail(h2.error());
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (!h3) return fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return fail("invalid port " + text::quote(colonPort) + " after host");
  }
  return unescape(host, Mode::Host);
}

Status parseAuthority(std::string_view authority, URL& u) {
  const std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
  const std::size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!user) return fail(user.error());
  u.user = std::move(*user);
  u.hasUser = true;
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!password) return fail(password.error());
    u.password = std::move(*password);
    u.hasPassword = true;
  }
  return {};
}

// Path is stored decoded; RawPath keeps the written form only when the default encoding
// of Path would differ from it.
Status setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  u.rawPath = escape(u.path, Mode::Path) == p ? std::string() : std::string(p);
  return {};
}

Status setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Mode::Fragment);
  if (!frag) return fail(frag.error());
  u.fragment = std::move(*frag);
  u.rawFragment = escape(u.fragment, Mode::Fragment) == f ? std::string() : std::string(f);
  return {};
}

// Whether s needs no escaping beyond what it has: %-escapes and sub-delims are allowed as is.
bool validEncoded(std::string_view s, Mode mode) {
  return std::all_of(s.begin(), s.end(),
                     [mode](char c) { return (oneOf("!$&'()*+,;=:@[]%", c)) || !shouldEscape(c, mode); });
}

// Go's parse(rawURL, viaRequest=false): everything except the fragment.
Result<URL> parseReference(std::string_view raw) {
  if (containsControlByte(raw)) return fail("net/url: invalid control character in URL");

  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }

  auto scheme = getScheme(raw);
  if (!scheme) return fail(scheme.error());
  u.scheme = text::asciiLower(scheme->first);
  std::string_view rest = scheme->second;

  if (text::endsWith(rest, "?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!text::startsWith(rest, "/")) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:someone@example.com").
      u.opaque = std::string(rest);
      return u;
    }
    // A relative reference whose first segment has a colon would read as a scheme.
    if (contains(rest.substr(0, rest.find('/')), ':')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !text::startsWith(rest, "///")) && text::startsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return fail(st.error());
  } else if (!u.scheme.empty() && text::startsWith(rest, "/")) {
    u.omitHost = true;
  }

  if (auto st = setPath(u, rest); !st) return fail(st.error());
  return u;
}

Error parseError(std::string_view raw, const Error& cause) {
  return wrap("parse " + text::quote(raw), cause);
}

// Go's url.splitHostPort (not net.SplitHostPort): the port only when it is numeric; brackets
// removed from the host.
std::pair<std::string, std::string> urlHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (text::startsWith(host, "[") && text::endsWith(host, "]")) host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string URL::hostname() const {
  return urlHostPort(host).first;
}

std::string URL::port() const {
  return urlHostPort(host).second;
}

std::string URL::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    if (auto p = unescape(rawPath, Mode::Path); p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    if (auto f = unescape(rawFragment, Mode::Fragment); f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

std::string URL::string() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!(omitHost && host.empty() && !hasUser)) {
        if (!host.empty() || !path.empty() || hasUser) {
          buf += "//";
          authority = true;
        }
        if (hasUser) {
          buf += escape(user, Mode::UserPassword);
          if (hasPassword) {
            buf += ':';
            buf += escape(password, Mode::UserPassword);
          }
          buf += '@';
        }
        if (!host.empty()) buf += escape(host, Mode::Host);
      }
    }
    std::string p = escapedPath();
    // Without an authority, a path that starts "//" would read back as a host ("//evil/x" is
    // host "evil"). Go prints it so; the second slash is written escaped instead, which
    // decodes to the same path.
    if (!authority && p.starts_with("//")) p.replace(1, 1, "%2F");
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // "this:that" as a first segment would read as a scheme: write "./this:that".
      if (contains(std::string_view(p).substr(0, p.find('/')), ':')) buf += "./";
    }
    buf += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    buf += '?';
    buf += rawQuery;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += escapedFragment();
  }
  return buf;
}

Result<URL> parse(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  const std::string_view withoutFragment = raw.substr(0, hash);
  auto u = parseReference(withoutFragment);
  if (!u) return fail(parseError(withoutFragment, u.error()));
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return u;
  if (auto st = setFragment(*u, raw.substr(hash + 1)); !st) return fail(parseError(raw, st.error()));
  return u;
}

Values parseQuery(std::string_view rawQuery, std::optional<Error>& err) {
  Values m;
  err.reset();
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (contains(pair, ';')) {
      err = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!err) err = key.error();
      continue;
    }
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!err) err = value.error();
      continue;
    }
    m[std::move(*key)].push_back(std::move(*value));
  }
  return m;
}

Values parseQuery(std::string_view rawQuery) {
  std::optional<Error> ignored;
  return parseQuery(rawQuery, ignored);
}

Result<std::string> queryUnescape(std::string_view s) {
  return unescape(s, Mode::QueryComponent);
}

Result<std::string> pathUnescape(std::string_view s) {
  return unescape(s, Mode::PathSegment);
}

std::string queryEscape(std::string_view s) {
  return escape(s, Mode::QueryComponent);
}

std::string pathEscape(std::string_view s) {
  return escape(s, Mode::PathSegment);
}

std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (const std::size_t slash = p.rfind('/'); slash != std::string_view::npos) p = p.substr(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

// ---- IP addresses ---------------------------------------------------------------------------

bool IP::isV4() const {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(std::begin(kMapped), std::end(kMapped), bytes.begin());
}

std::optional<IP> parseIP(std::string_view s) {
  const std::string text(s);
  IP ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data() + 12) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    return ip;
  }
  if (text.find('%') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1)
    return ip;
  return std::nullopt;
}

// ---- host:port ----------------------------------------------------------------------------

Result<HostPort> splitHostPort(std::string_view hostport) {
  const auto addrError = [&](std::string_view why) {
    return fail(hostport.empty() ? std::string(why)
                                 : "address " + std::string(hostport) + ": " + std::string(why));
  };
  // The port starts after the last colon.
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError("missing port in address");
  std::string_view host;
  std::size_t noOpen = 0;   // no '[' from here on
  std::size_t noClose = 0;  // no ']' from here on
  if (hostport.front() == '[') {
    // The first ']' just before the last ':'.
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError("missing ']' in address");
    if (end + 1 == hostport.size()) return addrError("missing port in address");
    if (end + 1 != colon) {
      return addrError(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrError("too many colons in address");
  }
  if (hostport.find('[', noOpen) != std::string_view::npos) return addrError("unexpected '[' in address");
  if (hostport.find(']', noClose) != std::string_view::npos) return addrError("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::optional<int> portNumber(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  int n = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

std::string joinHostPort(std::string_view host, int port) {
  return joinHostPort(host, std::to_string(port));
}

}  // namespace tavo::url
