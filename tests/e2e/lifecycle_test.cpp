// Starts and stops that meet each other, and what the settings and the desktop look like
// afterwards: overlapping `up`, `daemon` and `down` of one data directory, live changes that
// must survive a shutdown, the desktop proxy across starts, refused and failed restarts.
#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;
using testkit::RunResult;

// The helpers look at processes, files, the controller and the gsettings log directly, so a test
// does not depend on what a command says about itself.
class LifecycleTest : public StartTest {
 protected:
  // The live stand-in cores of this data directory (zombies not counted).
  std::vector<pid_t> cores() {
    std::vector<pid_t> out;
    // The deleter closes the directory on every way out of the function.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* e = ::readdir(proc.get())) {
      // atoi gives 0 for names such as "self" or "meminfo", so only process entries pass the next
      // line.
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      // A process can end between the listing and this read; its command line then counts as empty
      // and matches nothing.
      std::string cl = testkit::readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      // The kernel separates the arguments with NUL bytes. With spaces instead, program, option
      // and directory can be searched for as one string.
      std::replace(cl.begin(), cl.end(), '\0', ' ');
      // The space after the directory keeps a longer path that begins with the same text from
      // matching, such as ".../data2" for ".../data".
      if (cl.find("mihomo -d " + data() + " ") != std::string::npos && !ended(pid)) out.push_back(pid);
    }
    return out;
  }

  // Exactly one core runs, "mihomo.pid" names it, it answers to the stored secret and
  // `status` sees it.
  void expectOneTrackedCore(const std::string& what) {
    const auto running = cores();
    // Stops this helper when the count is wrong, since front() on an empty vector is undefined.
    // The calling test goes on.
    ASSERT_EQ(running.size(), 1u) << what;
    EXPECT_EQ(pidIn(data() + "/mihomo.pid"), running.front()) << what;
    // The key is the first 32 characters of the file. A 200 proves that the running core was
    // started with the secret now on disk; if an overlapping start had replaced the file
    // afterwards, live commands could no longer reach the core.
    const auto secret = testkit::readFile(data() + "/controller_secret").value_or("");
    EXPECT_EQ(controllerCall("GET", "/version", secret.substr(0, 32)).status, 200) << what;
    EXPECT_TRUE(cli({"status"}).out.starts_with("Running:   yes\n")) << what;
  }

  // Three separate traces must be gone: the process, the pid file and the listener. Status 0
  // stands for a call that got no HTTP answer.
  void expectNothingRunning(const std::string& what) {
    EXPECT_TRUE(cores().empty()) << what;
    EXPECT_FALSE(testkit::readFile(data() + "/mihomo.pid").has_value()) << what;
    EXPECT_EQ(controllerCall("GET", "/version", "").status, 0) << what << ": the controller port is free";
  }

  std::string gsettings() { return testkit::readFile(dir_ / "gsettings.log").value_or(""); }
  // The mode the desktop proxy was last switched to ("" when never).
  std::string lastDesktopMode() {
    // The log holds tab-separated arguments, and rfind takes the latest switch. For "set,
    // org.gnome.system.proxy, mode, 'manual'" the result is 'manual' with its single quotes, which
    // is why the expected values carry them too. If no tab follows the value, the length is huge
    // and substr stops at the end of the log.
    const std::string log = gsettings();
    const std::string key = "set\torg.gnome.system.proxy\tmode\t";
    const auto at = log.rfind(key);
    if (at == std::string::npos) return "";
    return log.substr(at + key.size(), log.find('\t', at + key.size()) - at - key.size());
  }
};

