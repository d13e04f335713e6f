// The controller client against a controller served in this process (cpp-httplib), which
// records every request as it arrived on the wire.
#include "internal/ctl/ctl.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "testkit/testkit.h"

namespace tavo::ctl {
namespace {

using namespace std::chrono_literals;

// Holds copies of the request's fields, so a record stays valid after httplib has dropped the
// request. The two flags are needed because `get_header_value` gives an empty string both for a
// missing header and for an empty one.
struct Seen {
  std::string method, target, body, authorization, contentType;
  bool hasContentType = false;
  bool hasAuthorization = false;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A controller on an ephemeral loopback port: every request is recorded, then answered by
// the handler (by default 200 with an empty JSON object).
class Server {
 public:
  // The steps run in a fixed order: bind, which yields the port, then the longer backlog, then the
  // accept thread, then a wait for its loop. Once the constructor returns, a client can connect at
  // once and the destructor can stop the loop.
  explicit Server(Handler h = nullptr) : handler_(std::move(h)) {
    // Parallel probes must not queue behind a small pool or a short listen backlog.
    srv_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Setting this callback replaces httplib's default socket options, so address reuse is
    // switched on here by hand.
    srv_.set_socket_options([this](int fd) {
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // httplib opens the listening socket itself and passes its descriptor only to this callback.
      // It is kept so that `listen` can be called on it a second time, which raises the backlog on
      // a socket that is already listening.
      listenFd_ = fd;
    });
    // Every method and path ends in one handler, after the body has been read.
    const auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers the recording alone. Handlers run outside it, so one that sleeps or
        // blocks holds up neither the recording of parallel requests nor a test calling `seen()`.
        std::lock_guard lk(mu_);
        seen_.push_back(Seen{req.method, req.target, req.body, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.has_header("Content-Type"),
                             req.has_header("Authorization")});
      }
      if (handler_) {
        handler_(req, res);
      } else {
        res.set_content("{}", "application/json");
      }
    };
    srv_.Get(".*", record);
    srv_.Put(".*", record);
    srv_.Patch(".*", record);
    srv_.Delete(".*", record);
    srv_.Post(".*", record);
    // Written before the thread starts and not changed afterwards, which is why `client()` reads
    // the port without a lock.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ::listen(listenFd_, 128);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() is lost on a server whose loop has not started yet.
    while (!srv_.is_running()) std::this_thread::yield();
  }
  // `stop()` ends the accept loop, and the join then waits until httplib's pool has finished its
  // running handlers. A handler that waits on a condition must therefore be released before the
  // server goes out of scope, or this join hangs. Joining here also keeps `handler_` and `mu_`
  // alive while handlers still use them.
  ~Server() {
    srv_.stop();
    thread_.join();
  }
  // Only the port is redirected; the rest stays as `New` sets it. The client is returned by value,
  // so a test can shorten `hc.timeout` on its own copy without affecting others.
  Client client(const std::string& secret = "s3cret") const {
    Client c = New(secret);
    c.hc.port = port_;
    return c;
  }
  // Returns a snapshot taken under the lock, so callers can loop over it freely. Requests that
  // arrive later show up only in a new call.
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  Handler handler_;
  httplib::Server srv_;
  // Borrowed from httplib, which closes it; nothing here may close it.
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that the const `seen()` can lock it.
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Computed afresh at each call, so every operation gets its own ten seconds, however long the
// steps before it took.
Deadline soon() {
  return Clock::now() + 10s;
}

// Returns void, which lets a handler answer and leave in one statement with `return json(...)`.
void json(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json");
}

// A one-shot raw server: reads the request head, writes `answer`, closes.
class RawServer {
 public:
  // The address is zero-initialised, so the port is 0 and the kernel picks a free one, which
  // `getsockname` reads back. The socket already listens before the thread starts, so a client
  // that connects early waits in the backlog and is not refused.
  explicit RawServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // In and out parameter: it must hold the buffer size before `getsockname` is called.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The answer is moved into the lambda because the constructor's parameter is gone by the time
    // the thread writes it.
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before a client has connected.
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // The head may arrive in pieces, and the blank line that ends it may straddle two reads, so
      // the search covers everything gathered so far. Reading the request before closing matters
      // too: closing a socket with unread input can reset the connection and lose the answer on
      // its way to the client.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      [[maybe_unused]] auto w = ::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in `accept`, without which the join would never
  // return. The descriptor is closed only after the join, so its number can't be reused while the
  // thread may still use it.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

// ---- The requests ---------------------------------------------------------------------------

TEST(CtlRequestTest, MethodsPathsBodiesAndHeaders) {
  testkit::TempDir dir;
  // Quotes, line breaks and the characters <, & and > are in the file on purpose: the Reload row
  // below expects each of them escaped inside the JSON payload.
  testkit::writeFile(dir / "runtime.yaml", "mode: rule\nname: \"<a&b>\"\n");
  struct Case {
    std::string name;
    std::function<void(const Client&)> call;
    std::string method, target;
    // Without a value, the row expects a request that carries no Content-Type header.
    std::optional<std::string> body;
  };
  // Results are discarded because only the outgoing request is checked; the empty object the
  // server answers is not even valid for some operations, such as ProxyDelay. Path and query are
  // escaped differently: a space becomes %20 in a path segment but + in the query's `url` value.
  // Non-ASCII names are escaped byte by byte in UTF-8, so 香 turns into %E9%A6%99.
  const Case cases[] = {
      {"Mode", [](const Client& c) { (void)c.Mode(soon()); }, "GET", "/configs", {}},
      {"SetMode", [](const Client& c) { (void)c.SetMode(soon(), "global"); }, "PATCH", "/configs",
       R"({"mode":"global"})"},
      {"Reload", [&](const Client& c) { (void)c.Reload(soon(), dir / "runtime.yaml"); }, "PUT",
       "/configs?force=true", R"({"payload":"mode: rule\nname: \"\u003ca\u0026b\u003e\"\n"})"},
      {"Proxies", [](const Client& c) { (void)c.Proxies(soon()); }, "GET", "/proxies", {}},
      {"Proxy",
       [](const Client& c) { (void)c.GetProxy(soon(), "HK 01/香港"); },
       "GET",
       "/proxies/HK%2001%2F%E9%A6%99%E6%B8%AF",
       {}},
      {"Select", [](const Client& c) { (void)c.Select(soon(), "Proxy;A,B?", "JP+02@x"); }, "PUT",
       "/proxies/Proxy%3BA%2CB%3F", R"({"name":"JP+02@x"})"},
      {"Traffic", [](const Client& c) { (void)c.Traffic(soon()); }, "GET", "/connections", {}},
      {"Connections", [](const Client& c) { (void)c.GetConnections(soon()); }, "GET", "/connections", {}},
      {"CloseConnection",
       [](const Client& c) { (void)c.CloseConnection(soon(), "5d0c/9f1e"); },
       "DELETE",
       "/connections/5d0c%2F9f1e",
       {}},
      {"CloseConnection all",
       [](const Client& c) { (void)c.CloseConnection(soon(), ""); },
       "DELETE",
       "/connections",
       {}},
      {"ProxyDelay",
       [](const Client& c) {
         (void)c.ProxyDelay(soon(), "🇯🇵 Tokyo", "http://a.example/gen 204?x=1&y=~", 5000);
       },
       "GET",
       "/proxies/%F0%9F%87%AF%F0%9F%87%B5%20Tokyo/"
       "delay?timeout=5000&url=http%3A%2F%2Fa.example%2Fgen+204%3Fx%3D1%26y%3D~",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so the recorded list holds that row's requests and nothing else.
    Server srv;
    c.call(srv.client());
    const auto seen = srv.seen();
    // Proves that an operation sends exactly one request, and protects the `seen[0]` accesses
    // below.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].authorization, "Bearer s3cret");
    EXPECT_EQ(seen[0].hasContentType, c.body.has_value());
    if (c.body) {
      EXPECT_EQ(seen[0].body, *c.body);
      EXPECT_EQ(seen[0].contentType, "application/json");
    }
  }

  Server srv;
  (void)srv.client("").Mode(soon());
  ASSERT_EQ(srv.seen().size(), 1u);
  // Sent even when the secret is empty ("Bearer " on the wire; the parser trims the space).
  EXPECT_TRUE(srv.seen()[0].hasAuthorization);
  EXPECT_EQ(srv.seen()[0].authorization, "Bearer");
}

TEST(CtlRequestTest, SegmentEscaping) {
  // Pins both sides of the rule: slash, semicolon, comma, question mark, hash, percent and space
  // are escaped, while the characters in "-_.~$&+:=@" pass through unchanged. Escaping the slash
  // keeps a name such as "a/b" within one path segment. Control bytes become two upper-case hex
  // digits, so 0x7f gives %7F.
  const std::pair<const char*, const char*> cases[] = {
      {"HK 01", "HK%2001"},         {"a/b", "a%2Fb"},         {"x;y,z?#%", "x%3By%2Cz%3F%23%25"},
      {"-_.~$&+:=@", "-_.~$&+:=@"}, {"Ünï", "%C3%9Cn%C3%AF"}, {"\x01\x7f", "%01%7F"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeSegment(in), want) << in;
}

// ---- Reading the answers --------------------------------------------------------------------

TEST(CtlAnswerTest, ModeAndProxies) {
  // Targets other than the three known ones fall through to the 404 at the end, which the "Nope"
  // lookup relies on.
  Server srv([](const httplib::Request& req, httplib::Response& res) {
    if (req.target == "/configs") return json(res, R"({"port":0,"mixed-port":7890,"mode":"GLOBAL"})");
    if (req.target == "/proxies") {
      return json(res, R"({"proxies":{
        "GLOBAL":{"name":"GLOBAL","type":"Selector","now":"DIRECT","all":["DIRECT","REJECT","HK 01"],"history":[],"alive":true},
        "HK 01":{"name":"HK 01","type":"Shadowsocks","history":[{"time":"2025","delay":142}],"udp":true},
        "LB":{"name":"LB","type":"LoadBalance","all":["HK 01"]}}})");
    }
    if (req.target == "/proxies/Nameless")
      return json(res, R"({"type":"Selector","now":"A","all":["A","B"]})");
    json(res, R"({"message":"Resource not found"})", 404);
  });
  const Client c = srv.client();
  // The server sends "GLOBAL"; the client hands the mode back in lower case.
  EXPECT_EQ(c.Mode(soon()).value_or("?"), "global");

