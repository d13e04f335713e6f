// `landing` with the built binary: the sealed list, its checks and warnings, and the reload of
// a running stand-in core that places the nodes in the selection groups.
#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;

// The password is a marker: the first test looks for it in the sealed file and in the collected
// output. The text is 88 bytes and ends with a newline, so padding appended to it starts on a line
// of its own.
constexpr const char* kHome =
    "type: ss\nserver: home.example.net\nport: 8388\ncipher: aes-256-gcm\npassword: pw-home-4411\n";

class LandingTest : public StartTest {
 protected:
  // Writes an input file under dir_ and returns its path, ready to be passed to --yaml-file.
  std::string yamlFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ / name;
    testkit::writeFile(path, text);
    return path;
  }
};

TEST_F(LandingTest, TheListAndItsChecksWithTheCoreStopped) {
  EXPECT_EQ(cli({"landing"}).out, "(no landing nodes)\n");
  const std::string later = " (core not running: takes effect on next tavo-cli up)\n";
  // For the 88 bytes of kHome the padding is 65448 '#' characters, which YAML reads as one comment
  // line, so the node itself stays the same. "fits" drops one '#' for the newline and comes to 88
  // + 65447 + 1 = 65536 bytes, exactly the limit; "big" keeps them all and is one byte over.
  const std::string padding(65536 - std::string(kHome).size(), '#');
  const std::string fits =
      yamlFile("fits.yaml", std::string(kHome) + padding.substr(0, padding.size() - 1) + "\n");
  const std::string big = yamlFile("big.yaml", std::string(kHome) + padding + "\n");
  // Five bytes of spaces and newlines: the file has a size, but must still be refused as empty.
  const std::string blank = yamlFile("blank.yaml", "\n  \n\n");

  // Each row pairs the words after `landing` with the message expected. The blank-name row gives
  // no YAML source either, so it also shows that the name is checked before the source. The
  // --position rows use the valid "fits" file, which leaves the position as the only thing to
  // refuse.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"add", "--name", "DIRECT", "--yaml-file", fits},
       "name \"DIRECT\" collides with a subscription node / group"},
      {{"add", "--name", "  "}, "--name is required and must not contain newlines"},
      {{"add", "--name", "Home"}, "--yaml-file F or --yaml-stdin is required"},
      {{"add", "--name", "Home", "--yaml-file", fits, "--yaml-stdin"},
       "use either --yaml-file or --yaml-stdin"},
      {{"add", "--name", "Home", "--yaml-file", big}, "landing yaml too large (max 64 KiB)"},
      {{"add", "--name", "Home", "--yaml-file", blank}, "landing yaml is empty"},
      {{"add", "--name", "Home", "--yaml-file", fits, "--position", "middle"},
       "--position must be one of end, top, after (got \"middle\")"},
      {{"add", "--name", "Home", "--yaml-file", fits, "--position", "after"},
       "--after NODE is required with --position after (see: tavo-cli node list)"},
      {{"set", "--name", "Nope", "--relay", "x"},
       "unknown landing node \"Nope\" (see: tavo-cli landing list)"},
      {{"frob"}, "unknown landing subcommand \"frob\" (list|add|set|remove)"},
  };
  // The whole of stderr is compared, so an additional warning or a second error line fails the row
  // too.
  for (const auto& [words, message] : refused) {
    std::vector<std::string> args{"landing"};
    args.insert(args.end(), words.begin(), words.end());
    const auto r = cli(args);
    EXPECT_EQ(r.code, 1) << message;
    EXPECT_EQ(r.err, "error: " + message + "\n");
  }
  // A refused command must not leave a partly added node behind.
  EXPECT_EQ(cli({"landing"}).out, "(no landing nodes)\n");

  // The name is stored without its outer spaces: the next add, of plain "Home", is refused as a
  // duplicate.
  const auto added = cli({"landing", "add", "--name", " Home ", "--yaml-stdin"}, kHome);
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "Landing node added: Home" + later);
  EXPECT_EQ(cli({"landing", "add", "--name", "Home", "--yaml-file", fits}).err,
            "error: landing node \"Home\" already exists\n");
  ASSERT_EQ(cli({"landing", "add", "--name", "Big", "--yaml-file", fits}).code, 0) << "exactly 64 KiB fits";
  // Nodes are listed in the order they were added, and a node without a relay shows as "direct".
  EXPECT_EQ(cli({"landing", "ls"}).out, "Home  [ss]  direct\nBig  [ss]  direct\n");
  EXPECT_TRUE(cli({"--json", "landing"})
                  .out.starts_with(
                      "{\n  \"landing\": [\n    {\n      \"name\": \"Home\",\n      \"relay\": \"\",\n"
                      "      \"relay_ok\": true,\n      \"protocol\": \"ss\",\n      \"position\": \"end\",\n"
                      "      \"after\": \"\"\n    },"));

  // --after only qualifies --position, so on its own it counts as no change.
  EXPECT_EQ(cli({"landing", "set", "--name", "Home", "--after", "HK 01"}).err,
            "error: nothing to change: give --relay and / or --position (with --after)\n");
  EXPECT_EQ(cli({"landing", "set", "--name", "Home", "--position", "top"}).out,
            "Landing node Home: position=first (main list)" + later);
  EXPECT_EQ(cli({"landing", "set", "--name", "Home", "--relay", "JP 01", "--position", "end"}).out,
            "Landing node Home: relay=JP 01, position=last" + later);
  // An empty --relay is a value, not a missing option: it clears the "JP 01" set just before, and
  // the final listing shows "direct" again.
  EXPECT_EQ(cli({"landing", "set", "--name", "Home", "--relay", ""}).out,
            "Landing node Home: relay=direct" + later);
  EXPECT_EQ(cli({"landing", "remove", "Big"}).out, "Landing node removed: Big" + later);
  EXPECT_EQ(cli({"landing"}).out, "Home  [ss]  direct\n");
  // The list is sealed; its secrets never show.
  EXPECT_EQ(testkit::readFile(data() + "/landing.enc").value_or("").find("pw-home-4411"), std::string::npos);
  EXPECT_EQ(outputs_.find("pw-home-4411"), std::string::npos);
  expectNoSecrets();
}

