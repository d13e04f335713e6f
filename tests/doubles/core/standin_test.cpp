// The stand-in core checked against what the real core answers (auth, selection, delay,
// reload, connections, start-up and signals), driven through the product's own controller
// client and core supervisor where they apply, and through its mixed port to a local origin.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/core/core.h"
#include "internal/ctl/ctl.h"
#include "platform/httpplain/httpplain.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using tavo::core::Clock;
using tavo::json::Value;
using tavo::testkit::readFile;
using tavo::testkit::TempDir;
using tavo::testkit::writeFile;

// Replaces every "{key}" in the template.
std::string fill(std::string t, const std::map<std::string, std::string>& vars) {
  // Variables are substituted in key order, and the search restarts at the front of the text after
  // each hit. A value must therefore not contain its own placeholder, or the loop would never end.
  // Placeholders without a variable stay as they are, and tests rely on that: a template can be
  // filled once with a hop's port and again by StandIn with {mixed} and {ctl}.
  for (const auto& [k, v] : vars) {
    // The two extra characters in the replaced length are the braces: for the key "ctl" the five
    // characters of "{ctl}" go. Ordinary YAML flow mappings such as {name: ...} are untouched,
    // because the whole key and its closing brace must match.
    for (auto p = t.find("{" + k + "}"); p != std::string::npos; p = t.find("{" + k + "}"))
      t.replace(p, k.size() + 2, v);
  }
  return t;
}

// A status of 0 means that no HTTP answer arrived; the body then holds the transport error's text,
// so a failed status comparison can still show the cause.
struct Answer {
  int status = 0;
  std::string body;
};

// A stand-in core started the way the product starts the real one, in a data directory of its own.
class StandIn {
 public:
  // `config` may use {mixed} and {ctl}; env holds test-only switches for this process.
  explicit StandIn(const std::string& config, const std::map<std::string, std::string>& env = {},
                   bool waitReady = true)
      : mixed(tavo::testkit::closedPort()), ctlPort(tavo::testkit::closedPort()) {
    // The configuration must be on disk before Start is given its path. Both ports were picked in
    // the initialiser list, so the values written here are the ones that client() and call() use
    // later.
    writeFile(dir / "config.yaml",
              fill(config, {{"mixed", std::to_string(mixed)}, {"ctl", std::to_string(ctlPort)}}));
    // The switches are put into the test process's own environment so that the core started on the
    // next line inherits them.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    auto p = tavo::core::Start(STANDIN_CORE, dir.path(), dir / "config.yaml", dir / "mihomo.log", true);
    // The switches are removed before the start result is looked at, so a failed start leaves none
    // behind for the next core. Two cores in one test can thus run with different switches.
    for (const auto& [k, v] : env) ::unsetenv(k.c_str());
    // A constructor cannot use the ASSERT macros, which return from a void function, so problems
    // are thrown and googletest reports the exception as a failure of the test.
    if (!p) throw std::runtime_error(p.error().text());
    proc = *p;
    // Tests that expect the core to exit early pass waitReady as false and do their own waiting.
    // Otherwise the constructor returns only when the controller is healthy for this very pid and
    // secret. Handing over Done() lets the wait end as soon as the process exits instead of using
    // up the 30 seconds. The mixed port may still be closed at this point.
    if (waitReady) {
      auto ok = tavo::core::waitHealthyOn(tavo::core::ProcFS::system(), ctlPort, Clock::now() + 30s,
                                          proc.Pid(), "s3cret", &proc.Done());
      // The core's log is added to the exception because the process output goes there and the
      // directory belongs to this object, so the text would be hard to get at afterwards.
      if (!ok) throw std::runtime_error("stand-in not ready: " + ok.error().text() + "\n" + log());
    }
  }
  // Some tests have already called Stop() themselves, so this can be the second call on the same
  // process. The result is dropped because a destructor has nobody to report it to.
  ~StandIn() { (void)proc.Stop(); }

  // Builds a new client on each call and points it at this core's controller port. Passing another
  // secret is how the tests provoke a refusal through the client's own error handling.
  tavo::ctl::Client client(const std::string& secret = "s3cret") const {
    auto c = tavo::ctl::New(secret);
    c.hc.port = ctlPort;
    return c;
  }
  // Sends one raw request, for checks on exact statuses and bytes that the client would hide. The
  // target must already be percent-encoded, as in /proxies/HK%2001. An empty auth sends no
  // Authorization header at all, which differs from sending a wrong one, and a missing body
  // differs from an empty one.
  Answer call(const std::string& method, const std::string& target,
              const std::optional<std::string>& body = {}, const std::string& auth = "Bearer s3cret") const {
    tavo::httpplain::Request req;
    req.method = method;
    req.port = ctlPort;
    req.target = target;
    if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
    req.body = body;
    // The limit has to stay above the longest time a test makes the core hold an answer, which is
    // 1500 ms for the reload and geodata switches.
    req.deadline = Clock::now() + 20s;
    auto r = tavo::httpplain::send(req);
    if (!r) return {0, r.error().text()};
    return {r->status, r->body};
  }
  // Reads the whole file afresh each time, so a caller can poll it for a line. A log that cannot
  // be read counts as empty, which makes a search fail quietly and a polling loop go on.
  std::string log() const { return readFile(dir / "mihomo.log").value_or(""); }

  // Declared before the process so that it is destroyed after it; the destructor body has stopped
  // the core by the time the directory object goes away.
  TempDir dir;
  int mixed, ctlPort;
  tavo::core::Process proc;
};

// The common configuration. Its nodes point at a local port where the tests expect no proxy to
// answer, so traffic sent through Proxy fails while MATCH traffic goes direct. Other tests build
// on the layout: one cuts the text at "proxy-groups:", so the nodes must come before it, and
// others append top-level sections, so it must end with a newline.
const std::string kBase = R"(mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
secret: s3cret
mode: rule
proxies:
  - {name: "HK 01", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: x}
  - {name: "JP 02", type: vmess, server: 127.0.0.1, port: 9, uuid: x, alterId: 0, cipher: auto}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, "HK 01", "JP 02", DIRECT]}
  - {name: Auto, type: url-test, proxies: ["HK 01", "JP 02"]}
  - {name: LB, type: load-balance, proxies: ["HK 01", "JP 02"]}
rules:
  - DOMAIN-SUFFIX,example.com,Proxy
  - MATCH,DIRECT
)";

// Text that is not JSON becomes a default Value instead of an error. Where an answer may lack a
// key, the tests check the pointer from find() before using it; elsewhere they dereference it at
// once and so depend on the key being there.
Value parse(const std::string& body) {
  auto v = tavo::json::parse(body);
  return v ? *v : Value();
}

// ---- the controller --------------------------------------------------------------------------

TEST(StandInControllerTest, Authentication) {
  StandIn core(kBase);
  struct Case {
    std::string target, auth;
    int status;
  };
  // The header must match exactly: a lower-case scheme, two spaces, no space and a wrong secret
  // are all 401. The last three rows fix the order of the checks: an existing route asks for the
  // secret before it looks up the proxy, while an unknown route is 404 even without one.
  const Case cases[] = {
      {"/version", "", 401},
      {"/version", "bearer s3cret", 401},
      {"/version", "Bearer wrong", 401},
      {"/version", "Bearer  s3cret", 401},
      {"/version", "Bearers3cret", 401},
      {"/version", "Bearer s3cret", 200},
      {"/", "Bearer s3cret", 200},
      {"/proxies/Nope", "Bearer wrong", 401},  // authentication before the lookup
      {"/nonexistent", "", 404},               // outside every route: no authentication
      {"/version?token=s3cret", "", 401},      // a token counts on WebSocket upgrades only
  };
  for (const auto& c : cases) {
    const Answer a = core.call("GET", c.target, {}, c.auth);
    EXPECT_EQ(a.status, c.status) << c.target << " with " << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(a.body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
  EXPECT_EQ(core.call("GET", "/version").body, "{\"meta\":true,\"version\":\"v1.19.2\"}\n");
  EXPECT_EQ(core.call("GET", "/nonexistent").body, "404 page not found\n");
  // The client joins the status and the "message" field of the answer into one error text, which
  // is compared here in full.
  EXPECT_EQ(core.client("wrong").Mode(Clock::now() + 5s).error().text(), "controller HTTP 401: Unauthorized");
}

TEST(StandInControllerTest, ProxiesShapeAndGlobal) {
  StandIn core(kBase);
  auto all = core.client().Proxies(Clock::now() + 5s);
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> names;
  // The expected list is in sorted order, so this relies on the client's result iterating by name.
  // It has eleven entries: five from kBase, plus COMPATIBLE, DIRECT, GLOBAL, PASS, REJECT and
  // REJECT-DROP, which the configuration does not define.
  for (const auto& [n, _] : *all) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Auto", "COMPATIBLE", "DIRECT", "GLOBAL", "HK 01", "JP 02", "LB",
                                             "PASS", "Proxy", "REJECT", "REJECT-DROP"}));
  const auto& global = all->at("GLOBAL");
  EXPECT_EQ(global.Type, "Selector");
  EXPECT_EQ(global.Now, "DIRECT");
  // The order counts: DIRECT and REJECT, then the nodes, then the groups, each in the order of the
  // file and not sorted. COMPATIBLE, PASS and REJECT-DROP are listed as proxies but are not
  // members of GLOBAL. Its first member, DIRECT, is also its initial selection.
  EXPECT_EQ(global.All,
            (std::vector<std::string>{"DIRECT", "REJECT", "HK 01", "JP 02", "Proxy", "Auto", "LB"}));
  EXPECT_EQ(all->at("HK 01").Type, "Shadowsocks");
  EXPECT_EQ(all->at("JP 02").Type, "Vmess");
  EXPECT_EQ(all->at("Auto").Type, "URLTest");
  EXPECT_EQ(all->at("LB").Type, "LoadBalance");
  EXPECT_EQ(all->at("REJECT-DROP").Type, "RejectDrop");
  EXPECT_EQ(all->at("Proxy").Now, "Auto") << "a selector starts at its first member";

  // The raw entry: members in sorted order; groups without "id", nodes with one; LoadBalance
  // without "now".
  const Value proxies = *parse(core.call("GET", "/proxies").body).find("proxies");
  std::vector<std::string> keys;
  for (const auto& [k, _] : proxies.find("Auto")->members) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "alive",   "all",     "dialer-proxy", "expectedStatus", "extra", "fixed", "hidden",
                "history", "icon",    "interface",    "mptcp",          "name",  "now",   "routing-mark",
                "smux",    "testUrl", "tfo",          "type",           "udp",   "uot",   "xudp"}));
  EXPECT_NE(proxies.find("HK 01")->find("id"), nullptr);
  EXPECT_TRUE(proxies.find("HK 01")->find("history")->isArray());
  // The key has to be absent, not empty: a load-balance group has no single current member to
  // name.
  EXPECT_EQ(proxies.find("LB")->find("now"), nullptr);

  const Answer one = core.call("GET", "/proxies/HK%2001");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(parse(one.body).find("name")->text, "HK 01");
  const Answer missing = core.call("GET", "/proxies/Nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"message\":\"Resource not found\"}\n");
}

