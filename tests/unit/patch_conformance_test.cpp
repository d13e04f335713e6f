// The runtime configuration as the core reads it: Build's output goes through yamlcanon (Go's
// yaml.v3, the core's reader) and must give exactly the typed tree expected. What Build does
// not touch must reach the core exactly as the profile gave it (quoted look-alikes still
// strings, ports still integers, merge keys resolved, emoji and CJK intact); what Build sets
// must have its natural type.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/brand/brand.h"
#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "testkit/testkit.h"
#include "unit/yaml_oracle.h"

namespace {

namespace brand = tavo::brand;
namespace patch = tavo::patch;
namespace yt = tavo::yamltest;

// The top-level entries of a yamlcanon dump, each with its own dump text (the rest of its
// first line and the indented lines below it).
std::map<std::string, std::string> topLevel(const std::string& dump) {
  std::map<std::string, std::string> out;
  std::istringstream in(dump);
  std::string line, key;
  // The count is dropped, so adding or removing a top-level key does not disturb the comparison of
  // the others.
  std::getline(in, line);  // "map N"
  while (std::getline(in, line)) {
    // Nested lines are indented, so a quote in the first column can only start a new top-level
    // entry.
    if (!line.empty() && line[0] == '"') {
      const auto sep = line.find("\": ");
      // The key keeps its quotes, which is why the tests look up names such as "\"mode\"". For the
      // line "mode": str "rule" the separator is found at 5, the key is the first 6 characters,
      // and the value starts at 8, past the quote, the colon and the blank.
      key = line.substr(0, sep + 1);
      out[key] = line.substr(sep + 3) + "\n";
    } else {
      // A nested line belongs to the last key seen. It keeps its indentation, so a change in
      // nesting shows up as a difference.
      out[key] += line + "\n";
    }
  }
  return out;
}

// Replaces every occurrence from left to right. The search goes on behind the inserted text, so a
// replacement that contains the searched text is not replaced again. The searched text must not be
// empty, or the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Runs the Python profile generator and returns its standard output. EXPECT is used because the
// ASSERT macros return without a value and do not compile in a function that returns a string. A
// failed run is therefore recorded and the test goes on.
std::string generated(int nodes) {
  const auto gen = tavo::testkit::run(
      {"/usr/bin/env", "python3", yt::sourcePath("tools/gen-profile.py"), std::to_string(nodes)});
  EXPECT_EQ(gen.code, 0) << gen.err;
  return gen.out;
}

// The same profile before and after Build, both split by topLevel, so an entry can be compared
// under the same quoted key on either side.
struct Read {
  std::map<std::string, std::string> in, out;
};

// Builds, and reads both the profile and the runtime configuration with yaml.v3.
Read buildAndRead(const patch::Options& o) {
  // If Build fails, the failure is recorded with its text and both maps come back empty.
  auto built = patch::Build(o);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().text());
  if (!built) return {};
  const auto in = yt::goRead(o.Profile);
  const auto out = yt::goRead(built->YAML);
  EXPECT_TRUE(in.ok) << in.dump;
  EXPECT_TRUE(out.ok) << out.dump << "\n" << built->YAML;
  return Read{topLevel(in.dump), topLevel(out.dump)};
}

// The top-level keys that Build sets, removes or reshapes.
const std::set<std::string> kTouched = {"\"port\"",
                                        "\"socks-port\"",
                                        "\"redir-port\"",
                                        "\"tproxy-port\"",
                                        "\"listeners\"",
                                        "\"tunnels\"",
                                        "\"external-controller\"",
                                        "\"external-controller-unix\"",
                                        "\"external-controller-pipe\"",
                                        "\"external-controller-tls\"",
                                        "\"external-ui\"",
                                        "\"external-ui-url\"",
                                        "\"external-ui-name\"",
                                        "\"external-doh-server\"",
                                        "\"mixed-port\"",
                                        "\"secret\"",
                                        "\"allow-lan\"",
                                        "\"mode\"",
                                        "\"log-level\"",
                                        "\"profile\"",
                                        "\"proxy-groups\"",
                                        "\"rules\"",
                                        "\"dns\"",
                                        "\"rule-providers\"",
                                        "\"sniffer\"",
                                        "\"tun\"",
                                        "\"ss-config\"",
                                        "\"vmess-config\"",
                                        "\"tuic-server\"",
                                        "\"tcptun-config\"",
                                        "\"udptun-config\"",
                                        "\"bind-address\"",
                                        "\"lan-allowed-ips\"",
                                        "\"ipv6\""};

