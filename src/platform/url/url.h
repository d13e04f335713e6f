// URL parsing and escaping with the semantics of Go's net/url, which the program's
// redaction, API base handling and manifest checks follow; and "host:port" addresses split and
// joined as Go's net package does.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace tavo::url {

struct URL {
  std::string scheme;    // lower-cased as Go does
  std::string opaque;    // set for "scheme:opaque" forms without "//"
  std::string user;      // decoded user name
  std::string password;  // decoded password
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;      // host or host:port, as written (IPv6 in brackets)
  std::string path;      // decoded
  std::string rawPath;   // the escaped path when it differs from the default encoding, else empty
  std::string rawQuery;  // without "?"
  std::string fragment;  // decoded
  bool forceQuery = false;
  std::string rawFragment;  // the escaped fragment when it differs from the default encoding, else empty
  bool omitHost = false;    // "scheme:/path" (no "//"): String() writes no empty authority

  std::string hostname() const;  // host without port and brackets
  std::string port() const;      // port text, or empty
  std::string escapedPath() const;
  std::string escapedFragment() const;
  std::string string() const;  // Go's URL.String()
};

// Go's url.Parse. Errors have Go's texts, e.g. `parse "http://a b": invalid character " " in host name`.
Result<URL> parse(std::string_view raw);

// Go's url.ParseQuery: key -> values in order of appearance; pairs that fail to
// decode are skipped (Go returns the first such error alongside the values).
using Values = std::map<std::string, std::vector<std::string>>;
Values parseQuery(std::string_view rawQuery);
// The same, also setting `err` to the error Go returns with the values: "invalid semicolon
// separator in query" when any pair holds a ";", else the first decoding error.
Values parseQuery(std::string_view rawQuery, std::optional<Error>& err);

// Go's url.QueryUnescape / PathUnescape / QueryEscape / PathEscape.
Result<std::string> queryUnescape(std::string_view s);
Result<std::string> pathUnescape(std::string_view s);
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

// Go's path.Base on a slash-separated path.
std::string pathBase(std::string_view p);

// ---- IP addresses ---------------------------------------------------------------------------

// An IP address in its 16-byte form, an IPv4 address as an IPv4-mapped one (as Go's net.IP).
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  // An IPv4 address, or an IPv4-mapped IPv6 one (Go's ip.To4() != nil).
  bool isV4() const;
  // The last four bytes: the IPv4 address when isV4().
  std::array<std::uint8_t, 4> v4() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }
};

// Go's net.ParseIP: dotted IPv4 or IPv6 text, without brackets or a zone.
std::optional<IP> parseIP(std::string_view s);

// ---- host:port ----------------------------------------------------------------------------

struct HostPort {
  std::string host;  // without the brackets of "[v6]:port"
  std::string port;  // as written, unchecked (it may be empty or a service name)
};

// Go's net.SplitHostPort: "host:port", "[host]:port" or "[host%zone]:port". Errors have Go's
// texts, "address ADDR: " (nothing for an empty text) followed by "missing port in address", "too many colons
// in address", "missing ']' in address", "unexpected '[' in address" or "unexpected ']' in address".
Result<HostPort> splitHostPort(std::string_view hostport);

// The number of a port written as 1 to 5 decimal digits and within 1-65535, or nothing.
std::optional<int> portNumber(std::string_view port);

// Go's net.JoinHostPort: "host:port", the host in brackets when it holds a ':' (IPv6).
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int port);

}  // namespace tavo::url
