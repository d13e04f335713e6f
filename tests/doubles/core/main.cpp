// The stand-in core's process: command line, start-up, signals.
//
//   mihomo [-d DIR] [-f FILE] [-t] [-v] [-ext-ctl ADDR] [-secret S]
//
// Test-only behaviour, switched on by environment variables:
//   STANDIN_CONTROLLER_DELAY_MS  the controller starts listening only after this long
//   STANDIN_EMPTY_PROXIES_MS     after the controller is up, for this long /version answers but
//                                /proxies is {} and /configs shows mixed-port 0 (nothing
//                                listens on the mixed port yet)
//   STANDIN_IGNORE_SIGTERM=1     SIGTERM is ignored (only SIGKILL ends the process)
//   STANDIN_EXIT_AFTER_MS        the process ends on its own after this long, with status
//                                STANDIN_EXIT_CODE (default 2, as a crashed Go program)
//   STANDIN_DELAY_HOLD_MS        every delay request is held this long before it is measured
//   STANDIN_DELAYS               "name=120;other=timeout;third=error": fixed delay answers
//   STANDIN_SELECT_REFUSE=N      the first N selections (PUT /proxies/<name>) are refused with
//                                STANDIN_SELECT_REFUSE_STATUS (default 404, as a core that has
//                                not loaded its groups yet)
//   STANDIN_RELOAD_HOLD_MS       a reload (PUT /configs) is held this long before the new
//                                configuration is parsed, applied and answered, as a core whose
//                                providers load slowly (reloads are not served one at a time)
//   STANDIN_PROVIDER_LOAD_MS     with rule or proxy providers fetched by URL in the configuration,
//                                the first load of the providers takes this long at start, and
//                                the mixed port opens only after it (as in the real core)
//   STANDIN_GEODATA_WAIT_MS      a GEOIP or GEOSITE rule whose geodata file is missing from the
//                                home directory waits this long (the core's download that never
//                                connects) before the configuration is refused
//   STANDIN_CONFIG_ARCHIVE       a directory: a copy of every configuration read (start,
//                                SIGHUP, PUT) is written there, for the schema check
//   STANDIN_NETSETUP=1           with TUN or transparent mode, as root: the kernel set-up of
//                                the real core (see setUpNetwork), left behind when killed
//   STANDIN_STATS                a file rewritten after each delay request and selection with
//                                {"delayRequests":n,"maxDelayInFlight":m,"delayNames":[...],
//                                 "selectRequests":s}
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "standin.h"
#include "testkit/testkit.h"

namespace {

using namespace standin;

std::string envStr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p.front() == '/') return p;
  std::error_code ec;
  return (std::filesystem::current_path(ec) / p).lexically_normal().string();
}

struct Flags {
  std::string home, config, extCtl, secret;
  bool test = false, version = false;
};