// Only Profile and Secret are set, so Build has no tag stripping, landing nodes or custom rules to
// apply.
TEST(PatchConformance, UntouchedPartsReachTheCoreAsGiven) {
  std::vector<std::pair<std::string, std::string>> profiles;
  for (const char* name : {"basic.yaml", "malformed.yaml", "tags.yaml", "dns-fakeip.yaml", "groups.yaml"}) {
    profiles.emplace_back(name, yt::readSource(std::string("tests/fixtures/patch/") + name));
  }
  profiles.emplace_back("gen-profile.py 300", generated(300));
  for (const auto& [name, profile] : profiles) {
    SCOPED_TRACE(name);
    patch::Options o;
    o.Profile = profile;
    o.Secret = "controller-secret-1";
    const Read r = buildAndRead(o);
    // Goes through the profile's keys only. A key that Build adds is not looked at here, but one
    // that it drops or changes fails unless kTouched lists it. A new key that Build is meant to
    // alter therefore has to be added to that set.
    for (const auto& [key, dump] : r.in) {
      if (kTouched.contains(key)) continue;
      ASSERT_TRUE(r.out.contains(key)) << key;
      EXPECT_EQ(r.out.at(key), dump) << key;  // "proxies" included: no landing nodes here
    }
  }
}

// Turns on many options at once and compares whole entries. The dump names the type of each value,
// so a port written as a string or a secret read as a number fails even though the characters are
// the same.
TEST(PatchConformance, ValuesBuildSetsHaveTheirTypes) {
  patch::Options o;
  o.Profile = yt::readSource("tests/fixtures/patch/basic.yaml");
  // Digits only, with leading zeros: written without quotes, this would be read as a number. The
  // expected entry is str "001234".
  o.Secret = "001234";
  o.Mode = "global";
  o.Tun = true;
  o.Transparent = true;
  o.Stack = "gvisor";
  // Each of the two ports gives an IPv4 and an IPv6 listener, hence the four entries expected
  // below. RedirListen changes only the IPv4 address of the redir listener; its IPv6 twin stays on
  // ::1, and the tproxy pair stays on loopback.
  o.RedirPort = 12345;
  o.RedirListen = "192.168.1.1";
  o.TProxyPort = 12346;
  o.AllowLAN = true;
  o.RealIPDNS = true;
  // The quoted port and password must stay strings, since a plain yes or 8443 could be taken for
  // another type. "hk 01" finds the subscription's node "🇭🇰 HK 01" although the case differs and
  // the flag is missing, and the full name is what ends up in dialer-proxy.
  o.LandingNodes = {{"🏠 Home", "type: ss\nserver: home.example.com\nport: \"8443\"\npassword: \"yes\"\n",
                     "hk 01", "top", ""}};
  const Read r = buildAndRead(o);
  const std::map<std::string, std::string> want = {
      {"\"mixed-port\"", "int " + brand::MixedPortS + "\n"},
      {"\"external-controller\"", "str \"127.0.0.1:" + brand::ControllerPortS + "\"\n"},
      {"\"secret\"", "str \"001234\"\n"},
      {"\"allow-lan\"", "bool true\n"},
      {"\"mode\"", "str \"global\"\n"},
      {"\"log-level\"", "str \"warning\"\n"},
      {"\"ipv6\"", "bool true\n"},
      {"\"profile\"", "map 2\n  \"store-fake-ip\": bool true\n  \"store-selected\": bool true\n"},
      {"\"listeners\"",
       "seq 4\n  - map 4\n    \"listen\": str \"192.168.1.1\"\n    \"name\": str \"tavo-redir\"\n"
       "    \"port\": int 12345\n    \"type\": str \"redir\"\n"
       "  - map 4\n    \"listen\": str \"::1\"\n    \"name\": str \"tavo-redir6\"\n"
       "    \"port\": int 12345\n    \"type\": str \"redir\"\n"
       "  - map 5\n    \"listen\": str \"127.0.0.1\"\n    \"name\": str \"tavo-tproxy\"\n"
       "    \"port\": int 12346\n    \"type\": str \"tproxy\"\n    \"udp\": bool true\n"
       "  - map 5\n    \"listen\": str \"::1\"\n    \"name\": str \"tavo-tproxy6\"\n"
       "    \"port\": int 12346\n    \"type\": str \"tproxy\"\n    \"udp\": bool true\n"},
      {"\"tun\"",
       "map 7\n  \"auto-detect-interface\": bool true\n  \"auto-redirect\": bool true\n  \"auto-route\": "
       "bool true\n"
       "  \"dns-hijack\": seq 1\n    - str \"any:53\"\n  \"enable\": bool true\n  \"stack\": str \"gvisor\"\n"
       "  \"strict-route\": bool false\n"},
      {"\"sniffer\"",
       "map 4\n  \"enable\": bool true\n  \"force-dns-mapping\": bool true\n  \"parse-pure-ip\": bool true\n"
       "  \"sniff\": map 3\n    \"HTTP\": map 2\n      \"override-destination\": bool true\n"
       "      \"ports\": seq 2\n        - int 80\n        - str \"8080-8880\"\n"
       "    \"QUIC\": map 1\n      \"ports\": seq 2\n        - int 443\n        - int 8443\n"
       "    \"TLS\": map 1\n      \"ports\": seq 2\n        - int 443\n        - int 8443\n"},
      {"\"rule-providers\"",
       "map 1\n  \"cn-domain\": map 6\n    \"behavior\": str \"domain\"\n    \"format\": str \"mrs\"\n"
       "    \"interval\": int 86400\n    \"path\": str \"./ruleset/cn-domain.mrs\"\n    \"type\": str "
       "\"http\"\n"
       "    \"url\": str \"https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@meta/geo/geosite/cn.mrs\"\n"},
  };
  // Each dump includes the size of its maps and lists, such as "map 7", so an extra or a missing
  // member fails as well as a wrong value.
  for (const auto& [key, dump] : want) {
    ASSERT_TRUE(r.out.contains(key)) << key;
    EXPECT_EQ(r.out.at(key), dump) << key;
  }
  // These must be absent altogether, not just empty or zero. The redir and tproxy ports asked for
  // above appear under listeners instead.
  for (const char* gone : {"\"port\"", "\"socks-port\"", "\"redir-port\"", "\"tproxy-port\"", "\"tunnels\"",
                           "\"external-ui\""}) {
    EXPECT_FALSE(r.out.contains(gone)) << gone;
  }
  // The subscription's nodes reach the core unchanged; the landing node follows them with its
  // own values' types and the subscription node it is dialled through.
  const std::string& in = r.in.at("\"proxies\"");
  // The first line of the profile's dump holds its count, so it is cut off and replaced by "seq
  // 5": four subscription nodes and the landing node. That node has 6 members, the four from its
  // text plus name and dialer-proxy.
  EXPECT_EQ(r.out.at("\"proxies\""),
            "seq 5\n" + in.substr(in.find('\n') + 1) +
                "  - map 6\n    \"dialer-proxy\": str \"🇭🇰 HK 01\"\n    \"name\": str \"🏠 Home\"\n"
                "    \"password\": str \"yes\"\n    \"port\": str \"8443\"\n"
                "    \"server\": str \"home.example.com\"\n    \"type\": str \"ss\"\n");
}

