#include "internal/ping/ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testkit/testkit.h"

namespace tavo::ping {
namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port (IPv4 or IPv6), never accepting.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(bool v6 = false, int backlog = 16) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    }
    if (::listen(fd, backlog) != 0) return;
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(PingTest, TimesTheHandshakesThatSucceed) {
  Listener v4;
  Listener v6(true);
  ASSERT_GT(v4.port, 0);
  std::vector<Target> targets = {
      {"up", "127.0.0.1", v4.port},
      {"down", "127.0.0.1", testkit::closedPort()},
      {"unresolvable", "no-such-host.invalid", 443},
  };
  if (v6.port > 0) targets.push_back({"v6", "::1", v6.port});
  const auto got = TCP(Clock::now() + 10s, targets, 2s, 48);
  ASSERT_TRUE(got.contains("up"));
  EXPECT_GE(got.at("up"), 1) << "a sub-millisecond handshake counts as 1 ms";
  EXPECT_FALSE(got.contains("down"));
  EXPECT_FALSE(got.contains("unresolvable"));
  if (v6.port > 0) {
    EXPECT_TRUE(got.contains("v6"));
  }
  EXPECT_EQ(TCP(Clock::now() + 10s, {}, 2s, 48).size(), 0u);
}

TEST(PingTest, AddressesAndTheOverallDeadline) {
  EXPECT_EQ(address({"n", "::1", 443}), "[::1]:443");
  EXPECT_EQ(address({"n", "2001:db8::1", 8443}), "[2001:db8::1]:8443");
  EXPECT_EQ(address({"n", "hk.example", 443}), "hk.example:443");

  // A listener that never accepts and has no room: further handshakes hang until their own
  // time limit. With a 300 ms deadline the call ends long before 50 of them, two at a time,
  // could each have waited their 2 s.
  Listener full(false, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(full.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::vector<Target> many;
  for (int i = 0; i < 50; ++i) many.push_back({"n" + std::to_string(i), "127.0.0.1", full.port});
  const auto start = Clock::now();
  (void)TCP(start + 300ms, many, 2s, 2);
  EXPECT_LT(Clock::now() - start, 20s);
  for (int fd : fillers) ::close(fd);
}

// A resolver that hangs on host names (as one with an unreachable DNS server does) must not
// hold the slots: each attempt ends at its own time limit, lookup included, so a node given by
// address behind a full set of hanging names is still measured.
TEST(PingTest, HangingLookupsGiveTheirSlotsBack) {
  Listener v4;
  ASSERT_GT(v4.port, 0);
  const Resolver hangsOnNames = [](const std::string& host, int port) {
    if (host.starts_with("slow")) std::this_thread::sleep_for(8s);
    return systemResolve(host, port);
  };
  std::vector<Target> targets;
  for (int i = 0; i < 8; ++i)
    targets.push_back({"slow " + std::to_string(i), "slow" + std::to_string(i) + ".example", 443});
  targets.push_back({"by address", "127.0.0.1", v4.port});
  const auto got = TCP(Clock::now() + 4s, targets, 500ms, 8, hangsOnNames);
  EXPECT_TRUE(got.contains("by address"));
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace
}  // namespace tavo::ping