// Go's flag package: -name, --name, -name=value, -name value; "--" ends the flags.
bool parseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    a = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    if (a == "t" || a == "v" || a == "m") {  // boolean flags
      const bool on = !value || *value == "true" || *value == "1";
      if (a == "t") f.test = on;
      if (a == "v") f.version = on;
      continue;
    }
    std::string* target = a == "d"         ? &f.home
                          : a == "f"       ? &f.config
                          : a == "ext-ctl" ? &f.extCtl
                          : a == "secret"  ? &f.secret
                                           : nullptr;
    if (target == nullptr) {
      std::cerr << "flag provided but not defined: -" << a << "\n";
      return false;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::cerr << "flag needs an argument: -" << a << "\n";
        return false;
      }
      value = argv[++i];
    }
    *target = *value;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parseFlags(argc, argv, flags)) return 2;
  if (flags.version) {
    std::cout << "Mihomo Meta v1.19.2 linux amd64 with go1.23.6 Sat Feb 15 00:00:00 UTC 2025\n";
    return 0;
  }
  if (flags.home.empty()) flags.home = envStr("CLASH_HOME_DIR");
  if (flags.home.empty()) flags.home = envStr("HOME") + "/.config/mihomo";
  flags.home = absolute(flags.home);
  if (flags.config.empty()) flags.config = envStr("CLASH_CONFIG_FILE");
  flags.config = flags.config.empty() ? flags.home + "/config.yaml" : absolute(flags.config);
  if (flags.extCtl.empty()) flags.extCtl = envStr("CLASH_OVERRIDE_EXTERNAL_CONTROLLER");
  if (flags.secret.empty()) flags.secret = envStr("CLASH_OVERRIDE_SECRET");

  std::error_code ec;
  std::filesystem::create_directories(flags.home, ec);
  if (ec) {
    logLine("fatal", "Parse config error: mkdir " + flags.home + ": " + ec.message());
    return 1;
  }
  if (!std::filesystem::exists(flags.config)) std::ofstream(flags.config) << "mixed-port: 7890\n";
  std::ifstream in(flags.config, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();

  auto cfg = text.empty()
                 ? Result<Config>(tavo::fail(Error("configuration file " + flags.config + " is empty")))
                 : loadConfig(flags.home, flags.config);
  if (flags.test) {
    if (!cfg) {
      logLine("error", cfg.error().text());
      std::cout << "configuration file " << flags.config << " test failed\n";
      return 1;
    }
    std::cout << "configuration file " << flags.config << " test is successful\n";
    return 0;
  }
  if (!cfg) {
    logLine("fatal", "Parse config error: " + cfg.error().text());
    return 1;
  }
  archiveConfig(text);
  if (!flags.extCtl.empty()) cfg->controller = flags.extCtl;
  if (!flags.secret.empty()) cfg->secret = flags.secret;

  // The signals are taken by this thread alone; every thread started below inherits the mask.
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  if (envStr("STANDIN_IGNORE_SIGTERM") == "1") {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::sigaddset(&set, SIGTERM);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  logLine("info", "Start initial configuration in progress");
  makeState(flags.home, flags.config);
  State& st = state();
  st.lastConfigText = text;
  st.apply(*cfg, true);
  setUpNetwork(*cfg);

  if (const int ms = envInt("STANDIN_EXIT_AFTER_MS"); ms > 0) {
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      logLine("fatal", "stand-in exits as told");
      std::_Exit(std::getenv("STANDIN_EXIT_CODE") != nullptr ? envInt("STANDIN_EXIT_CODE") : 2);
    }).detach();
  }

  // The controller comes up while the rest is applied: for a moment it answers /version
  // with nothing in /proxies and nothing on the mixed port.
  std::thread([controller = cfg->controller, mixed = cfg->mixedPort, lan = cfg->allowLan,
               bind = cfg->bindAddress, providers = cfg->urlProviders, first = *cfg] {
    std::this_thread::sleep_for(std::chrono::milliseconds(envInt("STANDIN_CONTROLLER_DELAY_MS")));
    if (!controller.empty()) startController(controller);
    std::this_thread::sleep_for(std::chrono::milliseconds(envInt("STANDIN_EMPTY_PROXIES_MS")));
    if (providers > 0) {
      // The providers' first load (here: downloads that take this long) comes before any listener.
      std::this_thread::sleep_for(std::chrono::milliseconds(envInt("STANDIN_PROVIDER_LOAD_MS")));
      logLine("error", "initial rule provider error: the stand-in does not download");
    }
    applyListeners(first);
    const int port = startMixed(mixed, lan, bind);
    {
      std::lock_guard lk(state().mu);
      state().mixedListening = port;
      state().ready = true;
    }
    logLine("info", "Initial configuration complete, total time: 1ms");
    healthCheck();
  }).detach();

  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      auto next = loadConfig(flags.home, flags.config);
      if (!next) {
        logLine("error", "Parse config error: " + next.error().text());
        continue;
      }
      if (auto again = tavo::testkit::readFile(flags.config)) archiveConfig(*again);
      st.apply(*next, true);
      std::thread(healthCheck).detach();
      continue;
    }
    logLine("warning", "Mihomo shutting down");
    tearDownNetwork();
    std::_Exit(0);
  }
}