// Tag stripping on a large generated profile: names change everywhere they are referenced and
// nowhere else; everything else, merged keys and aliases included, reaches the core intact.
TEST(PatchConformance, GeneratedProfileWithTagsStripped) {
  patch::Options o;
  o.Profile = generated(300);
  o.Secret = "controller-secret-1";
  o.StripOperatorTags = true;
  // The target is given without its flag and without the tag. The rule that comes out must name
  // the node in full, as it is called after stripping.
  o.Rules = {{"DOMAIN", "custom.example", "香港 01", true}};
  const Read r = buildAndRead(o);
  // Every node name in the generator ends in " IPLC", a tag whose base name is unique.
  for (const char* key : {"\"proxies\"", "\"proxy-groups\""}) {
    // The closing quote is part of the searched text, so only a tag at the very end of a string is
    // removed. The expected text is made from the profile's own dump, so any other difference in
    // these sections fails too.
    EXPECT_EQ(r.out.at(key), replaceAll(r.in.at(key), " IPLC\"", "\"")) << key;
  }
  // These entries are not node lists or groups, so the renaming must leave even strings that look
  // like node names alone.
  for (const char* key : {"\"x-tricky\"", "\"x-common\"", "\"x-health\"", "\"x-big\"", "\"x-hex\""}) {
    EXPECT_EQ(r.out.at(key), r.in.at(key)) << key;
  }
  const std::string& rules = r.out.at("\"rules\"");
  // Takes the first two lines of the dump: the inner find gives the end of the count line, the
  // outer one the end of the first rule. The custom rule must come first, since the core uses the
  // first rule that matches.
  EXPECT_EQ(rules.substr(0, rules.find('\n', rules.find('\n') + 1) + 1),
            "seq 5002\n  - str \"DOMAIN,custom.example,🇭🇰 香港 01\"\n");
}

