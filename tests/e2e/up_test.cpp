// The start road end to end: login against the service double over HTTPS, `up` with the
// stand-in core, the files a start leaves, `down`, `logout` with a running core, and the
// foreground daemon.
#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;
using testkit::RunResult;

// Follows a start from the command line to its traces and back: pid files, controller secret,
// runtime configuration, desktop proxy settings and the core's selections, then their removal by
// `down`, `logout` or the end of the daemon. The fixture has signed in beforehand, so a test can
// begin with `up`. Settings and the cached profile stay in the data directory between commands, so
// later steps in a test often rely on what an earlier start saved. Values in coreEnv_ reach a core
// only if they are set before the command that starts it. Tests that expect an empty error output
// call placeGeoData() first.
class UpTest : public StartTest {};

TEST_F(UpTest, UpDownAndTheFilesAStartLeaves) {
  const auto up = cli({"up"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out, "Tavo is up: mode=rule node=auto gnome-proxy=on proxy=127.0.0.1:" + kMixedPort +
                        "(http+socks5)\n"
                        "让当前 shell 走代理（命令行工具需要这一步）：\n"
                        "  export https_proxy=http://127.0.0.1:" +
                        kMixedPort + " http_proxy=http://127.0.0.1:" + kMixedPort +
                        " "
                        "all_proxy=socks5://127.0.0.1:" +
                        kMixedPort +
                        "\n"
                        "取消：unset http_proxy https_proxy all_proxy\n"
                        "或改用透明代理（无需环境变量，全部流量自动走）： tavo-cli up --tun\n");

  // The core runs detached and owns the pid file; the secret is 32 hex characters.
  const auto pidText = testkit::readFile(data() + "/mihomo.pid");
  ASSERT_TRUE(pidText.has_value());
  const pid_t pid = std::atoi(pidText->c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  const auto secret = testkit::readFile(data() + "/controller_secret");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->size(), 33u);
  EXPECT_EQ(modeOf(data()), 0700u);
  EXPECT_EQ(modeOf(data() + "/controller_secret"), 0600u);
  EXPECT_EQ(modeOf(data() + "/mihomo.pid"), 0600u);

  // The runtime configuration, as the core's own YAML reader sees it.
  std::string runtimePath = runtimeFile();
  if (!testkit::readFile(runtimePath)) runtimePath = data() + "/" + runtimeName();
  ASSERT_TRUE(testkit::readFile(runtimePath).has_value());
  EXPECT_EQ(modeOf(runtimePath), 0600u);
  const std::string runtimeDir = runtimePath.substr(0, runtimePath.rfind('/'));
  EXPECT_EQ(modeOf(runtimeDir), 0700u);
  const std::string canon = sh(std::string(TAVO_ORACLE_DIR) + "/yamlcanon", runtimePath);
  EXPECT_NE(canon.find("\"mixed-port\": int " + kMixedPort + "\n"), std::string::npos) << canon;
  EXPECT_NE(canon.find("\"external-controller\": str \"127.0.0.1:" + kControllerPort + "\"\n"),
            std::string::npos)
      << canon;
  EXPECT_NE(canon.find("\"secret\": str \"" + secret->substr(0, 32) + "\"\n"), std::string::npos) << canon;
  EXPECT_NE(canon.find("\"mode\": str \"rule\"\n"), std::string::npos) << canon;
  EXPECT_NE(canon.find("\"password\": str \"001234\""), std::string::npos) << canon;

  // The desktop proxy was set through gsettings and is restored by down.
  const auto gs = testkit::readFile(dir_ / "gsettings.log");
  ASSERT_TRUE(gs.has_value());
  EXPECT_NE(gs->find("set\torg.gnome.system.proxy\tmode\t'manual'\t"), std::string::npos) << *gs;

  const auto down = cli({"down"});
  EXPECT_EQ(down.code, 0);
  EXPECT_EQ(down.out, "Tavo is down\n");
  EXPECT_TRUE(ended(pid));
  EXPECT_FALSE(testkit::readFile(data() + "/mihomo.pid").has_value());
  EXPECT_FALSE(testkit::readFile(runtimePath).has_value());
  const auto gs2 = testkit::readFile(dir_ / "gsettings.log");
  EXPECT_NE(gs2->find("set\torg.gnome.system.proxy\tmode\t'none'\t"), std::string::npos) << *gs2;

  const auto again = cli({"down"});
  EXPECT_EQ(again.out, "Tavo is not running\n");
  expectNoSecrets();
}

TEST_F(UpTest, StickySettingsAndRejectedStarts) {
  const auto bad = cli({"up", "--mode", "fast"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "error: invalid mode \"fast\" (rule|global|direct)\n");
  EXPECT_FALSE(testkit::readFile(data() + "/state.json").has_value() &&
               testkit::readFile(data() + "/state.json")->find("fast") != std::string::npos);

  const auto global = cli({"up", "--mode", "global", "--node", "jp 01", "--no-proxy"});
  ASSERT_EQ(global.code, 0) << global.err;
  EXPECT_EQ(global.out,
            "Tavo is up: mode=global node=JP 01 proxy=127.0.0.1:" + kMixedPort + "(http+socks5)\n");

  // A second start stops the first core and keeps the sticky mode and node; --no-proxy is per start.
  const auto plain = cli({"up"});
  ASSERT_EQ(plain.code, 0) << plain.err << plain.out;
  EXPECT_TRUE(plain.out.starts_with("Tavo is up: mode=global node=JP 01 gnome-proxy=on ")) << plain.out;
  // The passive update check asks for the manifest once a day, not at every start.
  EXPECT_EQ(svc_->requests("/manifest.json").size(), 1u);

  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"up", "--tproxy-port", "7893"}, "error: --tproxy-port needs --redir-port\n"},
           {{"up", "--stack", "lwip"}, "error: invalid tun stack \"lwip\" (gvisor|system)\n"},
           {{"up", "--dns-mode", "custom"}, "error: --dns-mode custom needs at least one --dns-server\n"},
           {{"up", "--dns-hijack", "--no-dns-hijack"},
            "error: --dns-hijack and --no-dns-hijack are mutually exclusive\n"},
           {{"up", "--dns-mode", "fast"}, "error: invalid dns mode \"fast\" (auto|custom|dnsmasq)\n"},
           {{"up", "--redir-port", "80"}, "error: invalid redir port 80 (1024-65535)\n"},
           {{"up", "--redir-port", kControllerPort},
            "error: redir port " + kControllerPort + " conflicts with the mixed / controller port\n"},
           {{"up", "--redir-port", "7892", "--tun"},
            "error: --redir-port cannot be combined with --tun / --transparent\n"},
           {{"up", "--redir-listen", "192.168.1.1"}, "error: --redir-listen needs --redir-port\n"},
           {{"up", "--redir-port", "7892", "--redir-listen", "8.8.8.8"},
            "error: invalid redir listen address \"8.8.8.8\" (must be a private LAN IPv4 address)\n"},
           {{"up", "--redir-port", "7892", "--tproxy-port", "7892"}, "error: invalid tproxy port 7892\n"},
       }) {
    const auto state = testkit::readFile(data() + "/state.json");
    const auto r = cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(testkit::readFile(data() + "/state.json"), state)
        << "a rejected start leaves the settings alone";
  }
  const auto empty = cli({"up", "--dns-server", "  "});
  EXPECT_EQ(empty.code, 1);
  EXPECT_TRUE(empty.err.starts_with(
      "invalid value \"  \" for flag -dns-server: empty value\nUsage of tavo-cli up:\n"))
      << empty.err;
  expectNoSecrets();
}

