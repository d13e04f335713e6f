// Expected values below were taken from Go's net/url (url.Parse, URL.String, ParseQuery, ...)
// on the same inputs.
#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavo::url {
namespace {

struct ParseCase {
  std::string raw;
  URL want;
  std::string hostname;
  std::string port;
  std::string escapedPath;
  std::string string;  // URL.String() of the parsed value
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.raw;
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, FieldsAccessorsAndString) {
  const ParseCase& c = GetParam();
  auto got = parse(c.raw);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->scheme, c.want.scheme);
  EXPECT_EQ(got->opaque, c.want.opaque);
  EXPECT_EQ(got->hasUser, c.want.hasUser);
  EXPECT_EQ(got->user, c.want.user);
  EXPECT_EQ(got->hasPassword, c.want.hasPassword);
  EXPECT_EQ(got->password, c.want.password);
  EXPECT_EQ(got->host, c.want.host);
  EXPECT_EQ(got->path, c.want.path);
  EXPECT_EQ(got->rawPath, c.want.rawPath);
  EXPECT_EQ(got->rawQuery, c.want.rawQuery);
  EXPECT_EQ(got->forceQuery, c.want.forceQuery);
  EXPECT_EQ(got->fragment, c.want.fragment);
  EXPECT_EQ(got->omitHost, c.want.omitHost);
  EXPECT_EQ(got->hostname(), c.hostname);
  EXPECT_EQ(got->port(), c.port);
  EXPECT_EQ(got->escapedPath(), c.escapedPath);
  EXPECT_EQ(got->string(), c.string);
}

INSTANTIATE_TEST_SUITE_P(
    GoParse, ParseTest,
    testing::Values(
        // Everything at once; the escaped "/" keeps RawPath, user info is decoded.
        ParseCase{"https://user:p%40ss@Example.COM:8443/a%2Fb/c%20d?x=1&y=2#top%20part",
                  {.scheme = "https",
                   .user = "user",
                   .password = "p@ss",
                   .hasUser = true,
                   .hasPassword = true,
                   .host = "Example.COM:8443",
                   .path = "/a/b/c d",
                   .rawPath = "/a%2Fb/c%20d",
                   .rawQuery = "x=1&y=2",
                   .fragment = "top part"},
                  "Example.COM",
                  "8443",
                  "/a%2Fb/c%20d",
                  "https://user:p%40ss@Example.COM:8443/a%2Fb/c%20d?x=1&y=2#top%20part"},
        // Scheme lower-cased; IPv6 zone "%25" decoded in Host and re-escaped by String.
        ParseCase{"HTTP://[fe80::1%25en0]:8080/x",
                  {.scheme = "http", .host = "[fe80::1%en0]:8080", .path = "/x"},
                  "fe80::1%en0",
                  "8080",
                  "/x",
                  "http://[fe80::1%25en0]:8080/x"},
        ParseCase{"http://[::1]/",
                  {.scheme = "http", .host = "[::1]", .path = "/"},
                  "::1",
                  "",
                  "/",
                  "http://[::1]/"},
        // An empty port is valid and reads as no port.
        ParseCase{"http://example.com:/p",
                  {.scheme = "http", .host = "example.com:", .path = "/p"},
                  "example.com",
                  "",
                  "/p",
                  "http://example.com:/p"},
        // A needless escape is kept as written.
        ParseCase{"http://h/%7Euser",
                  {.scheme = "http", .host = "h", .path = "/~user", .rawPath = "/%7Euser"},
                  "h",
                  "",
                  "/%7Euser",
                  "http://h/%7Euser"},
        // No scheme: the whole text is a path.
        ParseCase{"example.com/x", {.path = "example.com/x"}, "", "", "example.com/x", "example.com/x"},
        ParseCase{"/a/b?q", {.path = "/a/b", .rawQuery = "q"}, "", "", "/a/b", "/a/b?q"},
        ParseCase{"//cdn.example.net/p",
                  {.host = "cdn.example.net", .path = "/p"},
                  "cdn.example.net",
                  "",
                  "/p",
                  "//cdn.example.net/p"},
        ParseCase{"#frag", {.fragment = "frag"}, "", "", "", "#frag"},
        ParseCase{"*", {.path = "*"}, "", "", "*", "*"},
        // Rootless after a scheme: opaque, query still split off.
        ParseCase{"mailto:joe@example.com?subject=hi",
                  {.scheme = "mailto", .opaque = "joe@example.com", .rawQuery = "subject=hi"},
                  "",
                  "",
                  "",
                  "mailto:joe@example.com?subject=hi"},
        // "scheme:/path" has no authority and String writes none.
        ParseCase{"scheme:/path",
                  {.scheme = "scheme", .path = "/path", .omitHost = true},
                  "",
                  "",
                  "/path",
                  "scheme:/path"},
        ParseCase{"file:///etc/hosts",
                  {.scheme = "file", .path = "/etc/hosts"},
                  "",
                  "",
                  "/etc/hosts",
                  "file:///etc/hosts"},
        ParseCase{"http://x?", {.scheme = "http", .host = "x", .forceQuery = true}, "x", "", "", "http://x?"},
        ParseCase{"http://h/a?b?c",
                  {.scheme = "http", .host = "h", .path = "/a", .rawQuery = "b?c"},
                  "h",
                  "",
                  "/a",
                  "http://h/a?b?c"},
        ParseCase{"http://u@h",
                  {.scheme = "http", .user = "u", .hasUser = true, .host = "h"},
                  "h",
                  "",
                  "",
                  "http://u@h"},
        ParseCase{"http://:pw@h/",
                  {.scheme = "http",
                   .password = "pw",
                   .hasUser = true,
                   .hasPassword = true,
                   .host = "h",
                   .path = "/"},
                  "h",
                  "",
                  "/",
                  "http://:pw@h/"},
        // Control characters are only refused before the "#".
        ParseCase{"http://h/?q=1#a\nb",
                  {.scheme = "http", .host = "h", .path = "/", .rawQuery = "q=1", .fragment = "a\nb"},
                  "h",
                  "",
                  "/",
                  "http://h/?q=1#a%0Ab"}));

