// `mode` and `node` with the built binary: saved for the next start when the core is stopped,
// applied live through the stand-in core's controller when it runs.
#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;

// Drives the built client to change the mode and the node, and looks for the effect in three
// places: the command's output, the settings in state.json and what the core's controller reports.
// The fixture only signs in, so a case begins with the core stopped, and stopped behaviour has to
// be checked before its `up`. Node names come from a profile that `refresh` or `up` has to cache
// first. Commands go through cli(), which collects their output for the search by
// expectNoSecrets() at the end.
class SelectTest : public StartTest {};

TEST_F(SelectTest, ModeIsSavedAndAppliedLive) {
  const auto bad = cli({"mode", "fast"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "error: invalid mode \"fast\" (rule|global|direct)\n");

  // The argument is trimmed and lower-cased before it is checked, so " GLOBAL " is stored as
  // "global".
  const auto stopped = cli({"mode", " GLOBAL "});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Mode: global (takes effect on next up)\n");
  EXPECT_NE(state().find("\"mode\": \"global\""), std::string::npos) << state();
  EXPECT_EQ(cli({"mode"}).out, "global\n");

  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const auto live = cli({"mode", "direct"});
  ASSERT_EQ(live.code, 0) << live.err;
  EXPECT_EQ(live.out, "Mode: direct\n");
  EXPECT_EQ(cli({"mode"}).out, "direct\n");
  // Back to global with GLOBAL left on DIRECT: a real outbound is chosen.
  ASSERT_EQ(controllerPut("/proxies/GLOBAL", R"({"name": "DIRECT"})"), 204);
  EXPECT_EQ(cli({"mode", "global"}).out, "Mode: global\n");
  EXPECT_EQ(selected("GLOBAL"), "Auto");
  expectNoSecrets();
}

TEST_F(SelectTest, NodesAreListedAndSelectedByNameNumberOrAuto) {
  const auto uncached = cli({"node", "list"});
  EXPECT_EQ(uncached.code, 1);
  EXPECT_EQ(uncached.err, "error: no subscription cached yet (run `tavo-cli refresh` or `tavo-cli up`)\n");

  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const auto list = cli({"node"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "* 1  Auto\n  2  HK 01\n  3  JP 01\n");

  const auto third = cli({"node", "#3"});
  ASSERT_EQ(third.code, 0) << third.err;
  EXPECT_EQ(third.out, "Node: JP 01\n");
  EXPECT_EQ(selected("Proxy"), "JP 01");
  EXPECT_EQ(selected("GLOBAL"), "JP 01");
  EXPECT_NE(state().find("\"node\": \"JP 01\""), std::string::npos) << state();
  EXPECT_EQ(
      cli({"--json", "node", "ls"}).out,
      "{\n  \"current\": \"JP 01\",\n  \"group\": \"Proxy\",\n  \"nodes\": [\n    \"Auto\",\n    \"HK 01\",\n"
      "    \"JP 01\"\n  ]\n}\n");

  // Two words, another letter case: the loose match; already current, so nothing is closed.
  const auto loose = cli({"node", "jp", "01"});
  EXPECT_EQ(loose.out, "Node: JP 01\n");
  EXPECT_EQ(cli({"node", "HK", "01"}).out, "Node: HK 01\n");
  EXPECT_EQ(selected("Proxy"), "HK 01");

  for (const std::string word : {"0", "4", "nowhere"}) {
    const auto unknown = cli({"node", word});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "error: unknown node \"" + word +
                               "\" (see: tavo-cli node list; the number in front of a node also works, e.g. "
                               "tavo-cli node 3)\n");
  }

  const auto automatic = cli({"node", "auto"});
  EXPECT_EQ(automatic.out, "Node: auto (Auto)\n");
  EXPECT_EQ(selected("Proxy"), "Auto");
  EXPECT_NE(state().find("\"node\": \"\""), std::string::npos) << state();

  // Stopped: the cached profile and the remembered node.
  ASSERT_EQ(cli({"node", "2"}).code, 0);
  ASSERT_EQ(cli({"down"}).code, 0);
  EXPECT_EQ(cli({"node", "list"}).out, "  1  Auto\n* 2  HK 01\n  3  JP 01\n");
  EXPECT_EQ(cli({"node", "3"}).out, "Node: JP 01\n");
  EXPECT_NE(state().find("\"node\": \"JP 01\""), std::string::npos) << state();
  expectNoSecrets();
}

TEST_F(SelectTest, NodeTestByHandshakeOrThroughTheCore) {
  // Node A's server listens; node B's does not.
  const LoopbackListener listener;
  ASSERT_GT(listener.port, 0);
  const std::string port = std::to_string(listener.port);
  svc_->setProfile(
      "proxies:\n"
      "  - {name: A, type: http, server: 127.0.0.1, port: " +
      port +
      "}\n"
      "  - {name: B, type: http, server: 127.0.0.1, port: 1}\n"
      "proxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [A, B, Inner, DIRECT]}\n"
      "  - {name: Inner, type: select, proxies: [A]}\n"
      "rules:\n  - MATCH,Proxy\n");
  ASSERT_EQ(cli({"refresh"}).code, 0);

  const auto tcp = cli({"node", "test"});
  ASSERT_EQ(tcp.code, 0) << tcp.err;
  EXPECT_TRUE(tcp.out.ends_with(" ms  A\nProxy: 1/2 reachable (tcp test)\n")) << tcp.out;
  const auto tcpJSON = cli({"--json", "node", "test"});
  EXPECT_TRUE(
      tcpJSON.out.starts_with("{\n  \"group\": \"Proxy\",\n  \"method\": \"tcp\",\n  \"tested\": 2,\n"
                              "  \"delays\": {\n    \"A\": "))
      << tcpJSON.out;
  EXPECT_TRUE(
      cli({"node", "test", "--group", "Inner"}).out.ends_with(" ms  A\nInner: 1/1 reachable (tcp test)\n"));
  const auto unknown = cli({"node", "test", "--group", "Nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "error: unknown group \"Nope\" (see: tavo-cli group list)\n");

  // Through the core: the nested group counts as tested, DIRECT is neither measured nor counted.
  coreEnv_["STANDIN_DELAYS"] = "A=120;B=timeout;Inner=80";
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  EXPECT_EQ(cli({"node", "test"}).out, "    80 ms  Inner\n   120 ms  A\nProxy: 2/3 reachable (url test)\n");
  EXPECT_EQ(cli({"--json", "node", "test"}).out,
            "{\n  \"group\": \"Proxy\",\n  \"method\": \"url\",\n  \"tested\": 3,\n  \"delays\": {\n"
            "    \"A\": 120,\n    \"Inner\": 80\n  }\n}\n");
  expectNoSecrets();
}

}  // namespace
}  // namespace tavo
