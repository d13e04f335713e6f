// The runtime configuration builder, table-driven over small fixture profiles in
// tests/fixtures/patch. How the core reads what Build writes is checked against yaml.v3 in
// patch_conformance_test.cpp.
#include "internal/patch/patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/brand/brand.h"
#include "internal/patch/detail.h"
#include "platform/text/text.h"
#include "testkit/testkit.h"
#include "unit/yaml_oracle.h"

namespace {

using tavo::patch::Landing;
using tavo::patch::Options;
using tavo::patch::Rule;
using tavo::yaml::Kind;
using tavo::yaml::Node;
namespace brand = tavo::brand;
namespace patch = tavo::patch;
namespace yaml = tavo::yaml;
using Strings = std::vector<std::string>;

std::string fixture(const std::string& name) {
  return tavo::yamltest::readSource("tests/fixtures/patch/" + name);
}

// Gives each test options that pass Build's checks apart from what the test changes. A test that
// wants a refusal overwrites the field, as ChecksInOrder does with the secret.
Options optionsFor(const std::string& profile) {
  Options o;
  o.Profile = profile;
  // Build refuses an empty secret with "controller secret is required", so a value has to be set
  // here even for tests that don't look at it.
  o.Secret = "controller-secret-1";
  return o;
}

// Builds and reads the result back as a tree.
Node build(const Options& o, patch::Result* out = nullptr) {
  auto r = patch::Build(o);
  if (!r) {
    // ADD_FAILURE records the failure without leaving the function. The ASSERT macros can't be
    // used here because they return void, so the caller goes on with an empty mapping and the test
    // still counts as failed.
    ADD_FAILURE() << r.error().text();
    return Node::map();
  }
  auto doc = yaml::parse(r->YAML);
  if (!doc) {
    ADD_FAILURE() << doc.error().text();
    return Node::map();
  }
  // The result is moved out last, after its YAML has been parsed. If the build or the parse fails,
  // *out keeps what it held before.
  if (out != nullptr) *out = std::move(*r);
  return std::move(*doc);
}

// Success is spelled "built" so that a table can hold it in the same column as the error texts.
std::string buildError(const Options& o) {
  auto r = patch::Build(o);
  return r ? std::string("built") : r.error().text();
}

// The value at a dotted path of mapping keys, or nullptr.
const Node* at(const Node& n, const std::string& path) {
  const Node* cur = &n;
  std::size_t start = 0;
  // Each round takes one key. For "profile.store-selected" the first dot is at 7, so "profile" is
  // looked up, start becomes 8, and the rest is the last key because no further dot follows. A key
  // that isn't there makes cur null and ends the walk. A key that itself contains a dot can't be
  // reached this way.
  while (cur != nullptr) {
    const std::size_t dot = path.find('.', start);
    cur = cur->find(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return cur;
}

std::string textAt(const Node& n, const std::string& path) {
  return yaml::textForm(at(n, path));
}
// The list form of textAt. A path that isn't there gives an empty list, which is how a group
// without "proxies" compares equal to an empty expectation.
Strings textsAt(const Node& n, const std::string& path) {
  return yaml::texts(at(n, path));
}

// Finds the first group of that name, passing over entries that aren't mappings. The configuration
// must have a "proxy-groups" key, since it is dereferenced unchecked, and callers dereference the
// answer, so the group must exist too. The pointer leads into cfg and is valid only as long as cfg
// is.
const Node* group(const Node& cfg, const std::string& name) {
  for (const Node& g : cfg.find("proxy-groups")->items) {
    if (g.isMap() && yaml::textForm(g.find("name")) == name) return &g;
  }
  return nullptr;
}

// Parses text straight into a tree without going through Build, for tests that call the functions
// of patch::detail on a tree of their own. A parse error is recorded as a failure and an empty
// mapping stands in for the tree.
Node doc(const std::string& text) {
  auto d = yaml::parse(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
  return d ? std::move(*d) : Node::map();
}

// ---- Assembly -----------------------------------------------------------------------------

TEST(PatchBuild, RewritesTheTopLevel) {
  const Node cfg = build(optionsFor(fixture("basic.yaml")));
  // The options ask for neither TUN nor a redir or tproxy port, so "tun" and "listeners" must be
  // absent altogether. ListenersAndTun covers the same two keys when the options do ask for them.
  for (const char* gone : {"port", "socks-port", "redir-port", "tproxy-port", "listeners", "tunnels",
                           "external-controller-tls", "external-ui", "external-ui-url", "tun", "ss-config",
                           "vmess-config", "tuic-server", "tcptun-config", "udptun-config"}) {
    EXPECT_EQ(cfg.find(gone), nullptr) << gone;
  }
  EXPECT_EQ(textAt(cfg, "mixed-port"), std::to_string(tavo::brand::MixedPort()));
  // textAt compares only the spelling, so a port written as a quoted text would pass the line
  // above. The kind tells the number from the text; the boolean of allow-lan is checked the same
  // way below.
  EXPECT_EQ(at(cfg, "mixed-port")->kind, Kind::Int);
  EXPECT_EQ(textAt(cfg, "external-controller"), "127.0.0.1:" + std::to_string(tavo::brand::ControllerPort()));
  EXPECT_EQ(textAt(cfg, "secret"), "controller-secret-1");
  EXPECT_EQ(at(cfg, "allow-lan")->kind, Kind::Bool);
  EXPECT_EQ(textAt(cfg, "allow-lan"), "false");
  EXPECT_EQ(textAt(cfg, "mode"), "rule");
  EXPECT_EQ(textAt(cfg, "log-level"), "warning");
  EXPECT_EQ(textAt(cfg, "profile.store-selected"), "true");
  EXPECT_EQ(textAt(cfg, "profile.store-fake-ip"), "true");
  // Keys that Build doesn't know are passed through with their values rather than dropped.
  EXPECT_EQ(textAt(cfg, "unknown-top-level.kept"), "as is");
  EXPECT_EQ(patch::ControllerAddress(), "127.0.0.1:" + brand::ControllerPortS);  // the brand's settings
  EXPECT_EQ(patch::MixedPort(), brand::MixedPort());

  // Here "profile" is a plain text where a mapping is expected. Build has to replace it with a
  // mapping before it can set store-selected inside it. The same build checks that AllowLAN and
  // Mode from the options reach the output.
  Options o = optionsFor("proxies: []\nprofile: not a mapping\n");
  o.AllowLAN = true;
  o.Mode = "direct";
  const Node other = build(o);
  EXPECT_EQ(textAt(other, "allow-lan"), "true");
  EXPECT_EQ(textAt(other, "mode"), "direct");
  EXPECT_EQ(textAt(other, "profile.store-selected"), "true");
}

// The first failing check wins, in the order profile, mode, stack, secret, DNS mode, servers.
TEST(PatchBuild, ChecksInOrder) {
  // Several cases break more than one check at once, which is what shows the order. "list" has a
  // bad profile, a bad mode and no secret, and the profile is reported; "mode case" adds a bad
  // stack to a bad mode, and the mode is reported; "secret first" has a bad DNS mode behind an
  // empty secret.
  struct Case {
    const char* name;
    std::string profile;
    std::string mode, stack, secret, dnsMode;
    Strings servers;
    std::string want;
  };
  // The smallest profile that passes: an empty proxies list is accepted, while a mapping without
  // the key is refused, as the case "no proxies" shows.
  const std::string ok = "proxies: []\n";
  const std::vector<Case> cases = {
      {"list", "- a\n", "bogus", "", "", "", {}, "subscription content is not a valid clash config"},
      {"empty", "", "", "", "s", "", {}, "subscription content is not a valid clash config"},
      {"no proxies", "a: 1\n", "", "", "s", "", {}, "subscription content has no proxies list"},
      {"broken",
       "a: [1\n",
       "",
       "",
       "s",
       "",
       {},
       "parse subscription: yaml: line 1: did not find expected ',' or ']'"},
      {"mode case", ok, "Rule", "lwip", "", "", {}, "invalid mode \"Rule\" (rule|global|direct)"},
      {"stack without tun", ok, "", "lwip", "", "", {}, "invalid tun stack \"lwip\" (gvisor|system)"},
      {"secret first", ok, "", "", "", "bogus", {}, "controller secret is required"},
      {"dns mode", ok, "", "", "s", "Custom", {}, "invalid dns mode \"Custom\" (auto|custom|dnsmasq)"},
      {"custom empty", ok, "", "", "s", "custom", {}, "dns mode custom needs at least one --dns-server"},
      {"custom name",
       ok,
       "",
       "",
       "s",
       "custom",
       {"8.8.8.8", "dns.example"},
       "invalid dns server \"dns.example\" (use IP, IP:port, tls://\u2026 or https://\u2026)"},
      {"custom list",
       ok,
       "",
       "",
       "s",
       "custom",
       {"1.1.1.1,8.8.8.8"},
       "dns server must be a single address without spaces or commas"},
      {"valid", ok, "global", "system", "s", "custom", {"8.8.8.8", " tls://dns.example "}, "built"},
  };
  // Tun stays off in each case, yet "lwip" is still refused, so the stack is checked whether or
  // not it will be used. The servers are checked one by one: in "custom name" the first is good
  // and the message names the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = optionsFor(c.profile);
    o.Mode = c.mode;
    o.Stack = c.stack;
    o.Secret = c.secret;
    o.DNSMode = c.dnsMode;
    o.DNSServers = c.servers;
    EXPECT_EQ(buildError(o), c.want);
  }
}

TEST(PatchBuild, ListenersAndTun) {
  // Each case sets only a few options and compares one summary string, so a listener or tun
  // mapping that appears without being asked for fails the comparison just as a wrong value does.
  struct Case {
    const char* name;
    int redirPort = 0;
    std::string redirListen;
    int tproxy = 0;
    // Either tun or transparent alone is enough to get a tun mapping. Only the transparent cases
    // also get auto-redirect, which is the last field of the summary.
    bool tun = false, transparent = false, noHijack = false;
    std::string stack, dnsMode;
    std::string want;  // the listener keys and the tun mapping, summarised
  };
  const std::vector<Case> cases = {
      {"redir listener", 12345, "192.168.1.1", 0, false, false, false, "", "",
       "listeners=tavo-redir/redir/12345/192.168.1.1,tavo-redir6/redir/12345/::1"},
      {"redir port", 12345, "", 7895, false, false, false, "", "",
       "listeners=tavo-redir/redir/12345/127.0.0.1,tavo-redir6/redir/12345/::1,tavo-tproxy/tproxy/7895/"
       "127.0.0.1,"
       "tavo-tproxy6/tproxy/7895/::1"},
      {"tun", 0, "", 0, true, false, false, "system", "", "tun=true/system/true/true/false/any:53/"},
      {"transparent dnsmasq", 0, "", 0, false, true, false, "gvisor", "dnsmasq",
       "tun=true/gvisor/true/true/false/198.18.0.2:53/true"},
      {"no hijack", 0, "", 0, true, false, true, "gvisor", "", "tun=true/gvisor/true/true/false//"},
      // The core's firewall table redirects LAN DNS in transparent mode whatever dns-hijack says.
      {"no hijack transparent", 0, "", 0, true, true, true, "gvisor", "",
       "tun=true/gvisor/true/true/false/any:53/true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = optionsFor(fixture("basic.yaml"));
    o.RedirPort = c.redirPort;
    o.RedirListen = c.redirListen;
    o.TProxyPort = c.tproxy;
    o.Tun = c.tun;
    o.Transparent = c.transparent;
    o.DNSNoHijack = c.noHijack;
    o.Stack = c.stack;
    o.DNSMode = c.dnsMode;
    const Node cfg = build(o);
    std::string got;
    // The two parts are added only when their key exists, so the cases without listeners start
    // directly with "tun=".
    if (const Node* l = cfg.find("listeners")) {
      got += "listeners=";
      for (const Node& m : l->items) {
        EXPECT_EQ(m.find("port")->kind, Kind::Int);
        // The separator depends on what has been written so far: right after "listeners=" the text
        // ends in '=' and no comma is added, and after an entry it ends in an address, so the next
        // one gets a comma.
        got += (got.ends_with('=') ? "" : ",") + textAt(m, "name") + "/" + textAt(m, "type") + "/" +
               textAt(m, "port") + "/" + textAt(m, "listen");
      }
    }
    // The ports are expressed as entries of "listeners". The top-level keys must stay away even
    // when the options name a port, or the same port would be asked for twice.
    EXPECT_EQ(cfg.find("redir-port"), nullptr);
    EXPECT_EQ(cfg.find("tproxy-port"), nullptr);
    if (const Node* t = cfg.find("tun")) {
      EXPECT_EQ(t->find("enable")->kind, Kind::Bool);
      const Node* hijack = t->find("dns-hijack");
      ASSERT_NE(hijack, nullptr) << "a missing dns-hijack hijacks all DNS";
      ASSERT_EQ(hijack->kind, Kind::Seq);
      // An empty dns-hijack list is written as nothing between two slashes, so "no hijack" ends in
      // "false//". A key that isn't there also reads as empty, so the cases without transparent
      // end in a bare slash where auto-redirect would stand.
      got += "tun=" + textAt(*t, "enable") + "/" + textAt(*t, "stack") + "/" + textAt(*t, "auto-route") +
             "/" + textAt(*t, "auto-detect-interface") + "/" + textAt(*t, "strict-route") + "/" +
             (hijack->items.empty() ? "" : yaml::texts(hijack).at(0)) + "/" + textAt(*t, "auto-redirect");
    }
    EXPECT_EQ(got, c.want);
  }
  // Without a stack of its own TUN takes the platform's the caller names; one given wins.
  Options o = optionsFor(fixture("basic.yaml"));
  // No stack is set in these options, so the answer comes from the default: gvisor first, and
  // system once OpenWrt is set. The last step sets gvisor while OpenWrt is still on, to show that
  // an explicit stack beats the platform's.
  o.Tun = true;
  EXPECT_EQ(textAt(build(o), "tun.stack"), "gvisor");
  o.OpenWrt = true;
  EXPECT_EQ(textAt(build(o), "tun.stack"), "system");
  o.Stack = "gvisor";
  EXPECT_EQ(textAt(build(o), "tun.stack"), "gvisor");
}

TEST(PatchValidators, DNSServers) {
  const char* single = "dns server must be a single address without spaces or commas";
  // An IP address may stand alone or with a port, and IPv6 with or without brackets; a host name
  // needs a scheme in front. Ports run from 1 to 65535 in plain digits, so 0, 65536 and +53 are
  // refused. Whitespace around the address is dropped, but a comma or a space within it, or
  // nothing but spaces, gives the "single address" message.
  struct Case {
    const char* server;
    std::string want;
  } cases[] = {
      {"8.8.8.8", ""},
      {"8.8.8.8:53", ""},
      {"[2001:db8::1]", ""},
      {"[2001:db8::1]:53", ""},
      {"2001:db8::1", ""},
      {"quic://dns.example", ""},
      {"tls://dns.example:853", ""},
      {" https://dns.example/dns-query\t", ""},
      {"dns.example", "invalid dns server \"dns.example\" (use IP, IP:port, tls://\u2026 or https://\u2026)"},
      {"8.8.8.8:0", "invalid dns server \"8.8.8.8:0\" (use IP, IP:port, tls://\u2026 or https://\u2026)"},
      {"8.8.8.8:65536",
       "invalid dns server \"8.8.8.8:65536\" (use IP, IP:port, tls://\u2026 or https://\u2026)"},
      {"8.8.8.8:+53", "invalid dns server \"8.8.8.8:+53\" (use IP, IP:port, tls://\u2026 or https://\u2026)"},
      {"https://", "invalid dns server \"https://\" (use IP, IP:port, tls://\u2026 or https://\u2026)"},
      {"dns.example:53",
       "invalid dns server \"dns.example:53\" (use IP, IP:port, tls://\u2026 or https://\u2026)"},
      {"1.1.1.1,8.8.8.8", single},
      {"1.1.1.1 8.8.8.8", single},
      {"   ", single},
  };
  for (const auto& c : cases) {
    auto st = patch::ValidDNSServer(c.server);
    // Success is turned into an empty text, so good and bad inputs share one comparison.
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.server;
  }
}

TEST(PatchValidators, RedirListenAndPort) {
  for (const char* ok : {"192.168.1.1", "172.31.0.1", "10.0.0.1", "172.16.0.0", "::ffff:192.168.0.2"}) {
    EXPECT_TRUE(patch::ValidRedirListen(ok).has_value()) << ok;
  }
  // Private is not enough when the address is IPv6, and loopback isn't a LAN address. Unlike a DNS
  // server, this value isn't trimmed: a leading space makes it invalid.
  for (const char* bad : {"172.32.0.1", "127.0.0.1", "fd00::1", " 192.168.1.1", "192.168.1", "lan"}) {
    auto st = patch::ValidRedirListen(bad);
    // This has to be an ASSERT, because the next statement reads st.error(), which exists only
    // when the check has refused the address.
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().text(), "invalid redir listen address " + tavo::text::quote(bad) +
                                     " (must be a private LAN IPv4 address)");
  }
  // Both ends of the range, 1024 and 65535, are allowed. The mixed port and the controller port
  // get a message of their own, since the core already listens on them.
  struct Case {
    int port;
    std::string want;
  } cases[] = {
      {1024, ""},
      {65535, ""},
      {1023, "invalid redir port 1023 (1024-65535)"},
      {65536, "invalid redir port 65536 (1024-65535)"},
      {brand::MixedPort(), "redir port " + brand::MixedPortS + " conflicts with the mixed / controller port"},
      {brand::ControllerPort(),
       "redir port " + brand::ControllerPortS + " conflicts with the mixed / controller port"},
  };
  for (const auto& c : cases) {
    auto st = patch::ValidRedirPort(c.port);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.port;
  }
}

TEST(PatchValidators, WordsAndPlatform) {
  EXPECT_TRUE(patch::ValidMode("global"));
  // The words are compared exactly, so a capital letter is enough to make one invalid.
  EXPECT_FALSE(patch::ValidMode("Global"));
  EXPECT_TRUE(patch::ValidStack("system"));
  EXPECT_FALSE(patch::ValidStack("mixed"));
  EXPECT_TRUE(patch::ValidDNSMode("dnsmasq"));
  // An empty word isn't a valid DNS mode here, although Build accepts an empty DNSMode as "not
  // set"; ListenersAndTun builds that way. Code that validates user input must therefore handle
  // "not given" before calling this.
  EXPECT_FALSE(patch::ValidDNSMode(""));
  EXPECT_EQ(patch::DefaultStack(true), "system");
  EXPECT_EQ(patch::DefaultStack(false), "gvisor");
}

// ---- Decoding and inventory -----------------------------------------------------------------

TEST(PatchDecode, RefusesWhatIsNoProfile) {
  // Three kinds of refusal are told apart. A document that isn't a mapping, including an empty one
  // or one with only a comment, is "not a valid clash config". A mapping whose "proxies" is null
  // or a mapping has no proxies list. What the YAML parser itself rejects, such as a duplicate key
  // or an unknown anchor, is passed on behind "parse subscription:".
  struct Case {
    const char* profile;
    const char* want;
  } cases[] = {
      {"- a\n- b\n", "subscription content is not a valid clash config"},
      {"", "subscription content is not a valid clash config"},
      {"# flag=tags\n", "subscription content is not a valid clash config"},
      {"cHJveGllczogW10K\n", "subscription content is not a valid clash config"},
      {"proxies: ~\n", "subscription content has no proxies list"},
      {"proxies: {a: 1}\n", "subscription content has no proxies list"},
      {"proxies: []\nproxies: []\n",
       "parse subscription: yaml: line 2: mapping key \"proxies\" already defined at line 1"},
      {"proxies: *a\n", "parse subscription: yaml: unknown anchor 'a' referenced"},
  };
  for (const auto& c : cases) {
    auto r = patch::detail::decode(c.profile);
    EXPECT_EQ(r ? "decoded" : r.error().text(), c.want) << c.profile;
  }
  // A leading comment is no obstacle as long as a mapping follows, which matters because the "#
  // flag=tags" marker stands on that line.
  EXPECT_TRUE(patch::detail::decode("# flag=tags\nproxies: []\n").has_value());
}

TEST(PatchInventory, MainGroupCollectsEveryNode) {
  patch::Result r;
  const Node cfg = build(optionsFor(fixture("basic.yaml")), &r);
  EXPECT_EQ(r.MainGroup, "Proxy");
  const Strings all = {"🇭🇰 HK 01", "🇭🇰 HK 02", "🇯🇵 JP 01", "🇺🇸 US 01"};
  EXPECT_EQ(r.Nodes, all);
  // JP 01 comes before HK 02 here, unlike in the node list above: what the group lists keeps its
  // place in front, and the nodes it lacks are appended in the profile's order.
  const Strings main = {"Auto", "🇭🇰 HK 01", "🇯🇵 JP 01", "🇭🇰 HK 02", "🇺🇸 US 01"};
  EXPECT_EQ(r.Options, main);
  EXPECT_EQ(yaml::texts(group(cfg, "Proxy")->find("proxies")), main);
  // Only the main group is completed. The others keep the members they were given, or a test group
  // would suddenly probe every node.
  EXPECT_EQ(yaml::texts(group(cfg, "Streaming")->find("proxies")), Strings{"🇭🇰 HK 02"});
  EXPECT_EQ(yaml::texts(group(cfg, "Auto")->find("proxies")), (Strings{"🇭🇰 HK 01", "🇯🇵 JP 01"}));
  // An ASSERT, because the lines below index into Groups.
  ASSERT_EQ(r.Groups.size(), 3u);
  EXPECT_EQ(r.Groups[0].Name, "Auto");
  EXPECT_EQ(r.Groups[0].Type, "url-test");
  EXPECT_EQ(r.Groups[1].Proxies, main);
  EXPECT_TRUE(r.LandingNames.empty());
}

TEST(PatchInventory, GroupShapes) {
  // "GLOBAL" is the answer when no usable select group exists: there are no groups, none is of
  // type select, the select group has no name, or the type is spelled "Select", since the type is
  // compared with its case. The options are then the nodes themselves.
  struct Case {
    const char* name;
    const char* profile;
    const char* mainGroup;
    Strings options;
  } cases[] = {
      {"no proxies, no groups", "proxies: []\n", "GLOBAL", {}},
      {"no select group",
       "proxies: [{name: a}, {name: b}]\nproxy-groups: [{name: T, type: url-test, proxies: [a]}]\n",
       "GLOBAL",
       {"a", "b"}},
      {"nameless select",
       "proxies: [{name: a}]\nproxy-groups: [{type: select, proxies: []}]\n",
       "GLOBAL",
       {"a"}},
      {"providers only",
       "proxies: [{name: a}, {name: b}]\nproxy-groups: [{name: P, type: select, use: [prov]}]\n",
       "P",
       {"a", "b"}},
      {"capitalised type",
       "proxies: [{name: a}]\nproxy-groups: [{name: S, type: Select, proxies: []}]\n",
       "GLOBAL",
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Inspect takes the inventory of a profile without producing a configuration, so it needs no
    // secret and leaves YAML empty.
    auto r = patch::detail::Inspect(c.profile);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->MainGroup, c.mainGroup);
    EXPECT_EQ(r->Options, c.options);
    EXPECT_TRUE(r->YAML.empty());
  }
  // The group that only used providers now lists the nodes.
  Node cfg = doc("proxies: [{name: a}, {name: b}]\nproxy-groups: [{name: P, type: select, use: [prov]}]\n");
  // inject changes the tree in place. The empty second argument means there are no landing nodes,
  // so the only change looked for is the completed main group.
  patch::detail::inject(cfg, {});
  EXPECT_EQ(yaml::texts(at(cfg.find("proxy-groups")->items[0], "proxies")), (Strings{"a", "b"}));
}

// The main group is completed the way the core computes its members: what it lists already
// (through include-all too) is not added again, what its exclusions drop is not added, a group
// that takes the profile's proxies by pattern gets no node its pattern leaves out, and only
// proxy servers are added or offered. The automatic pick is always a member the core lists.
TEST(PatchInventory, CompletionFollowsWhatTheCoreLists) {
  // Three of the six proxies are servers. LAN, dns-out and block are outbounds that lead nowhere
  // remote, so they have to end up in Local and not among the nodes or the choices.
  const std::string nodes =
      "proxies:\n"
      "  - {name: HK 01, type: ss}\n"
      "  - {name: JP 01, type: vmess}\n"
      "  - {name: LAN, type: direct, interface-name: eth0}\n"
      "  - {name: dns-out, type: dns}\n"
      "  - {name: block, type: reject}\n"
      "  - {name: US 01, type: trojan}\n";
  // The two lists differ on purpose: "proxies" is what stands in the written group, "options" is
  // what the core will offer for it. With include-all nothing is written and the options are
  // computed. With exclude-filter HK, the member HK 01 stays in the written list as the profile
  // had it, but it is no option.
  struct Case {
    const char* name;
    const char* group;
    Strings proxies;  // the main group's "proxies" as written
    Strings options;
  } cases[] = {
      {"an explicit list gains the servers only",
       "{name: M, type: select, proxies: [DIRECT, JP 01]}",
       {"DIRECT", "JP 01", "HK 01", "US 01"},
       {"DIRECT", "JP 01", "HK 01", "US 01"}},
      {"include-all lists every proxy already",
       "{name: M, type: select, include-all: true, exclude-type: Direct|Dns|Reject}",
       {},
       {"HK 01", "JP 01", "US 01"}},
      {"include-all without exclusions: local outbounds are no choices",
       "{name: M, type: select, include-all-proxies: true}",
       {},
       {"HK 01", "JP 01", "US 01"}},
      {"a filter picks the nodes",
       "{name: M, type: select, include-all-proxies: true, filter: \"HK|US\"}",
       {},
       {"HK 01", "US 01"}},
      {"a listed node is not added twice",
       "{name: M, type: select, proxies: [US 01], include-all: true, filter: US}",
       {"US 01"},
       {"US 01"}},
      {"exclude-filter drops listed and added nodes alike",
       "{name: M, type: select, proxies: [HK 01, Auto], exclude-filter: HK}",
       {"HK 01", "Auto", "JP 01", "US 01"},
       {"Auto", "JP 01", "US 01"}},
      {"exclude-type by the core's type word",
       "{name: M, type: select, proxies: [Auto], exclude-type: vmess}",
       {"Auto", "HK 01", "US 01"},
       {"Auto", "HK 01", "US 01"}},
      {"a filter of a provider's nodes leaves the profile's nodes listed",
       "{name: M, type: select, use: [p], filter: nothing}",
       {"HK 01", "JP 01", "US 01"},
       {"HK 01", "JP 01", "US 01"}},
      {"nothing left: COMPATIBLE is no choice",
       "{name: M, type: select, include-all-proxies: true, filter: nothing}",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The group under test comes first, which makes M the main group. Auto follows in each profile
    // so that cases naming it as a member refer to a group that exists.
    const std::string profile = nodes +
                                "proxy-providers: {p: {type: http, url: \"http://x\"}}\nproxy-groups:\n  - " +
                                c.group + "\n  - {name: Auto, type: url-test, proxies: [HK 01]}\n";
    patch::Result r;
    const Node cfg = build(optionsFor(profile), &r);
    EXPECT_EQ(textsAt(*group(cfg, "M"), "proxies"), c.proxies);
    EXPECT_EQ(r.Options, c.options);
    EXPECT_EQ(r.Nodes, (Strings{"HK 01", "JP 01", "US 01"})) << "only servers are nodes";
    EXPECT_EQ(r.Local, (Strings{"LAN", "dns-out", "block"}));
    // With no options AutoName returns an empty text, which is in no list, so the check would fail
    // without this condition.
    if (!c.options.empty()) {
      const std::string pick = patch::AutoName(r.Options);
      EXPECT_NE(std::find(c.options.begin(), c.options.end(), pick), c.options.end());
    }
  }
  // Without a select group the nodes are the choices, servers only.
  auto r = patch::detail::Inspect(nodes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Options, (Strings{"HK 01", "JP 01", "US 01"}));

  // A landing node goes into a filtered group that would not list it, and only once into one
  // that takes every proxy.
  Options o = optionsFor(nodes +
                         "proxy-groups:\n  - {name: M, type: select, include-all-proxies: true, filter: HK}\n"
                         "  - {name: All, type: select, include-all-proxies: true}\n");
  // The five texts of a landing node are its name, its YAML, its relay, its position and the
  // anchor for the position "after". An empty one means "not given".
  o.LandingNodes = {{"Home", "type: ss\nserver: h.example\nport: 1\n", "", "", ""}};
  patch::Result landed;
  const Node cfg = build(o, &landed);
  // The filter HK doesn't match "Home", so include-all-proxies would leave the node out and it has
  // to be listed by name.
  EXPECT_EQ(textsAt(*group(cfg, "M"), "proxies"), Strings{"Home"});
  // A member listed by name comes before those that include-all brings in, so Home stands in front
  // of HK 01.
  EXPECT_EQ(landed.Options, (Strings{"Home", "HK 01"}));
  // This group has no filter and takes Home from the proxies already. Writing it here as well
  // would list it twice.
  EXPECT_EQ(textsAt(*group(cfg, "All"), "proxies"), Strings{});
}

// Name patterns are read as the core's engine reads them, look-ahead included; what cannot be
// told in bounded time (look-behind, a repeat of a group that can match in many ways) is
// unknown rather than guessed.
TEST(PatchInventory, NamePatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    // An empty optional means "unknown", which callers must not treat as "no match": tagRenames,
    // for one, keeps the names when a filter can't be read.
    std::optional<bool> want;
  } cases[] = {
      {"IPLC", "🇭🇰 香港 01 IPLC", true},
      {"(?i)hk|香港", "HK 01", true},
      {"^((?!(直连|拒绝)).)*$", "🇭🇰 香港 01", true},
      {"^((?!(直连|拒绝)).)*$", "直连", false},
      {"(?=.*(广港|香港|HK|Hong Kong|🇭🇰|HongKong)).*$", "🇭🇰 01", true},
      {"(?=.*(广港|香港|HK|Hong Kong|🇭🇰|HongKong)).*$", "🇯🇵 01", false},
      {"(?i)^(?!.*(emby|\\b(fam)\\b|家宽)).*(🇸🇬|狮城|新加坡|\\b(sg)\\b|singapore)", "SG 01 FAM", false},
      {"(?i)^(?!.*(emby|\\b(fam)\\b|家宽)).*(🇸🇬|狮城|新加坡|\\b(sg)\\b|singapore)", "sg 01", true},
      {"(?i)(?=.*(hong\\ kong))", "Hong Kong 2", true},
      {"(?<=HK )01", "HK 01", std::nullopt},
      {"(?=(a|a)*b)", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       std::nullopt},
      {"(?=.*.*.*.*x)", "abc", std::nullopt},
      {"(?=.*(港|HK|(?i)Hong))", "Hong", std::nullopt},  // a flag in the middle of a group
  };
  // In the case (a|a)*b each letter can be matched in two ways, so a plain backtracking search
  // doubles its work with each further "a" and would not finish on the long name. The pattern with
  // four ".*" in a row is reported as unknown even for the three letters of "abc".
  for (const auto& c : cases) {
    // A new budget for each case keeps the cases independent: what one costly pattern spends can't
    // turn the answer of the next into "unknown".
    patch::detail::MatchBudget budget;
    EXPECT_EQ(patch::detail::NamePattern(c.pattern).match(c.name, budget), c.want)
        << c.pattern << " on " << c.name;
  }
}

// Groups listing the same names share one list; a list that differs anywhere, even only at its
// end or in its order, is a list of its own.
TEST(PatchInventory, GroupsWithEqualMembersShareOneList) {
  auto r = patch::detail::Inspect(
      "proxies: [{name: a}, {name: b}, {name: c}]\n"
      "proxy-groups:\n"
      "  - {name: S, type: select, proxies: [a, b, c]}\n"
      "  - {name: T, type: url-test, proxies: [a, b, c]}\n"
      "  - {name: U, type: url-test, proxies: [a, b]}\n"
      "  - {name: V, type: url-test, proxies: [b, a, c]}\n"
      "  - {name: W, type: fallback, proxies: [a, \"\", b, c]}\n"
      "  - {name: X, type: fallback, proxies: [a, b, c, 1]}\n");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Groups.size(), 6u);
  // The groups stand in the profile's order, so indexes 0 to 5 are S, T, U, V, W and X.
  const auto& g = r->Groups;
  EXPECT_EQ(g[0].Proxies, (Strings{"a", "b", "c"}));
  EXPECT_EQ(g[2].Proxies, (Strings{"a", "b"}));
  EXPECT_EQ(g[3].Proxies, (Strings{"b", "a", "c"}));
  // The member 1 is a number in the YAML and is read as the text "1". As it stands at the very
  // end, X differs from S only there.
  EXPECT_EQ(g[5].Proxies, (Strings{"a", "b", "c", "1"}));
  // An empty member is dropped, so W reads as S does.
  for (int i : {1, 4}) EXPECT_EQ(&g[i].Proxies.get(), &g[0].Proxies.get()) << g[i].Name;
  // The addresses are compared because equal contents would also hold for two separate copies.
  // Sharing must follow equality exactly: U is shorter, V has another order, and X has one member
  // more.
  for (int i : {2, 3, 5}) EXPECT_NE(&g[i].Proxies.get(), &g[0].Proxies.get()) << g[i].Name;
  // A copy taken out of the result keeps its names when the result is gone.
  patch::NameList kept = g[3].Proxies;
  // This replaces the inventory, and the new one has no groups, so g must not be indexed from here
  // on. The copy in kept has to hold on to its list by itself.
  r = patch::detail::Inspect("proxies: []\n");
  EXPECT_EQ(kept, (Strings{"b", "a", "c"}));
}

// Entries of the wrong shape are skipped, never fatal.
TEST(PatchInventory, MalformedEntriesAreSkipped) {
  // The profile mixes good entries with ones of the wrong type. One build goes through operator
  // tags, a custom rule and the inventory, so that each of these steps meets the bad entries.
  patch::Result r;
  Options o = optionsFor(fixture("malformed.yaml"));
  o.StripOperatorTags = true;
  // The fields of a rule are its type, its payload, its target and whether it goes in front of the
  // profile's own rules.
  o.Rules = {{"DOMAIN", "x.example", "good", true}};
  const Node cfg = build(o, &r);
  // A node with an unusable port or no server is still a node with a name. Only the endpoints
  // further down leave it out.
  EXPECT_EQ(r.Nodes, (Strings{"good", "bad-port", "big-port", "no-server", "12345"}));
  EXPECT_EQ(r.MainGroup, "GLOBAL");  // the first select group has no name
  ASSERT_EQ(r.Groups.size(), 2u);
  EXPECT_EQ(r.Groups[0].Name, "Pick");
  EXPECT_EQ(r.Groups[0].Proxies, (Strings{"good", "7"}));
  EXPECT_EQ(r.Groups[1].Name, "Odd");
  // Odd is a select group with a name, yet the main group is GLOBAL: a nameless first select group
  // doesn't pass the role on to a later one.
  EXPECT_EQ(r.Groups[1].Type, "select");
  EXPECT_TRUE(r.Groups[1].Proxies.empty());
  EXPECT_EQ(textsAt(cfg, "rules"),
            (Strings{"DOMAIN,x.example,good", "42", "DOMAIN,example.com,DIRECT", "MATCH,Pick"}));

  auto eps = patch::Endpoints(fixture("malformed.yaml"), {}, false);
  ASSERT_TRUE(eps.has_value());
  // Of the five nodes only two have both a host and a usable port, so bad-port, big-port and
  // no-server have no entry.
  EXPECT_EQ(eps->size(), 2u);
  EXPECT_EQ(eps->at("good").Port, 443);
  EXPECT_EQ(eps->at("12345").Host, "numeric.example.com");
}

TEST(PatchInventory, AutoName) {
  // "Fallback" is preferred even though "Auto" stands first, so the choice goes by name and not by
  // position. Without either name the first option is taken, and an empty list gives an empty
  // text.
  EXPECT_EQ(patch::AutoName({"Auto", "Fallback", "HK 01"}), "Fallback");
  EXPECT_EQ(patch::AutoName({"HK 01", "Auto"}), "Auto");
  EXPECT_EQ(patch::AutoName({"HK 01", "JP 02"}), "HK 01");
  EXPECT_EQ(patch::AutoName({}), "");
}

TEST(PatchInventory, Endpoints) {
  // The first landing node has the name of a subscription node and replaces its endpoint here. The
  // second has neither server nor port and is left out. The third writes its port as a quoted
  // text, which still counts as the number 2053.
  const std::vector<Landing> landing = {
      {"🇭🇰 HK 01", "type: ss\nserver: mine.example.com\nport: 8388\n", "", "", ""},
      {"Broken", "type: ss\n", "", "", ""},
      {"Home", "type: vless\nserver: home.example.com\nport: \"2053\"\n", "", "", ""},
  };
  auto eps = patch::Endpoints(fixture("basic.yaml"), landing, false);
  ASSERT_TRUE(eps.has_value()) << eps.error().text();
  std::vector<std::string> got;
  // The entries are compared in the order the container yields them, with the plain "Home" ahead
  // of the names that start with a flag, so the expected list has to be written in that order.
  for (const auto& [name, ep] : *eps) got.push_back(name + "=" + ep.Host + ":" + std::to_string(ep.Port));
  EXPECT_EQ(got, (Strings{"Home=home.example.com:2053", "🇭🇰 HK 01=mine.example.com:8388",
                          "🇭🇰 HK 02=hk2.example.com:8443", "🇯🇵 JP 01=jp1.example.com:443"}));

  // The last argument asks for the operator tags to be stripped, so the endpoints are found under
  // the same shortened names that a build with StripOperatorTags gives the nodes.
  auto stripped = patch::Endpoints(fixture("tags.yaml"), {}, true);
  ASSERT_TRUE(stripped.has_value());
  EXPECT_TRUE(stripped->contains("🇭🇰 香港 01"));
  // A document that is only a word isn't a profile, so the call fails rather than returning an
  // empty list.
  EXPECT_FALSE(patch::Endpoints("nope", {}, false).has_value());
}

// ---- Operator tags and names ------------------------------------------------------------------

TEST(PatchTags, StripTag) {
  // A trailing run of Latin words is cut only when something in another script or a flag is left
  // in front of it. "Hong Kong 01 IPLC" is Latin throughout and stays, as does "Ünïcode Ñame",
  // since accented letters count as Latin. Amounts with a unit such as "100 GB" are no tags. In
  // "🇭🇰 香港 01 - IPLC" the tag goes first and then the separator with its spaces; "· IPLC" stays
  // whole because nothing would be left.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"🇭🇰 香港 01 IPLC Netflix", "🇭🇰 香港 01"},
      {"🇯🇵 Tokyo", "🇯🇵"},
      {"Hong Kong 01 IPLC", "Hong Kong 01 IPLC"},
      {"🇭🇰 HK 01", "🇭🇰 HK 01"},
      {"剩余流量 100 GB", "剩余流量 100 GB"},
      {"剩余流量 1.5 Mbps", "剩余流量 1.5 Mbps"},
      {"香港 A.B&C+D_E-F", "香港"},
      {"IPLC Netflix", "IPLC Netflix"},
      {"Ünïcode Ñame", "Ünïcode Ñame"},
      {"香港  IPLC", "香港"},
      // A base name never ends in the separator that stood before its tags.
      {"🇦🇹 奥地利 | AUT", "🇦🇹 奥地利"},
      {"🇭🇰 香港 01 - IPLC", "🇭🇰 香港 01"},
      {"🇸🇬 新加坡 · Netflix", "🇸🇬 新加坡"},
      {"🇺🇸 美国｜ BGP", "🇺🇸 美国"},
      {"🇯🇵 日本 02 -- IPLC Netflix", "🇯🇵 日本 02"},
      {"· IPLC", "· IPLC"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(patch::detail::StripTag(c.name), c.want) << c.name;
}

// The shortcuts taken for common names give the patterns' answer: for every character of the
// blocks they treat as another script, before a tag and inside one, and for names made of
// pieces that are Latin outside ASCII, look alike across scripts, or are units and spacing.
TEST(PatchTags, StripTagShortcutsAgreeWithThePatterns) {
  const std::pair<char32_t, char32_t> blocks[] = {{0x0370, 0x052F}, {0x0590, 0x06FF},   {0x0E00, 0x0E7F},
                                                  {0x2190, 0x2BFF}, {0x2E80, 0x9FFF},   {0xAC00, 0xD7A3},
                                                  {0xFE00, 0xFE0F}, {0x1F000, 0x1FAFF}, {0x20000, 0x2A6DF}};
  for (const auto& [from, to] : blocks) {
    // Both ends of a block are included. Each character is tried, because a shortcut that is wrong
    // for a single one would go unnoticed in a sample.
    for (char32_t cp = from; cp <= to; ++cp) {
      std::string c;
      tavo::text::appendRune(c, cp);
      // The three names put the character in front of a tag, between Latin text and a tag, and
      // directly against the end of a tag inside a run of tags.
      for (const std::string& name : {c + " 01 IPLC", "x " + c + " IPLC", "香港 IPLC" + c + " NF"}) {
        // The quick way and the patterns each give the length of the name that stays. ASSERT stops
        // at the first disagreement, so one error doesn't produce thousands of messages.
        ASSERT_EQ(patch::detail::stripTagLength(name), patch::detail::stripTagLengthByPattern(name))
            << name << " U+" << std::hex << static_cast<unsigned>(cp);
      }
    }
  }
  // The pieces are chosen to mislead a shortcut: units in several spellings, letters that are
  // Latin but not ASCII, several kinds of spacing, and a byte that is not valid UTF-8.
  const char* pieces[] = {"香港",    "🇭🇰", "é",    "IPLC", "01", "x",   " ",    " ",    "  ",
                          "Netflix", "KB", "mbps", "GiB",  "PB", "tib", "Tbps", "Kbps", "MiBs",
                          "Ä",       ".",  "-",    "&",    "ß",  "ǅ",   "Ⅻ",    "K",    "ﬁ",
                          "Ａ",      "ά",  "\t",   "ª",    "ᴀ",  "ⁿ",   "\xff", "Я"};
  // A fixed seed gives the same names on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  // A linear congruential step in unsigned arithmetic, where overflow wraps by definition. The
  // lowest 8 bits are shifted out because in such a generator they repeat after a short period,
  // and the remainders below would show it.
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int i = 0; i < 50000; ++i) {
    std::string name;
    // A name has 0 to 6 pieces, so the empty name is tried as well.
    for (std::uint32_t n = next() % 7; n > 0; --n) name += pieces[next() % std::size(pieces)];
    ASSERT_EQ(patch::detail::stripTagLength(name), patch::detail::stripTagLengthByPattern(name)) << name;
  }
}

TEST(PatchTags, StripTagsRenamesEverywhere) {
  Node cfg = doc(fixture("tags.yaml"));
  // tagRenames only computes the map from the old name to the new one and leaves the tree alone.
  // It has to run before stripTags, after which the old names are gone.
  const auto renames = patch::detail::tagRenames(cfg);
  EXPECT_EQ(renames, (std::map<std::string, std::string>{{"🇭🇰 香港 01 IPLC Netflix", "🇭🇰 香港 01"},
                                                         {"🇭🇰 香港 02 IPLC", "🇭🇰 香港 02"},
                                                         {"🇯🇵 Tokyo", "🇯🇵"}}));
  patch::detail::stripTags(cfg);
  // Some tagged names stay. "🇭🇰 香港 03 IPLC" and "🇭🇰 香港 03 BGP" would both become "🇭🇰 香港 03", and
  // "🇸🇬 新加坡 IPLC" would take the name of a group. Names must stay unique, since groups and rules
  // refer to nodes by name alone.
  EXPECT_EQ(patch::detail::proxyNames(cfg),
            (Strings{"🇭🇰 香港 01", "🇭🇰 香港 02", "🇭🇰 香港 03 IPLC", "🇭🇰 香港 03 BGP", "🇸🇬 新加坡 IPLC", "🇯🇵",
                     "Hong Kong 01 IPLC", "剩余流量 100 GB"}));
  // A rename has to reach each place that names the node, or the reference would point at nothing.
  // This line checks the relay of another node; the ones below check group members and rule
  // targets.
  EXPECT_EQ(textAt(cfg.find("proxies")->items[1], "dialer-proxy"), "🇭🇰 香港 01");
  EXPECT_EQ(yaml::texts(group(cfg, "🇸🇬 新加坡")->find("proxies")), (Strings{"🇸🇬 新加坡 IPLC", "🇭🇰 香港 01"}));
  EXPECT_EQ(yaml::texts(group(cfg, "Auto")->find("proxies")),
            (Strings{"🇭🇰 香港 02", "🇭🇰 香港 03 IPLC", "🇯🇵"}));
  EXPECT_EQ(textsAt(cfg, "rules"),
            (Strings{"MATCH,🇭🇰 香港 02", "IP-CIDR, 10.0.0.0/8 ,🇭🇰 香港 02,no-resolve",
                     "DOMAIN,a.example,🇭🇰 香港 03 IPLC", "DOMAIN,b.example,🇭🇰 香港 03 BGP", "7"}));
  EXPECT_EQ(cfg.find("rules")->items[4].kind, Kind::Int);  // non-text rules are left alone

  Node plain = doc("proxies: [{name: a}]\n");
  const Node before = plain;
  patch::detail::stripTags(plain);
  // With no tag to strip the tree must compare equal to its copy, so the step has no side effects
  // on a plain profile.
  EXPECT_TRUE(plain == before);
}

// Members are renamed wherever they stand in a list, whatever the order of the lists.
TEST(PatchTags, StripTagsRenamesMembersInAnyOrder) {
  // The two arrays run in parallel: b[i] is the name that n[i] must have after the tags are
  // stripped.
  const std::string n[] = {"🇭🇰 香港 01 IPLC", "🇭🇰 香港 02 IPLC", "🇭🇰 香港 03 IPLC", "🇭🇰 香港 04 IPLC"};
  const std::string b[] = {"🇭🇰 香港 01", "🇭🇰 香港 02", "🇭🇰 香港 03", "🇭🇰 香港 04"};
  struct Case {
    const char* name;
    std::vector<int> members;  // node indexes; -1 is DIRECT, -2 the group Auto
  } cases[] = {
      {"profile order", {0, 1, 2, 3}},
      {"reversed", {3, 2, 1, 0}},
      {"repeated", {0, 0, 1, 1, 0}},
      {"mixed with others", {-1, 2, -2, 0, 3, -1}},
      {"a subset, then from the start", {1, 3, 0, 2}},
  };
  std::string profile = "proxies:\n";
  for (const auto& name : n)
    profile += "  - {name: \"" + name + "\", type: ss, server: x.example, port: 1}\n";
  profile += "proxy-groups:\n  - {name: Auto, type: url-test, proxies: [\"" + n[0] + "\"]}\n";
  // Turns an index into a name from whichever array is passed. With n it writes the profile and
  // with b the expected list, so both come from the same table.
  auto label = [&](int i, const std::string* names) {
    return i == -1 ? std::string("DIRECT") : i == -2 ? std::string("Auto") : names[i];
  };
  for (const auto& c : cases) {
    profile += std::string("  - name: \"") + c.name + "\"\n    type: select\n    proxies:\n";
    for (int i : c.members) profile += "      - \"" + label(i, n) + "\"\n";
  }
  Node cfg = doc(profile);
  patch::detail::stripTags(cfg);
  // All the cases stand as groups in one profile and are renamed in a single pass, so a list is
  // also checked after others with another order have been worked through.
  for (const auto& c : cases) {
    Strings want;
    for (int i : c.members) want.push_back(label(i, b));
    EXPECT_EQ(yaml::texts(group(cfg, c.name)->find("proxies")), want) << c.name;
  }
  EXPECT_EQ(yaml::texts(group(cfg, "Auto")->find("proxies")), Strings{b[0]});
}

// The map of names under the tag renames and the name index: it grows from empty through many
// rehashes, and keeps every name with its own value, whatever slots the names collide on.
TEST(PatchTags, NameMapKeepsEveryName) {
  // Even numbers have no tag and odd ones end in IPLC. The names are complete before the first
  // insert, so no string moves while the map is in use.
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i)
    names.push_back("🇭🇰 香港 " + std::to_string(i) + (i % 2 != 0 ? " IPLC" : ""));
  patch::detail::ViewMap<int> map;
  // The values start at 1, so an entry that was only created and never given its value, and holds
  // 0, can't pass for the first name's.
  for (std::size_t i = 0; i < names.size(); ++i) map[names[i]] = static_cast<int>(i) + 1;
  ++map[names[7]];  // an existing name is found, not added again
  EXPECT_EQ(map.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int* v = map.find(names[i]);
    ASSERT_NE(v, nullptr) << names[i];
    // Index 7 got 8 in the loop above and was raised once more, so it must hold 9, which is 7 + 2.
    // Had the name been added anew, the size check would fail too.
    EXPECT_EQ(*v, static_cast<int>(i) + (i == 7 ? 2 : 1)) << names[i];
  }
  // Each of these is close to a name that exists: a prefix, the number just past the last, and an
  // even number with the tag that only odd ones have.
  for (const char* absent : {"", "🇭🇰 香港", "🇭🇰 香港 3000", "🇭🇰 香港 2 IPLC"})
    EXPECT_FALSE(map.contains(absent)) << absent;
}

// A rename never changes what a pattern picks: a node whose new name a group's filter or
// exclude-filter reads differently keeps its name, and so do two nodes that a rename would swap
// in the byte order an include-all group lists them in. Providers follow the renames.
TEST(PatchTags, RenamesKeepEverySelection) {
  const std::string nodes =
      "proxies:\n"
      "  - {name: \"🇭🇰 香港 01 IPLC\", type: ss}\n"
      "  - {name: \"🇭🇰 香港 02 BGP\", type: ss}\n"
      "  - {name: \"🇯🇵 日本 Netflix\", type: ss}\n"
      "  - {name: \"🇯🇵 日本 01\", type: ss}\n";
  // A rename is allowed only if each pattern answers the same for both names. For the
  // exclude-filter on a final digit, "🇭🇰 香港 01 IPLC" doesn't match but "🇭🇰 香港 01" would, so that
  // node keeps its name; "🇯🇵 日本 Netflix" ends in no digit before or after and is renamed. A
  // backtick separates several patterns in one filter, and each is checked.
  struct Case {
    const char* name;
    const char* groups;
    std::map<std::string, std::string> renames;
  } cases[] = {
      {"no patterns",
       "[{name: G, type: select, proxies: [\"🇭🇰 香港 01 IPLC\"]}]",
       {{"🇭🇰 香港 01 IPLC", "🇭🇰 香港 01"}, {"🇭🇰 香港 02 BGP", "🇭🇰 香港 02"}, {"🇯🇵 日本 Netflix", "🇯🇵 日本"}}},
      {"a filter on a tag",
       "[{name: G, type: select, include-all-proxies: true, filter: IPLC}]",
       {{"🇭🇰 香港 02 BGP", "🇭🇰 香港 02"}}},
      {"a filter the rename does not touch",
       "[{name: G, type: select, proxies: [DIRECT], filter: 香港}]",
       {{"🇭🇰 香港 01 IPLC", "🇭🇰 香港 01"}, {"🇭🇰 香港 02 BGP", "🇭🇰 香港 02"}, {"🇯🇵 日本 Netflix", "🇯🇵 日本"}}},
      {"several patterns, one of them on a tag",
       "[{name: G, type: select, proxies: [DIRECT], filter: \"香港`(?i)bgp\"}]",
       {{"🇭🇰 香港 01 IPLC", "🇭🇰 香港 01"}, {"🇯🇵 日本 Netflix", "🇯🇵 日本"}}},
      {"an exclude-filter on the end of the name",
       "[{name: G, type: select, proxies: [DIRECT], exclude-filter: \"\\\\d$\"}]",
       {{"🇯🇵 日本 Netflix", "🇯🇵 日本"}}},
      {"a look-ahead filter",
       "[{name: G, type: select, proxies: [DIRECT], filter: \"^((?!(IPLC|Netflix)).)*$\"}]",
       {{"🇭🇰 香港 02 BGP", "🇭🇰 香港 02"}}},
      // "🇯🇵 日本 01" < "🇯🇵 日本 Netflix", but "🇯🇵 日本" would come first.
      {"include-all order",
       "[{name: G, type: select, include-all: true}]",
       {{"🇭🇰 香港 01 IPLC", "🇭🇰 香港 01"}, {"🇭🇰 香港 02 BGP", "🇭🇰 香港 02"}}},
      {"a pattern that cannot be read keeps every name",
       "[{name: G, type: select, proxies: [DIRECT], filter: \"(?<=x)y\"}]",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Node cfg = doc(nodes + "proxy-groups: " + c.groups + "\n");
    EXPECT_EQ(patch::detail::tagRenames(cfg), c.renames);
  }

  // This profile has no groups, so all three tagged nodes are renamed, and what the providers
  // refer to has to change with them: the proxy they download through and the dialer-proxy they
  // set on their nodes.
  Node cfg = doc(nodes +
                 "proxy-providers:\n"
                 "  p: {type: http, url: \"http://x\", proxy: \"🇯🇵 日本 Netflix\", override: {dialer-proxy: "
                 "\"🇭🇰 香港 02 BGP\"}}\n"
                 "rule-providers:\n"
                 "  r: {type: http, url: \"http://y\", behavior: domain, proxy: \"🇭🇰 香港 01 IPLC\"}\n");
  patch::detail::stripTags(cfg);
  EXPECT_EQ(textAt(cfg, "proxy-providers.p.proxy"), "🇯🇵 日本");
  EXPECT_EQ(textAt(cfg, "proxy-providers.p.override.dialer-proxy"), "🇭🇰 香港 02");
  EXPECT_EQ(textAt(cfg, "rule-providers.r.proxy"), "🇭🇰 香港 01");
}

// A name typed as the subscription wrote it still finds its node after the rename: the node
// command, the remembered node, rule targets and landing relays and anchors.
TEST(PatchTags, NamesResolveByTheNameTheSubscriptionGave) {
  // These pairs run from the name now to the name the subscription gave, the opposite direction of
  // the map that tagRenames returns. Passing one for the other would find nothing.
  const patch::Renames renamed = {{"🇯🇵", "🇯🇵 Tokyo SS"}, {"🇭🇰 香港 01", "🇭🇰 香港 01 IPLC"}};
  const Strings now = {"🇯🇵", "🇭🇰 香港 01", "🇭🇰 香港 02 IPLC", "Auto"};
  // The names now are tried first, and the old names only if none of those matches. An ambiguous
  // match among the current names ends the search with an empty answer, as falling back to the old
  // names could silently pick one of them.
  struct Case {
    const char* typed;
    const char* want;
  } cases[] = {
      {"Tokyo SS", "🇯🇵"},     // loosely, as given
      {"🇯🇵 Tokyo SS", "🇯🇵"},  // exactly as given
      {"tokyo ss", "🇯🇵"},
      {"🇭🇰 香港 01 IPLC", "🇭🇰 香港 01"},
      {"香港 01", "🇭🇰 香港 01"},  // the name now, loosely
      {"香港 iplc", ""},          // ambiguous now: not looked for among the old names
      {"Osaka", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(patch::ResolveName(c.typed, now, renamed), c.want) << c.typed;
  EXPECT_EQ(patch::ResolveName("Tokyo SS", now), "") << "without the renames";

  // Inside a build: the rule target, the landing relay and the anchor as the subscription wrote
  // them, and the remembered node through the result.
  Options o = optionsFor(
      "proxies:\n  - {name: \"🇯🇵 Tokyo SS\", type: ss}\n  - {name: \"🇭🇰 HK 01\", type: ss}\n"
      "proxy-groups: [{name: P, type: select, proxies: [\"🇭🇰 HK 01\"]}]\n"
      "rules: [\"MATCH,P\"]\n");
  o.StripOperatorTags = true;
  o.Rules = {{"DOMAIN", "a.example", "Tokyo SS", true}};
  // The relay and the anchor are both typed in the subscription's words, in different case, so
  // each has to be resolved through the renames by itself.
  o.LandingNodes = {{"Home", "type: ss\nserver: h.example\nport: 1\n", "Tokyo SS", "after", "tokyo ss"}};
  patch::Result r;
  const Node cfg = build(o, &r);
  EXPECT_EQ(textsAt(cfg, "rules").front(), "DOMAIN,a.example,🇯🇵");
  // The landing node is appended behind the two nodes of the subscription, hence index 2.
  EXPECT_EQ(textAt(cfg.find("proxies")->items[2], "dialer-proxy"), "🇯🇵");
  // P lists only HK 01. The other node is added when the main group is completed, and only then
  // can Home be placed after it, so the completion has to come before the placement.
  EXPECT_EQ(r.Options, (Strings{"🇭🇰 HK 01", "🇯🇵", "Home"}));
  EXPECT_EQ(patch::ResolveName("Tokyo SS", r.Options, r.Renamed), "🇯🇵");
}

TEST(PatchTags, LooseKeyAndResolveName) {
  // The key is lower case, beyond ASCII too, so "ÄÖ" becomes "äö". Emoji and the bar are dropped,
  // and runs of spacing, including the wide ideographic space, become one space. A hyphen stays,
  // so "HK-01" and "HK 01" have different keys.
  struct Key {
    const char* in;
    const char* want;
  } keys[] = {
      {"🇭🇰 HK 01", "hk 01"}, {"HK | 01", "hk 01"},        {"HK-01", "hk-01"},
      {" 🚀 ", ""},           {"ÄÖ  Straße", "äö straße"}, {"香港　01", "香港 01"},
  };
  for (const auto& k : keys) EXPECT_EQ(patch::detail::LooseKey(k.in), k.want) << k.in;

  // Two different nodes with the same key are ambiguous and give an empty answer, but the same
  // name listed twice does not. A candidate whose whole key matches wins over one that goes on
  // after it, and a name without its tag still finds the tagged node. An empty input finds
  // nothing, not even an empty candidate.
  struct Case {
    const char* typed;
    Strings candidates;
    const char* want;
  } cases[] = {
      {"hk 01", {"🇭🇰 HK 01", "🇭🇰 HK 02"}, "🇭🇰 HK 01"},
      {"hk 01", {"🇭🇰 HK 01", "HK 01 IPLC"}, "🇭🇰 HK 01"},
      {"hk 01", {"🇭🇰 HK 01", "HK 01"}, ""},
      {"🇭🇰 香港 01", {"🇭🇰 香港 01 IPLC"}, "🇭🇰 香港 01 IPLC"},
      {"香港 01 iplc", {"🇭🇰 香港 01 IPLC", "🇭🇰 香港 02 IPLC"}, "🇭🇰 香港 01 IPLC"},
      {"HK 01", {"HK 01", "HK 01"}, "HK 01"},
      {"", {"", "a"}, ""},
      {"x", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(patch::ResolveName(c.typed, c.candidates), c.want) << c.typed;

  // The marker has to be spelled exactly: "# flag=tag" and a text that breaks off after "# flag"
  // don't count.
  EXPECT_TRUE(patch::Tagged("# flag=tags\nproxies: []\n"));
  EXPECT_FALSE(patch::Tagged("# flag=tag\nproxies: []\n"));
  EXPECT_FALSE(patch::Tagged("# flag"));
}

// ---- Custom rules --------------------------------------------------------------------------------

TEST(PatchRules, MergeAroundTheCatchAll) {
  const std::string nodes = "proxies: [{name: \"🇭🇰 HK 01\"}]\nproxy-groups: [{name: Proxy, type: select}]\n";
  // The last field decides the place: true puts the rule in front of the profile's rules, false
  // directly before the catch-all, behind which no rule would be reached.
  const Rule front{"DOMAIN", "front.example", "Proxy", true};
  const Rule back{"DOMAIN-SUFFIX", "back.example", "DIRECT", false};
  // The catch-all is recognised in any case and after leading spaces, but "MATCH ,Proxy" with a
  // space before the comma is not one, so the back rule goes to the end there. In "targets", "hk
  // 01" becomes the node's full name, "proxy" stays as typed rather than turning into the group
  // Proxy, and the rule with an empty payload is dropped.
  struct Case {
    const char* name;
    std::string rules;
    std::vector<Rule> custom;
    Strings want;
  } cases[] = {
      {"front and back",
       "rules: ['DOMAIN-KEYWORD,ads,REJECT', 'GEOIP,CN,DIRECT', 'MATCH,Proxy']",
       {front, back},
       {"DOMAIN,front.example,Proxy", "DOMAIN-KEYWORD,ads,REJECT", "GEOIP,CN,DIRECT",
        "DOMAIN-SUFFIX,back.example,DIRECT", "MATCH,Proxy"}},
      {"loose catch-all",
       "rules: ['GEOIP,CN,DIRECT', '  match,Proxy', 'DOMAIN,after,DIRECT']",
       {back},
       {"GEOIP,CN,DIRECT", "DOMAIN-SUFFIX,back.example,DIRECT", "  match,Proxy", "DOMAIN,after,DIRECT"}},
      {"not a catch-all",
       "rules: ['MATCH ,Proxy']",
       {back},
       {"MATCH ,Proxy", "DOMAIN-SUFFIX,back.example,DIRECT"}},
      {"no rules", "", {back, front}, {"DOMAIN,front.example,Proxy", "DOMAIN-SUFFIX,back.example,DIRECT"}},
      {"targets",
       "rules: ['MATCH,Proxy']",
       {{"DOMAIN", "a", "hk 01", true},
        {"DOMAIN", "b", "proxy", true},
        {"DOMAIN", "c", "Proxy", true},
        {"DOMAIN", "", "DIRECT", true},
        {"IP-CIDR", "10.0.0.0/8", "REJECT", false}},
       {"DOMAIN,a,🇭🇰 HK 01", "DOMAIN,b,proxy", "DOMAIN,c,Proxy", "IP-CIDR,10.0.0.0/8,REJECT", "MATCH,Proxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node cfg = doc(nodes + c.rules + "\n");
    patch::detail::injectRules(cfg, c.custom);
    EXPECT_EQ(textsAt(cfg, "rules"), c.want);
  }
  // Many targets against the same nodes (matched through an index after many) resolve
  // exactly as one at a time would, ambiguities included.
  {
    // The list has near twins on purpose: two nodes that become "HK 02" without their tags, and
    // "HK 03" with and without a flag. Typed loosely, each pair must stay unresolved.
    const Strings nodesList = {"🇭🇰 HK 01 IPLC", "🇭🇰 HK 02 IPLC", "🇭🇰 HK 02 BGP",
                               "HK 03",         "🇭🇰 HK 03",      "🇯🇵 JP 01"};
    std::string profile = "proxies:\n";
    for (const auto& n : nodesList) profile += "  - {name: \"" + n + "\"}\n";
    const Strings typed = {"hk 01", "HK 01 iplc", "hk 02",    "🇭🇰 HK 02", "hk 03",
                           "jp 01", "JP",         "🇯🇵 JP 01", "x"};
    std::vector<Rule> custom;
    Strings want;
    // Enough rounds that the later rules are found through the index by key, the first ones by
    // a scan; each must agree with a lookup of its own.
    for (std::size_t i = 0; i < 12 * typed.size(); ++i) {
      const std::string& name = typed[i % typed.size()];
      custom.push_back({"DOMAIN", "d" + std::to_string(i), name, true});
      // The expected target comes from a separate lookup for each rule, and a name that finds no
      // single node is kept as typed. With 9 names and 12 rounds this makes 108 rules.
      const std::string one = patch::ResolveName(name, nodesList);
      want.push_back("DOMAIN,d" + std::to_string(i) + "," + (one.empty() ? name : one));
    }
    // Two answers are also written out by hand. Otherwise an error shared by the single lookup and
    // the bulk one would go unseen.
    EXPECT_EQ(want[0], "DOMAIN,d0,🇭🇰 HK 01 IPLC");
    EXPECT_EQ(want[2], "DOMAIN,d2,hk 02");  // two nodes strip to it: ambiguous, kept as typed
    Node bulk = doc(profile);
    patch::detail::injectRules(bulk, custom);
    EXPECT_EQ(textsAt(bulk, "rules"), want);
  }
  // Without custom rules nothing is touched, not even entries that are not texts.
  Node cfg = doc("proxies: []\nrules: [1, ~, 'MATCH,DIRECT']\n");
  const Node before = cfg;
  patch::detail::injectRules(cfg, {});
  EXPECT_TRUE(cfg == before);

  // The flag for the place isn't part of the rule's text; it only decides where injectRules puts
  // the line.
  EXPECT_EQ((Rule{"IP-CIDR", "10.0.0.0/8", "Proxy", false}).Line(), "IP-CIDR,10.0.0.0/8,Proxy");
  EXPECT_TRUE(patch::detail::ValidRuleType("domain-suffix"));
  EXPECT_TRUE(patch::detail::ValidRuleType("PROCESS-NAME"));
  // The type is accepted in any case, but MATCH is refused: a second catch-all in front of the
  // profile's rules would keep them from being reached.
  EXPECT_FALSE(patch::detail::ValidRuleType("MATCH"));
  EXPECT_EQ(patch::RuleTypes().size(), 12u);
}

// ---- Landing nodes ---------------------------------------------------------------------------------

// The geodata a configuration makes the core load: what the warning of a start names.
TEST(PatchGeoData, WhatNeedsWhichFile) {
  const std::string ip = "GEOIP rules", site = "GEOSITE rules", asn = "IP-ASN rules";
  const std::string fallback = "the DNS fallback filter",
                    policy = "geosite: keys of the DNS nameserver policy";
  struct Case {
    const char* name;
    std::string config;
    // The first three fields name what needs the IP, site and ASN data, and are empty when nothing
    // does; the last tells whether geodata-mode is on. Only the first reason found is kept, so
    // with both a GEOIP rule and a fallback filter the rule is named.
    patch::GeoUse want;
  } cases[] = {
      {"nothing", "rules: ['DOMAIN,a.example,DIRECT', 'IP-CIDR,10.0.0.0/8,DIRECT', 'MATCH,DIRECT']", {}},
      {"no rules at all", "proxies: []", {}},
      {"GEOIP", "rules: ['GEOIP,CN,DIRECT']", {ip, "", "", false}},
      {"any case and spaces", "rules: [' geoip , cn ,DIRECT,no-resolve']", {ip, "", "", false}},
      {"SRC-GEOIP", "rules: ['SRC-GEOIP,US,DIRECT']", {ip, "", "", false}},
      {"LAN is built in", "rules: ['GEOIP,LAN,DIRECT', 'GEOIP, lan ,DIRECT']", {}},
      {"GEOSITE", "rules: ['GEOSITE,cn,DIRECT']", {"", site, "", false}},
      {"IP-ASN", "rules: ['IP-ASN,13335,DIRECT', 'SRC-IP-ASN,1,DIRECT']", {"", "", asn, false}},
      {"geodata-mode", "geodata-mode: true\nrules: ['GEOIP,CN,DIRECT']", {ip, "", "", true}},
      {"geodata-mode off", "geodata-mode: false\nrules: ['GEOIP,CN,DIRECT']", {ip, "", "", false}},
      {"geodata-mode as text is no boolean",
       "geodata-mode: 'true'\nrules: ['GEOIP,CN,DIRECT']",
       {ip, "", "", false}},
      {"nested in a logical rule",
       "rules: ['AND,((NETWORK,UDP),(GEOSITE,google)),DIRECT', 'NOT,((GEOIP,LAN)),DIRECT']",
       {"", site, "", false}},
      {"nested deeper",
       "rules: ['OR,((AND,((DST-PORT,443),(SRC-GEOIP,cn))),(DOMAIN,x)),DIRECT']",
       {ip, "", "", false}},
      {"sub-rules",
       "sub-rules: {s1: ['GEOSITE,cn,DIRECT', 'IP-ASN,1,DIRECT']}\nrules: ['SUB-RULE,(NETWORK,TCP),s1']",
       {"", site, asn, false}},
      {"a payload that only looks like one",
       "rules: ['DOMAIN-KEYWORD,GEOIP,DIRECT', 'PROCESS-NAME,GEOSITE,DIRECT']",
       {}},
      {"DNS fallback filter (on by default)", "dns: {fallback: [8.8.8.8]}", {fallback, "", "", false}},
      {"DNS fallback filter off", "dns: {fallback: [8.8.8.8], fallback-filter: {geoip: false}}", {}},
      {"DNS fallback filter for LAN", "dns: {fallback: [8.8.8.8], fallback-filter: {geoip-code: LAN}}", {}},
      {"no fallback servers", "dns: {fallback: [], fallback-filter: {geoip: true}}", {}},
      {"rules are named first",
       "dns: {fallback: [8.8.8.8]}\nrules: ['GEOIP,CN,DIRECT']",
       {ip, "", "", false}},
      {"nameserver policy",
       "dns: {nameserver-policy: {'GeoSite:cn': 223.5.5.5, '+.a.example': 1.1.1.1}}",
       {"", policy, "", false}},
      {"rule-set policy", "dns: {nameserver-policy: {'rule-set:cn-domain': 223.5.5.5}}", {}},
  };
  // Rules are read by their type field and not by searching for a word, so
  // 'DOMAIN-KEYWORD,GEOIP,DIRECT' needs no data, while a GEOSITE nested in an AND does. The code
  // LAN needs none either, whether in a rule, in a nested one or as geoip-code of the fallback
  // filter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This local name hides the doc helper above. Parsing directly lets the ASSERT leave the test
    // on a broken case instead of going on with an empty mapping.
    auto doc = yaml::parse(c.config);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(patch::detail::UsedGeoData(*doc), c.want);
  }
}

// The build reports what its own output needs: custom rules count, fallback servers that a
// router's DNS set-up removes do not.
TEST(PatchGeoData, TheBuildReportsTheRuntimeConfiguration) {
  Options o = optionsFor(
      "proxies: [{name: a, type: http, server: 1.2.3.4, port: 80}]\n"
      "dns: {enable: true, fallback: [8.8.8.8]}\nrules: ['MATCH,DIRECT']\n");
  patch::Result r;
  build(o, &r);
  EXPECT_EQ(r.Geo, (patch::GeoUse{"the DNS fallback filter", "", "", false}));
  o.RealIPDNS = true;
  o.Rules = {{"GEOSITE", "cn", "DIRECT", true}};
  // The second build overwrites the whole of r, so the reason found by the first doesn't linger.
  // The fallback servers are gone from the output now, and the custom GEOSITE rule is what remains
  // to report.
  build(o, &r);
  EXPECT_EQ(r.Geo, (patch::GeoUse{"", "GEOSITE rules", "", false}));
}

TEST(PatchLanding, ParseLanding) {
  // The checks run in order: the YAML must parse, be one mapping, and have type, server and port,
  // where a key without a value counts as absent. Only then is dialer-proxy refused, so the case
  // that lacks a type and has a dialer-proxy reports the type.
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"name: mine\ntype: ss\nserver: l.example.com\nport: 8388\n", ""},
      {"- type: ss\n  server: l.example.com\n  port: 1\n",
       "landing yaml must be a single proxy mapping (type / server / port \u2026)"},
      {"", "landing yaml must be a single proxy mapping (type / server / port \u2026)"},
      {"type: ss\nserver: l.example.com\nport:\n", "landing yaml is missing \"port\""},
      {"server: s\nport: 1\ndialer-proxy: x\n", "landing yaml is missing \"type\""},
      {"type: ss\nserver: s\nport: 1\ndialer-proxy: x\n",
       "landing yaml must not contain dialer-proxy (use --relay)"},
      {"type: [ss\n", "landing yaml: yaml: line 1: did not find expected ',' or ']'"},
  };
  for (const auto& c : cases) {
    auto r = patch::ParseLanding(c.yaml);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.yaml;
    if (r) {
      // The name inside the YAML is dropped because a landing node goes by the name in its record.
      EXPECT_EQ(r->find("name"), nullptr);
    }
  }
  // The type is returned as written, without changing its case, and YAML that can't be parsed
  // gives an empty text instead of an error.
  EXPECT_EQ(patch::LandingProtocol("type: VLESS\nserver: s\nport: 443\n"), "VLESS");
  EXPECT_EQ(patch::LandingProtocol("type: [\n"), "");
  EXPECT_TRUE(patch::ValidPosition("end"));
  // An empty position is no valid word to type, although a record without one is accepted and its
  // node goes to the end, as Z does in Placement.
  EXPECT_FALSE(patch::ValidPosition(""));
}

TEST(PatchLanding, InjectedOnceWithTheirRelays) {
  const std::string raw =
      "name: ignored\ntype: ss\nserver: l.example.com\nport: 8388\npassword: \"001234\"\n";
  // Six records, of which two survive. The others repeat a name, take the name of a subscription
  // node, lack server and port, or have no name; they are passed over without failing the build.
  const std::vector<Landing> landing = {
      {"Home", raw, "hk 01", "", ""},
      {"Home", raw, "", "", ""},      // a second record of the same name
      {"🇭🇰 HK 01", raw, "", "", ""},  // named like a subscription node
      {"Office", raw, "NoSuchNode", "", ""},
      {"Broken", "type: ss\n", "", "", ""},
      {"", raw, "", "", ""},
  };
  patch::Result r;
  Options o = optionsFor(fixture("basic.yaml"));
  o.LandingNodes = landing;
  const Node cfg = build(o, &r);
  EXPECT_EQ(r.LandingNames, (Strings{"Home", "Office"}));
  // Landing nodes aren't counted among Nodes, which holds only what the subscription brought, so
  // the four stay four.
  EXPECT_EQ(r.Nodes.size(), 4u);
  const auto& proxies = cfg.find("proxies")->items;
  // Four nodes of the subscription plus Home and Office. The ASSERT guards the indexes 4 and 5
  // below.
  ASSERT_EQ(proxies.size(), 6u);
  EXPECT_EQ(textAt(proxies[4], "name"), "Home");
  EXPECT_EQ(textAt(proxies[4], "dialer-proxy"), "🇭🇰 HK 01");
  // The password has to remain a text when the YAML is written again. Read back as a number,
  // "001234" would lose its leading zeros.
  EXPECT_EQ(at(proxies[4], "password")->kind, Kind::Text);
  // The relay of Office matches no node. The node is kept and simply gets no dialer-proxy.
  EXPECT_EQ(proxies[5].find("dialer-proxy"), nullptr);
  // Every select group carries every landing node; other groups none.
  EXPECT_EQ(yaml::texts(group(cfg, "Streaming")->find("proxies")), (Strings{"🇭🇰 HK 02", "Home", "Office"}));
  EXPECT_EQ(yaml::texts(group(cfg, "Auto")->find("proxies")), (Strings{"🇭🇰 HK 01", "🇯🇵 JP 01"}));
  EXPECT_EQ(r.Options.back(), "Office");
}

TEST(PatchLanding, Placement) {
  // The table covers the positions: the top, after an anchor typed in another case, none given,
  // and after an anchor that one of the groups doesn't list.
  const std::vector<Landing> landing = {
      {"X", "type: ss\nserver: x\nport: 1\n", "", "top", ""},
      {"Y", "type: ss\nserver: y\nport: 1\n", "", "after", "b"},
      {"Z", "type: ss\nserver: z\nport: 1\n", "", "", ""},
      {"W", "type: ss\nserver: w\nport: 1\n", "", "after", "C"},
  };
  patch::Result r;
  Options o = optionsFor(fixture("groups.yaml"));
  o.LandingNodes = landing;
  const Node cfg = build(o, &r);
  // In the main group X goes to the top, Y behind B and W behind C, while Z has no position and
  // ends up last.
  EXPECT_EQ(r.Options, (Strings{"X", "A", "B", "Y", "C", "W", "D", "Z"}));
  // Second doesn't list C, so W has no anchor there and goes to the end. X isn't at the top
  // either: that position holds only in the main group, and elsewhere the node follows the
  // subscription's members.
  EXPECT_EQ(yaml::texts(group(cfg, "Second")->find("proxies")), (Strings{"B", "Y", "D", "X", "Z", "W"}));
  EXPECT_EQ(yaml::texts(group(cfg, "Test")->find("proxies")), (Strings{"A", "B"}));

  // The example with only three landing nodes, straight through placeLanding.
  const std::unordered_set<std::string> subs = {"A", "B", "C", "D"};
  const std::vector<Landing> placed(landing.begin(), landing.begin() + 3);
  // The last argument says whether the list is that of the main group, which decides if "top" is
  // honoured; the next call passes false and X stays behind D.
  EXPECT_EQ(patch::detail::placeLanding({"A", "B", "C", "X", "Y", "Z"}, subs, placed, true),
            (Strings{"X", "A", "B", "Y", "C", "Z"}));
  EXPECT_EQ(patch::detail::placeLanding({"B", "D", "X", "Y", "Z"}, subs, placed, false),
            (Strings{"B", "Y", "D", "X", "Z"}));
  // placeLanding only moves landing nodes that are in the list already. It adds none, so a list
  // without them comes back unchanged.
  EXPECT_EQ(patch::detail::placeLanding({"B", "D"}, subs, placed, true), (Strings{"B", "D"}));

  // A landing node the profile already lists twice ends up listed once, in its place.
  Options twice = optionsFor(
      "proxies:\n  - {name: A, type: ss, server: a, port: 1}\n  - {name: B, type: ss, server: b, port: 1}\n"
      "proxy-groups:\n  - {name: Main, type: select, proxies: [Home, A, Home, B]}\n");
  // The list is [Home, A, Home, B] before the placement. Both mentions are taken out and one is
  // put behind A, which gives A, Home, B.
  twice.LandingNodes = {{"Home", "type: ss\nserver: h\nport: 1\n", "", "after", "A"}};
  const Node placedOnce = build(twice);
  EXPECT_EQ(yaml::texts(group(placedOnce, "Main")->find("proxies")), (Strings{"A", "Home", "B"}));

  // An anchor typed so loosely that a dozen nodes match it: it means the one the group lists (the
  // last of them, found after many that the group does not list), and in the main group, which
  // lists them all, nothing; that landing node then goes to the end.
  const Strings symbols = {"☀", "☁", "☂", "☃", "☄", "★", "☆", "☎", "☏", "☐", "♠", "♣"};
  std::string loose = "proxies:\n  - {name: X1, type: ss, server: a, port: 1}\n";
  // "HK" behind twelve different symbols: the symbols fall away in the loose key, so the anchor
  // "hk" fits all of them equally.
  for (const auto& sym : symbols) loose += "  - {name: \"" + sym + " HK\", type: ss, server: a, port: 1}\n";
  loose +=
      "proxy-groups:\n  - {name: Main, type: select, proxies: [X1]}\n"
      "  - {name: Second, type: select, proxies: [X1, \"♣ HK\", X2]}\n";
  Options anchored = optionsFor(loose);
  anchored.LandingNodes = {{"L", "type: ss\nserver: h\nport: 1\n", "", "after", "hk"}};
  const Node placedLoosely = build(anchored);
  // X2 stands after the anchor so that "behind the anchor" and "at the end" are different places.
  // Without it the list would look the same either way.
  EXPECT_EQ(yaml::texts(group(placedLoosely, "Second")->find("proxies")), (Strings{"X1", "♣ HK", "L", "X2"}));
  EXPECT_EQ(yaml::texts(group(placedLoosely, "Main")->find("proxies")).back(), "L");
}

// ---- DNS shaping -----------------------------------------------------------------------------------

TEST(PatchDNS, Modes) {
  struct Case {
    const char* name;
    std::string profile;
    std::string mode;
    Strings servers;
    // Five fields joined by bars, where an empty one means the key isn't there. The listen address
    // is set in each mode. "enable" is set to true only when the profile has no dns mapping to
    // start from, so a false stays false, and the default nameservers are added only if the
    // profile has none.
    std::string want;  // enable/listen/nameserver/default-nameserver/enhanced-mode
  } cases[] = {
      {"auto keeps",
       "dns: {enable: false, listen: 0.0.0.0:53, enhanced-mode: fake-ip, nameserver: [1.2.3.4]}",
       "auto",
       {},
       "false|127.0.0.1:1053|1.2.3.4||fake-ip"},
      {"no dns", "", "auto", {}, "true|127.0.0.1:1053|||"},
      {"custom",
       "",
       "custom",
       {"8.8.8.8", "tls://dns.example"},
       "true|127.0.0.1:1053|8.8.8.8,tls://dns.example|223.5.5.5,119.29.29.29|"},
      {"custom keeps default",
       "dns: {default-nameserver: [9.9.9.9]}",
       "custom",
       {"8.8.8.8"},
       "|127.0.0.1:1053|8.8.8.8|9.9.9.9|"},
      {"dnsmasq", "dns: not a mapping", "dnsmasq", {}, "true|127.0.0.1:1053|127.0.0.1:53||"},
  };
  // Joins with commas, without one in front of the first, so that a whole server list fits into
  // one field of the summary.
  auto join = [](const Strings& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node cfg = doc("proxies: []\n" + c.profile + "\n");
    // patchDNS is called on the tree directly, so the result shows this step alone, without the
    // other changes a build makes.
    patch::detail::patchDNS(cfg, c.mode, c.servers);
    const Node& d = *cfg.find("dns");
    EXPECT_EQ(textAt(d, "enable") + "|" + textAt(d, "listen") + "|" + join(textsAt(d, "nameserver")) + "|" +
                  join(textsAt(d, "default-nameserver")) + "|" + textAt(d, "enhanced-mode"),
              c.want);
  }
}

TEST(PatchDNS, RealIP) {
  Options o = optionsFor(fixture("dns-realip.yaml"));
  o.RealIPDNS = true;
  const Node cfg = build(o);
  const Node& d = *cfg.find("dns");
  const Strings overseas = {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"};
  const Strings domestic = {"223.5.5.5", "119.29.29.29"};
  // Real-IP mode replaces the fake-IP set-up, so the keys that only serve fake addresses or
  // fallback servers must go as well, as the next four lines check.
  EXPECT_EQ(textAt(d, "enhanced-mode"), "redir-host");
  EXPECT_EQ(d.find("fake-ip-range"), nullptr);
  EXPECT_EQ(d.find("fake-ip-filter"), nullptr);
  EXPECT_EQ(d.find("fallback"), nullptr);
  EXPECT_EQ(d.find("fallback-filter"), nullptr);
  // General lookups go to the overseas servers and, because of respect-rules, through the proxy.
  // The direct connections and the proxy servers' own names need the domestic ones: looking up a
  // proxy's address through that proxy couldn't start.
  EXPECT_EQ(textsAt(d, "nameserver"), overseas);
  EXPECT_EQ(textAt(d, "respect-rules"), "true");
  EXPECT_EQ(textsAt(d, "direct-nameserver"), domestic);
  EXPECT_EQ(textsAt(d, "proxy-server-nameserver"), domestic);
  std::vector<std::string> policy;
  // The entries are read as a sequence, so the comparison also fixes their order. Only the first
  // server of each is looked at, which is enough to tell the domestic list from the overseas one.
  for (const auto& e : d.find("nameserver-policy")->entries)
    policy.push_back(e.key.str() + "=" + yaml::texts(&e.value).at(0));
  EXPECT_EQ(policy, (Strings{"direct.example.com=223.5.5.5", "+.cn-site.test=223.5.5.5",
                             "gstatic.com=223.5.5.5", "+.cn=223.5.5.5",
                             "+.google.cn=https://1.1.1.1/dns-query", "rule-set:cn-domain=223.5.5.5"}));
  EXPECT_EQ(textAt(cfg, "rule-providers.cn-domain.behavior"), "domain");
  EXPECT_EQ(at(cfg, "rule-providers.cn-domain.interval")->kind, Kind::Int);
  EXPECT_EQ(textAt(cfg, "rule-providers.cn-domain.path"), "./ruleset/cn-domain.mrs");
  const Strings rules = textsAt(cfg, "rules");
  ASSERT_GE(rules.size(), 3u);
  // The profile already pins 223.5.5.5, so only the second resolver is added, at the top.
  EXPECT_EQ(rules[0], "IP-CIDR,119.29.29.29/32,DIRECT,no-resolve");
  // The added rule stands before the profile's first one, which keeps its spelling in capitals.
  // The same domain appears in lower case in the policy above.
  EXPECT_EQ(rules[1], "DOMAIN,Direct.Example.COM,DIRECT");
  EXPECT_EQ(textAt(cfg, "sniffer.enable"), "true");
  EXPECT_EQ(textsAt(cfg, "sniffer.sniff.HTTP.ports"), (Strings{"80", "8080-8880"}));
  // A single port is written as a number, but a range such as 8080-8880 can only be a text, so the
  // kinds within one list differ.
  EXPECT_EQ(at(cfg, "sniffer.sniff.HTTP.ports")->items[0].kind, Kind::Int);
  EXPECT_EQ(at(cfg, "sniffer.sniff.HTTP.ports")->items[1].kind, Kind::Text);
  EXPECT_EQ(textsAt(cfg, "sniffer.sniff.QUIC.ports"), (Strings{"443", "8443"}));

  // dnsmasq: the direct resolver is the local dnsmasq, set just before.
  o = optionsFor("proxies: []\nrule-providers: {cn-domain: {type: file, path: own.mrs}}\n");
  o.RealIPDNS = true;
  o.DNSMode = "dnsmasq";
  const Node m = build(o);
  // Only the local resolver is pinned in this mode, and the domestic servers don't appear. A
  // profile without rules gets a list made for it.
  EXPECT_EQ(textsAt(m, "rules"), Strings{"IP-CIDR,127.0.0.1/32,DIRECT,no-resolve"});
  EXPECT_EQ(textsAt(m, "dns.proxy-server-nameserver"), Strings{"127.0.0.1:53"});
  EXPECT_EQ(textsAt(m, "dns.nameserver"), overseas);
  // A provider of that name in the profile is kept and not overwritten with the built-in one.
  EXPECT_EQ(textAt(m, "rule-providers.cn-domain.type"), "file");
}

TEST(PatchDNS, PinDirectDNS) {
  Node cfg = doc("proxies: []\nrules: ['MATCH,DIRECT']\n");
  patch::detail::pinDirectDNS(
      cfg, {"https://[2001:db8::1]:443/dns-query", "tls://DNS.Example:853", "8.8.8.8:53",
            "quic://[::ffff:1.2.3.4]", "223.5.5.5", "223.5.5.5", "https://", "2001:db8::2"});
  EXPECT_EQ(textsAt(cfg, "rules"),
            (Strings{"IP-CIDR6,2001:db8::1/128,DIRECT,no-resolve", "DOMAIN,dns.example,DIRECT",
                     "IP-CIDR,8.8.8.8/32,DIRECT,no-resolve", "IP-CIDR,::ffff:1.2.3.4/32,DIRECT,no-resolve",
                     "IP-CIDR,223.5.5.5/32,DIRECT,no-resolve", "IP-CIDR6,2001:db8::2/128,DIRECT,no-resolve",
                     "MATCH,DIRECT"}));
}

TEST(PatchDNS, FakeIPFilterForDirectRules) {
  // The rules vary in the spelling of type, target and payload, because the domains taken from
  // them must be normalised: ".Example.Test" with the target "direct" becomes "+.example.test",
  // and " DIRECT " counts as DIRECT.
  const Rule suffix{"DOMAIN-SUFFIX", ".Example.Test", "direct", true};
  const Rule wildcard{"DOMAIN-SUFFIX", "*.example.test", "DIRECT", true};
  const Rule exact{"domain", "one.example", " DIRECT ", false};
  const Rule shadowed{"DOMAIN-SUFFIX", "shadowed.test", "DIRECT", false};
  const Rule keyword{"DOMAIN-KEYWORD", "kw", "DIRECT", true};
  Options o = optionsFor(fixture("dns-fakeip.yaml"));
  o.Rules = {suffix, wildcard, exact, shadowed, keyword};
  const Node cfg = build(o);
  const Node& d = *cfg.find("dns");
  // Two of the five rules add an entry. The suffix with "*" isn't turned into one, a keyword names
  // no domain that could be listed, and the shadowed one is left out as well.
  EXPECT_EQ(textsAt(d, "fake-ip-filter"), (Strings{"*.lan", "+.local", "+.example.test", "one.example"}));
  const Node& policy = *d.find("nameserver-policy");
  // A domain that gets its real address also needs a resolver for direct use, so each new filter
  // entry has a policy entry with the same servers.
  EXPECT_EQ(yaml::texts(policy.find("+.example.test")), (Strings{"223.6.6.6", "tls://dns.example:853"}));
  EXPECT_EQ(yaml::texts(policy.find("one.example")), (Strings{"223.6.6.6", "tls://dns.example:853"}));
  const Strings rules = textsAt(cfg, "rules");
  ASSERT_GE(rules.size(), 2u);
  EXPECT_EQ(rules[0], "IP-CIDR,223.6.6.6/32,DIRECT,no-resolve");
  EXPECT_EQ(rules[1], "DOMAIN,dns.example,DIRECT");
  // The rule itself is written as typed. The normalised form is used only for the filter and the
  // policy, and the pinned resolvers come before the custom rules.
  EXPECT_EQ(rules[2], "DOMAIN-SUFFIX,.Example.Test,direct");

  // A whitelist filter, or DNS switched off: nothing changes.
  for (const char* dns :
       {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: whitelist}",
        "dns: {enable: false, enhanced-mode: fake-ip}", "dns: {enhanced-mode: redir-host}"}) {
    Node c = doc(std::string("proxies: []\n") + dns + "\n");
    const Node before = c;
    // In whitelist mode the filter lists what does get a fake address, so adding a direct domain
    // would have the opposite effect. With DNS off or no fake-ip mode there is nothing to exempt.
    patch::detail::realIPForDirect(c, {suffix});
    EXPECT_TRUE(c == before) << dns;
  }
}

TEST(PatchDNS, DirectDomainsAndRuleTarget) {
  const Node cfg =
      doc("rules: ['DOMAIN,A.example,DIRECT', 'DOMAIN-SUFFIX,.b.example, direct ', 'DOMAIN,a.example,DIRECT',"
          " 'DOMAIN-SUFFIX,*.c.example,DIRECT', 'DOMAIN,d.example,Proxy', 'DOMAIN-SUFFIX,cn,DIRECT', "
          "'DOMAIN,x']\n");
  // Domains are compared in lower case, so A.example and a.example give one entry. The suffix with
  // "*" and the rule without a target are passed over. "+.cn" comes once although a rule names it
  // too; the last line of the test shows that it is there even without any rules.
  EXPECT_EQ(patch::detail::directDomains(cfg), (Strings{"a.example", "+.b.example", "+.cn"}));
  // The target comes back in capitals with the spaces removed, whatever the rule's spelling, so
  // callers can compare it with DIRECT directly.
  EXPECT_EQ(patch::detail::ruleTarget(cfg, "sub.B.example"), "DIRECT");
  EXPECT_EQ(patch::detail::ruleTarget(cfg, "d.example"), "PROXY");
  // A suffix matches only at a dot: sub.b.example lies under b.example and xb.example does not.
  EXPECT_EQ(patch::detail::ruleTarget(cfg, "xb.example"), "");
  // The rule 'DOMAIN,x' names the domain but has no target, so the answer is empty, the same as
  // for a domain that no rule mentions.
  EXPECT_EQ(patch::detail::ruleTarget(cfg, "x"), "");
  EXPECT_EQ(patch::detail::directDomains(doc("proxies: []\n")), Strings{"+.cn"});
}

}  // namespace
