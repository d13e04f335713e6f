// --allow-lan lends the mixed port (which asks for no password) to local networks only: a peer
// from a private range or a prefix given with --lan-allow is served, one from anywhere else is
// closed at once. The peers are addresses of the test's own network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include "start_fixture.h"

namespace tavo::e2e {
namespace {

class LanTest : public StartTest {
 protected:
  void SetUp() override {
#if !defined(TAVO_E2E_PRIVATE_NET)
    GTEST_SKIP() << "needs a private network namespace (unshare is not allowed here)";
#endif
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs ip";
    StartTest::SetUp();
    placeGeoData();
    const std::string ip = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    for (const char* a : {"10.20.30.40/32", "203.0.113.9/32", "198.51.100.7/32"}) {
      const auto r = testkit::run({ip, "addr", "add", a, "dev", "lo"});
      ASSERT_TRUE(r.code == 0 || r.err.find("already assigned") != std::string::npos) << r.err;
    }
  }

  // A SOCKS5 greeting from `from` to the mixed port on `to`: true when the proxy answers it.
  static bool served(const char* from, const char* to, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::inet_pton(AF_INET, to, &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    const unsigned char hello[] = {5, 1, 0};
    ok = ok && ::write(fd, hello, sizeof hello) == 3;
    pollfd p{fd, POLLIN, 0};
    unsigned char reply[2] = {0, 0};
    ok = ok && ::poll(&p, 1, 5000) == 1 && ::read(fd, reply, 2) == 2 && reply[0] == 5 && reply[1] == 0;
    ::close(fd);
    return ok;
  }

  int mixedPort() {
    const auto st = cli({"--json", "status"}).out;
    const auto at = st.find("\"port\": ");
    return at == std::string::npos ? 0 : std::atoi(st.c_str() + at + 8);
  }
};

TEST_F(LanTest, OnlyLocalNetworksAndTheGivenPrefixesReachTheMixedPort) {
  const auto up = cli({"up", "--allow-lan", "--lan-allow", "203.0.113.9", "--no-proxy"});
  ASSERT_EQ(up.code, 0) << up.err;
  const int port = mixedPort();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(served("127.0.0.1", "127.0.0.1", port));
  EXPECT_TRUE(served("10.20.30.40", "10.20.30.40", port)) << "a private address";
  EXPECT_TRUE(served("203.0.113.9", "10.20.30.40", port)) << "the prefix given with --lan-allow";
  EXPECT_FALSE(served("198.51.100.7", "10.20.30.40", port)) << "an address of no local network";

  // Without --allow-lan the port is loopback's alone; --lan-allow alone is refused.
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  EXPECT_TRUE(served("127.0.0.1", "127.0.0.1", port));
  EXPECT_FALSE(served("10.20.30.40", "10.20.30.40", port));
  const auto alone = cli({"up", "--lan-allow", "192.0.2.0/24"});
  EXPECT_EQ(alone.code, 1);
  EXPECT_EQ(alone.err, "error: --lan-allow needs --allow-lan\n");
  const auto bad = cli({"up", "--allow-lan", "--lan-allow", "192.0.2.0/33"});
  EXPECT_EQ(bad.err,
            "error: invalid LAN prefix \"192.0.2.0/33\" (use an address or address/bits, IPv4 or IPv6)\n");
}

TEST_F(LanTest, NoDNSHijackWithTransparentIsRefused) {
  auto r = cli({"up", "--transparent", "--no-dns-hijack"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: --no-dns-hijack has no effect with --transparent: the core redirects LAN DNS itself\n");
  // Kept from a TUN start, it refuses too, until --dns-hijack clears it.
  ASSERT_EQ(cli({"up", "--no-proxy", "--no-dns-hijack"}).code, 0);
  r = cli({"up", "--transparent"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("give --dns-hijack"), std::string::npos) << r.err;
  EXPECT_NE(state().find("\"dns_no_hijack\": true"), std::string::npos)
      << "a refused start changes no setting";
}

}  // namespace
}  // namespace tavo::e2e