TEST(StandInControllerTest, Selection) {
  // Both members answer the start's health check: a url-test pin holds only on a live member.
  StandIn core(kBase, {{"STANDIN_DELAYS", "HK 01=50;JP 02=80"}});
  struct Case {
    std::string group, body;
    int status;
    std::string message;
  };
  // The rows run in order against one core and their effects add up. Proxy moves to JP 02 in the
  // first row, and the refused requests that follow must leave it there, as the check after the
  // loop shows. LB exists but is not a member of Proxy, hence "proxy not exist" and not a 404. HK
  // 01 is a node, so it cannot take a selection even of itself.
  const Case cases[] = {
      {"Proxy", R"({"name":"JP 02"})", 204, ""},
      {"Proxy", R"({"name":"LB"})", 400, "Selector update error: proxy not exist"},
      {"Proxy", R"({})", 400, "Selector update error: proxy not exist"},
      {"LB", R"({"name":"HK 01"})", 400, "Must be a Selector"},
      {"HK%2001", R"({"name":"HK 01"})", 400, "Must be a Selector"},
      {"Nope", R"({"name":"HK 01"})", 404, "Resource not found"},
      {"Proxy", "not json", 400, "Body invalid"},
      {"GLOBAL", R"({"name":"HK 01"})", 204, ""},
      {"Auto", R"({"name":"JP 02"})", 204, ""},
  };
  for (const auto& c : cases) {
    const Answer a = core.call("PUT", "/proxies/" + c.group, c.body);
    EXPECT_EQ(a.status, c.status) << c.group << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(parse(a.body).find("message")->text, c.message);
    }
    // A successful selection answers 204, which by HTTP's rules carries no body.
    if (c.status == 204) {
      EXPECT_EQ(a.body, "");
    }
  }
  // Read only after every row has run, so it shows the last accepted choice for each group and
  // proves that the refused ones changed nothing.
  auto all = core.client().Proxies(Clock::now() + 5s);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("Proxy").Now, "JP 02");
  EXPECT_EQ(all->at("GLOBAL").Now, "HK 01");
  EXPECT_EQ(all->at("Auto").Now, "JP 02");
  EXPECT_EQ(parse(core.call("GET", "/proxies/Auto").body).find("fixed")->text, "JP 02")
      << "a url-test group shows its pin";
  // Deleting removes the pin of a url-test group, and "fixed" becomes an empty string while the
  // key stays. A select group has no pin to give up, so the same request on Proxy is refused with
  // 400.
  EXPECT_EQ(core.call("DELETE", "/proxies/Auto").status, 204);
  EXPECT_EQ(parse(core.call("GET", "/proxies/Auto").body).find("fixed")->text, "");
  EXPECT_EQ(core.call("DELETE", "/proxies/Proxy").status, 400);
  // The product's client sees the same through its own calls.
  EXPECT_TRUE(core.client().Select(Clock::now() + 5s, "Proxy", "HK 01"));
  EXPECT_EQ(core.client().Select(Clock::now() + 5s, "Nope", "HK 01").error().text(),
            "controller HTTP 404: Resource not found");
}

TEST(StandInControllerTest, Mode) {
  StandIn core(kBase);
  const auto c = core.client();
  EXPECT_EQ(c.Mode(Clock::now() + 5s).value_or(""), "rule");
  // The mode is accepted in any case but reported in lower case, so "GLOBAL" comes back as
  // "global".
  EXPECT_TRUE(c.SetMode(Clock::now() + 5s, "GLOBAL"));
  EXPECT_EQ(c.Mode(Clock::now() + 5s).value_or(""), "global");
  // Three bodies that must not change the mode: an unknown mode and an empty body are errors,
  // while an empty object is a valid request that changes nothing. The mode read at the end is
  // therefore still the "global" set above.
  EXPECT_EQ(core.call("PATCH", "/configs", R"({"mode":"script"})").status, 400);
  EXPECT_EQ(core.call("PATCH", "/configs", "").status, 400);
  EXPECT_EQ(core.call("PATCH", "/configs", "{}").status, 204);
  const Value cfg = parse(core.call("GET", "/configs").body);
  EXPECT_EQ(cfg.find("mixed-port")->text, std::to_string(core.mixed));
  // Looks at the position and not just the presence: "port" has to be the first key of the
  // /configs answer.
  EXPECT_EQ(cfg.members.front().first, "port");
  EXPECT_EQ(cfg.find("mode")->text, "global");
}

// ---- delay ---------------------------------------------------------------------------------

// A local origin: /hello answers "hi" after a few milliseconds (a test measured as 0 ms is a
// failure, as in the real core); /slow never answers before the test ends.
class Origin {
 public:
  Origin() {
    // Sixteen workers are enough for the twelve delay requests that one test has in flight
    // together, and a /slow request can block one worker without stalling /hello. The server takes
    // ownership of the pool returned here.
    srv_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3ms);
      res.set_content("hi", "text/plain");
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // The worker sleeps until the destructor sets stop_. The predicate guards against spurious
      // wake-ups and against a stop that was signalled before the wait began.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stop_; });
      res.set_content("late", "text/plain");
    });
    // Binding comes before the thread starts, so the port chosen by the system is known here. The
    // constructor then waits until the server runs, so a test can use the port straight away and
    // the destructor does not stop a server that has yet to start.
    port = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  // The order matters. Blocked /slow handlers must be released first, because the listening thread
  // finishes only when its workers have, and join() would otherwise wait forever. Setting stop_
  // under the mutex keeps a handler from missing the notification between its check and its sleep.
  ~Origin() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  int port = 0;

 private:
  httplib::Server srv_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; it goes from false to true once, in the destructor.
  bool stop_ = false;
};

TEST(StandInDelayTest, Outcomes) {
  Origin origin;
  StandIn core(kBase);
  // The test URL is put unescaped at the end of the query. That works because it contains no "&"
  // or "#" that would cut it short.
  const std::string ok = "http://127.0.0.1:" + std::to_string(origin.port) + "/hello";
  const std::string slow = "http://127.0.0.1:" + std::to_string(origin.port) + "/slow";
  struct Case {
    std::string target;
    int status;
    std::string body;  // a message, or "" for a delay
  };
  // The timeout must fit a signed 16-bit number: 32768 is one above the maximum of 32767 and is a
  // bad request, just like a missing or non-numeric value. Zero is a valid number and simply runs
  // out at once, hence 504. The last row shows that the proxy is looked up before the timeout is
  // read, so the unknown name wins with 404.
  const Case cases[] = {
      {"/proxies/DIRECT/delay?timeout=2000&url=" + ok, 200, ""},
      {"/proxies/Proxy/delay?timeout=2000&url=" + ok, 503,
       "An error occurred in the delay test"},  // via ss: unreachable
      {"/proxies/DIRECT/delay?timeout=300&url=" + slow, 504, "Timeout"},
      {"/proxies/REJECT/delay?timeout=2000&url=" + ok, 503, "An error occurred in the delay test"},
      {"/proxies/DIRECT/delay?timeout=2000&url=ftp://x/", 503, "An error occurred in the delay test"},
      {"/proxies/DIRECT/delay?timeout=0&url=" + ok, 504, "Timeout"},
      {"/proxies/DIRECT/delay?url=" + ok, 400, "Body invalid"},
      {"/proxies/DIRECT/delay?timeout=abc&url=" + ok, 400, "Body invalid"},
      {"/proxies/DIRECT/delay?timeout=32768&url=" + ok, 400, "Body invalid"},
      {"/proxies/Nope/delay?timeout=abc&url=" + ok, 404, "Resource not found"},
  };
  for (const auto& c : cases) {
    const Answer a = core.call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    const Value v = parse(a.body);
    if (c.body.empty()) {
      ASSERT_NE(v.find("delay"), nullptr) << a.body;
      // A successful test must report more than 0 ms, which is why the origin waits a few
      // milliseconds before it answers.
      EXPECT_GT(std::stoi(v.find("delay")->text), 0);
    } else {
      // Falls back to the raw body when there is no "message" key, so a mismatch shows what was
      // really answered.
      EXPECT_EQ(v.find("message") ? v.find("message")->text : a.body, c.body) << c.target;
    }
  }
  // Each test is recorded on the object it named: one success and three failures for DIRECT
  // (timeout, bad scheme and the zero timeout); bad requests record nothing.
  const Value direct = parse(core.call("GET", "/proxies/DIRECT").body);
  // In order the entries are the success, the 300 ms timeout, the ftp URL and the zero timeout.
  // The REJECT and Proxy rows count for those names, and the three bad requests add nothing, which
  // leaves four.
  ASSERT_EQ(direct.find("history")->items.size(), 4u);
  // A failed test is recorded as a delay of 0, and the last one tried is at the back. Because that
  // one failed, DIRECT is no longer alive, although an earlier test succeeded.
  EXPECT_EQ(direct.find("history")->items.back().find("delay")->text, "0");
  EXPECT_EQ(direct.find("alive")->flag, false);
  // Results are also kept per tested URL, with the URL itself as the key under "extra".
  EXPECT_NE(direct.find("extra")->find(ok), nullptr);
}

