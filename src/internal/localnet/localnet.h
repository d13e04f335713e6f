// The machine's own networks, read from /proc under a root directory (tests give a tree of
// their own): the prefixes of its LAN interfaces, which --allow-lan admits beside the private
// ranges, and its unique-local IPv6 prefixes, which transparent mode keeps out of the redirect.
#pragma once

#include <string>
#include <vector>

namespace tavo::localnet {

struct Networks {
  // The prefixes on the machine's interfaces other than loopback and those holding a default
  // route (the WAN side), IPv4 from the main routing table, IPv6 from the interfaces'
  // addresses (link-local ones left out); "192.168.8.0/24", "2001:db8:5::/64".
  std::vector<std::string> lan;
  // Every unique-local (fc00::/7) prefix on the machine's interfaces but loopback.
  std::vector<std::string> uniqueLocal;
};

// From <root>/proc/net/route, ipv6_route and if_inet6; what cannot be read is left out.
Networks Read(const std::string& root);

// The first dnsmasq configuration file under root (the Debian, OpenWrt and Asus Merlin places,
// OpenWrt's /etc/config/dhcp included) with a line, not commented out, that forwards queries
// to `target` ("127.0.0.1#1053"); empty when there is none.
std::string DnsmasqForwardingTo(const std::string& root, const std::string& target);

}  // namespace tavo::localnet