TEST_F(UpTest, LogoutStopsTheCoreAndKeepsTheDevice) {
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const auto out = cli({"logout"});
  EXPECT_EQ(out.code, 0);
  // The first line appears only when a core was running, as the second logout below shows.
  EXPECT_EQ(out.out, "Core stopped\nLogged out\n");
  // Logging out removes the credentials but keeps the device file, so a later sign-in can still
  // find it.
  EXPECT_TRUE(testkit::readFile(data() + "/device.enc").has_value());
  EXPECT_FALSE(testkit::readFile(data() + "/credentials.enc").has_value());
  EXPECT_FALSE(testkit::readFile(data() + "/mihomo.pid").has_value());

  const auto again = cli({"logout"});
  EXPECT_EQ(again.out, "Logged out\n");
  const auto up = cli({"up"});
  // Exit code 2 means that the user has to sign in, unlike 1 for other errors.
  EXPECT_EQ(up.code, 2);
  EXPECT_EQ(up.err, "error: not logged in (run `tavo-cli login` first)\n");
  expectNoSecrets();
}

TEST_F(UpTest, DownloadFailureFallsBackToTheCacheOrEndsTheSession) {
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  svc_->push("GET", "/sub/subtok9f8e7d6c5b4a3921", doubles::Reply::text(502, "bad gateway"));
  const auto cached = cli({"up", "--no-proxy"});
  EXPECT_EQ(cached.code, 0) << cached.err;
  EXPECT_TRUE(cached.err.starts_with(
      "warning: subscription download failed ([502] subscription download failed (HTTP 502)); using cached "
      "profile\n"))
      << cached.err;
  ASSERT_EQ(cli({"down"}).code, 0);

  // Without a cache and with the gate refusing the sign-in, the session has expired: exit 2.
  ::unlink((data() + "/profile.enc").c_str());
  svc_->expire("auth-4f1d9c2b7e6a5d3c");
  svc_->push("GET", "/sub/subtok9f8e7d6c5b4a3921", doubles::Reply::text(404, "gone"));
  const auto expired = cli({"up", "--no-proxy"});
  EXPECT_EQ(expired.code, 2);
  EXPECT_EQ(
      expired.err,
      "error: subscription download failed ([404] subscription download failed (HTTP 404)); session expired: "
      "not logged in (run `tavo-cli login` first)\n");
  expectNoSecrets();
}

