// Several commands on one data directory at once, with the stand-in core running: no change a
// command acknowledged is lost to another command, no stored file is torn, one core runs. And
// the processes around a core that are not it: a program that merely names the data
// directory, a pid the kernel has given to another process, a start killed halfway.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "platform/json/json.h"
#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using testkit::RunResult;

class ConcurrencyTest : public StartTest {
 protected:
  // The live stand-in cores of this data directory, as pgrep finds them (zombies not counted).
  std::vector<pid_t> coresOf(const std::string& dataDir) {
    const auto r =
        testkit::run({"/usr/bin/pgrep", "-f", "^" + std::string(STANDIN_CORE) + " -d " + dataDir + " -f "});
    std::vector<pid_t> out;
    for (std::size_t at = 0; at < r.out.size();) {
      const auto nl = r.out.find('\n', at);
      const pid_t pid = std::atoi(r.out.substr(at, nl - at).c_str());
      if (pid > 0 && !ended(pid)) out.push_back(pid);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }

  // One command of the data directory started in the background.
  std::unique_ptr<testkit::Background> start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data()});
    return testkit::startCli(args, options());
  }

  // The stored record parses as JSON (a torn write would not).
  json::Value stored(const std::string& name) {
    const auto text = testkit::readFile(data() + "/" + name);
    EXPECT_TRUE(text.has_value()) << name;
    auto v = json::parse(text.value_or(""));
    EXPECT_TRUE(v.has_value()) << name << ": " << text.value_or("");
    return v ? *v : json::Value::object();
  }

  // The mode as the running core reports it.
  std::string liveMode() {
    const auto secret = testkit::readFile(data() + "/controller_secret").value_or("");
    const std::string body = controllerCall("GET", "/configs", secret.substr(0, 32)).body;
    const auto at = body.find("\"mode\":\"");
    return at == std::string::npos ? body : body.substr(at + 8, body.find('"', at + 8) - at - 8);
  }
};

