// Every way of capturing traffic (none, TUN, TUN without IPv6, transparent, redirect + TPROXY)
// against every "ipv6" a profile may carry (false, true, none), with and without
// --no-dns-hijack and --allow-lan: the keys that decide what is captured, who may connect and
// where DNS goes, as yaml.v3 (the core's reader) reads them, and every configuration accepted
// by the stand-in core's loader (the core's checks of prefixes and listeners).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/patch/patch.h"
#include "platform/text/text.h"
#include "testkit/testkit.h"
#include "unit/yaml_oracle.h"

namespace {

namespace patch = tavo::patch;
namespace yt = tavo::yamltest;

// The dump of one top-level key of a yamlcanon dump, or "-" when it is missing.
std::string keyDump(const std::string& dump, const std::string& key) {
  // Relies on the dump's layout: a top-level key starts its line with a quote, and whatever
  // belongs to its value is indented below it.
  std::istringstream in(dump);
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '"') {
      // Each new top-level key also closes the block before it. The closing quote and colon are
      // part of the match, so asking for "tun" cannot pick up a longer key that starts the same
      // way.
      inside = line.starts_with("\"" + key + "\": ");
      // The 4 covers two quotes, the colon and the space: for ipv6, eight characters go and "bool
      // true" is left.
      if (inside) out = line.substr(key.size() + 4) + "\n";
    } else if (inside) {
      out += line + "\n";
    }
  }
  // A key that was found always yields text ending in a newline, so a bare "-" can only mean that
  // it is missing.
  return out.empty() ? "-" : out;
}

// Builds the expected dump of a top-level list of strings. Items go in unescaped, so this suits
// only text without quotes or backslashes; an empty list gives "seq 0".
std::string seqOf(const std::vector<std::string>& items) {
  std::string s = fmt::format("seq {}\n", items.size());
  for (const auto& i : items) s += "  - str \"" + i + "\"\n";
  return s;
}

// The first line stays unindented because it follows its key on the same line; the later ones move
// two spaces in, so "  - str" becomes "    - str".
std::string nested(const std::string& dump) {  // a dump one level down
  std::string out;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) out += (out.empty() ? "" : "  ") + line + "\n";
  return out;
}

