// `status` with the built binary: from the settings when the core is stopped, from the core's
// controller when it runs, and the pending sign-in of a signed-out user.
#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;

// Each test puts the data directory into a known state, runs `status` through cli() as text and as
// JSON, and compares the printed output. The inherited SetUp has already signed in dana, so a test
// that needs a signed-out user must log out first. state.json is the lever: tests write it whole
// while no core runs, or change one member through setState after `up` has saved it, so that file
// and core disagree and the output shows which one was read.
class StatusTest : public StartTest {
 protected:
  // The settings file with one JSON text member replaced.
  void setState(const std::string& key, const std::string& from, const std::string& to) {
    std::string s = state();
    // The match is exact, with one space after the colon, so only a text member still holding the
    // old value is found, such as "node": "JP 01".
    const std::string was = "\"" + key + "\": \"" + from + "\"";
    const auto at = s.find(was);
    // A failed ASSERT returns from this helper only: the file stays unwritten and the calling test
    // runs on.
    ASSERT_NE(at, std::string::npos) << s;
    s.replace(at, was.size(), "\"" + key + "\": \"" + to + "\"");
    testkit::writeFile(data() + "/state.json", s);
  }
};

TEST_F(StatusTest, StoppedCoreShowsTheSettings) {
  // An empty node is to print as auto, custom DNS without servers as a bare "custom", and the
  // absent dns_no_hijack as hijack=yes.
  testkit::writeFile(
      data() + "/state.json",
      R"({"mode": "global", "node": "", "allow_lan": true, "dns_mode": "custom", "dns_servers": []})");
  const auto text = cli({"status"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Running:   no\n"
            "Logged in: yes\n"
            "Mode:      global\n"
            "Node:      auto\n"
            "Traffic:   up 0 B / down 0 B\n"
            "Proxy:     127.0.0.1:" +
                kMixedPort +
                " (HTTP + SOCKS5, LAN allowed)\n"
                "DNS:       custom hijack=yes\n"
                "Data dir:  " +
                data() + "\n");

  // This replaces the whole file, so allow_lan is now absent and the proxy line must fall back to
  // "local only". The server given here is not printed in dnsmasq mode.
  testkit::writeFile(data() + "/state.json",
                     R"({"dns_mode": "dnsmasq", "dns_servers": ["1.1.1.1"], "dns_no_hijack": true})");
  const auto dnsmasq = cli({"status"});
  EXPECT_NE(dnsmasq.out.find("\nDNS:       dnsmasq hijack=no\n"), std::string::npos) << dnsmasq.out;
  EXPECT_NE(dnsmasq.out.find("(HTTP + SOCKS5, local only)"), std::string::npos) << dnsmasq.out;
  testkit::writeFile(data() + "/state.json",
                     R"({"dns_mode": "custom", "dns_servers": ["1.1.1.1", "8.8.8.8"]})");
  EXPECT_NE(cli({"status"}).out.find("\nDNS:       custom (1.1.1.1, 8.8.8.8) hijack=yes\n"),
            std::string::npos);

  // Still reads the file written just above, which has no mode, node or allow_lan: "rule", "auto"
  // and false are the defaults. Comparing the full text also fixes member order and indentation.
  const auto json = cli({"--json", "status"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n"
            "  \"running\": false,\n"
            "  \"loggedIn\": true,\n"
            "  \"mode\": \"rule\",\n"
            "  \"node\": \"auto\",\n"
            "  \"traffic\": {\n"
            "    \"up\": 0,\n"
            "    \"down\": 0\n"
            "  },\n"
            "  \"dataDir\": \"" +
                data() +
                "\",\n"
                "  \"dns\": {\n"
                "    \"mode\": \"custom\",\n"
                "    \"servers\": [\n"
                "      \"1.1.1.1\",\n"
                "      \"8.8.8.8\"\n"
                "    ],\n"
                "    \"hijack\": true\n"
                "  },\n"
                "  \"proxy\": {\n"
                "    \"host\": \"127.0.0.1\",\n"
                "    \"port\": " +
                kMixedPort +
                ",\n"
                "    \"lan\": false\n"
                "  }\n"
                "}\n");
  expectNoSecrets();
}

TEST_F(StatusTest, ARunningCoreIsAskedForModeNodeAndTraffic) {
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy", "--node", "JP 01"}).code, 0);
  // The core's selection wins over the remembered node.
  setState("node", "JP 01", "HK 01");
  // The file now says HK 01 while the core was started on JP 01, so JP 01 in the output can only
  // come from the controller.
  const auto live = cli({"status"});
  ASSERT_EQ(live.code, 0) << live.err;
  // The prefix stops before the byte counts, so their values are not checked.
  EXPECT_TRUE(live.out.starts_with(
      "Running:   yes\nLogged in: yes\nMode:      rule\nNode:      JP 01\nTraffic:   up "))
      << live.out;
  const auto json = cli({"--json", "status"});
  EXPECT_NE(json.out.find("  \"running\": true,\n"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("  \"node\": \"JP 01\",\n"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("loginPending"), std::string::npos);

  // Without the controller secret the core still counts as running; the rest is the settings'.
  ::unlink((data() + "/controller_secret").c_str());
  // With no secret to ask the controller, the node turns to the HK 01 that setState stored and the
  // traffic to zero.
  const auto blind = cli({"status"});
  EXPECT_TRUE(
      blind.out.starts_with("Running:   yes\nLogged in: yes\nMode:      rule\nNode:      HK 01\n"
                            "Traffic:   up 0 B / down 0 B\n"))
      << blind.out;

  ASSERT_EQ(cli({"down"}).code, 0);
  EXPECT_TRUE(cli({"status"}).out.starts_with("Running:   no\n"));
  expectNoSecrets();
}

TEST_F(StatusTest, ASignedOutUserWithAPendingCode) {
  svc_->addAccount({.email = "eve@example.com",
                    .password = "pw-eve-staple",
                    .authData = "auth-eve-0a1b2c3d4e5f",
                    .newDeviceCheck = true,
                    .subscribeToken = "subtok-eve-77665544"});
  ASSERT_EQ(cli({"logout"}).code, 0);
  const auto login = cli({"login", "--email", "eve@example.com", "--password-stdin"}, "pw-eve-staple\n");
  // Exit code 3 marks a sign-in that still waits for the emailed code; the pending state it leaves
  // is what `status` reports below.
  ASSERT_EQ(login.code, 3) << login.err;

  const auto json = cli({"--json", "status"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("  \"loggedIn\": false,\n"), std::string::npos) << json.out;
  // The seconds left depend on when the clock ticked; the rest is fixed.
  const auto pending = json.out.find("  \"loginPending\": {\n    \"expires_in\": ");
  ASSERT_NE(pending, std::string::npos) << json.out;
  // Cutting at the first comma after the match drops the changing expires_in number, so the tail
  // begins with that comma.
  const std::string tail = json.out.substr(json.out.find(',', pending));
  EXPECT_TRUE(
      tail.starts_with(",\n    \"masked_email\": \"d***@example.com\",\n    \"need\": \"email\",\n"
                       "    \"ok\": false,\n    \"resend_after\": "))
      << tail;
  EXPECT_TRUE(tail.ends_with("\n  }\n}\n")) << tail;
  const auto text = cli({"status"});
  EXPECT_NE(text.out.find("Logged in: no\n"), std::string::npos) << text.out;
  // expectNoSecrets looks for dana's values and the controller secret, so eve's auth data needs
  // its own search.
  EXPECT_EQ(outputs_.find("auth-eve-0a1b2c3d4e5f"), std::string::npos);
  expectNoSecrets();
}

}  // namespace
}  // namespace tavo