TEST(StandInDelayTest, NodesDelayRunsTwelveAtOnceAndSkipsTheBuiltins) {
  Origin origin;
  // Keeps the ports, secret, mode and nodes of kBase and drops its groups and rules. The cut falls
  // right after the proxies list, so the generated nodes below continue that list and need the
  // same two-space indentation.
  std::string config = kBase.substr(0, kBase.find("proxy-groups:"));
  std::vector<std::string> names = {"DIRECT", "REJECT"};
  for (int i = 0; i < 30; ++i) {
    config += "  - {name: n" + std::to_string(i) + ", type: direct}\n";
    names.push_back("n" + std::to_string(i));
  }
  config += "rules:\n  - MATCH,DIRECT\n";
  TempDir stats;
  // Holding each delay request for 300 ms makes them overlap, so the highest number in flight
  // becomes visible. Thirty requests, twelve at a time, take about three rounds (12 + 12 + 6), or
  // roughly a second, far below the limits given to NodesDelay. The statistics go to a directory
  // of their own, created before the core.
  StandIn core(config, {{"STANDIN_DELAY_HOLD_MS", "300"}, {"STANDIN_STATS", stats / "stats.json"}});
  const auto got = core.client().NodesDelay(
      Clock::now() + 60s, names, "http://127.0.0.1:" + std::to_string(origin.port) + "/hello", 5000);
  // The 32 names passed in include DIRECT and REJECT, so the 30 results are the generated nodes.
  EXPECT_EQ(got.size(), 30u);
  EXPECT_FALSE(got.contains("DIRECT"));
  // Read while the core is still running, so the counters must already be in the file by the time
  // the last delay answer has arrived.
  const Value s = parse(readFile(stats / "stats.json").value_or(""));
  ASSERT_TRUE(s.isObject());
  EXPECT_EQ(s.find("delayRequests")->text, "30") << "DIRECT and REJECT are never probed";
  EXPECT_EQ(s.find("maxDelayInFlight")->text, "12");
}

// ---- reading the configuration -------------------------------------------------------------

std::string payloadBody(const std::string& yaml) {
  // Wraps YAML in the {"payload": ...} object that PUT /configs expects. Marshalling takes care of
  // escaping the line breaks and quotes, which the YAML texts here are full of.
  Value body = Value::object();
  body.add("payload", Value::string(yaml));
  return tavo::json::marshal(body);
}

// What the real core (yaml.v3, then its own checks) refuses and accepts, through a reload.
TEST(StandInConfigTest, RefusesWhatTheCoreRefuses) {
  StandIn core(kBase);
  struct Case {
    std::string name, yaml;
    int status;
    std::string message;  // the whole message, or its start when it ends in "…"
  };
  // Each row is a complete configuration, and an accepted one really replaces the previous one. In
  // the second row the stray mark becomes part of the key, so "proxies" is never seen as such: the
  // unknown key is ignored and the rule then fails to find A. The flow-mapping row must stay
  // first, because the start-up checks below reuse cases[0].
  const Case cases[] = {
      {"flow mapping with ?",
       "proxies:\n  - {name: A, type: vmess, server: a, port: 1, ws-opts: {path: /?ed=2048}}\n", 400,
       "yaml: line 1: did not find expected ',' or '}'"},
      {"byte-order mark mid-stream: a key named \\ufeffproxies",
       "mixed-port: 1\n\xEF\xBB\xBFproxies:\n  - {name: A, type: direct}\nrules:\n  - MATCH,A\n", 400,
       "rules[0] [MATCH,A] error: proxy [A] not found"},
      {"byte-order mark at the start",
       "\xEF\xBB\xBFproxies:\n  - {name: A, type: direct}\nrules:\n  - MATCH,A\n", 204, ""},
      {"text for a number", "mixed-port: abc\n", 400,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int"},
      {"duplicate key", "mode: rule\nmode: global\n", 400,
       "yaml: unmarshal errors:\n  line 2: mapping key \"mode\" already defined at line 1"},
      {"tab indentation", "proxies:\n\t- {name: A}\n", 400,
       "yaml: line 2: found character that cannot start any token"},
      {"rules as a mapping", "rules: {a: b}\n", 400,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into []string"},
      {"unknown top-level keys", "no-such-key: [1, 2]\nmixed-port: 0\n", 204, ""},
      {"proxy type unknown", "proxies:\n  - {name: A, type: warp}\n", 400,
       "proxy 0: unsupport proxy type: warp"},
      {"group type unknown", "proxy-groups:\n  - {name: G, type: smart, proxies: [DIRECT]}\n", 400,
       "proxy group[0]: unsupported type: smart"},
      {"group without members", "proxy-groups:\n  - {name: G, type: select}\n", 400,
       "proxy group[0]: G: `use` or `proxies` missing"},
      {"use of an unknown provider", "proxy-groups:\n  - {name: G, type: select, use: [nope]}\n", 400,
       "proxy group[0]: G: 'nope' not found"},
      {"provider of an unknown kind", "proxy-providers:\n  p: {type: ftp, path: x}\n", 400,
       "parse proxy provider p error: unsupported vehicle type: ftp"},
      {"http provider saving outside the home directory",
       "proxy-providers:\n  p: {type: http, url: \"http://x\", path: /etc/passwd}\n", 400,
       "parse proxy provider p error: path is not subpath of home directory: /etc/passwd"},
      {"include-all with nothing to include",
       "proxy-groups:\n  - {name: G, type: select, include-all: true}\n", 204, ""},
      {"mode in any case", "mode: Global\n", 204, ""},
      {"cipher the core does not know",
       "proxies:\n  - {name: A, type: ss, server: a.example, port: 8388, cipher: rot13, password: x}\n", 400,
       "proxy 0: ss a.example:8388 cipher: rot13 initialize error: unknown method: rot13"},
      {"port that is no number", "proxies:\n  - {name: A, type: socks5, server: a.example, port: \"80a\"}\n",
       400, "proxy 0: cannot parse 'port' as int: strconv.ParseInt: parsing \"80a\": invalid syntax"},
      {"port as a quoted number",
       "proxies:\n  - {name: A, type: socks5, server: a.example, port: \"1080\"}\n", 204, ""},
      {"required fields missing", "proxies:\n  - {name: A, type: ss, server: a.example, port: 1}\n", 400,
       "proxy 0: '' has unset fields: cipher, password"},
      {"vmess without alterId and cipher",
       "proxies:\n  - {name: A, type: vmess, server: a.example, port: 1, uuid: u}\n", 400,
       "proxy 0: '' has unset fields: alterId, cipher"},
      {"fields matched without regard to case",
       "proxies:\n  - {name: A, type: trojan, Server: a.example, PORT: 1, password: p}\n", 204, ""},
  };
  for (const auto& c : cases) {
    // The same core serves every row: a refused payload must leave it able to answer the next one.
    const Answer a = core.call("PUT", "/configs?force=true", payloadBody(c.yaml));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 400) {
      const Value v = parse(a.body);
      // The raw body is compared when "message" is missing, so a wrong kind of answer is reported
      // instead of dereferencing a null pointer.
      EXPECT_EQ(v.find("message") ? v.find("message")->text : a.body, c.message) << c.name;
    }
  }
  // The same refusal at start-up and under -t.
  TempDir dir;
  writeFile(dir / "flow.yaml", cases[0].yaml);
  // With -t the core checks the file and exits, so run() returns. It needs no ports or controller,
  // because nothing is served.
  const auto tested = tavo::testkit::run({STANDIN_CORE, "-d", dir.path(), "-f", dir / "flow.yaml", "-t"});
  EXPECT_EQ(tested.code, 1);
  EXPECT_NE(tested.out.find("did not find expected ',' or '}'"), std::string::npos) << tested.out;
  // Without -t a good file would keep the core running; run() returns here because the refusal
  // ends the process. The message is the same as through a reload, but wrapped in a fatal log
  // line, which is why its prefix is part of the search.
  const auto started = tavo::testkit::run({STANDIN_CORE, "-d", dir.path(), "-f", dir / "flow.yaml"});
  EXPECT_EQ(started.code, 1);
  EXPECT_NE(started.out.find("level=fatal msg=\"Parse config error: yaml: line 1:"), std::string::npos)
      << started.out;
}

// Group forms of real-world profiles: members from every proxy, from providers, picked by
// filters and dropped by exclude-filter and exclude-type, as /proxies lists them ("all").
TEST(StandInConfigTest, GroupFormsListTheirMembersAsTheCoreDoes) {
  StandIn core(kBase);
  // The provider paths in the configuration are relative and are looked up in the core's own
  // directory, so these files must exist there before the reload. missing.yaml is left out on
  // purpose.
  std::filesystem::create_directory(core.dir / "providers");
  writeFile(core.dir / "providers/asia.yaml", R"(proxies:
  - {name: "SG 1", type: trojan, server: 127.0.0.1, port: 9, password: x}
  - {name: "TW 1", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: x}
  - {name: "HK 9", type: vmess, server: 127.0.0.1, port: 9, uuid: x, alterId: 0, cipher: auto}
)");
  writeFile(core.dir / "providers/eu.yaml",
            "proxies:\n  - {name: \"DE 1\", type: http, server: 127.0.0.1, port: 9}\n");
  // The raw string needs the delimiter "cfg": some filters contain a closing parenthesis followed
  // by a quote, as in (jp|(?i)us))", and would end a plain raw string there.
  const std::string config = R"cfg(mixed-port: 0
proxies:
  - {name: "US 2", type: http, server: 127.0.0.1, port: 9}
  - {name: "HK 01", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: x}
  - {name: "JP 02", type: vmess, server: 127.0.0.1, port: 9, uuid: x, alterId: 0, cipher: auto}
proxy-providers:
  asia: {type: file, path: ./providers/asia.yaml}
  eu: {type: file, path: providers/eu.yaml, exclude-type: http}
  gone: {type: file, path: ./providers/missing.yaml}
proxy-groups:
  - {name: All, type: select, include-all: true}
  - {name: Proxies, type: select, include-all-proxies: true}
  - {name: Providers, type: url-test, include-all-providers: true}
  - {name: HK, type: select, include-all: true, filter: "(?i)hk"}
  - {name: Asia, type: select, use: [asia], filter: "SG|TW", proxies: [All]}
  - {name: NotHK, type: fallback, include-all: true, exclude-filter: "HK"}
  - {name: NoVmess, type: select, include-all: true, exclude-type: "vmess|Shadowsocks"}
  - {name: NotHKLookahead, type: select, include-all-proxies: true, filter: "^(?!.*HK).*$"}
  - {name: Ahead, type: select, include-all-proxies: true, filter: "(?=.*(HK|JP)).*$"}
  - {name: Tempered, type: select, include-all: true, filter: "^((?!(HK|SG)).)*$"}
  - {name: ScopedFlag, type: select, include-all-proxies: true, filter: "(?=.*(jp|(?i)us))"}
  - {name: Behind, type: select, include-all-proxies: true, filter: "(?<=HK )01"}
  - {name: Twice, type: select, include-all-proxies: true, filter: "HK`01"}
  - {name: Empty, type: select, use: [gone]}
rules:
  - MATCH,All
)cfg";
  ASSERT_EQ(core.call("PUT", "/configs?force=true", payloadBody(config)).status, 204) << core.log();
  auto all = core.client().Proxies(Clock::now() + 5s);
  ASSERT_TRUE(all) << all.error().text();
  using L = std::vector<std::string>;
  // NoVmess shows the type filter at work: HK 01 and TW 1 go as Shadowsocks, JP 02 and HK 9 as
  // vmess, which leaves US 2 and SG 1. In Twice the backquote separates two patterns, "HK" and
  // "01"; HK 01 matches both and so appears twice. In ScopedFlag the lower-case jp does not match
  // JP 02, since (?i) applies to "us" alone. In Asia the filter spares All, which is listed by
  // name. A group left with nothing gets COMPATIBLE.
  const std::map<std::string, L> want = {
      // Inline proxies sorted by name, then the providers by name, each in its file's order.
      {"All", {"HK 01", "JP 02", "US 2", "SG 1", "TW 1", "HK 9"}},
      {"Proxies", {"HK 01", "JP 02", "US 2"}},
      {"Providers", {"SG 1", "TW 1", "HK 9"}},
      {"HK", {"HK 01", "HK 9"}},
      {"Asia", {"All", "SG 1", "TW 1"}},
      {"NotHK", {"JP 02", "US 2", "SG 1", "TW 1"}},
      {"NoVmess", {"US 2", "SG 1"}},
      {"NotHKLookahead", {"JP 02", "US 2"}},
      // Look-around and flags scoped to their group, as the core's engine reads them; a name
      // that two patterns match is listed twice.
      {"Ahead", {"HK 01", "JP 02"}},
      {"Tempered", {"JP 02", "US 2", "TW 1"}},
      {"ScopedFlag", {"US 2"}},
      {"Behind", {"HK 01"}},
      {"Twice", {"HK 01", "HK 01"}},
      {"Empty", {"COMPATIBLE"}},
  };
  for (const auto& [group, members] : want) {
    // at() would throw for a missing group, so its presence is asserted first, with the name in
    // the message.
    ASSERT_TRUE(all->contains(group)) << group;
    EXPECT_EQ(all->at(group).All, members) << group;
  }
  EXPECT_EQ(all->at("SG 1").Type, "Trojan") << "provider proxies are listed too";
  EXPECT_FALSE(all->contains("DE 1")) << "the provider's own exclude-type";
  EXPECT_NE(core.log().find("initial proxy provider gone error"), std::string::npos)
      << "a missing file is only logged";
  EXPECT_EQ(core.call("PUT", "/proxies/Asia", R"({"name":"SG 1"})").status, 204)
      << "a provider proxy is selectable";
}

