// The fixture of the tests that start the core: a signed-in account on the HTTPS service
// double, the stand-in core and the gsettings double, and helpers to look at what a start
// leaves (pid files, the controller, the core's statistics).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "brand_config.h"
#include "private_net.h"
#include "service.h"
#include "service_fixture.h"
#include "testkit/testkit.h"

namespace tavo::e2e {

// The brand's ports (cmake/brand.cmake), as the client writes them, and as a number.
inline const std::string kMixedPort = brand::config::kMixedPortS;
inline const std::string kControllerPort = brand::config::kControllerPortS;
inline std::uint16_t portNumber(const std::string& port) {
  return static_cast<std::uint16_t>(std::stoi(port));
}

using testkit::runCli;
using testkit::RunOptions;
using testkit::RunResult;

constexpr const char* kProfile = R"(mixed-port: 7890
proxies:
  - {name: "HK 01", type: http, server: 127.0.0.1, port: 18081}
  - {name: "JP 01", type: http, server: 127.0.0.1, port: 18082, password: "001234"}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, "HK 01", "JP 01"]}
  - {name: Auto, type: url-test, proxies: ["HK 01", "JP 01"], url: "http://www.gstatic.com/generate_204", interval: 300}
rules:
  - DOMAIN-SUFFIX,example.org,DIRECT
  - MATCH,Proxy
)";

inline std::string sh(const std::string& exe, const std::string& arg) {
  const auto r = testkit::run({exe, arg});
  return r.out;
}

// One request to the controller on the brand's port of 127.0.0.1 with the secret: the status (0 when nothing
// answered) and the body.
struct ControllerReply {
  int status = 0;
  std::string body;
};

