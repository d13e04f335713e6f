// The machine's networks as a router shows them in /proc: a WAN with the default routes, a LAN
// bridge with an IPv4 prefix, a global IPv6 prefix and a unique-local one, and loopback.
#include "internal/localnet/localnet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "testkit/testkit.h"

namespace {

// The kernel's 32-bit word for an address, in this machine's byte order, as /proc prints it.
std::string word(const char* a, const char* b, const char* c, const char* d) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(std::atoi(a)), static_cast<unsigned char>(std::atoi(b)),
      static_cast<unsigned char>(std::atoi(c)), static_cast<unsigned char>(std::atoi(d))};
  std::uint32_t v = 0;
  std::memcpy(&v, bytes, 4);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

TEST(LocalNet, LANPrefixesLeaveOutTheWANAndLoopback) {
  tavo::testkit::TempDir root;
  std::filesystem::create_directories(root / "proc/net");
  const std::string z = word("0", "0", "0", "0");
  tavo::testkit::writeFile(
      root / "proc/net/route",
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wan\t" +
          z + "\t" + word("198", "51", "100", "1") + "\t0003\t0\t0\t0\t" + z +
          "\t0\t0\t0\n"
          "wan\t" +
          word("198", "51", "100", "0") + "\t" + z + "\t0001\t0\t0\t0\t" + word("255", "255", "255", "0") +
          "\t0\t0\t0\n"
          "br-lan\t" +
          word("192", "168", "8", "0") + "\t" + z + "\t0001\t0\t0\t0\t" + word("255", "255", "255", "0") +
          "\t0\t0\t0\n"
          "guest\t" +
          word("100", "64", "0", "0") + "\t" + z + "\t0001\t0\t0\t0\t" + word("255", "192", "0", "0") +
          "\t0\t0\t0\n"
          "br-lan\t" +
          word("10", "9", "0", "0") + "\t" + word("192", "168", "8", "2") + "\t0003\t0\t0\t0\t" +
          word("255", "255", "0", "0") + "\t0\t0\t0\n");
  tavo::testkit::writeFile(root / "proc/net/ipv6_route",
                           "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                           "fe800000000000000000000000000001 00000400 00000002 00000000 00000003      wan\n"
                           "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                           "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n");
  tavo::testkit::writeFile(root / "proc/net/if_inet6",
                           "00000000000000000000000000000001 01 80 10 80       lo\n"
                           "20010db8000000050000000000000001 05 40 00 80   br-lan\n"
                           "fd123456789a00010000000000000001 05 40 00 80   br-lan\n"
                           "fe800000000000000000000000000001 05 40 20 80   br-lan\n"
                           "20010db8ffff00000000000000000002 02 40 00 80      wan\n");
  const auto n = tavo::localnet::Read(root.path());
  // A gateway route is not an interface's prefix; a carrier-grade range on a guest network is.
  EXPECT_EQ(n.lan, (std::vector<std::string>{"192.168.8.0/24", "100.64.0.0/10", "2001:db8:0:5::/64",
                                             "fd12:3456:789a:1::/64"}));
  EXPECT_EQ(n.uniqueLocal, (std::vector<std::string>{"fd12:3456:789a:1::/64"}));

  // Nothing readable: nothing added.
  tavo::testkit::TempDir empty;
  const auto none = tavo::localnet::Read(empty.path());
  EXPECT_TRUE(none.lan.empty());
  EXPECT_TRUE(none.uniqueLocal.empty());
}

TEST(LocalNet, DnsmasqForwardingToTheCore) {
  tavo::testkit::TempDir root;
  std::filesystem::create_directories(root / "etc/config");
  std::filesystem::create_directories(root / "var/etc");
  const std::string core = "127.0.0.1#1053";
  // Commented out, another port, another option: no loop.
  tavo::testkit::writeFile(
      root / "etc/dnsmasq.conf",
      "# server=127.0.0.1#1053\nserver=127.0.0.1#10530\nlisten-address=127.0.0.1#1053\n");
  tavo::testkit::writeFile(root / "var/etc/other.conf", "server=127.0.0.1#1053\n");  // not dnsmasq's
  EXPECT_EQ(tavo::localnet::DnsmasqForwardingTo(root.path(), core), "");
  // OpenWrt's UCI, then a file dnsmasq reads.
  tavo::testkit::writeFile(root / "var/etc/dnsmasq.conf.cfg01411c", "server=/lan/127.0.0.1#1053\n");
  EXPECT_EQ(tavo::localnet::DnsmasqForwardingTo(root.path(), core), "/var/etc/dnsmasq.conf.cfg01411c");
  tavo::testkit::writeFile(root / "etc/config/dhcp", "config dnsmasq\n\tlist server '127.0.0.1#1053'\n");
  EXPECT_EQ(tavo::localnet::DnsmasqForwardingTo(root.path(), core), "/etc/config/dhcp");
}

}  // namespace
