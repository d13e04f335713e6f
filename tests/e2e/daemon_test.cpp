// The daemon as the service managers run it: started exactly as the systemd units and the
// OpenWrt init script start it, stopped by `down`, reloaded by SIGHUP, and refreshing the
// subscription on its own schedule.
#include <fmt/format.h>

#include <sstream>

#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;
using testkit::RunResult;

constexpr const char* kSubPath = "/sub/subtok9f8e7d6c5b4a3921";

// The subscription with a third node that the operator added later.
constexpr const char* kProfileWithSG = R"(mixed-port: 7890
proxies:
  - {name: "HK 01", type: http, server: 127.0.0.1, port: 18081}
  - {name: "JP 01", type: http, server: 127.0.0.1, port: 18082, password: "001234"}
  - {name: "SG 01", type: http, server: 127.0.0.1, port: 18083}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, "HK 01", "JP 01", "SG 01"]}
  - {name: Auto, type: url-test, proxies: ["HK 01", "JP 01", "SG 01"], url: "http://www.gstatic.com/generate_204", interval: 300}
rules:
  - DOMAIN-SUFFIX,example.org,DIRECT
  - MATCH,Proxy
)";

// A subscription the core refuses: a proxy type it does not know.
constexpr const char* kProfileRefused = R"(mixed-port: 7890
proxies:
  - {name: "HK 01", type: http, server: 127.0.0.1, port: 18081}
  - {name: "WG 01", type: warp, server: 127.0.0.1, port: 18084}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK 01", "WG 01"]}
rules:
  - MATCH,Proxy
)";

class DaemonTest : public StartTest {
 protected:
  // The user unit's data directory is %E/tavo: the fixture's lives where that resolves to.
  DaemonTest() { dataName_ = "config/tavo"; }

  // The words of a unit's ExecStart=, with the installed executable replaced by the one under
  // test and the unit's data directory by this test's.
  std::vector<std::string> execStart(const std::string& unit) {
    const auto text = testkit::readFile(unit);
    EXPECT_TRUE(text.has_value()) << unit;
    std::istringstream lines(text.value_or(""));
    std::vector<std::string> words;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("ExecStart=")) continue;
      std::istringstream in(line.substr(10));
      for (std::string w; in >> w;) {
        if (w == "/etc/tavo") w = data();
        if (w == "%E/tavo") w = data();
        words.push_back(w);
      }
    }
    if (!words.empty()) words.front() = testkit::cliPath();
    return words;
  }

  // The daemon with exactly these words and the environment of a service manager: nothing
  // names the data directory but the command line.
  std::unique_ptr<testkit::Background> startAsService(const std::vector<std::string>& argv) {
    RunOptions o = options();
    o.env["TAVO_DATA_DIR"] = std::nullopt;
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    return std::make_unique<testkit::Background>(argv, o);
  }

  // Nothing of the daemon is left: no core, no pid file, no runtime file.
  void expectAllGone(const std::string& what, pid_t core) {
    EXPECT_TRUE(ended(core)) << what << ": the core is stopped";
    for (const char* file : {"/mihomo.pid", "/daemon.pid"}) {
      EXPECT_FALSE(testkit::readFile(data() + file).has_value()) << what << ": " << file;
    }
    EXPECT_FALSE(testkit::readFile(runtimeFile()).has_value()) << what << ": the runtime file";
    EXPECT_EQ(controllerCall("GET", "/version", "").status, 0) << what << ": the controller port is free";
  }

  std::size_t downloads() { return svc_->requests(kSubPath).size(); }

  // The core answers for the node (its controller knows the name).
  bool coreHas(const std::string& node) {
    const auto secret = testkit::readFile(data() + "/controller_secret").value_or("");
    std::string path = "/proxies/";
    for (const char c : node) path += c == ' ' ? std::string("%20") : std::string(1, c);
    return controllerCall("GET", path, secret.substr(0, 32)).status == 200;
  }
};

TEST_F(DaemonTest, StartedAsTheUnitsAndTheInitScriptStartItThenDown) {
  placeGeoData();
  std::vector<std::pair<std::string, std::vector<std::string>>> starts = {
      {"system unit", execStart(std::string(TAVO_BUILT_CONTRIB) + "/systemd/system/tavo-cli.service")},
      {"user unit", execStart(std::string(TAVO_BUILT_CONTRIB) + "/systemd/user/tavo-cli.service")},
  };
  // The command procd is given for an enabled configuration with this data directory.
  const RunResult procd = testkit::run({"/bin/sh", TAVO_PROCD_COMMAND, TAVO_PROCD_INIT},
                                       {.env = {{"UCI_main_enabled", "1"}, {"UCI_main_data_dir", data()}}});
  ASSERT_EQ(procd.code, 0) << procd.err;
  std::vector<std::string> words;
  std::istringstream in(procd.out);
  for (std::string w; std::getline(in, w);) words.push_back(w);
  ASSERT_FALSE(words.empty());
  words.front() = testkit::cliPath();
  starts.emplace_back("procd", words);

  for (const auto& [what, argv] : starts) {
    ASSERT_GE(argv.size(), 2u) << what;
    auto d = startAsService(argv);
    ASSERT_TRUE(d->waitForOutput(" daemon running ")) << what << ": " << d->err();
    const pid_t core = pidIn(data() + "/mihomo.pid");
    ASSERT_GT(core, 0) << what;

    // The user's `down` names no data directory either: it finds the default one.
    const RunResult down = cli({"down"});
    EXPECT_EQ(down.code, 0) << what << ": " << down.err;
    EXPECT_EQ(down.out, "Tavo is down\n") << what << ": " << down.err;
    const RunResult ended = finish(*d);
    EXPECT_EQ(ended.code, 0) << what << ": " << ended.err;
    EXPECT_EQ(ended.err, "") << what;
    EXPECT_TRUE(ended.out.ends_with("received terminated, shutting down\n")) << what << ": " << ended.out;
    expectAllGone(what, core);
  }

  // A daemon that finds its data directory through the environment alone is recognised too.
  auto d = testkit::startCli({"daemon"}, options());
  ASSERT_TRUE(d->waitForOutput(" daemon running ")) << d->err();
  const pid_t core = pidIn(data() + "/mihomo.pid");
  const RunResult down = cli({"down"});
  EXPECT_EQ(down.out, "Tavo is down\n") << down.err;
  const RunResult ended = finish(*d);
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_TRUE(ended.out.ends_with("received terminated, shutting down\n")) << ended.out;
  expectAllGone("TAVO_DATA_DIR", core);
  expectNoSecrets();
}