// A program left running that is not a core: killed and reaped at the end of the test.
struct Decoy {
  pid_t pid = -1;
  explicit Decoy(const std::vector<std::string>& argv) {
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    // Until it has become the program, its command line is the test's.
    for (int i = 0; i < 500; ++i) {
      const std::string cl = testkit::readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      if (cl.starts_with(argv.front())) break;
      ::usleep(2000);
    }
  }
  ~Decoy() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool alive() const { return !ended(pid); }
  // Field 22 of /proc/PID/stat.
  std::string startTime() const {
    const std::string stat = testkit::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::vector<std::string> f;
    std::string word;
    for (char c : stat.substr(stat.rfind(')') + 2)) {
      if (c == ' ') {
        f.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return f.size() > 19 ? f[19] : "";
  }
  Decoy(const Decoy&) = delete;
  Decoy& operator=(const Decoy&) = delete;
};

TEST_F(ConcurrencyTest, EveryAcknowledgedChangeIsKept) {
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const pid_t core = pidIn(data() + "/mihomo.pid");
  ASSERT_EQ(coresOf(data()), std::vector<pid_t>{core});

  // Rounds of commands started together, as several shells would: every kind of change of
  // the stored settings beside one another and beside commands that only read.
  const std::string yaml = "type: http\nserver: 127.0.0.1\nport: 18090\n";
  std::set<std::string> rulesAdded, landingAdded;
  int acknowledged = 0;
  testkit::writeFile(dir_ / "landing.yaml", yaml);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<std::string, std::unique_ptr<testkit::Background>>> cmds;
    for (int i = 0; i < 3; ++i) {
      const std::string payload = fmt::format("r{}-{}.example", round, i);
      cmds.emplace_back("rule " + payload, start({"rule", "add", "--type", "DOMAIN", "--payload", payload,
                                                  "--target", "DIRECT"}));
    }
    for (int i = 0; i < 2; ++i) {
      const std::string name = fmt::format("Home {}-{}", round, i);
      cmds.emplace_back("landing " + name,
                        start({"landing", "add", "--name", name, "--yaml-file", dir_ / "landing.yaml"}));
    }
    cmds.emplace_back("mode", start({"mode", round == 2 ? "global" : "direct"}));
    cmds.emplace_back("node", start({"node", round == 2 ? "JP 01" : "HK 01"}));
    cmds.emplace_back("tags", start({"tags", round % 2 == 0 ? "on" : "off"}));
    cmds.emplace_back("status", start({"status", "--json"}));
    cmds.emplace_back("list", start({"rule", "list", "--json"}));
    for (auto& [what, bg] : cmds) {
      const RunResult r = finish(*bg);
      if (what.starts_with("status") || what.starts_with("list")) {
        EXPECT_EQ(r.code, 0) << what << ": " << r.err;
        EXPECT_TRUE(json::parse(r.out).has_value()) << what << ": " << r.out;
        continue;
      }
      // Every change must be acknowledged: none has a reason to fail here.
      EXPECT_EQ(r.code, 0) << what << ": " << r.err;
      if (r.code != 0) continue;
      ++acknowledged;
      if (what.starts_with("rule ")) rulesAdded.insert(what.substr(5));
      if (what.starts_with("landing ")) landingAdded.insert(what.substr(8));
    }
  }
  EXPECT_EQ(acknowledged, 3 * 8);

  // Every acknowledged rule and landing node is stored, and the last round's settings.
  std::set<std::string> rulesStored;
  const json::Value rules = stored("custom_rules.json");
  for (const auto& r : rules.items) rulesStored.insert(r.find("payload")->text);
  EXPECT_EQ(rulesStored, rulesAdded);
  const RunResult landing = cli({"landing", "list", "--json"});
  ASSERT_EQ(landing.code, 0) << landing.err;
  std::set<std::string> landingStored;
  const auto listed = json::parse(landing.out);
  ASSERT_TRUE(listed && listed->find("landing")) << landing.out;
  for (const auto& l : listed->find("landing")->items) landingStored.insert(l.find("name")->text);
  EXPECT_EQ(landingStored, landingAdded);
  const json::Value state = stored("state.json");
  EXPECT_EQ(state.find("mode")->text, "global");
  EXPECT_EQ(state.find("node")->text, "JP 01");
  EXPECT_TRUE(state.find("tags")->flag);

  // The one core still runs, has the last mode and every rule.
  EXPECT_EQ(coresOf(data()), std::vector<pid_t>{core});
  EXPECT_EQ(liveMode(), "global");
  const std::string runtime = testkit::readFile(runtimeFile()).value_or("");
  for (const auto& p : rulesAdded) EXPECT_NE(runtime.find("DOMAIN," + p + ",DIRECT"), std::string::npos) << p;
  // Nothing but our own files is left in the data directory (no temporaries).
  EXPECT_EQ(testkit::run({"/bin/sh", "-c", "ls -A " + data() + " | grep -c '\\.tmp$' || true"}).out, "0\n");
  expectNoSecrets();
}

TEST_F(ConcurrencyTest, CommandsThatOnlyReadWriteNothing) {
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  ::unlink((data() + "/run.lock").c_str());
  // Every entry with its size and time of change, but the core's log, which it writes itself.
  const auto listing = [&] {
    return testkit::run({"/bin/sh", "-c", "ls -A --full-time " + data() + " | grep -v ' mihomo.log$'"}).out;
  };
  const std::string before = listing();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"status", "--json"},
                                             {"mode"},
                                             {"node"},
                                             {"node", "list", "--json"},
                                             {"tags"},
                                             {"rule", "list"},
                                             {"landing", "list", "--json"},
                                             {"group", "list"}}) {
    const RunResult r = cli(args);
    EXPECT_EQ(r.code, 0) << args.front() << ": " << r.err;
  }
  EXPECT_EQ(listing(), before) << "no lock file, no changed file";
}