TEST_F(LifecycleTest, OverlappingStartsEndWithOneTrackedCore) {
  placeGeoData();
  // A core slow to open its controller keeps each start in progress for a while.
  coreEnv_["STANDIN_CONTROLLER_DELAY_MS"] = "1500";
  enum class Kind { UpUp, DaemonUp, DownDuringUp };
  struct Case {
    const char* name;
    Kind kind;
    bool custom;
  };
  const Case cases[] = {
      {"up+up", Kind::UpUp, false},
      {"up+up, custom rule", Kind::UpUp, true},
      {"daemon+up", Kind::DaemonUp, false},
      {"daemon+up, custom rule", Kind::DaemonUp, true},
      {"down during up", Kind::DownDuringUp, false},
      {"down during up, custom rule", Kind::DownDuringUp, true},
  };
  // Each round begins with nothing running, because the round before ends with `down` and a check.
  for (const Case& c : cases) {
    // The rule file outlives a round, so the plain cases have to remove what a custom case wrote.
    if (c.custom) {
      testkit::writeFile(
          data() + "/custom_rules.json",
          R"([{"type": "DOMAIN-SUFFIX", "payload": "example.net", "target": "DIRECT", "front": true}])");
    } else {
      ::unlink((data() + "/custom_rules.json").c_str());
    }
    switch (c.kind) {
      case Kind::UpUp: {
        // Both at once, as two terminals or a script and a user would.
        auto first = testkit::startCli({"--data-dir", data(), "up", "--no-proxy"}, options());
        auto second = testkit::startCli({"--data-dir", data(), "up", "--no-proxy"}, options());
        // Both processes are already running, so the order of waiting does not matter. Neither may
        // fail because of the other: the later one waits its turn or replaces the first core, and
        // one core remains.
        const RunResult a = finish(*first), b = finish(*second);
        EXPECT_EQ(a.code, 0) << c.name << ": " << a.err;
        EXPECT_EQ(b.code, 0) << c.name << ": " << b.err;
        EXPECT_TRUE(a.out.starts_with("Tavo is up: ")) << c.name;
        EXPECT_TRUE(b.out.starts_with("Tavo is up: ")) << c.name;
        expectOneTrackedCore(c.name);
        break;
      }
      case Kind::DaemonUp: {
        // The test never signals this daemon. It has to end because `up` takes over, and its
        // output must show a completed start followed by an orderly shutdown: `up` may not cut it
        // off halfway.
        auto d = daemon({"--no-proxy"});
        ::usleep(500000);  // the daemon is still waiting for its core's controller
        const RunResult up = cli({"up", "--no-proxy"});
        EXPECT_EQ(up.code, 0) << c.name << ": " << up.err;
        EXPECT_TRUE(up.out.starts_with("Tavo is up: ")) << c.name << ": " << up.out;
        const RunResult ended = finish(*d);
        EXPECT_EQ(ended.code, 0) << c.name << ": " << ended.err;
        EXPECT_TRUE(ended.out.starts_with("Tavo daemon running (core pid ")) << c.name << ": " << ended.out;
        EXPECT_TRUE(ended.out.ends_with("received terminated, shutting down\n"))
            << c.name << ": " << ended.out;
        expectOneTrackedCore(c.name);
        EXPECT_FALSE(testkit::readFile(data() + "/daemon.pid").has_value()) << c.name;
        break;
      }
      case Kind::DownDuringUp: {
        // After 500 ms of the 1500 ms delay the start is still in progress. `down` must neither
        // report success too early nor make the start fail: the start exits with 0, and its core
        // is gone afterwards.
        auto up = testkit::startCli({"--data-dir", data(), "up", "--no-proxy"}, options());
        ::usleep(500000);
        const RunResult down = cli({"down"});
        const RunResult started = finish(*up);
        EXPECT_EQ(started.code, 0) << c.name << ": " << started.err;
        EXPECT_EQ(down.out, "Tavo is down\n") << c.name << ": " << down.err;
        expectNothingRunning(c.name);
        break;
      }
    }
    // Whatever ran is stopped completely by one `down`, and the next start finds a free port.
    cli({"down"});
    expectNothingRunning(c.name);
  }
  // Without the delay, an ordinary start shows that the overlaps left no lock, pid file or port
  // behind that blocks it.
  coreEnv_.clear();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  expectOneTrackedCore("a start after all that");
  expectNoSecrets();
}

