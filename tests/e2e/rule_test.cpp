// `rule` with the built binary: the stored list, its checks, and the reload of a running
// stand-in core with the way back when the core refuses a rule.
#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;

// Runs the `rule` subcommands and compares their output, using rules() to see whether a refused
// command touched the stored list. With the core stopped, a change is only stored; with it
// running, the change is reloaded as well and taken back if that fails. The first test is one
// sequence: its three adds give the range 0..2 that the refusals name, and removing index 2 leaves
// the two rules of the JSON output.
class RuleTest : public StartTest {
 protected:
  // "(none)" marks a missing file, which keeps it apart from a cleared list, stored as "[]".
  std::string rules() { return testkit::readFile(data() + "/custom_rules.json").value_or("(none)"); }
};

TEST_F(RuleTest, TheListAndItsChecksWithTheCoreStopped) {
  EXPECT_EQ(cli({"rule"}).out, "(no custom rules)\n");
  const std::string later = " (core not running: takes effect on next tavo-cli up)\n";

  const auto added =
      cli({"rule", "add", "--type", "ip-cidr", "--payload", " 10.0.0.0/8 ", "--target", "DIRECT"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "Rule added: IP-CIDR,10.0.0.0/8,DIRECT" + later);
  const auto twice =
      cli({"rule", "add", "--type", "IP-CIDR", "--payload", "10.0.0.0/8", "--target", "DIRECT"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_EQ(twice.err, "error: rule already exists: IP-CIDR,10.0.0.0/8,DIRECT\n");
  ASSERT_EQ(
      cli({"rule", "add", "--back", "--type", "IP-CIDR", "--payload", "10.0.0.0/8", "--target", "DIRECT"})
          .code,
      0);
  // No cached profile yet: no group is known, so no target is warned about.
  const auto unknown =
      cli({"rule", "add", "--type", "DOMAIN", "--payload", "x.example", "--target", "Nowhere"});
  EXPECT_EQ(unknown.err, "");
  EXPECT_EQ(cli({"rule", "ls"}).out,
            "  0  front  IP-CIDR,10.0.0.0/8,DIRECT\n"
            "  1  back   IP-CIDR,10.0.0.0/8,DIRECT\n"
            "  2  front  DOMAIN,x.example,Nowhere\n");

  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"add", "--type", "MATCH", "--payload", "x", "--target", "DIRECT"},
       "invalid --type \"MATCH\" (allowed: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX, IP-CIDR, "
       "IP-CIDR6, "
       "GEOIP, GEOSITE, SRC-IP-CIDR, DST-PORT, SRC-PORT, PROCESS-NAME)"},
      {{"add", "--type", "DOMAIN", "--payload", "a,b", "--target", "DIRECT"},
       "--payload is required and must not contain commas or newlines"},
      {{"add", "--type", "DOMAIN", "--payload", "a", "--target", "DIRECT,x"},
       "--target is required and must not contain commas or newlines"},
      {{"remove"}, "usage: rule remove <index>"},
      {{"remove", "x"}, "invalid rule index \"x\" (0..2)"},
      {{"rm", "--", "-1"}, "invalid rule index \"-1\" (0..2)"},  // after "--": not a flag
      {{"del", "3"}, "invalid rule index \"3\" (0..2)"},
      {{"sort"}, "unknown rule subcommand \"sort\" (list|add|remove|clear)"},
  };
  const std::string before = rules();
  for (const auto& [words, message] : refused) {
    std::vector<std::string> args{"rule"};
    args.insert(args.end(), words.begin(), words.end());
    const auto r = cli(args);
    EXPECT_EQ(r.code, 1) << message;
    EXPECT_EQ(r.err, "error: " + message + "\n");
  }
  EXPECT_EQ(rules(), before);

  EXPECT_EQ(cli({"rule", "remove", "2"}).out, "Rule removed: DOMAIN,x.example,Nowhere" + later);
  const auto json = cli({"--json", "rule", "list"});
  EXPECT_EQ(
      json.out,
      "{\n  \"rules\": [\n    {\n      \"index\": 0,\n      \"type\": \"IP-CIDR\",\n      \"payload\": "
      "\"10.0.0.0/8\",\n      \"target\": \"DIRECT\",\n      \"front\": true\n    },\n    {\n      "
      "\"index\": 1,\n"
      "      \"type\": \"IP-CIDR\",\n      \"payload\": \"10.0.0.0/8\",\n      \"target\": \"DIRECT\",\n"
      "      \"front\": false\n    }\n  ],\n  \"targets\": [\n    \"DIRECT\",\n    \"REJECT\"\n  ]\n}\n");

  EXPECT_EQ(cli({"rule", "clear"}).out, "Custom rules cleared" + later);
  EXPECT_EQ(rules(), "[]\n");
  EXPECT_EQ(cli({"--json", "rule"}).out,
            "{\n  \"rules\": [],\n  \"targets\": [\n    \"DIRECT\",\n    \"REJECT\"\n  ]\n}\n");

  testkit::writeFile(data() + "/custom_rules.json", "not json");
  const auto damaged = cli({"rule", "clear"});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_TRUE(damaged.err.starts_with("error: parse ")) << damaged.err;
  EXPECT_EQ(rules(), "not json");
}