// ---- reload --------------------------------------------------------------------------------

TEST(StandInReloadTest, RefusalsKeepTheOldConfiguration) {
  StandIn core(kBase);
  // Selection and mode are both moved away from their starting values, Auto and rule. A refused
  // reload that had reset or half applied something would then show up in the checks at the end.
  ASSERT_EQ(core.call("PUT", "/proxies/Proxy", R"({"name":"JP 02"})").status, 204);
  ASSERT_TRUE(core.client().SetMode(Clock::now() + 5s, "global"));
  struct Case {
    std::string name, payload, message;
  };
  // The rows fail at different stages (YAML syntax, proxies, groups, rules, mode), so a
  // configuration must be checked as a whole before any of it takes effect. The group loop is A to
  // B and back to A.
  const Case cases[] = {
      {"invalid YAML", "mode: rule\n  bad: [", "yaml: line 2: "},
      {"unknown rule target", "rules:\n  - MATCH,Nope\n",
       "rules[0] [MATCH,Nope] error: proxy [Nope] not found"},
      {"unknown rule type", "rules:\n  - FOO,x,DIRECT\n",
       "rules[0] [FOO,x,DIRECT] error: unsupported rule type FOO"},
      {"short rule", "rules:\n  - MATCH\n", "rules[0] [MATCH] error: format invalid"},
      {"unknown member", "proxy-groups:\n  - {name: G, type: select, proxies: [Nope]}\n",
       "proxy group[0]: G: 'Nope' not found"},
      {"duplicate proxy", "proxies:\n  - {name: A, type: direct}\n  - {name: A, type: direct}\n",
       "proxy A is the duplicate name"},
      {"proxy without type", "proxies:\n  - {name: A}\n", "proxy 0: missing type"},
      {"group loop",
       "proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n  - {name: B, type: select, proxies: "
       "[A]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"bad mode", "mode: script\n", "invalid mode"},
  };
  for (const auto& c : cases) {
    Value body = Value::object();
    body.add("payload", Value::string(c.payload));
    const Answer a = core.call("PUT", "/configs?force=true", tavo::json::marshal(body));
    EXPECT_EQ(a.status, 400) << c.name;
    // Kept in a variable of its own because find() returns a pointer into it; taking the pointer
    // from a temporary would leave it dangling on the next line.
    const Value answer = parse(a.body);
    const Value* m = answer.find("message");
    ASSERT_NE(m, nullptr) << c.name << ": " << a.body;
    // Only the start is compared, as the YAML row gives just the beginning of its message.
    EXPECT_EQ(m->text.substr(0, c.message.size()), c.message) << c.name;
  }
  EXPECT_EQ(core.call("PUT", "/configs", "not json").status, 400);
  EXPECT_EQ(core.call("PUT", "/configs", R"({"path":"relative.yaml"})").body,
            "{\"message\":\"path is not a absolute path\"}\n");
  // Nothing of the refused payloads was applied.
  auto all = core.client().Proxies(Clock::now() + 5s);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("Proxy").Now, "JP 02");
  EXPECT_EQ(core.client().Mode(Clock::now() + 5s).value_or(""), "global");
}

TEST(StandInReloadTest, AppliedReloadKeepsSelectionsByNameAndTheController) {
  StandIn core(kBase);
  // JP 02 is not the first member of Proxy in either configuration, so finding it selected after
  // the reload cannot be a default.
  ASSERT_EQ(core.call("PUT", "/proxies/Proxy", R"({"name":"JP 02"})").status, 204);
  ASSERT_TRUE(core.client().SetMode(Clock::now() + 5s, "global"));
  const int newPort = tavo::testkit::closedPort();
  // The payload also asks for another controller address and another secret. Neither may take
  // effect; otherwise the calls after the reload, made with the old port and secret, would fail.
  auto next = [](int port) {
    return fill(R"(mixed-port: {port}
external-controller: 127.0.0.1:1
secret: other
proxies:
  - {name: "JP 02", type: vmess, server: 127.0.0.1, port: 9, uuid: x, alterId: 0, cipher: auto}
  - {name: "SG 03", type: trojan, server: 127.0.0.1, port: 9, password: x}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["SG 03", "JP 02"]}
rules:
  - MATCH,Proxy
)",
                {{"port", std::to_string(port)}});
  };
  TempDir dir;
  writeFile(dir / "next.yaml", next(newPort));

  // The client's Reload sends the file inline with ?force=true: the new mixed port is applied.
  ASSERT_TRUE(core.client().Reload(Clock::now() + 10s, dir / "next.yaml"));
  auto all = core.client().Proxies(Clock::now() + 5s);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_FALSE(all->contains("HK 01"));
  EXPECT_TRUE(all->contains("SG 03"));
  EXPECT_EQ(all->at("Proxy").Now, "JP 02") << "the selection is restored by group name";
  EXPECT_EQ(core.client().Mode(Clock::now() + 5s).value_or(""), "rule") << "a reload resets the mode";
  EXPECT_EQ(core.call("GET", "/version").status, 200) << "secret and address of the controller never change";
  EXPECT_EQ(parse(core.call("GET", "/configs").body).find("mixed-port")->text, std::to_string(newPort));
  // A single rule is left, since the reload replaces the rule list and does not add to it. The
  // body is compared byte for byte, including a size of -1 for a rule that is no rule set.
  EXPECT_EQ(core.call("GET", "/rules").body,
            "{\"rules\":[{\"type\":\"Match\",\"payload\":\"\",\"proxy\":\"Proxy\",\"size\":-1}]}\n")
      << "the rules in force";

  // Without force the listeners stay as they are.
  Value body = Value::object();
  // Asks for yet another mixed port. The reload is accepted, but the port reported afterwards must
  // still be the one from the forced reload.
  body.add("payload", Value::string(next(tavo::testkit::closedPort())));
  ASSERT_EQ(core.call("PUT", "/configs", tavo::json::marshal(body)).status, 204);
  EXPECT_EQ(parse(core.call("GET", "/configs").body).find("mixed-port")->text, std::to_string(newPort));
}

