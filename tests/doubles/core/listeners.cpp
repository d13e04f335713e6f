// The listeners besides the mixed port: the top-level redir and tproxy ports, the entries of
// "listeners" and the DNS server. The stand-in only holds their sockets (TCP ones listen, UDP
// ones are bound); what matters to the client is who holds a port and what the core logs
// about one it could not open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/url/url.h"
#include "standin.h"

namespace standin {
namespace {

// One socket the configuration asks for. Its key tells an unchanged socket from a new one.
struct Want {
  std::string key;      // owner, network and address
  std::string network;  // "tcp" or "udp"
  std::string host;     // an address literal; "" for every address
  int port = 0;
  std::string logPrefix;  // the core's words before the error
};

std::mutex mu;
std::map<std::string, int> held;  // key -> descriptor

// The core's address for a top-level port: every address with allow-lan (and bind-address
// "*"), else loopback.
std::string generalHost(const Config& c) {
  if (!c.allowLan) return "127.0.0.1";
  return c.bindAddress == "*" || c.bindAddress.empty() ? "" : c.bindAddress;
}

std::vector<Want> wanted(const Config& c) {
  std::vector<Want> out;
  const auto add = [&](const std::string& owner, const std::string& network, const std::string& host,
                       int port, const std::string& prefix) {
    if (port <= 0) return;
    out.push_back(
        {owner + "/" + network + "/" + tavo::url::joinHostPort(host, port), network, host, port, prefix});
  };
  add("redir", "tcp", generalHost(c), c.redirPort, "Start Redir server error: ");
  add("tproxy", "tcp", generalHost(c), c.tproxyPort, "Start TProxy server error: ");
  add("tproxy", "udp", generalHost(c), c.tproxyPort, "Start TProxy server error: ");
  for (const ListenerDef& l : c.listeners) {
    const std::string& host = l.listen;
    const std::string prefix = "Listener " + l.name + " listen err: ";
    add("listener " + l.name + " " + l.type, "tcp", host, l.port, prefix);
    if (l.udp) add("listener " + l.name + " " + l.type, "udp", host, l.port, prefix);
  }
  if (auto hostPort = tavo::url::splitHostPort(c.dnsListen); c.dnsEnable && hostPort) {
    const int port = tavo::url::portNumber(hostPort->port).value_or(0);
    add("dns", "udp", hostPort->host, port, "Start DNS server(UDP) error: ");
    add("dns", "tcp", hostPort->host, port, "Start DNS server(TCP) error: ");
  }
  return out;
}

// Go's text of a system error: strerror in lower case.
std::string goError(int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

// The descriptor of the bound (and, for TCP, listening) socket, or -1 with the core's log line.
int open(const Want& w) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (w.host.empty()) {
    // Go listens on every address through one IPv6 socket that takes IPv4 too.
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(w.port));
    a->sin6_addr = in6addr_any;
    len = sizeof *a;
  } else if (in_addr v4{}; ::inet_pton(AF_INET, w.host.c_str(), &v4) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(w.port));
    a->sin_addr = v4;
    len = sizeof *a;
  } else if (in6_addr v6{}; ::inet_pton(AF_INET6, w.host.c_str(), &v6) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(w.port));
    a->sin6_addr = v6;
    len = sizeof *a;
  } else {
    logLine("error", w.logPrefix + "listen " + w.network + " " + tavo::url::joinHostPort(w.host, w.port) +
                         ": lookup " + w.host + ": no such host");
    return -1;
  }
  const bool tcp = w.network == "tcp";
  const int fd = ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1, zero = 0;
  // As Go: SO_REUSEADDR on TCP listeners only, and a dual-stack socket for every address.
  if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && w.host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (tcp && ::listen(fd, 128) != 0)) {
    const int err = errno;
    ::close(fd);
    logLine("error", w.logPrefix + "listen " + w.network + " " + tavo::url::joinHostPort(w.host, w.port) +
                         ": bind: " + goError(err));
    return -1;
  }
  return fd;
}

}  // namespace

void applyListeners(const Config& cfg) {
  const std::vector<Want> want = wanted(cfg);
  std::lock_guard lk(mu);
  for (auto it = held.begin(); it != held.end();) {
    const bool still =
        std::any_of(want.begin(), want.end(), [&](const Want& w) { return w.key == it->first; });
    if (still) {
      ++it;
      continue;
    }
    ::close(it->second);
    it = held.erase(it);
  }
  for (const Want& w : want) {
    if (held.contains(w.key)) continue;
    if (const int fd = open(w); fd >= 0) held[w.key] = fd;
  }
}

}  // namespace standin