  auto all = c.Proxies(soon());
  // An assertion that stops the test, since the lines below dereference the result.
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  const Proxy& global = all->at("GLOBAL");
  EXPECT_EQ(global.Type, "Selector");
  EXPECT_EQ(global.Now, "DIRECT");
  EXPECT_EQ(global.All, (std::vector<std::string>{"DIRECT", "REJECT", "HK 01"}));
  EXPECT_TRUE(global.IsGroup());
  // "HK 01" comes without an `all` list and is not a group. "LB" has the list but no `now`, and is
  // still a group whose `Now` is empty.
  EXPECT_FALSE(all->at("HK 01").IsGroup());
  EXPECT_TRUE(all->at("LB").IsGroup());
  EXPECT_EQ(all->at("LB").Now, "");

  auto nameless = c.GetProxy(soon(), "Nameless");
  ASSERT_TRUE(nameless);
  // The answer has no name field, so the client fills in the name it was asked for.
  EXPECT_EQ(nameless->Name, "Nameless");
  EXPECT_EQ(nameless->All, (std::vector<std::string>{"A", "B"}));

  auto missing = c.GetProxy(soon(), "Nope");
  ASSERT_FALSE(missing);
  // The text joins the status and the `message` field of the body, while `HTTPStatus` gives the
  // number without any parsing of that text.
  EXPECT_EQ(missing.error().text(), "controller HTTP 404: Resource not found");
  EXPECT_EQ(HTTPStatus(missing.error()), 404);
}

TEST(CtlAnswerTest, Connections) {
  // The first connection fills the fields checked below. The second has null metadata and must
  // still decode, because one sparse entry may not spoil the whole list.
  Server srv([](const httplib::Request&, httplib::Response& res) {
    json(res, R"({"downloadTotal":1048576,"uploadTotal":20480,"connections":[
      {"id":"5d0c","metadata":{"network":"tcp","type":"HTTPS","sourceIP":"127.0.0.1","destinationIP":"",
        "sourcePort":"52344","destinationPort":"443","host":"www.example.com","sniffHost":"sni.example","process":"curl",
        "uid":0,"dscp":0},
       "upload":812,"download":5230,"start":"2025-03-01T10:15:30.123456789+08:00",
       "chains":["HK 01","Auto","Proxy"],"rule":"DomainSuffix","rulePayload":"example.com"},
      {"id":"77aa","metadata":null,"upload":0,"download":9007199254740993,"start":"","chains":["DIRECT"],"rule":"","rulePayload":""}],
      "memory":0})");
  });
  auto conns = srv.client().GetConnections(soon());
  ASSERT_TRUE(conns) << conns.error().text();
  EXPECT_EQ(conns->totals.Download, 1048576);
  EXPECT_EQ(conns->totals.Upload, 20480);
  ASSERT_EQ(conns->conns.size(), 2u);
  const Conn& a = conns->conns[0];
  EXPECT_EQ(a.ID, "5d0c");
  EXPECT_EQ(a.Upload, 812);
  EXPECT_EQ(a.Download, 5230);
  EXPECT_EQ(a.Start, "2025-03-01T10:15:30.123456789+08:00");
  EXPECT_EQ(a.Chains, (std::vector<std::string>{"HK 01", "Auto", "Proxy"}));
  EXPECT_EQ(a.Rule, "DomainSuffix");
  EXPECT_EQ(a.Payload, "example.com");
  EXPECT_EQ(a.Meta.Network, "tcp");
  EXPECT_EQ(a.Meta.Type, "HTTPS");
  EXPECT_EQ(a.Meta.SourceIP, "127.0.0.1");
  EXPECT_EQ(a.Meta.DstIP, "");
  EXPECT_EQ(a.Meta.DstPort, "443");
  EXPECT_EQ(a.Meta.Host, "www.example.com");
  EXPECT_EQ(a.Meta.Sniff, "sni.example");
  EXPECT_EQ(a.Meta.Process, "curl");
  // This is 2^53 + 1, the first whole number a double can't represent. Read through a double it
  // would come out as 9007199254740992.
  EXPECT_EQ(conns->conns[1].Download, 9007199254740993) << "64-bit counts are read exactly";