TEST(StandInReloadTest, AnswersOnlyOnceTheConfigurationIsInPlace) {
  StandIn core(kBase, {{"STANDIN_RELOAD_HOLD_MS", "1500"}});
  const std::string next =
      "proxies:\n  - {name: \"SG 03\", type: direct}\nproxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [\"SG 03\"]}\nrules:\n  - MATCH,Proxy\n";
  // Tells the main thread whether the PUT has returned. The answer itself is an ordinary variable
  // written by the thread, so it may be read only after join().
  std::atomic<bool> answered{false};
  Answer put;
  std::thread reload([&] {
    put = core.call("PUT", "/configs?force=true", payloadBody(next));
    answered = true;
  });
  // While the reload is held, the old configuration still answers.
  std::this_thread::sleep_for(300ms);
  // The results are collected first and checked after join(): a failing ASSERT returns from the
  // test at once, and destroying a thread that has not been joined ends the whole process.
  const auto during = core.client().Proxies(Clock::now() + 5s);
  // Read after the list was fetched: if the PUT is still unanswered now, the list was surely taken
  // during the hold. On a slow machine the reload may already be over, and the checks on the old
  // configuration are then skipped instead of failing by chance.
  const bool stillHeld = !answered;
  reload.join();
  ASSERT_TRUE(during) << during.error().text();
  if (stillHeld) {
    EXPECT_TRUE(during->contains("HK 01"));
    EXPECT_FALSE(during->contains("SG 03"));
  }
  EXPECT_EQ(put.status, 204);
  // The moment the answer is there, so is the new configuration.
  auto after = core.client().Proxies(Clock::now() + 5s);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->contains("SG 03"));
  EXPECT_FALSE(after->contains("HK 01"));

  // Held past the client's limit, the product's Reload gives up.
  TempDir dir;
  writeFile(dir / "next.yaml", next);
  // The limit of 500 ms is well inside the 1500 ms hold, so the call must fail for lack of time
  // even though the configuration itself is good.
  EXPECT_FALSE(core.client().Reload(Clock::now() + 500ms, dir / "next.yaml"));
}

// Geodata: a rule (or the DNS section) that needs a missing file waits for the core's download,
// then is refused in the core's words; any of the names the core accepts, in any case, is enough.
TEST(StandInReloadTest, GeodataRulesNeedTheirFiles) {
  StandIn core(kBase, {{"STANDIN_GEODATA_WAIT_MS", "300"}});
  // Builds the refusal from the name the core gives the data and the file it tries to fetch. The
  // host lookup is part of the expected text, so no test depends on a real network.
  const auto cantDownload = [](const std::string& what, const std::string& file) {
    return "can't download " + what +
           ": Get \"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/" + file +
           "\": dial tcp: lookup github.com: i/o timeout";
  };
  struct Case {
    std::string config, file;  // the file put in the home directory first, or ""
    int status;
    std::string message;
  };
  // The rows without a file cover a plain rule, a later rule (index 1), one nested inside AND, and
  // the DNS section, whose messages have no rule prefix. Then come cases that need no file at all:
  // GEOIP with LAN, a fallback filter with geoip off, and a rule-set policy. The last five put a
  // file there under various names and cases.
  const Case cases[] = {
      {"rules:\n  - GEOIP,CN,DIRECT\n", "", 400,
       "rules[0] [GEOIP,CN,DIRECT] error: " + cantDownload("MMDB", "geoip.metadb")},
      {"rules:\n  - MATCH,DIRECT\n  - GEOSITE,cn,DIRECT\n", "", 400,
       "rules[1] [GEOSITE,cn,DIRECT] error: " + cantDownload("GeoSite.dat", "geosite.dat")},
      {"rules:\n  - IP-ASN,13335,DIRECT\n", "", 400,
       "rules[0] [IP-ASN,13335,DIRECT] error: " + cantDownload("ASN.mmdb", "asn.mmdb")},
      {"rules:\n  - AND,((NETWORK,UDP),(GEOSITE,cn)),DIRECT\n", "", 400,
       "rules[0] [AND,((NETWORK,UDP),(GEOSITE,cn)),DIRECT] error: " +
           cantDownload("GeoSite.dat", "geosite.dat")},
      {"dns:\n  fallback: [8.8.8.8]\n", "", 400,
       "load GeoIP dns fallback filter error, " + cantDownload("MMDB", "geoip.metadb")},
      {"dns:\n  nameserver-policy: {'GEOSITE:cn': 223.5.5.5}\n", "", 400,
       cantDownload("GeoSite.dat", "geosite.dat")},
      {"rules:\n  - GEOIP,LAN,DIRECT\n", "", 204, ""},
      {"rules:\n  - DOMAIN,a.example,DIRECT\n", "", 204, ""},
      {"dns:\n  fallback: [8.8.8.8]\n  fallback-filter: {geoip: false}\n", "", 204, ""},
      {"dns:\n  nameserver-policy: {'rule-set:cn': 223.5.5.5}\n", "", 204, ""},
      {"rules:\n  - GEOIP,CN,DIRECT\n", "COUNTRY.MMDB", 204, ""},
      {"rules:\n  - GEOIP,CN,DIRECT\n", "geoip.db", 204, ""},
      {"dns:\n  fallback: [8.8.8.8]\n", "Country.mmdb", 204, ""},
      {"rules:\n  - GEOSITE,cn,DIRECT\n", "geosite.DAT", 204, ""},
      {"rules:\n  - SRC-IP-ASN,1,DIRECT\n", "asn.MMDB", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + c.file);
    // Each row must start without geodata, since a file left by an earlier row would satisfy the
    // next one.
    std::filesystem::remove_all(core.dir / "geo");
    for (const auto& e : std::filesystem::directory_iterator(core.dir.path())) {
      // Lowering the name catches files such as COUNTRY.MMDB and geosite.DAT that earlier rows
      // created. The .db suffix also matches the core's own cache.db.
      const std::string n = tavo::text::asciiLower(e.path().filename().string());
      if (n.ends_with(".mmdb") || n.ends_with(".dat") || n.ends_with(".db"))
        std::filesystem::remove(e.path());
    }
    if (!c.file.empty()) writeFile(core.dir / c.file, "placeholder");
    const auto started = Clock::now();
    const Answer a = core.call("PUT", "/configs?force=true", payloadBody(c.config));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(parse(a.body).find("message")->text, c.message);
      // The clock is started before the request is sent, so the measured time cannot come out
      // shorter than the wait inside the core.
      EXPECT_GE(Clock::now() - started, 300ms) << "the download is waited for";
    }
  }
  EXPECT_NE(core.log().find("Can't find MMDB, start download"), std::string::npos) << core.log();
  // geodata-mode: GEOIP rules read GeoIP.dat instead.
  writeFile(core.dir / "geoip.metadb", "placeholder");
  // geoip.metadb is present and would satisfy this rule in the default mode, so the refusal shows
  // that geodata-mode asks for a different file.
  const Answer datMode = core.call("PUT", "/configs?force=true",
                                   payloadBody("geodata-mode: true\nrules:\n  - GEOIP,CN,DIRECT\n"));
  EXPECT_EQ(datMode.status, 400);
  EXPECT_NE(datMode.body.find("can't download GeoIP.dat"), std::string::npos) << datMode.body;
}

// Reloads are not served one at a time: a slow one (waiting for geodata) does not hold back a
// later one, which is answered and in force first.
TEST(StandInReloadTest, ReloadsAreNotServedOneAtATime) {
  StandIn core(kBase, {{"STANDIN_GEODATA_WAIT_MS", "1500"}});
  std::atomic<bool> slowAnswered{false};
  Answer slow;
  std::thread first([&] {
    slow = core.call("PUT", "/configs?force=true", payloadBody("rules:\n  - GEOIP,CN,DIRECT\n"));
    slowAnswered = true;
  });
  // Gives the first reload time to reach the core and begin its wait of 1500 ms, so that the
  // second one really is the later of the two.
  std::this_thread::sleep_for(200ms);
  const std::string next =
      "proxies:\n  - {name: \"SG 03\", type: direct}\nproxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [\"SG 03\"]}\nrules:\n  - MATCH,Proxy\n";
  const Answer fast = core.call("PUT", "/configs?force=true", payloadBody(next));
  // Sampled before join(), because afterwards the flag is true in any case. The checks come after
  // the join, so a failure cannot leave the thread running.
  const bool overtook = !slowAnswered;
  first.join();
  EXPECT_EQ(fast.status, 204);
  EXPECT_TRUE(overtook) << "the later reload waited for the earlier one";
  EXPECT_EQ(slow.status, 400);
  // The slow reload ends last but is refused, so it must not undo the configuration that the
  // faster one put in place.
  auto all = core.client().Proxies(Clock::now() + 5s);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->contains("SG 03"));
}

// url-test groups are tested at start: `now` is the fastest member, and each has history.
TEST(StandInDelayTest, UrlTestGroupsAreHealthCheckedAtStart) {
  StandIn core(kBase, {{"STANDIN_DELAYS", "HK 01=300;JP 02=40"}});
  std::string now;
  // The health check goes on after the controller has become ready, so the group may name its
  // first member for a while. Polling for up to ten seconds allows for that; if JP 02 never shows
  // up, the variable stays empty and the comparison below fails.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto auto_ = core.client().GetProxy(Clock::now() + 5s, "Auto");
    if (auto_ && auto_->Now == "JP 02") {
      now = auto_->Now;
      break;
    }
  }
  EXPECT_EQ(now, "JP 02") << "not the first member, the fastest";
  // HK 01 lost to the faster member but must have been tested too, which its history shows.
  const Value hk = parse(core.call("GET", "/proxies/HK%2001").body);
  ASSERT_NE(hk.find("history"), nullptr);
  EXPECT_FALSE(hk.find("history")->items.empty());
}

// A delay measured as 0 ms is the real core's failure answer, not {"delay":0}.
TEST(StandInDelayTest, ZeroMillisecondsIsAFailure) {
  StandIn core(kBase, {{"STANDIN_DELAYS", "HK 01=0"}});
  const Answer a = core.call("GET", "/proxies/HK%2001/delay?timeout=2000&url=http://x.example/");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(parse(a.body).find("message")->text, "An error occurred in the delay test");
  // The client must turn the 503 into an error and not into a delay of 0, which a caller could
  // take for the best possible result.
  auto viaClient = core.client().ProxyDelay(Clock::now() + 5s, "HK 01", "http://x.example/", 2000);
  ASSERT_FALSE(viaClient);
  EXPECT_EQ(viaClient.error().text(), "controller HTTP 503: An error occurred in the delay test");
}

