// `mode` and `node` with the built binary: saved for the next start when the core is stopped,
// applied live through the stand-in core's controller when it runs.
#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;

class SelectTest : public StartTest {
 protected:
  std::string state() { return testkit::readFile(data() + "/state.json").value_or(""); }
};

TEST_F(SelectTest, ModeIsSavedAndAppliedLive) {
  const auto bad = cli({"mode", "fast"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "error: invalid mode \"fast\" (rule|global|direct)\n");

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
  EXPECT_EQ(cli({"--json", "node", "ls"}).out,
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

}  // namespace
}  // namespace tavo