TEST_F(ConcurrencyTest, DecoysAreNeverSignalled) {
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const std::string runtime = runtimeFile();

  // Programs whose command lines name the data directory (and "mihomo", and even the core's
  // arguments), one of them recorded in each pid file in turn: in the old format, and with
  // a start time that is not theirs (a pid the kernel handed on).
  Decoy tail({"tail", "-f", data() + "/mihomo.log"});
  // (The shells loop, so that they stay themselves rather than become the sleep.)
  const std::string loop = "while :; do sleep 0.2; done";
  Decoy lookalike({"/bin/sh", "-c", loop, STANDIN_CORE, "-d", data(), "-f", runtime});
  Decoy daemonish({"/bin/sh", "-c", loop, "tavo-cli", "--data-dir", data(), "daemon"});
  ASSERT_TRUE(tail.alive() && lookalike.alive() && daemonish.alive());
  const std::vector<std::string> records = {
      std::to_string(tail.pid) + "\n",
      std::to_string(lookalike.pid) + "\n",
      fmt::format("{}\nstart={}\n", lookalike.pid, std::stoull(lookalike.startTime()) + 1),
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record);
    // The real core now runs without a record: `status` reports it, `down` stops it.
    const pid_t core = pidIn(data() + "/mihomo.pid");
    testkit::writeFile(data() + "/mihomo.pid", record);
    testkit::writeFile(data() + "/daemon.pid", std::to_string(daemonish.pid) + "\n");
    const RunResult status = cli({"status"});
    EXPECT_TRUE(status.out.starts_with("Running:   yes\n")) << status.out;
    EXPECT_NE(status.err.find("runs without a pid file (pid " + std::to_string(core) + ")"),
              std::string::npos)
        << status.err;
    const RunResult down = cli({"down"});
    EXPECT_EQ(down.out, "Tavo is down\n") << down.err;
    EXPECT_TRUE(coresOf(data()).empty());
    EXPECT_TRUE(tail.alive() && lookalike.alive() && daemonish.alive());
    // The same record in front of a start and a sign-out.
    testkit::writeFile(data() + "/mihomo.pid", record);
    ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
    EXPECT_TRUE(tail.alive() && lookalike.alive() && daemonish.alive());
    testkit::writeFile(data() + "/mihomo.pid", record);
    testkit::writeFile(data() + "/daemon.pid", std::to_string(daemonish.pid) + "\n");
    const RunResult logout = cli({"logout"});
    EXPECT_EQ(logout.out, "Core stopped\nLogged out\n") << logout.err;
    EXPECT_TRUE(coresOf(data()).empty());
    EXPECT_TRUE(tail.alive() && lookalike.alive() && daemonish.alive());
    ASSERT_EQ(cli({"login", "--email", "dana@example.com", "--password-stdin"}, "pw-correct-horse\n").code,
              0);
    ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  }
}

TEST_F(ConcurrencyTest, AStartKilledHalfwayLeavesNoCoreThatDownCannotStop) {
  placeGeoData();
  // The moments to kill the starting client: as soon as it has a child (the core forked, not
  // yet started), as soon as the pid file is there (the child waits for the go-ahead or has
  // just had it), and once the child runs the core.
  enum class At { Child, PidFile, Core };
  for (const At at : {At::Child, At::PidFile, At::PidFile, At::Core}) {
    const std::string what = at == At::Child ? "child" : at == At::PidFile ? "pid file" : "core";
    auto up = start({"up", "--no-proxy"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool hit = false;
    while (!hit && std::chrono::steady_clock::now() < deadline && up->running()) {
      const std::string children =
          testkit::readFile(fmt::format("/proc/{}/task/{}/children", up->pid(), up->pid())).value_or("");
      switch (at) {
        case At::Child:
          hit = !children.empty();
          break;
        case At::PidFile:
          hit = testkit::readFile(data() + "/mihomo.pid").has_value();
          break;
        case At::Core:
          hit = !coresOf(data()).empty();
          break;
      }
      if (!hit) std::this_thread::yield();
    }
    up->signal(SIGKILL);
    finish(*up);
    EXPECT_TRUE(hit) << what;
    // Whatever the kill left, one `down` stops it, and the next start works.
    const RunResult down = cli({"down"});
    EXPECT_EQ(down.code, 0) << what << ": " << down.err;
    for (int i = 0; i < 100 && !coresOf(data()).empty(); ++i) ::usleep(20000);
    EXPECT_TRUE(coresOf(data()).empty()) << what << ": " << down.out << down.err;
    const RunResult again = cli({"up", "--no-proxy"});
    EXPECT_EQ(again.code, 0) << what << ": " << again.err;
    EXPECT_EQ(coresOf(data()).size(), 1u) << what;
    ASSERT_EQ(cli({"down"}).code, 0);
  }
}

}  // namespace
}  // namespace tavo