  // Traffic asks for the same /connections target and returns just the totals, so the figures
  // match those above.
  auto traffic = srv.client().Traffic(soon());
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->Upload, 20480);
  EXPECT_EQ(traffic->Download, 1048576);
}

TEST(CtlAnswerTest, UndecodableAnswersGiveTheOperationsOwnText) {
  struct Case {
    std::string name;
    std::string body;
    std::function<std::optional<Error>(const Client&)> call;
    std::string want;  // empty: no error
  };
  // The operations return different result types. These adapters reduce each one to an optional
  // error, so a single table can hold them all.
  auto modeOf = [](const Client& c) -> std::optional<Error> {
    auto r = c.Mode(soon());
    return r ? std::nullopt : std::optional(r.error());
  };
  auto proxiesOf = [](const Client& c) -> std::optional<Error> {
    auto r = c.Proxies(soon());
    return r ? std::nullopt : std::optional(r.error());
  };
  auto proxyOf = [](const Client& c) -> std::optional<Error> {
    auto r = c.GetProxy(soon(), "A");
    return r ? std::nullopt : std::optional(r.error());
  };
  auto connsOf = [](const Client& c) -> std::optional<Error> {
    auto r = c.GetConnections(soon());
    return r ? std::nullopt : std::optional(r.error());
  };
  auto trafficOf = [](const Client& c) -> std::optional<Error> {
    auto r = c.Traffic(soon());
    return r ? std::nullopt : std::optional(r.error());
  };
  // The rows pin how lenient decoding is: a null field counts as absent and succeeds, while a
  // value of the wrong type fails the whole answer. So {"mode":null} gives no error but {"mode":1}
  // does. A failure deep inside, such as a number in `chains`, still yields the operation's
  // general text. Traffic shares the text of the connections operation.
  const Case cases[] = {
      {"configs not JSON", "<html>", modeOf, "controller returned invalid configs"},
      {"mode a number", R"({"mode":1})", modeOf, "controller returned invalid configs"},
      {"configs an array", R"([])", modeOf, "controller returned invalid configs"},
      {"mode null", R"({"mode":null})", modeOf, ""},
      {"proxies an array", R"({"proxies":[]})", proxiesOf, "controller returned invalid proxies"},
      {"proxy all not a list", R"({"proxies":{"A":{"all":"B"}}})", proxiesOf,
       "controller returned invalid proxies"},
      {"proxies null", R"({"proxies":null})", proxiesOf, ""},
      {"proxy truncated", R"({"name":"A")", proxyOf, "controller returned invalid proxy"},
      {"connection count a float", R"({"uploadTotal":1.5})", connsOf,
       "controller returned invalid connections"},
      {"traffic count a string", R"({"downloadTotal":"5"})", trafficOf,
       "controller returned invalid connections"},
      {"connections an object", R"({"connections":{}})", connsOf, "controller returned invalid connections"},
      {"connections null", R"({"downloadTotal":0,"uploadTotal":0,"connections":null})", connsOf, ""},
      {"chain not a text", R"({"connections":[{"id":"x","chains":[1]}]})", connsOf,
       "controller returned invalid connections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv([&](const httplib::Request&, httplib::Response& res) { json(res, c.body); });
    const auto err = c.call(srv.client());
    // No error is compared as an empty string, matching the empty `want` of the rows that must
    // succeed.
    EXPECT_EQ(err ? err->text() : "", c.want);
  }
}

TEST(CtlAnswerTest, ProxyDelayResults) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // the delay, or the error text
  };
  // A fraction is cut off, not rounded, so 12.9 gives 12. A delay must be positive: 0, a negative
  // number, a text or a missing field is refused even with status 200. With an error status, the
  // controller's own message is reported instead.
  const Case cases[] = {
      {R"({"delay":142})", 200, "142"},
      {R"({"delay":12.9})", 200, "12"},
      {R"({"delay":0})", 200, "controller returned invalid delay result"},
      {R"({"delay":-3})", 200, "controller returned invalid delay result"},
      {R"({"delay":"5"})", 200, "controller returned invalid delay result"},
      {R"({})", 200, "controller returned invalid delay result"},
      {R"({"message":"Timeout"})", 504, "controller HTTP 504: Timeout"},
      {R"({"message":"An error occurred in the delay test"})", 503,
       "controller HTTP 503: An error occurred in the delay test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Server srv([&](const httplib::Request&, httplib::Response& res) { json(res, c.body, c.status); });
    auto r = srv.client().ProxyDelay(soon(), "A", "https://www.gstatic.com/generate_204", 5000);
    // Success and failure are both turned into text, so one `want` column covers them.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.want);
  }
}