// Each pass builds one combination and compares whole key dumps as text, so an extra, missing or
// reordered entry inside "tun" or "listeners" fails as surely as a wrong value.
TEST(PatchModes, CaptureIPv6HijackAndLANInEveryCombination) {
  // Carries no "ipv6" key of its own, as the loop puts that line in front; a second one here would
  // be a duplicate key.
  const std::string base = R"(mixed-port: 7890
proxies:
  - {name: "HK 01", type: http, server: 192.0.2.10, port: 8080}
  - {name: "JP 01", type: ss, server: 192.0.2.11, port: 8388, cipher: aes-128-gcm, password: "pw-0001"}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK 01", "JP 01"]}
dns: {enable: true, enhanced-mode: fake-ip, nameserver: [223.5.5.5]}
rules:
  - MATCH,Proxy
)";
  enum Mode { Plain, Tun, TunNoIPv6, Transparent, Redirect };
  // Indexed by Mode, so the names must stay in the order of the enum.
  const char* modeNames[] = {"plain", "tun", "tun --no-ipv6", "transparent", "redir + tproxy"};
  const std::vector<std::string> lan = {"127.0.0.0/8",   "::1/128",        "10.0.0.0/8",
                                        "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",
                                        "fe80::/10",     "203.0.113.0/24", "2001:db8::7/128"};
  const tavo::testkit::TempDir dir;
  const std::string tmp = dir.path();
  int checked = 0;
  for (const Mode mode : {Plain, Tun, TunNoIPv6, Transparent, Redirect}) {
    // The empty string stands for a profile without the key.
    for (const std::string ipv6 : {"false", "true", ""}) {
      for (const bool noHijack : {false, true}) {
        for (const bool allowLAN : {false, true}) {
          SCOPED_TRACE(fmt::format("{}, profile ipv6 {}, no-dns-hijack {}, allow-lan {}", modeNames[mode],
                                   ipv6.empty() ? "absent" : ipv6, noHijack, allowLAN));
          patch::Options o;
          o.Profile = (ipv6.empty() ? "" : "ipv6: " + ipv6 + "\n") + base;
          o.Secret = "0123456789abcdef";
          o.Stack = "system";
          // Transparent mode sets only its own option and leaves Tun false, yet a "tun" section is
          // expected from it further down.
          o.Tun = mode == Tun || mode == TunNoIPv6;
          o.NoIPv6 = mode == TunNoIPv6;
          o.Transparent = mode == Transparent;
          if (mode == Redirect) {
            o.RedirPort = 7892;
            o.TProxyPort = 7893;
          }
          o.DNSNoHijack = noHijack;
          o.AllowLAN = allowLAN;
          // An interface's, one already there, and a single address.
          o.LANAllowedIPs = {"203.0.113.0/24", "10.0.0.0/8", "2001:db8::7"};
          // Given in every mode, but expected to show up only in transparent mode, as
          // "route-exclude-address".
          o.LocalIPv6 = {"fd12:3456:789a:1::/64"};
          auto built = patch::Build(o);
          ASSERT_TRUE(built.has_value()) << built.error().text();
          const auto read = yt::goRead(built->YAML);
          ASSERT_TRUE(read.ok) << read.dump;

          const bool tun = mode == Tun || mode == TunNoIPv6 || mode == Transparent;
          // IPv6 is captured in every TUN mode unless asked otherwise; elsewhere the profile's.
          const std::string wantIPv6 = tun ? (mode == TunNoIPv6 ? "bool false\n" : "bool true\n")
                                           : (ipv6.empty() ? "-" : "bool " + ipv6 + "\n");
          EXPECT_EQ(keyDump(read.dump, "ipv6"), wantIPv6);
          EXPECT_EQ(keyDump(read.dump, "allow-lan"), allowLAN ? "bool true\n" : "bool false\n");
          // LANAllowedIPs is set on every pass, so this also checks that the list stays out of the
          // configuration when allow-lan is off.
          EXPECT_EQ(keyDump(read.dump, "lan-allowed-ips"), allowLAN ? seqOf(lan) : "-");
          EXPECT_EQ(keyDump(read.dump, "bind-address"), "-");

          std::string wantTun = "-";
          if (tun) {
            // Turning the hijack off empties the list only in the two plain TUN modes; transparent
            // mode is expected to keep any:53 regardless.
            const std::string hijack =
                noHijack && mode != Transparent ? "seq 0\n" : nested(seqOf({"any:53"}));
            // Six keys are common to all TUN modes; transparent adds "auto-redirect" and
            // "route-exclude-address", which makes eight. The keys are written in alphabetical
            // order, and a new one must be put in its place and counted here.
            wantTun = fmt::format("map {}\n", mode == Transparent ? 8 : 6) +
                      "  \"auto-detect-interface\": bool true\n" +
                      (mode == Transparent ? "  \"auto-redirect\": bool true\n" : "") +
                      "  \"auto-route\": bool true\n  \"dns-hijack\": " + hijack +
                      "  \"enable\": bool true\n" +
                      (mode == Transparent
                           ? "  \"route-exclude-address\": " + nested(seqOf({"fd12:3456:789a:1::/64"}))
                           : "") +
                      "  \"stack\": str \"system\"\n  \"strict-route\": bool false\n";
          }
          EXPECT_EQ(keyDump(read.dump, "tun"), wantTun);

          std::string wantListeners = "-";
          if (mode == Redirect) {
            // Two ports, each on the IPv4 and the IPv6 loopback address, make four entries.
            wantListeners = "seq 4\n";
            for (const auto& [name, type, port, listen] :
                 {std::tuple{"tavo-redir", "redir", 7892, "127.0.0.1"},
                  std::tuple{"tavo-redir6", "redir", 7892, "::1"},
                  std::tuple{"tavo-tproxy", "tproxy", 7893, "127.0.0.1"},
                  std::tuple{"tavo-tproxy6", "tproxy", 7893, "::1"}}) {
              // The view makes this a comparison of text; two plain char pointers would be
              // compared by address. TPROXY entries carry a fifth key, "udp".
              const bool tp = std::string_view(type) == "tproxy";
              wantListeners += fmt::format(
                  "  - map {}\n    \"listen\": str \"{}\"\n    \"name\": str \"{}\"\n    \"port\": int {}\n"
                  "    \"type\": str \"{}\"\n{}",
                  tp ? 5 : 4, listen, name, port, type, tp ? "    \"udp\": bool true\n" : "");
            }
          }
          EXPECT_EQ(keyDump(read.dump, "listeners"), wantListeners);
          for (const char* gone : {"redir-port", "tproxy-port"})
            EXPECT_EQ(keyDump(read.dump, gone), "-") << gone;

          // The core takes it: every prefix and listener reads.
          const std::string file = tmp + "/runtime.yaml";
          // The same file is overwritten on each pass, and its directory is handed to the loader
          // as the home.
          tavo::testkit::writeFile(file, built->YAML);
          const auto loaded = tavo::testkit::run({TAVO_CORE_LOADER, tmp, file});
          EXPECT_EQ(loaded.code, 0) << loaded.out << loaded.err;
          ++checked;
        }
      }
    }
  }
  // Sixty passes: five modes, three "ipv6" settings and two on/off switches. It catches a loop
  // that silently runs fewer.
  EXPECT_EQ(checked, 5 * 3 * 2 * 2);
}

