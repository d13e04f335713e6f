// The desktop proxy against the gsettings double and the stand-in of the KDE tools, which
// log every call they get.
#include "internal/proxy/proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "testkit/testkit.h"

namespace tavo::proxy {
namespace {

// Sets environment variables for one test and restores them afterwards.
class Env {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name saves its old value. A test that sets PATH twice therefore
    // gets back the PATH from before the test, not the one it set first.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied because a later setenv may invalidate the pointer from getenv. Null
      // becomes nullopt, which keeps a variable that was unset apart from one set to an empty
      // string.
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Names saved as nullopt are removed again rather than set to an empty value, so the next test
  // sees the same environment as this one did.
  ~Env() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The double first on PATH (then the usual directories, for its own /bin/sh tools), and a
// session bus of this user to write through.
struct Double {
  // The order of the members matters: they are destroyed in reverse, so env puts the old variables
  // back before the bus and the directory that the test's values point at go away.
  testkit::TempDir dir;
  testkit::FakeSessionBus bus;
  Env env;
  explicit Double(const std::map<std::string, std::string>& settings = {}) {
    env.set("PATH", std::string(GSETTINGS_DOUBLE_DIR) + ":/usr/bin:/bin");
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.set("GSETTINGS_DOUBLE_LOG", dir / "calls");
    // These variables steer the double. Clearing them first keeps values from the calling shell
    // out of the test; the settings of the case are applied afterwards and so win.
    for (const char* k : {"GSETTINGS_DOUBLE_FAIL", "GSETTINGS_DOUBLE_STATUS", "GSETTINGS_DOUBLE_MESSAGE",
                          "GSETTINGS_DOUBLE_STREAM"}) {
      env.set(k, std::nullopt);
    }
    for (const auto& [k, v] : settings) env.set(k, v);
  }
  // When there is no log to read the result is empty, which lets a test compare with "" to show
  // that no command ran.
  std::string calls() const { return testkit::readFile(dir / "calls").value_or(""); }
};

// The expected log has one line per call, with a tab after each argument and a newline at the end.
// The mode comes last, so the proxy is not switched to manual before its addresses are in place.
// The failure test cuts this text at the newlines to get the first few calls.
const std::string kAllNine =
    "set\torg.gnome.system.proxy.http\thost\t'127.0.0.1'\t\n"
    "set\torg.gnome.system.proxy.http\tport\t7688\t\n"
    "set\torg.gnome.system.proxy.https\thost\t'127.0.0.1'\t\n"
    "set\torg.gnome.system.proxy.https\tport\t7688\t\n"
    "set\torg.gnome.system.proxy.socks\thost\t'127.0.0.1'\t\n"
    "set\torg.gnome.system.proxy.socks\tport\t7688\t\n"
    "set\torg.gnome.system.proxy\tuse-same-proxy\ttrue\t\n"
    "set\torg.gnome.system.proxy\tignore-hosts\t['localhost', '127.0.0.0/8', '::1']\t\n"
    "set\torg.gnome.system.proxy\tmode\t'manual'\t\n";

// The log grows over the whole test, so the expectation after Unset is the nine lines of Set plus
// one more. Hosts and ports are left as they were.
TEST(ProxyTest, SetRunsTheNineCommandsInOrderAndUnsetOnlyTheMode) {
  Double d;
  EXPECT_TRUE(Available());
  ASSERT_TRUE(Set("127.0.0.1", 7688));
  EXPECT_EQ(d.calls(), kAllNine);
  ASSERT_TRUE(Unset());
  EXPECT_EQ(d.calls(), kAllNine + "set\torg.gnome.system.proxy\tmode\t'none'\t\n");
}

TEST(ProxyTest, UnavailableWithoutTheTool) {
  Double d;
  testkit::TempDir empty;
  // A relative PATH entry never counts, even where the tool would be found from here.
  d.env.set("PATH", empty.path() + "::.:" + std::string(GSETTINGS_DOUBLE_DIR).substr(1));
  // The last PATH entry is the double's directory without its leading slash, so it leads to the
  // tool only when looked up from the root directory. Without this step the lookup would fail for
  // the wrong reason and prove nothing.
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_FALSE(Available());
  EXPECT_TRUE(Set("127.0.0.1", 7688).error().is(ErrUnavailable));
  EXPECT_TRUE(Unset().error().is(ErrUnavailable));
  EXPECT_EQ(ErrUnavailable.text(), "gsettings not available");
  // The log variable still points into d, so a double started by mistake would show up here.
  EXPECT_EQ(d.calls(), "");

  // Not executable: not found either.
  testkit::writeFile(empty / "gsettings", "#!/bin/sh\n", 0644);
  d.env.set("PATH", empty.path());
  EXPECT_FALSE(Available());
}

// An abstract unix socket listening as this user; closed at destruction.
struct AbstractListener {
  // The process id keeps test runs in parallel from binding the same abstract name, which has no
  // file and is shared across the network namespace.
  std::string name = "tavo-test-bus-" + std::to_string(::getpid());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  AbstractListener() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero from the initialisation, which is what marks the name as
    // abstract; the name itself starts at byte 1.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // For an abstract socket every byte within the length belongs to the name. Passing sizeof addr
    // would add trailing zeros and make it a different name. With process id 4321 the name has 18
    // bytes, so the length is 2 + 1 + 18 = 21.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Nothing here accepts: a connection to a listening unix socket completes as soon as it fits
    // in the backlog.
    EXPECT_EQ(::listen(fd, 64), 0);
  }
  ~AbstractListener() { ::close(fd); }
};

TEST(ProxyTest, OnlyWithASessionBusOfThisUser) {
  Double d;
  AbstractListener abstract;
  const std::string missing = d.dir / "no-bus";
  std::string escaped = d.bus.path();
  // D-Bus addresses may write a byte as a percent sign and two hex digits. With its last slash
  // written as %2f, the path names the same socket only after decoding.
  escaped.replace(escaped.rfind('/'), 1, "%2f");
  struct Case {
    std::optional<std::string> address;
    bool available;
  };
  // The third case lists two addresses separated by a semicolon: the first leads nowhere, so the
  // second has to be tried. The guid key after a comma must not end up in the path or the name.
  const Case cases[] = {
      {d.bus.address(), true},
      {"unix:path=" + escaped, true},
      {"unix:path=" + missing + ";unix:path=" + d.bus.path() + ",guid=0123", true},
      {"unix:abstract=" + abstract.name + ",guid=0123", true},
      {"unix:path=" + missing, false},
      {"unix:abstract=tavo-test-no-such-bus", false},
      {"tcp:host=127.0.0.1,port=" + std::to_string(testkit::closedPort()), false},
      {"unix:path=" + d.dir.path(), false},  // a directory, not a socket
      {"garbage", false},
  };
  for (const Case& c : cases) {
    d.env.set("DBUS_SESSION_BUS_ADDRESS", c.address);
    EXPECT_EQ(SessionBusReachable(), c.available) << c.address.value_or("(unset)");
    EXPECT_EQ(Available(), c.available) << c.address.value_or("(unset)");
    // Set and Unset run only in the cases without a bus. In the others they would reach the double
    // and fill the log that must be empty at the end.
    if (!c.available) {
      EXPECT_TRUE(Set("127.0.0.1", 7688).error().is(ErrUnavailable));
      EXPECT_TRUE(Unset().error().is(ErrUnavailable));
    }
  }
  // The cases with a bus went through Available too, so this also shows that the check itself
  // starts no gsettings.
  EXPECT_EQ(d.calls(), "") << "no bus, no gsettings call";
}

TEST(ProxyTest, FailureStopsAndReportsTheCommand) {
  struct Case {
    std::map<std::string, std::string> settings;
    int calls;
    std::string want;
  };
  // GSETTINGS_DOUBLE_FAIL is the number of the call that fails: 3 is the https host, the third
  // line of kAllNine. The spaces and newline around the first message are trimmed from the error,
  // output on stdout serves as well as stderr, and with no message the exit status is reported.
  const Case cases[] = {
      {{{"GSETTINGS_DOUBLE_FAIL", "3"},
        {"GSETTINGS_DOUBLE_MESSAGE", "  No such schema “org.gnome.system.proxy.https”\n"}},
       3,
       "gsettings set org.gnome.system.proxy.https host: No such schema “org.gnome.system.proxy.https”"},
      {{{"GSETTINGS_DOUBLE_FAIL", "1"},
        {"GSETTINGS_DOUBLE_MESSAGE", "on stdout"},
        {"GSETTINGS_DOUBLE_STREAM", "out"}},
       1,
       "gsettings set org.gnome.system.proxy.http host: on stdout"},
      {{{"GSETTINGS_DOUBLE_FAIL", "9"}, {"GSETTINGS_DOUBLE_STATUS", "4"}},
       9,
       "gsettings set org.gnome.system.proxy mode: exit status 4"},
  };
  for (const auto& c : cases) {
    // A new double for each case starts with an empty log and none of the variables of the case
    // before.
    Double d(c.settings);
    auto r = Set("127.0.0.1", 7688);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    std::string want;
    // Collects the first c.calls lines of kAllNine, newlines included; the failing call is logged
    // too and so counts. For 3 this ends after the https host line. The count must not exceed the
    // nine lines there are.
    for (std::size_t pos = 0, n = 0; n < static_cast<std::size_t>(c.calls); ++n) {
      const auto nl = kAllNine.find('\n', pos);
      want += kAllNine.substr(pos, nl + 1 - pos);
      pos = nl + 1;
    }
    EXPECT_EQ(d.calls(), want) << "later settings stay unchanged";
  }
}

// A short command is named in full. The limit itself shows in the failure test above, where the
// fourth argument of a set, the value, is missing from the error text.
TEST(ProxyTest, RunNamesAtMostThreeArguments) {
  Double d({{"GSETTINGS_DOUBLE_FAIL", "1"}, {"GSETTINGS_DOUBLE_MESSAGE", "bad"}});
  EXPECT_EQ(run({"list-keys"}).error().text(), "gsettings list-keys: bad");
  EXPECT_TRUE(run({"get", "a", "b", "c"})) << "only the first call fails";
}

// The stand-in of the KDE tools first on PATH (no gsettings), its settings in a directory of
// the test's, and a session bus of this user.
// PATH holds only the doubles and the few utilities the doubles use, so that a desktop's own
// tools on the machine running the tests are never found.
struct KDEDouble {
  testkit::TempDir dir;
  testkit::FakeSessionBus bus;
  Env env;
  explicit KDEDouble(const std::string& toolDir = KDE_DOUBLE_DIR) {
    const std::string utils = dir / "utils";
    ::mkdir(utils.c_str(), 0755);
    for (const char* u : {"basename", "wc", "mkdir", "grep", "mv"}) {
      for (const std::string from : {"/usr/bin/", "/bin/"}) {
        // symlink succeeds even when its target does not exist, so the target is checked
        // separately. A link that leads nowhere is removed again, as it would make the attempt
        // with the next directory fail because the name is taken.
        if (::symlink((from + u).c_str(), (utils + "/" + u).c_str()) == 0 &&
            ::access((from + u).c_str(), X_OK) == 0)
          break;
        ::unlink((utils + "/" + u).c_str());
      }
    }
    env.set("PATH", toolDir + ":" + utils);
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.set("KDE_DOUBLE_LOG", dir / "calls");
    // Keeps the writes in the test's directory, away from the kioslaverc of whoever runs the
    // tests.
    env.set("XDG_CONFIG_HOME", dir / "config");
    // KDE_SESSION_VERSION is cleared along with the double's own variables because it decides
    // which kwriteconfig runs: inherited as 5, it would break the tests that expect kwriteconfig6.
    for (const char* k :
         {"KDE_DOUBLE_FAIL", "KDE_DOUBLE_STATUS", "KDE_DOUBLE_MESSAGE", "KDE_SESSION_VERSION"}) {
      env.set(k, std::nullopt);
    }
  }
  std::string calls() const { return testkit::readFile(dir / "calls").value_or(""); }
  std::string kioslaverc() const { return testkit::readFile(dir / "config/kioslaverc").value_or(""); }
};

// Builds the log line of one write, in the same form as the gsettings log: the tool's name, then
// each argument followed by a tab.
std::string kwrite(const std::string& tool, const std::string& key, const std::string& value) {
  return tool + "\t--file\tkioslaverc\t--group\tProxy Settings\t--key\t" + key + "\t" + value + "\t\n";
}
const std::string kSignal =
    "dbus-send\t--session\t--type=signal\t/KIO/"
    "Scheduler\torg.kde.KIO.Scheduler.reparseSlaveConfiguration\tstring:\t\n";

// The six writes in the order SetKDE must make them, with ProxyType last for the same reason as
// the mode in kAllNine. Address and port are separated by a space, not a colon.
std::string kdeSetCalls(const std::string& tool) {
  return kwrite(tool, "httpProxy", "http://127.0.0.1 7688") +
         kwrite(tool, "httpsProxy", "http://127.0.0.1 7688") +
         kwrite(tool, "socksProxy", "socks://127.0.0.1 7688") +
         kwrite(tool, "NoProxyFor", "localhost,127.0.0.0/8,::1") +
         kwrite(tool, "ReversedException", "false") + kwrite(tool, "ProxyType", "1");
}

TEST(ProxyKDETest, SetWritesKioslavercWithManualModeLastAndTellsRunningPrograms) {
  // Which tool runs: the running Plasma generation's, else the newer one; either where only
  // one is installed.
  testkit::TempDir onlyFive;
  ASSERT_EQ(::symlink(KDE_DOUBLE_DIR "/kwriteconfig5", (onlyFive / "kwriteconfig5").c_str()), 0);
  // PATH will hold only this directory and the utilities, so dbus-send has to be linked here as
  // well or the signal could not be sent.
  ASSERT_EQ(::symlink(KDE_DOUBLE_DIR "/dbus-send", (onlyFive / "dbus-send").c_str()), 0);
  struct Case {
    std::string toolDir;
    std::optional<std::string> sessionVersion;
    std::string tool;
  };
  const Case cases[] = {
      {KDE_DOUBLE_DIR, std::nullopt, "kwriteconfig6"},
      {KDE_DOUBLE_DIR, "6", "kwriteconfig6"},
      {KDE_DOUBLE_DIR, "5", "kwriteconfig5"},
      {onlyFive.path(), "6", "kwriteconfig5"},
  };
  for (const Case& c : cases) {
    KDEDouble d(c.toolDir);
    // This has to follow the constructor, which clears the variable. In the last case the session
    // says 6 but only version 5 is installed, so kwriteconfig5 is expected.
    d.env.set("KDE_SESSION_VERSION", c.sessionVersion);
    const std::string what = c.tool + " with KDE_SESSION_VERSION=" + c.sessionVersion.value_or("(unset)");
    EXPECT_TRUE(AvailableKDE()) << what;
    EXPECT_FALSE(Available()) << what << ": no gsettings here";
    ASSERT_TRUE(SetKDE("127.0.0.1", 7688)) << what;
    EXPECT_EQ(d.calls(), kdeSetCalls(c.tool) + kSignal) << what;
    EXPECT_NE(d.kioslaverc().find("[Proxy Settings] ProxyType=1\n"), std::string::npos)
        << what << ": " << d.kioslaverc();
    ASSERT_TRUE(UnsetKDE()) << what;
    // Switching off is a single write and a second signal, added to the log of the SetKDE before
    // it.
    EXPECT_EQ(d.calls(), kdeSetCalls(c.tool) + kSignal + kwrite(c.tool, "ProxyType", "0") + kSignal) << what;
    // The addresses stay; only the mode is off.
    EXPECT_NE(d.kioslaverc().find("[Proxy Settings] ProxyType=0\n"), std::string::npos) << what;
    EXPECT_NE(d.kioslaverc().find("[Proxy Settings] httpProxy=http://127.0.0.1 7688\n"), std::string::npos)
        << what;
  }
}

TEST(ProxyKDETest, AFailedWriteStopsBeforeTheModeAndAFailedSignalDoesNotUndoTheWrites) {
  struct Case {
    int failingCall;
    bool ok;
    std::string want;  // the error text
    int calls;         // calls made
  };
  // The numbers count calls from 1: six writes, then the signal as the seventh. Call 3 is
  // socksProxy and call 6 is ProxyType, so in both cases the mode is never stored and no signal
  // follows.
  const Case cases[] = {
      {3, false, "kwriteconfig6 kioslaverc socksProxy: cannot write kioslaverc", 3},
      {6, false, "kwriteconfig6 kioslaverc ProxyType: cannot write kioslaverc", 6},
      {7, true, "", 7},  // the signal: what was written stands
  };
  for (const Case& c : cases) {
    KDEDouble d;
    d.env.set("KDE_DOUBLE_FAIL", std::to_string(c.failingCall));
    d.env.set("KDE_DOUBLE_MESSAGE", "cannot write kioslaverc");
    auto r = SetKDE("127.0.0.1", 7688);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.failingCall;
    if (!r) {
      EXPECT_EQ(r.error().text(), c.want);
    }
    const std::string all = kdeSetCalls("kwriteconfig6") + kSignal;
    std::string want;
    // Takes the first c.calls lines of the full sequence, as the gsettings failure test does; here
    // at most seven.
    for (std::size_t pos = 0, n = 0; n < static_cast<std::size_t>(c.calls); ++n) {
      const auto nl = all.find('\n', pos);
      want += all.substr(pos, nl + 1 - pos);
      pos = nl + 1;
    }
    EXPECT_EQ(d.calls(), want) << c.failingCall;
    EXPECT_EQ(d.kioslaverc().find("ProxyType=1"),
              c.ok ? d.kioslaverc().find("ProxyType=1") : std::string::npos)
        << c.failingCall << ": the mode is switched only once every address is in place";
  }
}

TEST(ProxyKDETest, NeverSetWithoutASessionBusButAlwaysSwitchedOff) {
  KDEDouble d;
  d.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (d.dir / "no-bus"));
  EXPECT_FALSE(AvailableKDE());
  EXPECT_TRUE(SetKDE("127.0.0.1", 7688).error().is(ErrKDEUnavailable));
  EXPECT_EQ(d.calls(), "");
  // A `down` from a console (no bus) still switches kioslaverc off; only the signal needs one.
  ASSERT_TRUE(UnsetKDE());
  // The whole log is one write, so no dbus-send was attempted without a bus.
  EXPECT_EQ(d.calls(), kwrite("kwriteconfig6", "ProxyType", "0"));