TEST(ParseErrors, GoTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      // A fragment error quotes the whole text, any other error the text before "#".
      {"http://x/a#%zz", R"(parse "http://x/a#%zz": invalid URL escape "%zz")"},
      {"http://a b/#f", R"(parse "http://a b/": invalid character " " in host name)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://x:y/", R"(parse "http://x:y/": invalid port ":y" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {"http://h\tx/", R"(parse "http://h\tx/": net/url: invalid control character in URL)"},
      // Hosts may %-encode only non-ASCII bytes; a zone may not smuggle in a newline.
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://[fe80::1%25%0a]/", R"(parse "http://[fe80::1%25%0a]/": invalid URL escape "%0a")"},
      {"http://u\xff@h/", R"(parse "http://u\xff@h/": net/url: invalid userinfo)"},
  };
  for (const auto& [raw, want] : cases) {
    auto got = parse(raw);
    ASSERT_FALSE(got.has_value()) << raw;
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(ParseErrors, KeepTheCause) {
  auto got = parse("http://x/%zz");
  ASSERT_FALSE(got.has_value());
  auto cause = got.error().cause();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->text(), R"(invalid URL escape "%zz")");
}

TEST(URLString, BuiltValues) {
  // A relative path whose first segment has a colon gets "./" so it does not read as a scheme.
  EXPECT_EQ((URL{.path = "this:that"}).string(), "./this:that");
  // Host needs "/" before a relative path; user info is escaped.
  EXPECT_EQ((URL{.scheme = "https",
                 .user = "a@b",
                 .password = "p:w/",
                 .hasUser = true,
                 .hasPassword = true,
                 .host = "h",
                 .path = "x y?"})
                .string(),
            "https://a%40b:p%3Aw%2F@h/x%20y%3F");
  // A path that starts "//" without an authority keeps reading as a path, with the same
  // decoded text; with an authority it is printed as it stands.
  for (const std::string in : {"/%2F837\xff'%be5", "http:/%2Fa\xff", "/%2Fa/%2Fb\xff"}) {
    auto u = parse(in);
    ASSERT_TRUE(u.has_value()) << in;
    auto again = parse(u->string());
    ASSERT_TRUE(again.has_value()) << u->string();
    EXPECT_EQ(again->host, "") << u->string();
    EXPECT_EQ(again->path, u->path) << u->string();
    EXPECT_EQ(again->string(), u->string());
  }
  EXPECT_EQ((URL{.path = "//a b"}).string(), "/%2Fa%20b");
  EXPECT_EQ((URL{.scheme = "file", .path = "//a"}).string(), "file:////a");
  // A raw path that does not decode to Path is ignored.
  EXPECT_EQ((URL{.path = "/a b", .rawPath = "/other"}).escapedPath(), "/a%20b");
  // Ports must be numeric; otherwise the whole host is the host name.
  URL hostOnly{.host = "h:x"};
  EXPECT_EQ(hostOnly.hostname(), "h:x");
  EXPECT_EQ(hostOnly.port(), "");
}

TEST(ParseQuery, ValuesAndErrors) {
  struct Case {
    std::string query;
    Values want;
    std::optional<std::string> err;
  };
  const std::vector<Case> cases = {
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, std::nullopt},
      {"x+y=a+b%21", {{"x y", {"a b!"}}}, std::nullopt},
      {"flag&=v&k=1=2", {{"flag", {""}}, {"", {"v"}}, {"k", {"1=2"}}}, std::nullopt},
      {"&&a=1&", {{"a", {"1"}}}, std::nullopt},
      {"", {}, std::nullopt},
      {"a=%zz&b=%&c=3", {{"c", {"3"}}}, R"(invalid URL escape "%zz")"},
      {"%zz=1&b=2", {{"b", {"2"}}}, R"(invalid URL escape "%zz")"},
      // Semicolons are no separator: the pair is dropped, and that error wins.
      {"a=1;b=2&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
      {"a=%zz&b=1;&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
      {"a=%3B", {{"a", {";"}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Error> err;
    EXPECT_EQ(parseQuery(c.query, err), c.want) << c.query;
    if (c.err) {
      ASSERT_TRUE(err.has_value()) << c.query;
      EXPECT_EQ(err->text(), *c.err);
    } else {
      EXPECT_FALSE(err.has_value()) << c.query << ": " << err->text();
    }
    EXPECT_EQ(parseQuery(c.query), c.want) << c.query;
  }
}

TEST(Unescape, QueryAndPath) {
  struct Case {
    std::string in;
    std::string query;  // QueryUnescape
    std::string path;   // PathUnescape
  };
  for (const Case& c : std::vector<Case>{
           {"a+b%20c", "a b c", "a+b c"},
           {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
           {"%2F%25", "/%", "/%"},
           {"plain", "plain", "plain"},
       }) {
    auto q = queryUnescape(c.in);
    auto p = pathUnescape(c.in);
    ASSERT_TRUE(q && p) << c.in;
    EXPECT_EQ(*q, c.query);
    EXPECT_EQ(*p, c.path);
  }
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"%zz", R"(invalid URL escape "%zz")"},
           {"ab%", R"(invalid URL escape "%")"},
           {"ab%4", R"(invalid URL escape "%4")"},
           {"%4g%41", R"(invalid URL escape "%4g")"},
       }) {
    auto q = queryUnescape(in);
    auto p = pathUnescape(in);
    ASSERT_FALSE(q.has_value()) << in;
    ASSERT_FALSE(p.has_value()) << in;
    EXPECT_EQ(q.error().text(), want);
    EXPECT_EQ(p.error().text(), want);
  }
}

TEST(Escape, QueryAndPathTables) {
  struct Case {
    std::string in;
    std::string query;  // QueryEscape
    std::string path;   // PathEscape
  };
  for (const Case& c : std::vector<Case>{
           {"a b/c?d&e=f;g,h~i-j_k.l@m:n$o+p", "a+b%2Fc%3Fd%26e%3Df%3Bg%2Ch~i-j_k.l%40m%3An%24o%2Bp",
            "a%20b%2Fc%3Fd&e=f%3Bg%2Ch~i-j_k.l@m:n$o+p"},
           {"!*'()[]<>\"#%{}|\\^`", "%21%2A%27%28%29%5B%5D%3C%3E%22%23%25%7B%7D%7C%5C%5E%60",
            "%21%2A%27%28%29%5B%5D%3C%3E%22%23%25%7B%7D%7C%5C%5E%60"},
           {"\xc3\xa9\xe2\x82\xac\xff", "%C3%A9%E2%82%AC%FF", "%C3%A9%E2%82%AC%FF"},
           {"", "", ""},
       }) {
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(queryUnescape(c.query).value_or("?"), c.in);
    EXPECT_EQ(pathUnescape(c.path).value_or("?"), c.in);
  }
}

TEST(PathBase, GoCases) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "."},
           {"/", "/"},
           {"///", "/"},
           {"a", "a"},
           {"/a/b", "b"},
           {"/a/b//", "b"},
           {"a/./", "."},
           {"/x/token value", "token value"},
       }) {
    EXPECT_EQ(pathBase(in), want) << in;
  }
}

// Go's net.ParseIP on the same inputs: IPv4 (and IPv4-mapped IPv6) read as To4() != nil.
TEST(IPAddress, ParseLikeGo) {
  struct Case {
    std::string in;
    int family;  // 0 none, 4, 6
  };
  for (const Case& c : std::vector<Case>{
           {"192.0.2.1", 4},
           {"::ffff:192.168.0.2", 4},
           {"2001:db8::1", 6},
           {"::1", 6},
           {"::", 6},
           {"192.0.2", 0},
           {"192.0.2.256", 0},
           {"[::1]", 0},
           {"fe80::1%eth0", 0},
           {" 192.0.2.1", 0},
           {"example.com", 0},
           {"", 0},
       }) {
    const auto ip = parseIP(c.in);
    EXPECT_EQ(!ip ? 0 : ip->isV4() ? 4 : 6, c.family) << c.in;
  }
  EXPECT_EQ(parseIP("10.1.2.3")->v4(), (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(parseIP("::ffff:172.16.0.9")->v4(), (std::array<std::uint8_t, 4>{172, 16, 0, 9}));
  EXPECT_EQ(parseIP("::1")->bytes,
            (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

// Go's net.SplitHostPort on the same inputs: the host and port, or the error's text.
TEST(HostPort, SplitLikeGo) {
  struct Case {
    std::string in, host, port, err;
  };
  for (const Case& c : std::vector<Case>{
           {"example.com:443", "example.com", "443", ""},
           {"192.0.2.1:53", "192.0.2.1", "53", ""},
           {"[::1]:53", "::1", "53", ""},
           {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
           {":80", "", "80", ""},
           {"host:", "host", "", ""},
           {"[::1]:", "::1", "", ""},
           {"host:http", "host", "http", ""},  // the port is not checked here
           {"example.com", "", "", "address example.com: missing port in address"},
           {"", "", "", "missing port in address"},
           {"[::1]", "", "", "address [::1]: missing port in address"},
           {"[::1]80", "", "", "address [::1]80: missing port in address"},
           {"::1", "", "", "address ::1: too many colons in address"},
           {"2001:db8::1:53", "", "", "address 2001:db8::1:53: too many colons in address"},
           {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
           {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
           {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
           {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
           {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
           {"[::1]:8]0", "", "", "address [::1]:8]0: unexpected ']' in address"},
       }) {
    const auto got = splitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), c.err) << c.in;
    }
  }
}

TEST(HostPort, PortNumbers) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::optional<int>>>{
           {"53", 53},
           {"1", 1},
           {"65535", 65535},
           {"00053", 53},
           {"0", std::nullopt},
           {"65536", std::nullopt},
           {"99999", std::nullopt},
           {"000053", std::nullopt},
           {"", std::nullopt},
           {"+53", std::nullopt},
           {"-1", std::nullopt},
           {"5 3", std::nullopt},
           {"http", std::nullopt},
       }) {
    EXPECT_EQ(portNumber(in), want) << in;
  }
}

TEST(HostPort, JoinBracketsIPv6AndSplitsBack) {
  EXPECT_EQ(joinHostPort("example.com", 443), "example.com:443");
  EXPECT_EQ(joinHostPort("192.0.2.1", "53"), "192.0.2.1:53");
  EXPECT_EQ(joinHostPort("::1", 9090), "[::1]:9090");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  EXPECT_EQ(joinHostPort("", 80), ":80");
  for (const std::string host : {"example.com", "::1", "fe80::1%eth0", "2001:db8::"}) {
    const auto back = splitHostPort(joinHostPort(host, 8080));
    ASSERT_TRUE(back.has_value()) << host;
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, "8080");
  }
}

}  // namespace
}  // namespace tavo::url