// The sockets the core is to open, read back from the finished configuration: what the start
// and every reload then check are the core's own.
TEST(PatchModes, ListenersOfTheRuntimeConfiguration) {
  // Comes last in each profile, so the cases can put their own top-level keys in front.
  const std::string nodes = R"(proxies:
  - {name: "HK 01", type: http, server: 192.0.2.10, port: 8080}
)";
  // Asked of the client rather than written out, since the port is not the profile's: the second
  // case sets 7890 and still expects this one.
  const int mixed = patch::MixedPort();
  using L = patch::Listener;
  struct Case {
    std::string name, profile;
    int redir = 0, tproxy = 0;
    std::string redirListen;
    bool allowLAN = false;
    std::vector<L> want;
  };
  // In the last case redirListen moves only the IPv4 redirect socket; TPROXY stays on 127.0.0.1.
  // One mixed, two redirect and four TPROXY sockets (two addresses, TCP and UDP each) make seven.
  const Case cases[] = {
      {"plain: mixed on loopback and the DNS server the client always shapes",
       nodes,
       0,
       0,
       "",
       false,
       {{"mixed", "tcp", "127.0.0.1", mixed},
        {"DNS", "udp", "127.0.0.1", 1053},
        {"DNS", "tcp", "127.0.0.1", 1053}}},
      {"the profile's own ports and listeners are gone; DNS off opens none",
       "port: 7890\nsocks-port: 7891\nredir-port: 7892\nlisteners:\n  - {name: x, type: socks, port: 1080}\n"
       "dns: {enable: false, listen: 0.0.0.0:53}\n" +
           nodes,
       0,
       0,
       "",
       false,
       {{"mixed", "tcp", "127.0.0.1", mixed}}},
      {"allow-lan: mixed on every address",
       "dns: {enable: false}\n" + nodes,
       0,
       0,
       "",
       true,
       {{"mixed", "tcp", "0.0.0.0", mixed}}},
      {"redirect on a LAN address with TPROXY: both on ::1 too, TPROXY over UDP as well",
       "dns: {enable: false}\n" + nodes,
       7892,
       7893,
       "192.168.1.1",
       false,
       {{"mixed", "tcp", "127.0.0.1", mixed},
        {"redir", "tcp", "192.168.1.1", 7892},
        {"redir", "tcp", "::1", 7892},
        {"tproxy", "tcp", "127.0.0.1", 7893},
        {"tproxy", "udp", "127.0.0.1", 7893},
        {"tproxy", "tcp", "::1", 7893},
        {"tproxy", "udp", "::1", 7893}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    patch::Options o;
    o.Profile = c.profile;
    o.Secret = "0123456789abcdef";
    o.RedirPort = c.redir;
    o.TProxyPort = c.tproxy;
    o.RedirListen = c.redirListen;
    o.AllowLAN = c.allowLAN;
    auto res = patch::Build(o);
    ASSERT_TRUE(res) << res.error().text();
    // Compares the vectors as they stand, so the order of the sockets counts and an unexpected one
    // fails.
    EXPECT_EQ(res->Listeners, c.want);
  }
}

TEST(PatchModes, LANPrefixes) {
  // An address without a length is accepted, and so is the shortest length, /0.
  for (const char* ok : {"192.0.2.0/24", "2001:db8::/32", "198.51.100.7", "fd00::1/128", "0.0.0.0/0"}) {
    EXPECT_TRUE(patch::ValidLANPrefix(ok).has_value()) << ok;
  }
  // Lengths one past the limit (33 and 129), a missing length, a leading zero and a trailing space
  // are all refused: the text is neither trimmed nor repaired.
  for (const char* bad :
       {"", "192.0.2.0/33", "2001:db8::/129", "lan", "192.0.2.0/", "192.0.2.0/024", "10.0.0.0/8 "}) {
    const auto st = patch::ValidLANPrefix(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    // The full wording is checked, with the input quoted in it, so a change to the message has to
    // be made here too.
    EXPECT_EQ(st.error().text(), "invalid LAN prefix " + tavo::text::quote(bad) +
                                     " (use an address or address/bits, IPv4 or IPv6)");
  }
}

}  // namespace
