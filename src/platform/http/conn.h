// The connections of the HTTPS transport: TCP sockets (directly, through an HTTP CONNECT
// tunnel, or through a SOCKS5 proxy), TLS over them with OpenSSL, and name resolution. Every
// wait is bounded by the request's deadlines and ends at once on a stop request.
// Internal to the http unit.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/httpplain/httpplain.h"
#include "platform/sys/sys.h"

namespace tavo::url {
struct URL;
}

namespace tavo::http::detail {

using sys::Fd;

// The limits of one exchange: the caller's context, the client's own deadline, and a pipe that
// a stop request writes to so that a wait in poll() ends at once.
class Waiter {
 public:
  Waiter(const Context& ctx, std::optional<Clock::time_point> clientDeadline);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Waits until fd is ready for `events` (POLLIN/POLLOUT). Fails with the context's error or
  // the client's time-out; `limit` is an extra bound of this wait alone (a connect time-out),
  // reported as "i/o timeout".
  Status wait(int fd, short events, std::optional<Clock::time_point> limit = std::nullopt) const;
  // The error that ends the exchange now, if any (stop, the caller's deadline, the client's).
  std::optional<Error> expired() const;

 private:
  const Context& ctx_;
  std::optional<Clock::time_point> deadline_;
  Fd wakeRead_;
  Fd wakeWrite_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> wakers_;
};

// The client's whole-request limit, as Go words it.
const Error& clientTimeout();
// A server that accepted the connection and ended it before the TLS handshake was done.
const Error& connectionClosedByPeer();

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One connection: a socket and, for https, the TLS session over it.
struct Conn {
  Fd fd;
  std::unique_ptr<SSL, SslDeleter> ssl;
  std::string key;  // what it connects to (scheme, host, port, proxy): the reuse key

  // Reads what is available (0 at the end of the stream).
  Result<std::size_t> read(char* buf, std::size_t cap, const Waiter& w);
  Status write(std::string_view data, const Waiter& w);
  // An idle connection the peer has closed (or sent something unasked on) is not reused.
  bool idleUsable() const;
};

// A connection for `target` over `proxy` (the proxy URL text of proxyFor, empty for direct):
// TCP, the proxy's tunnel, and TLS with the CA set in `caPem` for https targets.
Result<Conn> connect(const url::URL& target, const std::string& proxy, const std::string& caPem,
                     const Waiter& w);

// The base64 text of every CERTIFICATE block of a PEM text, in order, white space removed;
// empty blocks are left out.
std::vector<std::string> pemCertificateBodies(std::string_view pem);

// The Proxy-Authorization value for the user name and password of a proxy URL.
std::string proxyAuthorization(const url::URL& proxy);

// ---- Name resolution ---------------------------------------------------------------------

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text() const;  // "1.2.3.4" or "::1"
};

// The addresses of `host` (a name or a literal address) for `port`: literals as they are,
// then the hosts file, then the system resolver (or, in a static build, DNS queries to the
// servers of /etc/resolv.conf). "localhost" is always the loopback addresses.
Result<std::vector<Address>> resolve(const std::string& host, int port, const Waiter& w);

// The addresses of `name` in the text of a hosts file (exposed for tests).
std::vector<std::string> hostsLookup(std::string_view hostsFile, std::string_view name);

// A DNS client over UDP (TCP when the answer is truncated) for static builds, which cannot
// load glibc's NSS modules on a system without glibc. Exposed for tests.
struct DnsConfig {
  std::vector<std::string> servers;  // "ip" or "ip:port"
  std::vector<std::string> search;
  int ndots = 1;
  static DnsConfig parse(std::string_view resolvConf);
};
Result<std::vector<Address>> dnsLookup(const std::string& name, int port, const DnsConfig& cfg,
                                       const Waiter& w);

}  // namespace tavo::http::detail