// A listener the core cannot open is logged and skipped; the core runs on without it.
TEST(StandInProcessTest, AnUnbindableListenerIsSkipped) {
  // With port 0 in the zeroed address the system picks a free port, and getsockname() reads it
  // back. The socket listens for the whole test, so the core cannot bind the same address.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  {
    // Only {mixed} is filled here, with the occupied port; {ctl} is left for the constructor. The
    // object's own mixed member is therefore not the port in this configuration and is not used in
    // this test.
    StandIn core(fill(kBase, {{"mixed", port}}));
    EXPECT_FALSE(core.proc.Exited());
    std::string configs;
    // The wait gives the check below its meaning: the mixed port is also reported as 0 while the
    // first configuration is still being applied, so an early look would pass without proving
    // anything.
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (core.log().find("Initial configuration complete") != std::string::npos) break;
    }
    EXPECT_EQ(parse(core.call("GET", "/configs").body).find("mixed-port")->text, "0");
    EXPECT_NE(core.log().find("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" + port +
                              ": bind: address already in use"),
              std::string::npos)
        << core.log();
    EXPECT_EQ(core.call("GET", "/version").status, 200);
  }
  ::close(held);
}

// ---- listeners besides the mixed port --------------------------------------------------------

// A socket of another program on 127.0.0.1:port (TCP listening, or UDP bound); -1 when taken.
int foreignSocket(const std::string& network, int port) {
  // Close-on-exec keeps a core started later from inheriting the descriptor; it would otherwise
  // hold the socket itself and could be taken for its owner.
  const int fd = ::socket(AF_INET, (network == "tcp" ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (network == "tcp" && ::listen(fd, 8) != 0)) {
    ::close(fd);
    // On success the caller owns the descriptor and must close it; on failure it has already been
    // closed here.
    return -1;
  }
  return fd;
}

// The core's sockets for a configuration with every kind of listener the client writes.
struct ListenerPorts {
  // The ports are picked in the member initialisers, so each object gets its own set and two cores
  // in one test do not share them.
  int redir = tavo::testkit::closedPort(), tproxy = tavo::testkit::closedPort(),
      entry = tavo::testkit::closedPort(), dns = tavo::testkit::closedPort();
  // `extra`: more entries of "listeners".
  std::string yaml(const std::string& extra = "") const {
    return kBase + fill(R"(redir-port: {redir}
tproxy-port: {tproxy}
listeners:
  - {name: lan-redir, type: redir, port: {entry}, listen: 127.0.0.1}
  - {name: lan-tproxy, type: tproxy, port: {entry}, listen: "::1"}
{extra}dns: {enable: true, listen: "127.0.0.1:{dns}"}
)",
                        {{"redir", std::to_string(redir)},
                         {"tproxy", std::to_string(tproxy)},
                         {"entry", std::to_string(entry)},
                         {"dns", std::to_string(dns)},
                         {"extra", extra}});
  }
  std::vector<tavo::core::Listener> all() const {
    // Must mirror yaml(): each tproxy port counts twice, for TCP and UDP, and so does the DNS
    // address, which makes eight sockets. The mixed and controller ports are not among them.
    return {{"redir", "tcp", "127.0.0.1", redir},   {"tproxy", "tcp", "127.0.0.1", tproxy},
            {"tproxy", "udp", "127.0.0.1", tproxy}, {"redir", "tcp", "127.0.0.1", entry},
            {"tproxy", "tcp", "::1", entry},        {"tproxy", "udp", "::1", entry},
            {"DNS", "udp", "127.0.0.1", dns},       {"DNS", "tcp", "127.0.0.1", dns}};
  }
};

bool hasIPv6Loopback() {
  return tavo::core::hasIPv6Loopback(tavo::core::ProcFS::system());
}

// Waits for the core's first configuration to be in place (listeners open before it says so).
void waitComplete(const StandIn& core) {
  // Gives up silently after ten seconds. The checks that follow then fail on their own, and
  // several of them print the log.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (core.log().find("Initial configuration complete") != std::string::npos) return;
  }
}

// The redir and tproxy ports, the "listeners" entries (a tproxy one over UDP too) and the DNS
// server's UDP and TCP sockets belong to the core once it has started, as the client checks them.
TEST(StandInListenerTest, TheConfigurationsListenersAreTheCores) {
  const ListenerPorts ports;
  StandIn core(ports.yaml());
  waitComplete(core);
  for (const auto& l : ports.all()) {
    // On a machine without an IPv6 loopback the ::1 entry cannot be opened, which says nothing
    // about the core, so it is passed over.
    if (l.address == "::1" && !hasIPv6Loopback()) continue;
    EXPECT_EQ(tavo::core::holderOf(core.proc.Pid(), l), tavo::core::Holder::Core)
        << l.kind << " " << l.network << " " << l.address << ":" << l.port << "\n"
        << core.log();
  }
  // Without DNS enabled there is no DNS server.
  const ListenerPorts off;
  // The address is configured but the server is disabled, so the port must stay unused. Ports from
  // a second set keep this core clear of the sockets of the first, which is still running.
  StandIn quiet(kBase + "dns: {enable: false, listen: \"127.0.0.1:" + std::to_string(off.dns) + "\"}\n");
  waitComplete(quiet);
  EXPECT_EQ(tavo::core::holderOf(quiet.proc.Pid(), {"DNS", "udp", "127.0.0.1", off.dns}),
            tavo::core::Holder::Nobody);
}

// One it cannot open (a port another program holds, an address the machine lacks) is logged in
// the core's words and skipped; the core runs on with the others.
TEST(StandInListenerTest, AnUnopenableListenerIsLoggedAndSkipped) {
  const ListenerPorts ports;
  // Each foreign socket blocks just one protocol of its port. The core must lose the redir port,
  // the UDP half of tproxy and the UDP half of DNS, yet still open the TCP halves of the last two.
  const int redir = foreignSocket("tcp", ports.redir);
  const int tproxyUDP = foreignSocket("udp", ports.tproxy);
  const int dnsUDP = foreignSocket("udp", ports.dns);
  ASSERT_TRUE(redir >= 0 && tproxyUDP >= 0 && dnsUDP >= 0);
  const int lacking = tavo::testkit::closedPort();
  {
    StandIn core(ports.yaml("  - {name: far, type: redir, port: " + std::to_string(lacking) +
                            ", listen: 192.0.2.1}\n"));
    waitComplete(core);
    EXPECT_FALSE(core.proc.Exited());
    EXPECT_EQ(core.call("GET", "/version").status, 200);
    const std::string log = core.log();
    const std::string r = std::to_string(ports.redir), t = std::to_string(ports.tproxy),
                      d = std::to_string(ports.dns);
    for (const std::string& line : {"level=error msg=\"Start Redir server error: listen tcp 127.0.0.1:" + r +
                                        ": bind: address already in use\"",
                                    "level=error msg=\"Start TProxy server error: listen udp 127.0.0.1:" + t +
                                        ": bind: address already in use\"",
                                    "level=error msg=\"Start DNS server(UDP) error: listen udp 127.0.0.1:" +
                                        d + ": bind: address already in use\""}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    using tavo::core::Holder;
    using tavo::core::holderOf;
    const pid_t pid = core.proc.Pid();
    // Confirms the log by looking at who holds each socket: Other for the three blocked ones, Core
    // for the TCP halves and for the unrelated "listeners" entry, and Nobody for the address that
    // could not be bound.
    EXPECT_EQ(holderOf(pid, {"redir", "tcp", "127.0.0.1", ports.redir}), Holder::Other);
    EXPECT_EQ(holderOf(pid, {"tproxy", "tcp", "127.0.0.1", ports.tproxy}), Holder::Core);
    EXPECT_EQ(holderOf(pid, {"tproxy", "udp", "127.0.0.1", ports.tproxy}), Holder::Other);
    EXPECT_EQ(holderOf(pid, {"DNS", "tcp", "127.0.0.1", ports.dns}), Holder::Core);
    EXPECT_EQ(holderOf(pid, {"redir", "tcp", "127.0.0.1", ports.entry}), Holder::Core);
    const tavo::core::Listener far{"redir", "tcp", "192.0.2.1", lacking};
    EXPECT_EQ(holderOf(pid, far), Holder::Nobody);
    // The entry is looked up by its address and port, and the message found carries its configured
    // name, "far". The wording for a "listeners" entry differs from that of the top-level ports
    // above.
    EXPECT_EQ(tavo::core::listenFailure(log, far),
              "Listener far listen err: listen tcp 192.0.2.1:" + std::to_string(lacking) +
                  ": bind: cannot assign requested address");
  }
  ::close(redir);
  ::close(tproxyUDP);
  ::close(dnsUDP);
}

// A reload keeps the sockets it still asks for, closes the ones it drops, and opens one the core
// does not hold yet (also one it could not open before), as the real core does.
TEST(StandInListenerTest, ReloadsKeepCloseAndRetryListeners) {
  const ListenerPorts ports;
  int dnsUDP = foreignSocket("udp", ports.dns);
  // Takes the DNS server's UDP port before the core starts, so that its first attempt to open it
  // fails and there is something to retry on reload.
  ASSERT_GE(dnsUDP, 0);
  StandIn core(ports.yaml());
  waitComplete(core);
  const pid_t pid = core.proc.Pid();
  using tavo::core::Holder;
  using tavo::core::holderOf;
  const tavo::core::Listener dns{"DNS", "udp", "127.0.0.1", ports.dns},
      redir{"redir", "tcp", "127.0.0.1", ports.redir};
  ASSERT_EQ(holderOf(pid, dns), Holder::Other);
  // Recorded while the foreign socket is still open. An inode identifies one particular socket, so
  // the same number after the reload means that it was kept and not closed and bound again.
  const auto inodesBefore = tavo::core::socketInodes(pid).value();
  ::close(dnsUDP);
  // A reload does not pass through StandIn's constructor, so the placeholders are filled here,
  // with the same ports as at the start. A changed mixed port would be one more listener to open.
  const auto reload = [&](const std::string& yaml) {
    Value body = Value::object();
    body.add("payload", Value::string(fill(yaml, {{"mixed", std::to_string(core.mixed)},
                                                  {"ctl", std::to_string(core.ctlPort)}})));
    return core.call("PUT", "/configs?force=true", tavo::json::marshal(body)).status;
  };
  ASSERT_EQ(reload(ports.yaml()), 204);
  EXPECT_EQ(holderOf(pid, dns), Holder::Core) << "not opened again once the port was free";
  EXPECT_EQ(holderOf(pid, redir), Holder::Core);
  const auto inodesAfter = tavo::core::socketInodes(pid).value();
  std::size_t kept = 0;
  // Counts the sockets that exist both before and after. The threshold of four is below the number
  // of listeners that did not change, leaving room for a missing ::1 and for short-lived
  // connections that come and go.
  for (const auto& i : inodesBefore) kept += inodesAfter.contains(i) ? 1 : 0;
  EXPECT_GE(kept, 4u) << "unchanged listeners were opened afresh";
  // kBase alone mentions neither redir nor dns, so both must be closed, not merely left unused.
  ASSERT_EQ(reload(kBase), 204);
  EXPECT_EQ(holderOf(pid, dns), Holder::Nobody);
  EXPECT_EQ(holderOf(pid, redir), Holder::Nobody);
}

// With providers fetched by URL the proxy takes no connection until their first load has ended.
TEST(StandInListenerTest, ProvidersLoadBeforeTheMixedPortOpens) {
  const std::string withProvider = kBase + R"(rule-providers:
  ads: {type: http, behavior: domain, url: "http://rules.example/ads.yaml", interval: 86400}
)";
  StandIn core(withProvider, {{"STANDIN_PROVIDER_LOAD_MS", "1500"}});
  // Taken after the constructor returned, when part of the 1500 ms load had already passed. That
  // is why the lower bound below is 1000 ms and not the full time.
  const auto started = Clock::now();
  // The controller must answer while the providers still load; the constructor relies on this too,
  // as it waits for the controller and not for the mixed port.
  EXPECT_EQ(core.call("GET", "/version").status, 200);
  EXPECT_FALSE(tavo::core::accepts(core.mixed)) << "the proxy serves while its providers still load";
  while (!tavo::core::accepts(core.mixed) && Clock::now() < started + 10s) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(tavo::core::accepts(core.mixed));
  EXPECT_GE(Clock::now() - started, 1000ms);
  EXPECT_NE(core.log().find("initial rule provider"), std::string::npos) << core.log();
}