TEST_F(LifecycleTest, LiveChangesSurviveTheShutdown) {
  placeGeoData();
  struct Case {
    const char* name;
    bool daemon;    // else a detached `up`
    bool bySignal;  // SIGTERM to the daemon, else `down`
  };
  const Case cases[] = {
      {"daemon, SIGTERM", true, true},
      {"daemon, down", true, false},
      {"up, down", false, false},
  };
  for (const Case& c : cases) {
    // Puts mode, node and tags back to values that differ from those set live below. Without this,
    // the second and third cases would pass on what the first one had saved.
    ASSERT_EQ(cli({"up", "--mode", "rule", "--node", "auto", "--no-proxy"}).code, 0) << c.name;
    ASSERT_EQ(cli({"down"}).code, 0) << c.name;
    ASSERT_EQ(cli({"tags", "off"}).code, 0) << c.name;

    // Stays null for a detached `up`; the wait further down depends on that.
    std::unique_ptr<testkit::Background> d;
    if (c.daemon) {
      // Started without --no-proxy, so that the desktop proxy is on and the shutdown has something
      // to undo.
      d = daemon();
      ASSERT_TRUE(d->waitForOutput(" daemon running ")) << c.name << ": " << d->err();
      EXPECT_NE(d->out().find(" gnome-proxy=on "), std::string::npos) << c.name;
    } else {
      const auto up = cli({"up"});
      ASSERT_EQ(up.code, 0) << c.name << ": " << up.err;
      EXPECT_NE(up.out.find(" gnome-proxy=on "), std::string::npos) << c.name;
    }
    EXPECT_EQ(cli({"mode", "global"}).out, "Mode: global\n") << c.name;
    EXPECT_EQ(cli({"node", "JP 01"}).out, "Node: JP 01\n") << c.name;
    EXPECT_EQ(cli({"tags", "on"}).code, 0) << c.name;

    if (c.bySignal) {
      d->signal(SIGTERM);
    } else {
      EXPECT_EQ(cli({"down"}).out, "Tavo is down\n") << c.name;
    }
    // The settings are read only after the daemon has exited, so whatever its shutdown writes is
    // already in the file. An older copy of the settings written back at that point would show up
    // as lost live changes.
    if (d) {
      EXPECT_EQ(finish(*d).code, 0) << c.name;
    }
    const std::string settings = state();
    EXPECT_NE(settings.find("\"mode\": \"global\""), std::string::npos) << c.name << ": " << settings;
    EXPECT_NE(settings.find("\"node\": \"JP 01\""), std::string::npos) << c.name << ": " << settings;
    EXPECT_NE(settings.find("\"tags\": true"), std::string::npos) << c.name << ": " << settings;
    // The shutdown records its own change, the desktop proxy switched off, next to the live ones
    // without overwriting them.
    EXPECT_NE(settings.find("\"proxy_set\": false"), std::string::npos) << c.name << ": " << settings;
    EXPECT_EQ(lastDesktopMode(), "'none'") << c.name;
  }
  expectNoSecrets();
}

