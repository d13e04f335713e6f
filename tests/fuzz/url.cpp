// URL parser and escapes: the escapes invert each other, and a parsed URL prints as text that
// parses to the same printed URL (but for Go's own exception, a zone with bytes outside ASCII).
#include "platform/url/url.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"

using tavo::fuzz::check;
namespace url = tavo::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto q = url::queryUnescape(url::queryEscape(in));
  check(q.has_value() && *q == in, "queryUnescape(queryEscape(s)) is not s");
  auto p = url::pathUnescape(url::pathEscape(in));
  check(p.has_value() && *p == in, "pathUnescape(pathEscape(s)) is not s");
  (void)url::queryUnescape(in);
  (void)url::pathUnescape(in);
  (void)url::pathBase(in);
  std::optional<tavo::Error> err;
  (void)url::parseQuery(in, err);

  auto u = url::parse(in);
  if (!u) return 0;
  (void)u->hostname();
  (void)u->port();
  const std::string printed = u->string();
  auto again = url::parse(printed);
  // As in Go, an IPv6 zone ("[fe80::1%25eth0]") is printed with every byte outside ASCII
  // escaped, and the zone's reader refuses such escapes: that URL does not read back.
  if (!again && u->host.find('%') != std::string::npos) return 0;
  check(again.has_value(), "a printed URL does not parse",
        printed + (again ? "" : "\n" + again.error().text()));
  // A first segment with a colon is printed after "./" (RFC 3986 4.2), which then reads as
  // part of the path.
  const bool dotted = printed.starts_with("./") && !u->path.starts_with("./");
  check(again->host == u->host && again->path == (dotted ? "./" + u->path : u->path),
        "a printed URL reads back with another host or path", printed);
  check(again->string() == printed, "a printed URL prints differently after parsing",
        printed + "\n" + again->string());
  return 0;
}
