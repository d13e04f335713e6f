// Outbound connections through the configured proxies, and the delay test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/httpplain/httpplain.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "standin.h"

namespace standin {
namespace {

using tavo::fail;
using tavo::httpplain::Fd;

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port: "::1" with 443 gives "[::1]:443", "example.com" with 80 gives "example.com:80". The
// host must come without brackets of its own.
std::string hostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string peerIP(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Packs three bytes into a 24-bit number and cuts it into four 6-bit indexes into t: "Man" is
// 0x4D616E, cut into 19, 22, 5 and 46, which gives "TWFu".
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left over fills two characters and the rest is padding: "M" gives "TQ==". With two
  // left over, "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// The deadline is a point in time, not a duration, so one value can cover the dial, this write and
// the read that follows. send may take just part of the data, hence the offset; MSG_NOSIGNAL turns
// a closed peer into an error return instead of SIGPIPE.
Status writeAll(int fd, const std::string& s, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < s.size()) {
    if (!tavo::httpplain::waitReady(fd, true, deadline)) return fail("i/o timeout");
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return fail("write failed");
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads a response head byte by byte (nothing of the tunnel behind it is consumed).
Result<std::string> readHead(int fd, Clock::time_point deadline) {
  std::string head;
  // The size cap ends the loop for a peer that never sends the blank line. The head read so far is
  // then returned, and the callers look at its status line alone.
  while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
    if (!tavo::httpplain::waitReady(fd, false, deadline)) return fail("i/o timeout");
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return fail("unexpected EOF");
    head += c;
  }
  return head;
}

// The second field of the status line: "HTTP/1.1 200 OK" gives 200. 0 means that no number could
// be read there, which both callers treat as a failure.
int statusOf(const std::string& head) {
  const std::string statusLine = head.substr(0, head.find('\r'));
  const auto f = tavo::text::fields(statusLine);
  if (f.size() < 2) return 0;
  return std::atoi(std::string(f[1]).c_str());
}

// On success the caller owns the returned descriptor and must close it. remote may be null and is
// written after a successful dial alone.
Result<int> tcp(const std::string& host, int port, Clock::time_point deadline, std::string* remote) {
  auto fd = tavo::httpplain::dial(host, port, deadline);
  if (!fd) return fail(fd.error());
  if (remote != nullptr) *remote = peerIP(fd->get());
  return fd->release();
}

// Returns a descriptor, owned by the caller, on which the next byte belongs to the target. With a
// dialer proxy this recurses through dialVia: the inner call tunnels to this proxy's server, and
// the CONNECT below travels inside that tunnel. remote is filled by the tcp call at the bottom of
// the recursion, so it names the first machine really connected to.
Result<int> dialLeaf(const Outbound& leaf, const std::string& host, int port, Clock::time_point deadline,
                     std::vector<std::shared_ptr<Tracker>>& inner, std::string* remote) {
  const std::string& type = leaf.node.type;
  if (leaf.apiType == "Direct") return tcp(host, port, deadline, remote);
  if (type != "http") return fail(Error("dial " + leaf.name + ": " + leaf.apiType + " is not spoken here"));

  Fd fd;
  if (!leaf.node.dialerProxy.empty()) {
    auto hop = dialVia(leaf.node.dialerProxy, leaf.node.server, leaf.node.port, deadline, inner, remote);
    if (!hop) return fail(hop.error());
    fd = Fd(*hop);
    // The hop is described as a connection of its own, with the proxy server as its destination.
    // It is just collected in inner here; serve registers it with the state once the whole dial
    // has succeeded, and measure drops it.
    auto t = std::make_shared<Tracker>();
    t->id = newUUID();
    t->type = "Inner";
    t->destinationPort = std::to_string(leaf.node.port);
    unsigned char buf[16];
    if (::inet_pton(AF_INET, leaf.node.server.c_str(), buf) == 1 ||
        ::inet_pton(AF_INET6, leaf.node.server.c_str(), buf) == 1) {
      t->destinationIP = leaf.node.server;
    } else {
      t->host = leaf.node.server;
    }
    t->start = nowRFC3339Nano();
    {
      // Held for the chain lookup alone. dialVia takes this mutex itself and must be called
      // without it, and network waits must not hold up the other users of the state.
      std::lock_guard lk(state().mu);
      t->chains = state().chain(leaf.node.dialerProxy);
    }
    t->fds = {fd.get()};
    inner.push_back(t);
  } else {
    auto direct = tcp(leaf.node.server, leaf.node.port, deadline, remote);
    if (!direct) return fail(direct.error());
    fd = Fd(*direct);
  }
  std::string req = "CONNECT " + hostPort(host, port) + " HTTP/1.1\r\nHost: " + hostPort(host, port) + "\r\n";
  // Either one being set is enough to send the header; a missing password still leaves the colon,
  // as in "user:".
  if (!leaf.node.username.empty() || !leaf.node.password.empty()) {
    req += "Proxy-Authorization: Basic " + base64(leaf.node.username + ":" + leaf.node.password) + "\r\n";
  }
  req += "\r\n";
  if (auto st = writeAll(fd.get(), req, deadline); !st) return fail(st.error());
  auto head = readHead(fd.get(), deadline);
  if (!head) return fail(head.error());
  if (statusOf(*head) != 200) return fail(Error(head->substr(0, head->find('\r'))));
  return fd.release();
}

// STANDIN_DELAYS: "name=120;other=timeout;third=error" fixes the answer for those names.
std::optional<std::string> fixedDelay(const std::string& name) {
  const char* env = std::getenv("STANDIN_DELAYS");
  if (env == nullptr) return std::nullopt;
  std::string s = env;
  std::size_t start = 0;
  // The <= lets an empty last item be looked at and still ends the loop: for "a=1" end is 3, start
  // becomes 4, and 4 is past the size.
  while (start <= s.size()) {
    auto end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    const std::string item = s.substr(start, end - start);
    start = end + 1;
    // The last '=' separates name and value, so a name may contain one: "a=b=120" fixes 120 for
    // "a=b". The first matching item wins.
    const auto eq = item.rfind('=');
    if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
  }
  return std::nullopt;
}

// Gives status 200 with a delay, 504 when time ran out, or 503 for other failures. The clock
// starts before the URL is parsed, so the delay covers the whole set-up of the path. Nothing is
// recorded here; callers pass the result to recordDelay.
DelayResult measure(const std::string& name, const std::string& rawURL, int timeoutMs) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  if (timeoutMs <= 0) return {504, 0};
  auto u = tavo::url::parse(rawURL);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty()) return {503, 0};
  const std::string host = u->hostname();
  const int port = u->port().empty() ? (u->scheme == "https" ? 443 : 80) : std::atoi(u->port().c_str());