TEST_F(RuleTest, ARunningCoreIsReloadedAndARefusedRuleTakenBack) {
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const auto added =
      cli({"rule", "add", "--type", "DOMAIN-SUFFIX", "--payload", "example.net", "--target", "Proxy"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "Rule added: DOMAIN-SUFFIX,example.net,Proxy (reloaded)\n");
  EXPECT_EQ(added.err, "");
  const std::string kept = rules();

  const auto refused =
      cli({"rule", "add", "--type", "DOMAIN", "--payload", "x.example", "--target", "Nowhere"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(
      refused.err.starts_with("warning: target \"Nowhere\" is not DIRECT / REJECT / a known proxy group; the "
                              "core may reject the config\n"
                              "error: reload config: "))
      << refused.err;
  EXPECT_TRUE(refused.err.ends_with(" (change reverted)\n")) << refused.err;
  EXPECT_EQ(rules(), kept);
  // The core still runs, on the previous rules.
  EXPECT_EQ(cli({"rule", "clear"}).out, "Custom rules cleared (reloaded)\n");
  expectNoSecrets();
}

// A reload the core takes long over is waited for, with a word after a few seconds: the printed
// outcome is the core's, whether it took the change (after more than the 8 s an ordinary request
// is given) or refused it (with its reason, and only then taken back).
TEST_F(RuleTest, ASlowReloadIsWaitedForAndItsOutcomeIsTheCores) {
  placeGeoData();
  coreEnv_["STANDIN_RELOAD_HOLD_MS"] = "8500";
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const auto slow =
      cli({"rule", "add", "--type", "DOMAIN-SUFFIX", "--payload", "example.net", "--target", "DIRECT"});
  ASSERT_EQ(slow.code, 0) << slow.err;
  EXPECT_EQ(slow.out, "Rule added: DOMAIN-SUFFIX,example.net,DIRECT (reloaded)\n");
  EXPECT_EQ(slow.err,
            "waiting for mihomo to apply the new configuration (it may be downloading geodata)...\n");
  EXPECT_NE(coreRules().find(R"({"type":"DomainSuffix","payload":"example.net","proxy":"DIRECT")"),
            std::string::npos)
      << coreRules();
  ASSERT_EQ(cli({"down"}).code, 0);

  // Refused after a wait (a GEOIP rule whose geodata the core cannot download): taken back, in
  // the stored rules and in the core.
  coreEnv_.erase("STANDIN_RELOAD_HOLD_MS");
  coreEnv_["STANDIN_GEODATA_WAIT_MS"] = "3500";
  ::unlink((data() + "/geoip.metadb").c_str());
  ASSERT_EQ(cli({"rule", "clear"}).code, 0);
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const std::string before = coreRules();
  const auto refused = cli({"rule", "add", "--type", "GEOIP", "--payload", "CN", "--target", "DIRECT"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(
      refused.err,
      "warning: geoip.metadb or Country.mmdb not found in " + data() +
          " (needed by GEOIP rules); mihomo will try to download it\n"
          "waiting for mihomo to download geodata (geoip.metadb; it gives up after 90 s)...\n"
          "error: reload config: mihomo could not download geodata (geoip.metadb); put geoip.metadb or "
          "Country.mmdb in " +
          data() +
          ": controller HTTP 400: rules[0] [GEOIP,CN,DIRECT] error: can't download MMDB: Get "
          "\"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb\": dial tcp: "
          "lookup "
          "github.com: i/o timeout (change reverted)\n");
  EXPECT_EQ(rules(), "[]\n");
  EXPECT_EQ(coreRules(), before);
  EXPECT_EQ(coreRules().find("GeoIP"), std::string::npos);
  expectNoSecrets();
}

}  // namespace
}  // namespace tavo