// ---- Faults of hostile and real-world profiles ------------------------------------------

// What the core reads from Build's output for a fault's profile, or Build's error.
struct Outcome {
  std::string error;      // Build's error, empty when it built
  std::string yaml;       // the runtime configuration
  tavo::yaml::Node tree;  // as yaml.v3 reads it (checked to be the same tree)
};

// Builds and returns either the error or the configuration with its tree. A Build error is handed
// back and not reported as a failure, because several cases expect one. Cases that need the tree
// must first check that error is empty.
Outcome buildFault(const patch::Options& o) {
  Outcome out;
  auto built = patch::Build(o);
  if (!built) {
    out.error = built.error().text();
    return out;
  }
  out.yaml = built->YAML;
  const auto canon = yt::goRead(out.yaml);
  EXPECT_TRUE(canon.ok) << canon.dump;
  auto ours = tavo::yaml::parse(out.yaml);
  EXPECT_TRUE(ours.has_value());
  // Without this return the lines below would dereference a result that holds an error.
  if (!ours) return out;
  // The tree checked below is exactly what the core sees.
  EXPECT_EQ(yt::dump(*ours), yt::masked(canon.dump));
  // Moved only after the comparison above, which still needs the tree.
  out.tree = std::move(*ours);
  return out;
}

// Returns the texts of the list under a key, so that a test can compare it with plain strings.
std::vector<std::string> listAt(const tavo::yaml::Node& n, const char* key) {
  return tavo::yaml::texts(n.find(key));
}

// Makes a profile whose node names are written once, under the anchor names, and used by alias in
// every group. It has one select group, Proxy, plus the given number of url-test groups. Doubled
// braces are fmt's way to write a single one.
std::string anchoredNames(int names, int groups) {
  std::string doc = "proxies:\n";
  for (int i = 0; i < names; ++i)
    doc += fmt::format(
        "  - {{name: n{}, type: ss, server: s{}.example.net, port: 8388, cipher: aes-128-gcm, password: "
        "pw}}\n",
        i, i);
  doc += "x-names: &names [";
  // The comma goes before every name but the first: n0, n1, n2.
  for (int i = 0; i < names; ++i) doc += fmt::format("{}n{}", i ? ", " : "", i);
  doc += "]\nproxy-groups:\n  - {name: Proxy, type: select, proxies: *names}\n";
  for (int g = 0; g < groups; ++g) {
    doc += fmt::format(
        "  - {{name: auto{}, type: url-test, url: 'http://www.gstatic.com/generate_204', interval: 300, "
        "proxies: *names}}\n",
        g);
  }
  return doc + "rules:\n  - MATCH,Proxy\n";
}