// ---- Transport -----------------------------------------------------------------------------

TEST(CtlTransportTest, Failures) {
  Client closed = New("s");
  // Nothing accepts connections on this port, so there is no answer. The text is "controller
  // unreachable", callers can test for the kind with `is`, and the status is 0.
  closed.hc.port = testkit::closedPort();
  const auto refused = closed.Mode(soon());
  EXPECT_EQ(refused.error().text(), "controller unreachable");
  EXPECT_TRUE(refused.error().is(ErrUnreachable));
  EXPECT_EQ(HTTPStatus(refused.error()), 0);

  Server srv;
  // The deadline is checked before anything is sent, as the empty record below shows.
  EXPECT_EQ(srv.client().Mode(Clock::now() - 1s).error().text(), "controller unreachable")
      << "deadline already passed";
  EXPECT_TRUE(srv.seen().empty());

  // An answer that never comes: the client's own time limit ends the request.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  {
    // `mu`, `cv` and `release` are declared outside this block because the handler uses them until
    // the server is destroyed. The release further down has to come before the closing brace,
    // since the server's destructor waits for the blocked handler.
    Server slow([&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      json(res, "{}");
    });
    Client c = slow.client();
    // The shorter of the two limits wins: 200 ms ends the request although the deadline is a
    // minute away.
    c.hc.timeout = 200ms;
    EXPECT_EQ(c.Mode(Clock::now() + 60s).error().text(), "controller unreachable");
    {
      // The flag is changed under the mutex so that the handler can't miss the notification
      // between testing the flag and going to sleep.
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }

  // A body cut short by the peer.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"mode\":");
  // The head promises 100 bytes but only 8 follow before the connection closes. Since the
  // controller did answer, the failure is reported as a failed read and not as unreachable.
  Client c = New("s");
  c.hc.port = cut.port;
  EXPECT_EQ(c.doRequest(soon(), "GET", "/configs").error().text(), "controller read failed");
}