  Outbound leaf;
  std::string leafName;
  {
    // The outbound is copied under the lock so that the slow network part can run without it. The
    // front of the chain is the outbound that is really dialled.
    std::lock_guard lk(state().mu);
    const auto c = state().chain(name);
    if (c.empty()) return {503, 0};
    leafName = c.front();
    leaf = state().outbounds.at(leafName);
  }
  // The requested name is looked up first, then the outbound it leads to. An empty value falls
  // through to a real measurement.
  if (auto f = fixedDelay(name).value_or(fixedDelay(leafName).value_or("")); !f.empty()) {
    if (f == "timeout") return {504, 0};
    if (f == "error") return {503, 0};
    const int fixed = std::atoi(f.c_str());
    return fixed > 0 ? DelayResult{200, fixed} : DelayResult{503, 0};
  }
  // Tells a timeout from other errors by the clock at the moment of the call, not by the error
  // text.
  auto failed = [&] { return DelayResult{Clock::now() >= deadline ? 504 : 503, 0}; };

  if (leaf.apiType == "Direct" || leaf.node.type == "http") {
    std::vector<std::shared_ptr<Tracker>> inner;  // probes are not listed as connections
    auto fd = dialVia(name, host, port, deadline, inner);
    if (!fd) return failed();
    Fd conn(*fd);
    // For https the measurement ends once the connection to the target is up. For http it also
    // takes in a HEAD request and its response head, where any readable status counts as success,
    // 404 included.
    if (u->scheme == "http") {
      std::string path = u->escapedPath();
      if (path.empty()) path = "/";
      if (!u->rawQuery.empty()) path += "?" + u->rawQuery;
      const std::string req = "HEAD " + path + " HTTP/1.1\r\nHost: " + u->host +
                              "\r\nUser-Agent: mihomo\r\nConnection: close\r\n\r\n";
      if (!writeAll(conn.get(), req, deadline)) return failed();
      auto head = readHead(conn.get(), deadline);
      if (!head || statusOf(*head) == 0) return failed();
    }
  } else if (leaf.node.type.empty() || leaf.node.server.empty()) {
    return {503, 0};  // REJECT and the other built-ins
  } else {
    // Protocols the stand-in does not speak: the time to reach the node's server.
    auto fd = tcp(leaf.node.server, leaf.node.port, deadline, nullptr);
    if (!fd) return failed();
    ::close(*fd);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A probe that succeeded but used up its time is still a timeout.
  if (Clock::now() >= deadline) return {504, 0};
  // Whole milliseconds, as the core counts them; a test measured as 0 ms (a loopback server
  // answers in well under one) is answered as a failure by the real core, and so here.
  if (elapsed <= 0) return {503, 0};
  return {200, static_cast<int>(elapsed)};
}

}  // namespace

// Resolves a name, group or single outbound, to the outbound at the front of its chain and dials
// that. The outbound is copied so that the lock is free again before dialLeaf, which may come back
// here for a dialer proxy.
Result<int> dialVia(const std::string& name, const std::string& host, int port, Clock::time_point deadline,
                    std::vector<std::shared_ptr<Tracker>>& inner, std::string* remote) {
  Outbound leaf;
  {
    std::lock_guard lk(state().mu);
    const auto c = state().chain(name);
    if (c.empty()) return fail(Error("proxyName[" + name + "] not found"));
    leaf = state().outbounds.at(c.front());
  }
  return dialLeaf(leaf, host, port, deadline, inner, remote);
}

DelayResult probeDelay(const std::string& name, const std::string& url, int timeoutMs) {
  State& st = state();
  {
    std::lock_guard lk(st.statsMu);
    // The increment comes first, so the maximum includes this request: two overlapping requests
    // record 2.
    st.maxDelayInFlight = std::max(st.maxDelayInFlight, ++st.delayInFlight);
    st.delayNames.push_back(name);
    st.writeStats();
  }
  // The hold comes after the counting, so held requests show up as in flight together, and before
  // measure, so it does not add to the delay.
  if (const char* hold = std::getenv("STANDIN_DELAY_HOLD_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
  }
  const DelayResult r = measure(name, url, timeoutMs);
  {
    std::lock_guard lk(st.statsMu);
    --st.delayInFlight;
  }
  recordDelay(name, url, r);
  return r;
}

// A name that is not among the outbounds is ignored. A failed probe is kept as delay 0 and marks
// the outbound as not alive.
void recordDelay(const std::string& name, const std::string& url, const DelayResult& r) {
  State& st = state();
  std::lock_guard lk(st.mu);
  if (auto it = st.outbounds.find(name); it != st.outbounds.end()) {
    Outbound& o = it->second;
    const HistoryEntry e{nowRFC3339Nano(), r.status == 200 ? r.delay : 0};
    o.alive = r.status == 200;
    o.history.push_back(e);
    if (o.history.size() > 10) o.history.erase(o.history.begin());
    // The same entry goes into a history for this URL, created on first use. Both histories keep
    // the latest ten entries, oldest first.
    auto& [alive, hist] = o.extra[url];
    alive = o.alive;
    hist.push_back(e);
    if (hist.size() > 10) hist.erase(hist.begin());
  }
}

// Collects the pairs under the lock, then probes them in parallel and returns when all are done.
// The lock must be free before the workers start: measure and recordDelay both take it, and
// joining while holding it would never end.
void healthCheck() {
  std::vector<std::pair<std::string, std::string>> probes;  // member, the group's test URL
  {
    std::lock_guard lk(state().mu);
    std::set<std::string> seen;
    for (const auto& [name, o] : state().outbounds) {
      if (o.apiType != "URLTest" && o.apiType != "Fallback") continue;
      for (const auto& m : o.all) {
        // A member shared by two groups with the same URL is probed once, with different URLs once
        // for each. The newline keeps pairs apart that would otherwise join to the same text.
        if (seen.insert(m + "\n" + o.testUrl).second) probes.emplace_back(m, o.testUrl);
      }
    }
  }
  std::vector<std::thread> workers;
  for (const auto& [member, url] : probes) {
    workers.emplace_back([member, url] { recordDelay(member, url, measure(member, url, 5000)); });
  }
  for (auto& w : workers) w.join();
}

}  // namespace standin
