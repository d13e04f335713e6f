// The mixed port: an HTTP proxy (plain requests and CONNECT) and SOCKS5 CONNECT on one
// listener. Every request is routed, dialled through the chosen proxy, tracked for
// /connections and relayed until one side ends or the controller closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "platform/httpplain/httpplain.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "standin.h"

namespace standin {
namespace {

using tavo::httpplain::Fd;

// Guards listenFd and acceptor, which are set and cleared together; -1 in listenFd means that no
// listener is running.
std::mutex listenMu;
int listenFd = -1;
std::thread acceptor;

// Gives up silently when a send fails, so callers cannot tell whether everything went out.
// MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
void sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// The peer's address and port as text. If getpeername fails, the zeroed structure takes the IPv6
// branch and gives "::" and "0".
std::pair<std::string, std::string> peer(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  return {buf, std::to_string(port)};
}

// True for a bare literal; one in brackets is not recognised, so hosts have to be unwrapped first,
// as splitHostPort does.
bool isIP(const std::string& h) {
  unsigned char b[16];
  return ::inet_pton(AF_INET, h.c_str(), b) == 1 || ::inet_pton(AF_INET6, h.c_str(), b) == 1;
}

// "host:port", "[v6]:port" or a bare host ("[v6]" too) with the default port.
bool splitHostPort(const std::string& s, int dflt, std::string& host, int& port) {
  if (auto hostPort = tavo::url::splitHostPort(s)) {
    const std::optional<int> p = tavo::url::portNumber(hostPort->port);
    // A port that is given but invalid is refused, not replaced by the default.
    if (!p) return false;
    host = std::move(hostPort->host);
    port = *p;
  } else if (s.find_first_of("[]") == std::string::npos) {
    host = s;
    port = dflt;
  } else if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
    host = s.substr(1, s.size() - 2);
    port = dflt;
  } else {
    return false;
  }
  return !host.empty();
}

// Copies both ways until both directions ended, counting bytes on the tracker.
void relay(int client, int remote, Tracker& t) {
  State& st = state();
  // Index 0 is the client and index 1 the remote side, so 1 - i is the opposite one. poll gets no
  // timeout: an idle connection stays until something happens on one of the sockets.
  pollfd fds[2] = {{client, POLLIN, 0}, {remote, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[32768];
  while (open[0] || open[1]) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      const int other = fds[1 - i].fd;
      if (n <= 0) {
        open[i] = false;
        fds[i].fd = -1;
        ::shutdown(other, SHUT_WR);
        // An error gives up both directions at once, unlike an orderly end, where recv returns 0.
        if (n < 0) open[1 - i] = false;
        continue;
      }
      sendAll(other, std::string(buf, static_cast<std::size_t>(n)));
      // Counted as the data passes, so the tracker and the totals are current while the connection
      // is still open.
      if (i == 0) {
        t.upload += n;
        st.uploadTotal += n;
      } else {
        t.download += n;
        st.downloadTotal += n;
      }
    }
  }
}

// Routes, dials and tracks one connection; `afterConnect` sends what the client awaits.
void serve(Fd client, const std::string& type, const std::string& host, int port,
           const std::string& firstBytes, const std::function<void(int)>& onSuccess,
           const std::function<void()>& onFailure) {
  State& st = state();
  Route r;
  std::vector<std::string> chains;
  int inboundPort = 0;
  {
    // Route, chain and port are read under one lock so that they fit together. It is released
    // before the dial, which may take up to ten seconds.
    std::lock_guard lk(st.mu);
    r = st.route(host, port);
    chains = st.chain(r.target);
    inboundPort = st.mixedListening;
  }
  const auto [srcIP, srcPort] = peer(client.get());
  const std::string how =
      r.rule.empty() ? "doesn't match any rule" : "match " + r.rule + "(" + r.payload + ")";
  // The chain runs from the dialled outbound to the outermost group: {"A", "G"} is logged as
  // "G[A]".
  logLine("info", "[TCP] " + srcIP + ":" + srcPort + " --> " + host + ":" + std::to_string(port) + " " + how +
                      " using " + (chains.empty() ? r.target : chains.back() + "[" + chains.front() + "]"));

  std::vector<std::shared_ptr<Tracker>> inner;
  std::string remoteIP;
  // The ten seconds cover the whole path, including the CONNECT exchange with each proxy on the
  // way.
  auto dialed = dialVia(r.target, host, port, Clock::now() + std::chrono::seconds(10), inner, &remoteIP);
  if (!dialed) {
    logLine("warning", "[TCP] dial " + r.target + " to " + host + ":" + std::to_string(port) +
                           " error: " + dialed.error().text());
    onFailure();
    return;
  }
  Fd remote(*dialed);
  auto t = std::make_shared<Tracker>();
  t->id = newUUID();
  t->type = type;
  t->sourceIP = srcIP;
  t->sourcePort = srcPort;
  // For a host name the address is the one routing resolved, if any, and the name goes into host.
  // For a literal, host stays empty.
  t->destinationIP = isIP(host) ? host : r.resolvedIP;
  t->destinationPort = std::to_string(port);
  t->host = isIP(host) ? "" : host;
  t->remoteDestination = remoteIP;
  t->inboundPort = std::to_string(inboundPort);
  t->start = nowRFC3339Nano();
  t->chains = chains;
  t->rule = r.rule;
  t->payload = r.payload;
  // The tracker gets bare descriptor numbers; client and remote keep the ownership. The inner
  // trackers carry the same number as remote, since their tunnel runs over that socket.
  t->fds = {client.get(), remote.get()};
  for (const auto& i : inner) st.track(i);
  st.track(t);

  // The client's success reply must go out before relay starts, or bytes from the remote side
  // could reach the client ahead of it.
  onSuccess(remote.get());
  // Bytes already taken from the client, or the rewritten request. They do not pass through relay,
  // so they are counted here.
  if (!firstBytes.empty()) {
    sendAll(remote.get(), firstBytes);
    t->upload += static_cast<std::int64_t>(firstBytes.size());
    st.uploadTotal += static_cast<std::int64_t>(firstBytes.size());
  }
  relay(client.get(), remote.get(), *t);
  // Untracking comes before client and remote close at the end of the scope. Otherwise a tracker
  // could name a number that already belongs to another socket.
  st.untrack(t->id);
  for (const auto& i : inner) st.untrack(i->id);
}

void handleHTTP(Fd client) {
  std::string head;
  char buf[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (head.find("\r\n\r\n") == std::string::npos) {
    // The size is checked before each read, so the buffer can reach 65536 + 4096 bytes at most.
    // Too large, too slow or cut short, the request is dropped without an answer.
    if (head.size() > 65536 || !tavo::httpplain::waitReady(client.get(), false, deadline)) return;
    const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // Reading in blocks can take in bytes behind the blank line, such as a body or the start of a
  // tunnel. They are kept in rest and have to be forwarded.
  const auto end = head.find("\r\n\r\n") + 4;
  const std::string rest = head.substr(end);
  head.resize(end);
  const auto lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto f = tavo::text::fields(requestLine);
  if (f.size() != 3) return sendAll(client.get(), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  const std::string method(f[0]), target(f[1]), version(f[2]);
  std::string host;
  int port = 0;
  // Taken before client is moved into serve. The callbacks may use the number because serve owns
  // the socket for as long as it runs.
  const int fd = client.get();
  if (method == "CONNECT") {
    if (!splitHostPort(target, 443, host, port)) return sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
    return serve(
        std::move(client), "HTTPS", host, port, rest,
        [fd](int) { sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n"); },
        [fd] { sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"); });
  }
  if (!tavo::text::startsWith(target, "http://"))
    return sendAll(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  const auto pathStart = target.find('/', 7);
  const std::string authority =
      target.substr(7, pathStart == std::string::npos ? std::string::npos : pathStart - 7);
  const std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
  if (!splitHostPort(authority, 80, host, port)) return sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
  // Origin form, hop-by-hop proxy headers dropped, one request per connection.
  std::string out = method + " " + path + " " + version + "\r\n";
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    const auto e = head.find("\r\n", pos);
    const std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    if (line.empty()) break;
    // Header names are compared in lower case because HTTP ignores their case. Lines that are kept
    // go out unchanged.
    const std::string name = tavo::text::asciiLower(line.substr(0, line.find(':')));
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
        name == "keep-alive")
      continue;
    out += line + "\r\n";
  }
  // Asks the server to close after one response. Later requests on this connection would go
  // through relay without being rewritten. The success callback is empty because the server's own
  // response is the answer.
  out += "Connection: close\r\n\r\n" + rest;
  serve(
      std::move(client), "HTTP", host, port, out, [](int) {},
      [fd] { sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"); });
}

// The 30 seconds apply to the whole read, not to each piece. With n of 0 it succeeds without
// touching the socket.
bool readN(int fd, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (got < n) {
    if (!tavo::httpplain::waitReady(fd, false, deadline)) return false;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void handleSOCKS5(Fd client) {
  const int fd = client.get();
  // Reused for each step; the largest read is two bytes plus up to 255 methods, 257 in all.
  unsigned char b[262];
  if (!readN(fd, b, 2) || !readN(fd, b + 2, b[1])) return;
  // Answers that no authentication is needed. The length is given explicitly because the text
  // contains a zero byte, which would otherwise end it.
  sendAll(fd, std::string("\x05\x00", 2));
  if (!readN(fd, b, 4) || b[0] != 5) return;
  // Command 1 is CONNECT; others get reply code 7, command not supported.
  if (b[1] != 1) return sendAll(fd, std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10));
  std::string host;
  if (b[3] == 1) {
    if (!readN(fd, b, 4)) return;
    char s[INET_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET, b, s, sizeof s);
  } else if (b[3] == 4) {
    if (!readN(fd, b, 16)) return;
    char s[INET6_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET6, b, s, sizeof s);
  } else if (b[3] == 3) {
    if (!readN(fd, b, 1)) return;
    // The length is saved first, because the next read overwrites b[0] with the name.
    const std::size_t n = b[0];
    if (!readN(fd, b, n)) return;
    host.assign(reinterpret_cast<char*>(b), n);
  } else {
    return;
  }
  if (!readN(fd, b, 2)) return;
  // The port arrives with its high byte first: 0x01 0xBB gives 443.
  const int port = (b[0] << 8) | b[1];
  serve(
      std::move(client), "Socks5", host, port, "",
      [fd](int) { sendAll(fd, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10)); },
      [fd] { sendAll(fd, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)); });
}

// Takes over the descriptor at once, so each early return closes it. The first byte is only peeked
// at and stays in the socket, because both handlers read their protocol from the start.
void handle(int raw) {
  Fd client(raw);
  unsigned char first = 0;
  if (!tavo::httpplain::waitReady(raw, false, Clock::now() + std::chrono::seconds(30))) return;
  if (::recv(raw, &first, 1, MSG_PEEK) != 1) return;
  // A SOCKS5 client opens with the version byte 5, which cannot begin an HTTP method.
  if (first == 5) return handleSOCKS5(std::move(client));
  handleHTTP(std::move(client));
}

}  // namespace

// Replaces a running listener. Returns the port now listened on, or 0 if it is switched off or
// could not be opened. stopMixed takes listenMu itself, so it has to run before the lock below.
int startMixed(int port, bool allowLan, const std::string& bindAddress) {
  stopMixed();
  if (port <= 0) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the port be bound again while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(allowLan && bindAddress == "*" ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    // errno is turned into text first, since the calls after it may change its value.
    std::string why = std::strerror(errno);  // Go's texts are in lower case
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    logLine("error", "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" + std::to_string(port) +
                         ": bind: " + why);
    ::close(fd);
    return 0;
  }
  std::lock_guard lk(listenMu);
  listenFd = fd;
  // The thread works on its own copy of the descriptor, so it needs no listenMu; stopMixed holds
  // that mutex while waiting for it.
  acceptor = std::thread([fd] {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) {
        // An interrupted call or a client that left before being accepted does not end the loop.
        // Other errors do, including the one that follows the shutdown in stopMixed.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // As the core: a LAN peer outside lan-allowed-ips (or inside lan-disallowed-ips) is
      // closed at once; loopback is a LAN peer like any other.
      char host[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
      bool allowed = true;
      {
        // The configuration is read anew for each connection, so changed LAN rules apply from the
        // next one on, without reopening the port.
        std::lock_guard held(state().mu);
        allowed = !state().cfg.allowLan || lanPeerAllowed(state().cfg, host);
      }
      if (!allowed) {
        ::close(c);
        continue;
      }
      // Each connection gets a detached thread that owns c, so stopping the listener leaves
      // running connections alone.
      std::thread(handle, c).detach();
    }
  });
  logLine("info", "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(port));
  return port;
}

// Must not be called with state().mu held: the acceptor may be waiting for that mutex, and the
// join would then never return. Does nothing when no listener is running.
void stopMixed() {
  std::lock_guard lk(listenMu);
  if (listenFd < 0) return;
  ::shutdown(listenFd, SHUT_RDWR);
  // The shutdown wakes the blocked accept4. Closing waits until the thread has ended, so that it
  // cannot accept on a number the system has given to another file.
  acceptor.join();
  ::close(listenFd);
  listenFd = -1;
}

}  // namespace standin
