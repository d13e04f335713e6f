// `refresh` and `tags` with the built binary: a new subscription or tag setting, stored for the
// next start when the core is stopped, reloaded into the stand-in core when it runs.
#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;

// Drives the built binary through cli() and compares its output with what it left behind: the
// state text, files under data(), the core's pid and the selected node. The tests steer the
// download through svc_, which has to be given its next profile or reply before the command that
// fetches it. Within a test the commands build on each other: a flag, cache or node left by one
// step is what the next step is checked against, so the order of the steps matters.
class ReloadTest : public StartTest {};

TEST_F(ReloadTest, RefreshStoresTheNewProfileAndReloadsARunningCore) {
  ::unlink(runtimeFile().c_str());
  const auto stopped = cli({"refresh"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Subscription refreshed: 2 nodes\n");
  EXPECT_FALSE(testkit::readFile(runtimeFile()).has_value());
  EXPECT_FALSE(testkit::readFile(data() + "/" + runtimeName()).has_value());

  // The tag flag is stored even when the download then fails; there is no cache fallback.
  ASSERT_EQ(cli({"--tags", "refresh"}).code, 0);
  EXPECT_NE(state().find("\"tags\": true"), std::string::npos) << state();
  svc_->push("GET", "/sub/subtok9f8e7d6c5b4a3921", doubles::Reply::text(502, "bad gateway"));
  const auto failed = cli({"--no-tags", "refresh"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err,
            "error: subscription download failed: [502] subscription download failed (HTTP 502)\n");
  EXPECT_EQ(state().find("\"tags\": true"), std::string::npos) << state();

  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy", "--node", "JP 01"}).code, 0);
  const pid_t core = pidIn(data() + "/mihomo.pid");
  svc_->setProfile(R"(proxies:
  - {name: "HK 01", type: http, server: 127.0.0.1, port: 18081}
  - {name: "JP 01", type: http, server: 127.0.0.1, port: 18082}
  - {name: "SG 01", type: http, server: 127.0.0.1, port: 18083}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK 01", "JP 01", "SG 01"]}
rules:
  - MATCH,Proxy
)");
  const auto live = cli({"refresh"});
  ASSERT_EQ(live.code, 0) << live.err;
  EXPECT_EQ(live.out, "Subscription refreshed and reloaded: 3 nodes\n");
  EXPECT_EQ(pidIn(data() + "/mihomo.pid"), core) << "the same core, reloaded";
  EXPECT_EQ(cli({"node"}).out, "  1  HK 01\n* 2  JP 01\n  3  SG 01\n");
  expectNoSecrets();
}

// A pick whose node left the subscription falls back to auto, in the client's state and in the
// core: when the node comes back, the core does not bring back its own remembered pick.
TEST_F(ReloadTest, AStalePickStaysGoneWhenItsNodeReturns) {
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy", "--node", "JP 01"}).code, 0);
  ASSERT_EQ(selected("Proxy"), "JP 01");
  const std::string withoutJP = R"(proxies:
  - {name: "HK 01", type: http, server: 127.0.0.1, port: 18081}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, "HK 01"]}
  - {name: Auto, type: url-test, proxies: ["HK 01"], url: "http://www.gstatic.com/generate_204", interval: 300}
rules:
  - MATCH,Proxy
)";
  svc_->setProfile(withoutJP);
  const auto gone = cli({"refresh"});
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.err, "warning: node \"JP 01\" not found in subscription; using auto\n");
  EXPECT_EQ(selected("Proxy"), "Auto");

  svc_->setProfile(kProfile);
  const auto back = cli({"refresh"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(state().find("\"node\": \"JP 01\""), std::string::npos) << state();
  EXPECT_EQ(selected("Proxy"), "Auto") << "the core went back to its own remembered pick";
  EXPECT_EQ(selected("GLOBAL"), "Auto");
}

// The cache is replaced only by a download that builds: an alias bomb, or a profile cut
// at the size cap, leaves the last good profile in place for the next start.
TEST_F(ReloadTest, RefreshKeepsTheCacheWhenTheDownloadCannotBeBuilt) {
  ASSERT_EQ(cli({"refresh"}).code, 0);
  const auto cached = testkit::readFile(data() + "/profile.enc");
  ASSERT_TRUE(cached.has_value());

  std::string bomb = "proxies: []\nl0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  struct Case {
    const char* name;
    std::string profile;
    std::string err;
  } cases[] = {
      {"alias bomb", bomb, "error: parse subscription: yaml: document contains excessive aliasing\n"},
      {"a name that is not a profile", "proxies: 1\n", "error: subscription content has no proxies list\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->setProfile(c.profile);
    const auto failed = cli({"refresh"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.err, c.err);
    EXPECT_EQ(testkit::readFile(data() + "/profile.enc"), cached) << "the cache was replaced";
  }
}

TEST_F(ReloadTest, TagsFollowTheRememberedNodeAndReload) {
  EXPECT_EQ(cli({"tags"}).out, "Operator tags: off\n");
  const auto usage = cli({"tags", "maybe"});
  EXPECT_EQ(usage.code, 1);
  EXPECT_EQ(usage.err, "error: usage: tavo-cli tags [on|off]\n");
  // Switching on twice gives the same answer, and the switch back to off lets the core below start
  // with the shortened names.
  EXPECT_EQ(cli({"tags", "on"}).out, "Operator tags: on\n");
  EXPECT_EQ(cli({"tags", "on"}).out, "Operator tags: on\n");
  EXPECT_EQ(cli({"tags", "off"}).out, "Operator tags: off\n");

  svc_->setTaggedProfile(R"(proxies:
  - {name: "🇭🇰 香港 01 IPLC", type: http, server: 127.0.0.1, port: 18081}
  - {name: "🇯🇵 东京 02 BGP", type: http, server: 127.0.0.1, port: 18082}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["🇭🇰 香港 01 IPLC", "🇯🇵 东京 02 BGP"]}
rules:
  - MATCH,Proxy
)");
  placeGeoData();
  // The node is given by part of its name, without the flag; the selection then shows the full
  // name with the trailing BGP removed, as tags are off.
  ASSERT_EQ(cli({"up", "--no-proxy", "--node", "东京 02"}).code, 0);
  EXPECT_EQ(selected("Proxy"), "🇯🇵 东京 02");

  const auto on = cli({"tags", "on"});
  ASSERT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, "Operator tags: on (reloaded)\n");
  EXPECT_EQ(on.err, "");
  // The setting changes the node's name itself, so the stored name has to change with it: the
  // short form is not a name in the reloaded profile.
  EXPECT_NE(state().find("\"node\": \"🇯🇵 东京 02 BGP\""), std::string::npos) << state();
  EXPECT_EQ(selected("Proxy"), "🇯🇵 东京 02 BGP");

  const auto off = cli({"tags", "off"});
  EXPECT_EQ(off.out, "Operator tags: off (reloaded)\n");
  EXPECT_EQ(selected("Proxy"), "🇯🇵 东京 02");
  // The closing quote matters: it keeps the longer name ending in BGP from matching.
  EXPECT_NE(state().find("\"node\": \"🇯🇵 东京 02\""), std::string::npos) << state();
  expectNoSecrets();
}

}  // namespace
}  // namespace tavo