inline ControllerReply controllerCall(const std::string& method, const std::string& path,
                                      const std::string& secret, const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(portNumber(kControllerPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      secret + "\r\nConnection: close\r\n";
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  ControllerReply r;
  if (reply.starts_with("HTTP/1.1 ")) r.status = std::atoi(reply.c_str() + 9);
  if (const auto at = reply.find("\r\n\r\n"); at != std::string::npos) r.body = reply.substr(at + 4);
  return r;
}

// The process has ended: it is gone, or a zombie its new parent has not reaped yet.
inline bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = testkit::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class StartTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    svc_->addAccount({.email = "dana@example.com",
                      .password = "pw-correct-horse",
                      .authData = "auth-4f1d9c2b7e6a5d3c",
                      .subscribeToken = "subtok9f8e7d6c5b4a3921",
                      .download = 1024});
    svc_->setProfile(kProfile);
    svc_->setManifest(R"({"linux": {"version": "1.0.18"}})");
    const auto login =
        cli({"login", "--email", "dana@example.com", "--password-stdin"}, "pw-correct-horse\n");
    ASSERT_EQ(login.code, 0) << login.err;
  }

  void TearDown() override {
    // Whatever a failed test left running is stopped with the data directory.
    cli({"down"});
  }

  RunResult cli(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    RunOptions o = options();
    o.stdinText = std::move(input);
    auto r = runCli(args, o);
    outputs_ += r.out + r.err;
    return r;
  }

  // `daemon` in the background, with the data directory on its command line, where a later
  // invocation recognises it.
  std::unique_ptr<testkit::Background> daemon(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args{"--data-dir", data(), "daemon"};
    args.insert(args.end(), flags.begin(), flags.end());
    return testkit::startCli(args, options());
  }

  RunResult finish(testkit::Background& d) {
    auto r = d.wait();
    outputs_ += r.out + r.err;
    return r;
  }

  RunOptions options() {
    RunOptions o;
    o.env = serviceEnv();
    o.env["TAVO_UPDATE_URL"] = svc_->base() + "/manifest.json";
    o.env["TAVO_DATA_DIR"] = data();
    o.env["TAVO_CORE"] = STANDIN_CORE;
    o.env["GSETTINGS_DOUBLE_LOG"] = dir_ / "gsettings.log";
    o.env["PATH"] = std::string(GSETTINGS_DOUBLE_DIR) + ":" + std::getenv("PATH");
    // The desktop proxy is only set through a session bus of this user.
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus_ ? bus_->address() : "unix:path=" + (dir_ / "no-bus");
    for (const auto& [k, v] : coreEnv_) o.env[k] = v;
    return o;
  }

  std::string data() const { return dir_ / dataName_; }

  // This data directory's runtime file name: "runtime-" + the first 8 hexadecimal digits of
  // SHA-256 of its path + ".yaml" (one per data directory in the user's runtime directory).
  std::string runtimeName() const {
    const auto sum = testkit::run({"/usr/bin/sha256sum"}, {.stdinText = data()});
    return "runtime-" + sum.out.substr(0, 8) + ".yaml";
  }
  // The runtime file in shared memory.
  std::string runtimeFile() const {
    return "/dev/shm/tavo-" + std::to_string(::geteuid()) + "/" + runtimeName();
  }

  // The run settings as stored ("state.json"), or empty.
  std::string state() { return testkit::readFile(data() + "/state.json").value_or(""); }

  // Geodata in place, so that the warnings of a start are the ones under test.
  void placeGeoData() { testkit::writeFile(data() + "/geoip.metadb", "placeholder"); }

  // What the running core has selected in a group ("now"), as its controller reports it.
  std::string selected(const std::string& group) {
    const auto secret = testkit::readFile(data() + "/controller_secret");
    if (!secret) return {};
    const std::string body = controllerCall("GET", "/proxies/" + group, secret->substr(0, 32)).body;
    const auto at = body.find("\"now\":\"");
    if (at == std::string::npos) return body;
    const auto from = at + 7;
    return body.substr(from, body.find('"', from) - from);
  }

  // The rules the running core has in force (its GET /rules answer).
  std::string coreRules() {
    const auto secret = testkit::readFile(data() + "/controller_secret");
    return secret ? controllerCall("GET", "/rules", secret->substr(0, 32)).body : "";
  }

  // A PUT to the running core's controller; its status.
  int controllerPut(const std::string& path, const std::string& body) {
    const auto secret = testkit::readFile(data() + "/controller_secret");
    return secret ? controllerCall("PUT", path, secret->substr(0, 32), body).status : 0;
  }

  // The selections the stand-in core has been asked for (its statistics file).
  int selectRequests() {
    const auto stats = testkit::readFile(dir_ / "core-stats.json");
    if (!stats) return 0;
    const auto at = stats->find("\"selectRequests\":");
    return at == std::string::npos ? -1 : std::atoi(stats->c_str() + at + 17);
  }

  // No secret the double handed out, nor the controller secret, ever reaches the output.
  void expectNoSecrets() {
    for (const std::string secret : {"auth-4f1d9c2b7e6a5d3c", "subtok9f8e7d6c5b4a3921", "pw-correct-horse"}) {
      EXPECT_EQ(outputs_.find(secret), std::string::npos) << secret;
    }
    if (const auto s = testkit::readFile(data() + "/controller_secret")) {
      const std::string secret = s->substr(0, 32);
      if (!secret.empty()) {
        EXPECT_EQ(outputs_.find(secret), std::string::npos);
      }
    }
  }

  std::string dataName_ = "data";  // the data directory under dir_ (a fixture may pick another)
  std::string outputs_;
  std::map<std::string, std::string> coreEnv_;  // passed on to the core the client starts
  std::unique_ptr<testkit::FakeSessionBus> bus_ =
      std::make_unique<testkit::FakeSessionBus>();  // null: no bus
};

// A TCP listener on a free loopback port that never accepts; closed at destruction.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
};

inline pid_t pidIn(const std::string& path) {
  const auto text = testkit::readFile(path);
  return text ? std::atoi(text->c_str()) : 0;
}

}  // namespace tavo::e2e