  // With no kwriteconfig on PATH there is nothing to switch the mode off with, so here UnsetKDE
  // does fail.
  testkit::TempDir empty;
  d.env.set("PATH", empty.path());
  EXPECT_TRUE(UnsetKDE().error().is(ErrKDEUnavailable));
  EXPECT_EQ(ErrKDEUnavailable.text(), "kwriteconfig6 or kwriteconfig5 not available");
}

TEST(ProxyKDETest, ChooseFollowsTheSessionsDesktop) {
  testkit::TempDir both;  // gsettings and the KDE tools side by side
  for (const char* t : {"kwriteconfig5", "kwriteconfig6", "dbus-send"}) {
    ASSERT_EQ(::symlink((std::string(KDE_DOUBLE_DIR) + "/" + t).c_str(), (both / t).c_str()), 0);
  }
  ASSERT_EQ(::symlink(GSETTINGS_DOUBLE_DIR "/gsettings", (both / "gsettings").c_str()), 0);
  testkit::TempDir none;
  struct Case {
    std::string tools;
    std::optional<std::string> desktop;  // XDG_CURRENT_DESKTOP
    bool bus;
    Desktop want;
    std::string reason;
  };
  const std::string noTool = "neither gsettings (GNOME) nor kwriteconfig6/kwriteconfig5 (KDE Plasma) found";
  // The desktop's name is looked at before the tools. KDE needs a kwriteconfig and does not fall
  // back to gsettings, while other names need gsettings, even XFCE. Only when the variable is
  // unset does the choice go by what is installed, with gsettings first. A missing bus rules out
  // both.
  const Case cases[] = {
      {both.path(), "KDE", true, Desktop::KDE, ""},
      {both.path(), "GNOME", true, Desktop::GNOME, ""},
      {both.path(), "ubuntu:GNOME", true, Desktop::GNOME, ""},
      {both.path(), "XFCE", true, Desktop::GNOME, ""},
      {both.path(), std::nullopt, true, Desktop::GNOME, ""},
      {KDE_DOUBLE_DIR, std::nullopt, true, Desktop::KDE, ""},
      {KDE_DOUBLE_DIR, "GNOME", true, Desktop::None, noTool},
      {GSETTINGS_DOUBLE_DIR, "KDE", true, Desktop::None,
       "KDE Plasma's kwriteconfig6 (or kwriteconfig5) not found"},
      {none.path(), std::nullopt, true, Desktop::None, noTool},
      {both.path(), "KDE", false, Desktop::None, "no session bus of this user"},
      {both.path(), "GNOME", false, Desktop::None, "no session bus of this user"},
  };
  for (const Case& c : cases) {
    // KDEDouble serves the gsettings cases too, since it puts the given directory on PATH with
    // nothing but the utilities beside it.
    KDEDouble d(c.tools);
    d.env.set("XDG_CURRENT_DESKTOP", c.desktop);
    if (!c.bus) d.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (d.dir / "no-bus"));
    const Choice got = Choose();
    const std::string what =
        c.tools + " XDG_CURRENT_DESKTOP=" + c.desktop.value_or("(unset)") + (c.bus ? "" : " no bus");
    EXPECT_EQ(got.desktop, c.want) << what;
    EXPECT_EQ(got.reason, c.reason) << what;
  }
  EXPECT_EQ(Name(Desktop::KDE), "kde");
  EXPECT_EQ(Parse("gnome"), Desktop::GNOME);
  // Parse distinguishes upper and lower case, and an unknown name gives None rather than an error.
  EXPECT_EQ(Parse("Kde"), Desktop::None);
}

}  // namespace
}  // namespace tavo::proxy