// A fresh profile the core refuses is checked by the core before the running one is touched:
// that core keeps serving on its configuration, the cache keeps the last good profile, and the
// error gives the core's reason. The next start without the service uses the good cache.
TEST_F(UpTest, AProfileTheCoreRefusesLeavesTheRunningCoreAndTheCache) {
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy", "--node", "JP 01"}).code, 0);
  const pid_t core = pidIn(data() + "/mihomo.pid");
  const auto cache = testkit::readFile(data() + "/profile.enc");
  const auto runtime = testkit::readFile(runtimeFile());
  const auto settings = state();
  ASSERT_TRUE(cache.has_value());
  ASSERT_TRUE(runtime.has_value()) << runtimeFile();
  const std::string head = "proxies:\n  - {name: \"HK 01\", type: http, server: 127.0.0.1, port: 18081}\n";
  const std::string tail = "rules:\n  - MATCH,Proxy\n";
  struct Case {
    std::string name, profile, reason;
  } cases[] = {
      {"unknown group member",
       head +
           "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"HK 01\"]}\n"
           "  - {name: Streaming, type: select, proxies: [\"TW 09\"]}\n" +
           tail,
       "proxy group[0]: Streaming: 'TW 09' not found"},
      {"duplicate name",
       head +
           "  - {name: \"HK 01\", type: http, server: 127.0.0.1, port: 18082}\n"
           "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"HK 01\"]}\n" +
           tail,
       "proxy HK 01 is the duplicate name"},
      {"bad cipher",
       head +
           "  - {name: \"SS 02\", type: ss, server: 127.0.0.1, port: 18083, cipher: rot13, password: pw}\n"
           "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"HK 01\", \"SS 02\"]}\n" +
           tail,
       "proxy 1: ss 127.0.0.1:18083 cipher: rot13 initialize error: unknown method: rot13"},
      {"group loop",
       head +
           "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"HK 01\", Inner]}\n"
           "  - {name: Inner, type: select, proxies: [Proxy]}\n" +
           tail,
       "loop is detected in ProxyGroup, please check following ProxyGroups: [Proxy Inner]"},
      {"proxy type this core does not know",
       head +
           "  - {name: \"AT 03\", type: anytls, server: 127.0.0.1, port: 18084, password: pw}\n"
           "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"HK 01\", \"AT 03\"]}\n" +
           tail,
       "proxy 1: unsupport proxy type: anytls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->setProfile(c.profile);
    const auto up = cli({"up", "--no-proxy"});
    EXPECT_EQ(up.code, 1);
    EXPECT_TRUE(up.err.ends_with("error: mihomo refused the configuration: " + c.reason + "\n")) << up.err;
    EXPECT_EQ(pidIn(data() + "/mihomo.pid"), core);
    EXPECT_FALSE(ended(core)) << "the running core was stopped";
    EXPECT_EQ(selected("Proxy"), "JP 01") << "the running core no longer serves";
    EXPECT_EQ(testkit::readFile(data() + "/profile.enc"), cache) << "the refused profile was cached";
    EXPECT_EQ(testkit::readFile(runtimeFile()), runtime) << "the running core's configuration file changed";
    EXPECT_EQ(state(), settings);
    EXPECT_FALSE(testkit::readFile(data() + "/mihomo-check.log").has_value());
  }
  // The service gone: the next start runs on the last profile the core took.
  svc_->push("GET", "/sub/subtok9f8e7d6c5b4a3921", doubles::Reply::text(502, "bad gateway"));
  const auto offline = cli({"up", "--no-proxy"});
  ASSERT_EQ(offline.code, 0) << offline.err;
  EXPECT_NE(pidIn(data() + "/mihomo.pid"), core);
  EXPECT_EQ(selected("Proxy"), "JP 01");
  expectNoSecrets();
}

// A service that drops the connection in the TLS handshake, or a subscription that moves to
// plain HTTP: `up` warns and starts on the cached profile; `refresh` and `update` end with
// an error and leave the cache as it was. Never a silent end by SIGPIPE.
TEST_F(UpTest, DroppedConnectionsAndInsecureRedirectsFallBackToTheCache) {
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  ASSERT_EQ(cli({"down"}).code, 0);
  const std::string cache = data() + "/profile.enc";
  const auto cached = testkit::readFile(cache);
  ASSERT_TRUE(cached.has_value());
  const std::string sub = "/sub/subtok9f8e7d6c5b4a3921";

  doubles::RawListener dropping(doubles::RawListener::Mode::TunnelThenClose);
  doubles::ServiceDouble plain;
  const std::string closed = "network error: connection closed by peer during the TLS handshake";
  struct Case {
    const char* name;
    bool viaDroppingProxy;  // the API and the subscription's new home behind a proxy that drops the tunnel
    std::string location;   // where the subscription moves
    std::string downloadError;
  };
  const Case cases[] = {
      {"dropped in the handshake", true, "https://sub.test/moved", closed},
      {"moved to http", false, plain.base() + "/moved",
       "network error: redirect to insecure URL refused: http://127.0.0.1:" + std::to_string(plain.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = options();
    if (c.viaDroppingProxy) {
      ::unlink((data() + "/api_zone.json").c_str());
      o.env["TAVO_API_BASE"] = "https://api.test";
      o.env["TAVO_UPDATE_URL"] = "https://api.test/manifest.json";
      o.env["HTTPS_PROXY"] = dropping.url("http");
    }
    auto run = [&](const std::vector<std::string>& args) {
      if (args[0] != "update") svc_->push("GET", sub, doubles::Reply::redirect(302, c.location));
      auto r = runCli(args, o);
      outputs_ += r.out + r.err;
      return r;
    };
    const auto up = run({"up", "--no-proxy"});
    EXPECT_EQ(up.code, 0) << up.err;
    EXPECT_NE(up.err.find("warning: subscription download failed (" + c.downloadError +
                          "); using cached profile\n"),
              std::string::npos)
        << up.err;
    EXPECT_GT(pidIn(data() + "/mihomo.pid"), 0);

    const auto refresh = run({"refresh"});
    EXPECT_EQ(refresh.code, 1);
    EXPECT_TRUE(refresh.err.ends_with("error: subscription download failed: " + c.downloadError + "\n"))
        << refresh.err;
    EXPECT_EQ(testkit::readFile(cache), cached);
    if (c.viaDroppingProxy) {
      const auto update = run({"update"});
      EXPECT_EQ(update.code, 1);
      EXPECT_NE(update.err.find(closed), std::string::npos) << update.err;
    }
    ASSERT_EQ(cli({"down"}).code, 0);
  }
  EXPECT_TRUE(plain.requests().empty());
  expectNoSecrets();
}

TEST_F(UpTest, StalePidFileAndForeignControllerListener) {
  // A pid file naming another program: never signalled, the file goes, nothing was running.
  const pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  testkit::writeFile(data() + "/mihomo.pid", std::to_string(other) + "\n");
  const auto down = cli({"down"});
  EXPECT_EQ(down.out, "Tavo is not running\n");
  EXPECT_EQ(down.err,
            "warning: stale pid file (pid " + std::to_string(other) + " is not our mihomo); ignoring\n");
  EXPECT_EQ(::kill(other, 0), 0) << "the foreign process is left alone";
  EXPECT_FALSE(testkit::readFile(data() + "/mihomo.pid").has_value());
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  // A foreign listener on the controller port: refused before any core is started.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(portNumber(kControllerPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto up = cli({"up", "--no-proxy"});
  ::close(fd);
  EXPECT_EQ(up.code, 1);
  EXPECT_NE(up.err.find("error: controller port " + kControllerPort), std::string::npos) << up.err;
  EXPECT_FALSE(testkit::readFile(data() + "/mihomo.pid").has_value());
  expectNoSecrets();
}

// A listener of another program on 127.0.0.1:port or 0.0.0.0:port; -1 when it cannot be made.
int foreignListener(int port, bool any) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The mixed port of another program: no start claims it, whether it is there before the start
// or takes the port while the core is still coming up (the core only logs that it cannot bind).
TEST_F(UpTest, AForeignListenerOnTheMixedPortIsNeverClaimed) {
  placeGeoData();
  for (const bool any : {false, true}) {
    SCOPED_TRACE(any ? "0.0.0.0" : "127.0.0.1");
    const int fd = foreignListener(portNumber(kMixedPort), any);
    ASSERT_GE(fd, 0);
    const auto up = cli({"up", "--no-proxy"});
    ::close(fd);
    EXPECT_EQ(up.code, 1);
    EXPECT_EQ(up.err, "error: mixed port " + kMixedPort + " is held by another process\n");
    EXPECT_EQ(up.out, "");
    EXPECT_FALSE(testkit::readFile(data() + "/mihomo.pid").has_value());
  }
  // Taken while the core starts: the core runs on without it, the start stops it and fails.
  coreEnv_["STANDIN_EMPTY_PROXIES_MS"] = "1500";
  auto d = daemon({"--no-proxy"});
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    if (testkit::readFile(data() + "/mihomo.pid")) fd = foreignListener(portNumber(kMixedPort), false);
    if (fd < 0) ::usleep(20000);
  }
  ASSERT_GE(fd, 0);
  const auto r = finish(*d);
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: mixed port " + kMixedPort + " is held by another process\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("daemon running"), std::string::npos) << r.out;
  EXPECT_FALSE(testkit::readFile(data() + "/mihomo.pid").has_value());
  expectNoSecrets();
}

// With rule providers the core answers its controller long before it serves: "is up" waits for
// the mixed port.
TEST_F(UpTest, IsUpOnlyOnceTheMixedPortServes) {
  placeGeoData();
  svc_->setProfile(R"(proxies:
  - {name: "HK 01", type: http, server: 127.0.0.1, port: 18081}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK 01"]}
rule-providers:
  ads: {type: http, behavior: domain, url: "http://rules.example/ads.yaml", interval: 86400}
rules:
  - RULE-SET,ads,REJECT
  - MATCH,Proxy
)");
  coreEnv_["STANDIN_PROVIDER_LOAD_MS"] = "1500";
  const auto up = cli({"up", "--no-proxy"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_TRUE(up.out.starts_with("Tavo is up: ")) << up.out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(portNumber(kMixedPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "said to be up before the proxy serves";
  ::close(fd);
}

TEST_F(UpTest, ACustomRuleTheCoreRejectsIsLeftOutForThisStart) {
  testkit::writeFile(
      data() + "/custom_rules.json",
      R"([{"type": "DOMAIN-SUFFIX", "payload": "example.net", "target": "NoSuchGroup", "front": true}])");
  const auto up = cli({"up", "--no-proxy"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.err.find("warning: custom rules / landing nodes disabled for this start: "), std::string::npos)
      << up.err;
  EXPECT_TRUE(
      up.out.starts_with("Tavo is up: mode=rule node=auto proxy=127.0.0.1:" + kMixedPort + "(http+socks5)\n"))
      << up.out;

  // Left out for that start only: the next start tries the rule again.
  const auto next = cli({"up", "--no-proxy"});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_NE(next.err.find("warning: custom rules / landing nodes disabled for this start: "),
            std::string::npos)
      << next.err;
  expectNoSecrets();
}

TEST_F(UpTest, GlobalModeWithoutANodeGivesGLOBALARealOutbound) {
  placeGeoData();
  // With no node saved or given, GLOBAL has nothing to follow, and the client has to pick a member
  // of the main group for it.
  const auto up = cli({"up", "--no-proxy", "--mode", "global"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.err, "");
  // The main group offers no "Fallback" but does offer "Auto".
  EXPECT_EQ(selected("GLOBAL"), "Auto");
}

TEST_F(UpTest, TheRememberedNodeFollowsItsOwnRenamingByTags) {
  // The server's tagged names; stripped, they become "🇭🇰 香港 01" and "🇯🇵 东京 02".
  svc_->setTaggedProfile(R"(proxies:
  - {name: "🇭🇰 香港 01 IPLC", type: http, server: 127.0.0.1, port: 18081}
  - {name: "🇯🇵 东京 02 BGP Netflix", type: http, server: 127.0.0.1, port: 18082}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["🇭🇰 香港 01 IPLC", "🇯🇵 东京 02 BGP Netflix"]}
rules:
  - MATCH,Proxy
)");
  const std::string tagged = "🇯🇵 东京 02 BGP Netflix";
  const std::string stripped = "🇯🇵 东京 02";
  placeGeoData();

  const auto withTags = cli({"up", "--no-proxy", "--tags", "--node", tagged});
  ASSERT_EQ(withTags.code, 0) << withTags.err;
  EXPECT_TRUE(withTags.out.starts_with("Tavo is up: mode=rule node=" + tagged + " proxy=")) << withTags.out;
  EXPECT_EQ(selected("Proxy"), tagged);

  // Tags off: the remembered tagged name finds its stripped node, and is saved as that name.
  const auto withoutTags = cli({"up", "--no-proxy", "--no-tags"});
  ASSERT_EQ(withoutTags.code, 0) << withoutTags.err;
  EXPECT_EQ(withoutTags.err, "");
  EXPECT_TRUE(withoutTags.out.starts_with("Tavo is up: mode=rule node=" + stripped + " proxy="))
      << withoutTags.out;
  EXPECT_EQ(selected("Proxy"), stripped);
  EXPECT_NE(state().find("\"node\": \"" + stripped + "\""), std::string::npos) << state();

  // Tags on again: the stripped name finds the tagged node.
  const auto again = cli({"up", "--no-proxy", "--tags"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(selected("Proxy"), tagged);
  EXPECT_NE(state().find("\"node\": \"" + tagged + "\""), std::string::npos) << state();

  // A remembered node the subscription no longer has: warned about and forgotten.
  svc_->setTaggedProfile(R"(proxies:
  - {name: "🇭🇰 香港 01 IPLC", type: http, server: 127.0.0.1, port: 18081}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["🇭🇰 香港 01 IPLC"]}
rules:
  - MATCH,Proxy
)");
  const auto gone = cli({"up", "--no-proxy"});
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.err, "warning: node \"" + tagged + "\" not found in subscription; using auto\n");
  EXPECT_TRUE(gone.out.starts_with("Tavo is up: mode=rule node=auto proxy=")) << gone.out;
  EXPECT_NE(state().find("\"node\": \"\""), std::string::npos) << state();
  expectNoSecrets();
}

TEST_F(UpTest, NodeSelectionIsRetriedWhileTheGroupIsNotThere) {
  coreEnv_["STANDIN_STATS"] = dir_ / "core-stats.json";
  placeGeoData();

  // Three 404s, then the group answers: the node is selected in it and in GLOBAL.
  coreEnv_["STANDIN_SELECT_REFUSE"] = "3";
  const auto up = cli({"up", "--no-proxy", "--node", "JP 01"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.err, "");
  EXPECT_EQ(selectRequests(), 5);
  EXPECT_EQ(selected("Proxy"), "JP 01");
  EXPECT_EQ(selected("GLOBAL"), "JP 01");

  // Always 404: six attempts, then a warning; the start itself succeeds.
  coreEnv_["STANDIN_SELECT_REFUSE"] = "1000";
  const auto refused = cli({"up", "--no-proxy"});
  ASSERT_EQ(refused.code, 0) << refused.err;
  EXPECT_EQ(refused.err, "warning: select node failed: controller HTTP 404: Resource not found\n");
  EXPECT_EQ(selectRequests(), 6);

  // Any other failure is reported after the first attempt.
  coreEnv_["STANDIN_SELECT_REFUSE_STATUS"] = "400";
  const auto other = cli({"up", "--no-proxy"});
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(other.err, "warning: select node failed: controller HTTP 400: Selector update error\n");
  EXPECT_EQ(selectRequests(), 1);
  expectNoSecrets();
}

// ---- The foreground daemon ------------------------------------------------------------------

TEST_F(UpTest, DaemonSupervisesUntilSIGTERMAndCleansUp) {
  placeGeoData();
  auto d = daemon();
  ASSERT_TRUE(d->waitForOutput(" daemon running ")) << d->err();
  const pid_t core = pidIn(data() + "/mihomo.pid");
  ASSERT_GT(core, 0);
  EXPECT_EQ(d->out(), "Tavo daemon running (core pid " + std::to_string(core) +
                          "): mode=rule node=auto gnome-proxy=on proxy=127.0.0.1:" + kMixedPort +
                          "(http+socks5)\n");
  EXPECT_EQ(pidIn(data() + "/daemon.pid"), d->pid());
  EXPECT_EQ(::kill(core, 0), 0);

  d->signal(SIGTERM);
  const auto r = finish(*d);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("received terminated, shutting down\n")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ended(core)) << "the core is stopped";
  for (const std::string& file :
       std::vector<std::string>{"/mihomo.pid", "/daemon.pid", "/runtime.yaml", "/" + runtimeName()}) {
    EXPECT_FALSE(testkit::readFile(data() + file).has_value()) << file;
  }
  EXPECT_FALSE(testkit::readFile(runtimeFile()).has_value());
  const auto gs = testkit::readFile(dir_ / "gsettings.log").value_or("");
  EXPECT_NE(gs.find("set\torg.gnome.system.proxy\tmode\t'none'\t"), std::string::npos) << gs;
  expectNoSecrets();
}

TEST_F(UpTest, DaemonEndsWithAnErrorWhenItsCoreDies) {
  placeGeoData();
  auto d = daemon({"--no-proxy"});
  ASSERT_TRUE(d->waitForOutput(" daemon running ")) << d->err();
  const pid_t core = pidIn(data() + "/mihomo.pid");
  // A missing pid file gives 0, and SIGKILL sent to pid 0 would kill the test's own process group.
  ASSERT_GT(core, 0);
  ::kill(core, SIGKILL);
  const auto r = finish(*d);
  // A core that dies by itself is an error with exit code 1, while a stop by SIGTERM ends with 0;
  // the pid files go in both cases.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: core exited unexpectedly: signal: killed\n");
  EXPECT_FALSE(testkit::readFile(data() + "/mihomo.pid").has_value());
  EXPECT_FALSE(testkit::readFile(data() + "/daemon.pid").has_value());
  expectNoSecrets();
}

TEST_F(UpTest, DaemonSignalsDuringTheStartAndAnotherDaemonOrDownTakingOver) {
  placeGeoData();
  // A signal while the core is still coming up waits for the start to finish.
  coreEnv_["STANDIN_CONTROLLER_DELAY_MS"] = "1500";
  {
    auto d = daemon({"--no-proxy"});
    // Waits up to 500 times 10 ms, about 5 s, for the daemon to record itself. The delayed
    // controller keeps the start going for 1.5 s, so the signal sent right after this arrives in
    // the middle of it.
    for (int i = 0; i < 500 && pidIn(data() + "/daemon.pid") != d->pid(); ++i) ::usleep(10000);
    ASSERT_EQ(pidIn(data() + "/daemon.pid"), d->pid());
    d->signal(SIGTERM);
    const auto r = finish(*d);
    EXPECT_EQ(r.code, 0) << r.err;
    // The running line still comes first, which shows that the start was completed and not broken
    // off by the signal.
    EXPECT_TRUE(r.out.starts_with("Tavo daemon running (core pid ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("received terminated, shutting down\n")) << r.out;
  }
  // Without this the daemons below would inherit the controller delay.
  coreEnv_.clear();

  // A second daemon of the same data directory stops the first one before it starts.
  auto first = daemon({"--no-proxy"});
  ASSERT_TRUE(first->waitForOutput(" daemon running ")) << first->err();
  auto second = daemon({"--no-proxy"});
  // The second daemon reports that it runs only after it has stopped the first, so the wait for
  // the first one below ends.
  ASSERT_TRUE(second->waitForOutput(" daemon running ")) << second->err();
  const auto firstEnd = finish(*first);
  EXPECT_EQ(firstEnd.code, 0) << firstEnd.err;
  EXPECT_TRUE(firstEnd.out.ends_with("received terminated, shutting down\n")) << firstEnd.out;
  // The first daemon's cleanup must not remove the pid file that now belongs to the second.
  EXPECT_EQ(pidIn(data() + "/daemon.pid"), second->pid());

  // `down` stops a daemon too.
  const auto down = cli({"down"});
  EXPECT_EQ(down.out, "Tavo is down\n");
  const auto secondEnd = finish(*second);
  // `down` ends the daemon as a normal stop, with code 0, and not as a core that died
  // unexpectedly.
  EXPECT_EQ(secondEnd.code, 0) << secondEnd.err;
  EXPECT_FALSE(testkit::readFile(data() + "/daemon.pid").has_value());
  expectNoSecrets();
}

}  // namespace
}  // namespace tavo
