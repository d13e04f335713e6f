// `tavo-cli up` with the stand-in core against that core's own readiness, measured in the same
// run. Each round first starts the stand-in alone on the configuration that `up` writes and
// times it from spawn until its controller answers (polled every millisecond), then stops it;
// then it times a whole `tavo-cli up` (sign-in kept, profile download from the HTTPS service
// double, runtime configuration, core start, readiness wait, node selection) and takes the
// core down again, untimed. Goal: `up` within the core's readiness + 0.4 s.
//
//   bench_up [RUNS]      (default 10)
//
// The client's ports are fixed: where the machine allows it, the run takes a network
// namespace and a /dev/shm of its own (see tests/e2e/private_net.h), so that it meets neither
// a core the user runs nor the tests.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/brand/brand.h"
#include "internal/store/store.h"
#include "measure.h"
#include "platform/httpplain/httpplain.h"
#include "service.h"
#include "start_fixture.h"  // the profile of the end-to-end tests, and their private namespaces
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool controllerAnswers(const std::string& secret) {
  tavo::httpplain::Request req;
  req.port = tavo::brand::ControllerPort();
  req.target = "/version";
  req.headers = {{"Authorization", "Bearer " + secret}};
  req.deadline = Clock::now() + 500ms;
  const auto resp = tavo::httpplain::send(req);
  return resp && resp->status == 200;
}

// The stand-in core started alone in `home` on `config`: microseconds from spawn until its
// controller answers. The core is stopped before this returns.
double standinReadiness(const std::string& home, const std::string& config, const std::string& secret) {
  const std::vector<std::string> argv{STANDIN_CORE, "-d", home, "-f", config};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror("stand-in core");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  double ready = -1;
  while (Clock::now() - t0 < 30s) {
    if (controllerAnswers(secret)) {
      ready = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "the stand-in core exited before its controller answered\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (ready < 0) {
    std::fprintf(stderr, "the stand-in core's controller never answered\n");
    std::exit(1);
  }
  return ready;
}

tavo::testkit::RunResult cli(const std::vector<std::string>& args,
                             std::optional<std::string> input = std::nullopt) {
  tavo::testkit::RunOptions o;
  o.stdinText = std::move(input);
  auto r = tavo::testkit::runCli(args, o);
  if (r.code != 0) {
    std::fprintf(stderr, "tavo-cli %s: exit %d\n%s", args.front().c_str(), r.code, r.err.c_str());
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
#if defined(TAVO_E2E_PRIVATE_NET)
  const char* net = "private network namespace";
#else
  const char* net = "SHARED network namespace (the client's fixed ports may meet another core)";
#endif

  tavo::testkit::TempDir dir;
  const auto pki = tavo::doubles::makeTestPki(dir.path());
  tavo::doubles::ServiceDouble svc({.tls = true, .certFile = pki.certFile, .keyFile = pki.keyFile});
  svc.addAccount({.email = "dana@example.com",
                  .password = "pw-correct-horse",
                  .authData = "auth-4f1d9c2b7e6a5d3c",
                  .subscribeToken = "subtok9f8e7d6c5b4a3921",
                  .download = 1024});
  svc.setProfile(tavo::e2e::kProfile);
  svc.setManifest(R"({"linux": {"version": "1.0.18"}})");
  const std::string data = dir / "data";
  // Everything the client runs from here on (tavo-cli, and through it the core) sees these.
  const tavo::doubles::ScopedEnv env({{"TAVO_API_BASE", svc.base()},
                                      {"TAVO_UPDATE_URL", svc.base() + "/manifest.json"},
                                      {"SSL_CERT_FILE", pki.caFile},
                                      {"TAVO_DATA_DIR", data},
                                      {"TAVO_CORE", std::string(STANDIN_CORE)},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")}});
  cli({"login", "--email", "dana@example.com", "--password-stdin"}, "pw-correct-horse\n");

  // One `up` to learn the configuration and the secret the core gets, for the stand-in alone.
  cli({"up"});
  const auto st = tavo::store::Open(data);
  const auto config = st ? tavo::testkit::readFile(st->RuntimePath()) : std::nullopt;
  const auto secretFile = tavo::testkit::readFile(data + "/controller_secret");
  if (!config || !secretFile || secretFile->size() < 32) {
    std::fprintf(stderr, "no runtime configuration or controller secret after up\n");
    return 1;
  }
  const std::string secret = secretFile->substr(0, 32);
  cli({"down"});
  const std::string home = dir / "alone";
  ::mkdir(home.c_str(), 0700);
  const std::string aloneConfig = home + "/runtime.yaml";
  tavo::testkit::writeFile(aloneConfig, *config);

  std::vector<double> tReady, tUp, over;
  const std::vector<std::string> up{tavo::testkit::cliPath(), "up"};
  for (int r = -1; r < runs; ++r) {  // round -1 warms the caches and is not counted
    const double ready = standinReadiness(home, aloneConfig, secret);
    const double u = bench::spawnTimed(up);
    cli({"down"});
    if (r < 0) continue;
    tReady.push_back(ready);
    tUp.push_back(u);
    over.push_back(u - ready);
  }

  const double ready = bench::median(tReady), upTime = bench::median(tUp), extra = bench::median(over);
  std::printf("up with the stand-in core, %d runs, %s (load %s)\n", runs, net, bench::loadAverage().c_str());
  std::printf("  stand-in core alone, spawn to controller ready  median %7.1f ms\n", ready / 1000);
  std::printf("  tavo-cli up                                     median %7.1f ms\n", upTime / 1000);
  std::printf(
      "  up minus readiness (median of pairwise)         median %7.1f ms   goal: at most 400 ms, %s\n",
      extra / 1000, extra <= 400e3 ? "met" : "missed");
  return 0;
}
