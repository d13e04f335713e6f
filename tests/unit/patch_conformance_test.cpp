// The runtime configuration as the core reads it: Build's output goes through yamlcanon (Go's
// yaml.v3, the core's reader) and must give exactly the typed tree expected. What Build does
// not touch must reach the core exactly as the profile gave it (quoted look-alikes still
// strings, ports still integers, merge keys resolved, emoji and CJK intact); what Build sets
// must have its natural type.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/patch/patch.h"
#include "testkit/testkit.h"
#include "unit/yaml_oracle.h"

namespace {

namespace patch = tavo::patch;
namespace yt = tavo::yamltest;

// The top-level entries of a yamlcanon dump, each with its own dump text (the rest of its
// first line and the indented lines below it).
std::map<std::string, std::string> topLevel(const std::string& dump) {
  std::map<std::string, std::string> out;
  std::istringstream in(dump);
  std::string line, key;
  std::getline(in, line);  // "map N"
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '"') {
      const auto sep = line.find("\": ");
      key = line.substr(0, sep + 1);
      out[key] = line.substr(sep + 3) + "\n";
    } else {
      out[key] += line + "\n";
    }
  }
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

std::string generated(int nodes) {
  const auto gen = tavo::testkit::run({"/usr/bin/env", "python3", yt::sourcePath("tools/gen-profile.py"), std::to_string(nodes)});
  EXPECT_EQ(gen.code, 0) << gen.err;
  return gen.out;
}

struct Read {
  std::map<std::string, std::string> in, out;
};

// Builds, and reads both the profile and the runtime configuration with yaml.v3.
Read buildAndRead(const patch::Options& o) {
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
const std::set<std::string> kTouched = {
    "\"port\"", "\"socks-port\"", "\"redir-port\"", "\"tproxy-port\"", "\"listeners\"", "\"tunnels\"",
    "\"external-controller\"", "\"external-controller-unix\"", "\"external-controller-pipe\"",
    "\"external-controller-tls\"", "\"external-ui\"", "\"external-ui-url\"", "\"external-ui-name\"",
    "\"external-doh-server\"", "\"mixed-port\"", "\"secret\"", "\"allow-lan\"", "\"mode\"", "\"log-level\"",
    "\"profile\"", "\"proxy-groups\"", "\"rules\"", "\"dns\"", "\"rule-providers\"", "\"sniffer\"", "\"tun\"",
    "\"ss-config\"", "\"vmess-config\"", "\"tuic-server\"", "\"tcptun-config\"", "\"udptun-config\""};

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
    for (const auto& [key, dump] : r.in) {
      if (kTouched.contains(key)) continue;
      ASSERT_TRUE(r.out.contains(key)) << key;
      EXPECT_EQ(r.out.at(key), dump) << key;  // "proxies" included: no landing nodes here
    }
  }
}

TEST(PatchConformance, ValuesBuildSetsHaveTheirTypes) {
  patch::Options o;
  o.Profile = yt::readSource("tests/fixtures/patch/basic.yaml");
  o.Secret = "001234";
  o.Mode = "global";
  o.Tun = true;
  o.Transparent = true;
  o.Stack = "gvisor";
  o.RedirPort = 12345;
  o.RedirListen = "192.168.1.1";
  o.TProxyPort = 12346;
  o.AllowLAN = true;
  o.RealIPDNS = true;
  o.LandingNodes = {{"🏠 Home", "type: ss\nserver: home.example.com\nport: \"8443\"\npassword: \"yes\"\n", "hk 01", "top", ""}};
  const Read r = buildAndRead(o);
  const std::map<std::string, std::string> want = {
      {"\"mixed-port\"", "int 7688\n"},
      {"\"external-controller\"", "str \"127.0.0.1:9688\"\n"},
      {"\"secret\"", "str \"001234\"\n"},
      {"\"allow-lan\"", "bool true\n"},
      {"\"mode\"", "str \"global\"\n"},
      {"\"log-level\"", "str \"warning\"\n"},
      {"\"tproxy-port\"", "int 12346\n"},
      {"\"profile\"", "map 2\n  \"store-fake-ip\": bool true\n  \"store-selected\": bool true\n"},
      {"\"listeners\"",
       "seq 1\n  - map 4\n    \"listen\": str \"192.168.1.1\"\n    \"name\": str \"tavo-redir\"\n"
       "    \"port\": int 12345\n    \"type\": str \"redir\"\n"},
      {"\"tun\"",
       "map 7\n  \"auto-detect-interface\": bool true\n  \"auto-redirect\": bool true\n  \"auto-route\": bool true\n"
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
       "    \"interval\": int 86400\n    \"path\": str \"./ruleset/cn-domain.mrs\"\n    \"type\": str \"http\"\n"
       "    \"url\": str \"https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@meta/geo/geosite/cn.mrs\"\n"},
  };
  for (const auto& [key, dump] : want) {
    ASSERT_TRUE(r.out.contains(key)) << key;
    EXPECT_EQ(r.out.at(key), dump) << key;
  }
  for (const char* gone : {"\"port\"", "\"socks-port\"", "\"redir-port\"", "\"tunnels\"", "\"external-ui\""}) {
    EXPECT_FALSE(r.out.contains(gone)) << gone;
  }
  // The subscription's nodes reach the core unchanged; the landing node follows them with its
  // own values' types and the subscription node it is dialled through.
  const std::string& in = r.in.at("\"proxies\"");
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
  o.Rules = {{"DOMAIN", "custom.example", "香港 01", true}};
  const Read r = buildAndRead(o);
  // Every node name in the generator ends in " IPLC", a tag whose base name is unique.
  for (const char* key : {"\"proxies\"", "\"proxy-groups\""}) {
    EXPECT_EQ(r.out.at(key), replaceAll(r.in.at(key), " IPLC\"", "\"")) << key;
  }
  for (const char* key : {"\"x-tricky\"", "\"x-common\"", "\"x-health\"", "\"x-big\"", "\"x-hex\""}) {
    EXPECT_EQ(r.out.at(key), r.in.at(key)) << key;
  }
  const std::string& rules = r.out.at("\"rules\"");
  EXPECT_EQ(rules.substr(0, rules.find('\n', rules.find('\n') + 1) + 1),
            "seq 5002\n  - str \"DOMAIN,custom.example,🇭🇰 香港 01\"\n");
}

}  // namespace