TEST_F(LifecycleTest, TheDesktopProxyNeverPointsAtAStoppedCore) {
  placeGeoData();
  struct Case {
    std::vector<std::string> second;  // the start after a plain `up`
    std::string modeAfterSecond;      // the desktop's proxy mode then
  };
  // In the first two rows the second start does not want the desktop proxy, so it has to undo what
  // the first start switched on: 'manual', then 'none', and still 'none' after `down`. In the last
  // row the restart leaves it at 'manual' until `down`.
  const Case cases[] = {
      {{"up", "--no-proxy"}, "'none'"},
      {{"up", "--redir-port", "7892"}, "'none'"},
      {{"up"}, "'manual'"},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("up, {}", fmt::join(c.second, " "));
    ::unlink((dir_ / "gsettings.log").c_str());
    ASSERT_EQ(cli({"up"}).code, 0) << what;
    EXPECT_EQ(lastDesktopMode(), "'manual'") << what;
    const auto second = cli(c.second);
    ASSERT_EQ(second.code, 0) << what << ": " << second.err;
    EXPECT_EQ(lastDesktopMode(), c.modeAfterSecond) << what;
    EXPECT_EQ(cli({"down"}).out, "Tavo is down\n") << what;
    EXPECT_EQ(lastDesktopMode(), "'none'") << what << ": " << gsettings();
    EXPECT_NE(state().find("\"proxy_set\": false"), std::string::npos) << what;
  }

  // No session bus (a server, a router, sudo from a desktop): gsettings is never run.
  bus_.reset();
  ::unlink((dir_ / "gsettings.log").c_str());
  // The missing log file is the proof here: a single gsettings call would create it. After the
  // daemon has stopped on SIGTERM, `down` finds nothing running and must still exit with 0.
  for (const std::string command : {"up", "daemon"}) {
    if (command == "up") {
      const auto up = cli({"up"});
      ASSERT_EQ(up.code, 0) << up.err;
      EXPECT_TRUE(up.out.starts_with("Tavo is up: mode=rule node=auto proxy=127.0.0.1:" + kMixedPort +
                                     "(http+socks5)\n"))
          << up.out;
    } else {
      auto d = daemon();
      ASSERT_TRUE(d->waitForOutput(" daemon running ")) << d->err();
      EXPECT_EQ(d->out().find("gnome-proxy"), std::string::npos) << d->out();
      d->signal(SIGTERM);
      EXPECT_EQ(finish(*d).code, 0);
    }
    EXPECT_EQ(cli({"down"}).code, 0);
    EXPECT_FALSE(testkit::readFile(dir_ / "gsettings.log").has_value()) << command << ": " << gsettings();
  }
  expectNoSecrets();
}