TEST(CtlTransportTest, StatusRedirectAndSizeCap) {
  Server srv([](const httplib::Request& req, httplib::Response& res) {
    // A redirect counts as a plain error status. If the client followed it, /elsewhere would
    // appear among the recorded targets, which the loop below rules out.
    if (req.target == "/configs") {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
      return;
    }
    if (req.target == "/version") return json(res, R"({"message":"Unauthorized"})", 401);
    if (req.target == "/proxies") {
      // 40 MiB of valid JSON: {"proxies":{"x":"aaaa…"}}
      std::string big = R"({"proxies":{"x":")";
      // The filler's length is worked out from the prefix already in `big`, leaving room for the
      // closing quote and two braces.
      big.append((40u << 20) - big.size() - 4, 'a');
      big += "\"}}";
      return json(res, big);
    }
    json(res, "{}");
  });
  const Client c = srv.client();
  EXPECT_EQ(c.Mode(soon()).error().text(), "controller HTTP 302");
  EXPECT_EQ(c.doRequest(soon(), "GET", "/version").error().text(), "controller HTTP 401: Unauthorized");
  for (const auto& s : srv.seen()) EXPECT_NE(s.target, "/elsewhere") << "a redirect is never followed";

  auto raw = c.doRequest(soon(), "GET", "/proxies");
  ASSERT_TRUE(raw);
  // An oversized answer is no error at this level: `doRequest` succeeds with the first `kMaxBody`
  // bytes. The cut takes away the end of the JSON, so the failure surfaces only when `Proxies`
  // decodes it.
  EXPECT_EQ(raw->size(), kMaxBody);
  EXPECT_EQ(c.Proxies(soon()).error().text(), "controller returned invalid proxies");
}

