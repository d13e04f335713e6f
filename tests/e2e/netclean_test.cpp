// A TUN or transparent core that dies leaves its nftables table "inet mihomo" and its policy
// rules (priorities 9000-9010, table 2022) in the kernel, and perhaps a "Meta" link; down, the
// next up and the daemon's exit remove exactly those, and only what a core of this data
// directory can have left. Root in the test's own network namespace, with nft and ip.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <cstring>

#include "start_fixture.h"

namespace tavo::e2e {
namespace {

std::string tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

class NetCleanTest : public StartTest {
 protected:
  void SetUp() override {
#if !defined(TAVO_E2E_PRIVATE_NET)
    GTEST_SKIP() << "needs a private network namespace (unshare is not allowed here)";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "needs root inside the test's network namespace";
    nft_ = tool("nft");
    ip_ = tool("ip");
    if (nft_.empty() || ip_.empty()) GTEST_SKIP() << "needs nft and ip (scripts/deps.sh installs them)";
    // /sys shows the interfaces of the namespace that mounted it: this one's, from now on.
    static const bool sysfs =
        ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    if (!sysfs) GTEST_SKIP() << "cannot mount a /sys of the test's network namespace";
    StartTest::SetUp();
    placeGeoData();
    coreEnv_["STANDIN_NETSETUP"] = "1";
  }

  void TearDown() override {
    if (ip_.empty()) return;
    StartTest::TearDown();
    // The namespace is the test program's: the next test starts from a clean kernel.
    (void)testkit::run({nft_, "flush", "ruleset"});
    for (const char* family : {"-4", "-6"}) {
      for (const char* prio : {"9000", "9001", "9003", "9005", "9010", "9100"}) {
        while (testkit::run({ip_, family, "rule", "del", "priority", prio}).code == 0) {
        }
      }
    }
    (void)testkit::run({ip_, "link", "delete", "dev", "Meta"});
  }

  std::string run(const std::vector<std::string>& argv) {
    const auto r = testkit::run(argv);
    EXPECT_EQ(r.code, 0) << argv[0] << " " << argv[1] << ": " << r.err;
    return r.out;
  }
  std::string tables() {
    return run({nft_, "list", "tables"});
  }
  std::string rules(const char* family) {
    return run({ip_, family, "rule", "show"});
  }
  bool linkExists(const char* name) {
    return ::access(("/sys/class/net/" + std::string(name)).c_str(), F_OK) == 0;
  }

  // What a dead core leaves, made by hand: the table, two rules per family, a persistent Meta.
  void leaveCoreLeftovers() {
    run({nft_, "add", "table", "inet", "mihomo"});
    for (const char* family : {"-4", "-6"}) {
      for (const char* prio : {"9000", "9003"})
        run({ip_, family, "rule", "add", "priority", prio, "table", "2022"});
    }
    run({ip_, "tuntap", "add", "dev", "Meta", "mode", "tun"});
  }
  // What is not ours: another table, a rule of another priority, one of another table.
  void leaveForeignState() {
    run({nft_, "add", "table", "inet", "other"});
    run({ip_, "-4", "rule", "add", "priority", "9100", "table", "2022"});
    run({ip_, "-6", "rule", "add", "priority", "9005", "table", "100"});
  }
  void expectCoreLeftoversGone(const std::string& what) {
    EXPECT_EQ(tables().find("inet mihomo"), std::string::npos) << what;
    for (const char* family : {"-4", "-6"}) {
      for (const auto& line : {"9000:", "9001:", "9003:", "9010:"}) {
        EXPECT_EQ(rules(family).find(line), std::string::npos) << what << " " << family << "\n"
                                                               << rules(family);
      }
    }
    EXPECT_FALSE(linkExists("Meta")) << what;
  }
  void expectForeignStateKept(const std::string& what) {
    EXPECT_NE(tables().find("table inet other"), std::string::npos) << what;
    EXPECT_NE(rules("-4").find("9100:\tfrom all lookup 2022"), std::string::npos) << what;
    EXPECT_NE(rules("-6").find("9005:\tfrom all lookup 100"), std::string::npos) << what;
  }

  // The settings of a data directory that ran this mode last: a start, then a clean stop.
  void ranBefore(const std::vector<std::string>& flags) {
    std::vector<std::string> args{"up"};
    args.insert(args.end(), flags.begin(), flags.end());
    ASSERT_EQ(cli(args).code, 0) << outputs_;
    ASSERT_EQ(cli({"down"}).code, 0);
  }