// Names in paths as the core's router takes them (Go keeps the written path only when it differs
// from the default encoding; the name is then unescaped once more).
TEST(StandInControllerTest, NamesInPaths) {
  StandIn core(R"(mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
secret: s3cret
proxies:
  - {name: "HK 01", type: direct}
  - {name: "a/b", type: direct}
  - {name: "100%", type: direct}
  - {name: "a+b", type: direct}
  - {name: "港 1", type: direct}
)");
  struct Case {
    std::string path;
    int status;
    std::string name;
  };
  // In a%2Fb the written form differs from the default encoding, so it is kept through routing and
  // the slash does not split the path; unescaping then gives a/b. The plain a/b is two segments
  // and matches no proxy. A plus sign stays a plus, because only query strings read it as a space.
  const Case cases[] = {
      {"/proxies/HK%2001", 200, "HK 01"},
      {"/proxies/a%2Fb", 200, "a/b"},
      {"/proxies/a+b", 200, "a+b"},
      {"/proxies/%E6%B8%AF%201", 200, "港 1"},
      {"/proxies/%e6%b8%af%201", 200, "港 1"},  // lower-case escapes: the written form is kept
      {"/proxies/100%25", 404, ""},             // decoded twice: "100%" does not unescape
      {"/proxies/a/b", 404, ""},
      {"/proxies/%zz", 400, ""},  // refused before any route
  };
  for (const auto& c : cases) {
    const Answer a = core.call("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(parse(a.body).find("name")->text, c.name) << c.path;
    }
  }
}

// ---- the mixed port, connections ------------------------------------------------------------