// A refusal carries the core's reason, and its status as a payload that callers test by kind.
TEST(CtlTransportTest, RefusalsCarryTheCoresReason) {
  struct Case {
    std::string body, contentType;
    int status;
    std::string want;
  };
  // The reason is appended only when the body is JSON with a non-empty text in `message`. A
  // plain-text body, an empty message, a number or no body at all leaves just the status. The
  // first row also shows that a line break after the JSON does no harm.
  const Case cases[] = {
      {R"({"message":"rules[0] [IP-CIDR,not-a-cidr,DIRECT] error: payloadRule error"})"
       "\n",
       "application/json", 400,
       "controller HTTP 400: rules[0] [IP-CIDR,not-a-cidr,DIRECT] error: payloadRule error"},
      {R"({"message":"proxy group[2]: Streaming: 'HK 09' not found"})", "application/json", 400,
       "controller HTTP 400: proxy group[2]: Streaming: 'HK 09' not found"},
      {"404 page not found\n", "text/plain; charset=utf-8", 404, "controller HTTP 404"},
      {R"({"message":""})", "application/json", 400, "controller HTTP 400"},
      {R"({"message":42})", "application/json", 400, "controller HTTP 400"},
      {"", "", 405, "controller HTTP 405"},
  };
  testkit::TempDir dir;
  testkit::writeFile(dir / "runtime.yaml", "mixed-port: 7688\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Server srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // Skipping `set_content` for the empty row keeps a Content-Type header out of that answer.
      if (!c.body.empty()) res.set_content(c.body, c.contentType);
    });
    const auto r = srv.client().Reload(soon(), dir / "runtime.yaml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // Checks that the error carries an `HTTPError` payload, which `HTTPStatus` below must find
    // both directly and after `wrap` has put its own text in front.
    ASSERT_NE(r.error().as<HTTPError>(), nullptr);
    EXPECT_EQ(HTTPStatus(r.error()), c.status);
    EXPECT_EQ(HTTPStatus(wrap("reload config", r.error())), c.status) << "the kind survives wrapping";
  }
  Client closed = New("s");
  closed.hc.port = testkit::closedPort();
  EXPECT_EQ(HTTPStatus(closed.Mode(soon()).error()), 0) << "no answer is no status";
}

