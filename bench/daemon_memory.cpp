// The daemon's resident size while it supervises the core, against its peak during the start,
// in the same run, on generated subscriptions of 2,000 and 10,000 nodes (tools/gen-profile.py)
// served by the HTTPS service double, with the stand-in core. Goal: at most 8 MiB plus the
// profile's size while supervising.
//
//   bench_daemon_memory [NODES...]      (default 2000 10000)
//
// The client's ports are fixed: where the machine allows it, the run takes a network
// namespace and a /dev/shm of its own (see tests/e2e/private_net.h).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "service.h"
#include "start_fixture.h"  // the private namespaces of the end-to-end tests
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

// A "Vm...: N kB" line of /proc/<pid>/status, in KiB; -1 when missing.
long statusKiB(pid_t pid, const std::string& field) {
  const std::string status = tavo::testkit::readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  const auto at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 1);
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {2000, 10000};
#if defined(TAVO_E2E_PRIVATE_NET)
  const char* net = "private network namespace";
#else
  const char* net = "SHARED network namespace (the client's fixed ports may meet another core)";
#endif
  std::printf("daemon resident size, supervising vs. its peak during the start (%s, load %s)\n", net,
              bench::loadAverage().c_str());
  std::printf("  %6s  %9s  %12s  %14s  %11s\n", "nodes", "profile", "start peak", "supervising", "goal");
  bool allMet = true;
  for (const int nodes : sizes) {
    tavo::testkit::TempDir dir;
    const auto profile = tavo::testkit::run({"/usr/bin/python3", TAVO_GEN_PROFILE, std::to_string(nodes)});
    if (profile.code != 0 || profile.out.empty()) {
      std::fprintf(stderr, "gen-profile.py %d failed: %s\n", nodes, profile.err.c_str());
      return 1;
    }
    const auto pki = tavo::doubles::makeTestPki(dir.path());
    tavo::doubles::ServiceDouble svc({.tls = true, .certFile = pki.certFile, .keyFile = pki.keyFile});
    svc.addAccount({.email = "dana@example.com",
                    .password = "pw-correct-horse",
                    .authData = "auth-4f1d9c2b7e6a5d3c",
                    .subscribeToken = "subtok9f8e7d6c5b4a3921",
                    .download = 1024});
    svc.setProfile(profile.out);
    svc.setManifest(R"({"linux": {"version": "1.0.18"}})");
    tavo::testkit::RunOptions o;
    o.env = {{"TAVO_API_BASE", svc.base()},
             {"TAVO_UPDATE_URL", svc.base() + "/manifest.json"},
             {"SSL_CERT_FILE", pki.caFile},
             {"TAVO_DATA_DIR", dir / "data"},
             {"TAVO_CORE", std::string(STANDIN_CORE)},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")}};
    o.stdinText = "pw-correct-horse\n";
    if (const auto login =
            tavo::testkit::runCli({"login", "--email", "dana@example.com", "--password-stdin"}, o);
        login.code != 0) {
      std::fprintf(stderr, "login: %s", login.err.c_str());
      return 1;
    }
    tavo::testkit::writeFile(dir / "data/geoip.metadb", "placeholder");
    o.stdinText.reset();
    auto d = tavo::testkit::startCli({"daemon", "--no-proxy", "--refresh-interval", "0"}, o);
    if (!d->waitForOutput(" daemon running ", 120)) {
      std::fprintf(stderr, "the daemon did not come up: %s", d->err().c_str());
      return 1;
    }
    // A few seconds of supervision: the figure the router lives with for months.
    std::this_thread::sleep_for(3s);
    const long peak = statusKiB(d->pid(), "VmHWM");
    const long rss = statusKiB(d->pid(), "VmRSS");
    const double goal = 8 + static_cast<double>(profile.out.size()) / (1024 * 1024);
    const bool met = rss >= 0 && mib(rss) <= goal;
    allMet = allMet && met;
    std::printf("  %6d  %6.1f MiB  %8.1f MiB  %10.1f MiB  %7.1f MiB %s\n", nodes,
                static_cast<double>(profile.out.size()) / (1024 * 1024), mib(peak), mib(rss), goal,
                met ? "met" : "missed");
    d->signal(SIGTERM);
    d->wait();
  }
  std::printf("goal: supervising at most 8 MiB plus the profile's size: %s\n", allMet ? "met" : "missed");
  return 0;
}