TEST_F(LandingTest, NamesOfTheSubscriptionAndARunningCore) {
  // The checks below need the subscription's names: the group "Proxy", and the nodes "HK 01" and
  // "JP 01".
  ASSERT_EQ(cli({"refresh"}).code, 0);
  EXPECT_EQ(cli({"landing", "add", "--name", "Proxy", "--yaml-stdin"}, kHome).err,
            "error: name \"Proxy\" collides with a subscription node / group\n");
  // Relay names are matched with their case, so "hk 01" is not "HK 01". That gives a warning, not
  // an error: the node is saved with the relay as typed, and the listing and the JSON mark it as
  // unresolved.
  const auto loose = cli({"landing", "add", "--name", "Home", "--relay", "hk 01", "--yaml-stdin"}, kHome);
  ASSERT_EQ(loose.code, 0) << loose.err;
  EXPECT_EQ(loose.err,
            "warning: relay \"hk 01\" is not in the subscription; the landing node will connect directly "
            "until it is\n");
  EXPECT_EQ(cli({"landing"}).out, "Home  [ss]  via hk 01 (relay not in subscription)\n");
  const auto json = cli({"--json", "landing"});
  EXPECT_NE(json.out.find("\"relay_ok\": false"), std::string::npos) << json.out;
  EXPECT_TRUE(json.out.ends_with("  \"relays\": [\n    \"HK 01\",\n    \"JP 01\"\n  ]\n}\n")) << json.out;

  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  // Unlike --relay, --after finds "HK 01" from "hk 01": Office lands right behind it in the list
  // below, while Home, added without a position, stays last.
  const auto office =
      cli({"landing", "add", "--name", "Office", "--position", "after", "--after", "hk 01", "--yaml-file",
           yamlFile("office.yaml", "type: http\nserver: 127.0.0.1\nport: 3128\n")});
  ASSERT_EQ(office.code, 0) << office.err;
  EXPECT_EQ(office.out, "Landing node added: Office (reloaded)\n");
  EXPECT_EQ(cli({"node"}).out, "* 1  Auto\n  2  HK 01\n  3  Office\n  4  JP 01\n  5  Home\n");
  // Removal reloads the running core as well, and the nodes behind Office move up one number.
  EXPECT_EQ(cli({"landing", "rm", "--name", "Office"}).out, "Landing node removed: Office (reloaded)\n");
  EXPECT_EQ(cli({"node"}).out, "* 1  Auto\n  2  HK 01\n  3  JP 01\n  4  Home\n");
  expectNoSecrets();
}

}  // namespace
}  // namespace tavo