// A CONNECT tunnel through the mixed port, left open.
int tunnel(int mixed, const std::string& target) {
  // Returns the open socket once the proxy has answered 200, or -1 when it cannot be reached or
  // refuses the target. The caller owns the descriptor and must close it.
  auto fd = tavo::httpplain::dial("127.0.0.1", mixed, Clock::now() + 5s);
  if (!fd) return -1;
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  // Without MSG_NOSIGNAL, writing to a connection that the core has already closed would raise
  // SIGPIPE and end the test program.
  if (::send(fd->get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd->get(), &c, 1, 0) == 1) head += c;
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix. Any other status, or a connection closed before the headers ended, counts as a
  // refusal.
  if (head.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return fd->release();
}

std::string getThrough(int mixed, int port, const std::string& host = "127.0.0.1") {
  httplib::Client cli("http://" + host + ":" + std::to_string(port));
  cli.set_proxy("127.0.0.1", mixed);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  auto r = cli.Get("/hello");
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

// GET /hello through a SOCKS5 CONNECT to 127.0.0.1:port; the raw answer.
std::string socks5Get(int mixed, int port) {
  auto fd = tavo::httpplain::dial("127.0.0.1", mixed, Clock::now() + 5s);
  if (!fd) return "";
  auto sendAll = [&](const std::string& s) {
    return ::send(fd->get(), s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  };
  // TCP may deliver a reply in pieces, so this loops until n bytes are there. If the connection
  // ends early it returns an empty string, which fails the comparisons below without a separate
  // check.
  auto readN = [&](std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd->get(), out.data() + got, n - got, 0);
      if (r <= 0) return std::string();
      got += static_cast<std::size_t>(r);
    }
    return out;
  };
  // The lengths are given explicitly because the messages contain zero bytes, at which a plain C
  // string would end.
  if (!sendAll(std::string("\x05\x01\x00", 3)) || readN(2) != std::string("\x05\x00", 2)) return "";
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  // The port goes out high byte first: 8080 is 0x1F90, sent as 0x1F and then 0x90.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  // Exactly ten bytes are read, the size of a reply that carries an IPv4 address, so nothing of it
  // is left over to be mixed up with the HTTP answer.
  if (!sendAll(req) || readN(10).substr(0, 2) != std::string("\x05\x00", 2)) return "";
  if (!sendAll("GET /hello HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n")) return "";
  std::string answer;
  char buf[4096];
  // Relies on the "Connection: close" in the request: the origin closes after answering, so
  // reading until the end yields the whole answer, headers included.
  for (ssize_t n; (n = ::recv(fd->get(), buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

TEST(StandInMixedTest, DirectAndThroughHttpNodesWithDialerProxy) {
  Origin origin;
  // With mode direct and no nodes or rules of its own, such a core is a plain HTTP proxy. That
  // makes it usable as an upstream node whose log shows what passed through it.
  const std::string plain = R"(mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
secret: s3cret
mode: direct
)";
  StandIn hop1(plain), hop2(plain);
  StandIn core(fill(R"(mixed-port: {mixed}
external-controller: 127.0.0.1:{ctl}
secret: s3cret
proxies:
  - {name: Up, type: http, server: 127.0.0.1, port: {hop1}}
  - {name: Chained, type: http, server: 127.0.0.1, port: {hop2}, dialer-proxy: Relay}
  - {name: Relay, type: http, server: 127.0.0.1, port: {hop1}}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Up, Chained]}
rules:
  - DOMAIN,localhost,Proxy
  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve
  - MATCH,REJECT
)",
                    {{"hop1", std::to_string(hop1.mixed)}, {"hop2", std::to_string(hop2.mixed)}}));

  // 127.0.0.1 goes direct: the hops see nothing.
  EXPECT_EQ(getThrough(core.mixed, origin.port), "200 hi");
  // "localhost" goes through the group's node Up, an HTTP proxy (hop1).
  EXPECT_EQ(getThrough(core.mixed, origin.port, "localhost"), "200 hi");
  // The request by address must not appear here; the log line searched for names localhost, so it
  // can only come from the second request.
  EXPECT_NE(hop1.log().find("--> localhost:" + std::to_string(origin.port)), std::string::npos) << hop1.log();
  EXPECT_EQ(hop2.log().find("--> localhost"), std::string::npos);

  // /connections lists the chain leaf first, the outermost group last.
  {
    // The tunnel is kept open while the list is read, since a finished request may already have
    // left it.
    const int t = tunnel(core.mixed, "localhost:" + std::to_string(origin.port));
    ASSERT_GE(t, 0);
    auto conns = core.client().GetConnections(Clock::now() + 5s);
    ASSERT_TRUE(conns);
    std::vector<std::vector<std::string>> tunnels;  // the CONNECT tunnels (earlier requests may linger)
    for (const auto& c : conns->conns) {
      if (c.Meta.Type == "HTTPS") tunnels.push_back(c.Chains);
    }
    EXPECT_EQ(tunnels, (std::vector<std::vector<std::string>>{{"Up", "Proxy"}}));
    ::close(t);
  }

  // Chained: hop2 reached through Relay (hop1), then the origin through hop2.
  ASSERT_EQ(core.call("PUT", "/proxies/Proxy", R"({"name":"Chained"})").status, 204);
  EXPECT_EQ(getThrough(core.mixed, origin.port, "localhost"), "200 hi");
  {
    const int t = tunnel(core.mixed, "localhost:" + std::to_string(origin.port));
    ASSERT_GE(t, 0);
    auto conns = core.client().GetConnections(Clock::now() + 5s);
    ASSERT_TRUE(conns);
    // Keyed by type, because one tunnel now makes two connections: the client's own and the one
    // that the core opens through Relay to reach hop2.
    std::map<std::string, std::vector<std::string>> chains;  // by type: the outer one and the inner hop
    for (const auto& c : conns->conns) chains[c.Meta.Type] = c.Chains;
    EXPECT_EQ(chains["HTTPS"], (std::vector<std::string>{"Chained", "Proxy"}));
    EXPECT_EQ(chains["Inner"], std::vector<std::string>{"Relay"})
        << "the dialer proxy is a connection of its own";
    ::close(t);
  }
  // Each hop's log proves its place in the chain: hop1 was asked for hop2's mixed port, and hop2
  // for the origin.
  EXPECT_NE(hop1.log().find("--> 127.0.0.1:" + std::to_string(hop2.mixed)), std::string::npos) << hop1.log();
  EXPECT_NE(hop2.log().find("--> localhost:" + std::to_string(origin.port)), std::string::npos) << hop2.log();

  // The delay test of an http node really requests the URL through it.
  ASSERT_EQ(core.call("PUT", "/proxies/Proxy", R"({"name":"Up"})").status, 204);
  // hop1 has already logged requests to this origin, so searching for the line would prove
  // nothing; the log has to grow during the delay test.
  const std::string before = hop1.log();
  const Answer d = core.call(
      "GET", "/proxies/Up/delay?timeout=3000&url=http://localhost:" + std::to_string(origin.port) + "/hello");
  EXPECT_EQ(d.status, 200) << d.body;
  EXPECT_GT(hop1.log().size(), before.size());

  // SOCKS5 CONNECT on the same port.
  EXPECT_NE(socks5Get(core.mixed, origin.port).find("\r\n\r\nhi"), std::string::npos);
}

TEST(StandInMixedTest, ConnectionsListAndClose) {
  Origin origin;
  StandIn core(kBase);
  const auto c = core.client();
  // Must come before any traffic: the totals are still zero, and the empty list is written as null
  // and not as [].
  const Answer empty = core.call("GET", "/connections");
  EXPECT_EQ(empty.body, "{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":null,\"memory\":0}\n");

  // Two tunnels: one direct (MATCH), one through Proxy (example.com suffix) which cannot be
  // dialled (its nodes are ss/vmess) and so is refused.
  const std::string target = "127.0.0.1:" + std::to_string(origin.port);
  const int t1 = tunnel(core.mixed, target);
  const int t2 = tunnel(core.mixed, target);
  ASSERT_GE(t1, 0);
  ASSERT_GE(t2, 0);
  // The name matches the example.com rule and so goes to Proxy. The refused attempt must leave no
  // entry, which is why exactly two connections are expected next.
  EXPECT_LT(tunnel(core.mixed, "www.example.com:443"), 0);
  auto conns = c.GetConnections(Clock::now() + 5s);
  ASSERT_TRUE(conns) << conns.error().text();
  ASSERT_EQ(conns->conns.size(), 2u);
  // A reference into conns, valid as long as that result is. The first entry is taken to be the
  // tunnel opened first, t1, because closing it by id is then observed on t1.
  const auto& first = conns->conns[0];
  EXPECT_EQ(first.Chains, std::vector<std::string>{"DIRECT"});
  EXPECT_EQ(first.Rule, "Match");
  EXPECT_EQ(first.Payload, "");
  EXPECT_EQ(first.Meta.Type, "HTTPS");
  EXPECT_EQ(first.Meta.DstPort, std::to_string(origin.port));
  EXPECT_EQ(first.Meta.DstIP, "127.0.0.1");
  const Value raw = parse(core.call("GET", "/connections").body);
  EXPECT_TRUE(raw.find("connections")->items[0].find("metadata")->find("sourcePort")->isString())
      << "ports are strings";

  // Close one by id (the tunnel ends), an unknown id, then all.
  ASSERT_TRUE(c.CloseConnection(Clock::now() + 5s, first.ID));
  char b;
  // recv() returning 0 means an orderly end of the stream; an error or a reset would give -1. The
  // call blocks until the core closes its side.
  EXPECT_EQ(::recv(t1, &b, 1, 0), 0) << "the closed tunnel reaches its end";
  // Closing an id that does not exist is no error, so a client may ask for a connection that has
  // just ended by itself.
  EXPECT_EQ(core.call("DELETE", "/connections/unknown-id").status, 204);
  EXPECT_EQ(c.GetConnections(Clock::now() + 5s)->conns.size(), 1u);
  // Returns how many connections were closed. The first tunnel is already gone, so one remains
  // whose chain contains DIRECT.
  EXPECT_EQ(c.CloseVia(Clock::now() + 5s, {"DIRECT"}).value_or(-1), 1);
  EXPECT_EQ(::recv(t2, &b, 1, 0), 0);
  EXPECT_TRUE(c.GetConnections(Clock::now() + 5s)->conns.empty());
  ::close(t1);
  ::close(t2);
}

// ---- process --------------------------------------------------------------------------------

TEST(StandInProcessTest, StartupRefusalsFlagsAndSignals) {
  TempDir dir;
  // The YAML is well formed, so this refusal comes from the core's own check of the rule's target.
  writeFile(dir / "bad.yaml", "rules:\n  - MATCH,Nope\n");
  auto bad = tavo::testkit::run({STANDIN_CORE, "-d", dir.path(), "-f", dir / "bad.yaml"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(
      bad.out.find(
          "level=fatal msg=\"Parse config error: rules[0] [MATCH,Nope] error: proxy [Nope] not found\""),
      std::string::npos)
      << bad.out;

  // An empty file is refused with status 1, unlike a missing one, which is created with a default
  // further down.
  writeFile(dir / "empty.yaml", "");
  EXPECT_EQ(tavo::testkit::run({STANDIN_CORE, "-d", dir.path(), "-f", dir / "empty.yaml"}).code, 1);

  auto tested = tavo::testkit::run({STANDIN_CORE, "-d", dir.path(), "-f", dir / "bad.yaml", "-t"});
  EXPECT_EQ(tested.code, 1);
  EXPECT_NE(tested.out.find("configuration file " + (dir / "bad.yaml") + " test failed"), std::string::npos);
  writeFile(dir / "good.yaml", "mixed-port: 0\n");
  // Also covers the "--f=" spelling, with two dashes and an equals sign. The output is compared
  // whole, so a successful test may print nothing besides this line.
  auto good = tavo::testkit::run({STANDIN_CORE, "-d", dir.path(), "--f=" + (dir / "good.yaml"), "-t"});
  EXPECT_EQ(good.code, 0);
  EXPECT_EQ(good.out, "configuration file " + (dir / "good.yaml") + " test is successful\n");
  auto version = tavo::testkit::run({STANDIN_CORE, "-v"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("Mihomo Meta v1.19.2 linux amd64 with go", 0), 0u);

  // Relative -d and -f resolve against the working directory; a missing -f is created.
  auto made = tavo::testkit::run({STANDIN_CORE, "-d", "home", "-f", "new.yaml", "-t"}, {.cwd = dir.path()});
  // The file is expected next to "home" and not inside it: -f is relative to the working
  // directory, not to the directory given with -d.
  EXPECT_EQ(made.code, 0);
  EXPECT_EQ(readFile(dir / "new.yaml"), "mixed-port: 7890\n");

  // Started as the product starts it: cache.db appears, SIGTERM ends it with status 0.
  {
    StandIn core(kBase);
    EXPECT_TRUE(tavo::core::isFile(core.dir / "cache.db"));
    // Stop() succeeding does not by itself tell how the process ended; an empty ExitErr() stands
    // for status 0. The message after it is evaluated only on failure, so the empty error is not
    // dereferenced when all is well.
    ASSERT_TRUE(core.proc.Stop());
    EXPECT_FALSE(core.proc.ExitErr()) << core.proc.ExitErr()->text();
    EXPECT_NE(core.log().find("Mihomo shutting down"), std::string::npos);
  }
}

TEST(StandInProcessTest, TestSwitches) {
  // The controller answers /version while /proxies is still empty.
  {
    // The checks in this block must run within the three seconds of the switch. The constructor
    // still returns normally, so an empty proxy list does not count against the core's health.
    StandIn core(kBase, {{"STANDIN_EMPTY_PROXIES_MS", "3000"}});
    EXPECT_EQ(core.call("GET", "/version").status, 200);
    EXPECT_EQ(core.call("GET", "/proxies").body, "{\"proxies\":{}}\n");
    EXPECT_EQ(parse(core.call("GET", "/configs").body).find("mixed-port")->text, "0");
  }
  // Exiting on its own: the supervisor sees the exit while waiting.
  {
    // The controller is delayed for a minute, so the core cannot become healthy before it exits
    // after 100 ms. The constructor must not wait here, since it would throw on the very exit this
    // test wants to observe.
    StandIn core(kBase, {{"STANDIN_EXIT_AFTER_MS", "100"}, {"STANDIN_CONTROLLER_DELAY_MS", "60000"}}, false);
    auto r = tavo::core::waitHealthyOn(tavo::core::ProcFS::system(), core.ctlPort, Clock::now() + 30s,
                                       core.proc.Pid(), "s3cret", &core.proc.Done());
    // The exit is noticed through Done(), which gives this error in place of a timeout after 30
    // seconds.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "core exited prematurely");
    EXPECT_EQ(core.proc.ExitErr()->text(), "exit status 2");
  }
  // SIGTERM ignored: only the supervisor's SIGKILL ends it.
  {
    StandIn core(kBase, {{"STANDIN_IGNORE_SIGTERM", "1"}});
    // Stop() still reports success when it has to kill the process; the difference shows only in
    // the exit error.
    ASSERT_TRUE(core.proc.Stop());
    EXPECT_EQ(core.proc.ExitErr()->text(), "signal: killed");
  }
  // A wrong secret is never healthy.
  {
    StandIn core(kBase);
    // The pid and port are right in both calls, so the secret alone decides the result.
    EXPECT_FALSE(tavo::core::healthyOn(tavo::core::ProcFS::system(), core.ctlPort, core.proc.Pid(), "wrong"));
    EXPECT_TRUE(tavo::core::healthyOn(tavo::core::ProcFS::system(), core.ctlPort, core.proc.Pid(), "s3cret"));
  }
}

}  // namespace
