// The desktop proxy against the gsettings double, which logs every call it gets.
#include "internal/proxy/proxy.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~Env() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The double first on PATH (then the usual directories, for its own /bin/sh tools), and a
// session bus of this user to write through.
struct Double {
  testkit::TempDir dir;
  testkit::FakeSessionBus bus;
  Env env;
  explicit Double(const std::map<std::string, std::string>& settings = {}) {
    env.set("PATH", std::string(GSETTINGS_DOUBLE_DIR) + ":/usr/bin:/bin");
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.set("GSETTINGS_DOUBLE_LOG", dir / "calls");
    for (const char* k : {"GSETTINGS_DOUBLE_FAIL", "GSETTINGS_DOUBLE_STATUS", "GSETTINGS_DOUBLE_MESSAGE", "GSETTINGS_DOUBLE_STREAM"}) {
      env.set(k, std::nullopt);
    }
    for (const auto& [k, v] : settings) env.set(k, v);
  }
  std::string calls() const { return testkit::readFile(dir / "calls").value_or(""); }
};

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
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_FALSE(Available());
  EXPECT_TRUE(Set("127.0.0.1", 7688).error().is(ErrUnavailable));
  EXPECT_TRUE(Unset().error().is(ErrUnavailable));
  EXPECT_EQ(ErrUnavailable.text(), "gsettings not available");
  EXPECT_EQ(d.calls(), "");

  // Not executable: not found either.
  testkit::writeFile(empty / "gsettings", "#!/bin/sh\n", 0644);
  d.env.set("PATH", empty.path());
  EXPECT_FALSE(Available());
}

// An abstract unix socket listening as this user; closed at destruction.
struct AbstractListener {
  std::string name = "tavo-test-bus-" + std::to_string(::getpid());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  AbstractListener() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
  }
  ~AbstractListener() { ::close(fd); }
};

TEST(ProxyTest, OnlyWithASessionBusOfThisUser) {
  Double d;
  AbstractListener abstract;
  const std::string missing = d.dir / "no-bus";
  std::string escaped = d.bus.path();
  escaped.replace(escaped.rfind('/'), 1, "%2f");
  struct Case {
    std::optional<std::string> address;
    bool available;
  };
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
    if (!c.available) {
      EXPECT_TRUE(Set("127.0.0.1", 7688).error().is(ErrUnavailable));
      EXPECT_TRUE(Unset().error().is(ErrUnavailable));
    }
  }
  EXPECT_EQ(d.calls(), "") << "no bus, no gsettings call";
}

TEST(ProxyTest, FailureStopsAndReportsTheCommand) {
  struct Case {
    std::map<std::string, std::string> settings;
    int calls;
    std::string want;
  };
  const Case cases[] = {
      {{{"GSETTINGS_DOUBLE_FAIL", "3"}, {"GSETTINGS_DOUBLE_MESSAGE", "  No such schema “org.gnome.system.proxy.https”\n"}}, 3,
       "gsettings set org.gnome.system.proxy.https host: No such schema “org.gnome.system.proxy.https”"},
      {{{"GSETTINGS_DOUBLE_FAIL", "1"}, {"GSETTINGS_DOUBLE_MESSAGE", "on stdout"}, {"GSETTINGS_DOUBLE_STREAM", "out"}}, 1,
       "gsettings set org.gnome.system.proxy.http host: on stdout"},
      {{{"GSETTINGS_DOUBLE_FAIL", "9"}, {"GSETTINGS_DOUBLE_STATUS", "4"}}, 9,
       "gsettings set org.gnome.system.proxy mode: exit status 4"},
  };
  for (const auto& c : cases) {
    Double d(c.settings);
    auto r = Set("127.0.0.1", 7688);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    std::string want;
    for (std::size_t pos = 0, n = 0; n < static_cast<std::size_t>(c.calls); ++n) {
      const auto nl = kAllNine.find('\n', pos);
      want += kAllNine.substr(pos, nl + 1 - pos);
      pos = nl + 1;
    }
    EXPECT_EQ(d.calls(), want) << "later settings stay unchanged";
  }
}

TEST(ProxyTest, RunNamesAtMostThreeArguments) {
  Double d({{"GSETTINGS_DOUBLE_FAIL", "1"}, {"GSETTINGS_DOUBLE_MESSAGE", "bad"}});
  EXPECT_EQ(run({"list-keys"}).error().text(), "gsettings list-keys: bad");
  EXPECT_TRUE(run({"get", "a", "b", "c"})) << "only the first call fails";
}

}  // namespace
}  // namespace tavo::proxy
