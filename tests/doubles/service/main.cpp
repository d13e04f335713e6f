// tavo-service-double: the service double as a program, for the demo and for manual runs.
//
//   tavo-service-double [--port N] [--tls-dir DIR] [--email E] [--password P]
//                       [--two-factor verify|setup] [--new-device] [--profile FILE]
//                       [--tagged-profile FILE] [--manifest FILE] [--zone-api URL]
//
// Prints "listening on BASE" (and "ca: FILE" with --tls-dir, where it makes a throw-away CA
// and server certificate) on standard output, then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "service.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tavo-service-double: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tavo-service-double [--port N] [--tls-dir DIR] [--email E] [--password P]\n"
               "       [--two-factor verify|setup] [--new-device] [--profile FILE] [--tagged-profile FILE]\n"
               "       [--manifest FILE] [--zone-api URL]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  tavo::doubles::ServiceOptions opts;
  tavo::doubles::Account account;
  account.email = "demo@example.com";
  account.password = "demo-password";
  account.authData = "demo-auth-0123456789abcdef";
  account.subscribeToken = "demo-sub-0123456789abcdef";
  account.upload = 1073741824;
  account.download = 2147483648;
  account.transferEnable = 107374182400;
  account.expiredAt = 1924992000;
  std::string tlsDir;
  std::string profile = slurp(TAVO_FIXTURES_DIR "/api/profile.yaml");
  std::string tagged = slurp(TAVO_FIXTURES_DIR "/api/profile_tags.yaml");
  std::string manifest = slurp(TAVO_FIXTURES_DIR "/api/manifest.json");
  std::string zoneApi;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--port")
      opts.port = std::atoi(value().c_str());
    else if (a == "--tls-dir")
      tlsDir = value();
    else if (a == "--email")
      account.email = value();
    else if (a == "--password")
      account.password = value();
    else if (a == "--two-factor")
      account.twoFactor = value();
    else if (a == "--new-device")
      account.newDeviceCheck = true;
    else if (a == "--profile")
      profile = slurp(value());
    else if (a == "--tagged-profile")
      tagged = slurp(value());
    else if (a == "--manifest")
      manifest = slurp(value());
    else if (a == "--zone-api")
      zoneApi = value();
    else
      usage();
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (!tlsDir.empty()) {
    const auto pki = tavo::doubles::makeTestPki(tlsDir);
    opts.tls = true;
    opts.certFile = pki.certFile;
    opts.keyFile = pki.keyFile;
  }
  tavo::doubles::ServiceDouble service(opts);
  service.addAccount(account);
  service.setProfile(profile);
  service.setTaggedProfile(tagged);
  service.setManifest(manifest);
  service.setZone("demo", zoneApi);

  std::printf("listening on %s\n", service.base().c_str());
  if (!tlsDir.empty()) std::printf("ca: %s/ca.pem\n", tlsDir.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