TEST(PatchConformance, Faults) {
  // The UTF-8 form of the mark. It is allowed as the first bytes of a profile and an error further
  // in.
  const std::string bom = "\xEF\xBB\xBF";
  patch::Options base;
  base.Secret = "controller-secret-1";

  {
    SCOPED_TRACE("a byte-order mark behind the tags marker fails whole, never as a fragment");
    patch::Options o = base;
    o.Profile = "# flag=tags\n" + bom + "mode: rule\nproxies: []\nrules: [MATCH,DIRECT]\n";
    EXPECT_EQ(buildFault(o).error, "parse subscription: yaml: line 2: byte order mark inside the document");
    o.Profile = bom + "mode: rule\nproxies: []\nrules: [\"MATCH,DIRECT\"]\n";  // at the start it is fine
    EXPECT_EQ(listAt(buildFault(o).tree, "rules"), (std::vector<std::string>{"MATCH,DIRECT"}));
  }
  {
    SCOPED_TRACE("one anchored list of node names used by 40 url-test groups builds");
    patch::Options o = base;
    // Written out in full, the lists would hold 41 times 1000 names. The test checks that every
    // group still sees all of them while the output stays within the limit that maxRuntimeSize
    // derives from the profile's size.
    o.Profile = anchoredNames(1000, 40);
    const Outcome r = buildFault(o);
    // A fatal check, because after an error the tree is empty and the lookup below would have
    // nothing to point to.
    ASSERT_EQ(r.error, "");
    const auto& groups = r.tree.find("proxy-groups")->items;
    // The 40 url-test groups and the select group Proxy.
    ASSERT_EQ(groups.size(), 41u);
    for (const auto& g : groups) EXPECT_EQ(listAt(g, "proxies").size(), 1000u);
    EXPECT_LE(r.yaml.size(), patch::detail::maxRuntimeSize(o.Profile.size()));
  }
  {
    SCOPED_TRACE("nested anchors around many nulls cost no copies");
    std::string doc = "proxies: []\nx-deep: ";
    // Opens 300 lists inside one another, each with its own anchor, a0 to a299. No alias refers to
    // them, so none of the contents needs to be copied, however many anchors surround it.
    for (int i = 0; i < 300; ++i) doc += fmt::format("&a{} [", i);
    for (int i = 0; i < 20000; ++i) doc += i ? ",~" : "~";
    doc += std::string(300, ']') + "\n";
    patch::Options o = base;
    o.Profile = doc;
    const Outcome r = buildFault(o);
    ASSERT_EQ(r.error, "");
    const tavo::yaml::Node* n = r.tree.find("x-deep");
    // The node found is already the outermost list, a0. 299 steps into the first item therefore
    // lead to a299, the innermost one, which holds the nulls.
    for (int i = 0; i < 299; ++i) n = &n->items.at(0);
    EXPECT_EQ(n->items.size(), 20000u);
    EXPECT_LE(r.yaml.size(), patch::detail::maxRuntimeSize(o.Profile.size()));
  }
  {
    SCOPED_TRACE("deep flow nesting is written in flow style, not indented per level");
    // 500 lists around 50,000 numbers. In block style at two blanks a level, each number would
    // stand on its own line behind about 1000 blanks, some 50 MB for a profile of about 100 KB.
    // The limit of twice the input only holds in flow style.
    std::string doc = "proxies: []\nx-deep: " + std::string(500, '[');
    for (int i = 0; i < 50000; ++i) doc += i ? ",1" : "1";
    doc += std::string(500, ']') + "\n";
    patch::Options o = base;
    o.Profile = doc;
    const Outcome r = buildFault(o);
    ASSERT_EQ(r.error, "");
    EXPECT_LE(r.yaml.size(), 2 * doc.size());
    // The size alone would not show a lost level or item, so the tree must also be the same as the
    // one read from the profile.
    EXPECT_EQ(yt::dump(*r.tree.find("x-deep")), yt::dump(*tavo::yaml::parse(doc)->find("x-deep")));
  }
  {
    SCOPED_TRACE("a list of nulls referenced again and again is refused, not expanded");
    // The text is only about 200 KB, but the seven aliases would add 700,000 nodes to the 100,000
    // written out. The limit therefore has to count the tree in memory and not the length of the
    // text.
    std::string doc = "proxies: []\nx-a: &n [";
    for (int i = 0; i < 100000; ++i) doc += i ? ",~" : "~";
    doc += "]\nx-b: [*n, *n, *n, *n, *n, *n, *n]\n";
    patch::Options o = base;
    o.Profile = doc;
    EXPECT_EQ(buildFault(o).error,
              "parse subscription: yaml: document too large to hold in memory (over 34 MiB)");
  }
  {
    SCOPED_TRACE("logical, sub-rule and regex rules follow the renamed nodes");
    patch::Options o = base;
    // Node names stand in different places in these rules: last, before no-resolve, or behind a
    // pattern with commas or brackets of its own. Splitting at every comma would cut (?i)curl,wget
    // in two and take the wrong part for the target.
    o.Profile = yt::readSource("tests/fixtures/patch/faults/logical.yaml");
    o.StripOperatorTags = true;
    const Outcome r = buildFault(o);
    ASSERT_EQ(r.error, "");
    const std::vector<std::string> rules = listAt(r.tree, "rules");
    const std::vector<std::string> want = {
        "AND,((DOMAIN-SUFFIX,example.com),(NETWORK,TCP)),🇭🇰 香港 01",
        "OR,((DOMAIN,a.example),(DOMAIN,b.example)),🇯🇵 日本 02",
        "NOT,((DOMAIN-KEYWORD,ads)),🇭🇰 香港 01",
        "DOMAIN-REGEX,^(www|m)\\.example\\.org$,🇯🇵 日本 02",
        "PROCESS-NAME-REGEX,(?i)curl,wget,🇭🇰 香港 01",
        "SUB-RULE,(NETWORK,tcp),streaming",
        "IP-CIDR,10.0.0.0/8,🇭🇰 香港 01,no-resolve",
        "MATCH,🇯🇵 日本 02",
    };
    // The order is compared too. "streaming" is the name of a sub-rule list and not a node, so it
    // stays as it is.
    EXPECT_EQ(rules, want);
    // The lists under sub-rules name nodes as well and must follow the same renaming, or they
    // would refer to nodes that no longer exist.
    EXPECT_EQ(listAt(*r.tree.find("sub-rules"), "streaming"),
              (std::vector<std::string>{"DOMAIN-SUFFIX,netflix.com,🇯🇵 日本 02",
                                        "AND,((NETWORK,UDP),(DST-PORT,443)),🇭🇰 香港 01", "MATCH,Proxy"}));
  }
  {
    SCOPED_TRACE("keys that reach beyond the proxy are removed; provider files stay in their folder");
    patch::Options o = base;
    o.Profile = yt::readSource("tests/fixtures/patch/faults/host-keys.yaml");
    const Outcome r = buildFault(o);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.tree.find("authentication"), nullptr);
    EXPECT_EQ(r.tree.find("iptables"), nullptr);
    // Only the member that sets the system clock is removed. The section itself and its server
    // stay.
    const tavo::yaml::Node* ntp = r.tree.find("ntp");
    ASSERT_NE(ntp, nullptr);
    EXPECT_EQ(ntp->find("write-to-system"), nullptr);
    EXPECT_EQ(tavo::yaml::textForm(ntp->find("server")), "time.example.com");
    struct Want {
      const char* section;
      const char* name;
      const char* suffix;  // the path ends in the file name given, made safe
    } cases[] = {{"proxy-providers", "steal", "-credentials.enc"},
                 {"proxy-providers", "climb", "-evil"},
                 {"proxy-providers", "absolute", "-shadow"},
                 {"rule-providers", "ads", "-ads.mrs"}};
    // Collects the paths over all cases, because two providers that shared one file would
    // overwrite each other's content.
    std::set<std::string> seen;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = tavo::yaml::textForm(r.tree.find(c.section)->find(c.name)->find("path"));
      EXPECT_TRUE(path.starts_with("providers/")) << path;
      EXPECT_TRUE(path.ends_with(c.suffix)) << path;
      EXPECT_EQ(path.find(".."), std::string::npos) << path;
      // The search starts at 10, the length of "providers/", so it finds any further slash. The
      // rest must be a plain file name with no folder in it.
      EXPECT_EQ(path.find('/', std::string("providers/").size()), std::string::npos) << path;
      // insert reports false in second when the path was already there, which makes a duplicate
      // fail.
      EXPECT_TRUE(seen.insert(path).second) << path;
    }
    // Without a path the core keeps the file under a folder of its own already.
    EXPECT_EQ(r.tree.find("proxy-providers")->find("plain")->find("path"), nullptr);
    // The same provider keeps its file from one build to the next.
    EXPECT_EQ(tavo::yaml::textForm(r.tree.find("proxy-providers")->find("steal")->find("path")),
              patch::detail::providerPath("proxy", "steal", "credentials.enc"));
  }
  {
    SCOPED_TRACE("reader errors name the line and the kind, never the value");
    patch::Options o = base;
    o.Profile = "proxies:\n  - {name: a, type: ss, port: !!int SubNodePw-8c1f}\n";
    const std::string error = buildFault(o).error;
    EXPECT_EQ(error, "parse subscription: yaml: line 2: cannot decode !!str as a !!int");
    // The exact comparison above already covers this. It stands as a rule of its own, so that the
    // value stays out of the message even when the expected wording changes.
    EXPECT_EQ(error.find("SubNodePw"), std::string::npos);
  }
}

}  // namespace
