// Builds the runtime configuration of every profile in a folder the way `up` builds it, once
// with the default settings and once with TUN, global mode and a redirect port, for the schema
// check:  runtime_of PROFILES OUT  writes OUT/plain/<name> and OUT/tun/<name>. A profile the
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
    for (const auto& [variant, opts] : {std::pair{"plain", plain}, std::pair{"tun", tun}}) {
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