// A reload is given far longer than an ordinary request: the core answers it only once applied.
TEST(CtlTransportTest, ReloadOutwaitsTheRequestLimit) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "runtime.yaml", "mixed-port: 7688\n");
  Server srv([&](const httplib::Request& req, httplib::Response& res) {
    (void)req;
    // The 600 ms lie between the limits under test: longer than the client's 200 ms, so Mode gives
    // up; shorter than the ten seconds of `soon()`, so the first Reload succeeds; longer than the
    // 300 ms deadline, so the second Reload fails.
    std::this_thread::sleep_for(600ms);
    res.status = 204;
  });
  Client c = srv.client();
  c.hc.timeout = 200ms;
  EXPECT_EQ(c.Mode(soon()).error().text(), "controller unreachable") << "not for ordinary requests";
  EXPECT_TRUE(c.Reload(soon(), dir / "runtime.yaml")) << "a reload waits for its answer";
  EXPECT_EQ(c.Reload(Clock::now() + 300ms, dir / "runtime.yaml").error().text(), "controller unreachable")
      << "within the caller's deadline";
}

TEST(CtlTransportTest, ReloadReadsTheFileFirst) {
  testkit::TempDir dir;
  Server srv;
  // Both failures, a missing file and a directory in place of a file, must show up before any
  // request is made; the empty record at the end confirms it.
  auto r = srv.client().Reload(soon(), dir / "missing.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "read runtime config: open " + (dir / "missing.yaml") + ": no such file or directory");
  auto d = srv.client().Reload(soon(), dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "read runtime config: refusing " + dir.path() + ": not a regular file");
  EXPECT_TRUE(srv.seen().empty());
}

// ---- CloseVia -------------------------------------------------------------------------------

TEST(CtlCloseViaTest, ClosesTheConnectionsThroughTheNames) {
  // One GET lists the connections, then a DELETE goes out for each match. Connection 1 matches two
  // names but is closed once. Connection 2 matches none, and 4 differs in case, so both stay open.
  // The entry with an empty id must be skipped: closing with an empty id would address
  // /connections itself, which means all connections.
  Server srv([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      return json(res, R"({"connections":[
        {"id":"1","chains":["HK 01","Auto","Proxy"]},
        {"id":"2","chains":["DIRECT"]},
        {"id":"","chains":["HK 01"]},
        {"id":"3","chains":["JP 02","Proxy"]},
        {"id":"4","chains":["hk 01"]},
        {"id":"5","chains":["Auto"]}]})");
    }
    if (req.target == "/connections/5") return json(res, R"({"message":"boom"})", 500);
    res.status = 204;
  });
  auto n = srv.client().CloseVia(soon(), {"HK 01", "JP 02", "Auto"});
  ASSERT_TRUE(n) << n.error().text();
  // Connections 1 and 3 close, which makes 2. The error 500 for connection 5 neither fails the
  // call nor raises the count.
  EXPECT_EQ(*n, 2) << "the failed close of 5 is not counted";
  std::vector<std::string> deletes;
  for (const auto& s : srv.seen()) {
    if (s.method == "DELETE") deletes.push_back(s.target);
  }
  // Compared without sorting, so the closes must follow the order of the listing.
  EXPECT_EQ(deletes, (std::vector<std::string>{"/connections/1", "/connections/3", "/connections/5"}));

  // If the list itself can't be decoded there is nothing to close, and its error comes back
  // unchanged.
  Server broken([](const httplib::Request&, httplib::Response& res) { json(res, "[", 200); });
  EXPECT_EQ(broken.client().CloseVia(soon(), {"A"}).error().text(),
            "controller returned invalid connections");
}

// ---- NodesDelay ------------------------------------------------------------------------------