TEST_F(LifecycleTest, NodeAutoSelectsTheAutomaticChoice) {
  placeGeoData();
  // No `down` follows, so the next `up` replaces a running core whose saved pick is "JP 01".
  ASSERT_EQ(cli({"up", "--no-proxy", "--node", "JP 01"}).code, 0);
  EXPECT_EQ(selected("Proxy"), "JP 01");
  // The core keeps its last pick in its cache and would bring it back.
  const auto up = cli({"up", "--no-proxy", "--node", "auto"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_TRUE(up.out.starts_with("Tavo is up: mode=rule node=auto ")) << up.out;
  // Both groups are checked because the core routes through GLOBAL in global mode, and a pick left
  // there would return with a mode switch.
  EXPECT_EQ(selected("Proxy"), "Auto");
  EXPECT_EQ(selected("GLOBAL"), "Auto");
}

TEST_F(LifecycleTest, AStartThatFailsBeforeTheStopLeavesTheRunningCoreInCharge) {
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  // Pid and secret from before the failures: an equal pid later means the core was never
  // restarted, and an equal secret means that the failed start did not write a new one.
  const pid_t core = pidIn(data() + "/mihomo.pid");
  const auto secret = testkit::readFile(data() + "/controller_secret");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Both starts fail on their arguments alone. The port is too large for a 32-bit integer, and the
  // message must repeat it as typed, not as a wrapped number.
  const Case cases[] = {
      {{"--core", dir_ / "no-such-mihomo", "up", "--no-proxy"},
       "mihomo core not found at " + (dir_ / "no-such-mihomo")},
      {{"up", "--redir-port", "99999999999"}, "error: invalid redir port 99999999999 (1024-65535)\n"},
  };
  for (const Case& c : cases) {
    const auto r = cli(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(testkit::readFile(data() + "/controller_secret"), secret) << c.err;
    expectOneTrackedCore(c.err);
    EXPECT_EQ(pidIn(data() + "/mihomo.pid"), core);
    // Live commands still reach the running core.
    EXPECT_EQ(cli({"mode", "global"}).out, "Mode: global\n") << c.err;
    // Goes back to rule mode, so that "global" is a real change again in the next case.
    EXPECT_EQ(cli({"mode", "rule"}).out, "Mode: rule\n") << c.err;
  }
  expectNoSecrets();
}

TEST_F(LifecycleTest, ARelativeCorePathMeansTheCallersFolder) {
  placeGeoData();
  const std::filesystem::path core(STANDIN_CORE);
  RunOptions o = options();
  // Runs the command from the core's own folder, where "./" plus the file name is valid. The core
  // must still start although it is given a different directory to work in with -d.
  o.cwd = core.parent_path().string();
  const auto up = runCli({"--core", "./" + core.filename().string(), "up", "--no-proxy"}, o);
  ASSERT_EQ(up.code, 0) << up.err;
  expectOneTrackedCore("--core ./mihomo");
}

TEST_F(LifecycleTest, AFailedBuildOrLaunchSaysWhatFailedOnce) {
  placeGeoData();
  // Valid JSON whose target does not exist, so the fault only appears when the core checks the
  // finished configuration.
  testkit::writeFile(
      data() + "/custom_rules.json",
      R"([{"type": "DOMAIN-SUFFIX", "payload": "example.net", "target": "NoSuchGroup", "front": true}])");
  // The core's check rejects the rule: one retry without it, one DNS warning, and the warning
  // gives the core's reason.
  const auto up = cli({"up", "--no-proxy", "--dns-mode", "custom", "--dns-server", "bogus://x"});
  ASSERT_EQ(up.code, 0) << up.err;
  // The configuration is built twice, with and without the custom rule, and the bad DNS server is
  // met both times. Equal results from find and rfind mean that the warning is printed once.
  const std::string dnsWarning = "warning: invalid dns server";
  EXPECT_NE(up.err.find(dnsWarning), std::string::npos) << up.err;
  EXPECT_EQ(up.err.find(dnsWarning), up.err.rfind(dnsWarning)) << up.err;
  EXPECT_NE(up.err.find(
                "warning: custom rules / landing nodes disabled for this start: mihomo refused the "
                "configuration: rules[0] [DOMAIN-SUFFIX,example.net,NoSuchGroup] error: proxy [NoSuchGroup] "
                "not found\n"),
            std::string::npos)
      << up.err;
  ASSERT_EQ(cli({"down"}).code, 0);

  // A profile that cannot be built at all is not blamed on the custom data.
  svc_->setProfile("proxies: 12\n");
  // The faulty custom rule is still on disk, so blaming it would be easy. The output must be
  // exactly two lines: the DNS warning, then the error with the real cause.
  const auto broken = cli({"up", "--no-proxy"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err.find("custom rules / landing nodes disabled"), std::string::npos) << broken.err;
  EXPECT_NE(broken.err.find(dnsWarning), std::string::npos) << broken.err;
  EXPECT_EQ(broken.err.find(dnsWarning), broken.err.rfind(dnsWarning)) << broken.err;
  EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 2) << broken.err;
  EXPECT_NE(broken.err.find("\nerror: "), std::string::npos) << broken.err;
  expectNoSecrets();
}

TEST_F(LifecycleTest, TheCoreLogStaysBoundedUnderUp) {
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const std::string log = data() + "/mihomo.log";
  {
    // The inner block closes the stream, so all bytes are in the file before its size is read.
    // Append mode keeps what the core has already logged.
    std::ofstream grow(log, std::ios::app);
    grow << std::string(2097152 + 1, 'x');
  }
  ASSERT_GT(std::filesystem::file_size(log), 2097152u);
  // `status` is the only command between the two size checks, so it is what has to shorten the
  // log, while the core is still running.
  ASSERT_EQ(cli({"status"}).code, 0);
  EXPECT_LT(std::filesystem::file_size(log), 4096u);
}

}  // namespace
}  // namespace tavo
