// Every port the runtime configuration listens on (mixed, redirect, TPROXY, DNS over UDP and
// TCP) is the core's own whenever the client says it runs: a port another program holds, at a
// start or at a reload, is named and never claimed, and what ran before stays as it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <tuple>

#include "start_fixture.h"

namespace tavo::e2e {
namespace {

// A socket of another program on 127.0.0.1 (TCP listening, or UDP bound); closed at destruction.
struct Foreign {
  Foreign(const std::string& network, int port) {
    fd = ::socket(AF_INET, (network == "tcp" ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (network == "tcp" && ::listen(fd, 8) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Foreign() {
    if (fd >= 0) ::close(fd);
  }
  Foreign(const Foreign&) = delete;
  Foreign& operator=(const Foreign&) = delete;
  int fd = -1;
};

// The profile of the fixture with the core's DNS server switched off.
const std::string kNoDNS = std::string("dns: {enable: false}\n") + kProfile;

class ListenerTest : public StartTest {
 protected:
  // What a start or reload must leave alone: the running core, its files and the settings.
  struct Snapshot {
    std::string pid, state, runtime, profile, rules;
  };
  Snapshot snapshot() {
    return {testkit::readFile(data() + "/mihomo.pid").value_or(""), state(),
            testkit::readFile(runtimeFile()).value_or(""),
            testkit::readFile(data() + "/profile.enc").value_or(""), coreRules()};
  }
  void expectUnchanged(const Snapshot& before) {
    const Snapshot now = snapshot();
    EXPECT_EQ(now.pid, before.pid) << "the running core was replaced";
    EXPECT_TRUE(::kill(pidIn(data() + "/mihomo.pid"), 0) == 0) << "the running core is gone";
    EXPECT_EQ(now.state, before.state);
    EXPECT_EQ(now.runtime, before.runtime);
    EXPECT_EQ(now.profile, before.profile);
    EXPECT_EQ(now.rules, before.rules) << "the core's rules changed";
    EXPECT_FALSE(before.rules.empty());
  }
};

// A port another program holds refuses the start before the running core is touched: the old
// core keeps serving with its configuration, settings and profile cache.
TEST_F(ListenerTest, AForeignPortRefusesTheStartAndKeepsTheRunningCore) {
  placeGeoData();
  struct Case {
    std::string kind, network;
    int port;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"redir", "tcp", 7892, {"--redir-port", "7892"}},
      {"tproxy", "tcp", 7893, {"--redir-port", "7892", "--tproxy-port", "7893"}},
      {"tproxy", "udp", 7893, {"--redir-port", "7892", "--tproxy-port", "7893"}},
      // The running core has no DNS server; the fresh download turns it on.
      {"DNS", "udp", 1053, {}},
      {"DNS", "tcp", 1053, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.network);
    svc_->setProfile(kNoDNS);
    ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
    const Snapshot before = snapshot();
    svc_->setProfile(kProfile);
    const Foreign other(c.network, c.port);
    ASSERT_GE(other.fd, 0);
    std::vector<std::string> args{"up", "--no-proxy"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto up = cli(args);
    EXPECT_EQ(up.code, 1);
    EXPECT_EQ(up.err,
              "error: " + c.kind + " port " + std::to_string(c.port) + " is held by another process\n");
    EXPECT_EQ(up.out, "");
    expectUnchanged(before);
  }
  // With no core running, nothing is left behind either.
  ASSERT_EQ(cli({"down"}).code, 0);
  const Foreign other("udp", 1053);
  const auto up = cli({"up", "--no-proxy"});
  EXPECT_EQ(up.err, "error: DNS port 1053 is held by another process\n");
  EXPECT_FALSE(testkit::readFile(data() + "/mihomo.pid").has_value());
  expectNoSecrets();
}

// A --redir-listen address the machine lacks: the core could not open it, which is said before
// the running core is stopped.
TEST_F(ListenerTest, ARedirectAddressTheMachineLacks) {
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const Snapshot before = snapshot();
  const auto up = cli({"up", "--no-proxy", "--redir-port", "7892", "--redir-listen", "10.99.0.1"});
  EXPECT_EQ(up.code, 1);
  EXPECT_EQ(
      up.err,
      "error: redir port 7892 could not be opened: listen tcp 10.99.0.1:7892: bind: cannot assign requested "
      "address\n");
  expectUnchanged(before);
}

// Taken while the core comes up (it opens its listeners late, and only logs one it cannot open):
// the start stops that core and says which port, and never that it is up.
TEST_F(ListenerTest, APortTakenWhileTheCoreStarts) {
  placeGeoData();
  coreEnv_["STANDIN_EMPTY_PROXIES_MS"] = "1500";
  for (const auto& [network, kind, port, flags] :
       {std::tuple<std::string, std::string, int, std::vector<std::string>>{"udp", "DNS", 1053, {}},
        {"udp", "tproxy", 7893, {"--redir-port", "7892", "--tproxy-port", "7893"}}}) {
    SCOPED_TRACE(kind);
    std::vector<std::string> args{"--no-proxy"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto d = daemon(args);
    std::unique_ptr<Foreign> other;
    for (int i = 0; i < 200 && !other; ++i) {
      if (testkit::readFile(data() + "/mihomo.pid")) {
        other = std::make_unique<Foreign>(network, port);
        if (other->fd < 0) other.reset();
      }
      if (!other) ::usleep(20000);
    }
    ASSERT_TRUE(other);
    const auto r = finish(*d);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(
        r.err.find("error: " + kind + " port " + std::to_string(port) + " is held by another process\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("daemon running"), std::string::npos) << r.out;
    EXPECT_FALSE(testkit::readFile(data() + "/mihomo.pid").has_value());
  }
}

// A reload after which the core lacks one of the configuration's ports (another controller client
// closed it and another program took it) is reported and taken back, as a refused reload is.
TEST_F(ListenerTest, AReloadThatLosesAPortIsTakenBack) {
  placeGeoData();
  struct Case {
    std::string kind, network;
    int port;
  };
  const Case cases[] = {
      {"mixed", "tcp", portNumber(kMixedPort)},
      {"redir", "tcp", 7892},
      {"tproxy", "udp", 7893},
      {"DNS", "tcp", 1053},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(cli({"up", "--no-proxy", "--redir-port", "7892", "--tproxy-port", "7893"}).code, 0);
    const Snapshot before = snapshot();
    // A configuration without any listener, from another client of the controller.
    ASSERT_EQ(controllerPut("/configs?force=true", R"({"payload":"mixed-port: 0\n"})"), 204);
    const Foreign other(c.network, c.port);
    ASSERT_GE(other.fd, 0);
    const auto add =
        cli({"rule", "add", "--type", "DOMAIN", "--payload", "lost.example", "--target", "DIRECT"});
    EXPECT_EQ(add.code, 1);
    EXPECT_EQ(add.err, "error: reload config: " + c.kind + " port " + std::to_string(c.port) +
                           " is held by another process (change reverted)\n");
    EXPECT_EQ(testkit::readFile(data() + "/custom_rules.json").value_or("").find("lost.example"),
              std::string::npos);
    EXPECT_EQ(cli({"rule", "list"}).out.find("lost.example"), std::string::npos);
    EXPECT_EQ(state(), before.state);
    EXPECT_EQ(testkit::readFile(runtimeFile()).value_or(""), before.runtime);
  }
}

// A refresh whose profile turns the DNS server on while another program holds its port: the
// core is put back on the cached profile, and the cache stays.
TEST_F(ListenerTest, ARefreshThatLosesTheDNSPortKeepsTheCache) {
  placeGeoData();
  svc_->setProfile(kNoDNS);
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const Snapshot before = snapshot();
  auto other = std::make_unique<Foreign>("udp", 1053);
  ASSERT_GE(other->fd, 0);
  svc_->setProfile(kProfile);
  const auto refresh = cli({"refresh"});
  EXPECT_EQ(refresh.code, 1);
  EXPECT_EQ(refresh.err,
            "error: reload config: DNS port 1053 is held by another process (change reverted)\n");
  expectUnchanged(before);
  // Once the port is free the same refresh goes through.
  other.reset();
  const auto again = cli({"refresh"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(testkit::readFile(data() + "/profile.enc").value_or(""), before.profile);
}

}  // namespace
}  // namespace tavo::e2e