// Delay answers that take `holdMs` each; counts how many are in flight at once.
struct DelayServer {
  // Guards the counters and `probed`, which handlers change in parallel.
  std::mutex mu;
  int inFlight = 0, maxInFlight = 0;
  std::vector<std::string> probed;
  // This set and `holdMs` are read by the handlers without the lock, so a test must set them
  // before its first probe.
  std::set<std::string> failing;
  int holdMs = 0;
  // Declared last so that it is destroyed first: its destructor waits for running handlers, which
  // use the members above. The name is cut out by length, 9 for "/proxies/" and 6 for "/delay", so
  // "/proxies/BB/delay" with 17 characters leaves 2, "BB".
  Server srv{[this](const httplib::Request& req, httplib::Response& res) {
    // "/proxies/<name>/delay", decoded
    const std::string name = req.path.substr(9, req.path.size() - 9 - 6);
    {
      std::lock_guard lk(mu);
      probed.push_back(name);
      // The increment comes first, so the request being handled is part of the maximum.
      maxInFlight = std::max(maxInFlight, ++inFlight);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));  // widens the overlap only
    {
      std::lock_guard lk(mu);
      --inFlight;
    }
    if (failing.contains(name)) return json(res, R"({"message":"Timeout"})", 504);
    // The delay depends on the length of the name, so a result stored under a name of another
    // length would be noticed.
    json(res, R"({"delay":)" + std::to_string(10 + name.size()) + "}");
  }};
};

TEST(CtlNodesDelayTest, SkipsBuiltinsAndKeepsOnlySuccesses) {
  DelayServer d;
  d.failing = {"bad"};
  // DIRECT and REJECT are never probed, but lower-case "direct" is an ordinary name and gets 10 +
  // 6 = 16. "bad" is probed, yet its failure only leaves it out of the map.
  const auto got = d.srv.client().NodesDelay(soon(), {"DIRECT", "REJECT", "A", "bad", "direct", "BB"},
                                             "http://t.example/", 1000);
  EXPECT_EQ(got, (std::map<std::string, std::int64_t>{{"A", 11}, {"BB", 12}, {"direct", 16}}));
  // Probes run in parallel and arrive in no fixed order, so they are sorted before the comparison.
  // Upper case sorts before lower case, which puts "BB" ahead of "bad".
  std::sort(d.probed.begin(), d.probed.end());
  EXPECT_EQ(d.probed, (std::vector<std::string>{"A", "BB", "bad", "direct"}));

  DelayServer late;
  // With the deadline already past, the result is an empty map and no probe reaches the server.
  EXPECT_TRUE(late.srv.client().NodesDelay(Clock::now() - 1s, {"A", "B"}, "http://t.example/", 1000).empty());
  EXPECT_TRUE(late.probed.empty());
}

TEST(CtlNodesDelayTest, TwelveProbesAtOnce) {
  DelayServer d;
  // Holding each answer for 300 ms gives all the workers time to overlap. Without it, quick
  // answers could keep the maximum below the limit and the exact comparison would fail at random.
  d.holdMs = 300;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("node" + std::to_string(i));
  const auto got = d.srv.client().NodesDelay(Clock::now() + 60s, names, "http://t.example/", 1000);
  EXPECT_EQ(got.size(), names.size());
  // Equality checks both directions: no more workers than allowed, and no fewer. The server's pool
  // of 64 threads is larger than that, so the limit measured is the client's.
  EXPECT_EQ(d.maxInFlight, kDelayWorkers);
}

TEST(CtlNodesDelayTest, DeadlineStopsTheFeeding) {
  // Every probe hangs until the test ends it, so all twelve workers stay busy and the
  // thirteenth name can never be handed over before the deadline.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> requests{0};
  {
    Server srv([&](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so probes that are never answered in time are included.
      ++requests;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      json(res, R"({"delay":5})");
    });
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back("n" + std::to_string(i));
    // The probe timeout of 60000 ms is far beyond the deadline of one second, so it is the
    // deadline that ends the call. With 20 names, 8 are left that must not be sent.
    const auto got = srv.client().NodesDelay(Clock::now() + 1s, names, "http://t.example/", 60000);
    EXPECT_TRUE(got.empty());
    {
      // Must happen inside this block, because the server's destructor waits for the handlers
      // still blocked on `cv`.
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }
  // Read after the server is gone and its handlers have finished, so no late request can change
  // the count.
  EXPECT_EQ(requests.load(), kDelayWorkers);
}

}  // namespace
}  // namespace tavo::ctl
