// Builds the runtime configuration of every profile in a folder the way `up` builds it: with the
// default settings; with TUN, global mode, a redirect port and no DNS hijack; in transparent
// mode open to the LAN; and with redirect and TPROXY ports open to the LAN, for the schema
// check:  runtime_of PROFILES OUT  writes OUT/<variant>/<name>. A profile the
// builder refuses is reported and skipped (its refusal is the builder's business, not the
// schema's).
#include <filesystem>
#include <iostream>
#include <string>

#include "internal/patch/patch.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: runtime_of PROFILES OUT\n";
    return 2;
  }
  const fs::path in = argv[1], out = argv[2];
  fs::create_directories(out / "plain");
  fs::create_directories(out / "tun");
  int built = 0;
  for (const auto& entry : fs::recursive_directory_iterator(in)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".yaml" && ext != ".yml")) continue;
    const auto profile = tavo::testkit::readFile(entry.path());
    if (!profile) continue;
    tavo::patch::Options plain;
    plain.Profile = *profile;
    plain.Secret = "0123456789abcdef0123456789abcdef";
    tavo::patch::Options tun = plain;
    tun.Tun = true;
    tun.Mode = "global";
    tun.RedirPort = 7892;
    tun.DNSMode = "custom";
    tun.DNSServers = {"223.5.5.5", "https://dns.alidns.com/dns-query"};
    tun.DNSNoHijack = true;
    tavo::patch::Options transparent = plain;
    transparent.Transparent = true;
    transparent.AllowLAN = true;
    transparent.LANAllowedIPs = {"203.0.113.0/24", "2001:db8:1::/64"};
    transparent.LocalIPv6 = {"fd12:3456:789a:1::/64"};
    transparent.DNSMode = "dnsmasq";
    tavo::patch::Options router = plain;
    router.RedirPort = 7892;
    router.TProxyPort = 7893;
    router.AllowLAN = true;
    for (const auto& [variant, opts] : {std::pair{"plain", plain}, std::pair{"tun", tun},
                                        std::pair{"transparent", transparent}, std::pair{"router", router}}) {
      fs::create_directories(out / variant);
      auto r = tavo::patch::Build(opts);
      if (!r) {
        std::cout << entry.path().string() << " (" << variant << "): not built: " << r.error().text() << "\n";
        continue;
      }
      tavo::testkit::writeFile(out / variant / entry.path().filename(), r->YAML);
      ++built;
    }
  }
  std::cout << built << " runtime configuration(s) built\n";
  return 0;
}
