// `tavo-cli node test` with the core stopped, over many loopback listeners that this program
// opens itself, named by the cached profile of a data directory of its own. Each round runs,
// in turn: a bare C++ hello-world, one plain connect loop over the same listeners in this
// process (one blocking connect after another), and the command; it prints the median of each
// and checks that the command measured every target.
//
//   bench_node_test [RUNS] [TARGETS]      (default: 15 runs, 500 targets)
//
// Goal: every target measured, the whole command within 1 s.
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/store/store.h"
#include "measure.h"
#include "platform/json/json.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

// A listener on a free port of 127.0.0.1 that nobody serves: the handshake is done by the
// kernel; drain() accepts and closes what it queued so that its backlog never fills.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      std::perror("listener");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void drain() const {
    for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
  }
};

// One blocking connect to each port, one after another; the wall time in microseconds.
double connectLoop(const std::vector<std::unique_ptr<Listener>>& listeners) {
  const auto t0 = Clock::now();
  for (const auto& l : listeners) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(l->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    ::close(s);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// How many targets the command's JSON output gives a time for, or -1 when it is not the
// expected shape.
long measuredTargets(const std::string& out, long& tested) {
  const auto v = tavo::json::parse(out);
  if (!v) return -1;
  const tavo::json::Value* d = v->find("delays");
  const tavo::json::Value* t = v->find("tested");
  if (d == nullptr || !d->isObject() || t == nullptr) return -1;
  tested = std::atol(t->text.c_str());
  return static_cast<long>(d->members.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;

  // Listeners, the client's sockets and this program's own connects at once.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  std::vector<std::unique_ptr<Listener>> listeners;
  std::string proxies, names;
  for (int i = 0; i < count; ++i) {
    listeners.push_back(std::make_unique<Listener>());
    const std::string name = fmt::format("Node {:04d}", i + 1);
    proxies += fmt::format("  - {{name: \"{}\", type: socks5, server: 127.0.0.1, port: {}}}\n", name,
                           listeners.back()->port);
    names += (i > 0 ? ", \"" : "\"") + name + "\"";
  }
  const std::string profile = "mixed-port: 7890\nproxies:\n" + proxies +
                              "proxy-groups:\n  - {name: Proxy, type: select, proxies: [" + names +
                              "]}\nrules:\n  - MATCH,Proxy\n";

  tavo::testkit::TempDir dir;
  const std::string data = dir / "data";
  auto st = tavo::store::Open(data);
  if (!st || !st->SaveProfile(profile)) {
    std::fprintf(stderr, "cannot store the profile in %s\n", data.c_str());
    return 1;
  }
  const std::string outPath = dir / "out.json";
  const std::vector<std::string> command{TAVO_CLI_PATH, "--data-dir", data, "--json", "node", "test"};
  const std::vector<std::string> hello{HELLO_PATH};

  std::vector<double> tHello, tLoop, tCli;
  long fewest = count;
  for (int r = -1; r < runs; ++r) {  // round -1 warms the caches and is not counted
    const double h = bench::spawnTimed(hello);
    const double l = connectLoop(listeners);
    for (const auto& li : listeners) li->drain();
    const double c = bench::spawnTimed(command, outPath.c_str());
    for (const auto& li : listeners) li->drain();
    long tested = 0;
    const long measured = measuredTargets(tavo::testkit::readFile(outPath).value_or(""), tested);
    if (measured < 0 || tested != count) {
      std::fprintf(stderr, "unexpected output of node test (tested %ld of %d)\n", tested, count);
      return 1;
    }
    if (r < 0) continue;
    fewest = std::min(fewest, measured);
    tHello.push_back(h);
    tLoop.push_back(l);
    tCli.push_back(c);
  }

  const double cli = bench::median(tCli);
  std::printf("node test without a core, %d loopback targets, %d runs (load %s)\n", count, runs,
              bench::loadAverage().c_str());
  std::printf("  C++ hello-world                 median %9.1f ms\n", bench::median(tHello) / 1000);
  std::printf("  plain connect loop, %4d ports  median %9.1f ms\n", count, bench::median(tLoop) / 1000);
  std::printf(
      "  tavo-cli node test              median %9.1f ms   %.1f x the connect loop, %.1f x hello-world\n",
      cli / 1000, cli / bench::median(tLoop), cli / bench::median(tHello));
  std::printf("  targets measured: at least %ld of %d in every run\n", fewest, count);
  std::printf("  goal (all measured, at most 1000 ms): %s\n",
              fewest == count && cli <= 1e6 ? "met" : "missed");
  return 0;
}