  std::string nft_, ip_;
};

TEST_F(NetCleanTest, DownAfterAKilledTransparentCoreRemovesItsTableAndRules) {
  const auto up = cli({"up", "--transparent"});
  ASSERT_EQ(up.code, 0) << up.err;
  // The stand-in set up the kernel as the real core does, IPv6 included.
  ASSERT_NE(tables().find("table inet mihomo"), std::string::npos);
  ASSERT_NE(rules("-6").find("9000:\tfrom all lookup 2022"), std::string::npos);
  ASSERT_TRUE(linkExists("Meta"));
  leaveForeignState();
  ASSERT_EQ(::kill(pidIn(data() + "/mihomo.pid"), SIGKILL), 0);
  for (int i = 0; i < 100 && linkExists("Meta"); ++i) ::usleep(20'000);  // the kernel takes the TUN device
  ASSERT_NE(tables().find("table inet mihomo"), std::string::npos) << "a killed core leaves its table";

  const auto down = cli({"down"});
  EXPECT_EQ(down.code, 0);
  EXPECT_EQ(down.out, "Tavo is not running\n");
  EXPECT_NE(
      down.err.find("removed what a TUN core that died left behind: nftables table inet mihomo, 3 IPv4 and 3 "
                    "IPv6 policy rules (priorities 9000-9010, table 2022)"),
      std::string::npos)
      << down.err;
  expectCoreLeftoversGone("down");
  expectForeignStateKept("down");
  // Nothing left: a second down says nothing more.
  EXPECT_EQ(cli({"down"}).err, "");
}

TEST_F(NetCleanTest, TheNextUpRemovesHandMadeLeftoversAndStarts) {
  ranBefore({"--tun"});
  leaveCoreLeftovers();
  leaveForeignState();
  // A plain start this time: the settings of the last one say TUN, so its leftovers go, and
  // the leftover Meta link does not refuse the start.
  const auto up = cli({"up", "--no-proxy"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_NE(
      up.err.find(
          "removed what a TUN core that died left behind: nftables table inet mihomo, 2 IPv4 and 2 IPv6 "
          "policy rules (priorities 9000-9010, table 2022), link Meta"),
      std::string::npos)
      << up.err;
  expectCoreLeftoversGone("up");
  expectForeignStateKept("up");
}

TEST_F(NetCleanTest, TheDaemonRemovesWhatItsKilledCoreLeft) {
  auto d = daemon({"--tun"});
  ASSERT_TRUE(d->waitForOutput("daemon running")) << d->err();
  ASSERT_NE(rules("-4").find("9000:\tfrom all lookup 2022"), std::string::npos);
  leaveForeignState();
  ASSERT_EQ(::kill(pidIn(data() + "/mihomo.pid"), SIGKILL), 0);
  const auto r = finish(*d);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: core exited unexpectedly: signal: killed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("removed what a TUN core that died left behind: 3 IPv4 and 3 IPv6 policy rules"),
            std::string::npos)
      << r.err;
  expectCoreLeftoversGone("daemon");
  expectForeignStateKept("daemon");
}

TEST_F(NetCleanTest, NothingIsTouchedUnlessThisDataDirectoryRanTunOrWhileATunIsHeld) {
  ranBefore({"--no-proxy"});
  leaveCoreLeftovers();
  auto down = cli({"down"});
  EXPECT_EQ(down.err, "") << "a plain run cannot have left them";
  EXPECT_NE(tables().find("table inet mihomo"), std::string::npos);
  EXPECT_NE(rules("-4").find("9000:"), std::string::npos);
  run({ip_, "link", "delete", "dev", "Meta"});

  // A live TUN device "Meta" (another client's core) owns the table and rules.
  ranBefore({"--tun"});
  leaveCoreLeftovers();
  run({ip_, "link", "delete", "dev", "Meta"});
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "Meta", IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
  down = cli({"down"});
  EXPECT_EQ(down.err, "");
  EXPECT_NE(tables().find("table inet mihomo"), std::string::npos);
  EXPECT_NE(rules("-6").find("9003:"), std::string::npos);
  ::close(fd);

  // Once it is gone, logout takes them.
  const auto out = cli({"logout"});
  EXPECT_EQ(out.code, 0);
  EXPECT_NE(out.err.find("removed what a TUN core that died left behind: nftables table inet mihomo"),
            std::string::npos)
      << out.err;
  expectCoreLeftoversGone("logout");
}

// The README's redirect and TPROXY recipe is a ruleset this nft takes (checked, not applied).
TEST_F(NetCleanTest, TheReadmeRouterRulesetIsValid) {
  const auto readme = testkit::readFile(std::string(TAVO_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.has_value());
  const auto from = readme->find("nft -f - <<'RULES'\n");
  ASSERT_NE(from, std::string::npos);
  const auto start = from + std::string("nft -f - <<'RULES'\n").size();
  const std::string ruleset = readme->substr(start, readme->find("\nRULES\n", start) - start + 1);
  ASSERT_NE(ruleset.find("tproxy ip6 to [::1]:7893"), std::string::npos);
  const auto checked = testkit::run({nft_, "-c", "-f", "-"}, {.stdinText = ruleset});
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err << ruleset;
}

}  // namespace
}  // namespace tavo::e2e
