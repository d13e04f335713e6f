// The desktop proxy of a KDE Plasma session, through the stand-in of its tools: set only
// when a start asks for it and a session bus is there, switched off by every stop, and after
// a crash by the next `down` or by a start that will not set it.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>

#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;
using testkit::RunResult;

class DesktopTest : public StartTest {
 protected:
  // What a step runs in: a Plasma or a GNOME session, with or without its bus.
  struct Session {
    const char* desktop = "KDE";
    bool bus = true;
  };

  testkit::RunOptions sessionOptions(Session s) {
    testkit::RunOptions o = options();
    // Both stand-ins first on PATH: a gsettings call in a Plasma session would be logged.
    o.env["PATH"] = std::string(KDE_DOUBLE_DIR) + ":" + GSETTINGS_DOUBLE_DIR + ":" + std::getenv("PATH");
    o.env["KDE_DOUBLE_LOG"] = dir_ / "kde.log";
    o.env["XDG_CONFIG_HOME"] = dir_ / "config";
    o.env["XDG_CURRENT_DESKTOP"] = s.desktop;
    o.env["KDE_SESSION_VERSION"] = std::nullopt;
    if (!s.bus) o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus");
    return o;
  }

  RunResult run(const std::vector<std::string>& args, Session s) {
    std::vector<std::string> argv{"--data-dir", data()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testkit::runCli(argv, sessionOptions(s));
    outputs_ += r.out + r.err;
    return r;
  }

  // The proxy mode Plasma's settings hold now ("" when never written).
  std::string kdeMode() {
    const std::string rc = testkit::readFile(dir_ / "config/kioslaverc").value_or("");
    const std::string key = "[Proxy Settings] ProxyType=";
    const auto at = rc.find(key);
    if (at == std::string::npos) return "";
    return rc.substr(at + key.size(), rc.find('\n', at) - at - key.size());
  }
  std::string log(const char* name) { return testkit::readFile(dir_ / name).value_or(""); }
};

TEST_F(DesktopTest, KDEProxyFollowsEveryStartStopAndCrash) {
  placeGeoData();
  enum class Do { Up, UpNoProxy, Daemon, TermDaemon, KillDaemon, Down };
  struct Step {
    Do what;
    Session session;
    std::string modeAfter;  // kioslaverc's ProxyType afterwards
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Session kde, kdeNoBus{"KDE", false}, gnome{"GNOME", true};
  const Case cases[] = {
      {"set by up, unset by down", {{Do::Up, kde, "1"}, {Do::Down, kde, "0"}}},
      {"set by the daemon, unset by its SIGTERM", {{Do::Daemon, kde, "1"}, {Do::TermDaemon, kde, "0"}}},
      {"daemon killed: down from a console without the bus unsets",
       {{Do::Daemon, kde, "1"}, {Do::KillDaemon, kde, "1"}, {Do::Down, kdeNoBus, "0"}}},
      {"daemon killed: a start that will not set it unsets first",
       {{Do::Daemon, kde, "1"}, {Do::KillDaemon, kde, "1"}, {Do::UpNoProxy, kde, "0"}, {Do::Down, kde, "0"}}},
      {"a start without the bus unsets what an earlier one set",
       {{Do::Up, kde, "1"}, {Do::Up, kdeNoBus, "0"}, {Do::Down, kde, "0"}}},
      {"a start in a GNOME session unsets Plasma's",
       {{Do::Up, kde, "1"}, {Do::Up, gnome, "0"}, {Do::Down, gnome, "0"}}},
      {"never set without the bus", {{Do::Up, kdeNoBus, ""}, {Do::Down, kdeNoBus, ""}}},
  };
  for (const Case& c : cases) {
    ::unlink((dir_ / "config/kioslaverc").c_str());
    ::unlink((dir_ / "kde.log").c_str());
    ::unlink((dir_ / "gsettings.log").c_str());
    std::unique_ptr<testkit::Background> d;
    int n = 0;
    for (const Step& s : c.steps) {
      const std::string what = fmt::format("{}, step {}", c.name, ++n);
      switch (s.what) {
        case Do::Up:
        case Do::UpNoProxy: {
          const auto up = run(s.what == Do::Up ? std::vector<std::string>{"up"}
                                               : std::vector<std::string>{"up", "--no-proxy"},
                              s.session);
          ASSERT_EQ(up.code, 0) << what << ": " << up.err;
          const bool set = s.modeAfter == "1";
          EXPECT_EQ(up.out.find(" kde-proxy=on "), set ? up.out.find(" kde-proxy=on ") : std::string::npos)
              << what;
          if (set) {
            EXPECT_NE(up.out.find(" kde-proxy=on "), std::string::npos) << what << ": " << up.out;
            EXPECT_EQ(up.err.find("Desktop proxy not set"), std::string::npos) << what << ": " << up.err;
          }
          if (s.what == Do::Up && !s.session.bus) {
            EXPECT_NE(up.err.find(
                          "Desktop proxy not set: no session bus of this user; only programs given the proxy "
                          "variables below use it\n"),
                      std::string::npos)
                << what << ": " << up.err;
          }
          break;
        }
        case Do::Daemon: {
          std::vector<std::string> argv{"--data-dir", data(), "daemon"};
          d = testkit::startCli(argv, sessionOptions(s.session));
          ASSERT_TRUE(d->waitForOutput(" daemon running ")) << what << ": " << d->err();
          EXPECT_NE(d->out().find(" kde-proxy=on "), std::string::npos) << what << ": " << d->out();
          break;
        }
        case Do::TermDaemon:
          d->signal(SIGTERM);
          EXPECT_EQ(finish(*d).code, 0) << what;
          break;
        case Do::KillDaemon:
          // A power cut or the OOM killer: no cleanup at all. The core follows its daemon.
          d->signal(SIGKILL);
          finish(*d);
          for (int i = 0; i < 100 && controllerCall("GET", "/version", "").status != 0; ++i) ::usleep(20000);
          break;
        case Do::Down: {
          const auto down = run({"down"}, s.session);
          EXPECT_EQ(down.code, 0) << what << ": " << down.err;
          EXPECT_EQ(down.err, "") << what;
          break;
        }
      }
      EXPECT_EQ(kdeMode(), s.modeAfter) << what << ": " << log("kde.log");
    }
    EXPECT_NE(state().find("\"proxy_set\": false"), std::string::npos) << c.name << ": " << state();
    EXPECT_EQ(state().find("proxy_desktop"), std::string::npos) << c.name << ": " << state();
    // Running programs were told of every change of the mode, whenever there was a bus.
    const std::string kdeLog = log("kde.log");
    std::size_t writes = 0, signals = 0;
    for (std::size_t at = 0; (at = kdeLog.find("\t--key\tProxyType\t", at)) != std::string::npos; ++at)
      ++writes;
    for (std::size_t at = 0; (at = kdeLog.find("dbus-send\t", at)) != std::string::npos; ++at) ++signals;
    EXPECT_LE(signals, writes) << c.name << ": " << kdeLog;
    if (std::string_view(c.name).starts_with("set by")) {
      EXPECT_EQ(signals, writes) << c.name << ": " << kdeLog;
    }
    // Plasma's sessions never ran gsettings; the GNOME session did.
    const bool gnomeStep = std::any_of(c.steps.begin(), c.steps.end(), [](const Step& s) {
      return std::string_view(s.session.desktop) == "GNOME";
    });
    EXPECT_EQ(log("gsettings.log").empty(), !gnomeStep) << c.name << ": " << log("gsettings.log");
  }
  expectNoSecrets();
}

}  // namespace
}  // namespace tavo