TEST_F(DaemonTest, HangupRefreshesAndReloadsAndOtherSignalsCleanUp) {
  placeGeoData();
  auto d = daemon({"--no-proxy", "--refresh-interval", "0"});
  ASSERT_TRUE(d->waitForOutput(" daemon running ")) << d->err();
  const pid_t core = pidIn(data() + "/mihomo.pid");
  ASSERT_GT(core, 0);
  EXPECT_FALSE(coreHas("SG 01"));
  const std::size_t before = downloads();

  svc_->setProfile(kProfileWithSG);
  d->signal(SIGHUP);
  ASSERT_TRUE(d->waitForOutput("reload on hangup: subscription refreshed and reloaded: 3 nodes\n", 30))
      << d->err();
  EXPECT_TRUE(d->running()) << "the daemon keeps running";
  EXPECT_EQ(downloads(), before + 1) << "the subscription is downloaded again";
  EXPECT_EQ(pidIn(data() + "/mihomo.pid"), core) << "the same core, reloaded";
  EXPECT_FALSE(ended(core));
  EXPECT_TRUE(coreHas("SG 01")) << "the core took the new subscription";

  // The signals that end a process by default end the daemon with its cleanup.
  d->signal(SIGQUIT);
  const RunResult r = finish(*d);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("received quit, shutting down\n")) << r.out;
  expectAllGone("SIGQUIT", core);

  for (const int sig : {SIGUSR1, SIGINT}) {
    auto again = daemon({"--no-proxy"});
    ASSERT_TRUE(again->waitForOutput(" daemon running ")) << again->err();
    const pid_t next = pidIn(data() + "/mihomo.pid");
    again->signal(sig);
    const RunResult end = finish(*again);
    EXPECT_EQ(end.code, 0) << sig << ": " << end.err;
    expectAllGone(fmt::format("signal {}", sig), next);
  }
  expectNoSecrets();
}

TEST_F(DaemonTest, ScheduledRefreshAppliesChangesAndKeepsTheCoreOnARefusal) {
  placeGeoData();
  // Flags that are refused before anything starts.
  for (const char* bad : {"-1h", "10ms", "12"}) {
    const RunResult r = cli({"daemon", "--no-proxy", "--refresh-interval", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_FALSE(testkit::readFile(data() + "/daemon.pid").has_value()) << bad;
  }

  auto d = daemon({"--no-proxy", "--refresh-interval", "1s"});
  ASSERT_TRUE(d->waitForOutput(" daemon running ")) << d->err();
  const pid_t core = pidIn(data() + "/mihomo.pid");

  // The operator adds a node: the next scheduled refresh hands it to the running core.
  svc_->setProfile(kProfileWithSG);
  ASSERT_TRUE(d->waitForOutput("scheduled refresh: subscription refreshed and reloaded: 3 nodes\n", 30))
      << d->err();
  EXPECT_TRUE(coreHas("SG 01"));
  EXPECT_EQ(pidIn(data() + "/mihomo.pid"), core);

  // A subscription the core refuses: the core keeps serving the last one, the cache keeps it.
  const auto cached = testkit::readFile(data() + "/profile.enc");
  ASSERT_TRUE(cached.has_value());
  svc_->setProfile(kProfileRefused);
  ASSERT_TRUE(d->waitForOutput("warning: scheduled refresh failed: reload config: ", 30) ||
              d->err().find("warning: scheduled refresh failed: reload config: ") != std::string::npos)
      << d->err();
  EXPECT_NE(d->err().find("; the core keeps its configuration\n"), std::string::npos) << d->err();
  EXPECT_TRUE(d->running());
  EXPECT_EQ(pidIn(data() + "/mihomo.pid"), core);
  EXPECT_TRUE(coreHas("SG 01")) << "the core still runs the last subscription it took";
  EXPECT_EQ(testkit::readFile(data() + "/profile.enc"), cached) << "the cache is not replaced";

  // A failed download keeps everything as well.
  svc_->setProfile(kProfileWithSG);
  svc_->on("GET", kSubPath,
           [](const doubles::Recorded&) { return doubles::Reply::text(500, "down for maintenance"); });
  for (int i = 0; i < 100 && d->err().find("scheduled refresh failed: subscription download failed") ==
                                 std::string::npos;
       ++i) {
    ::usleep(100000);
  }
  EXPECT_NE(d->err().find("scheduled refresh failed: subscription download failed"), std::string::npos)
      << d->err();
  EXPECT_TRUE(coreHas("SG 01"));
  EXPECT_EQ(testkit::readFile(data() + "/profile.enc"), cached);

  const RunResult down = cli({"down"});
  EXPECT_EQ(down.out, "Tavo is down\n") << down.err;
  const RunResult r = finish(*d);
  EXPECT_EQ(r.code, 0) << r.err;
  expectAllGone("down", core);
  expectNoSecrets();
}

}  // namespace
}  // namespace tavo
